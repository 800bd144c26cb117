// metrics.cpp - the Prometheus text exposition of the service's figures.
#include "service/metrics.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "service/plc_link.h"

namespace plcd {
namespace {

// Goes in front of the families rendered from the sample's own fields; registry entries are
// written under the name they carry.
constexpr const char *prefix = "conveyor_plc_";
// Indexed by log level, so the order must match that of MetricsSample::log_messages: index 0 is
// counted as critical, index 3 as debug.
const char *const level_labels[4] = {"critical", "warning", "info", "debug"};

// A digit is refused only in first place, so "a1" passes and "1a" does not. The colon is accepted
// here; valid_labels rules it out itself before it calls this.
bool name_char(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return alpha || c == ':' || (!first && c >= '0' && c <= '9');
}

bool valid_metric_name(const std::string &name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (!name_char(name[i], i == 0)) return false;
    return true;
}

// label="value"{,label="value"}: label names as metric names without ':',
// values with the escapes \\ \" \n only and no raw newline.
bool valid_labels(const std::string &labels) {
    // One pass of the outer loop consumes one label="value" pair. For function="3" (12 characters)
    // the name ends at index 8, the value starts at 10, its closing quote is at 11, and i reaches
    // 12 = n, which accepts the text.
    std::size_t i = 0;
    const std::size_t n = labels.size();
    if (n == 0) return true;
    for (;;) {
        const std::size_t start = i;
        while (i < n && labels[i] != ':' && name_char(labels[i], i == start)) ++i;
        // The length test comes before the two reads, so a text ending right after the name or the
        // '=' is refused without reading past its end. An empty name fails here too, which is also
        // how a trailing comma is refused.
        if (i == start || i + 1 >= n || labels[i] != '=' || labels[i + 1] != '"') return false;
        i += 2;
        for (;;) {
            if (i >= n || labels[i] == '\n') return false;
            if (labels[i] == '"') break;
            if (labels[i] == '\\') {
                if (i + 1 >= n || (labels[i + 1] != '\\' && labels[i + 1] != '"' && labels[i + 1] != 'n'))
                    return false;
                // Steps over the escaped character as well, so that an escaped quote does not end
                // the value.
                ++i;
            }
            ++i;
        }
        ++i;  // the closing quote
        if (i == n) return true;
        if (labels[i] != ',') return false;
        ++i;
    }
}

// Works character by character on the input, so the backslashes it adds are not escaped again: a"b
// becomes a\"b. The result satisfies the value rules of valid_labels.
std::string escape_label_value(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Collects the page text and the set of family names written so far. Lines are appended in call
// order and nothing is checked here, so a caller must open a family before writing its values and
// finish it before opening the next.
class Page {
public:
    void family(const std::string &name, const char *type, const std::string &help) {
        // The help text goes in unescaped; a newline in it would break the line format.
        text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
        names_.insert(name);
    }
    void value(const std::string &name, const std::string &labels, const std::string &number) {
        text_ += name;
        if (!labels.empty()) text_ += "{" + labels + "}";
        text_ += " " + number + "\n";
    }
    void integer(const std::string &name, const std::string &labels, int64_t v) {
        value(name, labels, std::to_string(v));
    }
    // Kept apart from integer() because a uint64_t above INT64_MAX would come out negative there.
    void unsigned_integer(const std::string &name, const std::string &labels, uint64_t v) {
        value(name, labels, std::to_string(v));
    }
    void one(const std::string &name, const char *type, const std::string &help, uint64_t v) {
        family(name, type, help);
        unsigned_integer(name, {}, v);
    }
    // The task monitor counts each cycle in one bucket, while the exposition wants running totals:
    // counts 2, 3, 1 are written as 2, 5, 6. The last bucket has no upper floor, so the loop stops
    // before it and it is added under +Inf. With a next floor of 1024 ns, a bucket's bound reads
    // le="0.000001023".
    void histogram(const std::string &name, const std::string &help, const plc_task_series &s) {
        family(name, "histogram", help);
        uint64_t cumulative = 0;
        for (int i = 0; i + 1 < PLC_TASK_STATS_BUCKETS; ++i) {
            cumulative += s.histogram[i];
            // Bucket i holds whole nanoseconds below the next bucket's
            // floor, that is up to and including one nanosecond less.
            value(name + "_bucket", "le=\"" + seconds_text(task_bucket_floor_ns(i + 1) - 1) + "\"",
                  std::to_string(cumulative));
        }
        cumulative += s.histogram[PLC_TASK_STATS_BUCKETS - 1];
        value(name + "_bucket", "le=\"+Inf\"", std::to_string(cumulative));
        value(name + "_sum", {}, seconds_text(s.sum_ns));
        // The +Inf bucket and the count agree by construction.
        value(name + "_count", {}, std::to_string(cumulative));
    }
    // The suffix rule applies to every family written, whatever its type, since names_ keeps no
    // types: with rt_priority on the page, a registry name that adds _count to it is refused as
    // well.
    bool taken(const std::string &name) const {
        // A histogram's series names are taken with it.
        for (const char *suffix : {"_bucket", "_sum", "_count"}) {
            const std::string sfx = suffix;
            if (name.size() > sfx.size() && name.compare(name.size() - sfx.size(), sfx.size(), sfx) == 0 &&
                names_.count(name.substr(0, name.size() - sfx.size())) != 0)
                return true;
        }
        return names_.count(name) != 0;
    }
    std::string &text() { return text_; }

private:
    std::string text_;
    std::set<std::string> names_;
};

}  // namespace

// Nine decimals are printed, then trailing zeros and a bare point are cut: 1500000000 gives "1.5",
// 2000000000 gives "2", -5 gives "-0.000000005". The point stops the zero trimming, so 10 s stays
// "10". No floating point is involved, so no digit is rounded.
std::string seconds_text(int64_t ns) {
    const bool negative = ns < 0;
    // In unsigned arithmetic, so that the most negative value has a magnitude.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%09" PRIu64, negative ? "-" : "", magnitude / 1000000000u,
                  magnitude % 1000000000u);
    std::string text = buf;
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text == "-0" ? "0" : text;
}

std::string render_metrics(const MetricsSample &sample) {
    Page page;
    const std::string p = prefix;

    page.family(p + "build_info", "gauge", "The service's build; the value is always 1.");
    page.integer(p + "build_info", "version=\"" + escape_label_value(sample.version) + "\"", 1);
    page.one(p + "scan_advancing", "gauge",
             "1 while the scan's cycles advance (a cycle traced within the last ten periods), else 0.",
             sample.advancing ? 1 : 0);
    page.one(p + "traces_total", "counter", "Cycles whose trace the service received.", sample.traces);
    page.one(p + "forces_applied_total", "counter", "Force and release changes that took effect, from every front-end.",
             sample.forces_applied);
    page.family(p + "log_messages_total", "counter", "Messages logged by the library and the service, per level.");
    for (int level = 0; level < 4; ++level)
        page.unsigned_integer(p + "log_messages_total", std::string("level=\"") + level_labels[level] + "\"",
                              sample.log_messages[level]);

    // Without task statistics these families are left out altogether, rather than shown as zeros
    // that would read as measurements.
    if (sample.have_task) {
        const plc_task_stats &t = sample.task;
        page.family(p + "scan_period_seconds", "gauge", "The scan's timer period.");
        page.value(p + "scan_period_seconds", {}, seconds_text(static_cast<int64_t>(t.period_ns)));
        page.family(p + "watchdog_threshold_seconds", "gauge",
                    "Execution time above which a cycle counts for the watchdog.");
        page.value(p + "watchdog_threshold_seconds", {}, seconds_text(static_cast<int64_t>(t.watchdog_threshold_ns)));
        page.one(p + "rt_priority", "gauge", "Real-time priority of the scan thread in force; 0: normal scheduling.",
                 static_cast<uint64_t>(t.rt_priority < 0 ? 0 : t.rt_priority));
        page.one(p + "cycles_total", "counter", "Cycles the scan thread ran and measured.", t.execution.count);
        page.one(p + "missed_ticks_total", "counter", "Timer expiries collapsed into a late cycle.", t.missed_ticks);
        page.one(p + "watchdog_cycles_total", "counter", "Cycles whose execution exceeded the watchdog threshold.",
                 t.watchdog_cycles);
        page.one(p + "watchdog_episodes_total", "counter", "Runs of cycles over the watchdog threshold.",
                 t.watchdog_episodes);
        page.histogram(p + "start_lateness_seconds",
                       "How late each cycle started against its timer expiry (early starts in the lowest bucket).",
                       t.lateness);
        page.histogram(p + "execution_seconds", "Each cycle's execution time, from its start to its end.",
                       t.execution);
    }

    // The registry, one family per name, entries of a name together.
    std::vector<const MetricsEntry *> entries;
    // The fixed families must already be on the page, as taken() knows only names written so far.
    // Registry families are opened further down, so several entries sharing a name all pass here.
    // The pointers refer into sample.registry, which stays unchanged throughout.
    for (const MetricsEntry &e : sample.registry)
        if (valid_metric_name(e.name) && valid_labels(e.labels) && !page.taken(e.name)) entries.push_back(&e);
    // Stability matters: among entries of one name the first registered stays first, and it
    // decides the family's type and wins over a later duplicate label set.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const MetricsEntry *a, const MetricsEntry *b) { return a->name < b->name; });
    std::string current;
    bool current_gauge = false;
    std::set<std::string> seen_labels;
    for (const MetricsEntry *e : entries) {
        // Valid names are not empty, so the first entry always differs from the initial current
        // and opens its family.
        if (e->name != current) {
            current = e->name;
            current_gauge = e->gauge;
            seen_labels.clear();
            page.family(e->name, e->gauge ? "gauge" : "counter",
                        e->gauge ? "A front-end's gauge." : "A front-end's counter.");
        }
        // One type per family, one line per label set.
        if (e->gauge != current_gauge || !seen_labels.insert(e->labels).second) continue;
        // A counter cannot be negative, so such a value is written as 0; a gauge keeps its sign.
        page.integer(e->name, e->labels, e->gauge || e->value >= 0 ? e->value : 0);
    }
    // text() returns a reference, so without the move the whole page would be copied; page is not
    // used afterwards.
    return std::move(page.text());
}

MetricsSample sample_metrics(const PlcLink &link, const std::string &version) {
    MetricsSample s;
    s.version = version;
    // The result decides whether the renderer looks at s.task at all.
    s.have_task = link.task_stats(s.task);
    s.advancing = link.cycle_advancing();
    // Read once, so the traces, forces and log counts all come from the same copy of the counters.
    const LinkCounters c = link.counters();
    s.traces = c.traces;
    s.forces_applied = c.forces_applied;
    for (int level = 0; level < 4; ++level) s.log_messages[level] = c.log_messages[level];
    for (const Metric &m : link.metrics()) s.registry.push_back({m.name, m.labels, m.gauge, m.value});
    return s;
}

std::string render_metrics(const PlcLink &link, const std::string &version) {
    return render_metrics(sample_metrics(link, version));
}

}  // namespace plcd
