// Trace and force registration on a table of test variables, with no scan
// thread: registrations reach the cells at once, and publications are made
// by calling __publish_debug on the test's own thread.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "debug_fixture.h"

namespace {

using namespace debug_test;

class Registration : public table_suite {
protected:
    static bool nothing_forced() {
        return !forced(vars.b.flags) && !forced(vars.t.flags) && !forced(vars.s.flags) &&
               !forced(vars.d.flags) && !forced(vars.r8.flags) && !forced(vars.w8.flags) &&
               !forced(vars.rs.flags) && !forced(vars.ws.flags) && !forced(vars.r1.flags) &&
               vars.r8.value == &vars.target8 && vars.w8.value == &vars.wb_target8 &&
               vars.rs.value == &vars.target_s && vars.ws.value == &vars.wb_target_s &&
               vars.r1.value == &vars.target1;
    }
};

// ---- limits ---------------------------------------------------------------------

struct limit_case {
    std::string name;
    std::function<void()> fill;  // registrations that must all succeed
    uint32_t last_row;           // the registration that must fail
    bool last_forced;
    int expected;
};

uint8_t one = 1;
uint64_t eight = 0x0102030405060708u;
IEC_STRING text = make_string(10, 'a');

void repeat(int n, uint32_t row, void *force) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(RegisterDebugVariable(row, force), 0) << "registration " << i + 1;
}

class Limits : public Registration, public testing::WithParamInterface<limit_case> {};

TEST_P(Limits, FailureUndoesEveryRegistrationAndLeavesTheHeldTraceToTheHost) {
    const limit_case &c = GetParam();
    // Some forces in effect (one in force_buffer), and a trace that the
    // host still holds.
    repeat(1, ROW_BOOL, &one);
    repeat(1, ROW_REF8, &eight);
    c.fill();
    __publish_debug();
    ASSERT_TRUE(take_trace(/*keep=*/true).has_value());
    ASSERT_TRUE(forced(vars.b.flags));

    EXPECT_EQ(RegisterDebugVariable(c.last_row, c.last_forced ? static_cast<void *>(&text) : nullptr),
              c.expected);

    EXPECT_TRUE(nothing_forced());
    EXPECT_EQ(vars.b.value, 1) << "an unforced value cell keeps its forced value";
    // The host still holds the trace: nothing is published over it.
    const std::vector<uint8_t> held(trace_buffer, trace_buffer + 8);
    __publish_debug();
    EXPECT_FALSE(take_trace().has_value());
    EXPECT_EQ(std::vector<uint8_t>(trace_buffer, trace_buffer + 8), held);
    // Given back, the next publication has the emptied trace list.
    FreeDebugData();
    EXPECT_TRUE(publish().empty());
    // The force list and force_buffer start from their first entry again.
    ASSERT_EQ(RegisterDebugVariable(ROW_REF8, &eight), 0);
    EXPECT_EQ(vars.r8.value, static_cast<void *>(force_buffer));
}

INSTANTIATE_TEST_SUITE_P(
    , Limits,
    testing::Values(
        limit_case{"TraceEntry1025", [] { repeat(1024 - 2, ROW_BOOL, nullptr); }, ROW_BOOL, false, 1},
        limit_case{"Force257", [] { repeat(256 - 2, ROW_BOOL, &one); }, ROW_DINT, true, 2},
        limit_case{"Force257OfNoTypeRow", [] { repeat(256 - 2, ROW_DINT, &eight); }, ROW_NONE, true, 2},
        // 128 eight-byte values fill force_buffer exactly; one byte more fails.
        limit_case{"OneByteOver128EightByteValues", [] { repeat(127, ROW_WB8, &eight); }, ROW_REF1, true, 3},
        // Eight STRINGs and one eight-byte value fill it exactly too.
        limit_case{"OneByteOverEightStringsAndOneEightByteValue",
                   [] { repeat(8, ROW_REF_STRING, &text); }, ROW_REF1, true, 3},
        limit_case{"NinthString",
                   [] {
                       repeat(7, ROW_REF_STRING, &text);
                       repeat(1, ROW_WB_STRING, &text);
                   },
                   ROW_REF_STRING, true, 3}),
    [](const testing::TestParamInfo<limit_case> &info) { return info.param.name; });

// The first registrations of a fresh list fill force_buffer exactly: 128
// eight-byte values, or eight STRINGs and one eight-byte value.
TEST_F(Registration, ForceBufferAcceptsAValueThatExactlyFillsIt) {
    repeat(128, ROW_REF8, &eight);
    EXPECT_EQ(vars.r8.value, static_cast<void *>(force_buffer + 127 * 8));
    ResetDebugVariables();
    repeat(8, ROW_WB_STRING, &text);
    repeat(1, ROW_WB8, &eight);
    EXPECT_EQ(vars.w8.value, static_cast<void *>(force_buffer + 8 * 127));
    EXPECT_EQ(RegisterDebugVariable(ROW_REF1, &one), 3);
}

