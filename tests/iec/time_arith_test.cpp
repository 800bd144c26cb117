// TIME arithmetic: field-by-field sums and differences with the two strict
// normalisation steps, and the comparison by wrapped signed differences.
#include <gtest/gtest.h>

#include <climits>

#include "iec/cells.h"

namespace {

// Table-driven checks of adding, subtracting and ordering IEC_TIME values. Each row gives two
// operands and the exact outcome wanted, and one loop per table passes them to iec::time_add,
// iec::time_sub or iec::time_le. The tables share no state, so rows can be added or reordered
// freely.
constexpr int32_t G = 1000000000;

struct arith_case {
    const char *name;
    bool subtract;
    IEC_TIME a, b, expected;
};

// Rows sit on either side of each bound. 1.5 s - 2.3 s first gives {-1, 200000000}; the signs
// differ, so a second is carried and {0, -800000000} results. In the top wrap row INT_MAX carries
// to INT_MIN and the positive nanoseconds stay: the sign rule is not applied again after a wrap.
const arith_case arith_cases[] = {
    {"0.6 s + 0.4 s stays at exactly 1e9 ns", false, {0, 600000000}, {0, 400000000}, {0, G}},
    {"0.7 s + 0.4 s carries into seconds", false, {0, 700000000}, {0, 400000000}, {1, 100000000}},
    {"1.5 s - 2.3 s borrows back to negative ns", true, {1, 500000000}, {2, 300000000}, {0, -800000000}},
    {"exactly -1e9 ns with zero seconds stays", true, {0, 0}, {0, G}, {0, -G}},
    {"below -1e9 ns borrows a second", false, {0, -600000000}, {0, -500000000}, {-1, -100000000}},
    {"positive seconds with negative ns borrow", true, {3, 0}, {0, 1}, {2, 999999999}},
    {"positive seconds with exactly -1e9 ns borrow", true, {3, 0}, {0, G}, {2, 0}},
    {"negative seconds with positive ns carry", false, {-2, 0}, {0, 500000000}, {-1, -500000000}},
    {"negative seconds with negative ns stay", true, {-1, 0}, {0, 300000000}, {-1, -300000000}},
    {"above 1e9 ns carries a second", false, {0, G}, {0, 500000000}, {1, 500000000}},
    {"seconds wrap at the top without overflow", false, {INT_MAX, 600000000}, {0, 600000000},
     {INT_MIN, 200000000}},
    {"seconds wrap at the bottom without overflow", false, {INT_MIN, -600000000}, {0, -600000000},
     {INT_MAX, -200000000}},
    {"field sums wrap like 32-bit integers", false, {INT_MAX, 0}, {1, 0}, {INT_MIN, 0}},
};

TEST(TimeArithmetic, SumsAndDifferencesNormaliseWithStrictBounds) {
    for (const auto &c : arith_cases) {
        SCOPED_TRACE(c.name);
        IEC_TIME r = c.subtract ? iec::time_sub(c.a, c.b) : iec::time_add(c.a, c.b);
        // Fields are compared one by one because {0, G} and {1, 0} are the same duration, and
        // comparing totals would hide a missing or extra carry.
        EXPECT_EQ(r.tv_sec, c.expected.tv_sec);
        EXPECT_EQ(r.tv_nsec, c.expected.tv_nsec);
    }
}

struct le_case {
    IEC_TIME a, b;
    bool le;
};

// Nanoseconds decide only when the seconds are equal: {1, 0} against {0, 999999999} is false on
// seconds alone.
const le_case le_cases[] = {
    {{1, 500}, {1, 500}, true},
    {{1, 500}, {1, 400}, false},
    {{1, 400}, {1, 500}, true},
    {{0, 900}, {1, 0}, true},
    {{1, 0}, {0, 999999999}, false},
    {{-1, 0}, {0, 0}, true},
    {{INT_MAX, 0}, {-1, 0}, true},  // 2^31 apart: the wrapped difference is negative
    {{0, G}, {1, 0}, true},         // an unnormalised sum compares by its seconds first
    {{0, G}, {0, 999999999}, false},
};

TEST(TimeArithmetic, LessOrEqualComparesSecondsThenNanosecondsByWrappedDifference) {
    for (const auto &c : le_cases) {
        // These rows have no name, so the operands identify a failing one.
        SCOPED_TRACE(testing::Message() << "(" << c.a.tv_sec << "," << c.a.tv_nsec << ") <= ("
                                        << c.b.tv_sec << "," << c.b.tv_nsec << ")");
        EXPECT_EQ(iec::time_le(c.a, c.b), c.le);
    }
}

}  // namespace
