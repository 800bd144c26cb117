// var_table.h - the library's debuggable variables, as the service knows
// them: compiled from the variable list that the library's build writes
// (conveyor_plc_vars.json, itself generated from the library's own debug
// table), so that the service and the library it links cannot disagree.
//
// Everything here is constant data and pure functions: any thread, never
// blocks, no state.
#ifndef CONVEYOR_PLCD_VAR_TABLE_H
#define CONVEYOR_PLCD_VAR_TABLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plcd {

// How the service reads and writes a variable's value bytes.
enum class ValueKind : uint8_t {
    boolean,    // BOOL: one byte, 0 or 1
    integer,    // SINT..ULINT, BYTE..LWORD: `size` bytes, signed or not
    time,       // TIME: two signed 32-bit fields, seconds then nanoseconds
    string,     // STRING: a length byte and 126 text bytes when forced;
                // the length byte and that many bytes when traced
    other,      // anything else: traced as raw bytes, never forced
};

struct VarInfo {
    uint32_t index;        // debug index
    const char *path;      // RES0__INSTANCE3.BLINK_TIMER.PT
    const char *name;      // BLINK_TIMER.PT
    uint32_t type_code;    // the library's code (family * 20 + base kind; 60 none)
    const char *iec_type;  // "BOOL", "TIME", ...
    uint32_t size;         // value size in bytes (127 for STRING)
    const char *family;    // "value", "reference", "write-back" or "none"
    ValueKind kind;
    bool is_signed;        // integers: whether the type is signed
    bool traced;           // false for the no-type code: nothing in a trace
    bool forceable;        // traced, of a family that forces, of a kind above `other`
};

// The number of debuggable variables of the library the service was built
// with (44 for the conveyor).
std::size_t variable_count();

// Variable i (0 <= i < variable_count()); the table lives for the program.
const VarInfo &variable(std::size_t i);

// The variable named by its full path, its short name when no other
// variable has the same one, or its debug index in decimal; names are not
// case sensitive, surrounding blanks are ignored. Null with `error` set to
// one line ("unknown variable 'X'", "ambiguous variable name 'X': ...",
// "no variable has debug index N (0 to 43)", "empty variable name")
// otherwise, the same words as the host program uses.
const VarInfo *find_variable(std::string_view name, std::string &error);

}  // namespace plcd

#endif
