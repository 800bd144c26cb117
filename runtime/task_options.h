// task_options.h - the scan thread's scheduling, chosen by the host through
// the options of startPLC (documented with the task monitor in
// conveyor_plc.h): real-time priority, CPU, memory lock, watchdog threshold.
#pragma once

#include <cstdint>

namespace plc::task_options {

// startPLC, on the host's control thread, before it creates anything: reads
// the options from argv (argc elements; a null argv or argc below 1: none).
// Only words that begin with "--plc-" are the runtime's; every other word is
// the host's and ignored. A "--plc-" word that is none of the options logs
// one level-2 message and is ignored too. True when every known option has a
// good form and value; they are then the ones the next scan thread applies.
// Else it prints one line "startPLC: ..." to standard output and returns
// false, keeping the options it had. Never blocks.
bool parse(int argc, char **argv);

// The watchdog threshold the options ask for, in nanoseconds; 0 when they
// leave it to the scan period.
int64_t watchdog_ns();

// The scan thread, before its first cycle: sets its timer slack to 1 ns and
// applies the options (real-time priority, CPU, memory lock); each setting
// refused logs one level-0 message, and none stops the scan. Records the
// outcome in the task statistics. Makes system calls; never allocates.
void apply_on_scan_thread();

}  // namespace plc::task_options
