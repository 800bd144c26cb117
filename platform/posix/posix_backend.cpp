// posix_backend.cpp - the platform backend over POSIX threads and clocks,
// and the Linux futex for the semaphores.
//
// Kernel objects (semaphores, timers, threads) are records of one static
// pool. A handle names a record and the generation of its occupant (the
// index + 1 in the low bits, the generation above), so a handle of a closed
// object keeps failing after its record has been handed out again. Records
// are never freed: closing one marks it closed and wakes every thread
// blocked on it, and a closed record is handed out again only once no thread
// is inside one of its waits, so a thread woken by a close always finds the
// record it slept on. Records are handed out round-robin.
//
// Timers and threads use the record's mutex and condition variable (on
// CLOCK_MONOTONIC), initialised once for the whole pool and never destroyed.
//
// A semaphore is one 64-bit state word and one 32-bit futex word. The state
// holds the generation (high half), the count (0 or 1), the closed mark, the
// number of takers blocked in sem_take, and the number of raises handed to
// them and not yet collected. Every operation is one compare-exchange on the
// state, which also checks the handle's generation. A raise while a taker
// waits hands the count to one taker (the count stays 0) and wakes one
// thread with a single futex wake; the woken taker collects its raise with a
// compare-exchange, without any lock, so a hand-over costs the raiser one
// system call and the taker nothing more than its return from the futex.
// The futex word is a sequence that every hand-over and close advances: a
// taker reads it before it looks at the state and sleeps only while it is
// unchanged, so no wake-up is lost.

// 64-bit time_t on 32-bit targets too, so that the wall clock runs on past
// 2038 (before any system header).
#ifndef _TIME_BITS
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#endif
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/backend.h"

namespace plat::backend {
namespace {

constexpr int64_t ns_per_s = 1000000000;
constexpr int64_t ns_per_ms = 1000000;

enum class kind : uint8_t { none, sem, timer, thread };
enum class join_state : uint8_t { none, joining, joined };

// ---- the semaphore's state word -------------------------------------------
// bit 0 count, bit 1 closed, bits 2-16 blocked takers, bits 17-31 raises
// handed to them, bits 32-63 the generation of the occupant.
constexpr uint64_t st_count = 1;
constexpr uint64_t st_closed = 2;
constexpr int st_waiters_shift = 2;
constexpr int st_handed_shift = 17;
constexpr uint64_t st_field_max = (uint64_t{1} << 15) - 1;
constexpr uint64_t st_waiter = uint64_t{1} << st_waiters_shift;
constexpr uint64_t st_handed = uint64_t{1} << st_handed_shift;

constexpr uint64_t waiters_of(uint64_t s) { return (s >> st_waiters_shift) & st_field_max; }
constexpr uint64_t handed_of(uint64_t s) { return (s >> st_handed_shift) & st_field_max; }
constexpr uint32_t gen_of(uint64_t s) { return static_cast<uint32_t>(s >> 32); }
constexpr uint64_t fresh_state(uint32_t gen, uint64_t low) { return (uint64_t{gen} << 32) | low; }

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the semaphore state must be one lock-free word");
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);

struct object {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    // Generation of the occupant; changes under the mutex when the record
    // is handed out. none: never handed out.
    uint32_t gen;
    kind type;
    bool closed;
    int users;  // threads inside a timer wait or a thread call on this record
    // semaphore: the state word and the futex sequence (see above). For
    // records of other kinds the state is closed, so semaphore calls on
    // their handles fail.
    std::atomic<uint64_t> state;
    alignas(4) uint32_t wake_seq;
    // timer: the next absolute deadline on CLOCK_MONOTONIC, and the period
    bool armed;
    int64_t deadline_ns;
    int64_t period_ns;
    // thread
    pthread_t tid;
    thread_fn fn;
    void *arg;
    bool started;
    join_state joined;
};

constexpr int pool_size = object_table_size;
object pool[pool_size];
std::atomic<int> open_records{0};  // handed out and not yet closed
pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
int pool_cursor = 0;
pthread_once_t pool_once = PTHREAD_ONCE_INIT;

// The handle's layout: index + 1 in the low bits, generation above, cut to
// what a pointer holds beside the index.
constexpr int index_bits = 11;
static_assert(pool_size < (1 << index_bits));
constexpr uintptr_t index_mask = (uintptr_t{1} << index_bits) - 1;
constexpr uint32_t handle_gen_mask = static_cast<uint32_t>(~uintptr_t{0} >> index_bits);

thread_local int last_error_code = 0;

void init_pool() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    for (object &o : pool) {
        pthread_mutex_init(&o.mutex, nullptr);
        pthread_cond_init(&o.cond, &attr);
    }
    pthread_condattr_destroy(&attr);
}

