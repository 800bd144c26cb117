// win32_backend.cpp - the platform backend over the Win32 kernel calls.
//
// Kernel objects are not handed out as raw HANDLEs. Each semaphore, timer and
// thread lives in a slot of a fixed table, and a plc_handle names a slot and
// the generation of its occupant. This gives the behaviour platform.h asks
// of a closed handle on every path:
//
//  - A call on a closed (or null, or stale) handle fails at once with
//    ERROR_INVALID_HANDLE, even when Windows has meanwhile reused the HANDLE
//    value for another object.
//  - Closing a semaphore or timer wakes every thread blocked on it, and their
//    waits fail. Windows itself does not do that: closing a HANDLE on which
//    another thread waits leaves that wait blocked (or undefined). Each such
//    slot therefore also holds a manual-reset "closed" event, which close
//    sets, and every blocking wait waits for the object or that event
//    (WaitForMultipleObjects, the event first so that it wins a tie). This is
//    what makes the scan thread's timer wait fail promptly when stopPLC
//    closes the timer.
//  - The kernel objects are released only when the last call that uses them
//    has returned: each call in progress holds a reference on the slot, and
//    so does the owner from create to close.
//
// The DLL has no DllMain of its own: the C runtime's DLL entry point runs the
// library's static constructors when the DLL is loaded (before LoadLibrary
// returns) and its static destructors when it is unloaded, which is what
// initialises and deletes Atomic64CS.
#include <cstdlib>
#include <limits>

#include "platform/win32/win32_api.h"
#include <mmsystem.h>
#include <sys/timeb.h>

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(plc_critical_section),
              "plc_critical_section must hold a CRITICAL_SECTION");
static_assert(alignof(CRITICAL_SECTION) <= alignof(plc_critical_section),
              "plc_critical_section must be aligned for a CRITICAL_SECTION");

