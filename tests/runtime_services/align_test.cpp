// Tick alignment on simulated time: the wall clock is a fake, the cycle's
// start (__CURRENT_TIME) and __tick are written directly, and each re-arm of
// the scan timer is observed through the platform's record of it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "runtime/plc_runtime.h"
#include "runtime_services/fake_clock.h"

namespace {

constexpr int64_t ms = 1'000'000;  // ns

// __tick only moves forward across the whole suite, so that every test can
// make "a cycle has run since the last alignment" true.
uint32_t fresh_tick() {
    static uint32_t next = 1000;
    next += 1000;
    return next;
}

class Align : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ticktime_ = common_ticktime__;
        common_ticktime__ = 20 * ms;
        fake_clock::install(1'800'000'000'000);
        PLC_timer = plat::timer_create();
        ASSERT_NE(PLC_timer, nullptr);
        fake_clock::set_tick(fresh_tick());
        cycle_started_ago(0);
        ResetLogCount();
    }
    void TearDown() override {
        plat::timer_close(PLC_timer);
        PLC_timer = nullptr;
        fake_clock::uninstall();
        common_ticktime__ = saved_ticktime_;
    }

    // From whatever state an earlier test left: an alignment event ends any
    // calibration (or aligns), then a calibration event starts one now.
    static void start_calibration() {
        align_tick(0);
        align_tick(-1);
    }

    // The last cycle started `elapsed_ms` before the clock's now.
    static void cycle_started_ago(int64_t elapsed_ms) {
        plc::set_current_time(fake_clock::as_time(fake_clock::now_ms.load() - elapsed_ms));
    }

    static uint64_t arms() { return plat::testing::timer_arm_count(); }

    // The level-0 log messages since the test began.
    static std::string level0_log() {
        std::string all;
        for (uint32_t i = 0; i < GetLogCount(0); ++i) {
            char text[512];
            const uint32_t n = GetLogMessage(0, i, text, sizeof text, nullptr, nullptr, nullptr);
            all.append(text, n).append("\n");
        }
        return all;
    }

    // The last re-arm: first expiry in 100 ns units, period in ns (not cut
    // to whole milliseconds).
    static void expect_armed(int64_t due_100ns, int64_t period_ns) {
        const auto a = plat::testing::last_timer_arm();
        EXPECT_EQ(a.due_100ns, due_100ns);
        EXPECT_EQ(a.period_ns, static_cast<uint64_t>(period_ns));
        EXPECT_TRUE(a.ok);
    }

private:
    uint64_t saved_ticktime_ = 0;
};

struct worked_row {
    int64_t tsync_ms;
    uint64_t ticktime_ns;
    int ratio;
    int64_t elapsed_ms;
    int64_t next_100ns;
    int64_t period_ns;
};

