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

// ---- reading --------------------------------------------------------------

// The value a reference cell designates: the forced-value copy while the
// reference is forced, otherwise the target. The global's own flags are not
// consulted when reading.
template <class Ref>
inline const auto &deref(const Ref &ref) {
    if (is_forced(ref)) [[unlikely]]
        return ref.fvalue;
    return *ref.value;
}

// One field of the value a reference designates.
template <class Ref, class Field>
inline auto get(const Ref &ref, Field member) {
    return deref(ref).*member;
}

// ---- assigning ------------------------------------------------------------

// cell := rhs(), skipped (rhs not evaluated) while the cell is forced.
template <class Cell, class Rhs>
inline void set(Cell &cell, Rhs &&rhs) {
    if (is_forced(cell)) [[unlikely]]
        return;
    cell.value = rhs();
}

// ref.field := rhs(), through a reference cell into a global; skipped while
// the reference is forced (tested first) or the global is forced.
template <class Ref, class Field, class Rhs>
inline void set(Ref &ref, IEC_BOOL (*global_forced)(), Field member, Rhs &&rhs) {
    if (is_forced(ref)) [[unlikely]]
        return;
    if (global_forced()) [[unlikely]]
        return;
    (*ref.value).*member = rhs();
}

// Function block bodies begin alike: with EN FALSE, ENO := FALSE and the
// body ends (false); otherwise ENO := TRUE and the body runs (true).
template <class Block>
inline bool enter_block(Block &block) {
    if (!block.EN.value) [[unlikely]] {
        set(block.ENO, [] { return FALSE; });
        return false;
    }
    set(block.ENO, [] { return TRUE; });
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

// a <= b: seconds by their wrapped signed difference, nanoseconds when the
// seconds are equal.
constexpr bool time_le(IEC_TIME a, IEC_TIME b) {
    if (a.tv_sec != b.tv_sec) return wrap_sub(a.tv_sec, b.tv_sec) <= 0;
    return wrap_sub(a.tv_nsec, b.tv_nsec) <= 0;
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
