// align.cpp - locking the scan cycle to an outside periodic event.
//
// The host calls align_tick once per outside event: first a run of
// calibration events (negative ratio), from whose spacing the outside period
// is learnt, then alignment events (ratio >= 0), each of which re-arms the
// scan timer so that the cycle starts drift back to the wanted phase and, on
// average, a whole number of ticks fits into each outside period.
//
// All times are signed 64-bit nanoseconds; divisions truncate toward zero.
// The state has no lock: the host calls from one thread at a time.
#include <cstdint>

#include "conveyor_plc.h"
#include "runtime/plc_runtime.h"

namespace {

constexpr int32_t not_calibrated = -1;
constexpr int32_t calibrated = -2;
constexpr int64_t ns_per_second = 1000000000;

// not_calibrated, calibrated, or (0 and up) the number of calibration
// events after the first.
int32_t calibration_count = not_calibrated;
IEC_TIME cal_begin{};   // clock at the first calibration event
int64_t Tsync = 0;      // measured outside period
int32_t Nticks = 0;     // whole scan ticks per outside period
int64_t FreqCorr = 0;   // what the outside period adds beyond whole ticks
uint32_t last_tick = 0; // __tick at the last alignment made with Nticks <= 0

int64_t ns_between(IEC_TIME from, IEC_TIME to) {
    return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * ns_per_second +
           (static_cast<int64_t>(to.tv_nsec) - from.tv_nsec);
}

IEC_TIME clock_now() {
    IEC_TIME now{};
    PLC_GetTime(&now);
    return now;
}

void calibration_event() {
    if (calibration_count == calibrated) calibration_count = not_calibrated;
    if (calibration_count == not_calibrated) cal_begin = clock_now();
    ++calibration_count;
}

// Learns the outside period from the calibration events. A period of 0 or
// less (events within one millisecond of the clock, or a clock that stepped
// back) and a tick period of 0 leave nothing to learn from: the calibration
// is ignored and the state is not calibrated.
void end_calibration() {
    const IEC_TIME end = clock_now();
    const int64_t k = static_cast<int64_t>(calibration_count) + 1;
    const int64_t measured = ns_between(cal_begin, end) / k;
    const uint64_t tick = common_ticktime__;
    if (measured <= 0 || tick == 0) {
        calibration_count = not_calibrated;
        return;
    }
    Tsync = measured;
    Nticks = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(Tsync) / tick));
    if (Nticks > 0) {
        FreqCorr = static_cast<int64_t>(static_cast<uint64_t>(Tsync) % tick);
    } else {
        // The outside period is shorter than a tick: tick + FreqCorr is then
        // a whole number of outside periods.
        FreqCorr = Tsync - static_cast<int64_t>(tick % static_cast<uint64_t>(Tsync));
    }
    calibration_count = calibrated;
}

void align(int ratio) {
    const IEC_TIME now = clock_now();
    const int64_t elapsed = ns_between(plc::current_time(), now);  // since the cycle began
    const int64_t tick = static_cast<int64_t>(common_ticktime__);
    int64_t corrected_tick;
    int64_t timer_period;
    if (Nticks > 0) {
        // The period that fits exactly Nticks ticks into the outside period;
        // the phase error is spread over the Nticks ticks of one period.
        const int64_t tick_period = tick + FreqCorr / Nticks;
        const int64_t phase_correction = elapsed - (tick_period * ratio) / 100;
        corrected_tick = tick + (phase_correction + FreqCorr) / Nticks;
        timer_period = Nticks >= 2 ? corrected_tick : tick_period;
    } else {
        const uint32_t now_tick = plc::tick();
        if (now_tick <= last_tick) return;  // no cycle since the last alignment
        last_tick = now_tick;
        const int64_t phase_correction = elapsed - (Tsync * ratio) / 100;
        corrected_tick = tick + phase_correction + FreqCorr;
        timer_period = corrected_tick;
    }
    // The next cycle starts one corrected tick after the last one did.
    PLC_SetTimer(static_cast<uint64_t>(corrected_tick - elapsed), static_cast<uint64_t>(timer_period));
}

}  // namespace

extern "C" void align_tick(int sync_align_ratio) {
    if (sync_align_ratio < 0) {
        calibration_event();
        return;
    }
    if (calibration_count >= 0) end_calibration();
    if (calibration_count == calibrated) align(sync_align_ratio);
}
