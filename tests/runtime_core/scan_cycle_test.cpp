// The scan cycle on simulated time: the host (the test) calls __init, sets
// __CURRENT_TIME or the wall clock and runs cycles itself, with no scan
// thread, no semaphores and no timer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"

namespace {

using runtime_test::Runtime;

std::atomic<int32_t> seen_sec{0};
std::atomic<int32_t> seen_nsec{0};
std::atomic<int> seen_shutdown{-1};

void record_cycle() {
    const IEC_TIME t = plc::current_time();
    seen_sec.store(t.tv_sec);
    seen_nsec.store(t.tv_nsec);
    seen_shutdown.store(ForceSaveRetainReq());
}

TEST_F(Runtime, HostDrivenCyclesSeeTheTimeTheHostWrote) {
    // No startPLC: the semaphores do not exist, so the debugger and the
    // Python bridge stay idle.
    debug_sem = debug_wait_sem = python_sem = python_wait_sem = nullptr;
    test_config::set_run(record_cycle);
    ASSERT_EQ(__init(0, nullptr), 0);
    const uint32_t before = plc::tick();
    for (int32_t s = 1; s <= 3; ++s) {
        __CURRENT_TIME = IEC_TIME{s * 10, s * 1000};
        __run();
        EXPECT_EQ(seen_sec.load(), s * 10);
        EXPECT_EQ(seen_nsec.load(), s * 1000);
        EXPECT_EQ(seen_shutdown.load(), 0) << "ForceSaveRetainReq outside the final cycle";
        EXPECT_EQ(test_config::last_tick(), before + static_cast<uint32_t>(s));
    }
    EXPECT_EQ(test_config::runs(), 3u);
    __cleanup();
}

TEST_F(Runtime, TickAdvancesModuloGreatestTickCount) {
    struct row {
        uint32_t modulus;
        uint32_t start;
        std::vector<uint32_t> ticks;
    };
    const row table[] = {
        {3, 0, {1, 2, 0, 1, 2, 0}},
        {0, 0, {1, 2, 3}},
        {0, 0xFFFFFFFEu, {0xFFFFFFFFu, 0, 1}},  // wraps at 2^32
        {1, 7, {0, 0}},
        {5, 9, {0, 1}},  // a tick above the modulus is reduced by the next cycle
    };
    ASSERT_EQ(__init(0, nullptr), 0);
    for (const row &r : table) {
        greatest_tick_count__ = r.modulus;
        __tick = r.start;
        std::vector<uint32_t> got;
        for (size_t i = 0; i < r.ticks.size(); ++i) {
            __run();
            EXPECT_EQ(test_config::last_tick(), plc::tick()) << "config_run__ gets the new tick";
            got.push_back(plc::tick());
        }
        EXPECT_EQ(got, r.ticks) << "modulus " << r.modulus << " from " << r.start;
    }
    __cleanup();
}

TEST_F(Runtime, InitDefaultsAZeroTickTimeToOneMillisecond) {
    const uint64_t table[][2] = {{0, 1000000}, {1, 1}, {20000000, 20000000}};
    for (const auto &r : table) {
        common_ticktime__ = r[0];
        ASSERT_EQ(__init(0, nullptr), 0);
        EXPECT_EQ(common_ticktime__, r[1]);
        __cleanup();
    }
}

TEST_F(Runtime, InitRunsTheConfigurationInitialisation) {
    static std::atomic<int> inits{0};
    inits.store(0);
    test_config::set_init([] { inits.fetch_add(1); });
    ASSERT_EQ(__init(0, nullptr), 0);
    ASSERT_EQ(__init(0, nullptr), 0);
    EXPECT_EQ(inits.load(), 2);
    EXPECT_EQ(test_config::runs(), 0u);
    __cleanup();
}

plat::wall_time noon_quarter() {
    // 2024-05-17 12:00:00.250 UTC
    return plat::wall_time{1715947200, 250, 0, 0};
}

TEST_F(Runtime, TimerNotifyStampsTheCycleWithTheWallClock) {
    test_config::set_run(record_cycle);
    plat::testing::set_wall_clock(noon_quarter);
    ASSERT_EQ(__init(0, nullptr), 0);
    PLC_timer_notify();
    EXPECT_EQ(seen_sec.load(), 1715947200);
    EXPECT_EQ(seen_nsec.load(), 250000000);
    EXPECT_EQ(timetmp.time, 1715947200);
    EXPECT_EQ(timetmp.millitm, 250);
    __cleanup();
}

TEST_F(Runtime, GetTimeConvertsMillisecondsToNanoseconds) {
    static std::atomic<int> millis{0};
    plat::testing::set_wall_clock(
        [] { return plat::wall_time{86400, static_cast<uint16_t>(millis.load()), 0, 0}; });
    for (int ms : {0, 1, 250, 999}) {
        millis.store(ms);
        IEC_TIME t{-1, -1};
        PLC_GetTime(&t);
        EXPECT_EQ(t.tv_sec, 86400);
        EXPECT_EQ(t.tv_nsec, ms * 1000000) << ms;
    }
}

TEST_F(Runtime, GetTimeExportsTheLow32BitsOfTheSecondsWhichWrap) {
    // The clock's seconds are 64 bits; the exported fields hold their low
    // half: past 2038-01-19 03:14:07 they turn negative, in 2106 they pass 0.
    struct row {
        int64_t clock_seconds;
        int32_t exported;
    };
    static const row rows[] = {
        {0x7FFFFFFFll, 0x7FFFFFFF},
        {0x80000000ll, INT32_MIN},
        {0x80000001ll, INT32_MIN + 1},
        {0xFFFFFFFFll, -1},
        {0x100000005ll, 5},
    };
    static std::atomic<int> at{0};
    plat::testing::set_wall_clock([] { return plat::wall_time{rows[at.load()].clock_seconds, 125, 0, 0}; });
    for (int i = 0; i < static_cast<int>(std::size(rows)); ++i) {
        at.store(i);
        IEC_TIME t{0, 0};
        PLC_GetTime(&t);
        EXPECT_EQ(t.tv_sec, rows[i].exported) << rows[i].clock_seconds;
        EXPECT_EQ(t.tv_nsec, 125000000);
        EXPECT_EQ(timetmp.time, rows[i].exported);
    }
}

TEST_F(Runtime, GetTimeOnSeveralThreadsKeepsEachReadingItsOwn) {
    // Each thread's clock reads seconds = its id and millis = its id: a
    // conversion that mixed readings through the shared scratch record
    // would pair one thread's seconds with another's milliseconds.
    static thread_local int my_id = 0;
    plat::testing::set_wall_clock([] {
        return plat::wall_time{my_id, static_cast<uint16_t>(my_id), 0, 0};
    });
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int id = 1; id <= 4; ++id) {
        threads.emplace_back([id, &mismatches] {
            my_id = id;
            for (int i = 0; i < 20000; ++i) {
                IEC_TIME t;
                PLC_GetTime(&t);
                if (t.tv_sec != id || t.tv_nsec != id * 1000000) mismatches.fetch_add(1);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(Runtime, CurrentTimeReachesAnotherThreadAsOnePair) {
    plc::set_current_time(IEC_TIME{-1, -1});
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const IEC_TIME t = plc::current_time();
            if (t.tv_sec != t.tv_nsec) torn.fetch_add(1);
        }
    });
    for (int32_t i = 0; i < 200000; ++i) plc::set_current_time(IEC_TIME{i, i});
    stop.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(Runtime, SetTimerConvertsNextAndPeriod) {
    // The period goes to the platform in nanoseconds, held to 1 ms at least
    // and 2^31 - 1 ms at most; the platform arms it as it can (to the
    // nanosecond on POSIX, in whole milliseconds on Windows).
    struct row {
        int64_t next;
        uint64_t period;
        int64_t due_100ns;
        uint64_t period_ns;
    };
    constexpr uint64_t longest = uint64_t{0x7FFFFFFF} * 1000000;
    const row table[] = {
        {20000000, 20000000, 200000, 20000000},
        {0, 20000000, 0, 20000000},                  // at once
        {50, 20000000, 0, 20000000},                 // below 100 ns: at once
        {99, 20000000, 0, 20000000},
        {100, 20000000, 1, 20000000},
        {199, 20000000, 1, 20000000},                // truncated
        {-5000000, 20000000, 0, 20000000},           // negative: at once
        {1500000, 1500000, 15000, 1500000},          // not cut to whole milliseconds
        {14800000, 18800000, 148000, 18800000},
        {1000000, 999999, 10000, 1000000},           // below 1 ms: 1 ms, never 0
        {1000000, 0, 10000, 1000000},
        {1000000, 0x100000000ull, 10000, 0x100000000ull},  // high word set
        {1000000, longest + 1, 10000, longest},      // held to what the timer takes
        {1000000, ~0ull, 10000, longest},
    };
    PLC_timer = plat::timer_create();
    ASSERT_NE(PLC_timer, nullptr);
    for (const row &r : table) {
        const uint64_t count = plat::testing::timer_arm_count();
        PLC_SetTimer(static_cast<uint64_t>(r.next), r.period);
        const plat::testing::arm_record a = plat::testing::last_timer_arm();
        EXPECT_EQ(plat::testing::timer_arm_count(), count + 1);
        EXPECT_EQ(a.due_100ns, r.due_100ns) << "next " << r.next;
        EXPECT_EQ(a.period_ns, r.period_ns) << "period " << r.period;
        EXPECT_TRUE(a.ok);
    }
}

TEST_F(Runtime, SetTimerReportsAFailedArm) {
    PLC_timer = plat::timer_create();
    ASSERT_NE(PLC_timer, nullptr);
    plat::testing::fail_nth(plat::testing::op::timer_arm, 1, 87);
    ::testing::internal::CaptureStdout();
    PLC_SetTimer(20000000, 20000000);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "SetWaitableTimer failed (87)\n");

    // A closed timer (as before startPLC or after stopPLC) fails with the
    // platform's invalid-handle code.
    plat::timer_close(PLC_timer);
    plat::timer_arm(PLC_timer, 0, 1);
    const int code = plat::last_error();
    ::testing::internal::CaptureStdout();
    PLC_SetTimer(0, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "SetWaitableTimer failed (" + std::to_string(code) + ")\n");
}

}  // namespace
