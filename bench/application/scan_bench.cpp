// One scan of the conveyor application, through the cells and force tests
// of the generated code, beside the same logic written as plain C++ without
// cells or force tests. The clock advances 20 ms per scan in both, so the
// blinker runs through all of its phases.
//
// The whole scan (__run) is measured three ways: without the semaphores
// (null handles, as after __init alone: every try-take fails at once), with
// the four semaphores that startPLC creates and debugging off (what a
// started runtime does while no host traces), and with the host tracing the
// fifteen output points and returning each trace at once.
#include <benchmark/benchmark.h>

#include <cstring>

#include "conveyor_plc.h"
#include "iec/cells.h"
#include "platform/platform.h"
#include "runtime/plc_runtime.h"

namespace {

// ---- the same logic, plain -------------------------------------------------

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

// Drive 1 requested and inhibited (its lamp flashes), drive 2 running.
void set_inputs() {
    RES0__INSTANCE0.INPUT_05.value = 1;
    RES0__INSTANCE0.INPUT_01.value = 1;
    RES0__INSTANCE0.INPUT_06.value = 1;
    plain.in[5] = plain.in[1] = plain.in[6] = true;
}

void BM_PlainScan(benchmark::State &state) {
    std::memset(&plain, 0, sizeof plain);
    set_inputs();
    plain_clock = IEC_TIME{1000, 0};
    for (auto _ : state) {
        plain_clock = advance(plain_clock);
        plain_scan(plain);
        benchmark::ClobberMemory();
    }
    state.counters["lamp1"] = plain.out[2];
}

// config_run__: the resource and its five programs.
void BM_ConfigRun(benchmark::State &state) {
    config_init__();
    set_inputs();
    IEC_TIME now{1000, 0};
    uint32_t tick = 0;
    for (auto _ : state) {
        now = advance(now);
        plc::set_current_time(now);
        config_run__(++tick);
        benchmark::ClobberMemory();
    }
    state.counters["lamp1"] = RES0__INSTANCE4.OUTPUT_02.value;
}

// The semaphores as startPLC creates them, for as long as a benchmark runs;
// no scan thread is started, the benchmark runs the cycles itself.
struct started_semaphores {
    started_semaphores() {
        debug_sem = plat::sem_create(1);
        debug_wait_sem = plat::sem_create(0);
        python_sem = plat::sem_create(1);
        python_wait_sem = plat::sem_create(0);
    }
    ~started_semaphores() {
        plat::sem_close(debug_wait_sem);
        plat::sem_close(debug_sem);
        plat::sem_close(python_wait_sem);
        plat::sem_close(python_sem);
        debug_sem = debug_wait_sem = python_sem = python_wait_sem = nullptr;
    }
    started_semaphores(const started_semaphores &) = delete;
    started_semaphores &operator=(const started_semaphores &) = delete;
};

// __run: the whole scan cycle of the runtime (tick, Python hand-over,
// configuration, debug publication), without a running scan thread. With
// trace, the host's FreeDebugData follows every cycle, so that each one
// publishes.
void run_loop(benchmark::State &state, bool trace) {
    const uint32_t first_tick = plc::tick();
    IEC_TIME now{1000, 0};
    for (auto _ : state) {
        now = advance(now);
        plc::set_current_time(now);
        __run();
        if (trace) FreeDebugData();
        benchmark::ClobberMemory();
    }
    state.counters["ticks"] = static_cast<double>(plc::tick() - first_tick);
    state.counters["lamp1"] = RES0__INSTANCE4.OUTPUT_02.value;
}

// Null handles: the Python lock and the debug section are never taken.
void BM_Run(benchmark::State &state) {
    __init(0, nullptr);
    set_inputs();
    run_loop(state, false);
    __cleanup();
}

// The semaphores of a started runtime, debugging off.
void BM_RunStarted(benchmark::State &state) {
    started_semaphores sems;
    __init(0, nullptr);
    suspendDebug(1);
    set_inputs();
    run_loop(state, false);
    __cleanup();
}

// The semaphores of a started runtime, the fifteen output points traced.
void BM_RunStartedTracing(benchmark::State &state) {
    started_semaphores sems;
    __init(0, nullptr);
    suspendDebug(0);
    ResetDebugVariables();
    for (int row = 29; row <= 43; ++row) RegisterDebugVariable(row, nullptr);
    resumeDebug();
    set_inputs();
    run_loop(state, true);
    suspendDebug(0);
    ResetDebugVariables();
    resumeDebug();
    suspendDebug(1);
    __cleanup();
}

// The per-cycle hooks of __run alone (Python lock taken and released, debug
// publication step), with the semaphores of a started runtime and debugging
// off: what a scan costs beyond its programs.
void BM_HooksStarted(benchmark::State &state) {
    started_semaphores sems;
    __init(0, nullptr);
    suspendDebug(1);
    for (auto _ : state) {
        __retrieve_py_ext();
        __publish_debug();
        __publish_py_ext();
        benchmark::ClobberMemory();
    }
    __cleanup();
}

}  // namespace

BENCHMARK(BM_PlainScan);
BENCHMARK(BM_ConfigRun);
BENCHMARK(BM_Run);
BENCHMARK(BM_RunStarted);
BENCHMARK(BM_RunStartedTracing);
BENCHMARK(BM_HooksStarted);

BENCHMARK_MAIN();
