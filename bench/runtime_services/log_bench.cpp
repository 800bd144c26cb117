// The log: writing a 32-byte message on one thread, on four threads that
// share one level and on four threads with a level each; reading a held
// message at several distances from the newest, and the cost of a miss.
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

// Each thread on a level of its own: writers share no cursor, so the
// aggregate rate shows what else they share.
void BM_LogMessage32OwnLevel(benchmark::State &state) {
    if (state.thread_index() == 0) ResetLogCount();
    const auto level = static_cast<uint8_t>(state.thread_index() % 4);
    for (auto _ : state) benchmark::DoNotOptimize(LogMessage(level, message, 32));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMessage32OwnLevel)->Threads(1)->UseRealTime();
BENCHMARK(BM_LogMessage32OwnLevel)->Threads(4)->UseRealTime();

// A held message `back` numbers before the newest. The ring holds the
// newest 315 messages of 32 bytes.
void BM_GetLogMessage(benchmark::State &state) {
    const auto back = static_cast<uint32_t>(state.range(0));
    ResetLogCount();
    for (uint32_t i = 0; i < 1000; ++i) LogMessage(1, message, 32);
    const uint32_t wanted = GetLogCount(1) - 1 - back;
    char buf[64];
    uint32_t tick, sec, nsec;
    if (GetLogMessage(1, wanted, buf, sizeof buf, &tick, &sec, &nsec) != 32) {
        state.SkipWithError("the message is not held");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetLogMessage(1, wanted, buf, sizeof buf, &tick, &sec, &nsec));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetLogMessage)->Arg(0)->Arg(100)->Arg(300)->Arg(314)->ArgName("back");

// Misses: a number just older than the ring holds, one far older, and the
// count itself (not logged yet).
void BM_GetLogMessageMiss(benchmark::State &state) {
    const auto back = static_cast<uint32_t>(state.range(0));
    ResetLogCount();
    for (uint32_t i = 0; i < 200000; ++i) LogMessage(1, message, 32);
    const uint32_t wanted = GetLogCount(1) - 1 - back;  // back -1: the count
    char buf[64];
    uint32_t tick, sec, nsec;
    if (GetLogMessage(1, wanted, buf, sizeof buf, &tick, &sec, &nsec) != 0) {
        state.SkipWithError("the message is held");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetLogMessage(1, wanted, buf, sizeof buf, &tick, &sec, &nsec));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetLogMessageMiss)->Arg(315)->Arg(600)->Arg(100000)->Arg(-1)->ArgName("back");

// What the host does to read a whole level: every number from 0 up to the
// count, after 200,000 messages. Time per pass.
void BM_ReadLevelFromZero(benchmark::State &state) {
    ResetLogCount();
    for (uint32_t i = 0; i < 200000; ++i) LogMessage(1, message, 32);
    const uint32_t count = GetLogCount(1);
    char buf[64];
    uint32_t tick, sec, nsec;
    for (auto _ : state) {
        uint32_t found = 0;
        for (uint32_t n = 0; n < count; ++n) found += GetLogMessage(1, n, buf, sizeof buf, &tick, &sec, &nsec) != 0;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ReadLevelFromZero)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
