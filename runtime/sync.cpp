// sync.cpp - the semaphores between the scan thread and the host's threads,
// and the small functions over them.
//
// The scan thread only ever try-takes the debug section and the Python lock,
// and raises semaphores; host threads block without time-out. Every
// semaphore is capped at count 1, so extra raises before a wait are lost and
// wake the waiter once. The handles are created by startPLC and closed by
// stopPLC; a wait on a closed or null handle fails at once, which is how
// host threads that loop on the waits come to an end.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "runtime/diagnostics.h"
#include "runtime/plc_runtime.h"

extern "C" {
plc_handle debug_sem;
plc_handle debug_wait_sem;
plc_handle python_sem;
plc_handle python_wait_sem;
IEC_BOOL __DEBUG;
}

namespace {

// The tick of the cycle last handed over: written before debug_wait_sem is
// raised, read after the wait returns (possibly while the next hand-over
// writes it again).
std::atomic<uint32_t> debug_tick{0};

// The handles are assigned by startPLC on the host's control thread while
// other threads may look at them.
plc_handle load(plc_handle &h) { return std::atomic_ref<plc_handle>(h).load(std::memory_order_acquire); }

bool debugging() { return std::atomic_ref<IEC_BOOL>(__DEBUG).load(std::memory_order_relaxed) != 0; }
void set_debugging(bool on) {
    std::atomic_ref<IEC_BOOL>(__DEBUG).store(on ? 1 : 0, std::memory_order_relaxed);
}

// An RT-to-nRT signal: a semaphore of count 0 or 1, created raised.
struct rt_signal {
    plc_handle sem;
};

// Messages about a signal are cut to these many characters.
constexpr std::size_t alloc_message_max = 255;
constexpr std::size_t sem_message_max = 254;

void log_alloc_failure(const char *name) {
    static constexpr char prefix[] = "Failed allocating memory for RT_to_nRT signal for ";
    char text[alloc_message_max];
    std::size_t n = sizeof prefix - 1;
    std::memcpy(text, prefix, n);
    for (const char *c = name; *c != '\0' && n < alloc_message_max; ++c) text[n++] = *c;
    plc::diagnostics::report(plc::diagnostics::sink::log, 0, text, static_cast<uint32_t>(n));
}

void log_sem_failure(const char *name, int error) {
    char text[sem_message_max + 1];
    const int wanted = std::snprintf(text, sizeof text, "startPLC CreateSemaphore %s error: %d\n", name, error);
    if (wanted < 0) return;
    const std::size_t n = std::min(static_cast<std::size_t>(wanted), sem_message_max);
    plc::diagnostics::report(plc::diagnostics::sink::log, 0, text, static_cast<uint32_t>(n));
}

}  // namespace

extern "C" {

int TryEnterDebugSection(void) {
    // With debugging off the section would only be taken and given back at
    // once: the answer is 0 and the count ends where it was, so the look at
    // the switch alone gives the same outcome.
    if (!debugging()) return 0;
    if (!plat::sem_try_take(load(debug_sem))) return 0;
    if (debugging()) return 1;
    plat::sem_give(load(debug_sem));
    return 0;
}

void LeaveDebugSection(void) { plat::sem_give(load(debug_sem)); }

void InitiateDebugTransfer(void) {
    debug_tick.store(plc::tick(), std::memory_order_relaxed);
    plat::sem_give(load(debug_wait_sem));
}

int WaitDebugData(uint32_t *tick) {
    const bool woken = plat::sem_take(load(debug_wait_sem));
    if (tick != nullptr) *tick = debug_tick.load(std::memory_order_relaxed);
    return woken ? 0 : 1;
}

int suspendDebug(int disable) {
    const bool held = plat::sem_take(load(debug_sem));
    set_debugging(disable == 0);
    // With debugging off the scan thread takes and returns the section
    // without publishing; with it on, the host keeps the section while it
    // changes the lists, until resumeDebug.
    if (disable != 0 && held) plat::sem_give(load(debug_sem));
    return 0;
}

void resumeDebug(void) {
    set_debugging(true);
    plat::sem_give(load(debug_sem));
}

int TryLockPython(void) { return plat::sem_try_take(load(python_sem)) ? 1 : 0; }

void LockPython(void) { plat::sem_take(load(python_sem)); }

void UnLockPython(void) { plat::sem_give(load(python_sem)); }

int WaitPythonCommands(void) { return plat::sem_take(load(python_wait_sem)) ? 0 : 1; }

void UnBlockPythonCommands(void) { plat::sem_give(load(python_wait_sem)); }

void *create_RT_to_nRT_signal(char *name) {
    const char *shown = name != nullptr ? name : "";
    auto *signal = static_cast<rt_signal *>(plat::mem_alloc(sizeof(rt_signal)));
    if (signal == nullptr) {
        log_alloc_failure(shown);
        return nullptr;
    }
    signal->sem = plat::sem_create(1);
    if (signal->sem == nullptr) {
        const int error = plat::last_error();
        plat::mem_free(signal);
        log_sem_failure(shown, error);
        return nullptr;
    }
    return signal;
}

void delete_RT_to_nRT_signal(void *signal) {
    if (signal == nullptr) return;
    auto *s = static_cast<rt_signal *>(signal);
    plat::sem_close(s->sem);
    plat::mem_free(s);
}

int wait_RT_to_nRT_signal(void *signal) {
    if (signal == nullptr) return 1;
    return plat::sem_take(static_cast<rt_signal *>(signal)->sem) ? 0 : 1;
}

int unblock_RT_to_nRT_signal(void *signal) {
    if (signal == nullptr) return 0;
    return plat::sem_give(static_cast<rt_signal *>(signal)->sem) ? 1 : 0;
}

void nRT_reschedule(void) { plat::thread_yield(); }

}  // extern "C"
