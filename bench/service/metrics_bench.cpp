// What one scrape of /metrics costs the HTTP front-end's thread: the
// exposition of a sample with every histogram bucket in use and a registry
// as the front-ends fill it (Modbus requests and exceptions per function
// code, clients per front-end).
#include <benchmark/benchmark.h>

#include <string>

#include "service/metrics.h"

namespace {

plcd::MetricsSample full_sample() {
    plcd::MetricsSample s;
    s.version = "1.0.0";
    s.have_task = true;
    s.advancing = true;
    s.task.period_ns = 20000000;
    for (plc_task_series *series : {&s.task.lateness, &s.task.execution}) {
        for (int i = 0; i < PLC_TASK_STATS_BUCKETS; ++i) series->histogram[i] = 1000u + static_cast<uint32_t>(i);
        series->count = 1000u * PLC_TASK_STATS_BUCKETS;
        series->sum_ns = 123456789012;
    }
    for (int f : {1, 2, 3, 4, 5, 6, 15, 16}) {
        s.registry.push_back({"plcd_modbus_requests_total", "function=\"" + std::to_string(f) + "\"", false, 12345});
        s.registry.push_back({"plcd_modbus_exceptions_total", "function=\"" + std::to_string(f) + "\"", false, 3});
    }
    s.registry.push_back({"plcd_clients", "frontend=\"modbus\"", true, 8});
    s.registry.push_back({"conveyor_plc_clients", "frontend=\"http\"", true, 20});
    return s;
}

void BM_RenderMetrics(benchmark::State &state) {
    const plcd::MetricsSample sample = full_sample();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = plcd::render_metrics(sample);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderMetrics);

}  // namespace

BENCHMARK_MAIN();
