// timer_quality - how punctually cycles start.
//
//   timer_quality [cycles [period_ms]]     (default 500 cycles of 20 ms)
//
// Runs, at the same time in the same process, a bare loop over the
// platform's periodic timer on a thread of its own and the real scan thread
// (startPLC over the test configuration) for the same number of cycles, so
// that both meet the same load on the machine, and reports for each
// the lateness of every cycle start against the ideal schedule
// (first expiry one period after arming, then one every period): minimum,
// median, 99th percentile and maximum, and the cumulative drift (how far the
// last cycle is from where the schedule puts it, less the first cycle's
// lateness). The goal: the scan's p99 at most 1.25 times the bare loop's,
// and no drift beyond a fraction of a period.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "support/test_config.h"

namespace {

constexpr int max_cycles = 1000000;

int64_t starts[max_cycles];       // monotonic ns of each scan cycle start
int64_t bare_starts[max_cycles];  // and of each bare loop expiry
std::atomic<int> recorded{0};
std::atomic<int> wanted{0};
std::atomic<int64_t> scan_base{0};

struct summary {
    double min_us, median_us, p99_us, max_us, drift_us;
};

summary summarise(const int64_t *t, int n, int64_t base, int64_t period_ns) {
    std::vector<int64_t> late(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) late[static_cast<size_t>(k)] = t[k] - (base + (k + 1) * period_ns);
    const int64_t drift = late.back() - late.front();
    std::sort(late.begin(), late.end());
    auto at = [&](double q) {
        const auto i = static_cast<size_t>(q * static_cast<double>(n - 1) + 0.5);
        return static_cast<double>(late[std::min(i, late.size() - 1)]) / 1000.0;
    };
    return summary{at(0.0), at(0.5), at(0.99), at(1.0), static_cast<double>(drift) / 1000.0};
}

void print_row(const char *name, const summary &s) {
    std::printf("%-10s %10.1f %10.1f %10.1f %10.1f %12.1f\n", name, s.min_us, s.median_us, s.p99_us, s.max_us,
                s.drift_us);
}

summary bare_loop(int n, uint32_t period_ms) {
    plc_handle timer = plat::timer_create();
    if (timer == nullptr) {
        std::fprintf(stderr, "timer_create failed (%d)\n", plat::last_error());
        std::exit(1);
    }
    const int64_t base = plat::monotonic_ns();
    plat::timer_arm(timer, static_cast<int64_t>(period_ms) * 10000, period_ms);
    for (int k = 0; k < n; ++k) {
        if (!plat::timer_wait(timer)) {
            std::fprintf(stderr, "timer_wait failed\n");
            std::exit(1);
        }
        bare_starts[k] = plat::monotonic_ns();
    }
    plat::timer_close(timer);
    return summarise(bare_starts, n, base, static_cast<int64_t>(period_ms) * 1000000);
}

std::atomic<int64_t> half_period_ns{0};

void on_cycle() {
    const int64_t now = plat::monotonic_ns();
    const int64_t base = scan_base.load(std::memory_order_acquire);
    // Only cycles of the schedule that starts at the base count.
    if (base == 0 || now < base + half_period_ns.load(std::memory_order_relaxed)) return;
    const int k = recorded.load(std::memory_order_relaxed);
    if (k < wanted.load(std::memory_order_relaxed)) {
        starts[k] = now;
        recorded.store(k + 1, std::memory_order_release);
    }
}

summary scan_loop(int n, uint32_t period_ms) {
    test_config::reset();
    common_ticktime__ = static_cast<uint64_t>(period_ms) * 1000000;
    const int64_t period_ns = static_cast<int64_t>(period_ms) * 1000000;
    wanted.store(n);
    recorded.store(0);
    scan_base.store(0);
    half_period_ns.store(period_ns / 2);
    test_config::set_run(on_cycle);
    if (startPLC(0, nullptr) != 0) {
        std::fprintf(stderr, "startPLC failed\n");
        std::exit(1);
    }
    // Re-arm the running scan's timer from here, as tick alignment does,
    // so that the ideal schedule starts at a time this program knows
    // exactly (startPLC arms it after initialising, at a time unseen here).
    const int64_t base = plat::monotonic_ns();
    PLC_SetTimer(static_cast<uint64_t>(period_ns), static_cast<uint64_t>(period_ns));
    scan_base.store(base, std::memory_order_release);
    while (recorded.load(std::memory_order_acquire) < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopPLC();
    test_config::reset();
    // As in the bare loop, the base is read just before arming: lateness is
    // if anything overstated by the arming call itself.
    return summarise(starts, n, base, period_ns);
}

}  // namespace

int main(int argc, char **argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 500;
    const int period = argc > 2 ? std::atoi(argv[2]) : 20;
    if (n < 2 || n > max_cycles || period < 1) {
        std::fprintf(stderr, "usage: timer_quality [cycles 2..%d [period_ms >= 1]]\n", max_cycles);
        return 2;
    }
    const auto period_ms = static_cast<uint32_t>(period);
    std::printf("%d cycles of %u ms; lateness of each cycle start against the ideal schedule, in us\n", n,
                period_ms);
    // Both at once, so that they meet the same load on the machine.
    summary bare{};
    std::thread bare_thread([&] { bare = bare_loop(n, period_ms); });
    const summary scan = scan_loop(n, period_ms);
    bare_thread.join();
    std::printf("%-10s %10s %10s %10s %10s %12s\n", "loop", "min", "median", "p99", "max", "drift");
    print_row("bare timer", bare);
    print_row("scan", scan);
    const double ratio = bare.p99_us > 0 ? scan.p99_us / bare.p99_us : 0.0;
    std::printf("scan p99 / bare p99 = %.2f (goal <= 1.25); drift over %d periods: bare %.1f us, scan %.1f us\n",
                ratio, n - 1, bare.drift_us, scan.drift_us);
    return 0;
}
