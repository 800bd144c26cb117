// timer_quality - how punctually cycles start, for the library's scan thread
// and for bare timer loops beside it, in one run.
//
//   timer_quality [--seconds S] [--period-ms P] [--load K] [--rt-priority N]
//                 [--no-fifo] [--quick]
//
// Phases, each S seconds (default 10): normal priority and SCHED_FIFO at
// priority N (default 80), each quiet and then under load (K busy threads of
// this program, default one per core, each ending with its phase). In every
// phase these loops run at once, on the same period P ms (default 20):
//
//   scan          the library's own scan thread running the conveyor,
//                 started by startPLC (with --plc-rt-priority=N in the FIFO
//                 phases); its figures are the library's statistics
//                 (plc_get_task_stats: median and p99 from its histogram)
//   nanosleep     a bare loop on clock_nanosleep(CLOCK_MONOTONIC, absolute)
//   plat timer    a bare loop on the platform's periodic timer (the one the
//                 scan thread waits on)
//   nanosleep/50  (normal phases) the bare clock_nanosleep loop with the
//                 default timer slack, for reference
//
// The bare loops take the scan thread's set-up: 1 ns timer slack and, in the
// FIFO phases, SCHED_FIFO at the same priority. Their schedules follow the
// scan's by 1/16, 2/16 and 3/16 of the period: close enough to meet the same
// periodic disturbances of the machine, far enough apart (1.25 ms at 20 ms)
// not to wake at the same instant. Each cycle start is matched to its own slot of the
// schedule (first + n * period): a start more than a period late is
// measured against the latest slot due, and the slots it overslept count as
// missed, without shifting the later ones. Drift is the slope of lateness
// over the phase (least squares; for the scan over the means of half-second
// windows of its statistics).
//
// Figures in microseconds. The bare loops' median and p99 are also read
// through the library's histogram, so that the scan / bare ratio compares
// like with like. Goals: FIFO under load, scan p99 <= 1.25 x bare p99 and
// below 100 us; normal priority, scan p99 <= 1.25 x bare p99.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "runtime/task_stats.h"

namespace {

namespace ts = plc::task_stats;

struct config {
    double seconds = 10;
    int period_ms = 20;
    int load = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int rt_priority = 80;
    bool fifo = true;
};

struct result {
    std::string name;
    uint64_t cycles = 0;
    uint64_t missed = 0;
    double hist_median_us = 0, hist_p99_us = 0, max_us = 0;
    double exact_median_us = NAN, exact_p99_us = NAN;  // bare loops only
    double drift_us_per_s = 0;
    std::string note;
};

double to_us(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

// Least-squares slope of y over x.
double slope(const std::vector<double> &x, const std::vector<double> &y) {
    const size_t n = x.size();
    if (n < 2) return 0;
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= static_cast<double>(n);
    my /= static_cast<double>(n);
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < n; ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    return sxx > 0 ? sxy / sxx : 0;
}

// Cycle starts of a bare loop, matched to their slots as the scan's are.
class slot_matcher {
public:
    slot_matcher(int64_t first, int64_t period, size_t capacity) : first_(first), period_(period) {
        late_.reserve(capacity);
        at_.reserve(capacity);
    }
    void start_at(int64_t now) {
        const int64_t due = first_ + static_cast<int64_t>(next_) * period_;
        uint64_t slot = next_;
        if (now - due >= period_) {
            slot = static_cast<uint64_t>((now - first_) / period_);
            missed_ += slot - next_;
        }
        late_.push_back(now - (first_ + static_cast<int64_t>(slot) * period_));
        at_.push_back(now);
        next_ = slot + 1;
    }
    int64_t next_due() const { return first_ + static_cast<int64_t>(next_) * period_; }

    result summarise(const char *name) const {
        result r;
        r.name = name;
        r.cycles = late_.size();
        r.missed = missed_;
        if (late_.empty()) return r;
        plc_task_series series{};
        std::vector<double> x, y;
        for (size_t i = 0; i < late_.size(); ++i) {
            const int64_t v = late_[i];
            if (series.count == 0 || v < series.min_ns) series.min_ns = v;
            if (series.count == 0 || v > series.max_ns) series.max_ns = v;
            ++series.count;
            ++series.histogram[ts::bucket_of(v)];
            x.push_back(static_cast<double>(at_[i] - at_[0]) / 1e9);
            y.push_back(to_us(v));
        }
        std::vector<int64_t> sorted = late_;
        std::sort(sorted.begin(), sorted.end());
        auto exact = [&](double q) {
            const auto i = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size()))) - 1;
            return to_us(sorted[std::min(i, sorted.size() - 1)]);
        };
        r.hist_median_us = to_us(ts::quantile_ns(series, 0.5));
        r.hist_p99_us = to_us(ts::quantile_ns(series, 0.99));
        r.max_us = to_us(series.max_ns);
        r.exact_median_us = exact(0.5);
        r.exact_p99_us = exact(0.99);
        r.drift_us_per_s = slope(x, y);
        return r;
    }

