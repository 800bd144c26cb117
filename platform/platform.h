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
#include <cstdio>

#include "conveyor_plc_types.h"  // plc_handle, plc_critical_section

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
// period_ns: the period in nanoseconds; 0 expires once. The POSIX backend
// keeps it exactly; the Windows waitable timer takes whole milliseconds, so
// there it is rounded down to them (a period below 1 ms runs at 1 ms).
// Called from any thread, while another thread may wait on the timer: the
// waiter's next expiry follows the new arming. Does not block.
bool timer_arm(plc_handle timer, int64_t due_100ns, uint64_t period_ns);
// The period that a timer armed with period_ns runs at on this platform:
// period_ns itself on POSIX, whole milliseconds on Windows. Pure.
uint64_t timer_period_granted(uint64_t period_ns);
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

// ---- the table of objects ----------------------------------------------------
// Semaphores, timers and threads are entries of one table of
// object_table_size, shared by everything in the process that makes them:
// the runtime's own and the host's signals (create_RT_to_nRT_signal). A
// create fails once every entry is open.
constexpr int object_table_size = 1024;
// The objects made and not yet closed. Any thread; never blocks.
int objects_open();

// ---- critical section (not recursive in use) ------------------------------
void cs_init(plc_critical_section *cs);
void cs_enter(plc_critical_section *cs);
void cs_leave(plc_critical_section *cs);
void cs_delete(plc_critical_section *cs);

// ---- last error code of the calling thread ----------------------------------
int last_error();
void set_last_error(int code);

// ---- wall clock: seconds since 1970-01-01 UTC and milliseconds 0..999 ----
// The seconds are 64 bits on every platform, so they run on past 2038 here;
// what is exported in 32 bits (timetmp, __CURRENT_TIME) is their low half,
// which wraps, and differences are taken modulo 2^32 s from it.
struct wall_time {
    int64_t seconds;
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

// ---- scheduling of the calling thread, and memory locking ------------------
// Set-up calls for a thread that must keep a period (the scan thread calls
// them once, before its first cycle). Each makes system calls and may block
// briefly; none allocates. Each tells how it went; on denied and failed,
// last_error() has the system's code.
enum class setting {
    applied,      // in force
    denied,       // the process lacks the right (Linux: CAP_SYS_NICE or RLIMIT_RTPRIO)
    failed,       // refused for another reason (bad priority, no such CPU)
    unsupported,  // this platform has no such setting; nothing changed
};
// Fixed-priority real-time scheduling at priority (1 to 99). Linux:
// SCHED_FIFO at that priority. Windows: THREAD_PRIORITY_TIME_CRITICAL,
// whatever the number.
setting thread_set_realtime(int priority);
// The timer slack of the calling thread, in nanoseconds (Linux:
// PR_SET_TIMERSLACK; a timer wait may end up to this much late so that the
// kernel can group wake-ups). Windows: unsupported.
setting thread_set_timer_slack(int64_t ns);
// Binds the calling thread to one CPU (0-based). A CPU that the process may
// not run on (Linux: outside its cpuset; Windows: outside its affinity mask)
// is failed.
setting thread_set_cpu(int cpu);
// The lowest-numbered CPU that the process may run on, or -1 when the system
// does not tell. Any thread; a system call, does not block.
int lowest_usable_cpu();
// Locks every page of the process, present and future, in memory (Linux:
// mlockall). Process-wide, and never undone. Windows: unsupported.
setting lock_memory();

// What is in force for the calling thread, for checks and reports.
struct thread_settings {
    int rt_priority;         // real-time priority, 0 under normal scheduling
    int64_t timer_slack_ns;  // -1 where the platform has none
    int cpu;                 // the one CPU it may run on, -1 when it may run on several
};
thread_settings current_thread_settings();

// ---- regular files ------------------------------------------------------------
enum class file_mode {
    read,    // an existing file, for reading (as "rb")
    create,  // for reading and writing, created when missing, emptied (as "wb+")
};
// Opens name as a binary stdio stream, but only when it is a regular file
// (symbolic links followed): a FIFO, a device or a directory is refused
// without being read, written or emptied, and the open itself never waits
// for a peer (as opening a FIFO for reading does). With read, *size (when
// not null) receives the file's size at the open; with create, 0. Returns
// null when the file cannot be opened or is not a regular file (last_error()
// tells why). Any thread; blocks only for the disk.
std::FILE *file_open_regular(const char *name, file_mode mode, uint64_t *size);

// What a name designates, symbolic links followed: nothing, a regular file,
// or anything else (a directory, a FIFO, a device), without opening it.
// unknown when the system cannot tell (no right to look, an I/O error).
// Any thread; never waits for a peer.
enum class file_kind { missing, regular, other, unknown };
file_kind kind_of(const char *name);

// ---- test seams -------------------------------------------------------------
// Implemented once, above the backends, for both platforms.
namespace testing {

enum class op { sem_create, timer_create, timer_arm, thread_create, mem_alloc, thread_realtime };
// An injected failure of thread_realtime makes it report denied, as a
// process without the right to real-time scheduling sees it.

// The nth call (1 = the next one) of op fails with the given last-error code.
void fail_nth(op which, int nth, int error_code);
// Removes every pending injected failure.
void clear_failures();

// Replaces the wall clock (null restores the real one).
using clock_fn = wall_time (*)();
void set_wall_clock(clock_fn fn);

// Takes from the calling thread, and from the threads it creates from now
// on, the right to real-time scheduling, so that a test can go the way of a
// process without it; the rest of the process keeps its rights. True when
// the thread now lacks that right; false where that cannot be arranged
// (Windows, where every thread may raise its priority; a process not run
// as root; a resource limit that allows real-time priorities to every
// user). Linux: the thread alone takes the unprivileged user's ids, which
// drops its capabilities for good. Call it on a thread that ends after.
bool drop_thread_rights();

// The arguments of the last timer_arm call, and how many calls there were.
struct arm_record {
    int64_t due_100ns;
    uint64_t period_ns;
    bool ok;
};
arm_record last_timer_arm();
uint64_t timer_arm_count();

}  // namespace testing
}  // namespace plat
