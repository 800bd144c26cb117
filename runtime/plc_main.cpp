// plc_main.cpp - the runtime lifecycle and the scan cycle: startPLC creates
// the shared semaphores and the periodic timer, initialises the
// configuration, the debugger and the Python bridge (through the functions
// of runtime/hooks.h) and starts the scan thread; each timer expiry runs one
// scan cycle; stopPLC closes the timer so that the scan thread runs one
// final cycle and ends, then tears down.
//
// State that the scan thread writes while host threads read it (__tick,
// __CURRENT_TIME, PLC_shutdown, timetmp) is accessed through std::atomic_ref;
// __CURRENT_TIME is one 8-byte-aligned pair, stored and loaded as one
// lock-free 64-bit access (no libatomic, also on 32-bit x86).
#include <atomic>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "runtime/configuration.h"
#include "runtime/diagnostics.h"
#include "runtime/hooks.h"
#include "runtime/plc_runtime.h"
#include "runtime/task_options.h"
#include "runtime/task_stats.h"

extern "C" {
uint32_t __tick;
alignas(8) IEC_TIME __CURRENT_TIME;
char *PLC_ID;
plc_handle PLC_timer;
plc_handle PLC_thread;
int PLC_shutdown;
plc_timeb timetmp;
}

namespace {

// __CURRENT_TIME seen as the 8-byte-aligned word it is stored in. An
// atomic_ref of IEC_TIME itself (4-byte aligned as a type) is one instruction
// with GCC but a libatomic call with clang, which goes by the type's
// alignment; this wrapper's alignment makes it one instruction with both.
struct alignas(8) TimeWord {
    IEC_TIME time;
};

std::atomic_ref<TimeWord> current_time_word() {
    return std::atomic_ref<TimeWord>(*reinterpret_cast<TimeWord *>(&__CURRENT_TIME));
}

}  // namespace

static_assert(sizeof(IEC_TIME) == 8 && sizeof(TimeWord) == 8);
static_assert(std::atomic_ref<TimeWord>::is_always_lock_free,
              "__CURRENT_TIME must be readable as one pair without a lock");
static_assert(std::atomic_ref<TimeWord>::required_alignment <= 8);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<int>::is_always_lock_free);

