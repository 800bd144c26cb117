// iec_text.h - values of the library's variables and their IEC literal
// texts, as the host program reads and writes them (host/literals.py):
// the page's force box and the API send literal texts (TRUE, 16#FF, T#1s,
// 'text'), and every front-end shows values as the same texts.
//
// Pure functions; any thread; never block.
#ifndef CONVEYOR_PLCD_IEC_TEXT_H
#define CONVEYOR_PLCD_IEC_TEXT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "service/var_table.h"

namespace plcd {

constexpr uint32_t value_max = 127;  // the largest value size: a forced STRING
constexpr uint32_t string_max = 126; // text bytes of a STRING

// One value in the debugger's byte form for its variable (native byte
// order): exactly the variable's value size. A STRING is always held in
// its forced form, the length byte and 126 bytes, the unused ones zero, so
// that equal strings have equal bytes.
struct Value {
    uint8_t size = 0;
    uint8_t bytes[value_max] = {};

    bool operator==(const Value &o) const { return size == o.size && std::memcmp(bytes, o.bytes, size) == 0; }
    bool operator!=(const Value &o) const { return !(*this == o); }
};

// Parses an IEC literal text into a value for `var`, accepting exactly the
// forms that the host program accepts for the variable's type. Returns
// false with `error` set to one line (the host program's words) when the
// text is malformed, of another type, out of range, or the variable's kind
// cannot be written.
bool parse_value(std::string_view text, const VarInfo &var, Value &out, std::string &error);

// A force as the host program and its page take it, name and value given
// apart: the variable (find_variable's rules), which must be forceable, and
// the value of `value_text` for it. False with `error` set to the host's
// line ("INPUT_05=2: 2 is not a BOOL value (TRUE, FALSE, 1 or 0)").
bool parse_force(std::string_view name, std::string_view value_text, const VarInfo *&var, Value &value,
                 std::string &error);

// The value as the host program shows it: TRUE/FALSE, 42, T#1s40ms,
// 'te$'xt'; raw bytes of other kinds as 16#... .
std::string format_value(const VarInfo &var, const Value &value);

// The value of a BOOL, integer or TIME (in nanoseconds) as a number, for
// JSON and metrics; false for a STRING or other kind.
bool value_as_integer(const VarInfo &var, const Value &value, int64_t &out);
// ULINT/LWORD above INT64_MAX do not fit the above; this gives them.
bool value_as_unsigned(const VarInfo &var, const Value &value, uint64_t &out);

// Builds a value from traced bytes at `data` (at most `available` bytes);
// returns the bytes the trace used for it, or 0 when the trace ends first.
uint32_t value_from_trace(const VarInfo &var, const uint8_t *data, uint32_t available, Value &out);

// A BOOL value.
Value bool_value(bool on);

}  // namespace plcd

#endif
