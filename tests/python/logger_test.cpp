// LOGGER: one log record per rising edge of TRIGGER, at LOG_LEVEL.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "py_fixture.h"

namespace {

using pytest::put;

// Calls the LOGGER body on a record owned by the fixture and reads the outcome back from the log
// through GetLogCount and GetLogMessage. The log is shared between tests, so SetUp empties it and
// initialises the record. Tests that loop over cases repeat both steps, since a TRIGGER_LAST left
// at 1 would hide the next edge.
class logger : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLogCount();
        LOGGER_init__(&l, 0);
    }
    // Reads record n of a level. size receives what GetLogMessage returned, before clipping to the
    // buffer. The string is built from that size, not up to the first zero, so a zero stored in
    // the record stays visible.
    std::string message(uint8_t level, uint32_t n, uint32_t *size = nullptr) {
        char buf[256] = {};
        uint32_t tick = 0, sec = 0, nsec = 0;
        const uint32_t got = GetLogMessage(level, n, buf, sizeof buf, &tick, &sec, &nsec);
        if (size) *size = got;
        return std::string(buf, got < sizeof buf ? got : sizeof buf);
    }
    LOGGER l{};
};

// logs_after needs an entry for each call and holds running totals, not the records added by that
// call.
struct edge_case {
    const char *name;
    std::vector<std::pair<IEC_BOOL, IEC_BOOL>> calls;  // (EN, TRIGGER)
    std::vector<int> logs_after;                      // records at level 2 after each call
};

void PrintTo(const edge_case &c, std::ostream *os) { *os << c.name; }

class logger_edges : public logger, public ::testing::WithParamInterface<edge_case> {};

TEST_P(logger_edges, LogsOncePerRisingEdge) {
    const edge_case &c = GetParam();
    put(l.MESSAGE, "edge");
    for (size_t i = 0; i < c.calls.size(); ++i) {
        l.EN.value = c.calls[i].first;
        l.TRIGGER.value = c.calls[i].second;
        LOGGER_body__(&l);
        EXPECT_EQ(l.ENO.value, l.EN.value) << "call " << i;
        EXPECT_EQ(GetLogCount(2), static_cast<uint32_t>(c.logs_after[i])) << "call " << i;
    }
}

