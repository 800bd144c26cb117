// The /metrics exposition of known figures: cumulative histograms over the
// task monitor's buckets, exact seconds, the registry's entries, and the
// whole text accepted by Prometheus's own checker (promtool).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "service/metrics.h"

namespace {

using plcd::MetricsEntry;
using plcd::MetricsSample;
using plcd::render_metrics;
using plcd::seconds_text;

// Series line ("name{labels}") -> value text; comments skipped.
std::map<std::string, std::string> series_of(const std::string &text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // Splits at the last space, since a label value may hold spaces of its own: the version
        // label 1.2.3 "test" has one.
        const auto space = line.rfind(' ');
        // emplace keeps the first value and returns false for a key already there, which fails the
        // test, as a series may appear once in an exposition.
        EXPECT_TRUE(out.emplace(line.substr(0, space), line.substr(space + 1)).second) << "twice: " << line;
    }
    return out;
}

// The expected texts in the tests below are worked out from these figures, so a change here must
// be carried into them.
MetricsSample known_sample() {
    MetricsSample s;
    s.version = "1.2.3 \"test\"";
    s.have_task = true;
    s.advancing = true;
    s.traces = 41;
    s.forces_applied = 3;
    // Index 0 is printed as critical and 2 as info; index 1, warning, is left unset and must still
    // be printed, as 0.
    s.log_messages[0] = 1;
    s.log_messages[2] = 7;
    plc_task_stats &t = s.task;
    t.period_ns = 20000000;
    t.missed_ticks = 2;
    t.watchdog_threshold_ns = 20000000;
    t.watchdog_cycles = 4;
    t.watchdog_episodes = 1;
    t.rt_priority = 10;
    // Lateness: 3 below 1024 ns (one of them early), 2 in bucket 9
    // (2048..2303 ns), 1 at 2^27 ns or more.
    t.lateness.count = 6;
    // The bucket counts must add up to count: 3 + 2 + 1 = 6.
    t.lateness.histogram[0] = 3;
    t.lateness.histogram[9] = 2;
    t.lateness.histogram[PLC_TASK_STATS_BUCKETS - 1] = 1;
    // Comes to 200004100 ns, printed as 0.2000041; the early start enters as -500, so the sum is
    // signed.
    t.lateness.sum_ns = -500 + 100 + 200 + 2100 + 2200 + 200000000;
    t.execution.count = 6;
    t.execution.histogram[1] = 6;  // 1024..1151 ns
    t.execution.sum_ns = 6 * 1100;
    // The value 99 is kept for entries whose names are already taken: CountersGaugesAndTheRegistry
    // fails if any series prints it, so no other figure here may be 99.
    s.registry = {
        {"conveyor_plc_modbus_requests_total", "function=\"3\"", false, 10},
        {"conveyor_plc_modbus_requests_total", "function=\"1\"", false, 5},
        {"conveyor_plc_clients", "frontend=\"modbus\"", true, 2},
        {"conveyor_plc_modbus_exceptions_total", "function=\"3\",code=\"2\"", false, 1},
        // Left out: names and labels that would not parse, and a name the
        // renderer's own figures take.
        {"bad name", "", false, 1},
        {"conveyor_plc_odd_total", "function=3", false, 1},
        {"conveyor_plc_odd_total", "a=\"x\"}\nevil 1", false, 1},
        {"conveyor_plc_cycles_total", "", false, 99},
        {"conveyor_plc_execution_seconds_bucket", "le=\"1\"", false, 99},
    };
    return s;
}

TEST(Metrics, HistogramsAreCumulativeOverTheTaskMonitorsBuckets) {
    const auto series = series_of(render_metrics(known_sample()));
    const std::string late = "conveyor_plc_start_lateness_seconds";
    // Bucket 0 holds whole nanoseconds up to 1023; bucket i up to one below
    // the next bucket's floor.
    EXPECT_EQ(series.at(late + "_bucket{le=\"0.000001023\"}"), "3");
    EXPECT_EQ(series.at(late + "_bucket{le=\"0.000002047\"}"), "3");  // bucket 8: 1920..2047
    EXPECT_EQ(series.at(late + "_bucket{le=\"0.000002303\"}"), "5");  // bucket 9
    // 2^27 - 1 ns; the 200 ms start lies above it, so the count stays at 3 + 2 = 5 and the sixth
    // shows up only under +Inf.
    EXPECT_EQ(series.at(late + "_bucket{le=\"0.134217727\"}"), "5");  // the last finite bucket
    EXPECT_EQ(series.at(late + "_bucket{le=\"+Inf\"}"), "6");
    EXPECT_EQ(series.at(late + "_count"), "6");
    EXPECT_EQ(series.at(late + "_sum"), "0.2000041");
    const std::string exec = "conveyor_plc_execution_seconds";
    EXPECT_EQ(series.at(exec + "_bucket{le=\"0.000001023\"}"), "0");
    EXPECT_EQ(series.at(exec + "_bucket{le=\"0.000001151\"}"), "6");
    EXPECT_EQ(series.at(exec + "_sum"), "0.0000066");

    // One bucket line per task-monitor bucket, never decreasing.
    int buckets = 0;
    // rfind with position 0 matches only at the start of the key, and the comparison adds 1 or 0.
    for (const auto &entry : series) buckets += entry.first.rfind(exec + "_bucket{", 0) == 0;
    EXPECT_EQ(buckets, PLC_TASK_STATS_BUCKETS);
    long previous = -1;
    // Reads the text again rather than the map, whose keys are sorted as strings: +Inf would come
    // before the numbers there, and the order of the lines would be lost.
    std::istringstream in(render_metrics(known_sample()));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(late + "_bucket{", 0) != 0) continue;
        const long v = std::stol(line.substr(line.rfind(' ') + 1));
        EXPECT_GE(v, previous) << line;
        previous = v;
    }
}

