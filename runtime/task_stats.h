// task_stats.h - the task monitor: how the scan thread keeps its period.
//
// The scan thread measures every cycle that a timer expiry starts: its start
// lateness against the ideal schedule (first expiry + n * period), its
// execution time, and the expiries it overslept (missed ticks); and it runs
// the watchdog on the execution time. It keeps the figures in static cells
// with no lock, no allocation and no system call; a host thread reads a
// consistent snapshot through plc_get_task_stats (a sequence counter: the
// reader copies again when the scan thread wrote meanwhile, the scan thread
// never waits). The exports and the record are in conveyor_plc.h.
#pragma once

#include <bit>
#include <cstdint>

#include "conveyor_plc.h"

namespace plc::task_stats {

// ---- lifecycle and schedule -------------------------------------------------

// startPLC, on the host's control thread, before the scan thread starts:
// every figure and the set-up fields to zero, pending resets dropped, the
// watchdog threshold set (nanoseconds; 0 or below: 1). Never blocks.
void start(int64_t watchdog_threshold_ns);

// PLC_SetTimer, on whatever thread arms the timer (startPLC, tick
// alignment): the timer's first expiry is due at first_expiry_ns on the
// monotonic clock, then one every period_ns. The scan thread takes the new
// schedule at its next cycle start and counts slots from it afresh. Never
// blocks the scan thread; two threads arming at once wait for each other.
void set_schedule(int64_t first_expiry_ns, int64_t period_ns);

// The scan thread, before its first cycle: what its set-up achieved (the
// record's rt_priority, cpu and flags).
void set_setup(int32_t rt_priority, int32_t cpu, uint32_t flags);

// ---- per cycle, scan thread only --------------------------------------------

// A timer expiry started a cycle at now_ns (monotonic). Matches it to its
// slot of the schedule; nothing is published yet.
void cycle_begin(int64_t now_ns);

// The cycle that cycle_begin opened ended at now_ns: publishes its
// lateness, execution time and missed ticks, and runs the watchdog, which
// logs one level-0 message when an episode starts (the only call here that
// may take longer: the log write). Without an open cycle it does nothing.
void cycle_end(int64_t now_ns);

// ---- histogram buckets (layout in conveyor_plc.h) ---------------------------

constexpr int bucket_count = PLC_TASK_STATS_BUCKETS;
constexpr int first_octave = 10;  // 2^10 ns: the floor of bucket 1
constexpr int per_octave = 8;
static_assert(bucket_count == 2 + (27 - first_octave) * per_octave);

// The bucket of a value in nanoseconds.
constexpr int bucket_of(int64_t ns) {
    if (ns < (int64_t{1} << first_octave)) return 0;
    if (ns >= (int64_t{1} << 27)) return bucket_count - 1;
    const int e = 63 - std::countl_zero(static_cast<uint64_t>(ns));
    const int s = static_cast<int>((static_cast<uint64_t>(ns) >> (e - 3)) & 7);
    return 1 + (e - first_octave) * per_octave + s;
}

// The smallest value of bucket i (bucket 0: 0).
constexpr int64_t bucket_floor(int i) {
    if (i <= 0) return 0;
    if (i >= bucket_count - 1) return int64_t{1} << 27;
    const int e = first_octave + (i - 1) / per_octave;
    const int s = (i - 1) % per_octave;
    return static_cast<int64_t>(8 + s) << (e - 3);
}

// The value below which a fraction q (0 to 1) of a series' cycles lie, read
// from its histogram: the upper bound of the bucket that holds that rank,
// held within the series' min and max. 0 for an empty series. Any thread.
int64_t quantile_ns(const plc_task_series &series, double q);

}  // namespace plc::task_stats
