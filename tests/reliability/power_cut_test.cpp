// Power cuts of the retain store. A child process runs the runtime with
// retained memory of its own and a wall clock that steps 2 s at every
// reading, so that every cycle (1 ms) saves; each cycle first fills the
// memory with a new generation (its number and bytes derived from it). The
// child is killed with SIGKILL at random moments, and before each file
// operation of the store in turn, counted from its start; then saves are
// made to fail twice in a row, by a full disk and by the file-size limit.
// After every cut the next child's start must restore the last complete
// save or the one before it, whole, and never the defaults once a save was
// complete.
//
// PLC_POWER_CUTS sets the number of cuts of each kind (default 120: with
// the failure runs, 250 cuts in all).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "conveyor_plc.h"
#include "reliability/reliability_support.h"
#include "platform/platform.h"
#include "runtime/retain.h"
#include "support/test_config.h"

namespace fs = std::filesystem;
using plc::retain::testing::file_op;

namespace {

constexpr uint32_t area_size = 64;
constexpr uint8_t default_byte = 0xEE;

// What parent and children share, in memory mapped before every fork.
struct shared_state {
    std::atomic<uint32_t> counter;        // the last generation handed out
    std::atomic<uint32_t> started;        // generation of the save under way (0: none)
    std::atomic<uint32_t> last_complete;  // the newest save known complete
    std::atomic<uint32_t> prev_complete;  // the complete save before it
    std::atomic<uint32_t> cycles;         // cycles of the current child
    std::atomic<int> restored_ready;
    uint8_t restored[area_size];
    std::atomic<int> kill_at_op;  // the child kills itself before file operation n (0: never)
    std::atomic<int> ops;
    // Failure runs: asked for with fail_how (1 disk full, by injected
    // ENOSPC; 2 the file-size limit), they make fail_count saves fail from
    // generation fail_from, which the child sets.
    std::atomic<uint32_t> fail_from;
    std::atomic<uint32_t> fail_count;
    std::atomic<int> fail_how;
    std::atomic<uint32_t> failed_saves;
};
shared_state *shm = nullptr;

uint8_t area[area_size];

using pattern = reliability::generation_pattern<area_size, default_byte>;
constexpr auto fill = pattern::fill;
constexpr auto generation_of = pattern::generation_of;

std::atomic<int64_t> fake_ms{1700000000000};
plat::wall_time stepping_clock() {
    const int64_t ms = fake_ms.fetch_add(2000);
    return plat::wall_time{static_cast<int32_t>(ms / 1000), static_cast<uint16_t>(ms % 1000), 0, 0};
}

// ---- the child --------------------------------------------------------------------

rlim_t saved_fsize = RLIM_INFINITY;

void child_cycle() {
    const uint32_t n = shm->cycles.fetch_add(1) + 1;
    if (n == 1) {
        // The start's restore is done: report it, and the store's state
        // from here on is what it restored.
        std::memcpy(shm->restored, area, area_size);
        shm->restored_ready.store(1);
        const int64_t r = generation_of(area);
        const uint32_t g = r > 0 ? static_cast<uint32_t>(r) : 0;
        shm->last_complete.store(g);
        shm->prev_complete.store(g);
    } else if (const uint32_t s = shm->started.load(); s != 0) {
        // The save of the cycle before ran to its end.
        const uint32_t from = shm->fail_from.load();
        const bool made_to_fail = from != 0 && s >= from && s < from + shm->fail_count.load();
        if (made_to_fail) {
            shm->failed_saves.fetch_add(1);
        } else {
            shm->prev_complete.store(shm->last_complete.load());
            shm->last_complete.store(s);
        }
    }
    const uint32_t g = shm->counter.fetch_add(1) + 1;
    // A failure run asked for: it begins with the next save, decided here on
    // the scan thread so that no save is half in it.
    if (shm->fail_how.load() != 0 && shm->fail_from.load() == 0) shm->fail_from.store(g + 1);
    const uint32_t from = shm->fail_from.load();
    if (from != 0 && (g == from || g == from + shm->fail_count.load())) {
        const bool start = g == from;
        if (shm->fail_how.load() == 1) {
            if (start)
                for (uint32_t k = 0; k < shm->fail_count.load(); ++k)
                    // A failing write writes nothing and ends its save:
                    // the first write of each of the next saves fails.
                    plc::retain::testing::fail_nth(file_op::save_write, static_cast<int>(k + 1), ENOSPC);
        } else {
            rlimit lim{};
            getrlimit(RLIMIT_FSIZE, &lim);
            if (start) saved_fsize = lim.rlim_cur;
            lim.rlim_cur = start ? 10 : saved_fsize;  // a limit below the header
            setrlimit(RLIMIT_FSIZE, &lim);
        }
    }
    fill(area, g);
    shm->started.store(g);
}

void observe(file_op) {
    const int n = shm->ops.fetch_add(1) + 1;
    if (n == shm->kill_at_op.load()) kill(getpid(), SIGKILL);
}

[[noreturn]] void run_child(const fs::path &dir) {
    if (chdir(dir.c_str()) != 0) _exit(3);
    signal(SIGXFSZ, SIG_IGN);  // the file-size limit fails the write instead
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(3);
    plat::testing::set_wall_clock(stepping_clock);
    plc::retain::testing::reset();
    std::memset(area, default_byte, sizeof area);
    plc::retain::testing::set_retained(area, area_size);
    plc::retain::testing::set_file_op_observer(observe);
    test_config::set_run(child_cycle);
    common_ticktime__ = 1000000;  // 1 ms
    if (startPLC(0, nullptr) != 0) _exit(4);
    for (;;) pause();
}


// ---- the parent -------------------------------------------------------------------

int cuts_wanted() {
    if (const char *s = std::getenv("PLC_POWER_CUTS")) return std::max(1, std::atoi(s));
    return 120;
}

bool wait_until(const std::atomic<uint32_t> &v, uint32_t at_least, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (v.load() < at_least) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class PowerCuts : public testing::Test {
protected:
    void SetUp() override {
        void *m = mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        shm = new (m) shared_state{};
        dir_ = fs::temp_directory_path() /
               ("plc_power_cut_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        fs::remove_all(dir_);
        munmap(shm, sizeof(shared_state));
        shm = nullptr;
    }

    // A fresh child: started, and its start's restore reported.
    void start_child(int kill_at_op = 0) {
        shm->cycles.store(0);
        shm->restored_ready.store(0);
        shm->ops.store(0);
        shm->kill_at_op.store(kill_at_op);
        std::fflush(nullptr);
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) run_child(dir_);
    }
    // Whether the child died by the cut it gave itself (before it reported
    // its restore, or later).
    bool child_died_within(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(child_, &status, WNOHANG);
            if (r == child_) {
                child_ = -1;
                return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    void cut() {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        child_ = -1;
    }

    // The expectations before a cut: which generations the next start may
    // restore.
    struct window {
        uint32_t started, last, prev;
    };
    static window now() { return {shm->started.load(), shm->last_complete.load(), shm->prev_complete.load()}; }

    // Starts the next child and checks what its start restored against w.
    void check_restore(const window &w, const std::string &what) {
        SCOPED_TRACE(what);
        start_child();
        bool ready = false;
        for (int i = 0; i < 20000 && !ready; ++i) {
            ready = shm->restored_ready.load() != 0;
            if (!ready) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ASSERT_TRUE(ready) << "the start after the cut did not run a cycle";
        const int64_t r = generation_of(shm->restored);
        ASSERT_GE(r, 0) << "damaged data restored";
        if (w.last == 0) {
            EXPECT_TRUE(r == 0 || r == w.started) << "restored " << r << " with no complete save before";
        } else {
            EXPECT_NE(r, 0) << "defaults while save " << w.last << " was complete";
            EXPECT_TRUE(r == w.started || r == w.last || r == w.prev)
                << "restored " << r << "; last complete " << w.last << ", the one before " << w.prev
                << ", under way " << w.started;
        }
        ++survived_;
    }

    fs::path dir_;
    pid_t child_ = -1;
    int survived_ = 0;
};

TEST_F(PowerCuts, AtRandomMoments) {
    std::mt19937 rng(2024);
    const int cuts = cuts_wanted();
    start_child();
    ASSERT_TRUE(wait_until(shm->cycles, 3, std::chrono::seconds(30)));
    for (int i = 0; i < cuts && !HasFailure(); ++i) {
        // From within the first save of a start (which follows a start's
        // fall-back to the backup) to a few cycles in.
        wait_until(shm->cycles, 1 + rng() % 4, std::chrono::seconds(30));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
        cut();
        check_restore(now(), "random cut " + std::to_string(i));  // the dead child changes nothing more
    }
    cut();
    std::printf("power cuts at random moments: %d survived, %u saves begun\n", survived_, shm->counter.load());
}

TEST_F(PowerCuts, BeforeEachFileOperationInTurn) {
    const int cuts = cuts_wanted();
    int reached = 0;
    for (int op = 1; reached < cuts && !HasFailure(); ++op) {
        start_child(op);
        // A start checks (opens and reads), then every cycle saves: rename
        // or remove, create, writes, flush, close. op counts them all.
        if (!child_died_within(std::chrono::seconds(30))) {
            ADD_FAILURE() << "file operation " << op << " was never reached";
            break;
        }
        ++reached;
        check_restore(now(), "cut before file operation " + std::to_string(op));
        cut();
        // The next round cuts one operation later, counted from a fresh
        // start: the store's own files carry on from this child's saves.
        if (op > 60) op = 0;  // a start and some fifteen saves, over and over
    }
    std::printf("power cuts before file operations: %d survived\n", survived_);
}

// Two saves in a row fail, then the process is cut: what the next start
// restores is the last save that completed before them (or the one before
// it), never a failed one. Disk full by injection, the file-size limit for
// real.
TEST_F(PowerCuts, TwoFailedSavesInARowThenACut) {
    for (int how : {1, 2}) {
        for (int round = 0; round < 5 && !HasFailure(); ++round) {
            SCOPED_TRACE(how == 1 ? "disk full" : "file-size limit");
            shm->failed_saves.store(0);
            start_child();
            ASSERT_TRUE(wait_until(shm->cycles, 3, std::chrono::seconds(30)));
            shm->fail_count.store(2);
            shm->fail_from.store(0);
            shm->fail_how.store(how);
            // Both failed saves, and their failures noted by the cycle after.
            ASSERT_TRUE(wait_until(shm->failed_saves, 2, std::chrono::seconds(30)));
            cut();
            shm->fail_how.store(0);
            shm->fail_from.store(0);
            // Saves after the failures may have completed too: the window
            // holds the newest complete one and the one before it.
            check_restore(now(), "after two failed saves");
            EXPECT_GE(generation_of(shm->restored), 1);
            cut();
        }
    }
    std::printf("failed-save runs: %d survived\n", survived_);
}

}  // namespace
