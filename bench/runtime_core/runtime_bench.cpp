// ns per call of one scan cycle over the empty frame (the test
// configuration, debugger and Python bridge idle), of the clock reading,
// and of the task monitor's per-cycle update.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "runtime/task_stats.h"
#include "support/test_config.h"

namespace {

void BM_RunEmptyFrame(benchmark::State &state) {
    test_config::reset();
    __init(0, nullptr);
    for (auto _ : state) __run();
    __cleanup();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunEmptyFrame);

void BM_TimerNotifyEmptyFrame(benchmark::State &state) {
    test_config::reset();
    __init(0, nullptr);
    for (auto _ : state) PLC_timer_notify();
    __cleanup();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerNotifyEmptyFrame);

void BM_GetTime(benchmark::State &state) {
    IEC_TIME t;
    for (auto _ : state) {
        PLC_GetTime(&t);
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetTime);
BENCHMARK(BM_GetTime)->Threads(2);

// The scan thread's bookkeeping for one cycle (cycle_begin and cycle_end)
// on given times, without the two clock readings it is fed with; lateness
// and execution time vary from cycle to cycle over several buckets.
void BM_TaskStatsCycle(benchmark::State &state) {
    constexpr int64_t period = 20000000;
    plc::task_stats::start(period);
    plc::task_stats::set_schedule(period, period);
    int64_t n = 0;
    for (auto _ : state) {
        const int64_t start = period + n * period + (n & 63) * 1000;
        plc::task_stats::cycle_begin(start);
        plc::task_stats::cycle_end(start + 20000 + (n & 31) * 500);
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskStatsCycle);

// The same with a reader taking snapshots on another thread all along.
void BM_TaskStatsCycleWithReader(benchmark::State &state) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
        plc_task_stats s;
        while (!done.load(std::memory_order_relaxed)) plc_get_task_stats(&s, sizeof s);
    });
    BM_TaskStatsCycle(state);
    done.store(true);
    reader.join();
}
BENCHMARK(BM_TaskStatsCycleWithReader);

// The monotonic clock reading the scan thread adds per cycle (two of them).
void BM_MonotonicClock(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(plat::monotonic_ns());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MonotonicClock);

// A snapshot as a host takes it.
void BM_GetTaskStats(benchmark::State &state) {
    plc_task_stats s;
    for (auto _ : state) {
        plc_get_task_stats(&s, sizeof s);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_GetTaskStats);

}  // namespace

BENCHMARK_MAIN();
