// The extensible standard functions with their common EN/ENO frame.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "conveyor_plc.h"
#include "iec/cells.h"

namespace {

using call_fn = std::function<unsigned(IEC_BOOL en, IEC_BOOL *eno)>;

// One row of the table. The result is widened to unsigned so that UINT and BOOL functions share
// one type, and en doubles as the expected ENO.
struct std_case {
    const char *name;
    IEC_BOOL en;
    // Enable and ENO pointer stay open as parameters, so the runner can repeat one row with and
    // without ENO.
    call_fn call;
    unsigned expected;
};

// Stores the fields as given, without normalising, so rows can hold a negative nanosecond part
// beside positive seconds.
IEC_TIME t(int32_t s, int32_t ns) { return IEC_TIME{s, ns}; }

// The number after eno is the count of inputs that follow. Disabled rows use inputs whose enabled
// result would not be 0, such as 3 + 4, so the expected 0 can only come from EN. In "LE three,
// last smaller" the first input is below the last, (1,0) against (1,5), and only the middle pair
// (2,0) against (1,5) breaks the order, so comparing with the first input alone would not pass.
// For "LE seconds 2^31 apart" the answer is 1 although INT_MAX is greater than -1 as plain signed
// numbers.
const std_case cases[] = {
    {"ADD 65535 + 1 wraps to 0", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return ADD__UINT__UINT(en, eno, 2, 65535, 1); }, 0},
    {"ADD of three", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return ADD__UINT__UINT(en, eno, 3, 100, 200, 65000); }, 65300 % 65536},
    {"ADD single input", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return ADD__UINT__UINT(en, eno, 1, 42); }, 42},
    {"ADD count 0 returns the first", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return ADD__UINT__UINT(en, eno, 0, 9); }, 9},
    {"ADD disabled", 0, [](IEC_BOOL en, IEC_BOOL *eno) { return ADD__UINT__UINT(en, eno, 2, 3, 4); }, 0},
    {"EQ 5 5 7", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return EQ__BOOL__UINT(en, eno, 3, 5, 5, 7); }, 0},
    {"EQ 5 5 5", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return EQ__BOOL__UINT(en, eno, 3, 5, 5, 5); }, 1},
    {"EQ 65535 65535", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return EQ__BOOL__UINT(en, eno, 2, 65535, 65535); }, 1},
    {"EQ single input", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return EQ__BOOL__UINT(en, eno, 1, 3); }, 1},
    {"EQ disabled", 0, [](IEC_BOOL en, IEC_BOOL *eno) { return EQ__BOOL__UINT(en, eno, 2, 5, 5); }, 0},
    {"AND TRUE FALSE TRUE", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return AND__BOOL__BOOL(en, eno, 3, 1, 0, 1); }, 0},
    {"AND TRUE TRUE TRUE", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return AND__BOOL__BOOL(en, eno, 3, 1, 1, 1); }, 1},
    {"AND nonzero bytes give TRUE", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return AND__BOOL__BOOL(en, eno, 2, 5, 9); }, 1},
    {"AND single FALSE", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return AND__BOOL__BOOL(en, eno, 1, 0); }, 0},
    {"AND single TRUE", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return AND__BOOL__BOOL(en, eno, 1, 1); }, 1},
    {"AND disabled", 0, [](IEC_BOOL en, IEC_BOOL *eno) { return AND__BOOL__BOOL(en, eno, 2, 1, 1); }, 0},
    {"LE equal", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return LE_TIME(en, eno, 2, t(1, 500), t(1, 500)); }, 1},
    {"LE (1,500) (1,400)", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return LE_TIME(en, eno, 2, t(1, 500), t(1, 400)); }, 0},
    {"LE (0,900) (1,0)", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return LE_TIME(en, eno, 2, t(0, 900), t(1, 0)); }, 1},
    {"LE three, last smaller", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return LE_TIME(en, eno, 3, t(1, 0), t(2, 0), t(1, 5)); }, 0},
    {"LE three in order", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return LE_TIME(en, eno, 3, t(1, 0), t(2, 0), t(2, 0)); }, 1},
    {"LE seconds 2^31 apart", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return LE_TIME(en, eno, 2, t(INT_MAX, 0), t(-1, 0)); }, 1},
    // By value where the fields disagree in sign: a stamp past the wrap of
    // the 32-bit seconds (2^31 s + 0.6 s) and a normalised sum (2^31 + 0.5 s).
    {"LE sum before a wrapped stamp", 1,
     [](IEC_BOOL en, IEC_BOOL *eno) { return LE_TIME(en, eno, 2, t(INT_MIN + 1, -500000000), t(INT_MIN, 600000000)); }, 1},
    {"LE sum after a wrapped stamp", 1,
     [](IEC_BOOL en, IEC_BOOL *eno) { return LE_TIME(en, eno, 2, t(INT_MIN + 1, -500000000), t(INT_MIN, 400000000)); }, 0},
    {"LE (1 s, -0.5 s) (0 s, 0.6 s)", 1,
     [](IEC_BOOL en, IEC_BOOL *eno) { return LE_TIME(en, eno, 2, t(1, -500000000), t(0, 600000000)); }, 1},
    {"LE single input", 1, [](IEC_BOOL en, IEC_BOOL *eno) { return LE_TIME(en, eno, 1, t(7, 0)); }, 1},
    {"LE disabled", 0, [](IEC_BOOL en, IEC_BOOL *eno) { return LE_TIME(en, eno, 2, t(0, 0), t(1, 0)); }, 0},
};

