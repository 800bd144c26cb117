// Every export that a host thread calls, made from threads with a 16 KiB
// stack (or the system's least stack, where that is larger): a host's
// control, debug and Python threads around a real run, a host that runs the
// cycles itself, the log, the retain store's checks, and a PLC_ID of 1 MiB.
// An overflow lands in the guard page below the stack and ends the test.
//
// The sanitizers need far more stack than the library itself: the suite runs
// in the plain build and is skipped under them.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "conveyor_plc.h"
#include "reliability/reliability_support.h"

namespace {

using reliability::sanitized;

constexpr size_t wanted_stack = 16 * 1024;

size_t stack_size() { return std::max<size_t>(wanted_stack, static_cast<size_t>(PTHREAD_STACK_MIN)); }

// A thread with the small stack, running fn; join() waits for it.
class small_thread {
public:
    explicit small_thread(std::function<void()> fn) : fn_(std::move(fn)) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        ok_ = pthread_attr_setstacksize(&attr, stack_size()) == 0 &&
              pthread_create(&id_, &attr, &small_thread::trampoline, this) == 0;
        pthread_attr_destroy(&attr);
    }
    ~small_thread() { join(); }
    bool started() const { return ok_; }
    void join() {
        if (ok_ && !joined_) pthread_join(id_, nullptr);
        joined_ = true;
    }

private:
    static void *trampoline(void *self) {
        static_cast<small_thread *>(self)->fn_();
        return nullptr;
    }
    std::function<void()> fn_;
    pthread_t id_{};
    bool ok_ = false;
    bool joined_ = false;
};

void run_small(std::function<void()> fn) {
    small_thread t(std::move(fn));
    ASSERT_TRUE(t.started()) << "no thread with a stack of " << stack_size() << " bytes";
    t.join();
}

class SmallStacks : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::printf("thread stacks of %zu bytes (16 KiB asked, PTHREAD_STACK_MIN %zu)\n", stack_size(),
                    static_cast<size_t>(PTHREAD_STACK_MIN));
    }
    void SetUp() override {
        if (sanitized) GTEST_SKIP() << "the sanitizers' own frames do not fit a 16 KiB stack; run in the plain build";
    }
};