TEST(Metrics, CountersGaugesAndTheRegistry) {
    const auto series = series_of(render_metrics(known_sample()));
    const std::map<std::string, std::string> expected = {
        {"conveyor_plc_build_info{version=\"1.2.3 \\\"test\\\"\"}", "1"},
        {"conveyor_plc_scan_advancing", "1"},
        {"conveyor_plc_cycles_total", "6"},
        {"conveyor_plc_traces_total", "41"},
        {"conveyor_plc_missed_ticks_total", "2"},
        {"conveyor_plc_watchdog_episodes_total", "1"},
        {"conveyor_plc_watchdog_cycles_total", "4"},
        {"conveyor_plc_forces_applied_total", "3"},
        {"conveyor_plc_scan_period_seconds", "0.02"},
        {"conveyor_plc_rt_priority", "10"},
        {"conveyor_plc_log_messages_total{level=\"critical\"}", "1"},
        {"conveyor_plc_log_messages_total{level=\"warning\"}", "0"},
        {"conveyor_plc_log_messages_total{level=\"info\"}", "7"},
        {"conveyor_plc_modbus_requests_total{function=\"1\"}", "5"},
        {"conveyor_plc_modbus_requests_total{function=\"3\"}", "10"},
        {"conveyor_plc_modbus_exceptions_total{function=\"3\",code=\"2\"}", "1"},
        {"conveyor_plc_clients{frontend=\"modbus\"}", "2"},
    };
    for (const auto &[key, value] : expected) {
        ASSERT_TRUE(series.count(key)) << key;
        EXPECT_EQ(series.at(key), value) << key;
    }
    // Goes through everything printed, since a rejected entry could surface under an unexpected
    // key: the label with a newline would put a line beginning with evil into the text.
    for (const auto &[key, value] : series) {
        EXPECT_EQ(key.find("odd"), std::string::npos) << key;
        EXPECT_EQ(key.find("bad"), std::string::npos) << key;
        EXPECT_EQ(key.find("evil"), std::string::npos) << key;
        EXPECT_NE(value, "99") << key;
    }

    // Before the scan starts: no task figures, the rest as they are.
    MetricsSample before;
    // Only the version is set; the cycle count must be absent rather than 0, while scan_advancing
    // is still printed.
    before.version = "1";
    const auto early = series_of(render_metrics(before));
    EXPECT_EQ(early.count("conveyor_plc_cycles_total"), 0u);
    EXPECT_EQ(early.at("conveyor_plc_scan_advancing"), "0");
}

TEST(Metrics, SecondsAreExactDecimals) {
    // Trailing zeros are dropped, and a whole second has no decimal point. INT64_MIN is here
    // because its magnitude does not fit in int64_t, so negating it would overflow.
    const std::pair<int64_t, const char *> cases[] = {
        {0, "0"},
        {1, "0.000000001"},
        {1023, "0.000001023"},
        {20000000, "0.02"},
        {1000000000, "1"},
        {-5000, "-0.000005"},
        {INT64_MIN, "-9223372036.854775808"},
        {INT64_MAX, "9223372036.854775807"},
    };
    for (const auto &[ns, text] : cases) EXPECT_EQ(seconds_text(ns), text) << ns;
}

TEST(Metrics, PromtoolAcceptsTheExposition) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
    // mkstemp writes the real name over the X's, so this must be a writable array.
    char path[] = "/tmp/plcd-metrics-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = render_metrics(known_sample());
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // 2>&1 sends promtool's error output down the same pipe, so that said holds all its messages.
    const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string said;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) said += buf;
    const int status = pclose(p);
    unlink(path);
    EXPECT_EQ(status, 0) << said;
    // Stricter than the status: advice printed with a zero status fails too.
    EXPECT_EQ(said, "");
}

}  // namespace
