// plc_run_cycles - loads the shared library as a host does, starts the
// runtime through its exports, lets it run for 2 s, and prints how many
// cycles ran and at what rate; then stops it.
//
//   plc_run_cycles [path/to/libconveyor_plc.so]
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : PLC_SHARED_LIBRARY;
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    auto start = reinterpret_cast<int (*)(int, char **)>(dlsym(lib, "startPLC"));
    auto stop = reinterpret_cast<int (*)()>(dlsym(lib, "stopPLC"));
    auto tick = static_cast<uint32_t *>(dlsym(lib, "__tick"));
    auto period = static_cast<uint64_t *>(dlsym(lib, "common_ticktime__"));
    if (start == nullptr || stop == nullptr || tick == nullptr || period == nullptr) {
        std::fprintf(stderr, "%s lacks an export: %s\n", path, dlerror());
        return 1;
    }
    auto read_tick = [tick] { return std::atomic_ref<uint32_t>(*tick).load(); };

    const uint32_t first = read_tick();
    const auto began = std::chrono::steady_clock::now();
    if (start(0, nullptr) != 0) {
        std::fprintf(stderr, "startPLC failed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint32_t last = read_tick();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const int stopped = stop();

    const uint32_t cycles = last - first;
    std::printf("%u cycles in %.3f s: %.1f cycles/s (period %.1f ms: %.1f cycles expected); stopPLC returned %d\n",
                cycles, seconds, cycles / seconds, static_cast<double>(*period) / 1e6,
                seconds * 1e9 / static_cast<double>(*period), stopped);
    dlclose(lib);
    return 0;
}
