// ns per call of one scan cycle over the empty frame (the test
// configuration, debugger and Python bridge idle) and of the clock reading.
#include <benchmark/benchmark.h>

#include <thread>

#include "conveyor_plc.h"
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

}  // namespace

BENCHMARK_MAIN();
