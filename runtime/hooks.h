// hooks.h - how the runtime core reaches what is built above it.
//
// The runtime core links to the platform layer only. The configuration, the
// debugger and the Python bridge sit above it (they call the runtime: the
// semaphores, the retain store, the log, __tick), so the core does not call
// them by name: it calls the functions declared here, which the runtime
// does not define. The program that puts the parts together defines them,
// with the configuration of its choice: application/system.cpp, in the
// object library plc_system that the shared library and the suites link.
//
// Plain functions, bound when the program is linked, rather than pointers
// filled in at load: the cycle pays one direct call for them, which its
// figures do not show.
//
// When the runtime calls them:
//
//   __init:     configure, start_debugger, start_bridge (whose result is
//               __init's)
//   __run:      cycle, once per cycle, after __tick has advanced
//   __cleanup:  stop_bridge (only once __init got as far as starting the
//               debugger), stop_debugger
//
// cycle runs on the thread that runs the cycles and must not block or
// allocate.
#pragma once

#include <cstdint>

namespace plc::hooks {

// The configuration's init (config_init__).
void configure();
// The debugger's start; 0 on success.
int start_debugger();
// The Python bridge's start; 0 on success.
int start_bridge();
// One cycle above the runtime: the bridge and the debugger before the
// programs, the configuration's programs for tick, the debugger and the
// bridge after them.
void cycle(uint32_t tick);
void stop_bridge();
void stop_debugger();

}  // namespace plc::hooks
