// The exchange with the scan running on its own thread at 20 ms, started and
// stopped by the runtime core, and a host serving requests as they come.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "py_fixture.h"

namespace {

using namespace pytest;

constexpr int requests_wanted = 20;

// Written only by the scan thread while it runs; read after stopPLC.
struct cycle_record {
    uint32_t tick;
    bool lock;
    IEC_DINT state_before;  // REQUEST_STATE at the start of the body, under the lock
};

struct scan_program {
    PYTHON_EVAL block{};
    std::vector<cycle_record> cycles;
    std::vector<uint32_t> post_tick, collect_tick;
    std::vector<std::string> replies;
    std::atomic<int> collected{0};

    void init() {
        PYTHON_EVAL_init__(&block, 0);
        cycles.reserve(4096);
    }

    // Raises TRIGGER with a new command when idle, drops it once the answer
    // has been shown, and notes when each request was posted and collected.
    void run() {
        const uint32_t tick = test_config::last_tick();
        const bool lock = cycle_holds_lock();
        const int sent = static_cast<int>(post_tick.size());
        if (!block.TRIGGER.value && sent < requests_wanted) {
            put(block.COMMAND, "request " + std::to_string(sent));
            block.TRIGGER.value = 1;
        } else if (block.DONE.value) {
            block.TRIGGER.value = 0;
        }
        const IEC_DINT before = lock ? block.REQUEST_STATE.value : -1;
        const IEC_BOOL done_before = block.DONE.value;
        PYTHON_EVAL_body__(&block);
        if (cycles.size() < cycles.capacity()) cycles.push_back({tick, lock, before});
        if (lock && before == 0 && block.REQUEST_STATE.value == 1) post_tick.push_back(tick);
        if (block.DONE.value && !done_before) {
            collect_tick.push_back(tick);
            replies.push_back(text(block.REPLY.value));
            collected.fetch_add(1);
        }
    }
};

scan_program *active = nullptr;

void serve_one_run() {
    test_config::reset();
    scan_program prog;
    active = &prog;
    test_config::set_init([] { active->init(); });
    test_config::set_run([] { active->run(); });

    ASSERT_EQ(startPLC(0, nullptr), 0);
    fake_host host;
    for (int i = 0; i < 3000 && prog.collected.load() < requests_wanted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopPLC();  // ends the scan thread, then wakes the host, which ends
    host.join();
    EXPECT_TRUE(host.ended());
    test_config::reset();

    ASSERT_EQ(prog.collected.load(), requests_wanted);
    const auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), static_cast<size_t>(requests_wanted));
    int next_cycle = 0;
    for (int i = 0; i < requests_wanted; ++i) {
        SCOPED_TRACE(i);
        const std::string command = "request " + std::to_string(i);
        EXPECT_EQ(reqs[static_cast<size_t>(i)].text, command);
        EXPECT_EQ(prog.replies[static_cast<size_t>(i)], reversed(command));
        const uint32_t posted = prog.post_tick[static_cast<size_t>(i)];
        const uint32_t collected = prog.collect_tick[static_cast<size_t>(i)];
        EXPECT_LT(posted, collected);
        // The first cycle after the post that held the lock and found the
        // answer there collected it.
        for (const auto &c : prog.cycles) {
            if (c.tick > posted && c.tick < collected) {
                EXPECT_FALSE(c.lock && c.state_before == 3) << "answer left waiting in " << c.tick;
            }
        }
        if (collected == posted + 1) ++next_cycle;
    }
    // The host answers in microseconds: at a 20 ms scan the answer is there
    // for the next cycle (the benchmark measures the share).
    EXPECT_GT(next_cycle, 0);
}

// Each start serves its own requests: after stopPLC ended the host's loop,
// a new start lets a new host loop run again.
TEST(python_scan, RequestsAreCollectedInTheCycleAfterTheirPost) {
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start" : "second start");
        serve_one_run();
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
