// The binary semaphore under many threads at once: takes and raises that
// race each other, blocking takers that must never miss a raise, and closes
// that come while threads wait. Outcomes and counts are checked, never
// durations; the only waits are generous liveness bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;

// Waits, yielding, until pred holds or a generous bound has passed (a hang
// of a correct semaphore is not possible, so the bound only ends a faulty run).
template <class Pred>
bool eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

void join_all(std::vector<std::thread> &threads) {
    for (auto &t : threads) t.join();
    threads.clear();
}

// Used as a lock, the semaphore lets one thread in at a time and orders
// what the threads do inside (a plain counter; ThreadSanitizer sees any
// missing order). Threads enter by try-take and by blocking take in turn.
TEST(SemaphoreStress, ExcludesAndOrdersLikeALock) {
    plc_handle sem = plat::sem_create(1);
    ASSERT_NE(sem, nullptr);
    constexpr int threads = 4;
    constexpr int rounds = 5000;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> failed_gives{0};
    long plain = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go.load()) plat::thread_yield();
            for (int i = 0; i < rounds; ++i) {
                if ((i + t) % 2 == 0) {
                    while (!plat::sem_try_take(sem)) plat::thread_yield();
                } else {
                    ASSERT_TRUE(plat::sem_take(sem));
                }
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                ++plain;
                inside.fetch_sub(1);
                if (!plat::sem_give(sem)) failed_gives.fetch_add(1);
            }
        });
    }
    go.store(true);
    join_all(pool);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(failed_gives.load(), 0) << "a raise by the holder finds count 0";
    EXPECT_EQ(plain, long{threads} * rounds);
    EXPECT_TRUE(plat::sem_try_take(sem));
    EXPECT_FALSE(plat::sem_try_take(sem));
    plat::sem_close(sem);
}

// Every successful raise is taken exactly once. Raisers retry until they
// have made their share of successful raises; try-takers and blocking takers
// consume. The try-takers stop when the raisers are done, so the last counts
// must reach the blocking takers: a lost wake-up leaves them asleep on a
// raised semaphore.
TEST(SemaphoreStress, EveryRaiseIsTakenExactlyOnce) {
    plc_handle sem = plat::sem_create(0);
    ASSERT_NE(sem, nullptr);
    constexpr int givers = 3;
    constexpr int gives_each = 4000;
    constexpr long total = long{givers} * gives_each;
    std::atomic<long> taken{0};
    std::atomic<long> taken_blocking{0};
    std::atomic<bool> giving_done{false};
    std::vector<std::thread> takers;
    for (int i = 0; i < 3; ++i) {
        takers.emplace_back([&] {
            while (plat::sem_take(sem)) {
                taken.fetch_add(1);
                taken_blocking.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 2; ++i) {
        takers.emplace_back([&] {
            while (!giving_done.load()) {
                if (plat::sem_try_take(sem)) taken.fetch_add(1);
                else plat::thread_yield();
            }
        });
    }
    std::vector<std::thread> raisers;
    for (int g = 0; g < givers; ++g) {
        raisers.emplace_back([&] {
            for (int made = 0; made < gives_each;) {
                if (plat::sem_give(sem)) ++made;
                else plat::thread_yield();
            }
        });
    }
    join_all(raisers);
    giving_done.store(true);
    // One more round with the blocking takers alone: each raise must wake one.
    for (int i = 0; i < 200; ++i) {
        const long before = taken.load();
        ASSERT_TRUE(eventually([&] { return plat::sem_give(sem); }));
        ASSERT_TRUE(eventually([&] { return taken.load() > before; })) << "a raise reached no taker";
    }
    EXPECT_TRUE(eventually([&] { return taken.load() == total + 200; }));
    EXPECT_GE(taken_blocking.load(), 200);
    EXPECT_TRUE(plat::sem_close(sem));
    join_all(takers);
    EXPECT_EQ(taken.load(), total + 200);
}

// A close that comes while threads wait and another raises: every waiter
// returns; no count is taken twice, and at most the one raise that came
// just before the close, when no waiter was inside, is left untaken.
TEST(SemaphoreStress, CloseDuringWaitsAndRaises) {
    for (int round = 0; round < 40; ++round) {
        plc_handle sem = plat::sem_create(0);
        ASSERT_NE(sem, nullptr);
        std::atomic<long> gives{0};
        std::atomic<long> takes{0};
        std::atomic<bool> closed{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                while (plat::sem_take(sem)) takes.fetch_add(1);
            });
        }
        threads.emplace_back([&] {
            // Raises until the close, counting the ones that succeed.
            while (!closed.load()) {
                if (plat::sem_give(sem)) gives.fetch_add(1);
                else plat::thread_yield();
            }
            EXPECT_FALSE(plat::sem_give(sem)) << "a raise after the close";
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 100 * (round % 10)));
        EXPECT_TRUE(plat::sem_close(sem));
        closed.store(true);
        join_all(threads);
        EXPECT_LE(takes.load(), gives.load());
        EXPECT_LE(gives.load(), takes.load() + 1);
    }
}

// A raise that came before the close still lets a thread that was already
// waiting take it; the other waiters, and every later wait, fail.
TEST(SemaphoreStress, RaiseBeforeCloseStillReachesOneWaiter) {
    for (int waiters : {1, 3}) {
        plc_handle sem = plat::sem_create(0);
        ASSERT_NE(sem, nullptr);
        std::atomic<int> started{0};
        std::atomic<int> succeeded{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < waiters; ++i) {
            threads.emplace_back([&] {
                started.fetch_add(1);
                if (plat::sem_take(sem)) succeeded.fetch_add(1);
                else failed.fetch_add(1);
            });
        }
        ASSERT_TRUE(eventually([&] { return started.load() == waiters; }));
        // A correct wait never returns early: a longer pause only makes
        // sure that every waiter is inside its wait.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(plat::sem_give(sem));
        EXPECT_TRUE(plat::sem_close(sem));
        join_all(threads);
        EXPECT_EQ(succeeded.load(), 1) << waiters << " waiters";
        EXPECT_EQ(failed.load(), waiters - 1) << waiters << " waiters";
        EXPECT_FALSE(plat::sem_take(sem));
        EXPECT_FALSE(plat::sem_try_take(sem));
        EXPECT_FALSE(plat::sem_give(sem));
    }
}

}  // namespace
