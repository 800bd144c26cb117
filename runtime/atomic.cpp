// atomic.cpp - the two compare-exchange primitives that the log and the
// debugger build on, and the critical section that the 64-bit one may use.
//
// The 64-bit exchange is a native lock-free compare-exchange wherever the
// word is aligned for it; a word that is not (or a platform without a
// lock-free 64-bit exchange) is exchanged under Atomic64CS instead. A given
// word always takes the same path, since its alignment never changes, so the
// two forms never mix on one word.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "conveyor_plc.h"
#include "platform/platform.h"

extern "C" {
plc_critical_section Atomic64CS;
}

namespace {

// Atomic64CS exists for the whole time the library is loaded: constructed
// before any export can be called, deleted when the library is unloaded.
struct atomic64_cs_lifetime {
    atomic64_cs_lifetime() { plat::cs_init(&Atomic64CS); }
    ~atomic64_cs_lifetime() { plat::cs_delete(&Atomic64CS); }
    atomic64_cs_lifetime(const atomic64_cs_lifetime &) = delete;
    atomic64_cs_lifetime &operator=(const atomic64_cs_lifetime &) = delete;
};

// Constructed before every other static object of the library, so that
// nothing constructed at load time can log ahead of it.
atomic64_cs_lifetime atomic64_cs __attribute__((init_priority(101)));

constexpr bool native_64 = std::atomic_ref<int64_t>::is_always_lock_free;

bool natively_aligned(const int64_t *word) {
    return reinterpret_cast<std::uintptr_t>(word) % std::atomic_ref<int64_t>::required_alignment == 0;
}

int64_t exchange_under_lock(int64_t *word, int64_t compared, int64_t exchange) {
    plat::cs_enter(&Atomic64CS);
    int64_t prior;
    std::memcpy(&prior, word, sizeof prior);
    if (prior == compared) std::memcpy(word, &exchange, sizeof exchange);
    plat::cs_leave(&Atomic64CS);
    return prior;
}

}  // namespace

extern "C" {

int32_t AtomicCompareExchange(int32_t *atomicvar, int32_t compared, int32_t exchange) {
    std::atomic_ref<int32_t> word(*atomicvar);
    word.compare_exchange_strong(compared, exchange, std::memory_order_seq_cst);
    return compared;  // on failure, updated to the word's current value
}

int64_t AtomicCompareExchange64(int64_t *atomicvar, int64_t compared, int64_t exchange) {
    if constexpr (native_64) {
        if (natively_aligned(atomicvar)) {
            std::atomic_ref<int64_t> word(*atomicvar);
            word.compare_exchange_strong(compared, exchange, std::memory_order_seq_cst);
            return compared;
        }
    }
    return exchange_under_lock(atomicvar, compared, exchange);
}

}  // extern "C"
