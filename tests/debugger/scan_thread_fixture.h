// scan_thread_fixture.h - the conveyor running on its real scan thread
// (startPLC, a short period), with a host debug thread that blocks in
// GetDebugData and records every trace it receives. Tests wait for outcomes
// with generous time limits and never assert durations.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "debug_fixture.h"
#include "runtime/plc_runtime.h"

namespace debug_test {

inline constexpr auto patience = std::chrono::seconds(30);

class trace_collector {
public:
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    // Stop giving traces back: the next one received stays with the host.
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(m_);
        hold_ = on;
    }

    // Waits until pred holds over the traces received so far.
    bool wait_for(const std::function<bool(const std::vector<trace> &)> &pred) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, patience, [&] { return pred(traces_); });
    }
    std::vector<trace> traces() {
        std::lock_guard<std::mutex> lock(m_);
        return traces_;
    }
    int final_result() {
        std::lock_guard<std::mutex> lock(m_);
        return final_result_;
    }

private:
    void run() {
        for (;;) {
            uint32_t tick = 0, size = 0;
            void *buffer = nullptr;
            const int result = GetDebugData(&tick, &size, &buffer);
            if (result != 0) {
                std::lock_guard<std::mutex> lock(m_);
                final_result_ = result;
                cv_.notify_all();
                return;
            }
            const auto *bytes = static_cast<const uint8_t *>(buffer);
            bool keep;
            {
                std::lock_guard<std::mutex> lock(m_);
                traces_.push_back(trace{tick, std::vector<uint8_t>(bytes, bytes + size)});
                keep = hold_;
            }
            cv_.notify_all();
            if (!keep) FreeDebugData();
        }
    }

    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<trace> traces_;
    bool hold_ = false;
    int final_result_ = -1;
};

class ScanThread : public testing::Test {
protected:
    void SetUp() override {
        saved_period_ = common_ticktime__;
        common_ticktime__ = 2000000;  // 2 ms
        std::memset(&RES0__INSTANCE0, 0, sizeof RES0__INSTANCE0);
        std::memset(&RES0__INSTANCE3, 0, sizeof RES0__INSTANCE3);
        std::memset(&RES0__INSTANCE4, 0, sizeof RES0__INSTANCE4);
        ASSERT_EQ(startPLC(0, nullptr), 0);
        collector_.start();
    }
    void TearDown() override {
        stopPLC();
        collector_.join();
        suspendDebug(1);  // semaphores closed: only the switch changes
        ResetDebugVariables();
        common_ticktime__ = saved_period_;
    }

    // Waits until the scan has run n more cycles.
    static bool cycles_pass(uint32_t n) {
        const uint32_t from = plc::tick();
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (plc::tick() - from < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Traces BLINK_TIMER.T_NOW, which changes every cycle, and keeps the
    // first trace that the host takes: the collector holds it, unfreed.
    void hold_a_trace_of_t_now() {
        suspendDebug(0);
        ResetDebugVariables();
        ASSERT_EQ(RegisterDebugVariable(25, nullptr), 0);
        collector_.hold(true);
        resumeDebug();
        ASSERT_TRUE(collector_.wait_for([](const std::vector<trace> &ts) { return !ts.empty(); }));
    }

    trace_collector collector_;
    uint64_t saved_period_ = 0;
};

}  // namespace debug_test
