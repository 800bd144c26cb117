// The retain store in odd surroundings, started as a host does (__init, the
// cycles, __cleanup) in a child process, so that a hang is seen as one: a
// FIFO, a directory, /dev/zero (through a symbolic link) and an unreadable
// file under the primary name, the backup name, or both; and a PLC_ID of
// 1 MiB. A start must come back with the defaults and its level-1 message,
// leave the odd object as it was, and the saves of the run after it must
// either complete (the next start restores one) or say that they failed;
// never a hang, never damaged data. A FIFO, a directory or a device under
// the primary name stays there for good: every save fails, with one
// message a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "conveyor_plc.h"
#include "reliability/reliability_support.h"
#include "platform/platform.h"
#include "runtime/retain.h"
#include "support/test_config.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t area_size = 32;
constexpr uint8_t default_byte = 0xEE;
constexpr char primary[] = "retain_buffer_file";
constexpr char backup[] = "retain_buffer_file.bak";

uint8_t area[area_size];
uint32_t generation = 0;

using pattern = reliability::generation_pattern<area_size, default_byte>;
constexpr auto fill = pattern::fill;
constexpr auto generation_of = pattern::generation_of;

std::atomic<int64_t> fake_ms{1700000000000};
plat::wall_time stepping_clock() {
    const int64_t ms = fake_ms.fetch_add(2000);  // every cycle saves
    return plat::wall_time{static_cast<int32_t>(ms / 1000), static_cast<uint16_t>(ms % 1000), 0, 0};
}

// What a child tells its parent.
struct report {
    int64_t restored;             // generation restored at the start
    uint32_t invalid_messages;    // level-1 messages of the start
    uint32_t failure_messages;    // level-0 messages of the run (failed saves)
    int object_kept;              // the odd objects unchanged after the start
    int done;
};

