// The debugger's costs on the scan thread: one publication step with the
// conveyor's 44 rows traced (72 bytes) and with 1024 trace entries, and the
// latency of the hand-over to a host thread blocked in GetDebugData (median
// and p99, in microseconds, as counters).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "conveyor_plc.h"
#include "platform/platform.h"

namespace {

// The semaphores that startPLC would create, and debugging on with the
// given trace list; no scan thread runs, so registrations apply at once.
struct debugger_setup {
    explicit debugger_setup(uint32_t entries) {
        debug_sem = plat::sem_create(1);
        debug_wait_sem = plat::sem_create(0);
        __init(0, nullptr);
        suspendDebug(0);
        ResetDebugVariables();
        for (uint32_t i = 0; i < entries; ++i) RegisterDebugVariable(i % 44, nullptr);
        resumeDebug();
    }
    ~debugger_setup() {
        suspendDebug(0);
        ResetDebugVariables();
        resumeDebug();
        plat::sem_close(debug_wait_sem);
        plat::sem_close(debug_sem);
        debug_wait_sem = debug_sem = nullptr;
    }
};

// One publication and the host's FreeDebugData, so that every iteration
// publishes a whole trace.
void publish_loop(benchmark::State &state, uint32_t entries) {
    debugger_setup setup(entries);
    uint32_t size = 0;
    for (auto _ : state) {
        __publish_debug();
        FreeDebugData();
    }
    uint32_t tick;
    void *buffer;
    if (plat::sem_try_take(debug_wait_sem)) {
        plat::sem_give(debug_wait_sem);
        GetDebugData(&tick, &size, &buffer);
    }
    state.counters["trace_bytes"] = size;
}

void BM_PublishDebug44Rows(benchmark::State &state) { publish_loop(state, 44); }
BENCHMARK(BM_PublishDebug44Rows);

// The fixed part: the debug section, the buffer exchange and the wake-up.
void BM_PublishDebugEmptyTrace(benchmark::State &state) { publish_loop(state, 0); }
BENCHMARK(BM_PublishDebugEmptyTrace);

void BM_PublishDebug1024Entries(benchmark::State &state) { publish_loop(state, 1024); }
BENCHMARK(BM_PublishDebug1024Entries);

// The time from InitiateDebugTransfer on this thread to the return of
// GetDebugData on a host thread that was blocked in it.
void BM_HandOverLatency(benchmark::State &state) {
    debug_wait_sem = plat::sem_create(0);
    constexpr int rounds = 2000;
    std::vector<double> latencies_us;
    latencies_us.reserve(rounds);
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
    for (auto _ : state) {
        latencies_us.clear();
        for (int i = 0; i < rounds; ++i) {
            // Give the host thread time to block in its wait again.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const int before = received.load(std::memory_order_acquire);
            const int64_t start = plat::monotonic_ns();
            InitiateDebugTransfer();
            while (received.load(std::memory_order_acquire) == before) {
            }
            latencies_us.push_back(static_cast<double>(woke_at.load(std::memory_order_acquire) - start) / 1000.0);
        }
    }
    plat::sem_close(debug_wait_sem);
    host.join();
    debug_wait_sem = nullptr;
    std::sort(latencies_us.begin(), latencies_us.end());
    state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
    state.counters["max_us"] = latencies_us.back();
}
BENCHMARK(BM_HandOverLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
