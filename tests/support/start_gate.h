// start_gate.h - a start line for a test's threads: each arrives, then
// waits (yielding) until all have arrived, so that they start together.
//
// In place of std::latch and std::atomic::wait: the 32-bit MinGW libstdc++
// waits for those on a pool of condition variables and can miss the wake-up,
// which left one thread of a suite asleep for ever under Wine.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace plc_test {

class StartGate {
public:
    explicit StartGate(std::ptrdiff_t count) : left_(count) {}
    StartGate(const StartGate &) = delete;
    StartGate &operator=(const StartGate &) = delete;

    void arrive_and_wait() {
        left_.fetch_sub(1, std::memory_order_acq_rel);
        while (left_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    }

private:
    std::atomic<std::ptrdiff_t> left_;
};

// Waits, yielding, until flag is true.
inline void wait_until_set(const std::atomic<bool> &flag) {
    while (!flag.load(std::memory_order_acquire)) std::this_thread::yield();
}

}  // namespace plc_test