namespace plat::backend {
namespace {

enum class kind : LONG { none = 0, semaphore, timer, thread };

struct slot {
    // 0 while the slot is unused; 1 from allocation until its objects are
    // released again, so that a slot is never reused half torn down.
    volatile LONG in_use;
    // References: the owner's one from create to close, plus one per call in
    // progress (and one for a starting thread until it has read its entry).
    // 0 means the occupant is gone.
    volatile LONG refs;
    // 1 from create to close.
    volatile LONG open;
    // Generation of the occupant, part of its handle.
    volatile LONG gen;
    kind what;
    HANDLE object;  // the semaphore, waitable timer or thread
    HANDLE closed;  // manual-reset event set by close (semaphore, timer)
    thread_fn fn;   // thread start routine and its argument
    void *arg;
};

// Enough for the runtime's six objects and the host's RT-to-nRT signals.
constexpr unsigned slot_count = object_table_size;
constexpr unsigned index_bits = 11;  // slot index + 1, 1..1024
constexpr uintptr_t index_mask = (uintptr_t{1} << index_bits) - 1;
constexpr uintptr_t gen_mask = (~uintptr_t{0}) >> index_bits;

slot slots[slot_count];
volatile LONG next_slot;     // where the search for a free slot starts
volatile LONG open_slots;    // published and not yet closed

// Keeps the calling thread's last-error code across the bookkeeping that
// follows a failed call.
class keep_last_error {
public:
    keep_last_error() : code_(GetLastError()) {}
    ~keep_last_error() { SetLastError(code_); }
    keep_last_error(const keep_last_error &) = delete;
    keep_last_error &operator=(const keep_last_error &) = delete;

private:
    DWORD code_;
};

plc_handle make_handle(unsigned index, LONG gen) {
    uintptr_t v = ((static_cast<uintptr_t>(static_cast<ULONG>(gen)) & gen_mask) << index_bits) |
                  (static_cast<uintptr_t>(index) + 1);
    return reinterpret_cast<plc_handle>(v);
}

void destroy(slot &s) {
    keep_last_error keep;
    if (s.object) CloseHandle(s.object);
    if (s.closed) CloseHandle(s.closed);
    s.object = nullptr;
    s.closed = nullptr;
    s.what = kind::none;
    s.fn = nullptr;
    s.arg = nullptr;
    InterlockedExchange(&s.in_use, 0);
}

void release(slot &s) {
    if (InterlockedDecrement(&s.refs) == 0) destroy(s);
}

// Takes a reference on the live slot that the handle names, or fails with
// ERROR_INVALID_HANDLE (null, closed, stale or wrong kind of handle).
slot *acquire(plc_handle h, kind what) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    uintptr_t index = (v & index_mask);
    if (index == 0 || index > slot_count) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    slot &s = slots[index - 1];
    for (;;) {
        LONG r = s.refs;
        if (r <= 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        if (InterlockedCompareExchange(&s.refs, r + 1, r) == r) break;
    }
    // Read after the reference is held: the occupant cannot change now.
    uintptr_t gen = static_cast<uintptr_t>(static_cast<ULONG>(InterlockedCompareExchange(&s.gen, 0, 0)));
    if (InterlockedCompareExchange(&s.open, 1, 1) != 1 || s.what != what ||
        (gen & gen_mask) != (v >> index_bits)) {
        release(s);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &s;
}

// Claims a free slot for new objects; the caller fills it and publishes it
// with publish(). Null, with ERROR_NO_SYSTEM_RESOURCES, when none is free.
slot *claim(unsigned *index) {
    unsigned start = static_cast<unsigned>(InterlockedIncrement(&next_slot));
    for (unsigned i = 0; i < slot_count; ++i) {
        unsigned k = (start + i) % slot_count;
        if (InterlockedCompareExchange(&slots[k].in_use, 1, 0) == 0) {
            *index = k;
            return &slots[k];
        }
    }
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
}

plc_handle publish(slot &s, unsigned index, kind what, LONG refs) {
    s.what = what;
    LONG gen = InterlockedIncrement(&s.gen);
    InterlockedExchange(&s.open, 1);
    InterlockedIncrement(&open_slots);
    InterlockedExchange(&s.refs, refs);
    return make_handle(index, gen);
}

// Closes the handle: wakes the threads blocked on it and drops the owner's
// reference. Fails for a handle that is not open.
bool close_slot(plc_handle h, kind what) {
    slot *s = acquire(h, what);
    if (!s) return false;
    if (InterlockedCompareExchange(&s->open, 0, 1) != 1) {
        release(*s);
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    InterlockedDecrement(&open_slots);
    if (s->closed) SetEvent(s->closed);
    release(*s);  // this call's reference
    release(*s);  // the owner's
    return true;
}

// A new slot of the given kind around object (and a closed event when the
// kind has blocking waits). On failure the objects are closed again.
plc_handle adopt(HANDLE object, kind what) {
    HANDLE closed = nullptr;
    if (what != kind::thread) {
        closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!closed) {
            keep_last_error keep;
            CloseHandle(object);
            return nullptr;
        }
    }
    unsigned index = 0;
    slot *s = claim(&index);
    if (!s) {
        keep_last_error keep;
        CloseHandle(object);
        if (closed) CloseHandle(closed);
        return nullptr;
    }
    s->object = object;
    s->closed = closed;
    return publish(*s, index, what, 1);
}

// Blocks until the object is signalled (true) or the handle is closed
// (false). The closed event comes first, so that a closed handle wins.
bool wait_open(slot &s) {
    HANDLE both[2] = {s.closed, s.object};
    DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    return r == WAIT_OBJECT_0 + 1;
}

DWORD WINAPI thread_start(LPVOID param) {
    slot &s = *static_cast<slot *>(param);
    thread_fn fn = s.fn;
    void *arg = s.arg;
    release(s);  // the starting reference
    return static_cast<DWORD>(fn(arg));
}

}  // namespace

// ---- binary semaphore --------------------------------------------------------

plc_handle sem_create(int initial_count) {
    HANDLE h = CreateSemaphoreA(nullptr, initial_count > 0 ? 1 : 0, 1, nullptr);
    if (!h) return nullptr;
    return adopt(h, kind::semaphore);
}

bool sem_try_take(plc_handle sem) {
    slot *s = acquire(sem, kind::semaphore);
    if (!s) return false;
    bool taken = WaitForSingleObject(s->object, 0) == WAIT_OBJECT_0;
    release(*s);
    return taken;
}

bool sem_take(plc_handle sem) {
    slot *s = acquire(sem, kind::semaphore);
    if (!s) return false;
    bool taken = wait_open(*s);
    release(*s);
    return taken;
}

bool sem_give(plc_handle sem) {
    slot *s = acquire(sem, kind::semaphore);
    if (!s) return false;
    // Fails with ERROR_TOO_MANY_POSTS when the count already is 1.
    bool raised = ReleaseSemaphore(s->object, 1, nullptr) != 0;
    release(*s);
    return raised;
}

bool sem_close(plc_handle sem) { return close_slot(sem, kind::semaphore); }

// ---- periodic timer ------------------------------------------------------------

plc_handle timer_create() {
    // Auto-reset (synchronisation) timer, no security attributes, under the
    // name "WaitableTimer". When that name is taken already (another runtime
    // in this session, in this process or another), opening it would share
    // one timer and so its expiries: the second runtime gets an unnamed
    // timer of its own instead.
    SetLastError(ERROR_SUCCESS);
    HANDLE h = CreateWaitableTimerA(nullptr, FALSE, "WaitableTimer");
    if (h && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        h = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    }
    if (!h) return nullptr;
    return adopt(h, kind::timer);
}

namespace {

// The waitable timer's period is whole milliseconds: rounded down, and a
// period below 1 ms (but not 0, which expires once) runs at 1 ms.
LONG period_ms_of(uint64_t period_ns) {
    constexpr uint64_t ns_per_ms = 1000000;
    constexpr auto longest = static_cast<uint64_t>(std::numeric_limits<LONG>::max());
    uint64_t ms = period_ns / ns_per_ms;
    if (ms == 0 && period_ns != 0) ms = 1;
    return static_cast<LONG>(ms > longest ? longest : ms);
}

}  // namespace

uint64_t timer_period_granted(uint64_t period_ns) { return static_cast<uint64_t>(period_ms_of(period_ns)) * 1000000; }

bool timer_arm(plc_handle timer, int64_t due_100ns, uint64_t period_ns) {
    slot *s = acquire(timer, kind::timer);
    if (!s) return false;
    // Negative due times are relative; 0 is an absolute time long past, so
    // the timer expires at once.
    LARGE_INTEGER due;
    due.QuadPart = due_100ns > 0 ? -due_100ns : 0;
    const LONG period = period_ms_of(period_ns);
    bool armed = SetWaitableTimer(s->object, &due, period, nullptr, nullptr, FALSE) != 0;
    release(*s);
    return armed;
}

bool timer_wait(plc_handle timer) {
    slot *s = acquire(timer, kind::timer);
    if (!s) return false;
    bool expired = wait_open(*s);
    release(*s);
    return expired;
}

bool timer_close(plc_handle timer) { return close_slot(timer, kind::timer); }

// ---- thread ------------------------------------------------------------------

plc_handle thread_create(thread_fn fn, void *arg) {
    unsigned index = 0;
    slot *s = claim(&index);
    if (!s) return nullptr;
    s->fn = fn;
    s->arg = arg;
    // The owner's reference, and one that the new thread drops once it has
    // read its start routine.
    plc_handle h = publish(*s, index, kind::thread, 2);
    HANDLE t = CreateThread(nullptr, 0, thread_start, s, 0, nullptr);
    if (!t) {
        keep_last_error keep;
        InterlockedExchange(&s->open, 0);
        InterlockedDecrement(&open_slots);
        release(*s);
        release(*s);
        return nullptr;
    }
    s->object = t;
    return h;
}

bool thread_join(plc_handle thread) {
    slot *s = acquire(thread, kind::thread);
    if (!s) return false;
    bool ended = WaitForSingleObject(s->object, INFINITE) == WAIT_OBJECT_0;
    release(*s);
    return ended;
}

bool thread_close(plc_handle thread) { return close_slot(thread, kind::thread); }

void thread_yield() { SwitchToThread(); }

int objects_open() { return static_cast<int>(InterlockedCompareExchange(&open_slots, 0, 0)); }

// ---- critical section ------------------------------------------------------------

namespace {
CRITICAL_SECTION *native(plc_critical_section *cs) { return reinterpret_cast<CRITICAL_SECTION *>(cs); }
}  // namespace

void cs_init(plc_critical_section *cs) { InitializeCriticalSection(native(cs)); }
void cs_enter(plc_critical_section *cs) { EnterCriticalSection(native(cs)); }
void cs_leave(plc_critical_section *cs) { LeaveCriticalSection(native(cs)); }
void cs_delete(plc_critical_section *cs) { DeleteCriticalSection(native(cs)); }

// ---- last error ------------------------------------------------------------------

int last_error() { return static_cast<int>(GetLastError()); }
void set_last_error(int code) { SetLastError(static_cast<DWORD>(code)); }

// ---- clocks ------------------------------------------------------------------------

wall_time wall_clock() {
    // The C runtime's clock with 64-bit seconds and 1 ms resolution.
    struct __timeb64 now;
    _ftime64(&now);
    return wall_time{static_cast<int64_t>(now.time), now.millitm, now.timezone, now.dstflag};
}

void request_timer_resolution_1ms() { timeBeginPeriod(1); }

int64_t monotonic_ns() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    int64_t ticks = c.QuadPart;
    return (ticks / frequency) * 1000000000 + (ticks % frequency) * 1000000000 / frequency;
}

// ---- scheduling --------------------------------------------------------------------
// The real-time priority maps to the highest priority of a normal process's
// thread, whatever its number; Windows has no timer slack to set, and the
// memory lock is not offered (the options that ask for it are accepted and
// ignored).

setting thread_set_realtime(int /*priority*/) {
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) ? setting::applied
                                                                                 : setting::failed;
}

setting thread_set_timer_slack(int64_t /*ns*/) { return setting::unsupported; }

setting thread_set_cpu(int cpu) {
    if (cpu < 0 || cpu >= static_cast<int>(sizeof(DWORD_PTR) * 8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return setting::failed;
    }
    const DWORD_PTR mask = DWORD_PTR{1} << cpu;
    return SetThreadAffinityMask(GetCurrentThread(), mask) != 0 ? setting::applied : setting::failed;
}

int lowest_usable_cpu() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return -1;
    for (int c = 0; c < static_cast<int>(sizeof(DWORD_PTR) * 8); ++c) {
        if (process & (DWORD_PTR{1} << c)) return c;
    }
    return -1;
}

setting lock_memory() { return setting::unsupported; }

bool drop_thread_rights() { return false; }

thread_settings current_thread_settings() {
    // The affinity of a thread cannot be read back without changing it.
    const int priority = GetThreadPriority(GetCurrentThread());
    return thread_settings{priority == THREAD_PRIORITY_TIME_CRITICAL ? 15 : 0, -1, -1};
}

// ---- heap --------------------------------------------------------------------------

void *mem_alloc(std::size_t size) { return std::malloc(size); }
void mem_free(void *p) { std::free(p); }

}  // namespace plat::backend
