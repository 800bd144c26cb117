// The conveyor's debug variable list, and the debugger over the conveyor on
// simulated time: the test stamps each cycle and runs __run itself.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "debug_fixture.h"
#include "runtime/configuration.h"
#include "runtime/plc_runtime.h"

namespace {

using namespace debug_test;

// Checks the list through which a debugger reaches the conveyor's variables, then uses that list
// on the running program. The first tests compare addresses, type codes, names and order with the
// program instances and with the text list written by the build. The ConveyorDebug tests register
// rows by index, call configure_end() and run cycles on simulated time, comparing each returned
// trace with the live cells or with expected bytes. The instances and the debugger's registrations
// are global, so the fixture cleans them before and after each test.
TEST(ConveyorTable, RowsDesignateTheNamedCells) {
    const plc::debugger::table t = plc::configuration::app_table();
    // Fatal on purpose, like the null check after it: the loops below index rows and names by
    // fixed numbers and would run past a shorter table.
    ASSERT_EQ(t.count, 44u);
    ASSERT_NE(t.names, nullptr);
    struct expected_row {
        uint32_t index;
        const void *cell;
        uint32_t code;
        const char *instance;
        const char *variable;
    };
    // The timer and blinker rows 16 to 28 are given in full, the inputs and outputs by samples
    // that include both ends. The codes are 15 for BOOL, 10 for TIME and 2 for SINT, as in the
    // generated list below.
    const expected_row expected[] = {
        {0, &RES0__INSTANCE0.INPUT_00, 15, "RES0__INSTANCE0", "INPUT_00"},
        {5, &RES0__INSTANCE0.INPUT_05, 15, "RES0__INSTANCE0", "INPUT_05"},
        {15, &RES0__INSTANCE0.INPUT_15, 15, "RES0__INSTANCE0", "INPUT_15"},
        {16, &RES0__INSTANCE3.PULSE, 15, "RES0__INSTANCE3", "PULSE"},
        {17, &RES0__INSTANCE3.BLINK_TIMER.EN, 15, "RES0__INSTANCE3", "BLINK_TIMER.EN"},
        {18, &RES0__INSTANCE3.BLINK_TIMER.ENO, 15, "RES0__INSTANCE3", "BLINK_TIMER.ENO"},
        {19, &RES0__INSTANCE3.BLINK_TIMER.IN, 15, "RES0__INSTANCE3", "BLINK_TIMER.IN"},
        {20, &RES0__INSTANCE3.BLINK_TIMER.PT, 10, "RES0__INSTANCE3", "BLINK_TIMER.PT"},
        {21, &RES0__INSTANCE3.BLINK_TIMER.Q, 15, "RES0__INSTANCE3", "BLINK_TIMER.Q"},
        {22, &RES0__INSTANCE3.BLINK_TIMER.ET, 10, "RES0__INSTANCE3", "BLINK_TIMER.ET"},
        {23, &RES0__INSTANCE3.BLINK_TIMER.PHASE, 2, "RES0__INSTANCE3", "BLINK_TIMER.PHASE"},
        {24, &RES0__INSTANCE3.BLINK_TIMER.LAST_IN, 15, "RES0__INSTANCE3", "BLINK_TIMER.LAST_IN"},
        {25, &RES0__INSTANCE3.BLINK_TIMER.T_NOW, 10, "RES0__INSTANCE3", "BLINK_TIMER.T_NOW"},
        {26, &RES0__INSTANCE3.BLINK_TIMER.T_START, 10, "RES0__INSTANCE3", "BLINK_TIMER.T_START"},
        {27, &RES0__INSTANCE3.BLINK, 15, "RES0__INSTANCE3", "BLINK"},
        {28, &RES0__INSTANCE3.BLINK_RESET, 15, "RES0__INSTANCE3", "BLINK_RESET"},
        {29, &RES0__INSTANCE4.OUTPUT_00, 15, "RES0__INSTANCE4", "OUTPUT_00"},
        {39, &RES0__INSTANCE4.OUTPUT_10, 15, "RES0__INSTANCE4", "OUTPUT_10"},
        {43, &RES0__INSTANCE4.OUTPUT_14, 15, "RES0__INSTANCE4", "OUTPUT_14"},
    };
    for (const expected_row &e : expected) {
        SCOPED_TRACE(e.index);
        // A row holds the address of the cell itself. The tracing test reads the value straight
        // from that address.
        EXPECT_EQ(t.rows[e.index].ptr, e.cell);
        EXPECT_EQ(t.rows[e.index].type, e.code);
        EXPECT_STREQ(t.names[e.index].instance, e.instance);
        EXPECT_STREQ(t.names[e.index].variable, e.variable);
    }
    // The inputs and outputs in between follow the same pattern.
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(t.rows[i].ptr, &(&RES0__INSTANCE0.INPUT_00)[i]);
    // Indexing from the first output relies on the cells being declared side by side with one
    // type. With i = 14 this reaches row 43, OUTPUT_14.
    for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(t.rows[29 + i].ptr, &(&RES0__INSTANCE4.OUTPUT_00)[i]);
    uint32_t total = 0;
    for (uint32_t i = 0; i < t.count; ++i) total += plc::debugger::value_size(t.rows[i].type);
    // 39 BOOL rows and one SINT row take a byte each and four TIME rows take 8 bytes each: 39 + 1
    // + 32 = 72.
    EXPECT_EQ(total, 72u);
}

// At namespace scope so that the callback can be a lambda without captures. The test clears it
// first, because it would otherwise keep the rows of an earlier run in the same process.
std::vector<const dbgvardsc_t *> visited;

TEST(ConveyorTable, ForEachVariableVisitsAll44RowsInOrder) {
    visited.clear();
    __for_each_variable_do([](const dbgvardsc_t *row) { visited.push_back(row); });
    const plc::debugger::table t = plc::configuration::app_table();
    ASSERT_EQ(visited.size(), 44u);
    for (uint32_t i = 0; i < 44; ++i) EXPECT_EQ(visited[i], &t.rows[i]) << i;
}

// The list that the build writes next to the library, for hosts.
TEST(ConveyorTable, GeneratedVariableListMatchesTheTable) {
    if (std::string(PLC_VARLIST_FILE).empty()) GTEST_SKIP() << "this build writes no variable list";
    std::ifstream in(PLC_VARLIST_FILE);
    ASSERT_TRUE(in.good()) << PLC_VARLIST_FILE;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string json = ss.str();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(json.rfind("{\"library\": \"conveyor_plc\", \"variables\": [", 0), 0u);
    const char *lines[] = {
        R"({"index": 0, "path": "RES0__INSTANCE0.INPUT_00", "name": "INPUT_00", "type_code": 15, "iec_type": "BOOL", "size": 1, "family": "value"})",
        R"({"index": 20, "path": "RES0__INSTANCE3.BLINK_TIMER.PT", "name": "BLINK_TIMER.PT", "type_code": 10, "iec_type": "TIME", "size": 8, "family": "value"})",
        R"({"index": 23, "path": "RES0__INSTANCE3.BLINK_TIMER.PHASE", "name": "BLINK_TIMER.PHASE", "type_code": 2, "iec_type": "SINT", "size": 1, "family": "value"})",
        R"({"index": 43, "path": "RES0__INSTANCE4.OUTPUT_14", "name": "OUTPUT_14", "type_code": 15, "iec_type": "BOOL", "size": 1, "family": "value"}]})",
    };
    // The entries are compared as raw text, so spacing and key order count. The last one includes
    // the closing brackets, so row 43 must also end the list.
    for (const char *line : lines) EXPECT_NE(json.find(line), std::string::npos) << line;
    size_t entries = 0;
    for (size_t at = json.find("\"index\""); at != std::string::npos; at = json.find("\"index\"", at + 1)) ++entries;
    EXPECT_EQ(entries, 44u);
}

// ---- the debugger over the conveyor, on simulated time ---------------------

class ConveyorDebug : public testing::Test {
protected:
    // Flags go first because __init keeps them, and a force left by an earlier test would survive
    // into this one. Registration then stays open until the test calls configure_end(), which must
    // come before its first cycle.
    void SetUp() override {
        clear_flags();
        ASSERT_EQ(__init(0, nullptr), 0);
        configure_begin();
    }
    // Registrations are dropped between suspend and resume, as in the tests. The instances are
    // wiped last, which also nulls their references to the globals, so no cycle may run until the
    // next __init binds them.
    void TearDown() override {
        suspendDebug(0);
        ResetDebugVariables();
        resumeDebug();
        FreeDebugData();
        clear_flags();
    }
    // Wipes whole records, not just flags. Instances 1 and 2 are left out because no table row
    // points into them, so the debugger cannot force anything there.
    static void clear_flags() {
        std::memset(&RES0__INSTANCE0, 0, sizeof RES0__INSTANCE0);
        std::memset(&RES0__INSTANCE3, 0, sizeof RES0__INSTANCE3);
        std::memset(&RES0__INSTANCE4, 0, sizeof RES0__INSTANCE4);
    }
    // One cycle, 20 ms after the last, and the trace it handed over.
    std::optional<trace> cycle() {
        now_ms_ += 20;
        // The clock starts at 1000 s, so the first cycle is stamped 1000.020 s. At now_ms_ = 1020
        // the stamp is 1001 s and 20,000,000 ns. It must be set before __run(), since the
        // blinker's timer measures with it.
        plc::set_current_time(IEC_TIME{static_cast<int32_t>(1000 + now_ms_ / 1000),
                                       static_cast<int32_t>(now_ms_ % 1000 * 1000000)});
        __run();
        return take_trace();
    }

