// The cell rules: initialisation, reads, and the force rule on value cells,
// on reference cells and on forced globals.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "iec/cells.h"

namespace {

// Each expected offset equals the size of the value before it, so there is no padding in between:
// 1 for BOOL, 8 for the two 32-bit fields of TIME, 127 for STRING. In a reference cell the flags
// follow the pointer, not the structure it points at.
TEST(CellLayout, FlagsByteFollowsTheWholeValue) {
    EXPECT_EQ(offsetof(plc_cell_BOOL, flags), 1u);
    EXPECT_EQ(offsetof(plc_cell_TIME, flags), 8u);
    EXPECT_EQ(offsetof(plc_cell_STRING, flags), 127u);
    EXPECT_EQ(sizeof(IEC_STRING), 127u);
    EXPECT_EQ(offsetof(plc_ref_IO_IMAGE, flags), sizeof(void *));
    EXPECT_EQ(offsetof(IEC_TIME, tv_sec), 0u);
    EXPECT_EQ(offsetof(IEC_TIME, tv_nsec), 4u);
}

// The BOOL cell starts forced and the TIME cell does not, so the same calls show both that an
// existing flag survives and that none is added.
TEST(CellInit, StoresInitialValuesAndOnlyEverAddsTheRetainFlag) {
    plc_cell_BOOL b{1, iec::force_flag};
    plc_cell_TIME t{{5, 6}, 0};
    plc_cell_STRING s;
    // The fill makes every byte the initialisation fails to write visible in the 127-byte
    // comparison below. It also hits the flags byte, hence the reset on the next line.
    std::memset(&s, 0x55, sizeof s);
    s.flags = 0;

    // Retain FALSE: values rewritten, flags bytes untouched (a force stays).
    iec::init(b, iec::FALSE, iec::FALSE);
    iec::init(t, IEC_TIME{0, 0}, iec::FALSE);
    iec::init(s, iec::empty_string(), iec::FALSE);
    // The cell held 1 and is forced, yet it now reads 0: initialisation writes past a force,
    // unlike iec::set.
    EXPECT_EQ(b.value, 0);
    EXPECT_EQ(b.flags, iec::force_flag);
    EXPECT_EQ(t.value.tv_sec, 0);
    EXPECT_EQ(t.value.tv_nsec, 0);
    EXPECT_EQ(t.flags, 0);
    const unsigned char zeros[127] = {};
    EXPECT_EQ(std::memcmp(&s.value, zeros, sizeof zeros), 0);
    EXPECT_EQ(s.flags, 0);

    // Retain TRUE: the retain flag is ORed in, nothing cleared.
    iec::init(b, iec::TRUE, iec::TRUE);
    iec::init(t, IEC_TIME{0, 0}, iec::TRUE);
    EXPECT_EQ(b.value, 1);
    EXPECT_EQ(b.flags, iec::force_flag | iec::retain_flag);
    EXPECT_EQ(t.flags, iec::retain_flag);

    // Binding follows the same flag rule as init: the pointer is stored even though the reference
    // is forced, and retain is only added.
    IO_IMAGE global{};
    plc_ref_IO_IMAGE ref{};
    ref.flags = iec::force_flag;
    iec::bind(ref, &global, iec::FALSE);
    EXPECT_EQ(ref.value, &global);
    EXPECT_EQ(ref.flags, iec::force_flag);
    iec::bind(ref, &global, iec::TRUE);
    EXPECT_EQ(ref.flags, iec::force_flag | iec::retain_flag);
}

// The right-hand side is passed as a callable, so the counter can tell a skipped statement from
// one that was evaluated and then thrown away.
TEST(CellForce, ForcedValueCellSkipsTheWholeStatement) {
    plc_cell_BOOL cell{1, iec::force_flag};
    int evaluated = 0;
    iec::set(cell, [&] {
        ++evaluated;
        return iec::FALSE;
    });
    EXPECT_EQ(cell.value, 1);
    EXPECT_EQ(evaluated, 0) << "the right-hand side of a skipped statement is not evaluated";

    // Clearing the force restores nothing; the next assignment takes effect.
    cell.flags = 0;
    EXPECT_EQ(cell.value, 1);
    iec::set(cell, [&] {
        ++evaluated;
        return iec::FALSE;
    });
    EXPECT_EQ(cell.value, 0);
    EXPECT_EQ(evaluated, 1);

    // Other bits than the force flag do not block assignments.
    cell.flags = iec::retain_flag;
    iec::set(cell, [] { return iec::TRUE; });
    EXPECT_EQ(cell.value, 1);
}

// A global of the tests' own with its is-forced accessor.
plc_cell_CONVEYOR_STATE test_global;
// Counts the accessor calls, so that a test can see whether a write got as far as asking about the
// global.
int forced_queries = 0;
// Returns the masked flag bit as it is, so callers may rely only on zero or nonzero.
IEC_BOOL test_global_forced() {
    ++forced_queries;
    return iec::flags_of(test_global.flags) & iec::force_flag;
}

// The reference is bound to the value inside the global's cell and so cannot reach the flags byte
// behind it; writes learn of a force on the global through the accessor.
class ReferenceCell : public testing::Test {
protected:
    void SetUp() override {
        // The global and the counter outlive each test, so both are reset here. The reference must
        // be cleared before bind, or the memset would wipe the pointer.
        std::memset(&test_global, 0, sizeof test_global);
        std::memset(&ref, 0, sizeof ref);
        forced_queries = 0;
        iec::bind(ref, &test_global.value, iec::FALSE);
    }
    // ref.RUN_REQ_1 := TRUE; returns whether the right-hand side ran.
    bool assign_run_req_1() {
        bool evaluated = false;
        iec::set(ref, test_global_forced, &CONVEYOR_STATE::RUN_REQ_1, [&] {
            evaluated = true;
            return iec::TRUE;
        });
        return evaluated;
    }
    plc_ref_CONVEYOR_STATE ref;
};

TEST_F(ReferenceCell, WritesReachTheGlobalWhileNothingIsForced) {
    EXPECT_TRUE(assign_run_req_1());
    EXPECT_EQ(test_global.value.RUN_REQ_1, 1);
    EXPECT_EQ(forced_queries, 1);
    EXPECT_EQ(iec::get(ref, &CONVEYOR_STATE::RUN_REQ_1), 1);
}

TEST_F(ReferenceCell, ForcedReferenceSkipsWritesAndReadsTheForcedCopy) {
    ref.flags = iec::force_flag;
    ref.fvalue.INHIBIT_2 = 1;
    EXPECT_FALSE(assign_run_req_1());
    EXPECT_EQ(test_global.value.RUN_REQ_1, 0);
    EXPECT_EQ(forced_queries, 0) << "the reference's own flag is tested first";

    // The global gets the opposite of the forced copy in both fields (0 against 1, 1 against 0),
    // so a read from the wrong side fails.
    test_global.value.INHIBIT_2 = 0;
    test_global.value.RUN_REQ_2 = 1;
    EXPECT_EQ(iec::get(ref, &CONVEYOR_STATE::INHIBIT_2), 1);
    EXPECT_EQ(iec::get(ref, &CONVEYOR_STATE::RUN_REQ_2), 0);
}

TEST_F(ReferenceCell, ForcedGlobalRefusesEveryFieldWriteButIsStillRead) {
    test_global.flags = iec::force_flag;
    test_global.value.INHIBIT_1 = 1;
    EXPECT_FALSE(assign_run_req_1());
    // INHIBIT_1 is already 1, so this refused write of FALSE would show as a change to 0.
    iec::set(ref, test_global_forced, &CONVEYOR_STATE::INHIBIT_1, [] { return iec::FALSE; });
    iec::set(ref, test_global_forced, &CONVEYOR_STATE::RUN_REQ_2, [] { return iec::TRUE; });
    EXPECT_EQ(test_global.value.RUN_REQ_1, 0);
    EXPECT_EQ(test_global.value.RUN_REQ_2, 0);
    EXPECT_EQ(test_global.value.INHIBIT_1, 1);
    // Reading ignores the global's flags.
    EXPECT_EQ(iec::get(ref, &CONVEYOR_STATE::INHIBIT_1), 1);
}

struct block {
    plc_cell_BOOL EN;
    plc_cell_BOOL ENO;
};

TEST(CellBlock, EnterBlockCopiesEnableIntoEnableOutputUnlessForced) {
    // ENO starts at 1 with EN at 0, so the copy of a FALSE enable is visible.
    block b{{0, 0}, {1, 0}};
    EXPECT_FALSE(iec::enter_block(b));
    EXPECT_EQ(b.ENO.value, 0);
    b.EN.value = 7;  // any nonzero byte is TRUE
    EXPECT_TRUE(iec::enter_block(b));
    EXPECT_EQ(b.ENO.value, 1);

    b.ENO.flags = iec::force_flag;
    b.EN.value = 0;
    // The result follows EN, not ENO: it is false here although the forced ENO still reads 1.
    EXPECT_FALSE(iec::enter_block(b));
    EXPECT_EQ(b.ENO.value, 1) << "a forced ENO keeps its value";
}

TEST(CellString, CopyTakesAll127Bytes) {
    IEC_STRING src;
    // Bytes 1 to 127 are all different and nonzero, so a missing or shifted byte shows up.
    for (std::size_t i = 0; i < sizeof src; ++i) reinterpret_cast<unsigned char *>(&src)[i] = static_cast<unsigned char>(i + 1);
    src.len = 3;  // the bytes behind the length are copied as well
    plc_cell_STRING dst{iec::empty_string(), iec::force_flag};
    IEC_STRING out = iec::copy(src);
    EXPECT_EQ(std::memcmp(&out, &src, sizeof src), 0);
    iec::set(dst, [&] { return iec::copy(src); });
    EXPECT_EQ(dst.value.len, 0) << "forced target";
    dst.flags = 0;
    iec::set(dst, [&] { return iec::copy(src); });
    EXPECT_EQ(std::memcmp(&dst.value, &src, sizeof src), 0);
    // The flags byte sits at offset 127, right behind the text, so a copy one byte too long would
    // land in it.
    EXPECT_EQ(dst.flags, 0);
}

}  // namespace
