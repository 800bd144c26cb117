// The blinker and the lamps, on simulated time: the one-scan pulse of the
// self-restarting on-delay timer, BLINK toggling on it, and the lamps.
#include <atomic>
#include <cstdint>
#include <vector>

#include "application/conveyor_fixture.h"
#include "platform/platform.h"

namespace conveyor_test {
namespace {

using Lamp = Conveyor;

std::vector<int> every(int first, int period, int last) {
    std::vector<int> v;
    for (int k = first; k <= last; k += period) v.push_back(k);
    return v;
}

TEST_F(Lamp, PulsesAtScans51And103AndThenEvery52) {
    EXPECT_EQ(pulses_in(400), every(51, 52, 400));
}

// The blinker's timer takes differences of __CURRENT_TIME, whose seconds
// are the low 32 bits of the clock's: it keeps its rhythm while they wrap.
// Cycles stamped by PLC_timer_notify from the wall clock, as the scan
// thread stamps them, 20 ms apart, crossing the wrap after 3 s.
TEST_F(Lamp, PulsesKeepTheirRhythmAcrossTheWrapOfThe32BitSeconds) {
    static std::atomic<int64_t> now_ms{0};
    for (const int64_t wrap_s : {int64_t{1} << 31, int64_t{1} << 32}) {
        SCOPED_TRACE(wrap_s);
        start();
        now_ms.store(wrap_s * 1000 - 3000);
        plat::testing::set_wall_clock([] {
            const int64_t ms = now_ms.load();
            return plat::wall_time{ms / 1000, static_cast<uint16_t>(ms % 1000), 0, 0};
        });
        std::vector<int> at;
        for (int k = 1; k <= 400; ++k) {
            PLC_timer_notify();
            if (lamp().PULSE.value) at.push_back(k);
            now_ms.fetch_add(scan_ms);
        }
        plat::testing::set_wall_clock(nullptr);
        EXPECT_EQ(at, every(51, 52, 400));
    }
}

TEST_F(Lamp, TimerWalksThroughItsPhases) {
    const TON &t = lamp().BLINK_TIMER;
    scan();
    EXPECT_EQ(t.PHASE.value, 1);
    EXPECT_EQ(t.T_START.value.tv_sec, 1000);
    EXPECT_EQ(t.T_START.value.tv_nsec, 0);
    EXPECT_EQ(t.PT.value.tv_sec, 1);
    scans(49);  // scan 50
    EXPECT_EQ(t.PHASE.value, 1);
    EXPECT_EQ(t.ET.value.tv_sec, 0);
    EXPECT_EQ(t.ET.value.tv_nsec, 980000000);
    EXPECT_EQ(t.T_NOW.value.tv_sec, 1000);
    scan();  // 51
    EXPECT_EQ(t.PHASE.value, 2);
    EXPECT_EQ(t.Q.value, 1);
    EXPECT_EQ(t.ET.value.tv_sec, 1);
    EXPECT_EQ(t.ET.value.tv_nsec, 0);
    EXPECT_EQ(lamp().BLINK.value, 1);
    EXPECT_EQ(lamp().BLINK_RESET.value, 0);
    scan();  // 52: IN falls, reset
    EXPECT_EQ(t.IN.value, 0);
    EXPECT_EQ(t.PHASE.value, 0);
    EXPECT_EQ(t.Q.value, 0);
    EXPECT_EQ(t.ET.value.tv_nsec, 0);
    EXPECT_EQ(t.LAST_IN.value, 0);
    scan();  // 53: restart
    EXPECT_EQ(t.PHASE.value, 1);
    EXPECT_EQ(t.T_START.value.tv_sec, 1001);
    EXPECT_EQ(t.T_START.value.tv_nsec, 40000000);
    EXPECT_EQ(t.ENO.value, 1);
    scans(50);  // 103: the toggle's reset term takes the old BLINK
    EXPECT_EQ(lamp().PULSE.value, 1);
    EXPECT_EQ(lamp().BLINK_RESET.value, 1);
    EXPECT_EQ(lamp().BLINK.value, 0);
}

// Lamp 1 (requested, inhibited) flashes 52 scans dark, 52 lit, ...; lamp 2
// (requested, free) is steady; a lamp without request is dark.
TEST_F(Lamp, LampsSteadyFlashingAndDark) {
    for (int drive = 1; drive <= 2; ++drive) {
        SCOPED_TRACE(drive);
        start();
        plc_cell_BOOL &req = drive == 1 ? in().INPUT_05 : in().INPUT_06;
        plc_cell_BOOL &inh = drive == 1 ? in().INPUT_01 : in().INPUT_00;
        plc_cell_BOOL &other_req = drive == 1 ? in().INPUT_06 : in().INPUT_05;
        plc_cell_BOOL &lamp_out = drive == 1 ? out().OUTPUT_02 : out().OUTPUT_03;
        plc_cell_BOOL &other_lamp = drive == 1 ? out().OUTPUT_03 : out().OUTPUT_02;
        plc_cell_BOOL &drive_out = drive == 1 ? out().OUTPUT_00 : out().OUTPUT_01;
        force(req, iec::TRUE);
        force(inh, iec::TRUE);
        force(other_req, iec::TRUE);
        force(drive == 1 ? in().INPUT_00 : in().INPUT_01, iec::FALSE);
        for (int k = 1; k <= 260; ++k) {
            scan();
            const bool lit = ((k - 51 + 52) / 52) % 2 == 1;  // TRUE from 51 to 102, 155 to 206
            ASSERT_EQ(lamp_out.value, lit) << "scan " << k;
            ASSERT_EQ(drive_out.value, 0);
            ASSERT_EQ(other_lamp.value, 1) << "steady, scan " << k;
        }
        force(req, iec::FALSE);
        for (int k = 0; k < 120; ++k) {
            scan();
            ASSERT_EQ(lamp_out.value, 0) << "dark without request";
        }
        release(req);
        release(inh);
        release(other_req);
        release(drive == 1 ? in().INPUT_00 : in().INPUT_01);
    }
}

TEST_F(Lamp, ForcedPresetOfHalfASecondPulsesEvery27Scans) {
    force(lamp().BLINK_TIMER.PT, IEC_TIME{0, 500000000});
    EXPECT_EQ(pulses_in(300), every(26, 27, 300));
    EXPECT_EQ(lamp().BLINK_TIMER.PT.value.tv_nsec, 500000000);
}

// T_START at .5 s and a forced preset of .5 s: the sum's nanoseconds are
// exactly 1e9, compared unnormalised, and reached at the next whole second.
TEST_F(Lamp, UnnormalisedSumReachesTheNextWholeSecond) {
    clock_ms_ = 1000500;
    force(lamp().BLINK_TIMER.PT, IEC_TIME{0, 500000000});
    auto at = pulses_in(30);
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(at.front(), 26);  // clock 1001.000 s; scan 25 at 1000.980 s
}

TEST_F(Lamp, DisabledTimerFreezesWithPulseLow) {
    const TON &t = lamp().BLINK_TIMER;
    scans(10);
    const TON before = t;
    force(lamp().BLINK_TIMER.EN, iec::FALSE);
    auto at = pulses_in(200);
    EXPECT_TRUE(at.empty());
    EXPECT_EQ(t.ENO.value, 0);
    EXPECT_EQ(t.PHASE.value, before.PHASE.value);
    EXPECT_EQ(t.T_NOW.value.tv_nsec, before.T_NOW.value.tv_nsec);
    EXPECT_EQ(t.ET.value.tv_nsec, before.ET.value.tv_nsec);
    EXPECT_EQ(t.T_START.value.tv_sec, before.T_START.value.tv_sec);
    EXPECT_EQ(t.LAST_IN.value, 1);
    EXPECT_EQ(t.IN.value, 1) << "IN is still written";
    EXPECT_EQ(lamp().BLINK.value, 0) << "BLINK holds still";

    // Enabled again: the timer takes up where it stood, and T_START is
    // older than the preset, so it expires in the first scan.
    force(lamp().BLINK_TIMER.EN, iec::TRUE);
    release(lamp().BLINK_TIMER.EN);
    scan();
    EXPECT_EQ(lamp().PULSE.value, 1);
}

TEST_F(Lamp, DisabledTimerFreezesWithPulseHighAndBlinkTogglesEveryScan) {
    scans(51);
    ASSERT_EQ(lamp().PULSE.value, 1);
    force(lamp().BLINK_TIMER.EN, iec::FALSE);
    IEC_BOOL blink = lamp().BLINK.value;
    for (int k = 0; k < 10; ++k) {
        scan();
        EXPECT_EQ(lamp().PULSE.value, 1);
        EXPECT_EQ(lamp().BLINK_TIMER.IN.value, 0);
        EXPECT_EQ(lamp().BLINK.value, !blink);
        blink = lamp().BLINK.value;
    }
}

// PHASE forced above 2, or to 0 while timing, stops the blinker for good:
// IN stays TRUE, so there is no rising edge to start again, even after the
// force is released, until the next start.
TEST_F(Lamp, ForcedPhaseStopsTheBlinkerUntilTheNextStart) {
    for (IEC_SINT phase : {IEC_SINT{5}, IEC_SINT{0}, IEC_SINT{-1}}) {
        SCOPED_TRACE(int(phase));
        start();
        scans(60);  // one pulse behind, timing again
        ASSERT_EQ(lamp().BLINK_TIMER.PHASE.value, 1);
        const IEC_BOOL blink = lamp().BLINK.value;
        force(lamp().BLINK_TIMER.PHASE, phase);
        EXPECT_TRUE(pulses_in(120).empty());
        release(lamp().BLINK_TIMER.PHASE);
        EXPECT_TRUE(pulses_in(200).empty());
        EXPECT_EQ(lamp().BLINK.value, blink);
        EXPECT_EQ(lamp().BLINK_TIMER.IN.value, 1);
        start();
        EXPECT_EQ(pulses_in(60), std::vector<int>{51});
    }
}

// The clock is the wall clock: stepping it back during timing delays the
// pulse by the step (ET negative while the clock is behind T_START); a step
// forward of a second or more ends the timing in the scan that sees it.
TEST_F(Lamp, ClockStepsMoveThePulse) {
    struct step_case {
        int at_scan;
        int64_t step_ms;
        int first_pulse;
    };
    const step_case cases[] = {
        {20, -300, 66},   // 15 scans late
        {5, -500, 76},    // clock behind T_START for a while
        {10, 1000, 10},   // forward by 1 s: expires at once
        {10, 2500, 10},
        {2, 980, 2},      // at scan 2 the clock stands 1 s after T_START
        {2, 900, 6},      // less: timing goes on, 900 ms sooner
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << c.step_ms << " ms before scan " << c.at_scan);
        start();
        int first = 0;
        bool negative_et = false;
        for (int k = 1; k <= 200 && first == 0; ++k) {
            if (k == c.at_scan) step_clock(c.step_ms);
            scan();
            const IEC_TIME et = lamp().BLINK_TIMER.ET.value;
            if (et.tv_sec < 0 || et.tv_nsec < 0) negative_et = true;
            if (lamp().PULSE.value) first = k;
        }
        EXPECT_EQ(first, c.first_pulse);
        EXPECT_EQ(negative_et, c.at_scan == 5);
    }
}

}  // namespace
}  // namespace conveyor_test
