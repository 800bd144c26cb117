// The debugger end to end through the exports: the conveyor on its real scan
// thread, a host thread blocked in GetDebugData, the control thread
// configuring with suspendDebug / resumeDebug.
#include <gtest/gtest.h>

#include "scan_thread_fixture.h"

namespace {

using namespace debug_test;

uint8_t on = 1;

TEST_F(ScanThread, ForcedInputIsTracedOnTheDriveOutput) {
    suspendDebug(0);
    ResetDebugVariables();
    ASSERT_EQ(RegisterDebugVariable(5, &on), 0);       // INPUT_05
    ASSERT_EQ(RegisterDebugVariable(29, nullptr), 0);  // OUTPUT_00
    resumeDebug();
    EXPECT_TRUE(collector_.wait_for([](const std::vector<trace> &ts) {
        return !ts.empty() && ts.back().bytes == (std::vector<uint8_t>{1, 1});  // INPUT_05, OUTPUT_00
    }));
}

TEST_F(ScanThread, NoPublicationUntilTheHostFreesTheTrace) {
    ASSERT_NO_FATAL_FAILURE(hold_a_trace_of_t_now());
    const trace held = collector_.traces().front();
    ASSERT_EQ(held.bytes.size(), 8u);

    ASSERT_TRUE(cycles_pass(20));
    EXPECT_EQ(collector_.traces().size(), 1u) << "no trace is handed over while one is held";
    EXPECT_EQ(std::memcmp(trace_buffer, held.bytes.data(), 8), 0) << "the held buffer is not rewritten";

    collector_.hold(false);
    const uint32_t tick_at_free = plc::tick();
    FreeDebugData();
    ASSERT_TRUE(collector_.wait_for([](const std::vector<trace> &ts) { return ts.size() >= 2; }));
    EXPECT_GE(collector_.traces()[1].tick, tick_at_free);
}

// A registration that fails (here the 1025th trace entry) undoes the lists
// but leaves the held trace to the host: the scan thread does not write the
// buffer while the host reads it, and the host's FreeDebugData gives back
// the trace it read.
TEST_F(ScanThread, FailedRegistrationLeavesTheHeldTraceToTheHost) {
    ASSERT_NO_FATAL_FAILURE(hold_a_trace_of_t_now());
    const trace held = collector_.traces().front();

    suspendDebug(0);
    for (int i = 1; i < 1024; ++i) ASSERT_EQ(RegisterDebugVariable(25, nullptr), 0);
    ASSERT_EQ(RegisterDebugVariable(25, nullptr), 1);
    ASSERT_EQ(RegisterDebugVariable(25, nullptr), 0);
    resumeDebug();
    ASSERT_TRUE(cycles_pass(20));
    EXPECT_EQ(collector_.traces().size(), 1u) << "no trace is handed over while one is held";
    EXPECT_EQ(std::memcmp(trace_buffer, held.bytes.data(), 8), 0) << "the held buffer is not rewritten";

    collector_.hold(false);
    FreeDebugData();
    ASSERT_TRUE(collector_.wait_for([](const std::vector<trace> &ts) { return ts.size() >= 2; }));
    EXPECT_EQ(collector_.traces()[1].bytes.size(), 8u) << "the registration after the failure";
}

TEST_F(ScanThread, SuspendStopsPublicationAndResumeRestartsIt) {
    suspendDebug(0);
    ResetDebugVariables();
    ASSERT_EQ(RegisterDebugVariable(29, nullptr), 0);
    resumeDebug();
    ASSERT_TRUE(collector_.wait_for([](const std::vector<trace> &ts) { return ts.size() >= 3; }));

    suspendDebug(1);
    const uint32_t suspended_at = plc::tick();
    ASSERT_TRUE(cycles_pass(20));
    for (const trace &t : collector_.traces()) EXPECT_LE(t.tick, suspended_at);

    suspendDebug(0);
    resumeDebug();
    EXPECT_TRUE(collector_.wait_for([&](const std::vector<trace> &ts) {
        return !ts.empty() && ts.back().tick > suspended_at + 20;
    }));
}

// The host keeps the first trace, so no later cycle (the final one included)
// hands one over: the debug thread is left waiting until the stop wakes it.
TEST_F(ScanThread, StopWakesTheWaitingDebugThreadWithAnEmptyTrace) {
    collector_.hold(true);
    suspendDebug(0);
    ResetDebugVariables();
    ASSERT_EQ(RegisterDebugVariable(20, nullptr), 0);
    resumeDebug();
    ASSERT_TRUE(collector_.wait_for([](const std::vector<trace> &ts) { return !ts.empty(); }));
    ASSERT_TRUE(cycles_pass(50));  // the debug thread is back in GetDebugData
    stopPLC();
    collector_.join();
    const std::vector<trace> ts = collector_.traces();
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_EQ(ts.front().bytes.size(), 8u);
    EXPECT_TRUE(ts.back().bytes.empty()) << "woken by the stop with result 0 and size 0";
    EXPECT_EQ(collector_.final_result(), 1) << "then the closed semaphore ends the wait";
}

// A host thread configures again and again, always forcing the timer preset,
// while the scan runs: the programs never see the preset unforced or half
// written, every trace shows one of the forced presets, and the last force
// is in the first trace after it.
TEST_F(ScanThread, ReRegisteringForcesWhileScanningNeverShowsAHalfConfiguration) {
    const IEC_TIME presets[2] = {{0, 300000000}, {2, 500000000}};
    uint32_t looping_from = 0;
    std::thread control([&] {
        for (int i = 0; i < 400; ++i) {
            suspendDebug(0);
            if (i == 0) looping_from = plc::tick();
            ResetDebugVariables();
            IEC_TIME pt = presets[i % 2];
            ASSERT_EQ(RegisterDebugVariable(20, &pt), 0);  // BLINK_TIMER.PT
            ASSERT_EQ(RegisterDebugVariable(20, nullptr), 0);
            ASSERT_EQ(RegisterDebugVariable(22, nullptr), 0);  // BLINK_TIMER.ET
            resumeDebug();
            if (i % 8 == 0) std::this_thread::yield();
        }
    });
    control.join();

    IEC_TIME last = {7, 0};
    suspendDebug(0);
    const uint32_t configured_at = plc::tick();
    ResetDebugVariables();
    ASSERT_EQ(RegisterDebugVariable(20, &last), 0);
    ASSERT_EQ(RegisterDebugVariable(20, nullptr), 0);
    ASSERT_EQ(RegisterDebugVariable(22, nullptr), 0);
    resumeDebug();
    ASSERT_TRUE(collector_.wait_for([&](const std::vector<trace> &ts) {
        return !ts.empty() && ts.back().tick > configured_at + 2;
    }));

    bool first_after = true;
    for (const trace &t : collector_.traces()) {
        if (t.tick <= looping_from) continue;
        ASSERT_EQ(t.bytes.size(), 24u);
        IEC_TIME pt;
        std::memcpy(&pt, t.bytes.data(), sizeof pt);
        if (t.tick > configured_at) {
            EXPECT_EQ(pt.tv_sec, 7) << (first_after ? "the last force is in the next published cycle" : "");
            EXPECT_EQ(pt.tv_nsec, 0);
            first_after = false;
        } else {
            const bool forced_preset = (pt.tv_sec == 0 && pt.tv_nsec == 300000000) ||
                                       (pt.tv_sec == 2 && pt.tv_nsec == 500000000) ||
                                       (pt.tv_sec == 7 && pt.tv_nsec == 0);
            EXPECT_TRUE(forced_preset) << pt.tv_sec << " s " << pt.tv_nsec << " ns at tick " << t.tick;
        }
    }
    const IEC_TIME now_pt = RES0__INSTANCE3.BLINK_TIMER.PT.value;
    EXPECT_EQ(now_pt.tv_sec, 7);
}

// The first trace after each resumeDebug already shows the outputs computed
// from the new forces: registrations reach the cells before the programs of
// a cycle, never between its programs and its publication. Every cycle
// after the tick read under the section applies the new configuration
// before it publishes, so its trace is the first one to look at.
TEST_F(ScanThread, FirstTraceAfterEachForceShowsTheOutputsOfThatForce) {
    uint8_t off = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        uint8_t *input = round % 2 == 0 ? &on : &off;
        suspendDebug(0);
        ResetDebugVariables();
        ASSERT_EQ(RegisterDebugVariable(5, input), 0);     // INPUT_05
        ASSERT_EQ(RegisterDebugVariable(29, nullptr), 0);  // OUTPUT_00: drive 1
        ASSERT_EQ(RegisterDebugVariable(31, nullptr), 0);  // OUTPUT_02: lamp 1
        const uint32_t configured_at = plc::tick();
        resumeDebug();
        const auto first_after = [&](const std::vector<trace> &ts) -> const trace * {
            for (const trace &t : ts)
                if (t.tick > configured_at) return &t;
            return nullptr;
        };
        ASSERT_TRUE(collector_.wait_for([&](const std::vector<trace> &ts) { return first_after(ts) != nullptr; }));
        const std::vector<trace> ts = collector_.traces();
        const std::vector<uint8_t> expected(3, *input);
        EXPECT_EQ(first_after(ts)->bytes, expected) << "tick " << first_after(ts)->tick;
    }
}

