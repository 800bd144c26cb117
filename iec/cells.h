// cells.h - how generated code initialises, reads and assigns IEC variables.
//
// Every assignment tests its target's force flag first and is skipped
// entirely while it is set: the right-hand side is passed as a callable and
// is only evaluated when the store will happen, so a skipped statement makes
// no function call either. Writes into a configuration global through a
// reference cell are also skipped while the reference itself, or the global
// (asked through its __IS_GLOBAL_<NAME>_FORCED accessor), is forced.
// Forcing is the rare case: the tests are marked unlikely, so that unforced
// statements run straight through, one after another, without a taken
// branch each.
//
// Two policies select how a statement treats the force rule:
//   iec::checked   tests the flags as above (the default);
//   iec::unforced  makes no test: for a cycle in which no flags byte of the
//                  configuration carries the force bit, where every test
//                  would come out false anyway.
// A program body is written once, as a template on the policy, and the
// resource picks the variant once per cycle, at its start: the checked one
// while the debugger's count below says a force is applied, or while one
// look at every flags byte of the configuration (iec/force_sweep.h) finds a
// force bit, however it was set; the unforced one otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "conveyor_plc.h"

namespace iec {

inline constexpr uint8_t force_flag = PLC_FLAG_FORCE;
inline constexpr uint8_t retain_flag = PLC_FLAG_RETAIN;

inline constexpr IEC_BOOL FALSE = 0;
inline constexpr IEC_BOOL TRUE = 1;

// Every assignment of a computed BOOL stores 0 or 1.
constexpr IEC_BOOL boolean(bool b) { return b ? TRUE : FALSE; }

// The flags byte is set and cleared by the debugger on a host thread while
// the scan thread runs the programs, so it is read and updated as an atomic
// byte (relaxed: the flag itself is the whole message).
inline uint8_t flags_of(const uint8_t &flags) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(flags)).load(std::memory_order_relaxed);
}
inline void add_flags(uint8_t &flags, uint8_t bits) {
    std::atomic_ref<uint8_t>(flags).fetch_or(bits, std::memory_order_relaxed);
}

template <class Cell>
inline bool is_forced(const Cell &cell) {
    return (flags_of(cell.flags) & force_flag) != 0;
}

struct checked {
    static constexpr bool tests_forces = true;
};
struct unforced {
    static constexpr bool tests_forces = false;
};

// ---- the count of forced cells --------------------------------------------

// The number of flags bytes whose force bit was set through force_cell and
// not yet cleared through release_cell. The debugger forces and releases
// through these two only, between cycles, so the count is exact for every
// force a host makes through RegisterDebugVariable, and spares the cycle its
// sweep of the flags bytes while one is applied. A force bit written into a
// flags byte in any other way is not counted; the sweep finds it.
extern std::atomic<uint32_t> forced_cells;

inline bool forces_present() { return forced_cells.load(std::memory_order_relaxed) != 0; }

// Sets the force bit; counts it when it was clear.
inline void force_cell(uint8_t &flags) {
    const uint8_t old = std::atomic_ref<uint8_t>(flags).fetch_or(force_flag, std::memory_order_relaxed);
    if ((old & force_flag) == 0) forced_cells.fetch_add(1, std::memory_order_relaxed);
}

