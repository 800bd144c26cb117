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
inline constexpr uint32_t attempted = 8;  // the lock was tried this cycle (taken or not)

// PythonState as it stands (any thread).
uint32_t state();

// Whether the configuration has an evaluation block: one was initialised
// (or has run) since the bridge's last cleanup. Without one a cycle has no
// use for the Python lock, and the scan thread skips __retrieve_py_ext. A
// block that runs without having been initialised tries the lock itself,
// still once in its cycle and before its exchange. Scan thread.
bool blocks_seen();

// Called by each evaluation block's init (the configuration's init, before
// the first cycle).
void note_block();

}  // namespace plc::python
