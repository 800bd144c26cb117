// scan_period: how regularly the scan timer fires on this system. It arms
// the timer as startPLC does (1 ms timer resolution, first expiry and period
// 20 ms), waits for 500 expiries as the scan thread does, and prints the
// minimum, median and maximum time between two of them.
//
//   scan_period [cycles] [period_ms]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/backend.h"

namespace b = plat::backend;

int main(int argc, char **argv) {
    int cycles = argc > 1 ? std::atoi(argv[1]) : 500;
    int period_ms = argc > 2 ? std::atoi(argv[2]) : 20;
    if (cycles < 2 || period_ms < 1) {
        std::fprintf(stderr, "usage: scan_period [cycles >= 2] [period_ms >= 1]\n");
        return 2;
    }
    b::request_timer_resolution_1ms();
    plc_handle timer = b::timer_create();
    if (!timer || !b::timer_arm(timer, int64_t{period_ms} * 10000, static_cast<uint32_t>(period_ms))) {
        std::fprintf(stderr, "timer set-up failed (%d)\n", b::last_error());
        return 1;
    }
    std::vector<int64_t> stamps;
    stamps.reserve(static_cast<size_t>(cycles) + 1);
    stamps.push_back(b::monotonic_ns());
    for (int i = 0; i < cycles; ++i) {
        if (!b::timer_wait(timer)) {
            std::fprintf(stderr, "timer wait failed (%d)\n", b::last_error());
            return 1;
        }
        stamps.push_back(b::monotonic_ns());
    }
    b::timer_close(timer);

    std::vector<double> periods;
    for (size_t i = 1; i < stamps.size(); ++i) periods.push_back((stamps[i] - stamps[i - 1]) / 1e6);
    std::vector<double> sorted = periods;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted[sorted.size() / 2];
    if (sorted.size() % 2 == 0) median = (median + sorted[sorted.size() / 2 - 1]) / 2;
    double total = (stamps.back() - stamps.front()) / 1e6;
    std::printf("scan period over %d cycles of %d ms: min %.3f ms, median %.3f ms, max %.3f ms, mean %.3f ms\n",
                cycles, period_ms, sorted.front(), median, sorted.back(), total / cycles);
    return 0;
}
