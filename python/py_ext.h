// py_ext.h - what the Python bridge offers the rest of the library (and its
// tests) beyond the exports: the size of the request table and a view of
// the per-cycle exchange state.
#pragma once

#include <cstdint>

namespace plc::python {

// Entries of the request table. Every evaluation block occupies at most one
// entry (it posts only while idle), so as many blocks as entries can have a
// request outstanding at once; a block that finds the table full stays
// armed and posts in a later cycle.
inline constexpr uint32_t table_entries = 16;

// Bits of PythonState.
inline constexpr uint32_t lock_held = 1;  // the scan thread holds the Python lock this cycle
inline constexpr uint32_t wake_host = 2;  // a request was posted this cycle
inline constexpr uint32_t finishing = 4;  // torn down: the host side must stop

// PythonState as it stands (any thread).
uint32_t state();

}  // namespace plc::python
