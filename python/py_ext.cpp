// py_ext.cpp - the request exchange between the evaluation blocks, which run
// on the scan thread, and the host's Python thread.
//
// A block posts a pointer to itself in the request table; the host takes it
// in PythonIterator, evaluates the text outside any lock and hands the
// answer back in its next call; the block collects it in a later cycle.
// Both sides touch the table, its indexes and the REQUEST_STATE and TRANSFER
// of a posted block only while holding the Python lock. The scan thread only
// tries the lock, once per cycle, and skips the exchange when the host has
// it, so it never waits on the host.
//
// The table has several entries with advancing indexes: a post takes the
// first free entry from Current_PLC_EvalFB on, and the host serves posted
// entries round-robin from Current_Python_EvalFB on, so that a block that
// re-posts in every cycle cannot keep another one waiting.
#include "python/py_ext.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "conveyor_plc.h"
#include "iec/cells.h"

namespace {

using plc::python::attempted;
using plc::python::finishing;
using plc::python::lock_held;
using plc::python::table_entries;
using plc::python::wake_host;

enum request_state : IEC_DINT { idle = 0, posted = 1, taken = 2, answered = 3 };

// The bridge's whole state. Entries and indexes are only changed under the
// Python lock (or while no host can be inside PythonIterator, at start); they
// are atomics so that a host that calls in at an odd moment reads whole
// values. __init_py_ext resets all of it but BlocksSeen, which the
// configuration's init sets before and __cleanup_py_ext clears.
struct bridge_state {
    std::atomic<PYTHON_EVAL *> EvalFBs[table_entries]{};
    std::atomic<uint32_t> Current_PLC_EvalFB{0};
    std::atomic<uint32_t> Current_Python_EvalFB{0};
    // Read by the host without the lock (only the finishing bit).
    std::atomic<uint32_t> PythonState{0};
    // Set by the first evaluation block that runs in a session.
    std::atomic<bool> BlocksSeen{false};
};

constinit bridge_state bridge;

PYTHON_EVAL *entry(uint32_t index) {
    return bridge.EvalFBs[index].load(std::memory_order_relaxed);
}

void set_entry(uint32_t index, PYTHON_EVAL *block) {
    bridge.EvalFBs[index].store(block, std::memory_order_relaxed);
}

uint32_t next_index(uint32_t index) { return (index + 1) % table_entries; }

bool finished() { return (bridge.PythonState.load(std::memory_order_acquire) & finishing) != 0; }

// A STRING's length as a count of characters that the text can hold: a
// forced or damaged length byte outside 0..126 never reaches past the text,
// and a negative one counts as 0.
std::size_t text_length(const IEC_STRING &s) {
    if (s.len < 0) return 0;
    if (s.len > PLC_STRING_MAX) return PLC_STRING_MAX;
    return static_cast<std::size_t>(s.len);
}

// The answer's length in characters, capped at 126; never reads more than
// 127 bytes of the host's text.
std::size_t answer_length(const char *answer) {
    std::size_t n = 0;
    while (n < PLC_STRING_MAX && answer[n] != '\0') ++n;
    return n;
}

// The host hands back the answer to the block that it took last time.
void hand_back(PYTHON_EVAL *block, const char *answer) {
    plc_cell_STRING &transfer = block->TRANSFER;
    if (answer) {
        const std::size_t length = answer_length(answer);
        if (!iec::is_forced(transfer)) transfer.value.len = static_cast<int8_t>(length);
        // TRANSFER's length, forced or not, says how many characters are
        // written; the answer is padded with zero bytes when it is shorter.
        const std::size_t count = text_length(transfer.value);
        const std::size_t copied = length < count ? length : count;
        std::memcpy(transfer.value.body, answer, copied);
        std::memset(transfer.value.body + copied, 0, count - copied);
    } else if (!iec::is_forced(transfer)) {
        transfer.value.len = 0;
    }
    iec::set(block->REQUEST_STATE, [] { return IEC_DINT{answered}; });
}

// The first posted entry from Current_Python_EvalFB on, or table_entries.
uint32_t find_posted() {
    const uint32_t start = bridge.Current_Python_EvalFB.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < table_entries; ++i) {
        const uint32_t index = (start + i) % table_entries;
        PYTHON_EVAL *block = entry(index);
        if (block && block->REQUEST_STATE.value == posted) return index;
    }
    return table_entries;
}

// The first free entry from Current_PLC_EvalFB on, or table_entries.
uint32_t find_free() {
    const uint32_t start = bridge.Current_PLC_EvalFB.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < table_entries; ++i) {
        const uint32_t index = (start + i) % table_entries;
        if (!entry(index)) return index;
    }
    return table_entries;
}

}  // namespace

namespace plc::python {
uint32_t state() { return bridge.PythonState.load(std::memory_order_acquire); }
bool blocks_seen() { return bridge.BlocksSeen.load(std::memory_order_relaxed); }
void note_block() { bridge.BlocksSeen.store(true, std::memory_order_relaxed); }
}  // namespace plc::python

