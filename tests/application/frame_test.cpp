// The configuration frame: globals and bindings after init, flags kept across
// starts, the task flag, and the retain argument of every program init.
#include <cstring>
#include <vector>

#include "application/conveyor_fixture.h"

namespace conveyor_test {
namespace {

// Checks that initialisation rewrites values and bindings but leaves the flags byte beside each
// value alone, apart from adding the retain bit on request. The flags overloads collect pointers
// to the flags bytes of one program record and the expect_initial overloads check its contents, so
// that overload resolution lets one template, check_init, put different program types through the
// same two rounds. The Frame tests then look at the running configuration, where the globals, the
// program instances and TASK0 are shared state that start() brings back to its initial values.
std::vector<uint8_t *> flags(INTERFACEIN &p) {
    return {&p.G_SIO.flags,    &p.INPUT_00.flags, &p.INPUT_01.flags, &p.INPUT_02.flags, &p.INPUT_03.flags,
            &p.INPUT_04.flags, &p.INPUT_05.flags, &p.INPUT_06.flags, &p.INPUT_07.flags, &p.INPUT_08.flags,
            &p.INPUT_09.flags, &p.INPUT_10.flags, &p.INPUT_11.flags, &p.INPUT_12.flags, &p.INPUT_13.flags,
            &p.INPUT_14.flags, &p.INPUT_15.flags};
}
std::vector<uint8_t *> flags(MANUCONT &p) { return {&p.G_SMANU.flags, &p.G_SIO.flags}; }
std::vector<uint8_t *> flags(CONVEROBJ &p) { return {&p.G_SCNV.flags, &p.G_SMANU.flags, &p.G_SIO.flags}; }
// The nested timer's cells are listed one by one because init must mark each of them as well. The
// order matters at the end: check_init gives the force bit to the last entry, here BLINK_RESET.
std::vector<uint8_t *> flags(LAMPOBJ &p) {
    TON &t = p.BLINK_TIMER;
    return {&p.G_SIO.flags, &p.G_SCNV.flags, &p.PULSE.flags,  &t.EN.flags,      &t.ENO.flags,
            &t.IN.flags,    &t.PT.flags,     &t.Q.flags,      &t.ET.flags,      &t.PHASE.flags,
            &t.LAST_IN.flags, &t.T_NOW.flags, &t.T_START.flags, &p.BLINK.flags, &p.BLINK_RESET.flags};
}
std::vector<uint8_t *> flags(INTERFACEOUT &p) {
    return {&p.G_SIO.flags,     &p.OUTPUT_00.flags, &p.OUTPUT_01.flags, &p.OUTPUT_02.flags,
            &p.OUTPUT_03.flags, &p.OUTPUT_04.flags, &p.OUTPUT_05.flags, &p.OUTPUT_06.flags,
            &p.OUTPUT_07.flags, &p.OUTPUT_08.flags, &p.OUTPUT_09.flags, &p.OUTPUT_10.flags,
            &p.OUTPUT_11.flags, &p.OUTPUT_12.flags, &p.OUTPUT_13.flags, &p.OUTPUT_14.flags};
}

// Fills a record with a byte pattern so that init must rewrite every value.
template <class R>
void scribble(R &r) {
    // This overwrites flags and pointers too, so callers must set the flags after it, and a
    // reference that init did not bind would hold a stray address.
    std::memset(&r, 0x01, sizeof r);
}

// The values every init must produce, whatever the retain argument.
void expect_initial(const INTERFACEIN &p) {
    // The reference holds the address of the value inside the global's cell, so binding is checked
    // by comparing addresses, not contents.
    EXPECT_EQ(p.G_SIO.value, &CONFIG0__G_SIO.value);
    for (const plc_cell_BOOL *c : {&p.INPUT_00, &p.INPUT_05, &p.INPUT_15}) EXPECT_EQ(c->value, 0);
}
void expect_initial(const MANUCONT &p) {
    EXPECT_EQ(p.G_SMANU.value, &CONFIG0__G_SMANU.value);
    EXPECT_EQ(p.G_SIO.value, &CONFIG0__G_SIO.value);
}
void expect_initial(const CONVEROBJ &p) {
    EXPECT_EQ(p.G_SCNV.value, &CONFIG0__G_SCNV.value);
    EXPECT_EQ(p.G_SMANU.value, &CONFIG0__G_SMANU.value);
    EXPECT_EQ(p.G_SIO.value, &CONFIG0__G_SIO.value);
}
void expect_initial(const LAMPOBJ &p) {
    const TON &t = p.BLINK_TIMER;
    EXPECT_EQ(p.G_SIO.value, &CONFIG0__G_SIO.value);
    EXPECT_EQ(p.G_SCNV.value, &CONFIG0__G_SCNV.value);
    EXPECT_EQ(p.PULSE.value, 0);
    // EN and ENO are the timer cells that start at 1, so the timer is enabled from the first scan.
    EXPECT_EQ(t.EN.value, 1);
    EXPECT_EQ(t.ENO.value, 1);
    EXPECT_EQ(t.IN.value, 0);
    EXPECT_EQ(t.Q.value, 0);
    EXPECT_EQ(t.PHASE.value, 0);
    EXPECT_EQ(t.LAST_IN.value, 0);
    // PT starts at zero like the other times; the one-second preset appears once LAMPOBJ has run a
    // scan.
    for (const plc_cell_TIME *c : {&t.PT, &t.ET, &t.T_NOW, &t.T_START}) {
        EXPECT_EQ(c->value.tv_sec, 0);
        EXPECT_EQ(c->value.tv_nsec, 0);
    }
    EXPECT_EQ(p.BLINK.value, 0);
    EXPECT_EQ(p.BLINK_RESET.value, 0);
}
void expect_initial(const INTERFACEOUT &p) {
    EXPECT_EQ(p.G_SIO.value, &CONFIG0__G_SIO.value);
    for (const plc_cell_BOOL *c : {&p.OUTPUT_00, &p.OUTPUT_10, &p.OUTPUT_14}) EXPECT_EQ(c->value, 0);
}

// Init with retain FALSE leaves every flags byte as it was; with retain TRUE
// it ORs the retain flag into each one and clears nothing.
template <class R>
void check_init(void (*init)(R *, IEC_BOOL)) {
    R r;
    scribble(r);
    // The exact comparison after init catches both a lost force bit and a retain bit added
    // although retain was FALSE.
    for (uint8_t *f : flags(r)) *f = iec::force_flag;
    init(&r, iec::FALSE);
    expect_initial(r);
    for (uint8_t *f : flags(r)) EXPECT_EQ(*f, iec::force_flag);

    scribble(r);
    // Only the last cell starts with the force bit. For MANUCONT, G_SMANU must end with
    // retain_flag alone and G_SIO with both bits, which tells an OR from a plain assignment.
    for (uint8_t *f : flags(r)) *f = 0;
    *flags(r).back() = iec::force_flag;
    init(&r, iec::TRUE);
    expect_initial(r);
    auto all = flags(r);
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(*all[i], i + 1 == all.size() ? iec::force_flag | iec::retain_flag : iec::retain_flag);
    }
}

// Each block ends the scope of its SCOPED_TRACE, so a failure inside the shared template names
// just the program being checked.
TEST(ProgramInit, RetainMarksEveryCellAndNoInitClearsAFlag) {
    {
        SCOPED_TRACE("INTERFACEIN");
        check_init(INTERFACEIN_init__);
    }
    {
        SCOPED_TRACE("MANUCONT");
        check_init(MANUCONT_init__);
    }
    {
        SCOPED_TRACE("CONVEROBJ");
        check_init(CONVEROBJ_init__);
    }
    {
        SCOPED_TRACE("LAMPOBJ");
        check_init(LAMPOBJ_init__);
    }
    {
        SCOPED_TRACE("INTERFACEOUT");
        check_init(INTERFACEOUT_init__);
    }
}

using Frame = Conveyor;

TEST_F(Frame, InitClearsGlobalsBindsReferencesAndKeepsFlags) {
    // Leave values and flags behind from a running system.
    force(in().INPUT_05, iec::TRUE);
    scans(3);
    // The globals are dirtied directly and no scan follows, so the zeros found later must come
    // from start().
    std::memset(&CONFIG0__G_SIO.value, 1, sizeof CONFIG0__G_SIO.value);
    std::memset(&CONFIG0__G_SCNV.value, 1, sizeof CONFIG0__G_SCNV.value);
    std::memset(&CONFIG0__G_SMANU.value, 1, sizeof CONFIG0__G_SMANU.value);
    CONFIG0__G_SIO.flags = iec::force_flag;
    CONFIG0__G_SCNV.flags = iec::force_flag | iec::retain_flag;
    CONFIG0__G_SMANU.flags = iec::force_flag;
    // With these references null, expect_initial can pass only if start() binds them again;
    // bindings left from the first start do not count.
    for (auto *p : {&RES0__INSTANCE0.G_SIO.value, &RES0__INSTANCE1.G_SIO.value, &RES0__INSTANCE2.G_SIO.value,
                    &RES0__INSTANCE3.G_SIO.value, &RES0__INSTANCE4.G_SIO.value})
        *p = nullptr;

    start();

    const IO_IMAGE zero_sio{};
    EXPECT_EQ(std::memcmp(&CONFIG0__G_SIO.value, &zero_sio, sizeof zero_sio), 0);
    EXPECT_EQ(std::memcmp(&CONFIG0__G_SCNV.value, "\0\0\0\0", 4), 0);
    EXPECT_EQ(std::memcmp(&CONFIG0__G_SMANU.value, "\0\0", 2), 0);
    EXPECT_EQ(CONFIG0__G_SIO.flags, iec::force_flag);
    // Exact equality again: the retain bit already present survives, and the other two globals do
    // not gain one.
    EXPECT_EQ(CONFIG0__G_SCNV.flags, iec::force_flag | iec::retain_flag);
    EXPECT_EQ(CONFIG0__G_SMANU.flags, iec::force_flag);
    EXPECT_TRUE(__IS_GLOBAL_G_SIO_FORCED());
    EXPECT_TRUE(__IS_GLOBAL_G_SCNV_FORCED());
    EXPECT_TRUE(__IS_GLOBAL_G_SMANU_FORCED());

    expect_initial(RES0__INSTANCE0);
    expect_initial(RES0__INSTANCE1);
    expect_initial(RES0__INSTANCE2);
    expect_initial(RES0__INSTANCE3);
    expect_initial(RES0__INSTANCE4);
    // A forced variable keeps its flag but takes its initial value.
    EXPECT_EQ(in().INPUT_05.flags, iec::force_flag);
    EXPECT_EQ(in().INPUT_05.value, 0);
    EXPECT_EQ(TASK0, 0);
}

TEST_F(Frame, AccessorsDesignateTheGlobals) {
    EXPECT_EQ(__GET_GLOBAL_G_SIO(), &CONFIG0__G_SIO.value);
    EXPECT_EQ(__GET_GLOBAL_G_SCNV(), &CONFIG0__G_SCNV.value);
    EXPECT_EQ(__GET_GLOBAL_G_SMANU(), &CONFIG0__G_SMANU.value);
    EXPECT_FALSE(__IS_GLOBAL_G_SIO_FORCED());
    CONFIG0__G_SIO.flags = iec::retain_flag;
    EXPECT_FALSE(__IS_GLOBAL_G_SIO_FORCED()) << "only the force bit counts";

    IO_IMAGE v{};
    v.DO_15 = 1;
    // The flag is set before the call so that the checks show the initialiser replacing the value
    // and leaving the flags alone.
    CONFIG0__G_SIO.flags = iec::force_flag;
    __INIT_GLOBAL_G_SIO(v);
    EXPECT_EQ(CONFIG0__G_SIO.value.DO_15, 1);
    EXPECT_EQ(CONFIG0__G_SIO.flags, iec::force_flag);
    CONVEYOR_STATE s{1, 0, 0, 1};
    __INIT_GLOBAL_G_SCNV(s);
    EXPECT_EQ(CONFIG0__G_SCNV.value.INHIBIT_2, 1);
    // The two members differ, so swapped fields would show: MANUAL_2 must receive the second one.
    MANUAL_COMMANDS m{0, 1};
    __INIT_GLOBAL_G_SMANU(m);
    EXPECT_EQ(CONFIG0__G_SMANU.value.MANUAL_2, 1);
}

TEST_F(Frame, TaskIsActiveFromTheFirstCycleWhateverTheTick) {
    EXPECT_EQ(TASK0, 0);
    force(in().INPUT_05, iec::TRUE);
    for (uint32_t tick : {0u, 7u, 0xFFFFFFFFu}) {
        // Cleared in every round, so the 1 seen below was set by this call. The ticks include zero
        // and the largest 32-bit value, after which a counter wraps to zero.
        TASK0 = 0;
        RES0_run__(tick);
        EXPECT_EQ(TASK0, 1);
        // The whole chain ran in this one call, INTERFACEOUT last.
        EXPECT_EQ(out().OUTPUT_00.value, 1);
        EXPECT_EQ(out().OUTPUT_02.value, 1);
        // Zeroed so that the next round cannot pass on outputs left by this one. The input stays
        // forced, so the chain has to write both again.
        out().OUTPUT_00.value = 0;
        out().OUTPUT_02.value = 0;
    }
}

TEST(Timing, GeneratedScanPeriodAndTickModulus) {
    // The period is in nanoseconds, so a scan is 20 ms. The lamp tests agree with it: a one-second
    // preset takes 50 scans after the one that starts the timer, hence the first pulse at scan 51.
    EXPECT_EQ(common_ticktime__, 20000000u);
    EXPECT_EQ(greatest_tick_count__, 0u);
}

}  // namespace
}  // namespace conveyor_test