TEST_F(Registration, IndexesBeyondTheTableRegisterNothing) {
    for (uint32_t idx : {uint32_t{ROW_COUNT}, uint32_t{ROW_COUNT + 1}, 0xFFFFFFFFu}) {
        EXPECT_EQ(RegisterDebugVariable(idx, &eight), 0) << idx;
        EXPECT_EQ(RegisterDebugVariable(idx, nullptr), 0) << idx;
    }
    EXPECT_TRUE(publish().empty());
    EXPECT_TRUE(nothing_forced());
}

// ---- the value family -------------------------------------------------------------

TEST_F(Registration, ValueFamilyForceWritesTheCellAndResetKeepsTheValue) {
    vars.b.flags = PLC_FLAG_RETAIN;
    const IEC_TIME t = {12, 345};
    const IEC_STRING s = make_string(3, 'x');
    const int32_t d = -42;
    ASSERT_EQ(RegisterDebugVariable(ROW_BOOL, &one), 0);
    ASSERT_EQ(RegisterDebugVariable(ROW_TIME, const_cast<IEC_TIME *>(&t)), 0);
    ASSERT_EQ(RegisterDebugVariable(ROW_STRING, const_cast<IEC_STRING *>(&s)), 0);
    ASSERT_EQ(RegisterDebugVariable(ROW_DINT, const_cast<int32_t *>(&d)), 0);

    EXPECT_EQ(vars.b.value, 1);
    EXPECT_EQ(vars.b.flags, PLC_FLAG_RETAIN | PLC_FLAG_FORCE);
    EXPECT_EQ(std::memcmp(&vars.t.value, &t, sizeof t), 0);
    EXPECT_EQ(std::memcmp(&vars.s.value, &s, sizeof s), 0) << "all 127 bytes are forced";
    EXPECT_EQ(vars.d.value, d);
    EXPECT_TRUE(forced(vars.t.flags) && forced(vars.s.flags) && forced(vars.d.flags));

    ResetDebugVariables();
    EXPECT_EQ(vars.b.flags, PLC_FLAG_RETAIN) << "only the force flag is cleared";
    EXPECT_TRUE(nothing_forced());
    EXPECT_EQ(vars.b.value, 1);
    EXPECT_EQ(vars.t.value.tv_sec, 12);
    EXPECT_EQ(vars.d.value, d);
}

TEST_F(Registration, TraceOnlyForcesNothing) {
    ASSERT_EQ(RegisterDebugVariable(ROW_BOOL, nullptr), 0);
    ASSERT_EQ(RegisterDebugVariable(ROW_REF8, nullptr), 0);
    EXPECT_TRUE(nothing_forced());
    EXPECT_EQ(publish().size(), 9u);
}

// ---- the reference and write-back families ------------------------------------------

TEST_F(Registration, ReferenceFamilyIsTracedWithItsForcedValueAndRestoredByReset) {
    vars.target8 = 5;
    ASSERT_EQ(RegisterDebugVariable(ROW_REF8, &eight), 0);
    EXPECT_EQ(vars.r8.value, static_cast<void *>(force_buffer));
    EXPECT_TRUE(forced(*(reinterpret_cast<uint8_t *>(&vars.r8) + sizeof(void *))))
        << "the flags byte of a reference cell follows its pointer";
    EXPECT_EQ(vars.r8.fvalue, 0u) << "the forced-value copy is not touched";

    vars.target8 = 6;  // the program keeps writing the old target
    std::vector<uint8_t> bytes = publish();
    ASSERT_EQ(bytes.size(), 8u);
    EXPECT_EQ(std::memcmp(bytes.data(), &eight, 8), 0);
    EXPECT_EQ(vars.target8, 6u) << "a reference-family force never writes back";

    ResetDebugVariables();
    EXPECT_EQ(vars.r8.value, &vars.target8);
    EXPECT_FALSE(forced(vars.r8.flags));
    ASSERT_EQ(RegisterDebugVariable(ROW_REF8, nullptr), 0);
    bytes = publish();
    ASSERT_EQ(bytes.size(), 8u);
    EXPECT_EQ(bytes[0], 6);
}

