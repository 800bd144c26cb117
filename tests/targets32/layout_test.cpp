// The byte layout of the 32-bit target, which a host reads and writes
// directly: reference cells, debug table rows, the force list and the retain
// record.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "conveyor_plc.h"
#include "debugger/debug_table.h"
#include "runtime/configuration.h"

namespace {

static_assert(sizeof(void *) == 4, "this suite is built for 32-bit targets only");

TEST(Layout32, ReferenceCellsHaveTheirFlagsByteAtOffset4) {
    EXPECT_EQ(offsetof(plc_ref_IO_IMAGE, flags), 4u);
    EXPECT_EQ(offsetof(plc_ref_CONVEYOR_STATE, flags), 4u);
    EXPECT_EQ(offsetof(plc_ref_MANUAL_COMMANDS, flags), 4u);
    // Value cells: the flags byte right after the value.
    EXPECT_EQ(offsetof(plc_cell_BOOL, flags), 1u);
    EXPECT_EQ(offsetof(plc_cell_TIME, flags), 8u);
    EXPECT_EQ(offsetof(plc_cell_STRING, flags), 127u);
}

TEST(Layout32, DebugTableRowsAre8Bytes) {
    EXPECT_EQ(sizeof(dbgvardsc_t), 8u);
    EXPECT_EQ(offsetof(dbgvardsc_t, type), 4u);
    plc::debugger::table t = plc::configuration::app_table();
    ASSERT_EQ(t.count, 44u);
    ASSERT_NE(t.rows, nullptr);
    const auto *first = reinterpret_cast<const unsigned char *>(&t.rows[0]);
    const auto *last = reinterpret_cast<const unsigned char *>(&t.rows[t.count - 1]);
    EXPECT_EQ(last - first, 43 * 8);
}

TEST(Layout32, ForceListIs2048BytesOf8ByteEntries) {
    EXPECT_EQ(sizeof(force_list), 2048u);
    EXPECT_EQ(sizeof(force_list[0]), 8u);
    EXPECT_EQ(offsetof(force_list_entry_t, saved), 4u);
    EXPECT_EQ(sizeof(trace_list), 4096u);
    EXPECT_EQ(sizeof(force_buffer), 1024u);
}

TEST(Layout32, RetainInfoIs20BytesOfFive32BitFields) {
    EXPECT_EQ(sizeof(retain_info), 20u);
    EXPECT_EQ(offsetof(retain_info_t, retain_size), 0u);
    EXPECT_EQ(offsetof(retain_info_t, hash_size), 4u);
    EXPECT_EQ(offsetof(retain_info_t, hash), 8u);
    EXPECT_EQ(offsetof(retain_info_t, header_offset), 12u);
    EXPECT_EQ(offsetof(retain_info_t, header_crc), 16u);
}

// The debugger finds a reference cell's flags byte at offset 4 and its value
// pointer at offset 0: forcing one through a table row of the reference
// family must land in the fields the header declares, and undoing it must
// put the pointer back.
TEST(Layout32, DebuggerForcesAReferenceCellThroughItsDeclaredFields) {
    static IO_IMAGE target;
    static plc_ref_IO_IMAGE ref;
    std::memset(&ref, 0, sizeof ref);
    ref.value = &target;
    // Reference family (20..39), base kind 2: a 1-byte value.
    static const dbgvardsc_t rows[] = {{&ref, 22}};
    plc::debugger::use_table({rows, 1});

    ResetDebugVariables();
    uint8_t forced = 1;
    ASSERT_EQ(RegisterDebugVariable(0, &forced), 0);
    EXPECT_EQ(ref.flags & PLC_FLAG_FORCE, PLC_FLAG_FORCE);
    EXPECT_NE(static_cast<void *>(ref.value), static_cast<void *>(&target));
    EXPECT_EQ(*reinterpret_cast<uint8_t *>(ref.value), 1);
    EXPECT_EQ(force_list[0].idx, 0u);
    EXPECT_EQ(force_list[0].saved, static_cast<void *>(&target));

    ResetDebugVariables();
    EXPECT_EQ(ref.flags & PLC_FLAG_FORCE, 0);
    EXPECT_EQ(static_cast<void *>(ref.value), static_cast<void *>(&target));
    plc::debugger::use_table({nullptr, 0});
}

}  // namespace
