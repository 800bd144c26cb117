// plc_debugger.cpp - the debugger: trace and force registration, the
// per-cycle publication of traced values to the host, and the hand-over of
// the trace buffer.
//
// How registrations reach the cells
// ---------------------------------
// The host registers and resets variables on a thread of its own while it
// holds the debug section, but the debug section only keeps publication out:
// the scan thread may be running the programs at that very moment. A forced
// value, a redirected value pointer or a flags byte written then could be
// read half-written by a program. So the work is split in two:
//
// - RegisterDebugVariable and ResetDebugVariables do all list bookkeeping
//   (trace_list, force_list, the cursors, the saved pointers, the result
//   codes) at once, and keep the forced values in a staging area. What the
//   cells should look like is then "wanted"; what they look like is
//   "applied".
// - Applying makes the cells match: it undoes every applied force (flag
//   cleared, value pointer put back), copies the staged reference values
//   into force_buffer and forces every entry of force_list again.
//
// Between __init_debug and __cleanup_debug (a session) cycles may run on a
// thread other than the registering one, so only the thread that runs the
// cycles applies, between two cycles: in __retrieve_debug, before the
// programs of a cycle, so that the programs of that very cycle compute from
// the forced values and its trace shows them. It applies when the host is
// not half-way through a configuration: it can take the debug section, or
// debugging is disabled (nobody configures then, and a host that disables
// debugging right after registering still gets its forces in the next
// cycle), or there is no debug section at all (a host driving the cycles
// itself without startPLC), or the changes were made on the cycle thread
// itself. A cycle whose programs ran before changes that are still pending
// publishes no trace: it would show the new lists over the old cells.
// Registrations made on the thread that runs the cycles, and all
// registrations outside a session, are applied at once.
//
// A private gate (one atomic flag) makes the list bookkeeping and the
// applying mutually exclusive whatever the host does: host calls take it,
// yielding while the scan thread briefly holds it; the scan thread only tries
// it and skips the step for the cycle when it is taken.
//
// Repeated forces of one reference cell all save the pointer that the cell
// held before its first force, so undoing them in any order puts the
// original target back.
//
// Trace hand-over
// ---------------
// trace_buffer_state moves 0 -> 1 when a cycle takes the buffer, and 1 -> 0
// only in FreeDebugData. trace_ready says that a complete trace lies in the
// buffer for the host (from the hand-over to FreeDebugData); trace_waiting
// that its wake-up has not been taken by GetDebugData yet. While a scan
// thread runs, GetDebugData blocks for the wake-up; in a session with no
// scan thread (the host runs the cycles) it never blocks and returns the
// trace that is ready, if any.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "conveyor_plc.h"
#include "iec/cells.h"
#include "debugger/debug_table.h"
#include "platform/platform.h"
#include "runtime/plc_runtime.h"
#include "runtime/retain.h"

extern "C" {
uint32_t trace_list[PLC_TRACE_LIST_ENTRIES];
force_list_entry_t force_list[PLC_FORCE_LIST_ENTRIES];
uint8_t force_buffer[PLC_FORCE_BUFFER_SIZE];
uint8_t trace_buffer[PLC_TRACE_BUFFER_SIZE];
}

