// debug_table.h - the debug variable table as the debugger sees it.
//
// The application supplies its table (one row per debuggable variable, with
// no terminating row); tests may put a table of their own in its place.
#pragma once

#include <cstdint>

#include "conveyor_plc.h"

namespace plc::debugger {

struct table {
    const dbgvardsc_t *rows;
    uint32_t count;
};

// Defined by the application: its debug variable list.
table app_table();

// Replaces the table that the debugger uses; a table with null rows puts the
// application's table back.
void use_table(table t);

// The table in use.
table current_table();

}  // namespace plc::debugger
