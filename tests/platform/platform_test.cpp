// Semantics of the platform layer: binary semaphores, the periodic timer,
// threads, critical sections, the last error code, what a file name
// designates, and the test seams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using namespace std::chrono_literals;

// Gives a blocked thread time to get into its wait. A correct wait never
// returns early, so a longer pause can only make these tests stronger.
void pause() { std::this_thread::sleep_for(50ms); }

constexpr uint64_t ms_ns = 1'000'000;  // a millisecond in nanoseconds

class Platform : public ::testing::Test {
protected:
    void TearDown() override {
        plat::testing::clear_failures();
        plat::testing::set_wall_clock(nullptr);
    }
};

// ---- semaphores -------------------------------------------------------------

TEST_F(Platform, SemaphoreIsBinaryAndGiveFailsAtOne) {
    plc_handle empty = plat::sem_create(0);
    plc_handle full = plat::sem_create(1);
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(full, nullptr);

    EXPECT_FALSE(plat::sem_try_take(empty));
    EXPECT_TRUE(plat::sem_give(empty));
    EXPECT_FALSE(plat::sem_give(empty)) << "a raise at count 1 fails";
    EXPECT_TRUE(plat::sem_try_take(empty));
    EXPECT_FALSE(plat::sem_try_take(empty)) << "two raises give one take";

    EXPECT_FALSE(plat::sem_give(full));
    EXPECT_TRUE(plat::sem_take(full)) << "initial count 1: take returns at once";
    EXPECT_FALSE(plat::sem_try_take(full));

    EXPECT_TRUE(plat::sem_close(empty));
    EXPECT_TRUE(plat::sem_close(full));
}

TEST_F(Platform, SemaphoreInitialCountIsHeldToZeroOrOne) {
    const int table[][2] = {{-1, 0}, {0, 0}, {1, 1}, {2, 1}, {100, 1}};
    for (const auto &r : table) {
        plc_handle sem = plat::sem_create(r[0]);
        ASSERT_NE(sem, nullptr) << r[0];
        EXPECT_EQ(plat::sem_try_take(sem), r[1] == 1) << r[0];
        EXPECT_FALSE(plat::sem_try_take(sem)) << r[0] << ": never more than one take";
        plat::sem_close(sem);
    }
}

TEST_F(Platform, TakeBlocksUntilGivenFromAnotherThread) {
    plc_handle sem = plat::sem_create(0);
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        EXPECT_TRUE(plat::sem_take(sem));
        taken.store(true);
    });
    pause();
    EXPECT_FALSE(taken.load());
    EXPECT_TRUE(plat::sem_give(sem));
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_FALSE(plat::sem_try_take(sem)) << "the waiter consumed the count";
    plat::sem_close(sem);
}

TEST_F(Platform, ARaiseWhileThreadsWaitHandsTheCountToOneOfThem) {
    // As on Windows: a raise with a thread waiting wakes exactly one waiter
    // and leaves the count 0, so the next raise succeeds too.
    plc_handle sem = plat::sem_create(0);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            if (plat::sem_take(sem)) woken.fetch_add(1);
        });
    }
    pause();
    EXPECT_TRUE(plat::sem_give(sem));
    EXPECT_FALSE(plat::sem_try_take(sem)) << "the count went to a waiter";
    EXPECT_TRUE(plat::sem_give(sem)) << "one thread still waits";
    EXPECT_FALSE(plat::sem_try_take(sem));
    if (HasFailure()) plat::sem_close(sem);  // lets a thread left asleep go
    for (auto &t : waiters) t.join();
    EXPECT_EQ(woken.load(), 2);
    // Nobody waits now: a raise sets the count, a second is refused.
    EXPECT_TRUE(plat::sem_give(sem));
    EXPECT_FALSE(plat::sem_give(sem));
    EXPECT_TRUE(plat::sem_try_take(sem));
    plat::sem_close(sem);
}

