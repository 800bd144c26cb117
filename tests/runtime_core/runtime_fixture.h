// runtime_fixture.h - a fixture for the runtime core over the test
// configuration: every test starts from a stopped runtime with the test
// configuration's defaults and no injected failures, and leaves it so.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "runtime/plc_runtime.h"
#include "support/test_config.h"

namespace runtime_test {

// Polls cond every millisecond for up to a minute: generous on purpose, so
// that only a runtime that never gets there fails.
inline bool eventually(const std::function<bool()> &cond) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Runtime : public ::testing::Test {
protected:
    void SetUp() override {
        stopPLC();
        test_config::reset();
        plat::testing::clear_failures();
        plat::testing::set_wall_clock(nullptr);
    }

    void TearDown() override {
        stopPLC();
        test_config::reset();
        plat::testing::clear_failures();
        plat::testing::set_wall_clock(nullptr);
    }
};

}  // namespace runtime_test