namespace {

constexpr uint64_t ns_per_ms = 1000000;

// The lifecycle's own state.
struct lifecycle_state {
    // Serialises startPLC and stopPLC: a second caller waits for the first.
    std::mutex lock;
    // True from a successful startPLC to the end of the matching stopPLC.
    std::atomic<bool> running{false};
    // From the start of startPLC to its failure or the end of stopPLC.
    std::atomic<bool> scan_expected{false};
    // 0 from the start of __init until the configuration and the debugger
    // are initialised, then 1; never reset. __run does nothing before.
    std::atomic<int> init_level{0};
};

lifecycle_state lifecycle;

using plc::diagnostics::sink;

void print_error(const char *format, int code) { plc::diagnostics::reportf(sink::standard_output, 0, format, code); }

// Stores value into a field of timetmp unless it already holds it.
template <typename T>
void mirror(T &field, T value) {
    std::atomic_ref<T> f(field);
    if (f.load(std::memory_order_relaxed) != value) f.store(value, std::memory_order_relaxed);
}

void set_shutdown(int value) { std::atomic_ref<int>(PLC_shutdown).store(value, std::memory_order_release); }

// Handles are read by host threads while startPLC and stopPLC change them:
// every access is one atomic word.
plc_handle load(plc_handle &h) { return std::atomic_ref<plc_handle>(h).load(std::memory_order_acquire); }
void store(plc_handle &h, plc_handle value) {
    std::atomic_ref<plc_handle>(h).store(value, std::memory_order_release);
}

// Closes the four semaphores and clears their handles: a host thread that
// waits on one wakes and fails, one that calls in later fails at once.
void close_semaphores() {
    for (plc_handle *h : {&debug_wait_sem, &debug_sem, &python_wait_sem, &python_sem}) {
        plat::sem_close(load(*h));
        store(*h, nullptr);
    }
}

void close_timer() {
    plat::timer_close(load(PLC_timer));
    store(PLC_timer, nullptr);
}

// Arms PLC_timer; false (after the message) when the timer refuses.
bool arm_timer(uint64_t next, uint64_t period) {
    // Relative first expiry in 100 ns units, truncated toward zero; below
    // 100 ns, or negative, it is due at once.
    const auto delay = static_cast<int64_t>(next);
    const int64_t due_100ns = delay >= 100 ? delay / 100 : 0;

    // Never below 1 ms (the timer is never aperiodic) and never above what
    // the waitable timer's signed 32-bit millisecond period can hold. The
    // platform arms the rest as it can: to the nanosecond on POSIX, in whole
    // milliseconds (rounded down) on Windows.
    constexpr uint64_t longest = uint64_t{0x7FFFFFFF} * ns_per_ms;
    const uint64_t period_ns = period < ns_per_ms ? ns_per_ms : (period > longest ? longest : period);

    // The task monitor measures lateness against the schedule armed here,
    // at the period the timer really runs at.
    const int64_t armed_at = plat::monotonic_ns();
    if (!plat::timer_arm(load(PLC_timer), due_100ns, period_ns)) {
        print_error("SetWaitableTimer failed (%d)\n", plat::last_error());
        return false;
    }
    plc::task_stats::set_schedule(armed_at + due_100ns * 100,
                                  static_cast<int64_t>(plat::timer_period_granted(period_ns)));
    return true;
}

// A failed start releases what it created, semaphores first so that host
// threads already waiting on them wake with a failure; once __init has run,
// the Python bridge and the debugger are torn down as by a stop.
int fail_start(bool initialised) {
    close_semaphores();
    close_timer();
    if (initialised) __cleanup();
    return 1;
}

plc_handle create_semaphore(int initial, const char *message) {
    const plc_handle h = plat::sem_create(initial);
    if (h == nullptr) print_error(message, plat::last_error());
    return h;
}

// startPLC's steps; the caller holds the lifecycle lock.
int start_scan(int argc, char **argv) {
    // Bad options refuse the start before anything is created.
    if (!plc::task_options::parse(argc, argv)) return 1;
    std::setlocale(LC_NUMERIC, "C");

    struct semaphore_step {
        plc_handle *handle;
        int initial;
        const char *message;
    };
    const semaphore_step semaphores[] = {
        {&debug_sem, 1, "startPLC CreateSemaphore debug_sem error: %d\n"},
        {&debug_wait_sem, 0, "startPLC CreateSemaphore debug_wait_sem error: %d\n"},
        {&python_sem, 1, "startPLC CreateSemaphore python_sem error: %d\n"},
        {&python_wait_sem, 0, "startPLC CreateSemaphore python_wait_sem error: %d\n"},
    };
    for (const semaphore_step &step : semaphores) {
        const plc_handle h = create_semaphore(step.initial, step.message);
        if (h == nullptr) return fail_start(false);
        store(*step.handle, h);
    }

    // Never released: the request lasts for the life of the process.
    plat::request_timer_resolution_1ms();

    const plc_handle timer = plat::timer_create();
    if (timer == nullptr) {
        print_error("CreateWaitableTimer failed (%d)\n", plat::last_error());
        return fail_start(false);
    }
    store(PLC_timer, timer);

    // No cycle of this run has started yet; what the last run stamped is no
    // cycle start that tick alignment may measure from.
    plc::set_current_time(IEC_TIME{});

    if (__init(argc, argv) != 0) return fail_start(true);

    // The figures start afresh; the watchdog's threshold defaults to the
    // period (as __init may have defaulted it).
    const int64_t watchdog = plc::task_options::watchdog_ns();
    plc::task_stats::start(watchdog > 0 ? watchdog : static_cast<int64_t>(common_ticktime__));

    // First expiry one period from now, then one every period.
    if (!arm_timer(common_ticktime__, common_ticktime__)) return fail_start(true);

    set_shutdown(0);
    const plc_handle thread = plat::thread_create(PlcLoop, nullptr);
    if (thread == nullptr) {
        print_error("startPLC CreateThread error: %d\n", plat::last_error());
        return fail_start(true);
    }
    // Other host threads look at PLC_thread to know whether a scan thread
    // runs.
    store(PLC_thread, thread);
    lifecycle.running.store(true);
    return 0;
}

}  // namespace

namespace plc {

IEC_TIME current_time() { return current_time_word().load(std::memory_order_acquire).time; }

void set_current_time(IEC_TIME t) { current_time_word().store(TimeWord{t}, std::memory_order_release); }

uint32_t tick() { return std::atomic_ref<uint32_t>(__tick).load(std::memory_order_acquire); }

int shutting_down() { return std::atomic_ref<int>(PLC_shutdown).load(std::memory_order_acquire); }

bool scan_thread_active() { return lifecycle.scan_expected.load(std::memory_order_acquire); }


}  // namespace plc