// Clears the force bit; uncounts it when it was set (never below zero). Set
// and clear a force bit through this pair only, or the count may not match.
inline void release_cell(uint8_t &flags) {
    const uint8_t old =
        std::atomic_ref<uint8_t>(flags).fetch_and(static_cast<uint8_t>(~force_flag), std::memory_order_relaxed);
    if ((old & force_flag) == 0) return;
    uint32_t n = forced_cells.load(std::memory_order_relaxed);
    while (n != 0 && !forced_cells.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
}

// ---- initialisation -------------------------------------------------------

// Stores the initial value; with retain, ORs the retain flag in. Never clears
// a flag, and with retain FALSE never touches the flags byte.
template <class Cell, class V>
inline void init(Cell &cell, const V &value, IEC_BOOL retain) {
    cell.value = value;
    if (retain) add_flags(cell.flags, retain_flag);
}

// Binds a reference cell to a global's value (the address its
// __GET_GLOBAL_<NAME> accessor returns).
template <class Ref, class T>
inline void bind(Ref &ref, T *target, IEC_BOOL retain) {
    ref.value = target;
    if (retain) add_flags(ref.flags, retain_flag);
}

// A reference cell as a program body uses it for a whole cycle. The checked
// variant works on the cell itself, reading its pointer and flags at every
// statement. The unforced one works on a copy of its value pointer in a
// local: without a force nothing moves the pointer during the cycle, and a
// local is not reloaded after every byte store, as the cell must be (a byte
// store may alias any object in memory).
template <class T>
struct bound_ref {
    T *value;
};

template <class P, class Ref>
inline decltype(auto) view(Ref &ref) {
    if constexpr (P::tests_forces) {
        return (ref);
    } else {
        return bound_ref<std::remove_pointer_t<decltype(ref.value)>>{ref.value};
    }
}

// ---- reading --------------------------------------------------------------

// The value a reference cell designates: the forced-value copy while the
// reference is forced, otherwise the target. The global's own flags are not
// consulted when reading.
template <class P = checked, class Ref>
inline const auto &deref(const Ref &ref) {
    if constexpr (P::tests_forces) {
        if (is_forced(ref)) [[unlikely]]
            return ref.fvalue;
    }
    return *ref.value;
}

// One field of the value a reference designates.
template <class P = checked, class Ref, class Field>
inline auto get(const Ref &ref, Field member) {
    return deref<P>(ref).*member;
}

// ---- assigning ------------------------------------------------------------

// cell := rhs(), skipped (rhs not evaluated) while the cell is forced.
template <class P = checked, class Cell, class Rhs>
inline void set(Cell &cell, Rhs &&rhs) {
    if constexpr (P::tests_forces) {
        if (is_forced(cell)) [[unlikely]]
            return;
    }
    cell.value = rhs();
}

// ref.field := rhs(), through a reference cell into a global; skipped while
// the reference is forced (tested first) or the global is forced.
template <class P = checked, class Ref, class Field, class Rhs>
inline void set(Ref &ref, IEC_BOOL (*global_forced)(), Field member, Rhs &&rhs) {
    if constexpr (P::tests_forces) {
        if (is_forced(ref)) [[unlikely]]
            return;
        if (global_forced()) [[unlikely]]
            return;
    }
    (*ref.value).*member = rhs();
}

// Function block bodies begin alike: with EN FALSE, ENO := FALSE and the
// body ends (false); otherwise ENO := TRUE and the body runs (true).
template <class P = checked, class Block>
inline bool enter_block(Block &block) {
    if (!block.EN.value) [[unlikely]] {
        set<P>(block.ENO, [] { return FALSE; });
        return false;
    }
    set<P>(block.ENO, [] { return TRUE; });
    return true;
}

// ---- STRING -----------------------------------------------------------------

static_assert(sizeof(IEC_STRING) == 127, "a STRING is 127 bytes");

// A STRING assignment copies all 127 bytes: the length byte and the whole body.
inline IEC_STRING copy(const IEC_STRING &s) {
    IEC_STRING out;
    std::memcpy(&out, &s, sizeof out);
    return out;
}

inline IEC_STRING empty_string() {
    IEC_STRING s;
    std::memset(&s, 0, sizeof s);
    return s;
}

// ---- TIME arithmetic --------------------------------------------------------

// Wrapping signed 32-bit field arithmetic, without undefined overflow.
constexpr int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Field-by-field result, then the two strict normalisation steps: a
// nanoseconds field of exactly +/-1,000,000,000 is left as it is. Every
// step wraps like the field arithmetic, so no input overflows.
constexpr IEC_TIME normalise(int32_t sec, int32_t nsec) {
    constexpr int32_t billion = 1000000000;
    if (nsec < -billion || (sec > 0 && nsec < 0)) {
        sec = wrap_sub(sec, 1);
        nsec = wrap_add(nsec, billion);
    }
    if (nsec > billion || (sec < 0 && nsec > 0)) {
        sec = wrap_add(sec, 1);
        nsec = wrap_sub(nsec, billion);
    }
    return IEC_TIME{sec, nsec};
}

constexpr IEC_TIME time_add(IEC_TIME a, IEC_TIME b) {
    return normalise(wrap_add(a.tv_sec, b.tv_sec), wrap_add(a.tv_nsec, b.tv_nsec));
}

constexpr IEC_TIME time_sub(IEC_TIME a, IEC_TIME b) {
    return normalise(wrap_sub(a.tv_sec, b.tv_sec), wrap_sub(a.tv_nsec, b.tv_nsec));
}

// a <= b by value: the seconds by their wrapped signed difference, plus the
// nanoseconds. For values whose fields agree in sign (what the normalisation
// gives) this is seconds first and nanoseconds when the seconds are equal.
// It stays right where the fields disagree: a clock stamp whose 32-bit
// seconds have wrapped negative (past 2038) keeps positive nanoseconds,
// while a sum formed from it is normalised to negative ones.
constexpr bool time_le(IEC_TIME a, IEC_TIME b) {
    const int64_t d = int64_t{wrap_sub(a.tv_sec, b.tv_sec)} * 1000000000 + (int64_t{a.tv_nsec} - b.tv_nsec);
    return d <= 0;
}

// LE_TIME of two operands, inline: what the exported LE_TIME returns and
// reports through ENO for a count of 2, without its variable argument list.
inline IEC_BOOL le_time(IEC_BOOL EN, IEC_BOOL *ENO, IEC_TIME first, IEC_TIME second) {
    if (!EN) {
        if (ENO) *ENO = FALSE;
        return FALSE;
    }
    if (ENO) *ENO = TRUE;
    return boolean(time_le(first, second));
}

constexpr IEC_TIME seconds(int32_t s) { return IEC_TIME{s, 0}; }

}  // namespace iec