int64_t now_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * ns_per_s + ts.tv_nsec;
}

plc_handle make_handle(const object *o, uint32_t gen) {
    const auto index = static_cast<uintptr_t>(o - pool);
    return reinterpret_cast<plc_handle>((static_cast<uintptr_t>(gen & handle_gen_mask) << index_bits) | (index + 1));
}

// The pool record that a handle names, and the generation it names there;
// null (last error EBADF) for a null handle or one that names no record.
// Whether the record still holds that generation is the caller's test.
inline object *pool_record(plc_handle h, uint32_t &gen) {
    const auto v = reinterpret_cast<uintptr_t>(h);
    const uintptr_t index = v & index_mask;
    const uintptr_t g = v >> index_bits;
    if (index == 0 || index > static_cast<uintptr_t>(pool_size) || g == 0 || g > handle_gen_mask) {
        last_error_code = EBADF;
        return nullptr;
    }
    gen = static_cast<uint32_t>(g);
    return &pool[index - 1];
}

// The record of a handle, locked, when it is an open timer or thread of the
// wanted kind and generation; null (last error EBADF) for null, foreign,
// stale, closed or mistyped handles.
object *lock_open(plc_handle h, kind k) {
    pthread_once(&pool_once, init_pool);
    uint32_t gen = 0;
    object *o = pool_record(h, gen);
    if (o == nullptr) return nullptr;
    pthread_mutex_lock(&o->mutex);
    if (o->type != k || o->closed || (o->gen & handle_gen_mask) != gen) {
        pthread_mutex_unlock(&o->mutex);
        last_error_code = EBADF;
        return nullptr;
    }
    return o;
}

void unlock(object *o) { pthread_mutex_unlock(&o->mutex); }

// A record (locked by the caller) that may be handed out: never used, or
// closed with no thread inside one of its calls.
bool reusable(object *o) {
    if (o->type == kind::none) return true;
    if (o->type == kind::sem) {
        // Once closed, only takers leaving change the state.
        const uint64_t s = o->state.load(std::memory_order_acquire);
        return (s & st_closed) != 0 && waiters_of(s) == 0;
    }
    return o->closed && o->users == 0;
}

// Hands out a record that was never used, or is closed with nobody inside,
// under a new generation. It is returned locked, reset, of the given kind;
// its handle is make_handle(o, o->gen).
object *allocate(kind k) {
    pthread_once(&pool_once, init_pool);
    pthread_mutex_lock(&pool_lock);
    for (int n = 0; n < pool_size; ++n) {
        const int i = (pool_cursor + n) % pool_size;
        object *o = &pool[i];
        pthread_mutex_lock(&o->mutex);
        if (reusable(o)) {
            uint32_t gen = o->gen + 1;
            if ((gen & handle_gen_mask) == 0) ++gen;  // a handle never names generation 0
            o->gen = gen;
            o->type = k;
            o->closed = false;
            o->users = 0;
            // Semaphore calls with a stale handle fail on the generation;
            // those on a timer or thread handle on the closed mark.
            o->state.store(fresh_state(gen, k == kind::sem ? 0 : st_closed), std::memory_order_release);
            o->armed = false;
            o->deadline_ns = 0;
            o->period_ns = 0;
            o->tid = pthread_t{};
            o->fn = nullptr;
            o->arg = nullptr;
            o->started = false;
            o->joined = join_state::none;
            pool_cursor = (i + 1) % pool_size;
            open_records.fetch_add(1, std::memory_order_relaxed);
            pthread_mutex_unlock(&pool_lock);
            return o;
        }
        pthread_mutex_unlock(&o->mutex);
    }
    pthread_mutex_unlock(&pool_lock);
    last_error_code = EAGAIN;
    return nullptr;
}