TEST_F(Platform, AStaleHandleNeverReachesTheObjectThatReusesItsRecord) {
    // Close one semaphore, then take every record of the pool with new ones:
    // one of them lands where the closed one was. The stale handle must fail
    // and must not raise, take or close the new object.
    plc_handle stale = plat::sem_create(0);
    ASSERT_NE(stale, nullptr);
    ASSERT_TRUE(plat::sem_close(stale));
    std::vector<plc_handle> live;
    for (int i = 0; i < 4096; ++i) {
        plc_handle h = plat::sem_create(0);
        if (h == nullptr) break;
        live.push_back(h);
    }
    ASSERT_GT(live.size(), 1000u);
    EXPECT_FALSE(plat::sem_give(stale));
    EXPECT_FALSE(plat::sem_try_take(stale));
    // A take that reached a new object would block on it.
    if (!HasFailure()) {
        EXPECT_FALSE(plat::sem_take(stale));
    }
    EXPECT_FALSE(plat::sem_close(stale));
    int raised = 0;
    for (plc_handle h : live) {
        if (plat::sem_try_take(h)) ++raised;
        EXPECT_TRUE(plat::sem_close(h));
    }
    EXPECT_EQ(raised, 0) << "the stale handle raised a new object";
    // The same for timer and thread handles whose records come back as
    // timers: the stale calls fail, and every new timer still closes.
    plc_handle timer = plat::timer_create();
    ASSERT_TRUE(plat::timer_close(timer));
    plc_handle thread = plat::thread_create([](void *) -> uint32_t { return 0; }, nullptr);
    ASSERT_TRUE(plat::thread_join(thread));
    ASSERT_TRUE(plat::thread_close(thread));
    std::vector<plc_handle> timers;
    for (int i = 0; i < 4096; ++i) {
        plc_handle h = plat::timer_create();
        if (h == nullptr) break;
        timers.push_back(h);
    }
    ASSERT_GT(timers.size(), 1000u);
    EXPECT_FALSE(plat::timer_arm(timer, 0, 1));
    EXPECT_FALSE(plat::timer_close(timer));
    EXPECT_FALSE(plat::timer_arm(thread, 0, 1));
    EXPECT_FALSE(plat::thread_join(thread));
    EXPECT_FALSE(plat::thread_close(thread));
    for (plc_handle h : timers) EXPECT_TRUE(plat::timer_close(h));
}

TEST_F(Platform, CloseWakesEveryBlockedWaiterWithFailure) {
    plc_handle sem = plat::sem_create(0);
    std::atomic<int> failed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (!plat::sem_take(sem)) failed.fetch_add(1);
        });
    }
    pause();
    EXPECT_TRUE(plat::sem_close(sem));
    for (auto &t : waiters) t.join();
    EXPECT_EQ(failed.load(), 3);

    // Closed: every operation fails at once.
    EXPECT_FALSE(plat::sem_take(sem));
    EXPECT_FALSE(plat::sem_try_take(sem));
    EXPECT_FALSE(plat::sem_give(sem));
    EXPECT_FALSE(plat::sem_close(sem));
}

TEST_F(Platform, ClosedRecordsAreReusedWhileWaitersLeaveSafely) {
    // A waiter woken by a close must find its own record intact even while
    // new objects are created at once; and closed records are handed out
    // again, so creating many objects one after another never runs out.
    for (int round = 0; round < 20; ++round) {
        plc_handle sem = plat::sem_create(0);
        ASSERT_NE(sem, nullptr);
        std::thread waiter([sem] { EXPECT_FALSE(plat::sem_take(sem)); });
        std::this_thread::sleep_for(1ms);
        plat::sem_close(sem);
        for (int i = 0; i < 100; ++i) {
            plc_handle other = plat::sem_create(1);
            ASSERT_NE(other, nullptr);
            plat::sem_close(other);
        }
        waiter.join();
    }
}