extern "C" {

int startPLC(int argc, char **argv) {
    std::lock_guard<std::mutex> guard(lifecycle.lock);
    if (lifecycle.running.load()) {
        plc::diagnostics::reportf(sink::standard_output, 0, "startPLC error: already running\n");
        return 1;
    }
    lifecycle.scan_expected.store(true, std::memory_order_release);
    const int result = start_scan(argc, argv);
    if (result != 0) lifecycle.scan_expected.store(false, std::memory_order_release);
    return result;
}

int stopPLC(void) {
    std::lock_guard<std::mutex> guard(lifecycle.lock);
    // Nothing to stop (never started, a failed start, or stopped already).
    if (!lifecycle.running.load()) return 0;

    plat::timer_close(load(PLC_timer));
    plat::thread_join(load(PLC_thread));
    __cleanup();
    close_semaphores();
    store(PLC_timer, nullptr);
    const bool closed = plat::thread_close(load(PLC_thread));
    // No scan thread any more: a host that now drives cycles itself is not
    // mistaken for one running beside a scan thread, and its cycles are not
    // final cycles.
    store(PLC_thread, nullptr);
    set_shutdown(0);
    lifecycle.running.store(false);
    lifecycle.scan_expected.store(false, std::memory_order_release);
    return closed ? 1 : 0;
}

int __init(int /*argc*/, char ** /*argv*/) {
    lifecycle.init_level.store(0, std::memory_order_release);
    if (common_ticktime__ == 0) common_ticktime__ = ns_per_ms;
    set_shutdown(0);
    plc::hooks::configure();
    if (const int failed = plc::hooks::start_debugger(); failed != 0) return failed;
    lifecycle.init_level.store(1, std::memory_order_release);
    // The bridge ignores the host's arguments; nothing interprets them.
    return plc::hooks::start_bridge();
}

void __cleanup(void) {
    if (lifecycle.init_level.load(std::memory_order_acquire) > 0) plc::hooks::stop_bridge();
    plc::hooks::stop_debugger();
}

uint32_t PlcLoop(void * /*param*/) {
    // A new thread starts with no error; setting it here also makes the
    // thread's first touch of its thread-local state (which may allocate in
    // a loaded library) happen before the first cycle, not in the last one.
    plat::set_last_error(0);
    set_shutdown(0);
    plc::task_options::apply_on_scan_thread();
    for (;;) {
        // A failed wait (the timer closed by stopPLC) is the shutdown
        // request: one final cycle runs with PLC_shutdown at 1. Only the
        // cycles of timer expiries are measured.
        const bool expired = plat::timer_wait(load(PLC_timer));
        if (expired) {
            plc::task_stats::cycle_begin(plat::monotonic_ns());
        } else {
            set_shutdown(1);
        }
        PLC_timer_notify();
        if (expired) plc::task_stats::cycle_end(plat::monotonic_ns());
        if (plc::shutting_down() != 0) break;
    }
    return static_cast<uint32_t>(plc::shutting_down());
}

void PLC_timer_notify(void) {
    IEC_TIME now;
    PLC_GetTime(&now);
    plc::set_current_time(now);
    __run();
}

void __run(void) {
    // Before the first __init nothing is bound yet: no cycle.
    if (lifecycle.init_level.load(std::memory_order_acquire) <= 0) [[unlikely]]
        return;
    uint32_t tick = plc::tick() + 1;  // unsigned: wraps at 2^32
    if (greatest_tick_count__ != 0) tick %= greatest_tick_count__;
    std::atomic_ref<uint32_t>(__tick).store(tick, std::memory_order_release);

    plc::hooks::cycle(tick);
}

void PLC_GetTime(IEC_TIME *now) {
    // Each call converts its own reading; the shared record only mirrors it.
    // A field is stored only when the reading changes it (the clock moves
    // once a millisecond), so that threads taking the time at once, such as
    // writers of the log, read the record's line without fighting over it.
    // The exported seconds are the low 32 bits of the clock's 64: they wrap
    // (in 2038 to negative, in 2106 to 0), and the differences taken from
    // them modulo 2^32 s stay right across the wrap.
    const plat::wall_time w = plat::wall_clock();
    const auto seconds = static_cast<int32_t>(static_cast<uint32_t>(w.seconds));
    mirror(timetmp.time, seconds);
    mirror(timetmp.millitm, w.millis);
    mirror(timetmp.timezone, w.timezone);
    mirror(timetmp.dstflag, w.dstflag);
    if (now == nullptr) return;
    now->tv_sec = seconds;
    now->tv_nsec = static_cast<int32_t>(w.millis) * 1000000;
}

void PLC_SetTimer(uint64_t next, uint64_t period) { arm_timer(next, period); }

int ForceSaveRetainReq(void) { return plc::shutting_down(); }

}  // extern "C"

#if PLC_STOP_AT_UNLOAD
// Runs when the library is unloaded (dlclose) or the process exits, before
// the library's static objects are destroyed: a scan thread that still runs
// is stopped first, since its code and data are about to go.
__attribute__((destructor)) static void stop_at_unload() { stopPLC(); }
#endif
