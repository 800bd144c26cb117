// The log: writing a 32-byte message on one thread and on four threads that
// share one level, and reading the newest message and one 100 back.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "conveyor_plc.h"

namespace {

constexpr char message[33] = "0123456789abcdef0123456789ABCDEF";

// One thread, or several logging to the same level at once; items per
// second is the aggregate rate over all threads.
void BM_LogMessage32(benchmark::State &state) {
    if (state.thread_index() == 0) ResetLogCount();
    for (auto _ : state) benchmark::DoNotOptimize(LogMessage(2, message, 32));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMessage32)->Threads(1)->UseRealTime();
BENCHMARK(BM_LogMessage32)->Threads(4)->UseRealTime();

void BM_GetLogMessage(benchmark::State &state) {
    const auto back = static_cast<uint32_t>(state.range(0));
    ResetLogCount();
    for (uint32_t i = 0; i < 200; ++i) LogMessage(1, message, 32);
    const uint32_t wanted = GetLogCount(1) - 1 - back;
    char buf[64];
    uint32_t tick, sec, nsec;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetLogMessage(1, wanted, buf, sizeof buf, &tick, &sec, &nsec));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetLogMessage)->Arg(0)->Arg(100)->ArgName("back");

}  // namespace

BENCHMARK_MAIN();
