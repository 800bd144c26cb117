// startPLC and stopPLC with the real scan thread and timer. These tests
// assert order and outcomes, never durations: waits are generous, and the
// only time bound is a lower one (a timer never expires early).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
    EXPECT_EQ(arm.period_ns, 20'000'000u);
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
    EXPECT_EQ(ForceSaveRetainReq(), 0) << "PLC_shutdown is 0 again after the stop";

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
    EXPECT_EQ(arm.period_ns, 1'000'000u);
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

// Cycles that a host drives itself after a stop are ordinary cycles, not
// final ones (no retain save forced in each).
TEST_F(Lifecycle, CyclesAHostDrivesAfterAStopAreNotFinalCycles) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(eventually([] { return test_config::runs() >= 1; }));
    ASSERT_EQ(stopPLC(), 1);
    ASSERT_EQ(final_cycles.load(), 1);
    ASSERT_EQ(__init(0, nullptr), 0);
    for (int i = 0; i < 3; ++i) {
        __run();
        EXPECT_EQ(last_force_save.load(), 0) << "cycle " << i;
    }
    EXPECT_EQ(final_cycles.load(), 1);
    __cleanup();
}

// Host threads already waiting when a start fails: a debug thread in
// GetDebugData and a Python thread in PythonIterator, started from the
// configuration's initialisation (the semaphores and the timer exist then).
struct waiting_hosts {
    std::thread debug;
    std::thread python;
    std::atomic<int> debug_result{-1};
    std::atomic<int> python_returned{0};
    plc_handle handles[4] = {};
};
waiting_hosts *hosts = nullptr;

plc_handle handle(plc_handle &h) { return std::atomic_ref<plc_handle>(h).load(); }

void start_waiting_hosts() {
    observe_init();
    if (hosts == nullptr) return;
    plc_handle *globals[] = {&debug_sem, &debug_wait_sem, &python_sem, &python_wait_sem};
    for (int i = 0; i < 4; ++i) hosts->handles[i] = handle(*globals[i]);
    hosts->debug = std::thread([h = hosts] {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        h->debug_result.store(GetDebugData(&tick, &size, &buffer));
    });
    // The bridge as the start is about to leave it (a failed start before
    // has marked it finished), so that PythonIterator waits.
    __init_py_ext();
    hosts->python = std::thread([h = hosts] {
        void *id = nullptr;
        h->python_returned.store(PythonIterator(nullptr, &id) == nullptr ? 1 : 2);
    });
    // Time for both to block (if they come later, they fail at once: the
    // outcome is the same).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Each failing step of startPLC prints its message and returns 1, and
// releases everything it created: host threads already waiting wake with a
// failure, later calls fail at once, nothing is left to stop, and a later
// start starts afresh.
TEST_F(Lifecycle, EachFailedStepOfStartIsReportedAndReleasesWhatItCreated) {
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
        {op::timer_arm, 1, "SetWaitableTimer failed (1006)\n", true},
        {op::thread_create, 1, "startPLC CreateThread error: 1007\n", true},
    };
    test_config::set_init(start_waiting_hosts);
    int code = 1001;
    for (const row &r : table) {
        SCOPED_TRACE(r.message);
        reset_observations();
        waiting_hosts w;
        hosts = &w;
        plat::testing::fail_nth(r.which, r.nth, code++);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(startPLC(0, nullptr), 1);
        const std::string out = ::testing::internal::GetCapturedStdout();
        hosts = nullptr;
        if (r.initialised) {
            // Initialisation prints lines of its own (the retain store's size)
            // before the failure: the failure message is the last line.
            EXPECT_TRUE(std::string_view(out).ends_with(r.message)) << out;
        } else {
            EXPECT_EQ(out, r.message);
        }
        EXPECT_EQ(inits.load(), r.initialised ? 1 : 0);

        if (r.initialised) {
            const bool woken = eventually([&] { return w.debug_result.load() >= 0 && w.python_returned.load() != 0; });
            EXPECT_TRUE(woken) << "the waiting host threads are let go";
            if (!woken) {
                for (plc_handle h : w.handles) plat::sem_close(h);
            }
            w.debug.join();
            w.python.join();
            EXPECT_NE(w.debug_result.load(), 0) << "GetDebugData fails";
            EXPECT_EQ(w.python_returned.load(), 1) << "PythonIterator returns null";
            for (plc_handle h : w.handles) EXPECT_FALSE(plat::sem_give(h)) << "semaphore closed";
        }
        for (plc_handle h : {debug_sem, debug_wait_sem, python_sem, python_wait_sem, PLC_timer, PLC_thread})
            EXPECT_EQ(h, nullptr);
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        EXPECT_NE(GetDebugData(&tick, &size, &buffer), 0) << "a later GetDebugData fails at once";
        void *id = nullptr;
        EXPECT_EQ(PythonIterator(nullptr, &id), nullptr);
        EXPECT_EQ(stopPLC(), 0) << "a failed start leaves nothing running";
        EXPECT_EQ(test_config::runs(), 0u);
    }

    // Afterwards the runtime starts normally.
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(eventually([] { return test_config::runs() >= 1; }));
    EXPECT_EQ(stopPLC(), 1);
}

