// One whole scan (__run) of the conveyor through the shared library, loaded
// as a host loads it: the calls between the library's parts and its data
// are reached as they are in the library, not as in the benchmarks that link
// the parts into the program. No scan thread runs and the semaphores are not
// created (null handles, as after __init alone), so that the cycles are the
// benchmark's own. BM_PlainScan runs the same logic as plain C++ in the same
// program run: the ratio of the two is the price of the generated code and
// the runtime's cycle.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conveyor_plc.h"
#include "plain_conveyor.h"

namespace {

struct library {
    void *handle = nullptr;
    int (*init)(int, char **) = nullptr;
    int (*suspend)(int) = nullptr;
    void (*resume)() = nullptr;
    void (*reset)() = nullptr;
    int (*reg)(uint32_t, void *) = nullptr;
    void (*cleanup)() = nullptr;
    void (*run)() = nullptr;
    IEC_TIME *current_time = nullptr;
    INTERFACEIN *inputs = nullptr;
    INTERFACEOUT *outputs = nullptr;

    template <class T>
    T find(const char *name) {
        void *p = dlsym(handle, name);
        if (p == nullptr) {
            std::fprintf(stderr, "%s lacks %s\n", PLC_SHARED_LIBRARY, name);
            std::exit(1);
        }
        return reinterpret_cast<T>(p);
    }

    library() {
        handle = dlopen(PLC_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", PLC_SHARED_LIBRARY, dlerror());
            std::exit(1);
        }
        init = find<int (*)(int, char **)>("__init");
        cleanup = find<void (*)()>("__cleanup");
        suspend = find<int (*)(int)>("suspendDebug");
        resume = find<void (*)()>("resumeDebug");
        reset = find<void (*)()>("ResetDebugVariables");
        reg = find<int (*)(uint32_t, void *)>("RegisterDebugVariable");
        run = find<void (*)()>("__run");
        current_time = find<IEC_TIME *>("__CURRENT_TIME");
        inputs = find<INTERFACEIN *>("RES0__INSTANCE0");
        outputs = find<INTERFACEOUT *>("RES0__INSTANCE4");
    }
};

BENCHMARK(BM_PlainScan);

library &lib() {
    static library l;
    return l;
}

// Nothing forced and the debugger idle (range 0), or INPUT_05 forced TRUE
// through the debugger (range 1).
void BM_RunSharedLibrary(benchmark::State &state) {
    library &lib = ::lib();
    lib.init(0, nullptr);
    static uint8_t on = 1;
    if (state.range(0) == 1) {
        lib.suspend(0);
        lib.reset();
        lib.reg(5, &on);
        lib.resume();
    }
    // Drive 1 requested and inhibited (its lamp flashes), drive 2 running.
    lib.inputs->INPUT_05.value = 1;
    lib.inputs->INPUT_01.value = 1;
    lib.inputs->INPUT_06.value = 1;
    *lib.current_time = IEC_TIME{1000, 0};
    for (auto _ : state) {
        *lib.current_time = advance(*lib.current_time);
        lib.run();
        benchmark::ClobberMemory();
    }
    state.counters["lamp1"] = lib.outputs->OUTPUT_02.value;
    if (state.range(0) == 1) {
        lib.suspend(0);
        lib.reset();
        lib.resume();
    }
    lib.cleanup();
}
BENCHMARK(BM_RunSharedLibrary)->ArgName("forced")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
