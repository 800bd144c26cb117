// One whole scan (__run) of the conveyor through the shared library, loaded
// as a host loads it: the calls between the library's parts and its data
// are reached as they are in the library, not as in the benchmarks that link
// the parts into the program. No scan thread runs and the semaphores are not
// created (null handles, as after __init alone), so that the cycles are the
// benchmark's own; compare with BM_Run of application_bench.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "conveyor_plc.h"

namespace {

struct library {
    void *handle = nullptr;
    int (*init)(int, char **) = nullptr;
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
        run = find<void (*)()>("__run");
        current_time = find<IEC_TIME *>("__CURRENT_TIME");
        inputs = find<INTERFACEIN *>("RES0__INSTANCE0");
        outputs = find<INTERFACEOUT *>("RES0__INSTANCE4");
    }
};

// The clock of the cycle, 20 ms on per scan; no other thread reads it here.
void advance(IEC_TIME &t) {
    t.tv_nsec += 20000000;
    if (t.tv_nsec >= 1000000000) {
        t.tv_nsec -= 1000000000;
        t.tv_sec += 1;
    }
}

void BM_RunSharedLibrary(benchmark::State &state) {
    static library lib;
    lib.init(0, nullptr);
    // Drive 1 requested and inhibited (its lamp flashes), drive 2 running.
    lib.inputs->INPUT_05.value = 1;
    lib.inputs->INPUT_01.value = 1;
    lib.inputs->INPUT_06.value = 1;
    *lib.current_time = IEC_TIME{1000, 0};
    for (auto _ : state) {
        advance(*lib.current_time);
        lib.run();
        benchmark::ClobberMemory();
    }
    state.counters["lamp1"] = lib.outputs->OUTPUT_02.value;
    lib.cleanup();
}
BENCHMARK(BM_RunSharedLibrary);

}  // namespace

BENCHMARK_MAIN();
