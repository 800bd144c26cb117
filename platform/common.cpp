// common.cpp - the portable half of the platform layer: every function of
// platform.h forwards to the backend of the platform we are built for, and
// the test seams (injected failures, the replaceable wall clock, the record
// of timer arming) live here once for every backend.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/fault_plan.h"

namespace plat {
namespace {

// ---- injected failures ------------------------------------------------------

constexpr int op_count = 6;
// The six operations that pass through injected_failure are sem_create, timer_create, timer_arm,
// thread_create, mem_alloc and thread_realtime, which matches op_count. Giving a further operation
// a seam means raising op_count too, since the enumerator's integer value selects the entry in the
// plan.
fault_plan<op_count, 8> failures;

// Counts one call of op; true (with the last error set to the chosen code)
// when this call is to fail.
bool injected_failure(testing::op which) {
    int code = 0;
    // Asking the plan also counts the call, so each operation must ask exactly once per call,
    // whether or not it then fails.
    if (!failures.due(static_cast<int>(which), code)) return false;
    // Set through the backend, so a caller that reads last_error() after the failure finds the
    // chosen code where a platform error would be.
    backend::set_last_error(code);
    return true;
}

// ---- wall clock seam and timer arming record ------------------------------

std::atomic<testing::clock_fn> wall_clock_override{nullptr};

// Record of the latest timer_arm call. The three values are stored first and arm_count is raised
// last, which publishes them to a reader that loads the count.
std::atomic<int64_t> last_arm_due{0};
std::atomic<uint64_t> last_arm_period{0};
std::atomic<bool> last_arm_ok{false};
std::atomic<uint64_t> arm_count{0};

}  // namespace

// ---- semaphores -------------------------------------------------------------

plc_handle sem_create(int initial_count) {
    // The seam is asked before the backend, so an injected failure creates no object and leaves no
    // handle to close.
    if (injected_failure(testing::op::sem_create)) return nullptr;
    return backend::sem_create(initial_count);
}
bool sem_try_take(plc_handle sem) { return backend::sem_try_take(sem); }
bool sem_take(plc_handle sem) { return backend::sem_take(sem); }
bool sem_give(plc_handle sem) { return backend::sem_give(sem); }
bool sem_close(plc_handle sem) { return backend::sem_close(sem); }

// ---- timer ------------------------------------------------------------------

plc_handle timer_create() {
    if (injected_failure(testing::op::timer_create)) return nullptr;
    return backend::timer_create();
}

bool timer_arm(plc_handle timer, int64_t due_100ns, uint64_t period_ns) {
    // The short circuit keeps an injected failure away from the backend, so that call does not
    // touch the timer.
    const bool ok = !injected_failure(testing::op::timer_arm) &&
                    backend::timer_arm(timer, due_100ns, period_ns);
    // Failed attempts are recorded as well: the requested due time and period are kept, with ok
    // false.
    last_arm_due.store(due_100ns, std::memory_order_relaxed);
    last_arm_period.store(period_ns, std::memory_order_relaxed);
    last_arm_ok.store(ok, std::memory_order_relaxed);
    // The release increment must stay after the three stores. Moved ahead of them, it would let a
    // test see the new count and still read the previous arming's values.
    arm_count.fetch_add(1, std::memory_order_release);
    return ok;
}

uint64_t timer_period_granted(uint64_t period_ns) { return backend::timer_period_granted(period_ns); }

bool timer_wait(plc_handle timer) { return backend::timer_wait(timer); }
bool timer_close(plc_handle timer) { return backend::timer_close(timer); }

// ---- thread -----------------------------------------------------------------

plc_handle thread_create(thread_fn fn, void *arg) {
    // On an injected failure fn is never started, so arg is still the caller's to dispose of.
    if (injected_failure(testing::op::thread_create)) return nullptr;
    return backend::thread_create(fn, arg);
}
bool thread_join(plc_handle thread) { return backend::thread_join(thread); }
bool thread_close(plc_handle thread) { return backend::thread_close(thread); }
void thread_yield() { backend::thread_yield(); }
int objects_open() { return backend::objects_open(); }

// ---- critical section -------------------------------------------------------

void cs_init(plc_critical_section *cs) { backend::cs_init(cs); }
void cs_enter(plc_critical_section *cs) { backend::cs_enter(cs); }
void cs_leave(plc_critical_section *cs) { backend::cs_leave(cs); }
void cs_delete(plc_critical_section *cs) { backend::cs_delete(cs); }

// ---- last error, clocks, heap -------------------------------------------------

int last_error() { return backend::last_error(); }
void set_last_error(int code) { backend::set_last_error(code); }

wall_time wall_clock() {
    // The pointer is loaded once, so the null test and the call use the same function even if
    // set_wall_clock swaps it in between. Acquire makes visible what the installing thread wrote
    // before the swap.
    if (auto fn = wall_clock_override.load(std::memory_order_acquire)) return fn();
    return backend::wall_clock();
}

void request_timer_resolution_1ms() { backend::request_timer_resolution_1ms(); }

void *mem_alloc(std::size_t size) {
    if (injected_failure(testing::op::mem_alloc)) return nullptr;
    return backend::mem_alloc(size);
}
void mem_free(void *p) { backend::mem_free(p); }

// Not affected by set_wall_clock; only wall_clock() consults the override.
int64_t monotonic_ns() { return backend::monotonic_ns(); }

// ---- scheduling -----------------------------------------------------------------

setting thread_set_realtime(int priority) {
    // Reports denied without asking the backend, so the thread's scheduling stays as it was.
    if (injected_failure(testing::op::thread_realtime)) return setting::denied;
    return backend::thread_set_realtime(priority);
}
setting thread_set_timer_slack(int64_t ns) { return backend::thread_set_timer_slack(ns); }
setting thread_set_cpu(int cpu) { return backend::thread_set_cpu(cpu); }
int lowest_usable_cpu() { return backend::lowest_usable_cpu(); }
setting lock_memory() { return backend::lock_memory(); }
thread_settings current_thread_settings() { return backend::current_thread_settings(); }

// ---- regular files ------------------------------------------------------------

std::FILE *file_open_regular(const char *name, file_mode mode, uint64_t *size) {
    return backend::file_open_regular(name, mode, size);
}

file_kind kind_of(const char *name) { return backend::kind_of(name); }

// ---- test seams -------------------------------------------------------------

namespace testing {

void fail_nth(op which, int nth, int error_code) { failures.add(static_cast<int>(which), nth, error_code); }

// Clears only the failure plan; an installed wall clock and the timer arming record stay in place.
void clear_failures() { failures.clear(); }

bool drop_thread_rights() { return backend::drop_thread_rights(); }

// Passing nullptr brings back the backend's clock, because wall_clock() falls through when the
// override is null.
void set_wall_clock(clock_fn fn) { wall_clock_override.store(fn, std::memory_order_release); }

// The loads are relaxed and separate, so call timer_arm_count() first, and read while no other
// arming is under way to get three values from one call.
arm_record last_timer_arm() {
    return arm_record{last_arm_due.load(std::memory_order_relaxed),
                      last_arm_period.load(std::memory_order_relaxed),
                      last_arm_ok.load(std::memory_order_relaxed)};
}

// Acquire pairs with the release increment in timer_arm. If a test reads 4, triggers an arming and
// waits until it reads 5, last_timer_arm() then returns that fifth arming, provided no later one
// has begun.
uint64_t timer_arm_count() { return arm_count.load(std::memory_order_acquire); }

}  // namespace testing
}  // namespace plat