// Every row runs twice, first with an ENO to fill and then with a null pointer, and must give the
// same result.
TEST(StandardFunctions, ResultsAndEnableOutput) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 0x55 is neither 0 nor 1, so a function that leaves ENO unwritten fails even when it is
        // disabled.
        IEC_BOOL eno = 0x55;
        EXPECT_EQ(c.call(c.en, &eno), c.expected);
        EXPECT_EQ(eno, c.en ? 1 : 0);
        // Without ENO the result is the same and nothing is reported.
        EXPECT_EQ(c.call(c.en, nullptr), c.expected);
    }
}

// The inline two-operand comparison of the generated code answers and
// reports as the exported function does.
TEST(StandardFunctions, InlineTwoOperandLeTimeMatchesLeTime) {
    // The list mixes ordinary times with the extremes of the seconds and with unnormalised ones:
    // (0,1000000000) is the same duration as (1,0), and (0,-5) lies just below zero.
    const IEC_TIME times[] = {t(1, 500), t(1, 400), t(0, 900), t(1, 0),       t(INT_MAX, 0),
                              t(-1, 0),  t(0, 0),   t(0, -5),  t(0, 1000000000), t(INT_MIN, 0)};
    // Ten times in ordered pairs, with enable off and on, give 200 combinations. They include each
    // time against itself and each pair in both orders.
    for (IEC_BOOL en : {IEC_BOOL{0}, IEC_BOOL{1}}) {
        for (const IEC_TIME &a : times) {
            for (const IEC_TIME &b : times) {
                SCOPED_TRACE(testing::Message() << "en " << int(en) << " (" << a.tv_sec << "," << a.tv_nsec
                                                << ") (" << b.tv_sec << "," << b.tv_nsec << ")");
                // Each call has its own ENO, preset to the same odd value, so one function cannot
                // hide that the other wrote nothing.
                IEC_BOOL eno_exported = 0x55, eno_inline = 0x55;
                // The exported function needs the count 2, which the inline one has built in. This
                // checks only that the two agree; the table above pins the answers themselves.
                EXPECT_EQ(iec::le_time(en, &eno_inline, a, b), LE_TIME(en, &eno_exported, 2, a, b));
                EXPECT_EQ(eno_inline, eno_exported);
                EXPECT_EQ(iec::le_time(en, nullptr, a, b), LE_TIME(en, nullptr, 2, a, b));
            }
        }
    }
}

}  // namespace