// Marks a locked record closed, wakes every waiter, unlocks it.
bool close_locked(object *o) {
    o->closed = true;
    open_records.fetch_sub(1, std::memory_order_relaxed);
    pthread_cond_broadcast(&o->cond);
    unlock(o);
    return true;
}

// Absolute CLOCK_MONOTONIC time for a timed wait, capped at one day ahead so
// that it fits a 32-bit time_t; the caller's loop re-checks its deadline.
timespec wait_until(int64_t deadline_ns, int64_t now) {
    constexpr int64_t cap = 86400 * ns_per_s;
    const int64_t target = (deadline_ns - now > cap) ? now + cap : deadline_ns;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(target / ns_per_s);
    ts.tv_nsec = static_cast<long>(target % ns_per_s);
    return ts;
}

void *thread_start(void *p) {
    object *o = static_cast<object *>(p);
    pthread_mutex_lock(&o->mutex);
    const thread_fn fn = o->fn;
    void *const arg = o->arg;
    o->started = true;
    pthread_cond_broadcast(&o->cond);
    pthread_mutex_unlock(&o->mutex);
    // From here on the thread never touches its record again.
    return reinterpret_cast<void *>(static_cast<uintptr_t>(fn(arg)));
}

struct zone_info {
    int16_t minutes_west;
    int16_t dst;
};

// The time-zone fields of the clock reading, taken once at load so that a
// clock reading never calls into the time-zone machinery (which may read
// files and allocate).
zone_info load_zone() {
    tzset();
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return zone_info{static_cast<int16_t>(timezone / 60), static_cast<int16_t>(local.tm_isdst > 0 ? 1 : 0)};
}

const zone_info zone = load_zone();

}  // namespace

// ---- semaphores -------------------------------------------------------------

namespace {

// Sleeps while the futex word still holds seq (returns at once when it has
// moved on, on a wake, or on a signal: the caller re-checks either way).
void futex_wait(uint32_t &word, uint32_t seq) {
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seq, nullptr, nullptr, 0);
}

void futex_wake(uint32_t &word, int threads) {
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, threads, nullptr, nullptr, 0);
}

// Advances the futex sequence and wakes up to `threads` sleeping takers.
void wake_takers(object *o, int threads) {
    std::atomic_ref<uint32_t>(o->wake_seq).fetch_add(1, std::memory_order_seq_cst);
    futex_wake(o->wake_seq, threads);
}

// True when the semaphore state s is of the handle's generation and open;
// false (last error EBADF) otherwise.
inline bool open_state(uint32_t gen, uint64_t s) {
    if ((gen_of(s) & handle_gen_mask) != gen || (s & st_closed) != 0) {
        last_error_code = EBADF;
        return false;
    }
    return true;
}

// A blocking take that found no count: counts itself among the takers,
// then sleeps until a raise is handed to it (true) or the semaphore is
// closed (false). A raise handed over before the close is still collected.
bool take_blocking(object *o, uint32_t gen) {
    uint64_t s = o->state.load(std::memory_order_seq_cst);
    for (;;) {
        if (!open_state(gen, s)) return false;
        if (s & st_count) {
            if (o->state.compare_exchange_weak(s, s & ~st_count, std::memory_order_seq_cst)) return true;
            continue;
        }
        if (waiters_of(s) == st_field_max) {
            // More blocked takers than the field counts: wait for room.
            sched_yield();
            s = o->state.load(std::memory_order_seq_cst);
            continue;
        }
        if (o->state.compare_exchange_weak(s, s + st_waiter, std::memory_order_seq_cst)) break;
    }
    // Counted: the record is not handed out again until this taker leaves.
    for (;;) {
        const uint32_t seq = std::atomic_ref<uint32_t>(o->wake_seq).load(std::memory_order_seq_cst);
        s = o->state.load(std::memory_order_seq_cst);
        for (;;) {
            if (handed_of(s) > 0) {
                if (o->state.compare_exchange_weak(s, s - st_handed - st_waiter, std::memory_order_seq_cst)) {
                    return true;
                }
                continue;
            }
            if (s & st_closed) {
                if (o->state.compare_exchange_weak(s, s - st_waiter, std::memory_order_seq_cst)) {
                    last_error_code = EBADF;
                    return false;
                }
                continue;
            }
            break;
        }
        futex_wait(o->wake_seq, seq);
    }
}

}  // namespace