// A force left in place across a stop and a start is released by the start:
// the new run begins with no force, and the drive output follows its input
// again once the host forces that.
TEST_F(ScanThread, AStartReleasesTheForcesOfTheRunBefore) {
    suspendDebug(0);
    ResetDebugVariables();
    ASSERT_EQ(RegisterDebugVariable(29, &on), 0);  // OUTPUT_00 forced TRUE
    resumeDebug();
    ASSERT_TRUE(collector_.wait_for([](const std::vector<trace> &ts) {
        return !ts.empty() && ts.back().bytes == std::vector<uint8_t>{1};
    }));
    stopPLC();
    collector_.join();
    RES0__INSTANCE4.OUTPUT_00.flags |= PLC_FLAG_RETAIN;  // not the debugger's: kept

    ASSERT_EQ(startPLC(0, nullptr), 0);
    collector_.start();
    EXPECT_EQ(RES0__INSTANCE4.OUTPUT_00.flags, PLC_FLAG_RETAIN) << "force released, retain flag kept";
    suspendDebug(0);
    ResetDebugVariables();
    ASSERT_EQ(RegisterDebugVariable(5, &on), 0);
    ASSERT_EQ(RegisterDebugVariable(29, nullptr), 0);
    const uint32_t configured_at = plc::tick();
    resumeDebug();
    ASSERT_TRUE(collector_.wait_for([&](const std::vector<trace> &ts) {
        return !ts.empty() && ts.back().tick > configured_at;
    }));
    for (const trace &t : collector_.traces()) {
        if (t.tick > configured_at) {
            EXPECT_EQ(t.bytes, (std::vector<uint8_t>{1, 1})) << "tick " << t.tick;
        }
    }
    suspendDebug(0);
    ResetDebugVariables();
    resumeDebug();
    ASSERT_TRUE(cycles_pass(2));
    // The scan thread reads the flags bytes every cycle: the retain flag is
    // taken back once it has ended.
    stopPLC();
    collector_.join();
    RES0__INSTANCE4.OUTPUT_00.flags = 0;
}

// After a real run the host may drive cycles itself: the force registered
// before the first cycle reaches the drive output in that cycle, and the
// cycle's trace is there at once.
TEST_F(ScanThread, AfterAStopAHostDrivingCyclesGetsItsForcesAndTraces) {
    stopPLC();
    collector_.join();
    EXPECT_EQ(PLC_thread, nullptr);
    ASSERT_EQ(__init(0, nullptr), 0);
    suspendDebug(0);
    ResetDebugVariables();
    ASSERT_EQ(RegisterDebugVariable(5, &on), 0);
    ASSERT_EQ(RegisterDebugVariable(29, nullptr), 0);
    resumeDebug();
    __run();
    EXPECT_EQ(RES0__INSTANCE4.OUTPUT_00.value, 1) << "the forced input reaches the drive output in that cycle";
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(tick, plc::tick());
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(std::memcmp(buffer, "\1\1", 2), 0);
    FreeDebugData();
    __cleanup();
}

}  // namespace
