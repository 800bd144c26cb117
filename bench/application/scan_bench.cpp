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

#include <atomic>
#include <cstring>

#include "conveyor_plc.h"
#include "iec/cells.h"
#include "platform/platform.h"
#include "runtime/plc_runtime.h"
#include "plain_conveyor.h"

namespace {

// Drive 1 requested and inhibited (its lamp flashes), drive 2 running.
void set_inputs() {
    RES0__INSTANCE0.INPUT_05.value = 1;
    RES0__INSTANCE0.INPUT_01.value = 1;
    RES0__INSTANCE0.INPUT_06.value = 1;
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

// Runs the cycles with the given registrations made through the debugger,
// all released afterwards; with trace, each trace is returned at once.
template <class Register>
void run_registered(benchmark::State &state, bool trace, Register register_all) {
    started_semaphores sems;
    __init(0, nullptr);
    suspendDebug(0);
    ResetDebugVariables();
    register_all();
    resumeDebug();
    set_inputs();
    run_loop(state, trace);
    suspendDebug(0);
    ResetDebugVariables();
    resumeDebug();
    suspendDebug(1);
    __cleanup();
}

// The semaphores of a started runtime, the fifteen output points traced.
void BM_RunStartedTracing(benchmark::State &state) {
    run_registered(state, true, [] {
        for (uint32_t row = 29; row <= 43; ++row) RegisterDebugVariable(row, nullptr);
    });
}

// __run with the first n debug variables traced (1, 8, all 44).
void BM_RunStartedTracingN(benchmark::State &state) {
    run_registered(state, true, [&state] {
        for (int64_t row = 0; row < state.range(0); ++row) RegisterDebugVariable(static_cast<uint32_t>(row), nullptr);
    });
}

// __run with one variable forced (INPUT_05 TRUE): every cycle runs the
// force-checked programs. Debugging stays on, nothing is traced.
void BM_RunStartedOneForced(benchmark::State &state) {
    static uint8_t on = 1;
    run_registered(state, false, [] { RegisterDebugVariable(5, &on); });
}

// Each per-cycle step of __run alone, with a started runtime's semaphores
// and debugging off, so that a step that costs more than it needs shows.
void tick_step() { std::atomic_ref<uint32_t>(__tick).store(plc::tick() + 1, std::memory_order_release); }
void clock_step() {
    IEC_TIME now;
    PLC_GetTime(&now);
    benchmark::DoNotOptimize(now);
}
void retain_step() {
    InValidateRetainBuffer();
    benchmark::DoNotOptimize(ValidateRetainBuffer());
}
void python_lock_step() {
    __retrieve_py_ext();
    __publish_py_ext();
}

template <void (*Step)()>
void BM_Step(benchmark::State &state) {
    started_semaphores sems;
    __init(0, nullptr);
    suspendDebug(1);
    for (auto _ : state) {
        Step();
        benchmark::ClobberMemory();
    }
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
BENCHMARK(BM_RunStartedTracingN)->Arg(1)->Arg(8)->Arg(44);
BENCHMARK(BM_RunStartedOneForced);
BENCHMARK_TEMPLATE(BM_Step, tick_step);
BENCHMARK_TEMPLATE(BM_Step, clock_step);
BENCHMARK_TEMPLATE(BM_Step, __retrieve_debug);
BENCHMARK_TEMPLATE(BM_Step, __publish_debug);
BENCHMARK_TEMPLATE(BM_Step, python_lock_step);
BENCHMARK_TEMPLATE(BM_Step, __publish_py_ext);
BENCHMARK_TEMPLATE(BM_Step, retain_step);

BENCHMARK_MAIN();
