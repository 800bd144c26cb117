// The two compare-exchange primitives.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "conveyor_plc.h"
#include "support/start_gate.h"

namespace {

struct cas32_case {
    int32_t word, compared, exchange;
    int32_t word_after;
};

TEST(AtomicCompareExchange, ReplacesOnlyAMatchAndAlwaysReturnsThePriorValue) {
    const cas32_case cases[] = {
        {5, 5, 9, 9},                  // match: replaced
        {5, 4, 9, 5},                  // mismatch: left alone
        {-1, -1, 0, 0},                // all bits set
        {INT32_MIN, INT32_MAX, 1, INT32_MIN},
        {7, 7, 7, 7},                  // replaced by itself
    };
    for (const auto &c : cases) {
        int32_t word = c.word;
        EXPECT_EQ(AtomicCompareExchange(&word, c.compared, c.exchange), c.word) << c.word << "/" << c.compared;
        EXPECT_EQ(word, c.word_after) << c.word << "/" << c.compared;
    }
}

constexpr int64_t halves(uint32_t high, uint32_t low) {
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

struct cas64_case {
    const char *what;
    int64_t word, compared, exchange;
    int64_t word_after;
};

TEST(AtomicCompareExchange64, ComparesBothHalves) {
    const int64_t w = halves(0x11112222, 0x33334444);
    const int64_t x = halves(0xAAAABBBB, 0xCCCCDDDD);
    const cas64_case cases[] = {
        {"both halves match", w, w, x, x},
        {"high half differs only", w, halves(0x11112223, 0x33334444), x, w},
        {"low half differs only", w, halves(0x11112222, 0x33334445), x, w},
        {"both differ", w, halves(0, 0), x, w},
        {"negative values", -1, -1, INT64_MIN, INT64_MIN},
    };
    for (const auto &c : cases) {
        alignas(8) int64_t word = c.word;
        EXPECT_EQ(AtomicCompareExchange64(&word, c.compared, c.exchange), c.word) << c.what;
        EXPECT_EQ(word, c.word_after) << c.what;
    }
}

// Many threads increment one word by compare-exchange loops: the final value
// is the number of successful exchanges, and every success was the only one
// among the callers that expected that old value.
template <class Word, class Cas>
void hammer(Word *word, Cas cas) {
    constexpr int threads = 8;
    constexpr int per_thread = 5000;
    plc_test::StartGate start(threads);
    std::vector<std::thread> pool;
    std::atomic<int64_t> successes{0};
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            start.arrive_and_wait();
            int done = 0;
            Word seen = cas(word, 0, 0);  // an atomic read
            while (done < per_thread) {
                const Word prior = cas(word, seen, seen + 1);
                if (prior == seen) {
                    ++done;
                    seen = seen + 1;
                } else {
                    seen = prior;
                }
            }
            successes += done;
        });
    }
    for (auto &th : pool) th.join();
    EXPECT_EQ(static_cast<int64_t>(cas(word, 0, 0)), int64_t{threads} * per_thread);
    EXPECT_EQ(successes.load(), int64_t{threads} * per_thread);
}

TEST(AtomicCompareExchange, IsAtomicAcrossThreads) {
    alignas(4) int32_t word = 0;
    hammer(&word, AtomicCompareExchange);
}

TEST(AtomicCompareExchange64, IsAtomicAcrossThreadsAcrossTheHalfBoundary) {
    // Starting just below 2^32, every success carries into the high half.
    alignas(8) int64_t word = 0;
    constexpr int64_t base = (int64_t{1} << 32) - 20000;
    word = base;
    auto from_base = [](int64_t *w, int64_t compared, int64_t exchange) {
        return AtomicCompareExchange64(w, compared + base, exchange + base) - base;
    };
    hammer(&word, from_base);
}

TEST(AtomicCompareExchange64, AWordThatIsNotEightByteAlignedIsExchangedUnderTheLock) {
    // The critical section path: it exists from load on, before any start.
    alignas(8) unsigned char storage[16] = {};
    auto *word = reinterpret_cast<int64_t *>(storage + 4);
    hammer(word, AtomicCompareExchange64);
    int64_t value;
    std::memcpy(&value, storage + 4, sizeof value);
    EXPECT_EQ(value, 8 * 5000);
}

}  // namespace
