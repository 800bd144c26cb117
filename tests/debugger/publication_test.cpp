// The trace buffer's byte format and the hand-over of a trace, on the table
// of test variables, publishing from the test's own thread.
#include <gtest/gtest.h>

#include <cstring>

#include "debug_fixture.h"

namespace {

using namespace debug_test;

class Publication : public table_suite {
protected:
    static void trace(uint32_t row, int times = 1) {
        for (int i = 0; i < times; ++i) ASSERT_EQ(RegisterDebugVariable(row, nullptr), 0);
    }
};

TEST_F(Publication, ValuesFollowRegistrationOrderBackToBack) {
    vars.b.value = 1;
    vars.t.value = {7, 8};
    vars.d.value = -2;
    vars.target8 = 0x1122334455667788u;
    trace(ROW_DINT);
    trace(ROW_BOOL);
    trace(ROW_REF8);
    trace(ROW_TIME);
    trace(ROW_BOOL);  // twice in the list: sent twice

    std::vector<uint8_t> expected;
    auto add = [&](const void *p, size_t n) {
        const auto *b = static_cast<const uint8_t *>(p);
        expected.insert(expected.end(), b, b + n);
    };
    add(&vars.d.value, 4);
    add(&vars.b.value, 1);
    add(&vars.target8, 8);
    add(&vars.t.value, 8);
    add(&vars.b.value, 1);
    EXPECT_EQ(publish(), expected);
}

// A STRING is sent as its length byte and that many characters; a length
// byte outside 0..126 is clamped, so no byte past the 127 stored is read.
TEST_F(Publication, StringsAreSentByTheirClampedLength) {
    struct string_case {
        int8_t stored;
        uint8_t sent;
    };
    const string_case cases[] = {{5, 5}, {0, 0}, {126, 126}, {127, 126}, {-1, 0}, {-128, 0}};
    for (const string_case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stored));
        ResetDebugVariables();
        vars.s.value = make_string(c.stored, 'A');
        vars.target_s = make_string(c.stored, 'a');
        trace(ROW_STRING);
        trace(ROW_REF_STRING);
        const std::vector<uint8_t> bytes = publish();
        ASSERT_EQ(bytes.size(), 2u * (c.sent + 1u));
        EXPECT_EQ(bytes[0], c.sent);
        EXPECT_EQ(std::memcmp(bytes.data() + 1, vars.s.value.body, c.sent), 0);
        EXPECT_EQ(bytes[c.sent + 1u], c.sent);
        EXPECT_EQ(std::memcmp(bytes.data() + c.sent + 2, vars.target_s.body, c.sent), 0);
    }
}

// 511 TIME values take 4088 bytes; then a STRING of 7 or 8 bytes decides.
TEST_F(Publication, TraceIsCutBefore4096Bytes) {
    vars.b.value = 1;
    trace(ROW_TIME, 511);
    trace(ROW_STRING);
    trace(ROW_BOOL);

    vars.s.value = make_string(5, 'z');  // 6 bytes: 4094, then the BOOL: 4095
    EXPECT_EQ(publish().size(), 4095u) << "4095 bytes are sent whole";

    vars.s.value = make_string(6, 'z');  // 7 bytes: 4095; the BOOL would reach 4096
    EXPECT_EQ(publish().size(), 4095u);

    // 8 bytes would reach 4096: the STRING and the BOOL after it (which
    // would fit) are both left out.
    vars.s.value = make_string(7, 'z');
    EXPECT_EQ(publish().size(), 4088u);
}

TEST_F(Publication, EmptyListHandsOverEmptyTracesEveryCycle) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(publish().empty());
}

TEST_F(Publication, HeldTraceBlocksFurtherPublication) {
    vars.b.value = 1;
    trace(ROW_BOOL);
    __publish_debug();
    ASSERT_TRUE(take_trace(/*keep=*/true).has_value());
    vars.b.value = 0;
    for (int i = 0; i < 3; ++i) {
        __publish_debug();
        EXPECT_FALSE(take_trace().has_value());
    }
    EXPECT_EQ(trace_buffer[0], 1) << "the held trace is not rewritten";
    FreeDebugData();
    FreeDebugData();  // a second free changes nothing
    EXPECT_EQ(publish(), std::vector<uint8_t>{0});
    EXPECT_EQ(publish(), std::vector<uint8_t>{0});
}

TEST_F(Publication, NothingIsPublishedWhileDisabledOrWhileTheHostHoldsTheSection) {
    trace(ROW_BOOL);
    suspendDebug(1);
    __publish_debug();
    EXPECT_FALSE(take_trace().has_value());

    suspendDebug(0);  // the host holds the section
    __publish_debug();
    EXPECT_FALSE(take_trace().has_value());
    resumeDebug();
    EXPECT_EQ(publish().size(), 1u);
}

TEST_F(Publication, CleanupWakesTheHostWithAnEmptyTrace) {
    trace(ROW_TIME);
    EXPECT_EQ(publish().size(), 8u);
    __cleanup_debug();
    uint32_t tick = 0, size = 99;
    void *buffer = nullptr;
    ASSERT_TRUE(plat::sem_try_take(debug_wait_sem));
    plat::sem_give(debug_wait_sem);
    EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(size, 0u);
}

TEST_F(Publication, FailedWaitLeavesSizeAndBufferAlone) {
    plat::sem_close(debug_wait_sem);
    uint32_t tick = 0, size = 99;
    void *buffer = &size;
    EXPECT_NE(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(buffer, &size);
}

}  // namespace
