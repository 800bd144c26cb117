// Request round trip: a PYTHON_POLL with its trigger held posts a request in
// every cycle that collects one; the host answers at once. Reported: the
// share of requests collected in the cycle after their post, and the host's
// latency from the post (in the scan cycle) to PythonIterator's return.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "python/py_ext.h"
#include "support/test_config.h"

namespace {

// The scan thread drives the block through init and run. Entry i of post_ns, post_tick and
// collect_tick describes the same request, which holds because run records posts and collections
// strictly in turn.
struct round_trip {
    PYTHON_POLL block{};
    size_t wanted = 0;
    // Scan thread only, read after stopPLC.
    std::vector<int64_t> post_ns;
    std::vector<uint32_t> post_tick, collect_tick;
    // Atomic because the benchmark thread polls it while the scan thread counts.
    std::atomic<size_t> collected{0};

    void init() {
        PYTHON_POLL_init__(&block, 0);
        block.TRIGGER.value = 1;
        const char cmd[] = "1 + 1";
        // The length excludes the terminating zero, which is not copied either: "1 + 1" gives 5.
        block.COMMAND.value.len = static_cast<int8_t>(std::strlen(cmd));
        std::memcpy(block.COMMAND.value.body, cmd, std::strlen(cmd));
        // Reserved up front so that recording a sample in a scan cycle does not allocate.
        post_ns.reserve(wanted + 4);
        post_tick.reserve(wanted + 4);
        collect_tick.reserve(wanted + 4);
    }

    void run() {
        const bool lock = (plc::python::state() & plc::python::lock_held) != 0;
        // Without the lock the state is not read, and -1 matches neither of the values tested
        // below.
        const IEC_DINT before = lock ? block.REQUEST_STATE.value : -1;
        PYTHON_POLL_body__(&block);
        if (!lock) return;
        const uint32_t tick = test_config::last_tick();
        // Tested before the new post is recorded, so a cycle that both collects and posts credits
        // the collection to the earlier request. Posts past wanted go unrecorded, and the size
        // test then ignores their collections too.
        if (block.DONE.value && collect_tick.size() < post_tick.size()) {
            collect_tick.push_back(tick);
            collected.fetch_add(1);
        }
        if ((before == 0 || before == 3) && block.REQUEST_STATE.value == 1 &&
            post_tick.size() < wanted) {
            post_ns.push_back(plat::monotonic_ns());
            post_tick.push_back(tick);
        }
    }
};

// The callbacks capture nothing and reach the current iteration's object through this pointer.
round_trip *active = nullptr;

void BM_RequestRoundTrip(benchmark::State &state) {
    for (auto _ : state) {
        round_trip rt;
        rt.wanted = static_cast<size_t>(state.range(0));
        active = &rt;
        test_config::reset();
        test_config::set_init([] { active->init(); });
        test_config::set_run([] { active->run(); });

        std::vector<int64_t> taken_ns;
        taken_ns.reserve(rt.wanted + 4);
        if (startPLC(0, nullptr) != 0) {
            state.SkipWithError("startPLC failed");
            return;
        }
        std::thread host([&] {
            const char *answer = nullptr;
            std::string result;
            for (;;) {
                void *id = nullptr;
                // The first call passes a null answer; later ones hand back the previous result,
                // whose storage must outlive the call.
                const char *req = PythonIterator(answer, &id);
                if (!req) break;
                taken_ns.push_back(plat::monotonic_ns());
                result.assign(req);
                std::reverse(result.begin(), result.end());
                answer = result.c_str();
            }
        });
        while (rt.collected.load() < rt.wanted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The host leaves its loop only on a null request, so the stop has to precede the join.
        stopPLC();
        host.join();
        test_config::reset();

        size_t next_cycle = 0;
        for (size_t i = 0; i < rt.wanted; ++i) {
            // Posted in tick 10 and collected in 11 counts; collected in 12 does not.
            if (rt.collect_tick[i] == rt.post_tick[i] + 1) ++next_cycle;
        }
        std::vector<double> latency_us;
        // The host may have taken more requests than were recorded; the extra ones are ignored.
        for (size_t i = 0; i < rt.wanted && i < taken_ns.size(); ++i) {
            latency_us.push_back(static_cast<double>(taken_ns[i] - rt.post_ns[i]) / 1000.0);
        }
        std::sort(latency_us.begin(), latency_us.end());
        auto pct = [&](double p) {
            if (latency_us.empty()) return 0.0;
            // Truncates to a lower rank: with 1000 samples, 0.5 picks index 499 and 0.99 picks
            // 989.
            const size_t k = static_cast<size_t>(p * static_cast<double>(latency_us.size() - 1));
            return latency_us[k];
        };
        state.counters["requests"] = static_cast<double>(rt.wanted);
        state.counters["next_cycle_pct"] =
            100.0 * static_cast<double>(next_cycle) / static_cast<double>(rt.wanted);
        state.counters["host_latency_median_us"] = pct(0.5);
        state.counters["host_latency_p99_us"] = pct(0.99);
        state.counters["host_latency_max_us"] = latency_us.empty() ? 0.0 : latency_us.back();
    }
}

// One iteration already carries 1000 requests. Real time is used since this thread mostly sleeps.
BENCHMARK(BM_RequestRoundTrip)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
