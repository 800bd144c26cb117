// platform.h - the one internal interface between the portable code and the
// operating system. Everything above this line is portable; the backends in
// posix/ and win32/ implement it, and nothing outside platform/ includes a
// system header of one platform.
//
// Handles are opaque pointers. A null or closed handle behaves as a closed
// kernel object does on Windows: waits and try-waits fail at once, raises
// fail, closing fails, and nothing crashes.
#pragma once

#include <cstdint>

#include "conveyor_plc.h"  // plc_handle, plc_critical_section

namespace plat {

// ---- binary semaphore: count 0 or 1, maximum 1, no owner -----------------
// An initial count above 0 counts as 1, below as 0. Returns null on failure
// (last_error() tells why).
plc_handle sem_create(int initial_count);
// Takes the count without waiting: true when taken.
bool sem_try_take(plc_handle sem);
// Waits without time-out: true when taken, false when the handle is null or
// closed, or is closed while waiting (every blocked waiter wakes and fails).
bool sem_take(plc_handle sem);
// Raises the count to 1: false (and the count stays 1) when it already is 1,
// or when the handle is null or closed.
bool sem_give(plc_handle sem);
bool sem_close(plc_handle sem);

// ---- periodic timer -------------------------------------------------------
// An auto-reset periodic timer. Expiries follow absolute deadlines (first
// expiry, then first + k * period), so lateness of a waiter never drifts the
// schedule; expiries that pass while nobody waits collapse into one signal.
plc_handle timer_create();
// due_100ns: first expiry this many 100 ns units from now (0: at once).
// period_ms: the period in whole milliseconds (at least 1).
bool timer_arm(plc_handle timer, int64_t due_100ns, uint32_t period_ms);
// Waits for the next expiry: true when it expired; false when the handle is
// null or closed, or when it is closed while a thread waits (that thread
// returns false at once).
bool timer_wait(plc_handle timer);
bool timer_close(plc_handle timer);

// ---- thread -----------------------------------------------------------------
using thread_fn = uint32_t (*)(void *);
plc_handle thread_create(thread_fn fn, void *arg);
// Waits without time-out for the thread to end: false for a null or closed
// handle.
bool thread_join(plc_handle thread);
// Releases the handle: true on success, false for a null or closed handle.
bool thread_close(plc_handle thread);
void thread_yield();

// ---- critical section (not recursive in use) ------------------------------
void cs_init(plc_critical_section *cs);
void cs_enter(plc_critical_section *cs);
void cs_leave(plc_critical_section *cs);
void cs_delete(plc_critical_section *cs);

// ---- last error code of the calling thread ----------------------------------
int last_error();
void set_last_error(int code);

// ---- wall clock: seconds since 1970-01-01 UTC and milliseconds 0..999 ----
struct wall_time {
    int32_t seconds;
    uint16_t millis;
    int16_t timezone;  // minutes west of UTC, as the C runtime reports it
    int16_t dstflag;
};
wall_time wall_clock();

// ---- 1 ms system timer resolution request (no-op where there is none) ----
void request_timer_resolution_1ms();

// ---- heap, for the few blocks that live outside the scan cycle ------------
void *mem_alloc(std::size_t size);
void mem_free(void *p);

// ---- monotonic clock in nanoseconds, for measurements (tests, benches) ----
int64_t monotonic_ns();

// ---- test seams -------------------------------------------------------------
// Implemented once, above the backends, for both platforms.
namespace testing {

enum class op { sem_create, timer_create, timer_arm, thread_create, mem_alloc };

// The nth call (1 = the next one) of op fails with the given last-error code.
void fail_nth(op which, int nth, int error_code);
// Removes every pending injected failure.
void clear_failures();

// Replaces the wall clock (null restores the real one).
using clock_fn = wall_time (*)();
void set_wall_clock(clock_fn fn);

// The arguments of the last timer_arm call, and how many calls there were.
struct arm_record {
    int64_t due_100ns;
    uint32_t period_ms;
    bool ok;
};
arm_record last_timer_arm();
uint64_t timer_arm_count();

}  // namespace testing
}  // namespace plat
