// A host process as the DLL's users have it: it loads conveyor_plc.dll with
// LoadLibrary, resolves every export it uses with GetProcAddress (nothing is
// linked against the library), and drives it: an input forced through the
// debugger reaches an output seen in the trace, the runtime stops with the
// host's debug thread blocked in GetDebugData, and starts and stops again;
// and a host runs the cycles itself, reading their traces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "dll_api.h"

namespace {

constexpr uint32_t input_05 = 5;    // manual command of drive 1
constexpr uint32_t output_00 = 29;  // drive 1

// The host's debug thread: takes every trace until GetDebugData fails, and
// remembers the last OUTPUT_00 traced, when it matched the input that was
// forced in the same trace.
class debug_reader {
public:
    explicit debug_reader(const dll_api &a) : a_(a), thread_([this] { run(); }) {}
    ~debug_reader() {
        if (thread_.joinable()) thread_.join();
    }
    debug_reader(const debug_reader &) = delete;
    debug_reader &operator=(const debug_reader &) = delete;

    // Waits (generously) until a trace with OUTPUT_00 at this value arrived.
    bool saw(uint8_t value) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (last_.load() == value) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Joins the thread: true when it ended (its wait failed) within the time.
    bool ends() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done_.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!done_.load()) return false;
        thread_.join();
        return true;
    }
    uint32_t traces() const { return traces_.load(); }
    bool ticks_rose() const { return ticks_rose_.load(); }
    uint32_t empty_traces() const { return empty_.load(); }

private:
    void run() {
        uint32_t tick = 0, size = 0, prev_tick = 0;
        void *buffer = nullptr;
        while (a_.get_data(&tick, &size, &buffer) == 0) {
            if (size == 0) {
                empty_.fetch_add(1);
            } else if (size == 2 && buffer) {
                // In registration order: the forced INPUT_05, then OUTPUT_00.
                const auto *bytes = static_cast<const uint8_t *>(buffer);
                last_.store(bytes[0] == bytes[1] ? bytes[1] : 0xEE);
                if (traces_.load() > 0 && tick <= prev_tick) ticks_rose_.store(false);
                prev_tick = tick;
                traces_.fetch_add(1);
            } else {
                last_.store(0xEF);  // a trace of the wrong size
            }
            a_.free_data();
        }
        done_.store(true);
    }

    const dll_api &a_;
    std::atomic<int> last_{-1};
    std::atomic<uint32_t> traces_{0};
    std::atomic<uint32_t> empty_{0};
    std::atomic<bool> ticks_rose_{true};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

void configure(const dll_api &a, uint8_t input) {
    uint8_t value = input;
    a.suspend(0);
    a.reset_vars();
    EXPECT_EQ(a.register_var(input_05, &value), 0);
    EXPECT_EQ(a.register_var(output_00, nullptr), 0);
    a.resume();
}

// The first test of the process, so the DLL is freshly loaded: __run before
// __init does nothing; then a host that drives the cycles itself, without
// startPLC, reads each cycle's trace at once, with the forced input's drive
// output computed in that very cycle.
TEST(DllHost, HostDrivenCyclesAreTracedWithoutAStart) {
    dll_api a;
    ASSERT_TRUE(a.load()) << "LoadLibrary/GetProcAddress failed: " << GetLastError();
    decltype(&__init) init = nullptr;
    decltype(&__run) run = nullptr;
    decltype(&__cleanup) cleanup = nullptr;
    ASSERT_TRUE(a.resolve(init, "__init") && a.resolve(run, "__run") && a.resolve(cleanup, "__cleanup"));
    ASSERT_EQ(*a.tick, 0u) << "a fresh load";
    run();
    EXPECT_EQ(*a.tick, 0u) << "no cycle before __init";

    ASSERT_EQ(init(0, nullptr), 0);
    for (uint8_t input : {1, 0, 1}) {
        configure(a, input);
        for (int i = 0; i < 3; ++i) {
            run();
            uint32_t tick = 0, size = 0;
            void *buffer = nullptr;
            ASSERT_EQ(a.get_data(&tick, &size, &buffer), 0);
            EXPECT_EQ(tick, *a.tick);
            ASSERT_EQ(size, 2u);
            const auto *bytes = static_cast<const uint8_t *>(buffer);
            EXPECT_EQ(bytes[0], input);
            EXPECT_EQ(bytes[1], input) << "OUTPUT_00 of the input forced before this cycle";
            a.free_data();
        }
    }
    a.suspend(0);
    a.reset_vars();
    a.resume();
    run();
    cleanup();
    EXPECT_NE(FreeLibrary(a.dll), 0);
}

TEST(DllHost, LoadsAndRunsTheRoadOfAnInputToAnOutputAcrossARestart) {
    // Static, like a host's own state: a reader thread that never ends is
    // left running on it (see below).
    static dll_api a;
    ASSERT_TRUE(a.load()) << "LoadLibrary/GetProcAddress failed: " << GetLastError();

    // The 64-bit exchange's critical section is ready from load on: an
    // initialised critical section has a lock count of -1, a zeroed one 0.
    EXPECT_EQ(a.atomic64_cs->LockCount, -1);
    uint32_t logged = a.log_count(2);
    EXPECT_EQ(a.log(2, "before start", 12), 1);
    EXPECT_EQ(a.log_count(2), logged + 1);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "after a restart");
        ASSERT_EQ(a.start(0, nullptr), 0);
        {
            // A reader that never ends (its GetDebugData never fails) is
            // leaked rather than joined, so that the failure is reported
            // instead of hanging the suite; the process ends it on exit.
            auto *owned = new debug_reader(a);
            debug_reader &reader = *owned;
            configure(a, 1);
            bool road = reader.saw(1);
            EXPECT_TRUE(road) << "OUTPUT_00 never became TRUE";
            configure(a, 0);
            EXPECT_TRUE(road && reader.saw(0)) << "OUTPUT_00 never became FALSE again";
            configure(a, 1);
            EXPECT_TRUE(road && reader.saw(1));

            // Stop while the reader waits: its GetDebugData returns (size 0),
            // and its next one fails, so the thread ends.
            EXPECT_NE(a.stop(), 0);
            ASSERT_TRUE(reader.ends()) << "the debug thread stayed blocked after stopPLC";
            EXPECT_GE(reader.traces(), 3u);
            EXPECT_TRUE(reader.ticks_rose());
            delete owned;
        }
        // The scan thread has ended: the tick stands still.
        uint32_t stopped_at = *a.tick;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(*a.tick, stopped_at);
    }
    // Leave the input unforced for whoever loads the library next.
    a.suspend(0);
    a.reset_vars();
    a.resume();
    EXPECT_NE(FreeLibrary(a.dll), 0);
}

}  // namespace