plc_handle sem_create(int initial_count) {
    object *o = allocate(kind::sem);
    if (o == nullptr) return nullptr;
    // The maximum count is 1.
    o->state.store(fresh_state(o->gen, initial_count > 0 ? st_count : 0), std::memory_order_release);
    const plc_handle h = make_handle(o, o->gen);
    unlock(o);
    return h;
}

bool sem_try_take(plc_handle sem) {
    uint32_t gen = 0;
    object *o = pool_record(sem, gen);
    if (o == nullptr) return false;
    uint64_t s = o->state.load(std::memory_order_seq_cst);
    do {
        if (!open_state(gen, s)) return false;
        if (!(s & st_count)) return false;
    } while (!o->state.compare_exchange_weak(s, s & ~st_count, std::memory_order_seq_cst));
    return true;
}

bool sem_take(plc_handle sem) {
    uint32_t gen = 0;
    object *o = pool_record(sem, gen);
    if (o == nullptr) return false;
    uint64_t s = o->state.load(std::memory_order_seq_cst);
    if ((s & st_count) && open_state(gen, s) &&
        o->state.compare_exchange_strong(s, s & ~st_count, std::memory_order_seq_cst)) {
        return true;
    }
    return take_blocking(o, gen);
}

bool sem_give(plc_handle sem) {
    uint32_t gen = 0;
    object *o = pool_record(sem, gen);
    if (o == nullptr) return false;
    uint64_t s = o->state.load(std::memory_order_seq_cst);
    bool hand_over;
    uint64_t next;
    do {
        if (!open_state(gen, s)) return false;
        hand_over = waiters_of(s) > handed_of(s);
        if (hand_over) {
            next = s + st_handed;  // to a taker that has none yet; the count stays 0
        } else if (s & st_count) {
            last_error_code = EOVERFLOW;  // already at its maximum count
            return false;
        } else {
            next = s | st_count;
        }
    } while (!o->state.compare_exchange_weak(s, next, std::memory_order_seq_cst));
    if (hand_over) wake_takers(o, 1);
    return true;
}

bool sem_close(plc_handle sem) {
    uint32_t gen = 0;
    object *o = pool_record(sem, gen);
    if (o == nullptr) return false;
    uint64_t s = o->state.load(std::memory_order_seq_cst);
    do {
        if (!open_state(gen, s)) return false;
    } while (!o->state.compare_exchange_weak(s, s | st_closed, std::memory_order_seq_cst));
    open_records.fetch_sub(1, std::memory_order_relaxed);
    // Every blocked taker wakes: it collects a raise handed to it, or fails.
    if (waiters_of(s) > 0) wake_takers(o, INT_MAX);
    return true;
}

// ---- timer ------------------------------------------------------------------

plc_handle timer_create() {
    object *o = allocate(kind::timer);
    if (o == nullptr) return nullptr;
    const plc_handle h = make_handle(o, o->gen);
    unlock(o);
    return h;
}

namespace {
// Periods beyond this (some 146 years) run at it: the deadline arithmetic
// then never overflows.
constexpr uint64_t longest_period_ns = static_cast<uint64_t>(INT64_MAX / 2);
}  // namespace

uint64_t timer_period_granted(uint64_t period_ns) {
    return period_ns > longest_period_ns ? longest_period_ns : period_ns;
}

