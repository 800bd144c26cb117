// system.cpp - the library put together: the functions through which the
// runtime core reaches upward (runtime/hooks.h), bound to the
// configuration, the debugger and the Python bridge, and the
// configuration's debug table handed to the debugger. The shared library
// and the suites that run the whole system link this file with the
// configuration of their choice (runtime/configuration.h).
#include "conveyor_plc.h"
#include "debugger/debug_table.h"
#include "python/py_ext.h"
#include "runtime/configuration.h"
#include "runtime/hooks.h"

namespace plc::hooks {

void configure() { config_init__(); }

int start_debugger() {
    __init_debug();
    return 0;
}

int start_bridge() { return __init_py_ext(); }

void cycle(uint32_t tick) {
    // Until an evaluation block has run, no cycle needs the Python lock.
    if (plc::python::blocks_seen()) __retrieve_py_ext();
    __retrieve_debug();
    config_run__(tick);
    __publish_debug();
    __publish_py_ext();
}

void stop_bridge() { __cleanup_py_ext(); }

void stop_debugger() { __cleanup_debug(); }

}  // namespace plc::hooks

namespace {

// At load, before any start: no thread runs yet.
[[maybe_unused]] const bool table_given = [] {
    plc::debugger::use_app_table(plc::configuration::app_table());
    return true;
}();

}  // namespace