private:
    int64_t first_, period_;
    uint64_t next_ = 0, missed_ = 0;
    std::vector<int64_t> late_, at_;
};

// The set-up the scan thread gives itself, for a bare loop's thread.
std::string set_up_thread(bool slack, int rt_priority) {
    std::string note;
    if (slack && plat::thread_set_timer_slack(1) != plat::setting::applied) note += "slack not set; ";
    if (rt_priority > 0 && plat::thread_set_realtime(rt_priority) != plat::setting::applied) {
        note += "SCHED_FIFO refused; ";
    }
    return note;
}

result nanosleep_loop(const char *name, int64_t first, int64_t period, int64_t end, bool slack, int rt_priority) {
    const std::string note = set_up_thread(slack, rt_priority);
    slot_matcher m(first, period, static_cast<size_t>((end - first) / period + 2));
    for (;;) {
        const int64_t due = m.next_due();
        if (due >= end) break;
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(due / 1000000000);
        ts.tv_nsec = static_cast<long>(due % 1000000000);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
        m.start_at(plat::monotonic_ns());
    }
    result r = m.summarise(name);
    r.note = note;
    return r;
}

result platform_timer_loop(const char *name, int64_t first, int64_t period, int64_t end, int rt_priority) {
    const std::string note = set_up_thread(true, rt_priority);
    plc_handle timer = plat::timer_create();
    if (timer == nullptr) {
        result r;
        r.name = name;
        r.note = "timer_create failed";
        return r;
    }
    const int64_t now = plat::monotonic_ns();
    const int64_t due_100ns = first > now ? (first - now) / 100 : 0;
    const int64_t armed_first = now + due_100ns * 100;
    plat::timer_arm(timer, due_100ns, static_cast<uint64_t>(period));
    slot_matcher m(armed_first, period, static_cast<size_t>((end - first) / period + 2));
    while (m.next_due() < end) {
        if (!plat::timer_wait(timer)) break;
        m.start_at(plat::monotonic_ns());
    }
    plat::timer_close(timer);
    result r = m.summarise(name);
    r.note = note;
    return r;
}

// The library's scan thread, read through its statistics: half-second
// windows for the drift, the whole phase for the rest.
result scan_loop(int64_t period, int64_t end, int rt_priority) {
    result r;
    r.name = "scan";
    plc_task_stats s{};
    std::vector<double> x, y;
    uint64_t count0 = 0;
    int64_t sum0 = 0;
    const int64_t t0 = plat::monotonic_ns();
    while (plat::monotonic_ns() < end) {
        const int64_t left = end - plat::monotonic_ns();
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(left, 500000000)));
        plc_get_task_stats(&s, sizeof s);
        const uint64_t n = s.lateness.count - count0;
        if (n > 0) {
            x.push_back(static_cast<double>(plat::monotonic_ns() - t0) / 1e9);
            y.push_back(to_us((s.lateness.sum_ns - sum0) / static_cast<int64_t>(n)));
        }
        count0 = s.lateness.count;
        sum0 = s.lateness.sum_ns;
    }
    r.cycles = s.lateness.count;
    r.missed = s.missed_ticks;
    r.hist_median_us = to_us(ts::quantile_ns(s.lateness, 0.5));
    r.hist_p99_us = to_us(ts::quantile_ns(s.lateness, 0.99));
    r.max_us = to_us(s.lateness.max_ns);
    r.drift_us_per_s = slope(x, y);
    if (rt_priority > 0 && (s.flags & PLC_TASK_REALTIME) == 0) r.note = "SCHED_FIFO refused; ";
    if (s.period_ns != static_cast<uint64_t>(period)) r.note += "period differs; ";
    return r;
}

void print_header() {
    std::printf("%-14s %-13s %7s %6s %9s %9s %9s %9s %9s %9s  %s\n", "phase", "loop", "cycles", "missed", "median",
                "p99", "max", "median=", "p99=", "drift/s", "note");
}

void print_row(const char *phase, const result &r) {
    auto num = [](double v) {
        static char buf[4][32];
        static int k = 0;
        char *b = buf[k++ % 4];
        if (std::isnan(v)) {
            std::snprintf(b, 32, "%9s", "-");
        } else {
            std::snprintf(b, 32, "%9.1f", v);
        }
        return b;
    };
    std::printf("%-14s %-13s %7llu %6llu %9.1f %9.1f %9.1f %s %s %9.2f  %s\n", phase, r.name.c_str(),
                static_cast<unsigned long long>(r.cycles), static_cast<unsigned long long>(r.missed),
                r.hist_median_us, r.hist_p99_us, r.max_us, num(r.exact_median_us), num(r.exact_p99_us),
                r.drift_us_per_s, r.note.c_str());
}

struct phase_outcome {
    result scan, bare;
};