    debug_semaphores sems;
    // Google Test builds a new fixture for each test, so simulated time starts afresh each time.
    int64_t now_ms_ = 0;
};

TEST_F(ConveyorDebug, TracingAllRowsTakes72BytesInTableOrder) {
    for (uint32_t i = 0; i < 44; ++i) ASSERT_EQ(RegisterDebugVariable(i, nullptr), 0);
    configure_end();
    cycle();
    const std::optional<trace> t = cycle();
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->bytes.size(), 72u);
    EXPECT_EQ(t->tick, plc::tick());
    const plc::debugger::table table = plc::configuration::app_table();
    size_t at = 0;
    for (uint32_t i = 0; i < 44; ++i) {
        const uint32_t size = plc::debugger::value_size(table.rows[i].type);
        // The live cells can be compared with the trace because the test runs the cycles itself
        // and nothing changes them in between.
        EXPECT_EQ(std::memcmp(t->bytes.data() + at, table.rows[i].ptr, size), 0) << i;
        at += size;
    }
    // The timer preset that LAMPOBJ writes every scan, seconds then nanoseconds.
    IEC_TIME pt;
    // Rows 0 to 19 are all BOOL, one byte each, so row 20, the preset, starts at byte 20.
    std::memcpy(&pt, t->bytes.data() + 20, sizeof pt);
    EXPECT_EQ(pt.tv_sec, 1);
    EXPECT_EQ(pt.tv_nsec, 0);
}