bool timer_arm(plc_handle timer, int64_t due_100ns, uint64_t period_ns) {
    object *o = lock_open(timer, kind::timer);
    if (o == nullptr) return false;
    const int64_t now = now_ns(CLOCK_MONOTONIC);
    const int64_t due = due_100ns > 0 ? due_100ns : 0;
    const int64_t limit = (INT64_MAX - now) / 100;
    o->deadline_ns = due > limit ? INT64_MAX : now + due * 100;
    o->period_ns = static_cast<int64_t>(timer_period_granted(period_ns));  // to the nanosecond
    o->armed = true;
    // A waiter re-reads the new deadline.
    pthread_cond_broadcast(&o->cond);
    unlock(o);
    return true;
}

bool timer_wait(plc_handle timer) {
    object *o = lock_open(timer, kind::timer);
    if (o == nullptr) return false;
    ++o->users;
    bool expired = false;
    while (!o->closed) {
        if (!o->armed) {
            pthread_cond_wait(&o->cond, &o->mutex);
            continue;
        }
        const int64_t now = now_ns(CLOCK_MONOTONIC);
        if (now >= o->deadline_ns) {
            // One signal for this deadline and every one missed since; the
            // next deadline stays on the grid first + k * period.
            if (o->period_ns > 0) {
                const int64_t missed = (now - o->deadline_ns) / o->period_ns;
                o->deadline_ns += (missed + 1) * o->period_ns;
            } else {
                o->armed = false;
            }
            expired = true;
            break;
        }
        const timespec ts = wait_until(o->deadline_ns, now);
        pthread_cond_timedwait(&o->cond, &o->mutex, &ts);
    }
    --o->users;
    unlock(o);
    if (!expired) last_error_code = EBADF;
    return expired;
}

bool timer_close(plc_handle timer) {
    object *o = lock_open(timer, kind::timer);
    return o != nullptr && close_locked(o);
}

// ---- thread -----------------------------------------------------------------

plc_handle thread_create(thread_fn fn, void *arg) {
    if (fn == nullptr) {
        last_error_code = EINVAL;
        return nullptr;
    }
    object *o = allocate(kind::thread);
    if (o == nullptr) return nullptr;
    o->fn = fn;
    o->arg = arg;
    pthread_t tid{};
    const int rc = pthread_create(&tid, nullptr, thread_start, o);
    if (rc != 0) {
        o->closed = true;
        open_records.fetch_sub(1, std::memory_order_relaxed);
        unlock(o);
        last_error_code = rc;
        return nullptr;
    }
    o->tid = tid;
    // The new thread has copied what it needs before the handle goes out.
    ++o->users;
    while (!o->started) pthread_cond_wait(&o->cond, &o->mutex);
    --o->users;
    const plc_handle h = make_handle(o, o->gen);
    unlock(o);
    return h;
}

bool thread_join(plc_handle thread) {
    object *o = lock_open(thread, kind::thread);
    if (o == nullptr) return false;
    if (pthread_equal(o->tid, pthread_self())) {
        unlock(o);
        last_error_code = EDEADLK;
        return false;
    }
    ++o->users;
    if (o->joined == join_state::none) {
        o->joined = join_state::joining;
        const pthread_t tid = o->tid;
        unlock(o);
        pthread_join(tid, nullptr);
        pthread_mutex_lock(&o->mutex);
        o->joined = join_state::joined;
        pthread_cond_broadcast(&o->cond);
    } else {
        // Another thread is joining: wait for it to finish.
        while (o->joined != join_state::joined) pthread_cond_wait(&o->cond, &o->mutex);
    }
    --o->users;
    unlock(o);
    return true;
}

bool thread_close(plc_handle thread) {
    object *o = lock_open(thread, kind::thread);
    if (o == nullptr) return false;
    // Nobody will join a thread whose handle is gone: let it end on its own.
    if (o->joined == join_state::none) pthread_detach(o->tid);
    return close_locked(o);
}

void thread_yield() { sched_yield(); }

