// The link's per-cycle work on the debug thread (a trace of all 44
// variables into the latest values and the history) and what front-ends
// pay to read it, on a link that is not started: the traces are made here,
// laid out as the library lays them out.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "service/plc_link.h"

namespace {

struct Trace {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> offsets;  // by debug index

    Trace() {
        for (std::size_t i = 0; i < plcd::variable_count(); ++i) {
            const plcd::VarInfo &v = plcd::variable(i);
            offsets.push_back(static_cast<uint32_t>(bytes.size()));
            if (!v.traced) continue;
            bytes.resize(bytes.size() + (v.kind == plcd::ValueKind::string ? 1 : v.size), 0);
        }
    }

    // Changes `n` variables of the trace (the TIME ones first, as a running
    // timer does every cycle).
    void step(uint32_t cycle, int n) {
        int changed = 0;
        for (std::size_t i = 0; i < plcd::variable_count() && changed < n; ++i)
            if (plcd::variable(i).kind == plcd::ValueKind::time) {
                std::memcpy(&bytes[offsets[i]], &cycle, sizeof cycle);
                ++changed;
            }
        for (std::size_t i = 0; i < plcd::variable_count() && changed < n; ++i)
            if (plcd::variable(i).kind == plcd::ValueKind::boolean) {
                bytes[offsets[i]] ^= 1;
                ++changed;
            }
    }
};

// One traced cycle with `range(0)` changed variables.
void BM_IngestTrace(benchmark::State &state) {
    plcd::PlcLink link;
    Trace t;
    uint32_t cycle = 0;
    for (auto _ : state) {
        t.step(++cycle, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(link.ingest_trace(cycle, t.bytes.data(), static_cast<uint32_t>(t.bytes.size())));
    }
}
BENCHMARK(BM_IngestTrace)->Arg(0)->Arg(4)->Arg(44);

// A front-end's copy of the latest values.
void BM_Values(benchmark::State &state) {
    plcd::PlcLink link;
    Trace t;
    link.ingest_trace(1, t.bytes.data(), static_cast<uint32_t>(t.bytes.size()));
    for (auto _ : state) benchmark::DoNotOptimize(link.values());
}
BENCHMARK(BM_Values);

// A follower that reads the changes of the last `range(0)` cycles, each
// with four changes, from a full history.
void BM_ChangesAfter(benchmark::State &state) {
    plcd::PlcLink link;
    Trace t;
    uint32_t cycle = 0;
    for (std::size_t k = 0; k < plcd::history_changes; ++k) {
        t.step(++cycle, 4);
        link.ingest_trace(cycle, t.bytes.data(), static_cast<uint32_t>(t.bytes.size()));
    }
    const uint64_t last = link.values().seq;
    for (auto _ : state) benchmark::DoNotOptimize(link.changes_after(last - static_cast<uint64_t>(state.range(0))));
}
BENCHMARK(BM_ChangesAfter)->Arg(1)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
