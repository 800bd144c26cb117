// test_config.h - a configuration of the tests' own, in place of the
// conveyor: the runtime core calls config_init__ and config_run__ as usual,
// and a test decides what they do. It defines what runtime/configuration.h
// lists. Link the library plc_test_config instead of plc_conveyor (and
// plc_system, which binds the runtime to whichever configuration is linked).
#pragma once

#include <cstdint>

namespace test_config {

using hook = void (*)();

// What config_init__ and config_run__ call (null: nothing). Set them before
// the runtime starts; they run on the thread that starts the runtime and on
// the scan thread.
void set_init(hook fn);
void set_run(hook fn);

// How many times config_run__ ran, and the tick of the last run.
uint32_t runs();
uint32_t last_tick();

// Hooks back to null, counters to 0, the timing globals to 20 ms and 0.
void reset();

}  // namespace test_config