extern "C" {

int __init_py_ext(void) {
    bridge.Current_Python_EvalFB.store(0, std::memory_order_relaxed);
    bridge.Current_PLC_EvalFB.store(0, std::memory_order_relaxed);
    bridge.PythonState.store(0, std::memory_order_release);
    for (uint32_t i = 0; i < table_entries; ++i) set_entry(i, nullptr);
    return 0;
}

void __cleanup_py_ext(void) {
    bridge.PythonState.store(finishing, std::memory_order_release);
    bridge.BlocksSeen.store(false, std::memory_order_relaxed);
    UnBlockPythonCommands();
}

void __retrieve_py_ext(void) {
    bridge.PythonState.store((TryLockPython() ? lock_held : 0) | attempted, std::memory_order_release);
}

void __publish_py_ext(void) {
    const uint32_t s = bridge.PythonState.load(std::memory_order_acquire);
    if (!(s & (lock_held | attempted))) return;
    if (s & wake_host) UnBlockPythonCommands();
    // The lock is no longer ours once released: no block called after the
    // cycle may touch the exchange.
    bridge.PythonState.fetch_and(~(lock_held | wake_host | attempted), std::memory_order_acq_rel);
    if (s & lock_held) UnLockPython();
}

void __PythonEvalFB(int poll, PYTHON_EVAL *data__) {
    using iec::FALSE;
    using iec::TRUE;
    PYTHON_EVAL &b = *data__;

    // Without the lock: only variables that the host never touches.
    if (!b.TRIGGER.value) iec::set(b.DONE, [] { return FALSE; });
    if (b.TRIGGER.value && (poll || !b.TRIGGER_LAST.value)) {
        if (!b.ARMED.value) {
            iec::set(b.ARMED, [] { return TRUE; });
            iec::set(b.CAPTURED, [&] { return iec::copy(b.COMMAND.value); });
        }
    }
    iec::set(b.TRIGGER_LAST, [&] { return b.TRIGGER.value; });

    // A block that was never initialised may find the lock untried: the
    // cycles before it had no block to serve.
    if (!bridge.BlocksSeen.load(std::memory_order_relaxed)) [[unlikely]] {
        bridge.BlocksSeen.store(true, std::memory_order_relaxed);
        if (!(bridge.PythonState.load(std::memory_order_acquire) & attempted)) __retrieve_py_ext();
    }
    if (!(bridge.PythonState.load(std::memory_order_acquire) & lock_held)) return;

    // Collect.
    if (b.REQUEST_STATE.value == answered) {
        iec::set(b.REPLY, [&] { return iec::copy(b.TRANSFER.value); });
        iec::set(b.DONE, [] { return TRUE; });
        iec::set(b.REQUEST_STATE, [] { return IEC_DINT{idle}; });
        if (!poll) iec::set(b.ARMED, [] { return FALSE; });
    } else if (poll) {
        iec::set(b.DONE, [] { return FALSE; });
    }

    // Post, when an entry is free; otherwise stay armed for a later cycle.
    if (b.ARMED.value && b.REQUEST_STATE.value == idle) {
        const uint32_t index = find_free();
        if (index == table_entries) return;
        set_entry(index, &b);
        iec::set(b.TRANSFER, [&] { return iec::copy(b.CAPTURED.value); });
        if (poll) {
            iec::set(b.ARMED, [] { return FALSE; });
        } else {
            iec::set(b.DONE, [] { return FALSE; });
        }
        iec::set(b.REQUEST_STATE, [] { return IEC_DINT{posted}; });
        bridge.PythonState.fetch_or(wake_host, std::memory_order_acq_rel);
        bridge.Current_PLC_EvalFB.store(next_index(index), std::memory_order_relaxed);
    }
}

const char *PythonIterator(const char *result, void **id) {
    if (finished()) return nullptr;
    LockPython();

    // Hand back the answer to the request taken in the previous call.
    uint32_t current = bridge.Current_Python_EvalFB.load(std::memory_order_relaxed);
    PYTHON_EVAL *block = entry(current);
    if (block && block->REQUEST_STATE.value == taken) {
        hand_back(block, result);
        set_entry(current, nullptr);
        bridge.Current_Python_EvalFB.store(next_index(current), std::memory_order_relaxed);
    }

    // Take the next posted request, waiting for the scan side's signal.
    for (;;) {
        current = find_posted();
        if (current != table_entries) break;
        UnLockPython();
        if (WaitPythonCommands() != 0) return nullptr;
        if (finished()) return nullptr;
        LockPython();
    }
    bridge.Current_Python_EvalFB.store(current, std::memory_order_relaxed);
    block = entry(current);
    iec::set(block->REQUEST_STATE, [] { return IEC_DINT{taken}; });

    // The host borrows a zero-terminated copy of the text until its next
    // call; the terminator never lands on TRANSFER's flags byte.
    const std::size_t length = text_length(block->TRANSFER.value);
    std::memcpy(block->request_text, block->TRANSFER.value.body, length);
    block->request_text[length] = '\0';

    if (id) *id = block;
    UnLockPython();
    return block->request_text;
}

}  // extern "C"