// Runs body in a child process with the store's test set-up in dir; false
// when it did not end by itself within the limit (a hang).
bool in_child(const fs::path &dir, report *out, const std::function<void(report &)> &body, bool as_nobody = false) {
    auto *shared = static_cast<report *>(
        mmap(nullptr, sizeof(report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) return false;
    *shared = report{};
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(3);
        if (as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(5);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(3);
        plat::testing::set_wall_clock(stepping_clock);
        plc::retain::testing::reset();
        std::memset(area, default_byte, sizeof area);
        plc::retain::testing::set_retained(area, area_size);
        body(*shared);
        shared->done = 1;
        _exit(0);
    }
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {  // a liveness bound of 20 s
        int status = 0;
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    *out = *shared;
    munmap(shared, sizeof(report));
    return ended && out->done == 1;
}

// A host's run: the start, three cycles that each save, the cleanup.
void host_run(report &r, const std::function<bool()> &object_kept = {}) {
    const uint32_t invalid0 = GetLogCount(1), failed0 = GetLogCount(0);
    test_config::set_run([] { fill(area, ++generation + 1000 * static_cast<uint32_t>(getpid() % 1000)); });
    if (__init(0, nullptr) != 0) _exit(4);
    r.restored = generation_of(area);
    r.invalid_messages = GetLogCount(1) - invalid0;
    r.object_kept = object_kept ? (object_kept() ? 1 : 0) : 1;
    for (int c = 0; c < 3; ++c) __run();
    __cleanup();
    r.failure_messages = GetLogCount(0) - failed0;
}

enum class kind { fifo, directory, dev_zero, unreadable };
const char *name_of(kind k) {
    switch (k) {
        case kind::fifo: return "a FIFO";
        case kind::directory: return "a directory";
        case kind::dev_zero: return "/dev/zero";
        default: return "an unreadable file";
    }
}

void make(kind k, const fs::path &p) {
    switch (k) {
        case kind::fifo: ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); break;
        case kind::directory: fs::create_directory(p); break;
        case kind::dev_zero: fs::create_symlink("/dev/zero", p); break;
        case kind::unreadable: {
            std::ofstream(p) << "not a store file, and not to be read";
            fs::permissions(p, fs::perms::none);
            break;
        }
    }
}
bool still(kind k, const fs::path &p) {
    struct stat st{};
    switch (k) {
        case kind::fifo: return lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
        case kind::directory: return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        case kind::dev_zero: return fs::is_symlink(p) && fs::read_symlink(p) == "/dev/zero";
        default: return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0;
    }
}

class OddEnvironment : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("plc_odd_env_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::all);  // a child running as nobody writes here too
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(OddEnvironment, OddObjectsUnderTheStoresNames) {
    for (kind k : {kind::fifo, kind::directory, kind::dev_zero, kind::unreadable}) {
        for (int where = 0; where < 3; ++where) {  // primary, backup, both
            const char *place = where == 0 ? "primary" : where == 1 ? "backup" : "both";
            SCOPED_TRACE(std::string(name_of(k)) + " under the " + place + " name");
            fs::remove_all(dir_);
            fs::create_directories(dir_);
            fs::permissions(dir_, fs::perms::all);
            const bool on_primary = where != 1, on_backup = where != 0;
            if (on_primary) make(k, dir_ / primary);
            if (on_backup) make(k, dir_ / backup);
            const bool nobody = k == kind::unreadable;  // root reads any file

            report first{};
            ASSERT_TRUE(in_child(dir_, &first,
                                 [&](report &r) {
                                     host_run(r, [&] {
                                         return (!on_primary || still(k, primary)) && (!on_backup || still(k, backup));
                                     });
                                 },
                                 nobody))
                << "the run hung or died";
            EXPECT_EQ(first.restored, 0) << "defaults expected: there is no store file";
            EXPECT_EQ(first.invalid_messages, 1u);
            EXPECT_EQ(first.object_kept, 1) << "the start's check changed what it found";

            // What is not a regular file under the primary's name is none
            // the store wrote: its saves leave it there and fail, one message
            // a run.
            const bool foreign_primary = on_primary && k != kind::unreadable;
            if (foreign_primary) {
                EXPECT_TRUE(still(k, dir_ / primary)) << "a save renamed or removed it";
                EXPECT_EQ(first.failure_messages, 1u);
            }

            report second{};
            ASSERT_TRUE(in_child(dir_, &second, [](report &r) { host_run(r); }, nobody)) << "the next start hung";
            EXPECT_GE(second.restored, 0) << "damaged data restored";
            if (second.restored == 0) {
                EXPECT_GT(first.failure_messages, 0u) << "defaults again, yet no save said it failed";
            }
            if (foreign_primary) {
                EXPECT_EQ(second.restored, 0) << "no save could complete";
                EXPECT_TRUE(still(k, dir_ / primary));
            }
        }
    }
}

// PLC_ID of 1 MiB (a hash of 512 KiB in every store file): a save and a
// restore, and a file of another identifier of that size refused.
TEST_F(OddEnvironment, AnIdentifierOfOneMebibyte) {
    static std::string id(1 << 20, '5');
    report first{}, second{}, other{};
    auto with_id = [](char last) {
        return [last](report &r) {
            id.back() = last;
            PLC_ID = id.data();
            host_run(r);
        };
    };
    ASSERT_TRUE(in_child(dir_, &first, with_id('5')));
    EXPECT_EQ(first.restored, 0);
    EXPECT_EQ(first.failure_messages, 0u);
    ASSERT_TRUE(in_child(dir_, &second, with_id('5')));
    EXPECT_GT(second.restored, 0) << "the save under the same identifier is restored";
    ASSERT_TRUE(in_child(dir_, &other, with_id('6')));
    EXPECT_EQ(other.restored, 0) << "another identifier's files are refused";
    EXPECT_EQ(other.invalid_messages, 1u);
}

}  // namespace
