// align.cpp - locking the scan cycle to an outside periodic event.
//
// The host calls align_tick once per outside event: first a run of
// calibration events (negative ratio), from whose spacing the outside period
// is learnt, then alignment events (ratio >= 0), each of which re-arms the
// scan timer so that the cycle starts drift back to the wanted phase and, on
// average, a whole number of ticks fits into each outside period.
//
// All times are signed 64-bit nanoseconds; divisions truncate toward zero.
// The clock is read with its 64-bit seconds; the time since the cycle start
// is taken from the 32-bit seconds of __CURRENT_TIME modulo 2^32 s, so that
// neither jumps when the 32-bit seconds wrap (2038). The state has no lock:
// the host calls from one thread at a time.
//
// A correction is only armed when it is sound: the timer period within half
// and twice the nominal period (the period that fits the outside period),
// and the next cycle no more than two nominal periods away. Every correction
// that a real phase error asks for lies inside that: the phase error of one
// event is less than a nominal period, spread over Nticks ticks, or (with no
// whole tick per outside period) added to one tick. Anything outside comes
// from a wrong ratio, a wall clock that stepped, or a scan that has not run:
// the alignment is refused with a level-0 log message, the state goes back
// to not calibrated and the timer keeps running as it was.
//
// An alignment event before the first cycle of this run (__CURRENT_TIME is
// zero: startPLC clears it) has no cycle start to measure from; it only
// starts a calibration, as the first calibration event.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "runtime/diagnostics.h"
#include "runtime/plc_runtime.h"

namespace {

constexpr int32_t not_calibrated = -1;
constexpr int32_t calibrated = -2;
constexpr int64_t ns_per_second = 1000000000;
// Longest tick period that alignment works with: every sum of a few periods
// then fits a signed 64-bit count.
constexpr uint64_t max_tick = INT64_MAX / 8;

// What alignment has learnt, in one record.
struct alignment_state {
    // not_calibrated, calibrated, or (0 and up) the number of calibration
    // events after the first.
    int32_t calibration_count = not_calibrated;
    int64_t cal_begin = 0;  // clock at the first calibration event, ns since 1970
    int64_t Tsync = 0;      // measured outside period
    int32_t Nticks = 0;     // whole scan ticks per outside period
    int64_t FreqCorr = 0;   // what the outside period adds beyond whole ticks
    uint32_t last_tick = 0; // __tick at the last alignment made with Nticks <= 0
};

constinit alignment_state align_state;

constexpr int64_t ns_per_ms = 1000000;

// The wall clock in nanoseconds since 1970 (exact until the year 2262).
int64_t ns_of(const plat::wall_time &w) { return w.seconds * ns_per_second + int64_t{w.millis} * ns_per_ms; }

// From a cycle start stamped in __CURRENT_TIME to a clock reading. The
// stamp holds the low 32 bits of the clock's seconds, so the seconds are
// subtracted modulo 2^32 as a signed 32-bit difference.
int64_t ns_since(IEC_TIME start, const plat::wall_time &now) {
    const auto seconds = static_cast<int32_t>(static_cast<uint32_t>(now.seconds) - static_cast<uint32_t>(start.tv_sec));
    return int64_t{seconds} * ns_per_second + (int64_t{now.millis} * ns_per_ms - start.tv_nsec);
}

void calibration_event() {
    if (align_state.calibration_count == calibrated) align_state.calibration_count = not_calibrated;
    if (align_state.calibration_count == not_calibrated) align_state.cal_begin = ns_of(plat::wall_clock());
    ++align_state.calibration_count;
}

// Learns the outside period from the calibration events. A period of 0 or
// less (events within one millisecond of the clock, or a clock that stepped
// back) and a tick period of 0 (or beyond max_tick) leave nothing to learn
// from: the calibration is ignored and the state is not calibrated.
void end_calibration() {
    const int64_t end = ns_of(plat::wall_clock());
    const int64_t k = static_cast<int64_t>(align_state.calibration_count) + 1;
    const int64_t measured = (end - align_state.cal_begin) / k;
    const uint64_t tick = common_ticktime__;
    if (measured <= 0 || tick == 0 || tick > max_tick) {
        align_state.calibration_count = not_calibrated;
        return;
    }
    align_state.Tsync = measured;
    align_state.Nticks = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(align_state.Tsync) / tick));
    if (align_state.Nticks > 0) {
        align_state.FreqCorr = static_cast<int64_t>(static_cast<uint64_t>(align_state.Tsync) % tick);
    } else {
        // The outside period is shorter than a tick: tick + FreqCorr is then
        // a whole number of outside periods.
        align_state.FreqCorr = align_state.Tsync - static_cast<int64_t>(tick % static_cast<uint64_t>(align_state.Tsync));
    }
    align_state.calibration_count = calibrated;
}

