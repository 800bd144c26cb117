// startPLC and stopPLC with the real scan thread and timer. These tests
// assert order and outcomes, never durations: waits are generous, and the
// only time bound is a lower one (a timer never expires early).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "runtime_fixture.h"

namespace {

using runtime_test::eventually;
using runtime_test::Runtime;

// What the scan cycles saw, written on the scan thread.
std::atomic<int64_t> first_cycle_ns{0};
std::atomic<uint32_t> first_tick{0};
std::atomic<int> final_cycles{0};       // cycles that ran with ForceSaveRetainReq 1
std::atomic<int> shutdown_mismatch{0};  // ForceSaveRetainReq != PLC_shutdown
std::atomic<int> last_force_save{-1};
std::atomic<int> cycles_after_final{0};
std::atomic<int> inits{0};
std::atomic<uint32_t> runs_at_init{~0u};

void reset_observations() {
    first_cycle_ns.store(0);
    first_tick.store(0);
    final_cycles.store(0);
    shutdown_mismatch.store(0);
    last_force_save.store(-1);
    cycles_after_final.store(0);
    inits.store(0);
    runs_at_init.store(~0u);
}

void observe_init() {
    inits.fetch_add(1);
    runs_at_init.store(test_config::runs());
}

void observe_cycle() {
    int64_t none = 0;
    first_cycle_ns.compare_exchange_strong(none, plat::monotonic_ns());
    uint32_t no_tick = 0;
    first_tick.compare_exchange_strong(no_tick, plc::tick());
    if (final_cycles.load() > 0) cycles_after_final.fetch_add(1);
    const int force = ForceSaveRetainReq();
    if (force != plc::shutting_down()) shutdown_mismatch.fetch_add(1);
    if (force == 1) final_cycles.fetch_add(1);
    last_force_save.store(force);
}

class Lifecycle : public Runtime {
protected:
    void SetUp() override {
        Runtime::SetUp();
        reset_observations();
        test_config::set_init(observe_init);
        test_config::set_run(observe_cycle);
    }
};

TEST_F(Lifecycle, FirstCycleComesOnePeriodAfterStartAndStopRunsOneFinalCycle) {
    const int64_t before = plat::monotonic_ns();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(inits.load(), 1);
    EXPECT_EQ(runs_at_init.load(), 0u) << "the configuration is initialised before any cycle";

    // The timer was armed with one period to the first expiry, then a period.
    const plat::testing::arm_record arm = plat::testing::last_timer_arm();
    EXPECT_EQ(arm.due_100ns, 200000);
    EXPECT_EQ(arm.period_ms, 20u);
    EXPECT_TRUE(arm.ok);

    ASSERT_TRUE(eventually([] { return test_config::runs() >= 3; }));
    EXPECT_GE(first_cycle_ns.load() - before, int64_t{20000000}) << "no cycle before one period";
    EXPECT_EQ(final_cycles.load(), 0);

    EXPECT_EQ(stopPLC(), 1);
    const uint32_t runs = test_config::runs();
    EXPECT_EQ(final_cycles.load(), 1) << "exactly one final cycle";
    EXPECT_EQ(cycles_after_final.load(), 0) << "and it is the last one";
    EXPECT_EQ(last_force_save.load(), 1);
    EXPECT_EQ(shutdown_mismatch.load(), 0);
    EXPECT_EQ(ForceSaveRetainReq(), 1) << "PLC_shutdown stays 1 after the stop";

    // Stopped: no further cycle, and stopping again does nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(test_config::runs(), runs);
    EXPECT_EQ(stopPLC(), 0);
}

TEST_F(Lifecycle, RestartKeepsTheTickAndStartsFresh) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(eventually([] { return test_config::runs() >= 2; }));
    ASSERT_EQ(stopPLC(), 1);
    const uint32_t tick_at_stop = plc::tick();
    const plc_handle old_timer = PLC_timer;

    reset_observations();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(inits.load(), 1) << "the configuration is initialised again";
    EXPECT_NE(PLC_timer, old_timer) << "a fresh timer";
    ASSERT_TRUE(eventually([] { return first_tick.load() != 0; }));
    EXPECT_EQ(first_tick.load(), tick_at_stop + 1);
    EXPECT_EQ(final_cycles.load(), 0) << "PLC_shutdown is 0 again while running";
    ASSERT_EQ(stopPLC(), 1);
    EXPECT_EQ(final_cycles.load(), 1);
}

TEST_F(Lifecycle, ZeroTickTimeRunsAtOneMillisecond) {
    common_ticktime__ = 0;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(common_ticktime__, 1000000u);
    const plat::testing::arm_record arm = plat::testing::last_timer_arm();
    EXPECT_EQ(arm.due_100ns, 10000);
    EXPECT_EQ(arm.period_ms, 1u);
    ASSERT_TRUE(eventually([] { return test_config::runs() >= 5; }));
    EXPECT_EQ(stopPLC(), 1);
}

