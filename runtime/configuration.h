// configuration.h - what a configuration supplies to the rest of the library.
//
// The runtime core, the debugger and the shared library are written for any
// configuration; a configuration is the generated code of one IEC project.
// The conveyor (application/Config0 and application/Res0) is one, the
// suites' test configuration (tests/support) another; a build links exactly
// one of them. Each defines everything listed here, and nothing else in the
// library names a configuration's symbols.
//
// With C linkage (declared, and exported, by conveyor_plc.h):
//
//   void config_init__(void)
//       Initialises the configuration: the values of its globals (never
//       their flags bytes), then each resource and its program instances,
//       binding their references to the globals. Called by __init (so by
//       startPLC) on the host thread that starts, before the debugger and
//       the Python bridge start; no scan thread runs meanwhile.
//
//   void config_run__(uint32_t tick)
//       Runs the tasks due at tick, once: every program of a due task in
//       its order. Called by __run on the thread that runs the cycles,
//       after the debugger and the bridge have prepared the cycle and
//       before they publish it. Must not block, allocate or call into the
//       host.
//
//   uint64_t common_ticktime__
//       The scan period in nanoseconds (0 is taken as 1 ms by __init). The
//       runtime reads it at each start, and tick alignment reads it.
//
//   uint32_t greatest_tick_count__
//       The modulus of __tick (0: none, __tick wraps at 2^32).
//
// In C++:
//
//   plc::var_table::table plc::configuration::app_table()
//       The debug variable table (runtime/var_table.h): one row per
//       debuggable variable, in debug index order, with their names, or null
//       rows for none. The rows are static and fixed for the life of the
//       library.
#pragma once

#include <cstdint>
#include <type_traits>

#include "conveyor_plc.h"
#include "runtime/var_table.h"

namespace plc::configuration {

// Defined by the configuration: its debug variable list.
plc::var_table::table app_table();

// The declarations in conveyor_plc.h are the ones listed above.
static_assert(std::is_same_v<decltype(&config_init__), void (*)()>);
static_assert(std::is_same_v<decltype(&config_run__), void (*)(uint32_t)>);
static_assert(std::is_same_v<decltype(common_ticktime__), uint64_t>);
static_assert(std::is_same_v<decltype(greatest_tick_count__), uint32_t>);

}  // namespace plc::configuration
