// The built shared library, loaded the way a host loads it, driven through
// its exports only: a start, cycles, a stop.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

class SharedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        lib = dlopen(PLC_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    void TearDown() override {
        if (lib != nullptr) dlclose(lib);
    }
    template <class T>
    T *symbol(const char *name) {
        void *p = dlsym(lib, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<T *>(p);
    }
    void *lib = nullptr;
};

TEST_F(SharedLibrary, StartsRunsCyclesAndStopsThroughItsExports) {
    auto start = symbol<int(int, char **)>("startPLC");
    auto stop = symbol<int()>("stopPLC");
    auto force_save = symbol<int()>("ForceSaveRetainReq");
    auto tick = symbol<uint32_t>("__tick");
    auto period = symbol<uint64_t>("common_ticktime__");
    ASSERT_TRUE(start && stop && force_save && tick && period);
    EXPECT_EQ(*period, 20000000u);

    auto read_tick = [tick] { return std::atomic_ref<uint32_t>(*tick).load(); };
    const uint32_t before = read_tick();
    ASSERT_EQ(start(0, nullptr), 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_tick() - before < 3 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(read_tick() - before, 3u) << "cycles ran";
    EXPECT_EQ(force_save(), 0) << "not shutting down yet";
    EXPECT_EQ(stop(), 1);
    EXPECT_EQ(force_save(), 0) << "the final cycle is over";
    const uint32_t after = read_tick();
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(read_tick(), after);
}

// Each test loads the library afresh (TearDown unloads it).
TEST_F(SharedLibrary, RunBeforeInitDoesNothing) {
    auto run = symbol<void()>("__run");
    auto tick = symbol<uint32_t>("__tick");
    ASSERT_TRUE(run && tick);
    ASSERT_EQ(*tick, 0u) << "a fresh load";
    run();
    run();
    EXPECT_EQ(*tick, 0u) << "no cycle before __init";
}

// Unloading the library while its scan thread runs stops the scan first:
// the host goes on, and a new load starts again.
TEST_F(SharedLibrary, UnloadingWhileRunningStopsTheScanFirst) {
    auto start = symbol<int(int, char **)>("startPLC");
    auto tick = symbol<uint32_t>("__tick");
    ASSERT_TRUE(start && tick);
    ASSERT_EQ(start(0, nullptr), 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::atomic_ref<uint32_t>(*tick).load() < 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(dlclose(lib), 0);
    lib = nullptr;
    EXPECT_EQ(dlopen(PLC_SHARED_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "unloaded";
    // A scan thread left running would now run unmapped code.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    lib = dlopen(PLC_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto start2 = symbol<int(int, char **)>("startPLC");
    auto stop2 = symbol<int()>("stopPLC");
    ASSERT_TRUE(start2 && stop2);
    EXPECT_EQ(start2(0, nullptr), 0);
    EXPECT_EQ(stop2(), 1);
}

}  // namespace
#endif