// Failed starts can follow one another without end: each releases its
// semaphores, so the platform's supply of objects never runs out.
TEST_F(Lifecycle, FailedStartsLeaveNothingBehind) {
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 400; ++i) {
        plat::testing::fail_nth(plat::testing::op::timer_create, 1, 1000);
        ASSERT_EQ(startPLC(0, nullptr), 1) << i;
    }
    const int started = startPLC(0, nullptr);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(eventually([] { return test_config::runs() >= 1; }));
    EXPECT_EQ(stopPLC(), 1);
}

// startPLC and stopPLC called at once from two threads take turns: one
// start wins, the other is refused; a stop beside a start stops either
// nothing (it came first) or the scan thread that the start made. Host
// threads loop on GetDebugData and PythonIterator meanwhile, reading the
// handles that the starts and stops write.
TEST_F(Lifecycle, ConcurrentStartsAndStopsTakeTurns) {
    std::atomic<bool> quit{false};
    std::thread debug_host([&] {
        while (!quit.load()) {
            uint32_t tick = 0, size = 0;
            void *buffer = nullptr;
            if (GetDebugData(&tick, &size, &buffer) == 0) FreeDebugData();
            std::this_thread::yield();
        }
    });
    std::thread python_host([&] {
        while (!quit.load()) {
            void *id = nullptr;
            PythonIterator(nullptr, &id);
            std::this_thread::yield();
        }
    });
    ::testing::internal::CaptureStdout();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        reset_observations();
        std::atomic<int> ready{0};
        int results[2] = {-1, -1};
        auto start_at_once = [&](int i) {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            results[i] = startPLC(0, nullptr);
        };
        std::thread a(start_at_once, 0), b(start_at_once, 1);
        a.join();
        b.join();
        EXPECT_EQ(results[0] + results[1], 1) << "exactly one start succeeds";
        EXPECT_EQ(inits.load(), 1);

        std::atomic<int> go{0};
        int stopped = -1, restarted = -1;
        std::thread stopper([&] {
            go.fetch_add(1);
            while (go.load() < 2) std::this_thread::yield();
            stopped = stopPLC();
        });
        std::thread starter([&] {
            go.fetch_add(1);
            while (go.load() < 2) std::this_thread::yield();
            restarted = startPLC(0, nullptr);
        });
        stopper.join();
        starter.join();
        EXPECT_EQ(stopped, 1) << "the run of the first start is stopped";
        // The second start came before the stop (refused) or after it.
        EXPECT_EQ(stopPLC(), restarted == 0 ? 1 : 0);
        EXPECT_EQ(stopPLC(), 0);
        EXPECT_EQ(final_cycles.load(), restarted == 0 ? 2 : 1) << "every scan thread ran its final cycle";
    }
    ::testing::internal::GetCapturedStdout();
    quit.store(true);
    debug_host.join();
    python_host.join();
}

// The host's signals and the runtime draw on one table of kernel objects:
// signals a host never deletes fill it, and then the start fails; deleting
// them lets it start again. The task statistics count what is open.
TEST_F(Lifecycle, LeakedSignalsFillTheObjectTableThatTheStartNeeds) {
    auto objects_open = [] {
        plc_task_stats stats{};
        EXPECT_EQ(plc_get_task_stats(&stats, sizeof stats), 0);
        return stats.objects_open;
    };
    ASSERT_EQ(startPLC(0, nullptr), 0);
    const uint32_t running = objects_open();
    ASSERT_EQ(stopPLC(), 1);
    const uint32_t stopped = objects_open();
    EXPECT_GT(running, stopped) << "a run holds objects of the table";

    char name[] = "leak";
    std::vector<void *> leaked;
    for (int i = 0; i <= PLC_OBJECT_TABLE_SIZE; ++i) {
        void *signal = create_RT_to_nRT_signal(name);
        if (signal == nullptr) break;
        leaked.push_back(signal);
        if (i == 0) {
            EXPECT_EQ(objects_open(), stopped + 1);
        }
    }
    EXPECT_EQ(leaked.size(), PLC_OBJECT_TABLE_SIZE - stopped) << "every entry left went to a signal";
    EXPECT_EQ(objects_open(), static_cast<uint32_t>(PLC_OBJECT_TABLE_SIZE));
    EXPECT_NE(startPLC(0, nullptr), 0) << "no entry is left for the start";
    EXPECT_EQ(objects_open(), static_cast<uint32_t>(PLC_OBJECT_TABLE_SIZE)) << "a failed start keeps nothing";

    for (void *signal : leaked) delete_RT_to_nRT_signal(signal);
    EXPECT_EQ(objects_open(), stopped);
    ResetLogCount();  // the failed creations' messages
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(objects_open(), running);
    EXPECT_EQ(stopPLC(), 1);
}

}  // namespace