// Drops the calibration and says why in the log (level 0).
void refuse(const char *why, int64_t timer_period, int64_t next, int64_t nominal) {
    align_state.calibration_count = not_calibrated;
    char text[240];
    const int n = std::snprintf(text, sizeof text,
                                "align_tick refused %s: period %" PRId64 " ns, next cycle in %" PRId64
                                " ns, nominal period %" PRId64 " ns; calibrate again",
                                why, timer_period, next, nominal);
    if (n <= 0) return;
    plc::diagnostics::report(plc::diagnostics::sink::log, 0, text,
                             static_cast<uint32_t>(n < static_cast<int>(sizeof text) ? n : sizeof text - 1));
}

// period * ratio / 100; false when the product does not fit.
bool percent_of(int64_t period, int ratio, int64_t &out) {
    int64_t product = 0;
    if (__builtin_mul_overflow(period, static_cast<int64_t>(ratio), &product)) return false;
    out = product / 100;
    return true;
}

void align(int ratio) {
    const plat::wall_time now = plat::wall_clock();
    const IEC_TIME cycle_start = plc::current_time();
    if (cycle_start.tv_sec == 0 && cycle_start.tv_nsec == 0) {
        // No cycle of this run has started: nothing to measure the phase
        // from. The event begins a calibration.
        align_state.calibration_count = 0;
        align_state.cal_begin = ns_of(now);
        return;
    }
    const int64_t elapsed = ns_since(cycle_start, now);  // since the cycle began
    const int64_t tick = static_cast<int64_t>(common_ticktime__);
    int64_t corrected_tick;
    int64_t timer_period;
    int64_t nominal;
    int64_t wanted_delay = 0;  // from the cycle start to the event
    if (align_state.Nticks > 0) {
        // The period that fits exactly Nticks ticks into the outside period;
        // the phase error is spread over the Nticks ticks of one period.
        const int64_t tick_period = tick + align_state.FreqCorr / align_state.Nticks;
        nominal = tick_period;
        if (!percent_of(tick_period, ratio, wanted_delay)) {
            refuse("an alignment ratio out of range", 0, 0, nominal);
            return;
        }
        const int64_t phase_correction = elapsed - wanted_delay;
        corrected_tick = tick + (phase_correction + align_state.FreqCorr) / align_state.Nticks;
        timer_period = align_state.Nticks >= 2 ? corrected_tick : tick_period;
    } else {
        const uint32_t now_tick = plc::tick();
        if (now_tick <= align_state.last_tick) return;  // no cycle since the last alignment
        align_state.last_tick = now_tick;
        nominal = tick + align_state.FreqCorr;
        if (!percent_of(align_state.Tsync, ratio, wanted_delay)) {
            refuse("an alignment ratio out of range", 0, 0, nominal);
            return;
        }
        const int64_t phase_correction = elapsed - wanted_delay;
        corrected_tick = tick + phase_correction + align_state.FreqCorr;
        timer_period = corrected_tick;
    }
    // The next cycle starts one corrected tick after the last one did.
    const int64_t next = corrected_tick - elapsed;
    if (timer_period <= 0 || timer_period < nominal / 2 || timer_period > 2 * nominal || next > 2 * nominal) {
        refuse("a correction far from the nominal period", timer_period, next, nominal);
        return;
    }
    PLC_SetTimer(static_cast<uint64_t>(next), static_cast<uint64_t>(timer_period));
}

}  // namespace

extern "C" void align_tick(int sync_align_ratio) {
    if (sync_align_ratio < 0) {
        calibration_event();
        return;
    }
    if (align_state.calibration_count >= 0) end_calibration();
    if (align_state.calibration_count == calibrated) align(sync_align_ratio);
}