TEST_F(Align, TheWorkedExamples) {
    // Tsync, tick, ratio, elapsed -> next (100 ns units), armed period.
    const worked_row rows[] = {
        {100, 20 * ms, 50, 4, 148'000, 18'800'000},  // next 14.8 ms
        {101, 20 * ms, 0, 0, 202'000, 20'200'000},   // next 20.2 ms
        {30, 20 * ms, 0, 5, 300'000, 30 * ms},       // Nticks 1: the tick period
        {8, 20 * ms, 25, 3, 220'000, 25 * ms},       // shorter than a tick
        {8, 16 * ms, 0, 0, 240'000, 24 * ms},        // tick a multiple of Tsync
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "Tsync " << r.tsync_ms << " ms, tick " << r.ticktime_ns);
        common_ticktime__ = r.ticktime_ns;
        start_calibration();
        fake_clock::advance(r.tsync_ms);
        cycle_started_ago(r.elapsed_ms);
        fake_clock::set_tick(fresh_tick());
        const uint64_t before = arms();
        align_tick(r.ratio);
        EXPECT_EQ(arms(), before + 1);
        expect_armed(r.next_100ns, r.period_ns);
    }
}

struct calibration_row {
    const char *what;
    int64_t event_gaps_ms[4];  // after the first calibration event; 0 ends the list
    int64_t last_gap_ms;       // from the last calibration event to the alignment
};

TEST_F(Align, CalibrationMeasuresTheMeanPeriodFromTheFirstEvent) {
    // Each run learns Tsync = 100 ms (Nticks 5, FreqCorr 0); ratio 50 with
    // the cycle begun 4 ms ago then re-arms with next 14.8 ms and period
    // 18.8 ms. Another Tsync gives other figures (300 ms: 15.6 ms, 19.6 ms).
    const calibration_row rows[] = {
        {"one event, k = 1", {0}, 100},
        {"three events 100 ms apart, k = 3", {100, 100, 0}, 100},
        {"uneven events, k = 3", {10, 10, 0}, 280},
        {"five events, k = 5", {100, 100, 100, 100}, 100},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        start_calibration();
        for (const int64_t gap : r.event_gaps_ms) {
            if (gap == 0) break;
            fake_clock::advance(gap);
            align_tick(-1);
        }
        fake_clock::advance(r.last_gap_ms);
        cycle_started_ago(4);
        align_tick(50);
        expect_armed(148'000, 18'800'000);
    }
}

TEST_F(Align, ACalibrationEventWhileCalibratedStartsOverAtOnce) {
    start_calibration();
    fake_clock::advance(100);
    cycle_started_ago(0);
    align_tick(0);  // calibrated on 100 ms
    fake_clock::advance(1000);
    align_tick(-1);  // starts over here, k = 1 again
    fake_clock::advance(30);
    cycle_started_ago(5);
    align_tick(0);
    expect_armed(300'000, 30 * ms);  // Tsync 30 ms, not 1130 ms or (1130 / 2) ms
}

TEST_F(Align, WithNoWholeTickASecondAlignmentWithoutACycleLeavesTheTimerAlone) {
    start_calibration();
    fake_clock::advance(8);
    cycle_started_ago(3);
    fake_clock::set_tick(fresh_tick());
    const uint64_t before = arms();
    align_tick(25);
    EXPECT_EQ(arms(), before + 1);
    expect_armed(220'000, 25 * ms);

    fake_clock::advance(8);
    align_tick(25);
    EXPECT_EQ(arms(), before + 1) << "no cycle ran since the last alignment";

    fake_clock::set_tick(fresh_tick());
    align_tick(0);
    EXPECT_EQ(arms(), before + 2);
}

TEST_F(Align, AlignmentEventsWithoutCalibrationChangeNothing) {
    // A calibration that measures no time (both events in one millisecond)
    // or negative time (the clock stepped back) is ignored: not calibrated.
    for (const int64_t step_ms : {0, -50}) {
        SCOPED_TRACE(step_ms);
        start_calibration();
        fake_clock::advance(step_ms);
        const uint64_t before = arms();
        align_tick(0);
        for (int event = 0; event < 3; ++event) {
            fake_clock::advance(100);
            fake_clock::set_tick(fresh_tick());
            cycle_started_ago(2);
            align_tick(event * 10);
        }
        EXPECT_EQ(arms(), before);
    }
    // A fresh calibration afterwards works as usual.
    align_tick(-1);
    fake_clock::advance(100);
    cycle_started_ago(4);
    align_tick(50);
    expect_armed(148'000, 18'800'000);
}

TEST_F(Align, AZeroTickPeriodIgnoresTheCalibration) {
    common_ticktime__ = 0;
    start_calibration();
    fake_clock::advance(100);
    const uint64_t before = arms();
    align_tick(0);
    EXPECT_EQ(arms(), before);
}

struct wild_row {
    const char *what;
    int ratio;
    int64_t clock_step_ms;  // between the cycle start and the alignment event
};

TEST_F(Align, AWildCorrectionIsRefusedLoggedAndDropsTheCalibration) {
    // Tsync 100 ms, Nticks 5, cycle begun 4 ms before the event. Ratio 600
    // would arm a period of -4 ms (held to 24.8 days), 500 one of 0.8 ms.
    const wild_row rows[] = {
        {"ratio 600", 600, 0},
        {"ratio 500", 500, 0},
        {"the largest ratio", INT_MAX, 0},
        {"the wall clock stepped back an hour", 50, -3'600'000},
        {"the wall clock stepped forward a minute", 50, 60'000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        start_calibration();
        fake_clock::advance(100);
        cycle_started_ago(4);
        align_tick(50);  // calibrated, and aligned once
        expect_armed(148'000, 18'800'000);
        ResetLogCount();
        fake_clock::advance(100);
        fake_clock::set_tick(fresh_tick());
        cycle_started_ago(4);
        fake_clock::advance(r.clock_step_ms);
        const uint64_t before = arms();
        align_tick(r.ratio);
        EXPECT_EQ(arms(), before) << "the timer keeps its period";
        EXPECT_EQ(GetLogCount(0), 1u);
        EXPECT_EQ(level0_log().rfind("align_tick refused", 0), 0u) << level0_log();

        // Not calibrated any more: alignment events change nothing.
        fake_clock::advance(100);
        fake_clock::set_tick(fresh_tick());
        cycle_started_ago(4);
        align_tick(50);
        EXPECT_EQ(arms(), before);
    }
    // A new calibration aligns as usual.
    align_tick(-1);
    fake_clock::advance(100);
    cycle_started_ago(4);
    align_tick(50);
    expect_armed(148'000, 18'800'000);
}

TEST_F(Align, SoundCorrectionsAtTheEdgesOfARealPhaseErrorAreArmed) {
    // The largest corrections a real phase error asks for, each side.
    struct row {
        const char *what;
        int64_t tsync_ms;
        int ratio;
        int64_t elapsed_ms;
        int64_t next_100ns;
        int64_t period_ns;
    };
    const row rows[] = {
        {"Nticks 2, event at the cycle start, ratio 100", 40, 100, 0, 100'000, 10 * ms},
        {"Nticks 2, event at the end of the cycle, ratio 0", 40, 0, 20, 100'000, 30 * ms},
        {"Nticks 1, ratio 100: next cycle at once", 30, 100, 0, 0, 30 * ms},
        {"no whole tick, event late in the cycle", 8, 0, 19, 240'000, 43 * ms},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        start_calibration();
        fake_clock::advance(r.tsync_ms);
        cycle_started_ago(r.elapsed_ms);
        fake_clock::set_tick(fresh_tick());
        ResetLogCount();
        const uint64_t before = arms();
        align_tick(r.ratio);
        EXPECT_EQ(arms(), before + 1);
        expect_armed(r.next_100ns, r.period_ns);
        EXPECT_EQ(GetLogCount(0), 0u) << level0_log();
    }
}

TEST_F(Align, AnAlignmentBeforeTheRunsFirstCycleOnlyStartsACalibration) {
    // Calibrating, but no cycle of this run has started: the event becomes
    // the first calibration event (k = 1 from it, not from the earlier one).
    start_calibration();
    fake_clock::advance(300);
    plc::set_current_time(IEC_TIME{});
    const uint64_t before = arms();
    align_tick(50);
    EXPECT_EQ(arms(), before);
    EXPECT_EQ(GetLogCount(0), 0u) << level0_log();
    fake_clock::advance(100);
    cycle_started_ago(4);
    align_tick(50);
    EXPECT_EQ(arms(), before + 1);
    expect_armed(148'000, 18'800'000);  // Tsync 100 ms

    // startPLC clears the cycle start that an earlier run left.
    const uint64_t saved = common_ticktime__;
    common_ticktime__ = uint64_t{3600} * 1'000'000'000;  // no cycle during the test
    ASSERT_EQ(startPLC(0, nullptr), 0);
    const IEC_TIME left = plc::current_time();
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_nsec, 0);
    align_tick(-1);
    fake_clock::advance(100);
    const uint64_t started = arms();
    align_tick(50);
    EXPECT_EQ(arms(), started) << "no cycle of this run to align";
    EXPECT_EQ(stopPLC(), 1);
    common_ticktime__ = saved;
}

TEST_F(Align, CalibrationAndAlignmentRunOnAcrossTheWrapOfThe32BitSeconds) {
    // The same run as the first worked example (Tsync 100 ms, ratio 50, the
    // cycle begun 4 ms before the event: next 14.8 ms, period 18.8 ms), with
    // the clock crossing 2^31 s (2038) or 2^32 s (2106) in the middle.
    struct row {
        const char *what;
        int64_t wrap_s;
        int64_t first_event_ms;  // before the wrap
    };
    const row rows[] = {
        {"2038, the cycle starts after the wrap", int64_t{1} << 31, 50},
        {"2038, the cycle starts before the wrap, the event after", int64_t{1} << 31, 98},
        {"2106, the cycle starts before the wrap, the event after", int64_t{1} << 32, 98},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fake_clock::install(r.wrap_s * 1000 - r.first_event_ms);
        cycle_started_ago(0);
        start_calibration();
        fake_clock::advance(100);
        cycle_started_ago(4);
        fake_clock::set_tick(fresh_tick());
        const uint64_t before = arms();
        align_tick(50);
        EXPECT_EQ(arms(), before + 1);
        expect_armed(148'000, 18'800'000);
    }
}

}  // namespace
