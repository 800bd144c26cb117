// Registrations while a scan thread runs: the lists and result codes change
// at once, the cells only between two cycles, on the scan thread. The scan
// thread is stood in for by a thread per cycle that runs the publication
// step, so each cycle happens exactly when the test says.
#include <gtest/gtest.h>

#include <thread>

#include "debug_fixture.h"

namespace {

using namespace debug_test;

int scan_thread_stand_in;

class Staging : public testing::Test {
protected:
    void SetUp() override {
        __init_debug();
        // What startPLC leaves once its scan thread runs.
        saved_thread_ = PLC_thread;
        PLC_thread = &scan_thread_stand_in;
        plc::debugger::use_table(fresh_test_table());
        configure_begin();
        configure_end();
        cycle();
        take_trace();
    }
    void TearDown() override {
        PLC_thread = saved_thread_;
        __cleanup_debug();
        ResetDebugVariables();
        FreeDebugData();
        plc::debugger::use_table({});
    }
    // One cycle's debugger steps on another thread, as the scan thread makes
    // them: before the programs, then the publication.
    static void cycle() {
        std::thread([] {
            __retrieve_debug();
            __publish_debug();
        }).join();
    }

    debug_semaphores sems;
    plc_handle saved_thread_ = nullptr;
};

uint8_t one = 1;
uint64_t eight = 0x0102030405060708u;

TEST_F(Staging, ForceTakesEffectInTheNextPublicationAndIsTracedThere) {
    configure_begin();
    ASSERT_EQ(RegisterDebugVariable(ROW_BOOL, &one), 0);
    configure_end();
    EXPECT_FALSE(forced(vars.b.flags)) << "no cell changes while the scan thread runs";
    EXPECT_EQ(vars.b.value, 0);

    cycle();
    EXPECT_TRUE(forced(vars.b.flags));
    EXPECT_EQ(vars.b.value, 1);
    const std::optional<trace> t = take_trace();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->bytes, std::vector<uint8_t>{1}) << "the trace of that cycle shows the force";
}

TEST_F(Staging, ResultCodesAreImmediate) {
    configure_begin();
    for (int i = 0; i < 256; ++i) ASSERT_EQ(RegisterDebugVariable(ROW_BOOL, &one), 0);
    EXPECT_EQ(RegisterDebugVariable(ROW_BOOL, &one), 2);
    ASSERT_EQ(RegisterDebugVariable(ROW_BOOL, nullptr), 0);
    configure_end();
    cycle();
    EXPECT_FALSE(forced(vars.b.flags));
    const std::optional<trace> t = take_trace();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->bytes.size(), 1u) << "only the registration after the failure";
}

TEST_F(Staging, NothingIsAppliedWhileTheHostHoldsTheSection) {
    suspendDebug(0);
    ResetDebugVariables();
    ASSERT_EQ(RegisterDebugVariable(ROW_BOOL, &one), 0);
    cycle();
    EXPECT_FALSE(forced(vars.b.flags));
    ASSERT_EQ(RegisterDebugVariable(ROW_REF8, &eight), 0);
    resumeDebug();
    cycle();
    EXPECT_TRUE(forced(vars.b.flags));
    EXPECT_EQ(vars.r8.value, static_cast<void *>(force_buffer));
}

TEST_F(Staging, ForcesRegisteredJustBeforeDisablingStillTakeEffect) {
    configure_begin();
    ASSERT_EQ(RegisterDebugVariable(ROW_BOOL, &one), 0);
    configure_end();
    suspendDebug(1);
    cycle();
    EXPECT_TRUE(forced(vars.b.flags));
    EXPECT_FALSE(take_trace().has_value());

    // And so does a reset made while debugging is off.
    ResetDebugVariables();
    EXPECT_TRUE(forced(vars.b.flags));
    cycle();
    EXPECT_FALSE(forced(vars.b.flags));
    EXPECT_EQ(vars.b.value, 1);
}

TEST_F(Staging, RepeatedReferenceForcesRestoreTheTargetAcrossCycles) {
    configure_begin();
    ASSERT_EQ(RegisterDebugVariable(ROW_REF8, &eight), 0);
    configure_end();
    cycle();
    configure_begin();  // the reset is staged: the cell still points at the force
    ASSERT_EQ(RegisterDebugVariable(ROW_REF8, &eight), 0);
    ASSERT_EQ(RegisterDebugVariable(ROW_REF8, &eight), 0);
    configure_end();
    cycle();
    EXPECT_EQ(vars.r8.value, static_cast<void *>(force_buffer + 8));
    configure_begin();
    configure_end();
    cycle();
    EXPECT_EQ(vars.r8.value, &vars.target8);
    EXPECT_FALSE(forced(vars.r8.flags));
}

// The stop's cleanup comes right after the final cycle: a trace that cycle
// handed over and the host has not taken yet reaches the host whole.
TEST_F(Staging, TheFinalCyclesTraceSurvivesTheStop) {
    vars.d.value = 0x12345678;
    configure_begin();
    ASSERT_EQ(RegisterDebugVariable(ROW_DINT, nullptr), 0);
    configure_end();
    cycle();
    __cleanup_debug();
    const std::optional<trace> t = take_trace();
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->bytes.size(), 4u);
    EXPECT_EQ(std::memcmp(t->bytes.data(), &vars.d.value, 4), 0);
    EXPECT_FALSE(take_trace().has_value()) << "delivered once";
    __init_debug();  // for TearDown's cleanup
}

TEST_F(Staging, StopAppliesWhatTheScanThreadDidNotAndLaterChangesApplyAtOnce) {
    configure_begin();
    ASSERT_EQ(RegisterDebugVariable(ROW_BOOL, &one), 0);
    configure_end();
    __cleanup_debug();  // the scan thread has ended
    EXPECT_TRUE(forced(vars.b.flags));
    ResetDebugVariables();
    EXPECT_FALSE(forced(vars.b.flags));
    __init_debug();  // for TearDown's cleanup
}

}  // namespace
