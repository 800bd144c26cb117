#include "test_config.h"

#include <atomic>

#include "conveyor_plc.h"
#include "runtime/configuration.h"

// The timing globals that a configuration defines (runtime/configuration.h).
extern "C" {
uint64_t common_ticktime__ = 20000000;
uint32_t greatest_tick_count__ = 0;
}

namespace {
std::atomic<test_config::hook> init_hook{nullptr};
std::atomic<test_config::hook> run_hook{nullptr};
std::atomic<uint32_t> run_count{0};
std::atomic<uint32_t> run_tick{0};
}  // namespace

namespace test_config {
void set_init(hook fn) { init_hook.store(fn); }
void set_run(hook fn) { run_hook.store(fn); }
uint32_t runs() { return run_count.load(); }
uint32_t last_tick() { return run_tick.load(); }
void reset() {
    init_hook.store(nullptr);
    run_hook.store(nullptr);
    run_count.store(0);
    run_tick.store(0);
    common_ticktime__ = 20000000;
    greatest_tick_count__ = 0;
}
}  // namespace test_config

extern "C" void config_init__(void) {
    if (auto fn = init_hook.load()) fn();
}

extern "C" void config_run__(uint32_t tick) {
    run_tick.store(tick);
    run_count.fetch_add(1);
    if (auto fn = run_hook.load()) fn();
}

// A test configuration has no debuggable variables unless a test installs a
// table of its own.
plc::var_table::table plc::configuration::app_table() { return {nullptr, 0}; }
