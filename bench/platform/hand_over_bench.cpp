// Hand-over of one wake-up from this thread (as the scan thread raises a
// semaphore) to a thread blocked waiting for it (as a host thread waits in
// GetDebugData), three ways in one run:
//
//   RawFutex       a futex wait and wake on one word, the floor for any
//                  blocking hand-over on this system;
//   Semaphore      plat::sem_give to a thread blocked in plat::sem_take;
//   GetDebugData   InitiateDebugTransfer to a host thread blocked in
//                  GetDebugData.
//
// Counters, in microseconds: wake_median / wake_p99, the time the waker
// spends in its call (the scan thread's cost of a wake); recv_median /
// recv_p99, from just before the call to the woken thread's first
// instruction after its wait.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "conveyor_plc.h"
#include "platform/platform.h"

namespace {

constexpr int rounds = 2000;

struct samples {
    std::vector<double> wake_us;
    std::vector<double> recv_us;
};

double percentile(std::vector<double> v, int p) {
    std::sort(v.begin(), v.end());
    return v[v.size() * static_cast<std::size_t>(p) / 100];
}

void report(benchmark::State &state, const samples &s) {
    state.counters["wake_median"] = percentile(s.wake_us, 50);
    state.counters["wake_p99"] = percentile(s.wake_us, 99);
    state.counters["recv_median"] = percentile(s.recv_us, 50);
    state.counters["recv_p99"] = percentile(s.recv_us, 99);
}

// Runs the rounds: the woken thread (started by the caller) stores the time
// it woke into woke_at and counts itself in received after each wait.
samples run_rounds(benchmark::State &state, const std::function<void()> &wake, std::atomic<int64_t> &woke_at,
                   std::atomic<int> &received) {
    samples s;
    for (auto _ : state) {
        s.wake_us.clear();
        s.recv_us.clear();
        for (int i = 0; i < rounds; ++i) {
            // Time for the woken thread to block in its wait again.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const int before = received.load(std::memory_order_acquire);
            const int64_t start = plat::monotonic_ns();
            wake();
            const int64_t woken = plat::monotonic_ns();
            while (received.load(std::memory_order_acquire) == before) {
            }
            s.wake_us.push_back(static_cast<double>(woken - start) / 1000.0);
            s.recv_us.push_back(static_cast<double>(woke_at.load(std::memory_order_acquire) - start) / 1000.0);
        }
    }
    return s;
}

long futex(uint32_t *word, int op, uint32_t value) {
    return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

void BM_RawFutex(benchmark::State &state) {
    alignas(4) uint32_t word = 0;
    std::atomic<bool> done{false};
    std::atomic<int64_t> woke_at{0};
    std::atomic<int> received{0};
    std::thread waiter([&] {
        uint32_t seen = 0;
        for (;;) {
            const uint32_t now = std::atomic_ref<uint32_t>(word).load(std::memory_order_acquire);
            if (now == seen) {
                futex(&word, FUTEX_WAIT_PRIVATE, seen);
                continue;
            }
            seen = now;
            if (done.load(std::memory_order_acquire)) break;
            woke_at.store(plat::monotonic_ns(), std::memory_order_release);
            received.fetch_add(1, std::memory_order_acq_rel);
        }
    });
    const samples s = run_rounds(
        state,
        [&] {
            std::atomic_ref<uint32_t>(word).fetch_add(1, std::memory_order_release);
            futex(&word, FUTEX_WAKE_PRIVATE, 1);
        },
        woke_at, received);
    done.store(true, std::memory_order_release);
    std::atomic_ref<uint32_t>(word).fetch_add(1, std::memory_order_release);
    futex(&word, FUTEX_WAKE_PRIVATE, 1);
    waiter.join();
    report(state, s);
}
BENCHMARK(BM_RawFutex)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Semaphore(benchmark::State &state) {
    plc_handle sem = plat::sem_create(0);
    std::atomic<int64_t> woke_at{0};
    std::atomic<int> received{0};
    std::thread waiter([&] {
        while (plat::sem_take(sem)) {
            woke_at.store(plat::monotonic_ns(), std::memory_order_release);
            received.fetch_add(1, std::memory_order_acq_rel);
        }
    });
    const samples s = run_rounds(state, [&] { plat::sem_give(sem); }, woke_at, received);
    plat::sem_close(sem);
    waiter.join();
    report(state, s);
}
BENCHMARK(BM_Semaphore)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GetDebugData(benchmark::State &state) {
    debug_wait_sem = plat::sem_create(0);
    std::atomic<int64_t> woke_at{0};
    std::atomic<int> received{0};
    std::thread host([&] {
        uint32_t tick, size;
        void *buffer;
        while (GetDebugData(&tick, &size, &buffer) == 0) {
            woke_at.store(plat::monotonic_ns(), std::memory_order_release);
            received.fetch_add(1, std::memory_order_acq_rel);
        }
    });
    const samples s = run_rounds(state, [] { InitiateDebugTransfer(); }, woke_at, received);
    plat::sem_close(debug_wait_sem);
    host.join();
    debug_wait_sem = nullptr;
    report(state, s);
}
BENCHMARK(BM_GetDebugData)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
