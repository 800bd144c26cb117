// plain_conveyor.h - the conveyor's logic written as plain C++, without
// cells or force tests: the yardstick that the scan benchmarks compare the
// generated programs with. It computes the same outputs, the lamp's timer
// included, and its state lives in a global the benchmarks read afterwards,
// so the compiler cannot drop any of it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>

#include "conveyor_plc.h"
#include "iec/cells.h"

namespace {

struct plain_state {
    bool in[16];
    bool di[16];
    bool dout[16];
    bool manual_1, manual_2;
    bool run_req_1, run_req_2, inhibit_1, inhibit_2;
    bool pulse, blink, blink_reset;
    bool ton_in, ton_q, ton_last_in;
    signed char ton_phase;
    IEC_TIME ton_pt, ton_et, ton_now, ton_start;
    bool out[15];
};

plain_state plain;
IEC_TIME plain_clock;

[[gnu::noinline]] void plain_scan(plain_state &s) {
    for (int i = 0; i < 16; ++i) s.di[i] = s.in[i];
    s.manual_1 = s.di[5];
    s.manual_2 = s.di[6];
    s.run_req_1 = s.manual_1;
    s.run_req_2 = s.manual_2;
    s.inhibit_1 = s.di[1];
    s.inhibit_2 = s.di[0];
    s.dout[0] = s.run_req_1 && !s.inhibit_1;
    s.dout[1] = s.run_req_2 && !s.inhibit_2;

    s.ton_in = !s.pulse;
    s.ton_pt = IEC_TIME{1, 0};
    s.ton_now = plain_clock;
    if (s.ton_phase == 0 && !s.ton_last_in && s.ton_in) {
        s.ton_phase = 1;
        s.ton_q = false;
        s.ton_start = s.ton_now;
    } else if (!s.ton_in) {
        s.ton_et = IEC_TIME{0, 0};
        s.ton_q = false;
        s.ton_phase = 0;
    } else if (s.ton_phase == 1) {
        if (iec::time_le(iec::time_add(s.ton_start, s.ton_pt), s.ton_now)) {
            s.ton_phase = 2;
            s.ton_q = true;
            s.ton_et = s.ton_pt;
        } else {
            s.ton_et = iec::time_sub(s.ton_now, s.ton_start);
        }
    }
    s.ton_last_in = s.ton_in;
    s.pulse = s.ton_q;
    s.blink_reset = s.blink && s.pulse;
    s.blink = !s.blink_reset && (s.blink || s.pulse);
    s.dout[2] = s.run_req_1 && (s.blink || !s.inhibit_1);
    s.dout[3] = s.run_req_2 && (s.blink || !s.inhibit_2);

    static constexpr int from[15] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 10, 11, 12, 13};
    for (int i = 0; i < 15; ++i) s.out[i] = s.dout[from[i]];
}

// ---- the clock ------------------------------------------------------------------

IEC_TIME advance(IEC_TIME t) {
    t.tv_nsec += 20000000;
    if (t.tv_nsec >= 1000000000) {
        t.tv_nsec -= 1000000000;
        t.tv_sec += 1;
    }
    return t;
}

// The plain logic's scan, with drive 1 requested and inhibited (its lamp
// flashes) and drive 2 running, as the generated programs' benchmarks set
// their inputs.
void BM_PlainScan(benchmark::State &state) {
    std::memset(&plain, 0, sizeof plain);
    plain.in[5] = plain.in[1] = plain.in[6] = true;
    plain_clock = IEC_TIME{1000, 0};
    for (auto _ : state) {
        plain_clock = advance(plain_clock);
        plain_scan(plain);
        benchmark::ClobberMemory();
    }
    state.counters["lamp1"] = plain.out[2];
}

}  // namespace
