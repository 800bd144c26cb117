// scan_period: how regularly the scan runs on this system, measured two
// ways, each over the given number of cycles (500 by default), printing the
// minimum, median and maximum time between two of them:
//
//  - timer: the timer armed as startPLC arms it (1 ms timer resolution,
//    first expiry and period 20 ms) and waited for as the scan thread does;
//  - dll: conveyor_plc.dll loaded and started as a host does, one output
//    traced, and the arrival of each cycle's trace timed on the host's debug
//    thread (this includes the host thread's own wake-up).
//
//   scan_period [cycles] [period_ms]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dll_api.h"
#include "platform/backend.h"

namespace b = plat::backend;

namespace {

void print(const char *what, std::vector<double> periods) {
    if (periods.empty()) {
        std::printf("%s: no period measured\n", what);
        return;
    }
    std::sort(periods.begin(), periods.end());
    double median = periods[periods.size() / 2];
    if (periods.size() % 2 == 0) median = (median + periods[periods.size() / 2 - 1]) / 2;
    std::printf("%s: %zu periods: min %.3f ms, median %.3f ms, max %.3f ms\n", what, periods.size(),
                periods.front(), median, periods.back());
}

// Through the library: periods between traces of consecutive ticks.
int measure_dll(int cycles) {
    dll_api a;
    if (!a.load()) {
        std::fprintf(stderr, "conveyor_plc.dll could not be loaded (%lu)\n", GetLastError());
        return 1;
    }
    if (a.start(0, nullptr) != 0) {
        std::fprintf(stderr, "startPLC failed\n");
        return 1;
    }
    a.suspend(0);
    a.reset_vars();
    a.register_var(29, nullptr);  // OUTPUT_00
    a.resume();
    std::vector<double> periods;
    int64_t last_ns = 0;
    uint32_t last_tick = 0;
    for (int i = 0; i <= cycles; ++i) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        if (a.get_data(&tick, &size, &buffer) != 0) break;
        int64_t now = b::monotonic_ns();
        a.free_data();
        if (i > 0 && tick == last_tick + 1) periods.push_back((now - last_ns) / 1e6);
        last_ns = now;
        last_tick = tick;
    }
    a.stop();
    FreeLibrary(a.dll);
    print("dll (trace arrivals)", periods);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int cycles = argc > 1 ? std::atoi(argv[1]) : 500;
    int period_ms = argc > 2 ? std::atoi(argv[2]) : 20;
    if (cycles < 2 || period_ms < 1) {
        std::fprintf(stderr, "usage: scan_period [cycles >= 2] [period_ms >= 1]\n");
        return 2;
    }
    b::request_timer_resolution_1ms();
    plc_handle timer = b::timer_create();
    if (!timer || !b::timer_arm(timer, int64_t{period_ms} * 10000, static_cast<uint64_t>(period_ms) * 1000000)) {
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
    std::printf("scan period, %d ms armed:\n", period_ms);
    print("timer (as the scan thread waits)", periods);
    return measure_dll(cycles);
}