phase_outcome run_phase(const config &c, const char *label, bool fifo, int load) {
    const int64_t period = static_cast<int64_t>(c.period_ms) * 1000000;
    const int rt = fifo ? c.rt_priority : 0;
    common_ticktime__ = static_cast<uint64_t>(period);
    std::string prio = "--plc-rt-priority=" + std::to_string(rt);
    char *argv[] = {prio.data(), nullptr};
    if (startPLC(fifo ? 1 : 0, argv) != 0) {
        std::fprintf(stderr, "startPLC failed\n");
        std::exit(1);
    }
    // Re-armed from here, as tick alignment does, so that every loop's
    // schedule starts from one reading of the clock.
    const int64_t t0 = plat::monotonic_ns();
    PLC_SetTimer(static_cast<uint64_t>(period), static_cast<uint64_t>(period));
    plc_reset_task_stats();
    const int64_t first = t0 + period;
    const int64_t end = first + static_cast<int64_t>(c.seconds * 1e9);

    std::atomic<bool> stop_load{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < load; ++i) {
        busy.emplace_back([&stop_load, end] {
            // Spins until the phase ends (bounded in time whatever happens).
            uint64_t n = 0;
            while (!stop_load.load(std::memory_order_relaxed)) {
                if ((++n & 1023) == 0 && plat::monotonic_ns() > end + 1000000000) break;
            }
        });
    }

    result bare, bare_plat, bare_default;
    std::thread a([&] { bare = nanosleep_loop("nanosleep", first + period / 16, period, end, true, rt); });
    std::thread b([&] { bare_plat = platform_timer_loop("plat timer", first + period / 8, period, end, rt); });
    std::thread d;
    if (!fifo) {
        d = std::thread([&] {
            bare_default = nanosleep_loop("nanosleep/50", first + 3 * period / 16, period, end, false, 0);
        });
    }
    const result scan = scan_loop(period, end, rt);
    a.join();
    b.join();
    if (d.joinable()) d.join();
    stop_load.store(true);
    for (std::thread &t : busy) t.join();
    stopPLC();

    print_row(label, scan);
    print_row("", bare);
    print_row("", bare_plat);
    if (!fifo) print_row("", bare_default);
    return phase_outcome{scan, bare};
}

int usage() {
    std::fprintf(stderr,
                 "usage: timer_quality [--seconds S] [--period-ms P] [--load K] [--rt-priority N] [--no-fifo] "
                 "[--quick]\n");
    return 2;
}

bool value(const char *arg, const char *name, double &out) {
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    char *end = nullptr;
    out = std::strtod(arg + n + 1, &end);
    return end != arg + n + 1 && *end == '\0';
}

}  // namespace

int main(int argc, char **argv) {
    config c;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // "--name value" as well as "--name=value".
        if (arg.rfind("--", 0) == 0 && arg.find('=') == std::string::npos && i + 1 < argc &&
            arg != "--no-fifo" && arg != "--quick") {
            arg += "=";
            arg += argv[++i];
        }
        double v = 0;
        if (value(arg.c_str(), "--seconds", v) && v > 0 && v <= 3600) {
            c.seconds = v;
        } else if (value(arg.c_str(), "--period-ms", v) && v >= 1 && v <= 1000) {
            c.period_ms = static_cast<int>(v);
        } else if (value(arg.c_str(), "--load", v) && v >= 0 && v <= 1024) {
            c.load = static_cast<int>(v);
        } else if (value(arg.c_str(), "--rt-priority", v) && v >= 1 && v <= 99) {
            c.rt_priority = static_cast<int>(v);
        } else if (arg == "--no-fifo") {
            c.fifo = false;
        } else if (arg == "--quick") {
            c.seconds = 0.3;
            c.load = std::min(c.load, 2);
        } else {
            return usage();
        }
    }
    std::printf("cycle start lateness, us; period %d ms, %.1f s per phase, load %d busy threads\n", c.period_ms,
                c.seconds, c.load);
    std::printf("median, p99: read through the histogram of the library's statistics; median=, p99=: exact\n");
    print_header();
    struct phase {
        const char *label;
        bool fifo;
        bool loaded;
    };
    const phase phases[] = {
        {"normal quiet", false, false},
        {"normal load", false, true},
        {"fifo quiet", true, false},
        {"fifo load", true, true},
    };
    bool all_met = true;
    std::vector<std::string> verdicts;
    for (const phase &p : phases) {
        if (p.fifo && !c.fifo) continue;
        if (p.loaded && c.load == 0) continue;
        const phase_outcome o = run_phase(c, p.label, p.fifo, p.loaded ? c.load : 0);
        const double ratio = o.bare.hist_p99_us > 0 ? o.scan.hist_p99_us / o.bare.hist_p99_us : 0;
        bool met = ratio <= 1.25;
        std::string v = std::string(p.label) + ": scan p99 / bare p99 = " + std::to_string(ratio).substr(0, 4) +
                        " (goal <= 1.25";
        if (p.fifo && p.loaded) {
            met = met && o.scan.hist_p99_us < 100;
            v += ", and scan p99 < 100 us";
        }
        v += met ? ") met" : ") NOT met";
        all_met = all_met && met;
        verdicts.push_back(v);
    }
    for (const std::string &v : verdicts) std::printf("%s\n", v.c_str());
    std::printf("%s\n", all_met ? "all goals met" : "some goals not met");
    return 0;
}
