// The init and body functions of the block library, run without a host: the
// bridge's exchange is idle (no cycle holds the Python lock), so only the
// blocks' own steps run.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "py_fixture.h"

namespace {

using namespace pytest;

// Fills block records by hand, calls their init and body functions directly and reads the fields
// back. Init checks go through check_init, which reaches the flags bytes by way of flags_of and
// leaves the values to a check for that record type. Body tests must run init first: it sets EN to
// 1, and with EN at 0 a body takes no trigger and does not count. Records keep their state from
// call to call, so the order of calls is part of what a test checks.
class blocks : public ::testing::Test {
protected:
    void SetUp() override { __init_py_ext(); }
};

// The flags bytes of every variable of a record, nested evaluators included.
std::vector<uint8_t *> flags_of(PYTHON_EVAL &b) {
    // Returns pointers into the record, so it must outlive them. A variable left out of the list
    // would keep the 0x5A fill in its flags byte and never be checked by check_init.
    return {&b.EN.flags,       &b.ENO.flags,      &b.TRIGGER.flags,       &b.COMMAND.flags,
            &b.DONE.flags,     &b.REPLY.flags,    &b.REQUEST_STATE.flags, &b.TRANSFER.flags,
            &b.CAPTURED.flags, &b.TRIGGER_LAST.flags, &b.ARMED.flags};
}
std::vector<uint8_t *> flags_of(PYTHON_GEAR &g) {
    std::vector<uint8_t *> f = {&g.EN.flags,      &g.ENO.flags,        &g.PERIOD.flags,
                                &g.TRIGGER.flags, &g.COMMAND.flags,    &g.DONE.flags,
                                &g.REPLY.flags,   &g.COUNTER.flags,    &g.NEXT_COUNT.flags,
                                &g.AT_PERIOD.flags, &g.NEW_COUNT.flags, &g.FIRE.flags};
    for (uint8_t *e : flags_of(g.EVALUATOR)) f.push_back(e);
    return f;
}
std::vector<uint8_t *> flags_of(LOGGER &l) {
    return {&l.EN.flags,        &l.ENO.flags,      &l.TRIGGER.flags,
            &l.MESSAGE.flags,   &l.LOG_LEVEL.flags, &l.TRIGGER_LAST.flags};
}

// Compares the whole string, length and body alike, so fill bytes left behind a length of 0 still
// count as a difference.
bool all_zero(const IEC_STRING &s) {
    const IEC_STRING zero{};
    return std::memcmp(&s, &zero, sizeof s) == 0;
}

void expect_initial(const PYTHON_EVAL &b) {
    EXPECT_EQ(b.EN.value, 1);
    EXPECT_EQ(b.ENO.value, 1);
    EXPECT_EQ(b.TRIGGER.value, 0);
    EXPECT_EQ(b.DONE.value, 0);
    EXPECT_EQ(b.REQUEST_STATE.value, 0);
    EXPECT_EQ(b.TRIGGER_LAST.value, 0);
    EXPECT_EQ(b.ARMED.value, 0);
    EXPECT_TRUE(all_zero(b.COMMAND.value));
    EXPECT_TRUE(all_zero(b.REPLY.value));
    EXPECT_TRUE(all_zero(b.TRANSFER.value));
    EXPECT_TRUE(all_zero(b.CAPTURED.value));
}

// Every record starts as garbage with every flags byte forced; init writes
// the initial values regardless of the force flag, leaves the flags as they
// are with retain FALSE and adds the retain flag everywhere with retain TRUE.
template <class Record, class Init, class Check>
void check_init(Init init, Check check) {
    for (IEC_BOOL retain : {IEC_BOOL{0}, IEC_BOOL{1}}) {
        SCOPED_TRACE(retain ? "retain" : "no retain");
        Record r;
        // The fill covers the flags bytes too, so it has to come before they are set to forced. A
        // value that init skips then shows 0x5A bytes rather than a plausible 0.
        std::memset(static_cast<void *>(&r), 0x5A, sizeof r);
        for (uint8_t *f : flags_of(r)) *f = PLC_FLAG_FORCE;
        init(&r, retain);
        check(r);
        const uint8_t want = retain ? (PLC_FLAG_FORCE | PLC_FLAG_RETAIN) : PLC_FLAG_FORCE;
        for (uint8_t *f : flags_of(r)) EXPECT_EQ(*f, want);
    }
}

TEST_F(blocks, InitWritesInitialValuesAndMarksRetainedVariables) {
    check_init<PYTHON_EVAL>(PYTHON_EVAL_init__, expect_initial);
    check_init<PYTHON_POLL>(PYTHON_POLL_init__, expect_initial);
    check_init<PYTHON_GEAR>(PYTHON_GEAR_init__, [](const PYTHON_GEAR &g) {
        EXPECT_EQ(g.EN.value, 1);
        EXPECT_EQ(g.ENO.value, 1);
        EXPECT_EQ(g.PERIOD.value, 0);
        EXPECT_EQ(g.TRIGGER.value, 0);
        EXPECT_TRUE(all_zero(g.COMMAND.value));
        EXPECT_EQ(g.DONE.value, 0);
        EXPECT_TRUE(all_zero(g.REPLY.value));
        expect_initial(g.EVALUATOR);
        EXPECT_EQ(g.COUNTER.value, 0);
        EXPECT_EQ(g.NEXT_COUNT.value, 0);
        EXPECT_EQ(g.AT_PERIOD.value, 0);
        EXPECT_EQ(g.NEW_COUNT.value, 0);
        EXPECT_EQ(g.FIRE.value, 0);
    });
    check_init<LOGGER>(LOGGER_init__, [](const LOGGER &l) {
        EXPECT_EQ(l.EN.value, 1);
        EXPECT_EQ(l.ENO.value, 1);
        EXPECT_EQ(l.TRIGGER.value, 0);
        EXPECT_TRUE(all_zero(l.MESSAGE.value));
        EXPECT_EQ(l.LOG_LEVEL.value, 2);
        EXPECT_EQ(l.TRIGGER_LAST.value, 0);
    });
}

TEST_F(blocks, DisabledEvaluationBlocksOnlyClearEno) {
    for (int poll : {0, 1}) {
        SCOPED_TRACE(poll ? "PYTHON_POLL" : "PYTHON_EVAL");
        auto body = poll ? PYTHON_POLL_body__ : PYTHON_EVAL_body__;
        PYTHON_EVAL b{};
        PYTHON_EVAL_init__(&b, 0);
        put(b.COMMAND, "cmd");
        b.EN.value = 0;
        b.TRIGGER.value = 1;
        // Repeated calls show that the disabled body leaves TRIGGER_LAST alone. Had one of them
        // stored the 1, PYTHON_EVAL would see no edge in the enabled call below and capture
        // nothing.
        for (int i = 0; i < 3; ++i) body(&b);
        EXPECT_EQ(b.ENO.value, 0);
        EXPECT_EQ(b.TRIGGER_LAST.value, 0);
        EXPECT_EQ(b.ARMED.value, 0);
        EXPECT_EQ(b.CAPTURED.value.len, 0);

        b.EN.value = 1;  // the edge is still there once enabled
        body(&b);
        EXPECT_EQ(b.ENO.value, 1);
        EXPECT_EQ(b.ARMED.value, 1);
        EXPECT_EQ(text(b.CAPTURED.value), "cmd");
        EXPECT_EQ(b.TRIGGER_LAST.value, 1);
    }
}

TEST_F(blocks, EvalTakesOnlyRisingEdgesAndPollEveryTriggeredCall) {
    // Without the lock nothing is posted, so ARMED shows which calls took
    // the trigger: clear it by hand after each call.
    const IEC_BOOL triggers[] = {1, 1, 0, 1, 1};
    // Init leaves TRIGGER_LAST at 0, so the sequence 1, 1, 0, 1, 1 rises at calls 0 and 3. With
    // poll set the level counts instead, and calls 0, 1, 3 and 4 take the command.
    const IEC_BOOL eval_takes[] = {1, 0, 0, 1, 0};
    for (int poll : {0, 1}) {
        SCOPED_TRACE(poll ? "PYTHON_POLL" : "PYTHON_EVAL");
        PYTHON_EVAL b{};
        PYTHON_EVAL_init__(&b, 0);
        for (size_t i = 0; i < std::size(triggers); ++i) {
            // Each call gets its own text, c0 to c4, and CAPTURED is emptied first, so the
            // captured text proves which call took the command.
            std::string command = "c";
            command += std::to_string(i);
            b.TRIGGER.value = triggers[i];
            put(b.COMMAND, command);
            b.ARMED.value = 0;
            put(b.CAPTURED, "");
            __PythonEvalFB(poll, &b);
            const IEC_BOOL want = poll ? triggers[i] : eval_takes[i];
            EXPECT_EQ(b.ARMED.value, want) << "call " << i;
            EXPECT_EQ(text(b.CAPTURED.value), want ? command : "") << i;
            EXPECT_EQ(b.REQUEST_STATE.value, 0);
        }
    }
}

// One run of the gear. trigger and counter are indexed by (call - 1) modulo their size, so neither
// may be empty, and {1, 2, 0} gives 1 again at call 4.
struct gear_case {
    const char *name;
    IEC_UINT period;
    std::vector<IEC_BOOL> trigger;  // per call, repeated cyclically
    int calls;
    std::vector<int> fire_calls;    // 1-based
    std::vector<IEC_UINT> counter;  // after each call, first ones (repeated cyclically)
};

void PrintTo(const gear_case &c, std::ostream *os) { *os << c.name; }

class gear : public blocks, public ::testing::WithParamInterface<gear_case> {};

TEST_P(gear, CountsCallsAndFiresAtEachPeriod) {
    const gear_case &c = GetParam();
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.PERIOD.value = c.period;
    put(g.COMMAND, "tick");
    std::vector<int> fired;
    for (int call = 1; call <= c.calls; ++call) {
        g.TRIGGER.value = c.trigger[static_cast<size_t>(call - 1) % c.trigger.size()];
        PYTHON_GEAR_body__(&g);
        if (g.FIRE.value) fired.push_back(call);
        ASSERT_EQ(g.EVALUATOR.TRIGGER.value, g.FIRE.value) << "call " << call;
        const IEC_UINT want = c.counter[static_cast<size_t>(call - 1) % c.counter.size()];
        ASSERT_EQ(g.COUNTER.value, want) << "call " << call;
    }
    EXPECT_EQ(fired, c.fire_calls);
    // COMMAND reaches the evaluator even when nothing fires, as the case without a trigger shows.
    // ARMED stays at 1 after a firing because no host takes the request.
    EXPECT_EQ(text(g.EVALUATOR.COMMAND.value), "tick");
    EXPECT_EQ(g.EVALUATOR.ARMED.value, c.fire_calls.empty() ? 0 : 1);
}

std::vector<IEC_UINT> counting_to(unsigned n) {
    std::vector<IEC_UINT> v;
    for (unsigned i = 1; i <= n; ++i) v.push_back(static_cast<IEC_UINT>(i));
    return v;
}

// COUNTER returns to 0 when the next count equals PERIOD, and FIRE also needs TRIGGER at that
// call. Period 1 reaches that point in every call, so FIRE copies TRIGGER: calls 2, 3 and 5.
// Period 0 is met only when the 16-bit count wraps, 65535 + 1 = 0, at call 65536.
INSTANTIATE_TEST_SUITE_P(
    Periods, gear,
    ::testing::Values(
        gear_case{"Period3", 3, {1}, 9, {3, 6, 9}, {1, 2, 0}},
        gear_case{"Period3WithoutTrigger", 3, {0}, 9, {}, {1, 2, 0}},
        gear_case{"Period1FollowsTrigger", 1, {0, 1, 1, 0, 1}, 5, {2, 3, 5}, {0}},
        gear_case{"Period0WrapsAfter65536Calls", 0, {1}, 65537, {65536},
                  [] {
                      auto v = counting_to(65535);
                      v.push_back(0);
                      v.push_back(1);
                      return v;
                  }()}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(blocks, DisabledGearDoesNotCount) {
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.PERIOD.value = 2;
    g.TRIGGER.value = 1;
    PYTHON_GEAR_body__(&g);
    ASSERT_EQ(g.COUNTER.value, 1);
    g.EN.value = 0;
    // The number five matters: with period 2, five counted calls would take COUNTER from 1 through
    // 0, 1, 0, 1 to 0, while an even number would bring it back to 1 and hide the error.
    for (int i = 0; i < 5; ++i) PYTHON_GEAR_body__(&g);
    EXPECT_EQ(g.ENO.value, 0);
    EXPECT_EQ(g.COUNTER.value, 1);
    EXPECT_EQ(g.FIRE.value, 0);
    g.EN.value = 1;
    PYTHON_GEAR_body__(&g);
    EXPECT_EQ(g.ENO.value, 1);
    EXPECT_EQ(g.COUNTER.value, 0);
    EXPECT_EQ(g.FIRE.value, 1);
}

TEST_F(blocks, GearSkipsForcedAssignments) {
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.PERIOD.value = 2;
    g.TRIGGER.value = 1;
    // The test writes the value directly; the force flag stops the assignments made by the body.
    // NEXT_COUNT is not forced, so each call works it out as 7 + 1 = 8, which never meets period
    // 2, and AT_PERIOD stays 0.
    g.COUNTER.value = 7;
    force(g.COUNTER.flags);
    force(g.EVALUATOR.TRIGGER.flags);
    for (int i = 0; i < 4; ++i) PYTHON_GEAR_body__(&g);
    EXPECT_EQ(g.COUNTER.value, 7);
    EXPECT_EQ(g.NEXT_COUNT.value, 8);
    EXPECT_EQ(g.AT_PERIOD.value, 0);
    EXPECT_EQ(g.EVALUATOR.TRIGGER.value, 0);
}

}  // namespace