namespace {

using plc::debugger::family;
using plc::debugger::table;

constexpr uint32_t string_max = PLC_STRING_MAX;  // 126 characters
constexpr uint32_t stage_slot = 128;             // room for the largest value (127)

// ---- the gate -----------------------------------------------------------------

class gate {
public:
    bool try_enter() {
        bool expected = false;
        return held_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    // Host threads only: the scan thread holds the gate for one bounded
    // publication step at most.
    void enter() {
        while (!try_enter()) plat::thread_yield();
    }
    void leave() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

// How each trace_list entry is collected, worked out when it is registered
// so that the cycle only copies.
enum class trace_how : uint8_t { nothing, value, reference, value_string, reference_string };
struct trace_step {
    const uint8_t *cell;
    uint32_t size;
    trace_how how;
};
struct applied_force {
    uint8_t *cell;
    uint8_t *flags;
    void *saved;     // reference kinds: the pointer to put back
    bool reference;
};
// ---- the debugger's state ------------------------------------------------------

// Everything the debugger keeps besides the exported lists and buffers, in
// one record. __init_debug starts a session over it (cursors back to the
// start, every force released, the hand-over free); the tables stay.
struct debugger_state {
    // -- the table in use
    table configured{};   // the configuration's table, from the library's load
    table replacement{};  // rows null: the configuration's table

    gate lists_gate;

    // -- wanted state (under the gate)
    uint32_t trace_list_addvar_cursor = 0;  // next free trace_list entry
    uint32_t force_list_addvar_cursor = 0;  // next free force_list entry
    uint32_t force_buffer_cursor = 0;       // next free byte of force_buffer
    trace_step trace_plan[PLC_TRACE_LIST_ENTRIES]{};
    // The forced values as registered: a value-family value per force_list
    // entry, and the reference values as they will lie in force_buffer.
    uint8_t value_stage[PLC_FORCE_LIST_ENTRIES][stage_slot]{};
    uint8_t force_stage[PLC_FORCE_BUFFER_SIZE]{};
    // The cells do not match the lists yet. Changed under the gate; the scan
    // thread also looks at it without the gate, to leave the gate alone in a
    // cycle that has nothing to apply and nothing to publish.
    std::atomic<bool> wanted_differs{false};
    std::size_t last_registrar = 0;  // the thread of the last registration or reset

    // -- applied state (under the gate)
    applied_force applied[PLC_FORCE_LIST_ENTRIES]{};
    uint32_t applied_count = 0;

    // -- trace hand-over
    // 0 free (the scan thread may fill trace_buffer), 1 full (the host's
    // until FreeDebugData). Moved by AtomicCompareExchange, stored through
    // atomic_ref.
    alignas(4) int32_t trace_buffer_state = 0;
    std::atomic<uint32_t> trace_size{0};  // trace_buffer_cursor's distance from the start
    // A complete trace is in trace_buffer for the host (hand-over to
    // FreeDebugData).
    std::atomic<bool> trace_ready{false};
    // The hand-over's wake-up has not been taken by GetDebugData yet.
    std::atomic<bool> trace_waiting{false};
    // The tick of the cycle that published the trace that is ready.
    std::atomic<uint32_t> published_tick{0};

    // -- who runs the cycles
    // From __init_debug to __cleanup_debug cycles may run, on one thread.
    std::atomic<bool> session{false};
    // The thread that runs the cycles of this session (a hash of its id; 0:
    // no cycle yet).
    std::atomic<std::size_t> cycle_thread{0};
};

// Constant-initialised, so that it is in place before any initialiser of
// another file (the library's own hands over the table at load) runs.
constinit debugger_state dbg;

class gate_guard {
public:
    gate_guard() { dbg.lists_gate.enter(); }
    ~gate_guard() { dbg.lists_gate.leave(); }
    gate_guard(const gate_guard &) = delete;
    gate_guard &operator=(const gate_guard &) = delete;
};

void free_trace_buffer() {
    dbg.trace_ready.store(false, std::memory_order_relaxed);
    dbg.trace_waiting.store(false, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(dbg.trace_buffer_state).store(0, std::memory_order_release);
}

std::size_t this_thread_token() { return std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1u; }

void note_cycle_thread() {
    if (dbg.cycle_thread.load(std::memory_order_relaxed) == 0)
        dbg.cycle_thread.store(this_thread_token(), std::memory_order_relaxed);
}

// True when cycles may run on a thread other than the caller: cell changes
// must then wait for the cycle thread.
bool cycles_elsewhere() {
    if (!dbg.session.load(std::memory_order_acquire)) return false;
    return dbg.cycle_thread.load(std::memory_order_relaxed) != this_thread_token();
}

// A scan thread of startPLC runs, or is being started.
bool scan_thread_present() {
    return plc::scan_thread_active() ||
           std::atomic_ref<plc_handle>(PLC_thread).load(std::memory_order_acquire) != nullptr;
}

bool debugging_enabled() {
    return std::atomic_ref<IEC_BOOL>(__DEBUG).load(std::memory_order_relaxed) != 0;
}

// What a cycle got of the debug section.
enum class section {
    none,  // debugging off, or the host holds the section
    held,  // taken: LeaveDebugSection at the end
    open,  // debugging on and no section exists (a host driving the cycles
           // itself, without startPLC): nothing to take or give back
};

section enter_section() {
    if (TryEnterDebugSection() != 0) return section::held;
    if (debugging_enabled() && !scan_thread_present() &&
        std::atomic_ref<plc_handle>(debug_sem).load(std::memory_order_acquire) == nullptr)
        return section::open;
    return section::none;
}

// ---- cells ----------------------------------------------------------------------

struct row_view {
    uint8_t *cell;
    uint32_t code;
    family fam;
    uint32_t size;
};

row_view view(const dbgvardsc_t &row) {
    const uint32_t code = row.type;
    return {static_cast<uint8_t *>(row.ptr), code, plc::debugger::family_of(code),
            plc::debugger::value_size(code)};
}

// A reference cell begins with its value pointer, then its flags byte.
void *&value_pointer(uint8_t *cell) { return *reinterpret_cast<void **>(cell); }
uint8_t *ref_flags(uint8_t *cell) { return cell + sizeof(void *); }

// Through the counted pair, so that the programs know whether any cell is forced.
void set_force_flag(uint8_t *flags) { iec::force_cell(*flags); }
void clear_force_flag(uint8_t *flags) { iec::release_cell(*flags); }

bool is_reference(family f) { return f == family::reference || f == family::write_back; }

trace_step plan_of(const row_view &r) {
    const bool string = plc::debugger::is_string(r.code);
    switch (r.fam) {
        case family::value: return {r.cell, r.size, string ? trace_how::value_string : trace_how::value};
        case family::reference:
        case family::write_back:
            return {r.cell, r.size, string ? trace_how::reference_string : trace_how::reference};
        default: return {r.cell, 0, trace_how::nothing};
    }
}

// ---- applying (under the gate, never while programs run on another thread) ---

// Undoes every applied force, last first: flag cleared, value pointer put
// back.
void release_applied_locked() {
    for (uint32_t i = dbg.applied_count; i-- > 0;) {
        const applied_force &a = dbg.applied[i];
        clear_force_flag(a.flags);
        if (a.reference) value_pointer(a.cell) = a.saved;
    }
    dbg.applied_count = 0;
}

void apply_locked() {
    release_applied_locked();

    std::memcpy(force_buffer, dbg.force_stage, dbg.force_buffer_cursor);

    // Force every entry again, in list order; reference values lie back to
    // back in force_buffer in that same order.
    const table t = plc::debugger::current_table();
    uint32_t position = 0;
    for (uint32_t force_list_apply_cursor = 0; force_list_apply_cursor < dbg.force_list_addvar_cursor;
         ++force_list_apply_cursor) {
        const force_list_entry_t &entry = force_list[force_list_apply_cursor];
        if (entry.idx >= t.count) continue;
        const row_view r = view(t.rows[entry.idx]);
        if (r.fam == family::value) {
            std::memcpy(r.cell, dbg.value_stage[force_list_apply_cursor], r.size);
            set_force_flag(r.cell + r.size);
            dbg.applied[dbg.applied_count++] = {r.cell, r.cell + r.size, nullptr, false};
        } else if (is_reference(r.fam)) {
            value_pointer(r.cell) = force_buffer + position;
            set_force_flag(ref_flags(r.cell));
            dbg.applied[dbg.applied_count++] = {r.cell, ref_flags(r.cell), entry.saved, true};
            position += r.size;
        }
    }
    dbg.wanted_differs = false;
}

// The lists changed: apply now unless the cycle thread will do it between
// two cycles.
void changed_locked() {
    dbg.wanted_differs = true;
    dbg.last_registrar = this_thread_token();
    if (!cycles_elsewhere()) apply_locked();
}

// The pointer that a reference cell held before its first force: taken from
// the force that is applied, or from an earlier force in the list, or else
// the cell's own current pointer.
void *original_pointer(uint8_t *cell) {
    for (uint32_t i = 0; i < dbg.applied_count; ++i)
        if (dbg.applied[i].reference && dbg.applied[i].cell == cell) return dbg.applied[i].saved;
    const table t = plc::debugger::current_table();
    for (uint32_t i = 0; i < dbg.force_list_addvar_cursor; ++i) {
        const uint32_t idx = force_list[i].idx;
        if (idx < t.count && t.rows[idx].ptr == cell && is_reference(view(t.rows[idx]).fam))
            return force_list[i].saved;
    }
    return value_pointer(cell);
}

void reset_locked() {
    dbg.trace_list_addvar_cursor = 0;
    dbg.force_list_addvar_cursor = 0;
    dbg.force_buffer_cursor = 0;
    changed_locked();
}

// A failed registration undoes every registration. A trace that the host
// holds stays the host's: the buffer changes hands only in FreeDebugData.
int fail_locked(int result) {
    reset_locked();
    return result;
}

// Applies pending changes at the start of a cycle, when the host is not
// half-way through a configuration (scan thread; gate held).
void apply_pending_locked(section s) {
    if (!dbg.wanted_differs.load(std::memory_order_relaxed)) return;
    if (s != section::none || !debugging_enabled() || dbg.last_registrar == this_thread_token()) apply_locked();
}

// The collected trace is the host's now: ready, then the wake-up.
void hand_over() {
    dbg.published_tick.store(plc::tick(), std::memory_order_relaxed);
    dbg.trace_waiting.store(true, std::memory_order_relaxed);
    dbg.trace_ready.store(true, std::memory_order_release);
    InitiateDebugTransfer();
}

// The host takes the trace that is ready.
void deliver(uint32_t *size, void **buffer) {
    if (size != nullptr) *size = dbg.trace_size.load(std::memory_order_relaxed);
    if (buffer != nullptr) *buffer = trace_buffer;
    dbg.trace_waiting.store(false, std::memory_order_relaxed);
}

// ---- publication steps (scan thread, debug section and gate held) -----------

void write_back_locked(const table &t) {
    uint32_t position = 0;
    for (uint32_t force_list_apply_cursor = 0; force_list_apply_cursor < dbg.force_list_addvar_cursor;
         ++force_list_apply_cursor) {
        const force_list_entry_t &entry = force_list[force_list_apply_cursor];
        if (entry.idx >= t.count) continue;
        const row_view r = view(t.rows[entry.idx]);
        if (!is_reference(r.fam)) continue;
        if (position + r.size > PLC_FORCE_BUFFER_SIZE) break;
        if (r.fam == family::write_back && entry.saved != nullptr)
            std::memcpy(entry.saved, force_buffer + position, r.size);
        position += r.size;
    }
}

// Copies one value; the sizes that occur all the time are fixed-size
// copies, without a call.
inline void copy_value(uint8_t *to, const uint8_t *from, uint32_t size) {
    switch (size) {
        case 1: *to = *from; return;
        case 2: std::memcpy(to, from, 2); return;
        case 4: std::memcpy(to, from, 4); return;
        case 8: std::memcpy(to, from, 8); return;
        default: std::memcpy(to, from, size); return;
    }
}

void collect_locked() {
    uint32_t trace_buffer_cursor = 0;
    for (uint32_t trace_list_collect_cursor = 0; trace_list_collect_cursor < dbg.trace_list_addvar_cursor;
         ++trace_list_collect_cursor) {
        const trace_step &step = dbg.trace_plan[trace_list_collect_cursor];
        const uint8_t *source = step.cell;
        if (step.how == trace_how::value) {  // the common case first
            if (trace_buffer_cursor + step.size >= PLC_TRACE_BUFFER_SIZE) break;
            copy_value(trace_buffer + trace_buffer_cursor, source, step.size);
            trace_buffer_cursor += step.size;
            continue;
        }
        if (step.how == trace_how::nothing) continue;
        if (step.how == trace_how::reference || step.how == trace_how::reference_string) {
            source = static_cast<const uint8_t *>(value_pointer(const_cast<uint8_t *>(step.cell)));
            if (source == nullptr) continue;  // an unbound reference designates nothing
        }
        if (step.how == trace_how::value || step.how == trace_how::reference) {
            if (trace_buffer_cursor + step.size >= PLC_TRACE_BUFFER_SIZE) break;
            copy_value(trace_buffer + trace_buffer_cursor, source, step.size);
            trace_buffer_cursor += step.size;
        } else {
            // The length byte may hold anything a host forced: the sent length
            // is clamped to 0..126 so the copy stays inside the 127 bytes.
            const int len = std::clamp<int>(static_cast<int8_t>(source[0]), 0, string_max);
            const uint32_t size = static_cast<uint32_t>(len) + 1;
            if (trace_buffer_cursor + size >= PLC_TRACE_BUFFER_SIZE) break;
            trace_buffer[trace_buffer_cursor] = static_cast<uint8_t>(len);
            std::memcpy(trace_buffer + trace_buffer_cursor + 1, source + 1, static_cast<uint32_t>(len));
            trace_buffer_cursor += size;
        }
    }
    dbg.trace_size.store(trace_buffer_cursor, std::memory_order_relaxed);
}

}  // namespace

namespace plc::debugger {

void use_table(table t) {
    gate_guard g;
    reset_locked();
    dbg.replacement = t.rows != nullptr ? t : table{};
}

void use_app_table(table t) { dbg.configured = t; }

table current_table() { return dbg.replacement.rows != nullptr ? dbg.replacement : dbg.configured; }

}  // namespace plc::debugger

extern "C" {

void __for_each_variable_do(void (*visitor)(const dbgvardsc_t *row)) {
    if (visitor == nullptr) return;
    const table t = plc::debugger::current_table();
    for (uint32_t i = 0; i < t.count; ++i)
        if (t.rows[i].type < plc::debugger::no_type_code) visitor(&t.rows[i]);
}

int RegisterDebugVariable(uint32_t idx, void *force) {
    gate_guard g;
    const table t = plc::debugger::current_table();
    if (idx >= t.count) return 0;

    if (dbg.trace_list_addvar_cursor >= PLC_TRACE_LIST_ENTRIES) return fail_locked(1);
    const row_view r = view(t.rows[idx]);
    dbg.trace_plan[dbg.trace_list_addvar_cursor] = plan_of(r);
    trace_list[dbg.trace_list_addvar_cursor++] = idx;
    if (force == nullptr) return 0;

    if (dbg.force_list_addvar_cursor >= PLC_FORCE_LIST_ENTRIES) return fail_locked(2);
    const uint32_t entry = dbg.force_list_addvar_cursor;
    if (r.fam == family::value) {
        force_list[entry].idx = idx;
        std::memcpy(dbg.value_stage[entry], force, r.size);
    } else if (is_reference(r.fam)) {
        if (dbg.force_buffer_cursor + r.size > PLC_FORCE_BUFFER_SIZE) return fail_locked(3);
        force_list[entry].idx = idx;
        force_list[entry].saved = original_pointer(r.cell);
        std::memcpy(dbg.force_stage + dbg.force_buffer_cursor, force, r.size);
        dbg.force_buffer_cursor += r.size;
    } else {
        return 0;  // the no-type code: traced, nothing to force
    }
    dbg.force_list_addvar_cursor = entry + 1;
    changed_locked();
    return 0;
}

void ResetDebugVariables(void) {
    gate_guard g;
    reset_locked();
}

void __init_debug(void) {
    {
        gate_guard g;
        // A start begins with no force: every force still applied is
        // released (no scan thread runs during initialisation), the ones
        // still staged are dropped, and the lists start empty. Other flag
        // bits (retain) stay as they are.
        release_applied_locked();
        dbg.trace_list_addvar_cursor = 0;
        dbg.force_list_addvar_cursor = 0;
        dbg.force_buffer_cursor = 0;
        dbg.wanted_differs = false;
        dbg.last_registrar = 0;
        dbg.trace_size.store(0, std::memory_order_relaxed);
        free_trace_buffer();
    }
    dbg.cycle_thread.store(0, std::memory_order_relaxed);
    dbg.session.store(true, std::memory_order_release);

    InitRetain();
    if (CheckRetainBuffer() == 1) {
        plc::retain::restore_values();
    } else {
        static constexpr char message[] = "RETAIN memory invalid - defaults used";
        LogMessage(1, message, sizeof message);
    }
}

void __cleanup_debug(void) {
    {
        // The scan thread has ended: what it did not apply is applied here.
        gate_guard g;
        if (dbg.wanted_differs) apply_locked();
    }
    dbg.session.store(false, std::memory_order_release);
    // A trace whose wake-up is still raised (the final cycle's, not taken
    // yet) goes to the host as it is. Otherwise a debug thread blocked in
    // GetDebugData is woken with a trace of size 0; the wake holds even
    // though the semaphores are closed right after.
    if (!dbg.trace_waiting.load(std::memory_order_acquire)) {
        dbg.trace_size.store(0, std::memory_order_relaxed);
        InitiateDebugTransfer();
    }
    CleanupRetain();
}

void __retrieve_debug(void) {
    // The thread that runs this session's cycles (recorded once: a session's
    // cycles all run on one thread).
    note_cycle_thread();
    if (!dbg.wanted_differs.load(std::memory_order_relaxed)) return;
    const section s = enter_section();
    if (dbg.lists_gate.try_enter()) {
        apply_pending_locked(s);
        dbg.lists_gate.leave();
    }
    if (s == section::held) LeaveDebugSection();
}

void __publish_debug(void) {
    note_cycle_thread();
    // Without retained variables and no file left open by the start's check,
    // each of the store's three steps would find nothing to do.
    const bool retaining = plc::retain::cycle_has_work();
    if (retaining) InValidateRetainBuffer();

    const section s = enter_section();
    if (s != section::none) {
        // Changes still pending were made while this cycle's programs ran:
        // no trace, the next cycle applies them first.
        if (!dbg.wanted_differs.load(std::memory_order_relaxed) && dbg.lists_gate.try_enter()) {
            if (!dbg.wanted_differs.load(std::memory_order_relaxed) &&
                AtomicCompareExchange(&dbg.trace_buffer_state, 0, 1) == 0) {
                const table t = plc::debugger::current_table();
                write_back_locked(t);
                collect_locked();
                hand_over();
            }
            dbg.lists_gate.leave();
        }
        if (s == section::held) LeaveDebugSection();
    }

    if (!retaining) return;
    plc::retain::save_values();
    ValidateRetainBuffer();
}

int GetDebugData(uint32_t *tick, uint32_t *size, void **buffer) {
    if (dbg.session.load(std::memory_order_acquire) && !scan_thread_present()) {
        // The host runs the cycles itself: nothing would ever wake a wait on
        // this thread. The trace that is ready, or none; a wake-up left by
        // the publication is taken along, where the semaphore exists.
        plat::sem_try_take(std::atomic_ref<plc_handle>(debug_wait_sem).load(std::memory_order_acquire));
        if (!dbg.trace_ready.load(std::memory_order_acquire)) return 1;
        if (tick != nullptr) *tick = dbg.published_tick.load(std::memory_order_relaxed);
        deliver(size, buffer);
        return 0;
    }
    const int result = WaitDebugData(tick);
    if (result == 0) deliver(size, buffer);
    return result;
}

void FreeDebugData(void) {
    // Only a trace that was handed over is given back: a call while a cycle
    // is still filling the buffer changes nothing.
    if (dbg.trace_ready.exchange(false, std::memory_order_acq_rel)) AtomicCompareExchange(&dbg.trace_buffer_state, 1, 0);
}

}  // extern "C"