int objects_open() { return open_records.load(std::memory_order_relaxed); }

// ---- critical section -------------------------------------------------------

static_assert(sizeof(pthread_mutex_t) <= sizeof(plc_critical_section),
              "plc_critical_section must hold a pthread mutex");
static_assert(alignof(pthread_mutex_t) <= alignof(plc_critical_section),
              "plc_critical_section must be aligned for a pthread mutex");

namespace {
pthread_mutex_t *as_mutex(plc_critical_section *cs) { return reinterpret_cast<pthread_mutex_t *>(cs); }
}  // namespace

void cs_init(plc_critical_section *cs) { pthread_mutex_init(as_mutex(cs), nullptr); }
void cs_enter(plc_critical_section *cs) { pthread_mutex_lock(as_mutex(cs)); }
void cs_leave(plc_critical_section *cs) { pthread_mutex_unlock(as_mutex(cs)); }
void cs_delete(plc_critical_section *cs) { pthread_mutex_destroy(as_mutex(cs)); }

// ---- last error -------------------------------------------------------------

int last_error() { return last_error_code; }
void set_last_error(int code) { last_error_code = code; }

// ---- clocks and heap ------------------------------------------------------------

static_assert(sizeof(time_t) == 8, "the wall clock needs a 64-bit time_t (glibc 2.34 or later on 32-bit targets)");

wall_time wall_clock() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return wall_time{static_cast<int64_t>(ts.tv_sec), static_cast<uint16_t>(ts.tv_nsec / ns_per_ms),
                     zone.minutes_west, zone.dst};
}

// The POSIX clocks already have a fine resolution: nothing to request.
void request_timer_resolution_1ms() {}

void *mem_alloc(std::size_t size) {
    void *p = std::malloc(size);
    if (p == nullptr) last_error_code = ENOMEM;
    return p;
}

void mem_free(void *p) { std::free(p); }

int64_t monotonic_ns() { return now_ns(CLOCK_MONOTONIC); }

// ---- scheduling -------------------------------------------------------------------

namespace {
setting outcome(int rc) {
    if (rc == 0) return setting::applied;
    last_error_code = rc;
    return rc == EPERM ? setting::denied : setting::failed;
}
}  // namespace

setting thread_set_realtime(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return outcome(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param));
}

setting thread_set_timer_slack(int64_t ns) {
    // A slack of 0 would mean "the thread's default" to the kernel.
    const unsigned long slack = ns < 1 ? 1ul : static_cast<unsigned long>(ns);
    return outcome(prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0) == 0 ? 0 : errno);
}

setting thread_set_cpu(int cpu) {
    if (cpu < 0 || cpu >= CPU_SETSIZE) return outcome(EINVAL);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return outcome(pthread_setaffinity_np(pthread_self(), sizeof set, &set));
}

int lowest_usable_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) return c;
    }
    return -1;
}

setting lock_memory() { return outcome(mlockall(MCL_CURRENT | MCL_FUTURE) == 0 ? 0 : errno); }

bool drop_thread_rights() {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur != 0) return false;
    // Another user may hold CAP_SYS_NICE, which this cannot tell apart.
    if (geteuid() != 0) return false;
    // The raw system call changes the calling thread's ids only; the C
    // library's setresuid would change every thread of the process.
#ifdef SYS_setresuid32
    const long rc = syscall(SYS_setresuid32, 65534, 65534, 65534);
#else
    const long rc = syscall(SYS_setresuid, 65534, 65534, 65534);
#endif
    if (rc != 0) {
        last_error_code = errno;
        return false;
    }
    return true;
}

thread_settings current_thread_settings() {
    thread_settings s{0, -1, -1};
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && (policy == SCHED_FIFO || policy == SCHED_RR)) {
        s.rt_priority = param.sched_priority;
    }
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (slack >= 0) s.timer_slack_ns = slack;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0 && CPU_COUNT(&set) == 1) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) {
                s.cpu = c;
                break;
            }
        }
    }
    return s;
}

}  // namespace plat::backend