TEST_F(Platform, NullAndForeignHandlesFailWithoutCrashing) {
    plc_handle timer = plat::timer_create();
    plc_handle sem = plat::sem_create(1);
    int not_an_object = 0;
    for (plc_handle bad : {plc_handle{nullptr}, plc_handle{&not_an_object}}) {
        plat::set_last_error(0);
        EXPECT_FALSE(plat::sem_take(bad));
        EXPECT_NE(plat::last_error(), 0);
        EXPECT_FALSE(plat::sem_try_take(bad));
        EXPECT_FALSE(plat::sem_give(bad));
        EXPECT_FALSE(plat::sem_close(bad));
        EXPECT_FALSE(plat::timer_arm(bad, 0, 1));
        EXPECT_FALSE(plat::timer_wait(bad));
        EXPECT_FALSE(plat::timer_close(bad));
        EXPECT_FALSE(plat::thread_join(bad));
        EXPECT_FALSE(plat::thread_close(bad));
    }
    // A handle of the wrong kind is no better.
    EXPECT_FALSE(plat::sem_take(timer));
    EXPECT_FALSE(plat::timer_wait(sem));
    EXPECT_FALSE(plat::thread_join(sem));
    EXPECT_TRUE(plat::sem_try_take(sem)) << "the mistyped calls left it alone";
    plat::timer_close(timer);
    plat::sem_close(sem);
}

// ---- timer ------------------------------------------------------------------

TEST_F(Platform, TimerDueAtOnceExpiresWithoutWaitingAPeriod) {
    plc_handle timer = plat::timer_create();
    ASSERT_NE(timer, nullptr);
    // A period of ten minutes: only an expiry due at once lets these return.
    for (int64_t due : {int64_t{0}, int64_t{-5}}) {
        ASSERT_TRUE(plat::timer_arm(timer, due, 600'000 * ms_ns));
        EXPECT_TRUE(plat::timer_wait(timer)) << due;
    }
    plat::timer_close(timer);
}

TEST_F(Platform, TimerExpiriesAreNeverEarly) {
    // The k-th expiry never comes before first + (k - 1) * period, however
    // late the waiter is: each wait consumes at least one deadline. A period
    // of a fraction of a millisecond is kept on POSIX; the Windows timer
    // runs it in whole milliseconds, rounded down.
    constexpr int64_t due_ns = 10 * ms_ns;
    for (const uint64_t asked : {uint64_t{5 * ms_ns}, uint64_t{2'500'000}, uint64_t{1'250'000}}) {
        SCOPED_TRACE(asked);
        const auto period = static_cast<int64_t>(plat::timer_period_granted(asked));
#ifdef _WIN32
        EXPECT_EQ(period, static_cast<int64_t>(asked / ms_ns * ms_ns));
#else
        EXPECT_EQ(period, static_cast<int64_t>(asked));
#endif
        plc_handle timer = plat::timer_create();
        const int64_t armed = plat::monotonic_ns();
        ASSERT_TRUE(plat::timer_arm(timer, due_ns / 100, asked));
        for (int k = 1; k <= 20; ++k) {
            ASSERT_TRUE(plat::timer_wait(timer));
            EXPECT_GE(plat::monotonic_ns() - armed, due_ns + (k - 1) * period) << k;
        }
        plat::timer_close(timer);
    }
}

TEST_F(Platform, MissedExpiriesCollapseIntoOneSignal) {
    constexpr int64_t period_ms = 20;
    plc_handle timer = plat::timer_create();
    ASSERT_TRUE(plat::timer_arm(timer, 0, period_ms * ms_ns));
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * period_ms));  // ~10 missed
    const int64_t woke = plat::monotonic_ns();
    // Returns within one period after the pause: one for everything missed,
    // then at most the deadlines that really fall in that period (2 at most).
    // Queued expiries would return about ten times.
    int returns = 0;
    while (plat::monotonic_ns() - woke < period_ms * 1000000) {
        ASSERT_TRUE(plat::timer_wait(timer));
        ++returns;
    }
    EXPECT_GE(returns, 1);
    EXPECT_LE(returns, 3);
    plat::timer_close(timer);
}

