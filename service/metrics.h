// metrics.h - the service's figures in the Prometheus text exposition
// format (version 0.0.4), for GET /metrics.
//
// Two steps, so that the text can be checked against known figures: a
// sample gathers what the link holds (the scan thread's statistics, the
// link's counters, the front-ends' registry), then the renderer turns a
// sample into the exposition. Neither touches the library's cells nor
// blocks on the scan; both may allocate (they run on a front-end's thread).
//
// What is rendered (every name under conveyor_plc_):
//   build_info{version}                          gauge, always 1
//   scan_advancing                               gauge, 1 while cycles are traced
//   scan_period_seconds, watchdog_threshold_seconds, rt_priority   gauges
//   cycles_total, missed_ticks_total, watchdog_cycles_total,
//   watchdog_episodes_total, traces_total, forces_applied_total    counters
//   log_messages_total{level}                    counter per level
//   start_lateness_seconds, execution_seconds    histograms, one bucket per
//       bucket of the task monitor (plc_task_stats): cumulative
//       _bucket{le}, then _sum and _count
//   and every counter and gauge of the link's registry under its own name
//   (front-ends name them, e.g. Modbus requests per function code, clients
//   per front-end); an entry whose name or labels would not parse, or that
//   takes a name rendered above, is left out rather than spoil the page.
#ifndef CONVEYOR_PLCD_METRICS_H
#define CONVEYOR_PLCD_METRICS_H

#include <cstdint>
#include <string>
#include <vector>

#include "conveyor_plc.h"

namespace plcd {

class PlcLink;

// Content-Type of the exposition.
inline constexpr const char *metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

// One counter or gauge of the front-ends' registry. `labels` is the text
// between the braces ("function=\"3\""), or empty.
struct MetricsEntry {
    std::string name;
    std::string labels;
    bool gauge = false;
    int64_t value = 0;
};

struct MetricsSample {
    std::string version;             // the service's version, for build_info
    bool have_task = false;          // false before the scan started
    plc_task_stats task{};           // the scan thread's own statistics
    bool advancing = false;          // cycles traced within the last ten periods
    uint64_t traces = 0;             // traced cycles the link received
    uint64_t forces_applied = 0;     // force and release changes that took effect
    uint64_t log_messages[4] = {};   // messages logged per level since start
    std::vector<MetricsEntry> registry;
};

// Gathers a sample from the link. Any thread; never blocks on the scan.
MetricsSample sample_metrics(const PlcLink &link, const std::string &version);

// The exposition of a sample: UTF-8 text, lines ending in '\n'.
std::string render_metrics(const MetricsSample &sample);

// Both steps: what GET /metrics answers with.
std::string render_metrics(const PlcLink &link, const std::string &version);

// A duration in nanoseconds as exact decimal seconds ("0.000001023").
std::string seconds_text(int64_t ns);

}  // namespace plcd

#endif
