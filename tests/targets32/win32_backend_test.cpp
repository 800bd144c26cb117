// The Win32 backend on the points where a naive mapping onto the kernel
// calls goes wrong: closed handles that must fail instead of blocking (or
// reaching a reused HANDLE value), waits that must end when their object is
// closed, the count cap of 1, and the named timer that only one runtime
// of a session holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/backend.h"

namespace b = plat::backend;

namespace {

constexpr int error_invalid_handle = 6;
constexpr int error_too_many_posts = 298;

uint32_t count_up(void *arg) {
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    return 7;
}

TEST(Win32Backend, SemaphoreCountIsCappedAtOne) {
    plc_handle s = b::sem_create(1);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(b::sem_give(s));
    EXPECT_EQ(b::last_error(), error_too_many_posts);
    EXPECT_TRUE(b::sem_try_take(s));
    EXPECT_FALSE(b::sem_try_take(s));
    EXPECT_TRUE(b::sem_give(s));
    EXPECT_FALSE(b::sem_give(s));
    EXPECT_TRUE(b::sem_take(s));
    EXPECT_TRUE(b::sem_close(s));

    plc_handle empty = b::sem_create(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(b::sem_try_take(empty));
    EXPECT_TRUE(b::sem_close(empty));
}

// Every operation on a null, closed or wrong-kind handle fails at once with
// ERROR_INVALID_HANDLE.
TEST(Win32Backend, UnusableHandlesFailAtOnce) {
    plc_handle closed_sem = b::sem_create(1);
    ASSERT_TRUE(b::sem_close(closed_sem));
    plc_handle closed_timer = b::timer_create();
    ASSERT_TRUE(b::timer_close(closed_timer));
    std::atomic<int> ran{0};
    plc_handle closed_thread = b::thread_create(count_up, &ran);
    ASSERT_TRUE(b::thread_join(closed_thread));
    ASSERT_TRUE(b::thread_close(closed_thread));
    plc_handle live_sem = b::sem_create(1);  // right object, wrong kind below

    struct op {
        const char *name;
        std::function<bool(plc_handle)> call;
    };
    const std::vector<op> ops = {
        {"sem_try_take", b::sem_try_take},
        {"sem_take", b::sem_take},
        {"sem_give", b::sem_give},
        {"sem_close", b::sem_close},
        {"timer_arm", [](plc_handle h) { return b::timer_arm(h, 0, 1); }},
        {"timer_wait", b::timer_wait},
        {"timer_close", b::timer_close},
        {"thread_join", b::thread_join},
        {"thread_close", b::thread_close},
    };
    struct handle_case {
        const char *name;
        plc_handle h;
        bool semaphore_ops_fail;
    };
    const handle_case handles[] = {
        {"null", nullptr, true},
        {"closed semaphore", closed_sem, true},
        {"closed timer", closed_timer, true},
        {"closed thread", closed_thread, true},
        {"live semaphore", live_sem, false},
    };
    for (const auto &hc : handles) {
        for (const auto &o : ops) {
            bool is_sem_op = std::string(o.name).rfind("sem_", 0) == 0;
            if (!hc.semaphore_ops_fail && is_sem_op) continue;
            SCOPED_TRACE(std::string(o.name) + " on " + hc.name);
            b::set_last_error(0);
            EXPECT_FALSE(o.call(hc.h));
            EXPECT_EQ(b::last_error(), error_invalid_handle);
        }
    }
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(b::sem_close(live_sem));
}

// A closed handle stays dead even after its table slot has been reused by
// later objects many times over.
TEST(Win32Backend, StaleHandleFailsAfterItsSlotIsReused) {
    plc_handle first = b::sem_create(1);
    ASSERT_TRUE(b::sem_close(first));
    for (int i = 0; i < 3000; ++i) {
        plc_handle h = b::sem_create(1);
        ASSERT_NE(h, nullptr) << "at " << i;
        ASSERT_NE(h, first);
        ASSERT_TRUE(b::sem_close(h));
    }
    EXPECT_FALSE(b::sem_try_take(first));
    EXPECT_FALSE(b::sem_give(first));
}

// Closing the object wakes a thread blocked on it, and its wait fails. (If
// the close comes before the wait begins, the wait fails at once: the
// outcome is the same.)
TEST(Win32Backend, CloseWakesABlockedWaiter) {
    struct object_case {
        const char *name;
        plc_handle (*create)();
        bool (*wait)(plc_handle);
        bool (*close)(plc_handle);
    };
    const object_case cases[] = {
        {"semaphore", [] { return b::sem_create(0); }, b::sem_take, b::sem_close},
        {"timer", b::timer_create, b::timer_wait, b::timer_close},  // never armed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        plc_handle h = c.create();
        ASSERT_NE(h, nullptr);
        std::atomic<int> result{-1};
        std::thread waiter([&] { result.store(c.wait(h) ? 1 : 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(c.close(h));
        waiter.join();
        EXPECT_EQ(result.load(), 0);
    }
}

TEST(Win32Backend, TimerExpiresAtOnceForDueZeroThenPeriodically) {
    plc_handle t = b::timer_create();
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(b::timer_arm(t, 0, 1'000'000'000));
    EXPECT_TRUE(b::timer_wait(t));
    ASSERT_TRUE(b::timer_arm(t, 20000, 2'000'000));  // 2 ms, then every 2 ms
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(b::timer_wait(t));
    EXPECT_TRUE(b::timer_close(t));
}

// A timer created while the name "WaitableTimer" is taken (here by the
// first, or by a runtime in another process of the session) is a timer of
// its own, so that two runtimes never share expiries.
TEST(Win32Backend, ASecondTimerIsItsOwnWhileTheNameIsTaken) {
    plc_handle first = b::timer_create();
    plc_handle second = b::timer_create();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The second, armed ten minutes ahead, must not expire while the first,
    // armed at once and then every millisecond, does.
    ASSERT_TRUE(b::timer_arm(second, int64_t{600} * 10000000, 600'000'000'000ull));
    std::atomic<int> second_result{-1};
    std::thread waiter([&] { second_result.store(b::timer_wait(second) ? 1 : 0); });
    ASSERT_TRUE(b::timer_arm(first, 0, 1'000'000));
    EXPECT_TRUE(b::timer_wait(first));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(second_result.load(), -1) << "the first's expiries reached the second";
    EXPECT_TRUE(b::timer_close(second));
    waiter.join();
    EXPECT_EQ(second_result.load(), 0);
    EXPECT_TRUE(b::timer_close(first));
}

TEST(Win32Backend, ThreadRunsItsRoutineAndJoins) {
    std::atomic<int> ran{0};
    plc_handle t = b::thread_create(count_up, &ran);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(b::thread_join(t));
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(b::thread_join(t));  // an ended thread stays signalled
    EXPECT_TRUE(b::thread_close(t));
    EXPECT_FALSE(b::thread_close(t));
}

TEST(Win32Backend, CriticalSectionExcludes) {
    static plc_critical_section cs;
    b::cs_init(&cs);
    long counter = 0;  // guarded by cs only
    auto work = [&] {
        for (int i = 0; i < 100000; ++i) {
            b::cs_enter(&cs);
            counter = counter + 1;
            b::cs_leave(&cs);
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    b::cs_delete(&cs);
    EXPECT_EQ(counter, 200000);
}

TEST(Win32Backend, WallClockIsTheSystemTimeInMilliseconds) {
    plat::wall_time w = b::wall_clock();
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    EXPECT_LE(w.millis, 999);
    EXPECT_NEAR(static_cast<double>(w.seconds), static_cast<double>(now), 2.0);
}

}  // namespace
