// plc_runtime.h - what the runtime core offers the other parts of the library
// beyond the public exports: consistent access to the state that the scan
// thread writes while host threads read it.
#pragma once

#include <cstdint>

#include "conveyor_plc.h"

namespace plc {

// __CURRENT_TIME as one consistent pair, whatever thread reads it while the
// scan thread writes it. startPLC sets it to zero: until this run's first
// cycle it holds no cycle start.
IEC_TIME current_time();
void set_current_time(IEC_TIME t);

// __tick, read or written as one word.
uint32_t tick();

// PLC_shutdown, read from any thread.
int shutting_down();

// True from the start of a startPLC that goes on to create the scan thread
// until that start fails or the matching stopPLC has ended: a scan thread
// runs, or is about to, or is finishing. Any thread; never blocks.
bool scan_thread_active();

}  // namespace plc
