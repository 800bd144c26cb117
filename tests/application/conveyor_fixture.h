// conveyor_fixture.h - drives the conveyor application on simulated time:
// the runtime is initialised with __init, and every scan stamps the cycle
// clock 20 ms after the previous one and runs one cycle with __run, so no
// test depends on the real clock or the scan thread.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "conveyor_plc.h"
#include "iec/cells.h"
#include "runtime/plc_runtime.h"

namespace conveyor_test {

inline constexpr int64_t scan_ms = 20;

class Conveyor : public testing::Test {
protected:
    void SetUp() override {
        clear_all_flags();
        start();
    }
    void TearDown() override { clear_all_flags(); }

    // Flags bytes persist across starts; each test begins with none set.
    static void clear_all_flags() {
        std::memset(&RES0__INSTANCE0, 0, sizeof RES0__INSTANCE0);
        std::memset(&RES0__INSTANCE1, 0, sizeof RES0__INSTANCE1);
        std::memset(&RES0__INSTANCE2, 0, sizeof RES0__INSTANCE2);
        std::memset(&RES0__INSTANCE3, 0, sizeof RES0__INSTANCE3);
        std::memset(&RES0__INSTANCE4, 0, sizeof RES0__INSTANCE4);
        CONFIG0__G_SIO.flags = 0;
        CONFIG0__G_SCNV.flags = 0;
        CONFIG0__G_SMANU.flags = 0;
        iec::forced_cells.store(0);  // no flags byte is forced any more
    }

    // A start of the runtime, without the timer and the scan thread.
    void start() {
        ASSERT_EQ(__init(0, nullptr), 0);
        scans_ = 0;
    }

    // The clock reading of the next scan, as the wall clock gives it (whole
    // milliseconds, nanoseconds below one second).
    IEC_TIME clock() const {
        int64_t ms = clock_ms_;
        int64_t s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        return IEC_TIME{static_cast<int32_t>(s), static_cast<int32_t>((ms - s * 1000) * 1000000)};
    }

    // One scan cycle; returns its number since the last start (1 = first).
    int scan() {
        plc::set_current_time(clock());
        __run();
        clock_ms_ += scan_ms;
        return ++scans_;
    }

    void scans(int n) {
        for (int i = 0; i < n; ++i) scan();
    }

    // Moves the clock of the next scan by a step (negative: backwards).
    void step_clock(int64_t ms) { clock_ms_ += ms; }

    // Runs n scans and returns the numbers of the scans in which PULSE was TRUE.
    std::vector<int> pulses_in(int n) {
        std::vector<int> at;
        for (int i = 0; i < n; ++i) {
            int k = scan();
            if (RES0__INSTANCE3.PULSE.value) at.push_back(k);
        }
        return at;
    }

    // Forces a value cell as the debugger does: value in place, then the
    // flag, counted, so that the cycle runs its force-checked variant.
    template <class Cell, class V>
    static void force(Cell &cell, V value) {
        cell.value = value;
        iec::force_cell(cell.flags);
    }
    template <class Cell>
    static void release(Cell &cell) {
        iec::release_cell(cell.flags);
    }

    static IO_IMAGE &sio() { return CONFIG0__G_SIO.value; }
    static INTERFACEIN &in() { return RES0__INSTANCE0; }
    static LAMPOBJ &lamp() { return RES0__INSTANCE3; }
    static INTERFACEOUT &out() { return RES0__INSTANCE4; }

    int64_t clock_ms_ = 1000000;  // any base; 1000 s keeps the seconds positive
    int scans_ = 0;
};

}  // namespace conveyor_test
