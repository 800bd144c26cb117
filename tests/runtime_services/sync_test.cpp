// Host synchronisation: the debug section, the debug hand-over, the Python
// lock and wake-up, and the RT-to-nRT signals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "runtime_services/fake_clock.h"

namespace {

using namespace std::chrono_literals;

// Long enough for a wrongly unblocked thread to get through on a loaded
// machine; a correct one stays blocked however long this is.
constexpr auto settle = 50ms;

// Runs fn on a thread of its own and tells whether it has returned.
class in_background {
public:
    template <class Fn>
    explicit in_background(Fn fn) : thread_([this, fn] {
          fn();
          done_.store(true);
      }) {}
    ~in_background() {
        if (thread_.joinable()) thread_.join();
    }
    bool returned() const { return done_.load(); }
    void join() { thread_.join(); }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

bool debug_enabled() { return std::atomic_ref<IEC_BOOL>(__DEBUG).load() != 0; }

// The four semaphores as startPLC creates them.
class HostSync : public ::testing::Test {
protected:
    void SetUp() override {
        debug_sem = plat::sem_create(1);
        debug_wait_sem = plat::sem_create(0);
        python_sem = plat::sem_create(1);
        python_wait_sem = plat::sem_create(0);
        ASSERT_NE(debug_sem, nullptr);
        ASSERT_NE(debug_wait_sem, nullptr);
        ASSERT_NE(python_sem, nullptr);
        ASSERT_NE(python_wait_sem, nullptr);
        std::atomic_ref<IEC_BOOL>(__DEBUG).store(0);
    }
    void TearDown() override {
        for (plc_handle *h : {&debug_wait_sem, &debug_sem, &python_wait_sem, &python_sem}) {
            plat::sem_close(*h);
            *h = nullptr;
        }
        std::atomic_ref<IEC_BOOL>(__DEBUG).store(0);
        plat::testing::clear_failures();
    }
};

TEST_F(HostSync, TheDebugSectionOpensOnlyWhileDebuggingIsEnabled) {
    // Debugging off: refused, and the section is given straight back.
    EXPECT_EQ(TryEnterDebugSection(), 0);
    EXPECT_EQ(TryEnterDebugSection(), 0);

    // suspendDebug(0) enables debugging and keeps the section for the host.
    EXPECT_EQ(suspendDebug(0), 0);
    EXPECT_TRUE(debug_enabled());
    EXPECT_EQ(TryEnterDebugSection(), 0) << "held by the host";

    resumeDebug();
    ASSERT_EQ(TryEnterDebugSection(), 1);
    EXPECT_EQ(TryEnterDebugSection(), 0) << "held by the first caller";
    LeaveDebugSection();

    // suspendDebug(1) disables publication and leaves the section free.
    EXPECT_EQ(suspendDebug(1), 0);
    EXPECT_FALSE(debug_enabled());
    for (int cycle = 0; cycle < 3; ++cycle) EXPECT_EQ(TryEnterDebugSection(), 0);
    EXPECT_TRUE(plat::sem_try_take(debug_sem)) << "count still 1";
    plat::sem_give(debug_sem);

    // And publication comes back with suspend 0 and resume.
    suspendDebug(0);
    resumeDebug();
    EXPECT_EQ(TryEnterDebugSection(), 1);
    LeaveDebugSection();
}

TEST_F(HostSync, SuspendWaitsForTheScanThreadToLeaveItsSection) {
    suspendDebug(0);
    resumeDebug();
    ASSERT_EQ(TryEnterDebugSection(), 1);  // the scan thread publishes
    in_background host([] { suspendDebug(0); });
    std::this_thread::sleep_for(settle);
    EXPECT_FALSE(host.returned());
    LeaveDebugSection();
    host.join();
    EXPECT_TRUE(host.returned());
    EXPECT_EQ(TryEnterDebugSection(), 0) << "now the host holds it";
    resumeDebug();
}

TEST_F(HostSync, TwoHandOversBeforeAWaitWakeOnceWithTheSecondTick) {
    fake_clock::set_tick(41);
    InitiateDebugTransfer();
    fake_clock::set_tick(42);
    InitiateDebugTransfer();
    uint32_t tick = 0;
    EXPECT_EQ(WaitDebugData(&tick), 0);
    EXPECT_EQ(tick, 42u);

    // The next wait blocks until the next hand-over.
    std::atomic<uint32_t> next_tick{0};
    std::atomic<int> result{-1};
    in_background host([&] {
        uint32_t t = 0;
        result.store(WaitDebugData(&t));
        next_tick.store(t);
    });
    std::this_thread::sleep_for(settle);
    EXPECT_FALSE(host.returned());
    fake_clock::set_tick(43);
    InitiateDebugTransfer();
    host.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(next_tick.load(), 43u);
}

TEST_F(HostSync, WaitsOnClosedSemaphoresFailAtOnce) {
    fake_clock::set_tick(9);
    InitiateDebugTransfer();
    uint32_t tick = 0;
    ASSERT_EQ(WaitDebugData(&tick), 0);

    plat::sem_close(debug_wait_sem);
    plat::sem_close(python_wait_sem);
    tick = 0;
    EXPECT_EQ(WaitDebugData(&tick), 1);
    EXPECT_EQ(tick, 9u) << "the last handed-over tick, whatever the wait's outcome";
    EXPECT_EQ(WaitDebugData(nullptr), 1);
    EXPECT_NE(WaitPythonCommands(), 0);

    // Never created (before startPLC): the same.
    debug_wait_sem = nullptr;
    python_wait_sem = nullptr;
    EXPECT_EQ(WaitDebugData(&tick), 1);
    EXPECT_NE(WaitPythonCommands(), 0);
}

TEST_F(HostSync, ThePythonLockAndItsWakeUp) {
    ASSERT_EQ(TryLockPython(), 1);
    EXPECT_EQ(TryLockPython(), 0);
    in_background host([] {
        LockPython();
        UnLockPython();
    });
    std::this_thread::sleep_for(settle);
    EXPECT_FALSE(host.returned()) << "LockPython waits for the holder";
    UnLockPython();
    host.join();
    EXPECT_EQ(TryLockPython(), 1);
    UnLockPython();

    // Two wake-ups before the wait: one wake.
    UnBlockPythonCommands();
    UnBlockPythonCommands();
    EXPECT_EQ(WaitPythonCommands(), 0);
    EXPECT_FALSE(plat::sem_try_take(python_wait_sem));
    in_background waiter([] { EXPECT_EQ(WaitPythonCommands(), 0); });
    std::this_thread::sleep_for(settle);
    EXPECT_FALSE(waiter.returned());
    UnBlockPythonCommands();
    waiter.join();
}

// ---- RT-to-nRT signals -------------------------------------------------------

TEST_F(HostSync, ANewSignalIsRaisedOnceThenBlocksUntilUnblocked) {
    char name[] = "sig";
    void *signal = create_RT_to_nRT_signal(name);
    ASSERT_NE(signal, nullptr);
    EXPECT_EQ(unblock_RT_to_nRT_signal(signal), 0) << "already raised";
    EXPECT_EQ(wait_RT_to_nRT_signal(signal), 0) << "the first wait returns at once";

    std::atomic<int> result{-1};
    in_background nrt([&] { result.store(wait_RT_to_nRT_signal(signal)); });
    std::this_thread::sleep_for(settle);
    EXPECT_FALSE(nrt.returned()) << "the second wait blocks";
    EXPECT_NE(unblock_RT_to_nRT_signal(signal), 0);
    nrt.join();
    EXPECT_EQ(result.load(), 0);

    // After a wait: the first raise succeeds, a second one does not.
    EXPECT_NE(unblock_RT_to_nRT_signal(signal), 0);
    EXPECT_EQ(unblock_RT_to_nRT_signal(signal), 0);
    EXPECT_EQ(wait_RT_to_nRT_signal(signal), 0);
    delete_RT_to_nRT_signal(signal);

    // No signal at all: failures, not crashes.
    EXPECT_NE(wait_RT_to_nRT_signal(nullptr), 0);
    EXPECT_EQ(unblock_RT_to_nRT_signal(nullptr), 0);
    delete_RT_to_nRT_signal(nullptr);
    nRT_reschedule();
}

// Two host threads blocked on one signal: each unblock wakes one of them at
// once, so the second unblock is accepted too (the count stays 0 while a
// thread waits). Several trials, since the first woken thread racing the
// second raise is what went wrong.
TEST_F(HostSync, TwoUnblocksWakeBothThreadsWaitingOnOneSignal) {
    for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE(trial);
        char name[] = "pair";
        void *signal = create_RT_to_nRT_signal(name);
        ASSERT_NE(signal, nullptr);
        ASSERT_EQ(wait_RT_to_nRT_signal(signal), 0);  // takes the initial count
        std::atomic<int> woken{0};
        {
            in_background a([&] {
                if (wait_RT_to_nRT_signal(signal) == 0) woken.fetch_add(1);
            });
            in_background b([&] {
                if (wait_RT_to_nRT_signal(signal) == 0) woken.fetch_add(1);
            });
            std::this_thread::sleep_for(settle);
            ASSERT_FALSE(a.returned() || b.returned());
            EXPECT_NE(unblock_RT_to_nRT_signal(signal), 0);
            EXPECT_NE(unblock_RT_to_nRT_signal(signal), 0) << "the second thread still waits";
            if (HasFailure()) {
                // Closing wakes whatever thread a lost raise left asleep.
                delete_RT_to_nRT_signal(signal);
                signal = nullptr;
            }
        }
        EXPECT_EQ(woken.load(), 2);
        if (signal == nullptr) return;
        EXPECT_NE(unblock_RT_to_nRT_signal(signal), 0) << "both raises were taken: the count is 0";
        delete_RT_to_nRT_signal(signal);
    }
}

struct failure_case {
    const char *what;
    plat::testing::op op;
    std::size_t name_length;
    std::string (*expected)(const std::string &name);
};

TEST_F(HostSync, FailedSignalCreationIsLoggedAtLevelZeroCutToItsLength) {
    const failure_case cases[] = {
        {"allocation, short name", plat::testing::op::mem_alloc, 5,
         [](const std::string &n) { return "Failed allocating memory for RT_to_nRT signal for " + n; }},
        {"allocation, 300 characters", plat::testing::op::mem_alloc, 300,
         [](const std::string &n) {
             return ("Failed allocating memory for RT_to_nRT signal for " + n).substr(0, 255);
         }},
        {"semaphore, short name", plat::testing::op::sem_create, 5,
         [](const std::string &n) { return "startPLC CreateSemaphore " + n + " error: 1450\n"; }},
        {"semaphore, 300 characters", plat::testing::op::sem_create, 300,
         [](const std::string &n) { return ("startPLC CreateSemaphore " + n + " error: 1450\n").substr(0, 254); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ResetLogCount();
        std::string name;
        for (std::size_t i = 0; i < c.name_length; ++i) name += static_cast<char>('a' + i % 26);
        plat::testing::fail_nth(c.op, 1, 1450);
        EXPECT_EQ(create_RT_to_nRT_signal(name.data()), nullptr);
        plat::testing::clear_failures();

        ASSERT_EQ(GetLogCount(0), 1u);
        char text[512];
        const uint32_t size = GetLogMessage(0, 0, text, sizeof text, nullptr, nullptr, nullptr);
        EXPECT_EQ(std::string(text, size), c.expected(name)) << "logged without a terminating zero";
    }
    // Creation works again once the failure has passed.
    char name[] = "again";
    void *signal = create_RT_to_nRT_signal(name);
    EXPECT_NE(signal, nullptr);
    delete_RT_to_nRT_signal(signal);
    ResetLogCount();
}

}  // namespace