TEST_F(Lifecycle, StopWithoutARunningRuntimeChangesNothing) {
    // Never started (in this test), then after a start and a stop.
    for (int round = 0; round < 2; ++round) {
        const plc_handle timer = PLC_timer, thread = PLC_thread, sem = debug_sem;
        const uint32_t runs = test_config::runs();
        EXPECT_EQ(stopPLC(), 0);
        EXPECT_EQ(stopPLC(), 0);
        EXPECT_EQ(PLC_timer, timer);
        EXPECT_EQ(PLC_thread, thread);
        EXPECT_EQ(debug_sem, sem);
        EXPECT_EQ(test_config::runs(), runs) << "no final cycle without a scan thread";
        if (round == 0) {
            ASSERT_EQ(startPLC(0, nullptr), 0);
            ASSERT_EQ(stopPLC(), 1);
        }
    }
}

TEST_F(Lifecycle, SecondStartWhileRunningIsRefused) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    const plc_handle timer = PLC_timer, thread = PLC_thread;
    const plc_handle sems[] = {debug_sem, debug_wait_sem, python_sem, python_wait_sem};
    const uint64_t arms = plat::testing::timer_arm_count();

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(startPLC(0, nullptr), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "startPLC error: already running\n");

    EXPECT_EQ(inits.load(), 1) << "not initialised again";
    EXPECT_EQ(plat::testing::timer_arm_count(), arms);
    EXPECT_EQ(PLC_timer, timer);
    EXPECT_EQ(PLC_thread, thread);
    const plc_handle now[] = {debug_sem, debug_wait_sem, python_sem, python_wait_sem};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(now[i], sems[i]) << i;

    const uint32_t runs = test_config::runs();
    ASSERT_TRUE(eventually([runs] { return test_config::runs() > runs; })) << "still running";
    EXPECT_EQ(stopPLC(), 1);
    EXPECT_EQ(final_cycles.load(), 1);
}

TEST_F(Lifecycle, HostWaitersEndWhenStopClosesTheSemaphores) {
    // Host threads that loop on the semaphores, as a debug thread and a
    // Python thread do, come to an end once stopPLC has closed them; and
    // every round, stopped at once or after a few cycles, ends with exactly
    // one final cycle.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        reset_observations();
        ASSERT_EQ(startPLC(0, nullptr), 0);
        std::atomic<int> ended{0};
        std::thread debug_host([sem = debug_wait_sem, &ended] {
            while (plat::sem_take(sem)) {
            }
            ended.fetch_add(1);
        });
        std::thread python_host([sem = python_wait_sem, &ended] {
            while (plat::sem_take(sem)) {
            }
            ended.fetch_add(1);
        });
        if (round % 2 == 1) {
            const uint32_t runs = test_config::runs();
            ASSERT_TRUE(eventually([runs] { return test_config::runs() >= runs + 2; }));
        }
        EXPECT_EQ(stopPLC(), 1);
        debug_host.join();
        python_host.join();
        EXPECT_EQ(ended.load(), 2);
        EXPECT_EQ(final_cycles.load(), 1);
        EXPECT_EQ(cycles_after_final.load(), 0);
    }
}

TEST_F(Lifecycle, EachFailedCreationInStartIsReported) {
    using plat::testing::op;
    struct row {
        op which;
        int nth;
        const char *message;
        bool initialised;  // whether __init ran before the failure
    };
    const row table[] = {
        {op::sem_create, 1, "startPLC CreateSemaphore debug_sem error: 1001\n", false},
        {op::sem_create, 2, "startPLC CreateSemaphore debug_wait_sem error: 1002\n", false},
        {op::sem_create, 3, "startPLC CreateSemaphore python_sem error: 1003\n", false},
        {op::sem_create, 4, "startPLC CreateSemaphore python_wait_sem error: 1004\n", false},
        {op::timer_create, 1, "CreateWaitableTimer failed (1005)\n", false},
        {op::thread_create, 1, "startPLC CreateThread error: 1006\n", true},
    };
    int code = 1001;
    for (const row &r : table) {
        SCOPED_TRACE(r.message);
        reset_observations();
        plat::testing::fail_nth(r.which, r.nth, code++);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(startPLC(0, nullptr), 1);
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (r.initialised) {
            // Initialisation prints lines of its own (the retain store's size)
            // before the failure: the failure message is the last line.
            EXPECT_TRUE(std::string_view(out).ends_with(r.message)) << out;
        } else {
            EXPECT_EQ(out, r.message);
        }
        EXPECT_EQ(inits.load(), r.initialised ? 1 : 0);
        EXPECT_EQ(stopPLC(), 0) << "a failed start leaves nothing running";
        EXPECT_EQ(test_config::runs(), 0u);
        // What the failed start created stays (it is not released); let go.
        for (plc_handle h : {debug_sem, debug_wait_sem, python_sem, python_wait_sem}) plat::sem_close(h);
        plat::timer_close(PLC_timer);
    }

    // Afterwards the runtime starts normally.
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(eventually([] { return test_config::runs() >= 1; }));
    EXPECT_EQ(stopPLC(), 1);
}

}  // namespace
