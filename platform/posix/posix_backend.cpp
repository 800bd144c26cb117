// posix_backend.cpp - the platform backend over POSIX threads and clocks.
//
// Kernel objects (semaphores, timers, threads) are records of one static
// pool. A handle is the address of its record. Records are never freed:
// closing one marks it closed and wakes every thread blocked on it, and a
// closed record is handed out again only once no thread is inside one of its
// waits. So a handle stays valid memory for as long as anyone holds it, and
// a thread that is woken by a close always finds the record it slept on.
// Records are handed out round-robin, so a stale handle of a closed object
// keeps failing for as long as possible before its record is reused.
//
// Every record has a mutex and a condition variable on CLOCK_MONOTONIC,
// initialised once for the whole pool and never destroyed.
//
// A semaphore is that mutex and condition variable and one flag word, which
// holds the count (0 or 1) and the closed mark together. Takes and raises
// change the word by compare-exchange, without the mutex; only a taker that
// has to sleep takes the mutex, and it counts itself among the sleepers
// first, so that a raise looks at the sleepers after it has set the count
// and wakes one under the mutex only when there is one. Either the raiser
// sees the sleeper or the sleeper, re-reading the word after counting
// itself, sees the count: no wake-up is lost.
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

// The semaphore's flag word: the count and the closed mark.
constexpr uint32_t sem_count = 1;
constexpr uint32_t sem_closed = 2;

struct object {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    // none: never handed out. Written under the mutex; read without it by
    // the semaphore calls that need no mutex.
    std::atomic<kind> type;
    bool closed;
    int users;      // threads inside a wait on this record
    // semaphore: the flag word, and the takers that sleep (or are about to)
    // on the condition variable
    std::atomic<uint32_t> word;
    std::atomic<int> sleepers;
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

constexpr int pool_size = 1024;
object pool[pool_size];
pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
int pool_cursor = 0;
pthread_once_t pool_once = PTHREAD_ONCE_INIT;

thread_local int last_error_code = 0;

void init_pool() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    for (object &o : pool) {
        pthread_mutex_init(&o.mutex, nullptr);
        pthread_cond_init(&o.cond, &attr);
        o.type = kind::none;
    }
    pthread_condattr_destroy(&attr);
}

int64_t now_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * ns_per_s + ts.tv_nsec;
}

// The pool record that a handle designates; null (last error EBADF) for a
// null handle or one that points anywhere but at a record of the pool.
object *pool_record(plc_handle h) {
    const auto addr = reinterpret_cast<uintptr_t>(h);
    const auto first = reinterpret_cast<uintptr_t>(&pool[0]);
    const auto end = reinterpret_cast<uintptr_t>(&pool[pool_size]);
    if (h == nullptr || addr < first || addr >= end || (addr - first) % sizeof(object) != 0) {
        last_error_code = EBADF;
        return nullptr;
    }
    return static_cast<object *>(h);
}

// The record of a handle, locked, when it is an open object of the wanted
// kind; null (last error EBADF) for null, foreign, closed or mistyped handles.
object *lock_open(plc_handle h, kind k) {
    pthread_once(&pool_once, init_pool);
    object *o = pool_record(h);
    if (o == nullptr) return nullptr;
    pthread_mutex_lock(&o->mutex);
    if (o->type != k || o->closed) {
        pthread_mutex_unlock(&o->mutex);
        last_error_code = EBADF;
        return nullptr;
    }
    return o;
}

void unlock(object *o) { pthread_mutex_unlock(&o->mutex); }