TEST_F(ConveyorDebug, ForcedInputReachesTheDriveOutputAndItsLamp) {
    uint8_t on = 1;
    ASSERT_EQ(RegisterDebugVariable(5, &on), 0);  // INPUT_05: manual command 1
    ASSERT_EQ(RegisterDebugVariable(29, nullptr), 0);  // OUTPUT_00: drive 1
    ASSERT_EQ(RegisterDebugVariable(31, nullptr), 0);  // OUTPUT_02: lamp 1
    configure_end();
    for (int i = 0; i < 5; ++i) {
        const std::optional<trace> t = cycle();
        ASSERT_TRUE(t.has_value());
        // INPUT_05 itself (a force is traced too), OUTPUT_00, OUTPUT_02.
        EXPECT_EQ(t->bytes, (std::vector<uint8_t>{1, 1, 1})) << "cycle " << i + 1;
    }
    suspendDebug(0);
    ResetDebugVariables();
    ASSERT_EQ(RegisterDebugVariable(29, nullptr), 0);
    resumeDebug();
    // No cycle runs after the reset, so this reads what dropping the force itself left in the
    // cell.
    EXPECT_EQ(RES0__INSTANCE0.INPUT_05.value, 1) << "unforcing keeps the value";
}

TEST_F(ConveyorDebug, ForcedPresetChangesTheBlinkRhythm) {
    // PT forced to 0.2 s: BLINK toggles about every 0.22 s instead of 1.04 s.
    IEC_TIME pt = {0, 200000000};
    ASSERT_EQ(RegisterDebugVariable(20, &pt), 0);
    ASSERT_EQ(RegisterDebugVariable(27, nullptr), 0);
    configure_end();
    int toggles = 0;
    // Matches BLINK's initial value, so the first trace is not counted as a toggle.
    uint8_t last = 0;
    for (int i = 0; i < 100; ++i) {  // 2 s
        const std::optional<trace> t = cycle();
        ASSERT_TRUE(t.has_value());
        ASSERT_EQ(t->bytes.size(), 9u);  // PT, then BLINK
        if (t->bytes[8] != last) ++toggles;
        last = t->bytes[8];
    }
    // A preset of 0.2 s is 10 scans, plus one to reset and one to restart: toggles at cycles 11,
    // 23 and so on to 95, eight in all. The bound leaves room below that.
    EXPECT_GE(toggles, 6);
    IEC_TIME now_pt = RES0__INSTANCE3.BLINK_TIMER.PT.value;
    EXPECT_EQ(now_pt.tv_nsec, 200000000) << "the program's own preset never lands";
}

TEST_F(ConveyorDebug, IndexesBeyondTheTableRegisterNothing) {
    uint8_t on = 1;
    // 44 is the first index past the end. The call still returns 0, so the result does not tell
    // the host that nothing was registered.
    EXPECT_EQ(RegisterDebugVariable(44, &on), 0);
    EXPECT_EQ(RegisterDebugVariable(0xFFFFFFFFu, &on), 0);
    configure_end();
    const std::optional<trace> t = cycle();
    // A trace is handed over even with nothing registered; it is merely empty.
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->bytes.empty());
    // OUTPUT_14 is the last row, the one a bound wrong by one or a clamped index would have
    // forced.
    EXPECT_FALSE(forced(RES0__INSTANCE4.OUTPUT_14.flags));
}

}  // namespace
