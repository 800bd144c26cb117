// The scan cycle allocates nothing: this binary counts every allocation
// (operator new always; malloc and its kin too where the C library lets a
// program replace them and no sanitizer owns them) while the conveyor runs
// 1,000 cycles on its scan thread with every row traced and some forced.
// Nothing else allocates meanwhile: the test thread only sleeps, and the
// host debug thread only waits and gives traces back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "conveyor_plc.h"
#include "runtime/plc_runtime.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
void count() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
void *checked(void *p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void *operator new(std::size_t n) {
    count();
    return checked(std::malloc(n != 0 ? n : 1));
}
void *operator new[](std::size_t n) {
    count();
    return checked(std::malloc(n != 0 ? n : 1));
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    count();
    return std::malloc(n != 0 ? n : 1);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    count();
    return std::malloc(n != 0 ? n : 1);
}
// Out of line, so that the compiler does not pair an inlined new with free.
[[gnu::noinline]] void operator delete(void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

#if defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#    define PLC_SANITIZED 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define PLC_SANITIZED 1
#endif

#if defined(__GLIBC__) && !defined(PLC_SANITIZED) && !defined(_WIN32)
#  define PLC_COUNTS_MALLOC 1
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *malloc(std::size_t n) {
    count();
    return __libc_malloc(n);
}
void *calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}
void *realloc(void *p, std::size_t n) {
    count();
    return __libc_realloc(p, n);
}
}
#endif

namespace {

std::atomic<uint32_t> traces_read{0};

TEST(ScanAllocation, NoAllocationOver1000CyclesWithEveryRowTracedAndSomeForced) {
#ifdef PLC_COUNTS_MALLOC
    // The counter itself sees malloc.
    counting = true;
    // Through a volatile, so that the compiler cannot drop the malloc and
    // free pair (clang does).
    void *volatile probe = std::malloc(16);
    counting = false;
    std::free(probe);
    ASSERT_EQ(allocations.exchange(0), 1);
#endif
    const uint64_t saved_period = common_ticktime__;
    common_ticktime__ = 1000000;  // 1 ms
    ASSERT_EQ(startPLC(0, nullptr), 0);
    std::thread reader([] {
        uint32_t tick, size;
        void *buffer;
        while (GetDebugData(&tick, &size, &buffer) == 0) {
            traces_read.fetch_add(1, std::memory_order_relaxed);
            FreeDebugData();
        }
    });

    uint8_t on = 1;
    IEC_TIME pt = {0, 400000000};
    suspendDebug(0);
    ResetDebugVariables();
    for (uint32_t i = 0; i < 44; ++i) ASSERT_EQ(RegisterDebugVariable(i, nullptr), 0);
    ASSERT_EQ(RegisterDebugVariable(5, &on), 0);
    ASSERT_EQ(RegisterDebugVariable(1, &on), 0);
    ASSERT_EQ(RegisterDebugVariable(20, &pt), 0);
    resumeDebug();

    auto wait_cycles = [](uint32_t n) {
        const uint32_t from = plc::tick();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (plc::tick() - from < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return plc::tick() - from >= n;
    };
    ASSERT_TRUE(wait_cycles(20));  // warmed up: the forces are in, traces flow

    const uint32_t traces_before = traces_read.load();
    counting = true;
    const bool ran = wait_cycles(1000);
    counting = false;
    EXPECT_TRUE(ran);
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_GT(traces_read.load(), traces_before) << "the cycles published their traces";

    stopPLC();
    reader.join();
    suspendDebug(1);
    ResetDebugVariables();
    common_ticktime__ = saved_period;
}

}  // namespace
