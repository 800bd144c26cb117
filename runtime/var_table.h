// var_table.h - the debug variable table's types: what a configuration
// defines (runtime/configuration.h: app_table) and what its type codes tell
// about a row. Only types and constants: the debugger uses the table, the
// build's variable-list generator reads it, and neither is named here.
#pragma once

#include <cstdint>

#include "conveyor_plc.h"

namespace plc::var_table {

// The name of one row: the program instance and the variable's path inside it
// ("BLINK_TIMER.PT" for a member of a nested block instance).
struct var_name {
    const char *instance;
    const char *variable;
};

// One row per debuggable variable, in debug index order, with no
// terminating row.
struct table {
    const dbgvardsc_t *rows;
    uint32_t count;
    const var_name *names = nullptr;  // count entries, or null when unnamed
};

// ---- type codes -------------------------------------------------------------
// code = family * 20 + base kind for codes 0 to 59; 60 is the no-type code.
// Codes above 60 designate nothing either and are handled as the no-type code.

enum class family { value, reference, write_back, none };

inline constexpr uint32_t no_type_code = 60;
inline constexpr uint32_t kinds_per_family = 20;
inline constexpr uint32_t string_kind = 16;

// The three codes this application's table uses.
inline constexpr uint32_t code_SINT = 2;
inline constexpr uint32_t code_TIME = 10;
inline constexpr uint32_t code_BOOL = 15;

constexpr family family_of(uint32_t code) {
    if (code >= no_type_code) return family::none;
    switch (code / kinds_per_family) {
        case 0: return family::value;
        case 1: return family::reference;
        default: return family::write_back;
    }
}

constexpr uint32_t base_kind(uint32_t code) { return code % kinds_per_family; }

// Value size in bytes of a base kind.
constexpr uint32_t kind_size(uint32_t kind) {
    constexpr uint8_t sizes[kinds_per_family] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8,
                                                 8, 1, 2, 4, 8, 1, 127, 8, 8, 8};
    return kind < kinds_per_family ? sizes[kind] : 0;
}

// Value size of a type code: 0 for the no-type code.
constexpr uint32_t value_size(uint32_t code) {
    return family_of(code) == family::none ? 0 : kind_size(base_kind(code));
}

constexpr bool is_string(uint32_t code) {
    return family_of(code) != family::none && base_kind(code) == string_kind;
}

// The IEC type that a base kind stands for here. Only the sizes matter to
// the debugger; the names are what a host shows. Kinds of one size are
// signed, unsigned and bit-string integers, then the date and time types.
constexpr const char *iec_type_name(uint32_t code) {
    if (family_of(code) == family::none) return "NONE";
    constexpr const char *names[kinds_per_family] = {
        "REAL", "LREAL", "SINT",  "INT",  "DINT",  "LINT",   "USINT", "UINT", "UDINT", "ULINT",
        "TIME", "BYTE",  "WORD",  "DWORD", "LWORD", "BOOL", "STRING", "DATE", "TOD",   "DT"};
    return names[base_kind(code)];
}

constexpr const char *family_name(family f) {
    switch (f) {
        case family::value: return "value";
        case family::reference: return "reference";
        case family::write_back: return "write-back";
        default: return "none";
    }
}

}  // namespace plc::var_table
