// debug_fixture.h - what the debugger suites share: the debug semaphores for
// tests that publish without startPLC, taking a published trace without ever
// blocking, and a table of test variables that has every family the
// conveyor's table lacks (reference, write-back, STRING, no-type).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "conveyor_plc.h"
#include "debugger/debug_table.h"
#include "platform/platform.h"

namespace debug_test {

// A reference cell of any target type: value pointer, flags, forced copy.
template <class T>
struct ref_cell {
    T *value;
    uint8_t flags;
    T fvalue;
};

inline uint8_t flags_of(const uint8_t &flags) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(flags)).load(std::memory_order_relaxed);
}
inline bool forced(const uint8_t &flags) { return (flags_of(flags) & PLC_FLAG_FORCE) != 0; }

inline IEC_STRING make_string(int8_t len, char fill) {
    IEC_STRING s;
    std::memset(&s, 0, sizeof s);
    s.len = len;
    for (int i = 0; i < PLC_STRING_MAX; ++i) s.body[i] = static_cast<char>(fill + i % 20);
    return s;
}

// The test variables and their rows.
struct test_vars {
    plc_cell_BOOL b;
    plc_cell_TIME t;
    plc_cell_STRING s;
    uint64_t target8;
    ref_cell<uint64_t> r8;
    uint64_t wb_target8;
    ref_cell<uint64_t> w8;
    IEC_STRING target_s;
    ref_cell<IEC_STRING> rs;
    IEC_STRING wb_target_s;
    ref_cell<IEC_STRING> ws;
    uint32_t nothing;
    uint8_t target1;
    ref_cell<uint8_t> r1;
    plc_cell_DINT d;
};

enum row : uint32_t {
    ROW_BOOL,       // value family, code 15
    ROW_TIME,       // value family, code 10
    ROW_STRING,     // value family, code 16
    ROW_REF8,       // reference family, 8-byte kind (29)
    ROW_WB8,        // write-back family, 8-byte kind (49)
    ROW_REF_STRING, // reference family STRING (36)
    ROW_WB_STRING,  // write-back family STRING (56)
    ROW_NONE,       // no-type code 60
    ROW_REF1,       // reference family BOOL (35)
    ROW_DINT,       // value family, 4-byte kind (4)
    ROW_COUNT
};

inline test_vars vars;
inline dbgvardsc_t rows[ROW_COUNT];

// Fresh variables, references bound to their targets, and the table of them.
inline plc::debugger::table fresh_test_table() {
    std::memset(&vars, 0, sizeof vars);
    vars.r8.value = &vars.target8;
    vars.w8.value = &vars.wb_target8;
    vars.rs.value = &vars.target_s;
    vars.ws.value = &vars.wb_target_s;
    vars.r1.value = &vars.target1;
    rows[ROW_BOOL] = {&vars.b, 15};
    rows[ROW_TIME] = {&vars.t, 10};
    rows[ROW_STRING] = {&vars.s, 16};
    rows[ROW_REF8] = {&vars.r8, 29};
    rows[ROW_WB8] = {&vars.w8, 49};
    rows[ROW_REF_STRING] = {&vars.rs, 36};
    rows[ROW_WB_STRING] = {&vars.ws, 56};
    rows[ROW_NONE] = {&vars.nothing, 60};
    rows[ROW_REF1] = {&vars.r1, 35};
    rows[ROW_DINT] = {&vars.d, 4};
    return {rows, ROW_COUNT};
}

struct trace {
    uint32_t tick;
    std::vector<uint8_t> bytes;
};

// The four semaphores that startPLC would create, for tests that publish by
// calling __publish_debug or __run themselves; closed and cleared after.
class debug_semaphores {
public:
    debug_semaphores() {
        debug_sem = plat::sem_create(1);
        debug_wait_sem = plat::sem_create(0);
        python_sem = plat::sem_create(1);
        python_wait_sem = plat::sem_create(0);
    }
    ~debug_semaphores() {
        for (plc_handle *h : {&debug_wait_sem, &debug_sem, &python_wait_sem, &python_sem}) {
            plat::sem_close(*h);
            *h = nullptr;
        }
    }
    debug_semaphores(const debug_semaphores &) = delete;
    debug_semaphores &operator=(const debug_semaphores &) = delete;
};

// The trace handed over by the last publication, if there was one; never
// blocks. The buffer is given back (FreeDebugData) unless keep is set.
inline std::optional<trace> take_trace(bool keep = false) {
    if (!plat::sem_try_take(debug_wait_sem)) return std::nullopt;
    plat::sem_give(debug_wait_sem);  // so that GetDebugData returns at once
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(buffer, static_cast<void *>(trace_buffer));
    trace t{tick, std::vector<uint8_t>(trace_buffer, trace_buffer + size)};
    if (!keep) FreeDebugData();
    return t;
}

// Debugging on, through the host's protocol, with the lists emptied.
inline void configure_begin() {
    suspendDebug(0);
    ResetDebugVariables();
}
inline void configure_end() { resumeDebug(); }

// A suite over the test table: semaphores of its own, debugging on, empty
// lists and a free trace buffer before every test, the conveyor's table back
// after it.
class table_suite : public testing::Test {
protected:
    void SetUp() override {
        plc::debugger::use_table(fresh_test_table());
        configure_begin();
        configure_end();
        FreeDebugData();
    }
    void TearDown() override {
        ResetDebugVariables();
        FreeDebugData();
        plc::debugger::use_table({});
    }

    // One publication; the trace it handed over (empty when none was).
    static std::vector<uint8_t> publish() {
        __publish_debug();
        auto t = take_trace();
        EXPECT_TRUE(t.has_value()) << "no trace was handed over";
        return t ? t->bytes : std::vector<uint8_t>{};
    }

    debug_semaphores sems;
};

}  // namespace debug_test