// Forcing one reference cell several times between two resets, with and
// without resets in between: it always designates its own target after.
TEST_F(Registration, RepeatedForcesOfOneReferenceRestoreTheOriginalTarget) {
    struct ref_row {
        uint32_t row;
        void *const *pointer;
        void *target;
        void *value;
    };
    const ref_row refs[] = {
        {ROW_REF8, reinterpret_cast<void *const *>(&vars.r8.value), &vars.target8, &eight},
        {ROW_WB8, reinterpret_cast<void *const *>(&vars.w8.value), &vars.wb_target8, &eight},
        {ROW_REF_STRING, reinterpret_cast<void *const *>(&vars.rs.value), &vars.target_s, &text},
        {ROW_WB_STRING, reinterpret_cast<void *const *>(&vars.ws.value), &vars.wb_target_s, &text},
    };
    for (const ref_row &r : refs) {
        SCOPED_TRACE(r.row);
        for (int round = 0; round < 2; ++round) {
            repeat(3, r.row, r.value);
            EXPECT_NE(*r.pointer, r.target);
            ResetDebugVariables();
            EXPECT_EQ(*r.pointer, r.target);
        }
        // A force on top of an earlier one that a reset already undid.
        repeat(1, r.row, r.value);
        ResetDebugVariables();
        repeat(2, r.row, r.value);
        ResetDebugVariables();
        EXPECT_EQ(*r.pointer, r.target);
        EXPECT_TRUE(nothing_forced());
    }
}

TEST_F(Registration, WriteBackRewritesTheTargetInEveryPublishingCycle) {
    const IEC_STRING s = make_string(4, 'q');
    ASSERT_EQ(RegisterDebugVariable(ROW_REF8, &eight), 0);  // before, in force_buffer
    ASSERT_EQ(RegisterDebugVariable(ROW_WB8, &eight), 0);
    ASSERT_EQ(RegisterDebugVariable(ROW_WB_STRING, const_cast<IEC_STRING *>(&s)), 0);
    EXPECT_EQ(vars.wb_target8, 0u) << "written back by publication, not by registration";

    publish();
    EXPECT_EQ(vars.wb_target8, eight);
    EXPECT_EQ(std::memcmp(&vars.wb_target_s, &s, sizeof s), 0) << "all 127 bytes";
    EXPECT_EQ(vars.target8, 0u);

    // While the host holds the trace, nothing is published or written back.
    vars.wb_target8 = 7;
    __publish_debug();
    ASSERT_TRUE(take_trace(/*keep=*/true).has_value());
    vars.wb_target8 = 7;
    __publish_debug();
    EXPECT_EQ(vars.wb_target8, 7u);
    EXPECT_FALSE(take_trace().has_value());

    FreeDebugData();
    publish();
    EXPECT_EQ(vars.wb_target8, eight);
}

// ---- the no-type code ---------------------------------------------------------------

TEST_F(Registration, NoTypeRowIsTracedAsNothingAndTakesNoForceEntry) {
    for (int i = 0; i < 300; ++i) ASSERT_EQ(RegisterDebugVariable(ROW_NONE, &eight), 0);
    EXPECT_EQ(vars.nothing, 0u);
    EXPECT_TRUE(publish().empty());
    ASSERT_EQ(RegisterDebugVariable(ROW_BOOL, &one), 0);
    EXPECT_EQ(publish().size(), 1u);
}

std::vector<const dbgvardsc_t *> visited;

TEST_F(Registration, ForEachVariableSkipsTheNoTypeRow) {
    visited.clear();
    __for_each_variable_do([](const dbgvardsc_t *row) { visited.push_back(row); });
    std::vector<const dbgvardsc_t *> expected;
    for (uint32_t i = 0; i < ROW_COUNT; ++i)
        if (i != ROW_NONE) expected.push_back(&rows[i]);
    EXPECT_EQ(visited, expected);
    __for_each_variable_do(nullptr);  // no visitor: nothing happens
}

// ---- type codes ---------------------------------------------------------------------

TEST(TypeCodes, SizesFamiliesAndFlagOffsets) {
    using namespace plc::debugger;
    const uint32_t sizes[20] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 127, 8, 8, 8};
    for (uint32_t code = 0; code < 60; ++code) {
        EXPECT_EQ(value_size(code), sizes[code % 20]) << code;
        EXPECT_EQ(family_of(code), code < 20 ? family::value : code < 40 ? family::reference : family::write_back);
        EXPECT_EQ(is_string(code), code % 20 == 16) << code;
    }
    EXPECT_EQ(family_of(60), family::none);
    EXPECT_EQ(value_size(60), 0u);
    EXPECT_EQ(family_of(61), family::none);
    // The flags byte follows the value in every value cell.
    EXPECT_EQ(offsetof(plc_cell_BOOL, flags), value_size(15));
    EXPECT_EQ(offsetof(plc_cell_SINT, flags), value_size(2));
    EXPECT_EQ(offsetof(plc_cell_TIME, flags), value_size(10));
    EXPECT_EQ(offsetof(plc_cell_STRING, flags), value_size(16));
    EXPECT_EQ(offsetof(plc_cell_DINT, flags), value_size(4));
    EXPECT_EQ(offsetof(plc_ref_IO_IMAGE, flags), sizeof(void *));
}

}  // namespace
