// A library for the host's Python-thread test: the runtime core and the
// block library with a test configuration in place of the conveyor. Its one
// PYTHON_EVAL asks the host a question every ten cycles, in turn "1 + 2",
// "result = 6 * 7" and "1/0", and logs each reply it receives at level 2,
// so that the host's log listing shows what came back through the block.
#include <cstring>

#include "conveyor_plc.h"
#include "support/test_config.h"

namespace {

PYTHON_EVAL block;
unsigned cycle = 0;
unsigned asked = 0;

const char *const questions[] = {"1 + 2", "result = 6 * 7", "1/0"};

void set_text(plc_cell_STRING &cell, const char *text) {
    const std::size_t n = std::strlen(text);
    cell.value.len = static_cast<int8_t>(n);
    std::memset(cell.value.body, 0, sizeof cell.value.body);
    std::memcpy(cell.value.body, text, n);
}

void init() {
    PYTHON_EVAL_init__(&block, 0);
    cycle = 0;
    asked = 0;
}

void run() {
    const bool edge = cycle % 10 == 0;
    if (edge) set_text(block.COMMAND, questions[asked++ % 3]);
    block.TRIGGER.value = edge ? 1 : 0;
    PYTHON_EVAL_body__(&block);
    if (block.DONE.value) {
        const auto n = static_cast<uint32_t>(block.REPLY.value.len < 0 ? 0 : block.REPLY.value.len);
        LogMessage(2, block.REPLY.value.body, n);
    }
    ++cycle;
}

// Installed when the library is loaded, before any start.
const bool installed = [] {
    test_config::set_init(init);
    test_config::set_run(run);
    return true;
}();

}  // namespace