// The road from an input to an output, every host thread on a small stack:
// force INPUT_05 (traced with it) and trace OUTPUT_00; the first trace shows
// drive 1 running.
TEST_F(SmallStacks, AHostRunOnSmallThreads) {
    std::atomic<int> start_result{-1}, first_size{-1}, first_value{-1}, register_results{0};
    std::atomic<int> stats_result{-1}, debug_ended{0}, python_ended{0};
    run_small([&] {
        start_result = startPLC(0, nullptr);
        if (start_result != 0) return;
        small_thread debug([&] {
            uint32_t tick = 0, size = 0;
            void *buffer = nullptr;
            while (GetDebugData(&tick, &size, &buffer) == 0) {
                if (size == 0) break;  // the stop's wake-up
                if (first_size < 0) {
                    const auto *values = static_cast<const uint8_t *>(buffer);
                    first_value = size == 2 ? values[0] * 10 + values[1] : -2;
                    first_size = static_cast<int>(size);
                }
                FreeDebugData();
            }
            debug_ended = 1;
        });
        small_thread python([&] {
            void *id = nullptr;
            const char *answer = nullptr;
            while (PythonIterator(answer, &id) != nullptr) answer = "None";
            python_ended = 1;
        });
        static uint8_t on = 1;
        suspendDebug(0);
        ResetDebugVariables();
        register_results = RegisterDebugVariable(5, &on) * 10 + RegisterDebugVariable(29, nullptr);
        resumeDebug();
        // A liveness bound only: the first trace comes a cycle or two after the
        // registration.
        for (int i = 0; i < 5000 && first_size < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        plc_task_stats stats{};
        stats_result = plc_get_task_stats(&stats, sizeof stats);
        plc_reset_task_stats();
        align_tick(1);
        suspendDebug(1);
        stopPLC();
        debug.join();
        python.join();
    });
    ASSERT_EQ(start_result, 0);
    EXPECT_EQ(register_results, 0);
    EXPECT_EQ(first_size, 2) << "the first trace is INPUT_05 and OUTPUT_00";
    EXPECT_EQ(first_value, 11) << "INPUT_05 forced TRUE runs drive 1 from the first traced cycle";
    EXPECT_GE(stats_result, 0);
    EXPECT_EQ(debug_ended, 1);
    EXPECT_EQ(python_ended, 1);
}

// A host that runs the cycles itself: __init, __run and the trace of each
// cycle, __cleanup, all on one small thread.
TEST_F(SmallStacks, SimulatedCyclesOnASmallThread) {
    std::atomic<int> init_result{-1}, traces{0}, running{0};
    run_small([&] {
        init_result = __init(0, nullptr);
        if (init_result != 0) return;
        static uint8_t on = 1;
        suspendDebug(0);
        ResetDebugVariables();
        RegisterDebugVariable(5, &on);
        RegisterDebugVariable(29, nullptr);
        resumeDebug();
        for (int c = 1; c <= 50; ++c) {
            __CURRENT_TIME = IEC_TIME{c / 50, (c % 50) * 20000000};
            __run();
            uint32_t tick = 0, size = 0;
            void *buffer = nullptr;
            if (GetDebugData(&tick, &size, &buffer) == 0) {
                ++traces;
                const auto *values = static_cast<const uint8_t *>(buffer);
                if (size == 2 && values[0] == 1 && values[1] == 1) ++running;
                FreeDebugData();
            }
        }
        suspendDebug(0);
        ResetDebugVariables();
        resumeDebug();
        __cleanup();
    });
    ASSERT_EQ(init_result, 0);
    EXPECT_EQ(traces, 50);
    EXPECT_EQ(running, 50);
}

// The log's exports with the largest message, from and into static buffers.
TEST_F(SmallStacks, TheLogOnASmallThread) {
    static char big[16363], back[16363];
    std::memset(big, 'x', sizeof big);
    std::atomic<uint32_t> stored{0}, size_back{0}, count{0}, refused{0};
    run_small([&] {
        ResetLogCount();
        stored = static_cast<uint32_t>(LogMessage(3, big, sizeof big));
        static char too_big[16364];
        refused = static_cast<uint32_t>(LogMessage(3, too_big, sizeof too_big));
        count = GetLogCount(3);
        uint32_t tick = 0, sec = 0, nsec = 0;
        size_back = GetLogMessage(3, 0, back, sizeof back, &tick, &sec, &nsec);
    });
    EXPECT_EQ(stored, 1u);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(size_back, sizeof big);
    EXPECT_EQ(std::memcmp(big, back, sizeof big), 0);
}

// The retain store's exports, with PLC_ID of 1 MiB: the identifier hash is
// 512 KiB, which must live on the heap, not on the caller's stack.
TEST_F(SmallStacks, TheRetainStoreWithAHugeIdentifierOnASmallThread) {
    std::string id(1 << 20, 'a');
    char *saved = PLC_ID;
    PLC_ID = id.data();
    const auto dir = std::filesystem::temp_directory_path() / "plc_small_stack_retain";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    std::atomic<uint32_t> hash_size{0}, check_missing{9}, check_buffer{9};
    std::atomic<uint32_t> crc{0};
    run_small([&] {
        InitRetain();
        hash_size = retain_info.hash_size;
        check_missing = static_cast<uint32_t>(CheckRetainFile("retain_buffer_file"));
        check_buffer = static_cast<uint32_t>(CheckRetainBuffer());
        static const char text[] = "123456789";
        crc = GenerateCRC32Sum(text, 9, 0);
        CleanupRetain();
    });
    std::filesystem::current_path(cwd);
    std::filesystem::remove_all(dir);
    PLC_ID = saved;
    EXPECT_EQ(hash_size, 512u * 1024u);
    EXPECT_EQ(check_missing, 0u);
    EXPECT_EQ(check_buffer, 1u) << "no retained memory: valid without a file";
    EXPECT_EQ(crc, 0xCBF43926u);
}

}  // namespace