TEST_F(Platform, CloseWakesABlockedTimerWaiter) {
    // An armed timer far in the future, and one never armed.
    for (bool arm : {true, false}) {
        plc_handle timer = plat::timer_create();
        if (arm) {
            ASSERT_TRUE(plat::timer_arm(timer, int64_t{600} * 10000000, 600'000 * ms_ns));
        }
        std::atomic<int> result{-1};
        std::thread waiter([&] { result.store(plat::timer_wait(timer) ? 1 : 0); });
        pause();
        EXPECT_EQ(result.load(), -1) << "still waiting";
        EXPECT_TRUE(plat::timer_close(timer));
        waiter.join();
        EXPECT_EQ(result.load(), 0) << "arm " << arm;
        EXPECT_FALSE(plat::timer_wait(timer)) << "later waits fail at once";
        EXPECT_FALSE(plat::timer_arm(timer, 0, 1));
        EXPECT_FALSE(plat::timer_close(timer));
    }
}

TEST_F(Platform, ReArmingMovesAWaiterToTheNewDeadline) {
    plc_handle timer = plat::timer_create();
    ASSERT_TRUE(plat::timer_arm(timer, int64_t{600} * 10000000, 600'000 * ms_ns));
    std::atomic<int> result{-1};
    std::thread waiter([&] { result.store(plat::timer_wait(timer) ? 1 : 0); });
    pause();
    ASSERT_TRUE(plat::timer_arm(timer, 0, 600'000 * ms_ns));
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    plat::timer_close(timer);
}

// ---- threads, critical section, last error ------------------------------------

TEST_F(Platform, ThreadRunsItsFunctionAndJoins) {
    static std::atomic<int> seen{0};
    seen.store(0);
    int arg = 42;
    plc_handle t = plat::thread_create(
        [](void *p) -> uint32_t {
            seen.store(*static_cast<int *>(p));
            return 7;
        },
        &arg);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(plat::thread_join(t));
    EXPECT_EQ(seen.load(), 42);
    EXPECT_TRUE(plat::thread_join(t)) << "joining an ended thread again returns at once";
    EXPECT_TRUE(plat::thread_close(t));
    EXPECT_FALSE(plat::thread_join(t));
    EXPECT_FALSE(plat::thread_close(t));
    plat::thread_yield();
}

TEST_F(Platform, ClosingAnUnjoinedThreadLetsItFinish) {
    static std::atomic<bool> go{false};
    static std::atomic<bool> done{false};
    go.store(false);
    done.store(false);
    plc_handle t = plat::thread_create(
        [](void *) -> uint32_t {
            while (!go.load()) plat::thread_yield();
            done.store(true);
            return 0;
        },
        nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(plat::thread_close(t));
    go.store(true);
    while (!done.load()) std::this_thread::sleep_for(1ms);
}

TEST_F(Platform, CriticalSectionExcludes) {
    plc_critical_section cs;
    plat::cs_init(&cs);
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            plat::cs_enter(&cs);
            ++counter;
            plat::cs_leave(&cs);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
    plat::cs_delete(&cs);
}

TEST_F(Platform, LastErrorBelongsToEachThread) {
    // No system call between setting and reading our own code (creating a
    // thread may overwrite it on some platforms): the other thread sets its
    // code while this one only spins on atomics.
    std::atomic<int> step{0};
    std::thread other([&step] {
        EXPECT_EQ(plat::last_error(), 0) << "a new thread starts without an error";
        while (step.load() != 1) {
        }
        plat::set_last_error(22);
        step.store(2);
        while (step.load() != 3) {
        }
        EXPECT_EQ(plat::last_error(), 22);
    });
    plat::set_last_error(11);
    step.store(1);
    while (step.load() != 2) {
    }
    EXPECT_EQ(plat::last_error(), 11);
    step.store(3);
    other.join();
}

// ---- clocks -----------------------------------------------------------------

TEST_F(Platform, WallClockHasMillisecondsAndFollowsTheSystemClock) {
    const auto sys = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const plat::wall_time w = plat::wall_clock();
    EXPECT_LT(w.millis, 1000);
    EXPECT_NEAR(static_cast<double>(w.seconds), static_cast<double>(sys), 5.0);
    const int64_t a = plat::monotonic_ns();
    const int64_t b = plat::monotonic_ns();
    EXPECT_LE(a, b);
    plat::request_timer_resolution_1ms();
}

TEST_F(Platform, WallClockCanBeReplaced) {
    plat::testing::set_wall_clock([] { return plat::wall_time{1234, 250, 0, 0}; });
    const plat::wall_time w = plat::wall_clock();
    EXPECT_EQ(w.seconds, 1234);
    EXPECT_EQ(w.millis, 250);
    plat::testing::set_wall_clock(nullptr);
    EXPECT_GT(plat::wall_clock().seconds, 1234);
}

// ---- injected failures --------------------------------------------------------

TEST_F(Platform, InjectedFailureHitsTheNthCallWithItsErrorCode) {
    using plat::testing::op;
    uint32_t (*idle)(void *) = [](void *) -> uint32_t { return 0; };
    struct attempt {
        op which;
        bool (*call)(uint32_t (*)(void *));  // true when the call succeeded
    };
    const attempt table[] = {
        {op::sem_create, [](uint32_t (*)(void *)) {
             plc_handle h = plat::sem_create(0);
             return h != nullptr && plat::sem_close(h);
         }},
        {op::timer_create, [](uint32_t (*)(void *)) {
             plc_handle h = plat::timer_create();
             return h != nullptr && plat::timer_close(h);
         }},
        {op::timer_arm, [](uint32_t (*)(void *)) {
             plc_handle h = plat::timer_create();
             const bool ok = plat::timer_arm(h, 0, ms_ns);
             plat::timer_close(h);
             return ok;
         }},
        {op::thread_create, [](uint32_t (*fn)(void *)) {
             plc_handle h = plat::thread_create(fn, nullptr);
             return h != nullptr && plat::thread_join(h) && plat::thread_close(h);
         }},
        {op::mem_alloc, [](uint32_t (*)(void *)) {
             void *p = plat::mem_alloc(16);
             plat::mem_free(p);
             return p != nullptr;
         }},
    };
    for (const attempt &a : table) {
        SCOPED_TRACE(static_cast<int>(a.which));
        plat::testing::fail_nth(a.which, 2, 1450 + static_cast<int>(a.which));
        EXPECT_TRUE(a.call(idle));
        plat::set_last_error(0);
        EXPECT_FALSE(a.call(idle));
        EXPECT_EQ(plat::last_error(), 1450 + static_cast<int>(a.which));
        EXPECT_TRUE(a.call(idle)) << "only the nth call fails";

        plat::testing::fail_nth(a.which, 1, 5);
        plat::testing::clear_failures();
        EXPECT_TRUE(a.call(idle)) << "cleared";
    }
}

TEST_F(Platform, TimerArmIsRecorded) {
    plc_handle timer = plat::timer_create();
    const uint64_t before = plat::testing::timer_arm_count();
    ASSERT_TRUE(plat::timer_arm(timer, 15000, 3'500'000));
    plat::testing::arm_record r = plat::testing::last_timer_arm();
    EXPECT_EQ(r.due_100ns, 15000);
    EXPECT_EQ(r.period_ns, 3'500'000u) << "the period asked for, to the nanosecond";
    EXPECT_TRUE(r.ok);
    plat::timer_close(timer);
    EXPECT_FALSE(plat::timer_arm(timer, 7, 9));
    r = plat::testing::last_timer_arm();
    EXPECT_EQ(r.due_100ns, 7);
    EXPECT_EQ(r.period_ns, 9u);
    EXPECT_FALSE(r.ok) << "a failed arm is recorded as failed";
    EXPECT_EQ(plat::testing::timer_arm_count(), before + 2);
}

// ---- scheduling of the calling thread ----------------------------------------

TEST_F(Platform, SchedulingSettingsApplyToTheCallingThreadOnly) {
    // On a thread of its own, so that the test's thread keeps its settings.
    std::thread t([] {
        const plat::thread_settings before = plat::current_thread_settings();
        EXPECT_EQ(before.rt_priority, 0);
#ifdef _WIN32
        EXPECT_EQ(plat::thread_set_timer_slack(1), plat::setting::unsupported);
        EXPECT_EQ(plat::lock_memory(), plat::setting::unsupported);
        EXPECT_EQ(plat::thread_set_realtime(7), plat::setting::applied);
        EXPECT_GT(plat::current_thread_settings().rt_priority, 0);
#else
        ASSERT_EQ(plat::thread_set_timer_slack(1), plat::setting::applied);
        EXPECT_EQ(plat::current_thread_settings().timer_slack_ns, 1);
        const int cpu = plat::lowest_usable_cpu();
        ASSERT_GE(cpu, 0);
        ASSERT_EQ(plat::thread_set_cpu(cpu), plat::setting::applied);
        EXPECT_EQ(plat::current_thread_settings().cpu, cpu);
        EXPECT_EQ(plat::thread_set_cpu(100000), plat::setting::failed);
        EXPECT_EQ(plat::thread_set_realtime(0), plat::setting::failed) << "no SCHED_FIFO priority 0";
        const plat::setting rt = plat::thread_set_realtime(7);
        if (rt == plat::setting::applied) {
            EXPECT_EQ(plat::current_thread_settings().rt_priority, 7);
        } else {
            EXPECT_EQ(rt, plat::setting::denied) << "only without the right";
            EXPECT_EQ(plat::current_thread_settings().rt_priority, 0);
        }
#endif
    });
    t.join();
    EXPECT_EQ(plat::current_thread_settings().rt_priority, 0);
}

TEST_F(Platform, InjectedRealTimeFailureReadsAsDenied) {
    std::thread t([] {
        plat::testing::fail_nth(plat::testing::op::thread_realtime, 1, 1);
        plat::set_last_error(0);
        EXPECT_EQ(plat::thread_set_realtime(7), plat::setting::denied);
        EXPECT_EQ(plat::last_error(), 1);
        EXPECT_EQ(plat::current_thread_settings().rt_priority, 0);
    });
    t.join();
}

// What a name designates, without opening it: links followed, anything but
// a regular file (or nothing) is "other".
TEST(PlatformFiles, KindOfAName) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("plc_kind_of_" + std::to_string(plat::monotonic_ns()));
    fs::create_directories(dir);
    const std::string file = (dir / "file").string(), sub = (dir / "sub").string();
    std::ofstream(file) << "x";
    fs::create_directory(sub);
    struct row {
        std::string name;
        plat::file_kind kind;
    };
    std::vector<row> rows = {
        {file, plat::file_kind::regular},
        {sub, plat::file_kind::other},
        {(dir / "none").string(), plat::file_kind::missing},
        {(dir / "none" / "deeper").string(), plat::file_kind::missing},
    };
#ifndef _WIN32
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir / "to_device");
    fs::create_symlink(file, dir / "to_file");
    fs::create_symlink(dir / "none", dir / "dangling");
    rows.push_back({fifo, plat::file_kind::other});  // and no wait for a writer
    rows.push_back({(dir / "to_device").string(), plat::file_kind::other});
    rows.push_back({(dir / "to_file").string(), plat::file_kind::regular});
    rows.push_back({(dir / "dangling").string(), plat::file_kind::missing});
    rows.push_back({(dir / "file" / "below").string(), plat::file_kind::missing});
#endif
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(plat::kind_of(r.name.c_str()), r.kind);
    }
    EXPECT_EQ(plat::kind_of(nullptr), plat::file_kind::missing);
    fs::remove_all(dir);
}

}  // namespace