// Hands out a record that was never used, or is closed with nobody inside.
// It is returned locked, reset, of the given kind.
object *allocate(kind k) {
    pthread_once(&pool_once, init_pool);
    pthread_mutex_lock(&pool_lock);
    for (int n = 0; n < pool_size; ++n) {
        const int i = (pool_cursor + n) % pool_size;
        object *o = &pool[i];
        pthread_mutex_lock(&o->mutex);
        if (o->type == kind::none || (o->closed && o->users == 0)) {
            o->type = k;
            o->closed = false;
            o->users = 0;
            o->word.store(k == kind::sem ? 0 : sem_closed);
            o->sleepers.store(0);
            o->armed = false;
            o->deadline_ns = 0;
            o->period_ns = 0;
            o->tid = pthread_t{};
            o->fn = nullptr;
            o->arg = nullptr;
            o->started = false;
            o->joined = join_state::none;
            pool_cursor = (i + 1) % pool_size;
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

// The record of a semaphore handle, without locking it; null (last error
// EBADF) for null, foreign or mistyped handles. Whether it is open is the
// caller's test, on the flag word. A record that was never handed out has
// kind none, so the pool needs no initialisation for this test.
inline object *sem_record(plc_handle h) {
    object *o = pool_record(h);
    if (o == nullptr) return nullptr;
    if (o->type.load(std::memory_order_acquire) != kind::sem) {
        last_error_code = EBADF;
        return nullptr;
    }
    return o;
}

// Takes the count of an open semaphore: true when taken. On failure the
// word found is left in w.
bool take_count(object *o, uint32_t &w) {
    w = sem_count;
    return o->word.compare_exchange_strong(w, 0, std::memory_order_seq_cst, std::memory_order_seq_cst);
}

}  // namespace

plc_handle sem_create(int initial_count) {
    object *o = allocate(kind::sem);
    if (o == nullptr) return nullptr;
    o->word.store(initial_count > 0 ? sem_count : 0);  // the maximum count is 1
    unlock(o);
    return o;
}

bool sem_try_take(plc_handle sem) {
    object *o = sem_record(sem);
    if (o == nullptr) return false;
    uint32_t w;
    if (take_count(o, w)) return true;
    if (w & sem_closed) last_error_code = EBADF;
    return false;
}

bool sem_take(plc_handle sem) {
    object *o = sem_record(sem);
    if (o == nullptr) return false;
    uint32_t w;
    if (take_count(o, w)) return true;
    if (w & sem_closed) {
        last_error_code = EBADF;
        return false;
    }
    pthread_once(&pool_once, init_pool);
    pthread_mutex_lock(&o->mutex);
    bool taken = false;
    if (o->type.load(std::memory_order_relaxed) == kind::sem && !o->closed) {
        ++o->users;
        o->sleepers.fetch_add(1, std::memory_order_seq_cst);
        for (;;) {
            w = o->word.load(std::memory_order_seq_cst);
            // A raise that came before the close still wakes a thread that
            // was already waiting, as on Windows, where the waiter takes the
            // count the moment it is raised; only a waiter that finds no
            // count fails.
            if (w & sem_count) {
                if (o->word.compare_exchange_weak(w, w & ~sem_count, std::memory_order_seq_cst,
                                                  std::memory_order_seq_cst)) {
                    taken = true;
                    break;
                }
                continue;
            }
            if (w & sem_closed) break;
            pthread_cond_wait(&o->cond, &o->mutex);
        }
        o->sleepers.fetch_sub(1, std::memory_order_seq_cst);
        --o->users;
    }
    unlock(o);
    if (!taken) last_error_code = EBADF;
    return taken;
}

bool sem_give(plc_handle sem) {
    object *o = sem_record(sem);
    if (o == nullptr) return false;
    uint32_t w = 0;
    if (!o->word.compare_exchange_strong(w, sem_count, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
        // Already at its maximum count, or closed.
        last_error_code = (w & sem_closed) ? EBADF : EOVERFLOW;
        return false;
    }
    if (o->sleepers.load(std::memory_order_seq_cst) > 0) {
        // Under the mutex, so that the signal cannot fall between a
        // sleeper's look at the word and its wait.
        pthread_mutex_lock(&o->mutex);
        pthread_cond_signal(&o->cond);
        pthread_mutex_unlock(&o->mutex);
    }
    return true;
}

bool sem_close(plc_handle sem) {
    object *o = lock_open(sem, kind::sem);
    if (o == nullptr) return false;
    o->word.fetch_or(sem_closed, std::memory_order_seq_cst);
    return close_locked(o);
}

// ---- timer ------------------------------------------------------------------

plc_handle timer_create() {
    object *o = allocate(kind::timer);
    if (o == nullptr) return nullptr;
    unlock(o);
    return o;
}

bool timer_arm(plc_handle timer, int64_t due_100ns, uint32_t period_ms) {
    object *o = lock_open(timer, kind::timer);
    if (o == nullptr) return false;
    const int64_t now = now_ns(CLOCK_MONOTONIC);
    const int64_t due = due_100ns > 0 ? due_100ns : 0;
    const int64_t limit = (INT64_MAX - now) / 100;
    o->deadline_ns = due > limit ? INT64_MAX : now + due * 100;
    o->period_ns = static_cast<int64_t>(period_ms) * ns_per_ms;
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
        unlock(o);
        last_error_code = rc;
        return nullptr;
    }
    o->tid = tid;
    // The new thread has copied what it needs before the handle goes out.
    ++o->users;
    while (!o->started) pthread_cond_wait(&o->cond, &o->mutex);
    --o->users;
    unlock(o);
    return o;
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

wall_time wall_clock() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return wall_time{static_cast<int32_t>(ts.tv_sec), static_cast<uint16_t>(ts.tv_nsec / ns_per_ms),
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