// The two cases across disabled calls differ in their last enabled call: TRIGGER was 0 there in
// the first, so call 4 is an edge, and 1 in the second, so it is not.
INSTANTIATE_TEST_SUITE_P(
    Sequences, logger_edges,
    ::testing::Values(
        edge_case{"HeldTriggerLogsOnce", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, {1, 1, 1, 1}},
        edge_case{"FallThenRiseLogsAgain", {{1, 1}, {1, 0}, {1, 1}, {1, 0}}, {1, 1, 2, 2}},
        // While disabled TRIGGER_LAST keeps its value, whatever TRIGGER does.
        edge_case{"EdgeAcrossDisabledCalls", {{1, 0}, {0, 1}, {0, 0}, {1, 1}}, {0, 0, 0, 1}},
        edge_case{"NoEdgeAcrossDisabledCalls", {{1, 1}, {0, 0}, {0, 1}, {1, 1}}, {1, 1, 1, 1}},
        edge_case{"DisabledNeverLogs", {{0, 1}, {0, 0}, {0, 1}}, {0, 0, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(logger, LogsTheMessageAtItsLevel) {
    const struct {
        IEC_DINT log_level;
        uint8_t level;
    } cases[] = {
        {2, 2}, {0, 0}, {1, 1}, {3, 3},
        // No such level: kept at level 3, not dropped nor sent to the level
        // that the low 8 bits name.
        {4, 3}, {255, 3}, {257, 3}, {-1, 3}, {-256, 3}, {INT32_MAX, 3}, {INT32_MIN, 3},
    };
    // 257 has 1 in its low 8 bits and -256 has 0, so plain narrowing would file them at levels 1
    // and 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log_level);
        ResetLogCount();
        LOGGER_init__(&l, 0);
        if (c.log_level != 2) l.LOG_LEVEL.value = c.log_level;  // 2 is the default
        put(l.MESSAGE, "motor 1 on");
        l.TRIGGER.value = 1;
        LOGGER_body__(&l);
        ASSERT_EQ(GetLogCount(c.level), 1u);
        for (uint8_t other = 0; other < 4; ++other) {
            if (other != c.level) {
                EXPECT_EQ(GetLogCount(other), 0u) << int(other);
            }
        }
        uint32_t size = 0;
        EXPECT_EQ(message(c.level, 0, &size), "motor 1 on");
        EXPECT_EQ(size, 10u);  // no terminating zero
    }
}

TEST_F(logger, EmptyMessageLogsARecordOfSizeZero) {
    l.TRIGGER.value = 1;
    LOGGER_body__(&l);
    ASSERT_EQ(GetLogCount(2), 1u);
    char buf[8];
    // A size of 0 does not by itself show that a record was read, so tick starts at a value the
    // call has to overwrite.
    uint32_t tick = 0xFFFFFFFFu, sec = 0, nsec = 0;
    EXPECT_EQ(GetLogMessage(2, 0, buf, sizeof buf, &tick, &sec, &nsec), 0u);
    EXPECT_NE(tick, 0xFFFFFFFFu) << "the record is there, with its tick";
}

TEST_F(logger, NegativeLengthIsRefusedAsTooBig) {
    for (int8_t length : {int8_t{-1}, int8_t{-128}}) {
        SCOPED_TRACE(static_cast<int>(length));
        ResetLogCount();
        LOGGER_init__(&l, 0);
        std::memset(l.MESSAGE.value.body, 'x', PLC_STRING_MAX);
        l.MESSAGE.value.len = length;
        l.TRIGGER.value = 1;
        LOGGER_body__(&l);
        EXPECT_EQ(GetLogCount(2), 0u);
        ASSERT_EQ(GetLogCount(0), 1u);
        uint32_t size = 0;
        const std::string m = message(0, 0, &size);
        EXPECT_EQ(size, 32u);
        // The text has 31 characters and the record includes its terminating zero, which makes 32;
        // the explicit length keeps that zero in the comparison.
        EXPECT_EQ(m, std::string("Logging error : message too big", 32));
        // The refused message still uses up the edge.
        EXPECT_EQ(l.TRIGGER_LAST.value, 1);
    }
}

TEST_F(logger, LengthBeyondTheTextLogsOnlyTheText) {
    std::memset(l.MESSAGE.value.body, 'y', PLC_STRING_MAX);
    // 127 is the largest int8_t and one more than the 126 characters that body holds.
    l.MESSAGE.value.len = 127;
    l.MESSAGE.flags = PLC_FLAG_RETAIN;
    l.TRIGGER.value = 1;
    LOGGER_body__(&l);
    uint32_t size = 0;
    EXPECT_EQ(message(2, 0, &size), std::string(PLC_STRING_MAX, 'y'));
    EXPECT_EQ(size, static_cast<uint32_t>(PLC_STRING_MAX));
}

TEST_F(logger, ForcedTriggerLastKeepsItsValue) {
    put(l.MESSAGE, "forced");
    l.TRIGGER_LAST.value = 1;
    pytest::force(l.TRIGGER_LAST.flags);
    // The body cannot store the 0 of a falling TRIGGER, so both rises meet a TRIGGER_LAST of 1;
    // unforced, this sequence would log twice.
    for (IEC_BOOL t : {IEC_BOOL{0}, IEC_BOOL{1}, IEC_BOOL{0}, IEC_BOOL{1}}) {
        l.TRIGGER.value = t;
        LOGGER_body__(&l);
    }
    EXPECT_EQ(GetLogCount(2), 0u);
    EXPECT_EQ(l.TRIGGER_LAST.value, 1);
}

}  // namespace
