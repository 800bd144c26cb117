// debug_table.h - the debug variable table as the debugger sees it.
//
// The configuration supplies its table (app_table, runtime/configuration.h;
// its types and type codes are in runtime/var_table.h, named here too); the
// debugger uses the rows, and the build's variable-list generator reads rows
// and names from the very same table. Tests may put a table of their own in
// place of the application's.
#pragma once

#include <cstdint>

#include "conveyor_plc.h"
#include "runtime/var_table.h"

namespace plc::debugger {

using plc::var_table::table;
using plc::var_table::var_name;

using plc::var_table::base_kind;
using plc::var_table::code_BOOL;
using plc::var_table::code_SINT;
using plc::var_table::code_TIME;
using plc::var_table::family;
using plc::var_table::family_name;
using plc::var_table::family_of;
using plc::var_table::iec_type_name;
using plc::var_table::is_string;
using plc::var_table::kind_size;
using plc::var_table::kinds_per_family;
using plc::var_table::no_type_code;
using plc::var_table::string_kind;
using plc::var_table::value_size;

// The configuration's table (its app_table(), runtime/configuration.h), given
// once at the library's load, before any thread runs; until then the
// debugger has no table.
void use_app_table(table t);

// Replaces the table that the debugger uses; a table with null rows puts the
// configuration's table back. Every registration is undone first (forces
// released as by ResetDebugVariables), since list entries name rows of the
// table that was in use.
void use_table(table t);

// The table in use.
table current_table();

}  // namespace plc::debugger
