// A host that drives the cycles itself, without startPLC and so without any
// semaphore: __init, then for each cycle __CURRENT_TIME and __run. It reads
// each cycle's trace with GetDebugData, which never blocks then.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "debug_fixture.h"
#include "runtime/plc_runtime.h"

namespace {

using namespace debug_test;

uint8_t on = 1;
uint8_t off = 0;

class HostDriven : public testing::Test {
protected:
    void SetUp() override {
        clear_flags();
        for (plc_handle *h : {&debug_sem, &debug_wait_sem, &python_sem, &python_wait_sem}) ASSERT_EQ(*h, nullptr);
        ASSERT_EQ(__init(0, nullptr), 0);
    }
    void TearDown() override {
        FreeDebugData();
        suspendDebug(0);
        ResetDebugVariables();
        resumeDebug();
        __cleanup();
        clear_flags();
    }
    static void clear_flags() {
        std::memset(&RES0__INSTANCE0, 0, sizeof RES0__INSTANCE0);
        std::memset(&RES0__INSTANCE3, 0, sizeof RES0__INSTANCE3);
        std::memset(&RES0__INSTANCE4, 0, sizeof RES0__INSTANCE4);
    }
    static void configure(uint8_t *input) {
        suspendDebug(0);
        ResetDebugVariables();
        ASSERT_EQ(RegisterDebugVariable(5, input), 0);     // INPUT_05
        ASSERT_EQ(RegisterDebugVariable(29, nullptr), 0);  // OUTPUT_00
        ASSERT_EQ(RegisterDebugVariable(31, nullptr), 0);  // OUTPUT_02
        resumeDebug();
    }
    // One cycle, 20 ms after the last.
    void cycle() {
        now_ms_ += 20;
        __CURRENT_TIME = IEC_TIME{static_cast<int32_t>(now_ms_ / 1000), static_cast<int32_t>(now_ms_ % 1000 * 1000000)};
        __run();
    }
    int64_t now_ms_ = 0;
};

struct got {
    int result;
    uint32_t tick;
    std::vector<uint8_t> bytes;
};

got get_debug_data() {
    got g{0, 0, {}};
    uint32_t size = 0;
    void *buffer = nullptr;
    g.result = GetDebugData(&g.tick, &size, &buffer);
    if (g.result == 0) {
        EXPECT_EQ(buffer, static_cast<void *>(trace_buffer));
        g.bytes.assign(trace_buffer, trace_buffer + size);
    }
    return g;
}

TEST_F(HostDriven, EachCycleIsTracedWithTheOutputsOfItsForces) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        uint8_t *input = round % 2 == 0 ? &on : &off;
        configure(input);
        for (int i = 0; i < 3; ++i) {
            cycle();
            const got g = get_debug_data();
            ASSERT_EQ(g.result, 0) << "cycle " << i;
            EXPECT_EQ(g.tick, plc::tick());
            EXPECT_EQ(g.bytes, std::vector<uint8_t>(3, *input)) << "cycle " << i;
            FreeDebugData();
        }
    }
}

TEST_F(HostDriven, NoTraceReadyIsAFailureAtOnce) {
    configure(&on);
    EXPECT_NE(get_debug_data().result, 0) << "no cycle ran yet";
    cycle();
    const got first = get_debug_data();
    ASSERT_EQ(first.result, 0);
    // Held: the same trace again, and no cycle publishes over it.
    cycle();
    const got again = get_debug_data();
    ASSERT_EQ(again.result, 0);
    EXPECT_EQ(again.tick, first.tick);
    FreeDebugData();
    EXPECT_NE(get_debug_data().result, 0) << "given back, and no cycle since";
    suspendDebug(1);
    cycle();
    EXPECT_NE(get_debug_data().result, 0) << "debugging off: nothing published";
}

// A control thread configures again and again while the host's cycle thread
// runs cycles: the changes land between two cycles only, so every trace
// shows the drive output and the lamp that its own input gives. (With no
// debug section to hold, a configuration may land in parts, a reset before
// the registrations that follow it, each part whole.)
TEST_F(HostDriven, RegistrationsFromAnotherThreadLandBetweenCycles) {
    configure(&off);
    std::atomic<bool> done{false};
    std::thread control([&] {
        for (int i = 0; i < 300; ++i) {
            configure(i % 2 == 0 ? &on : &off);
            std::this_thread::yield();
        }
        done.store(true);
    });
    int traces = 0;
    for (int i = 0; i < 200000 && !(done.load() && traces > 0); ++i) {
        cycle();
        const got g = get_debug_data();
        if (g.result != 0) continue;
        ++traces;
        ASSERT_LE(g.bytes.size(), 3u);
        for (uint8_t b : g.bytes)
            ASSERT_EQ(b, g.bytes[0]) << "input, drive output and lamp of one cycle, tick " << g.tick;
        FreeDebugData();
    }
    control.join();
    EXPECT_GT(traces, 0);
}

}  // namespace
