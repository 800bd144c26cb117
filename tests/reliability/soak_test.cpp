// The soak: start/stop cycles with every kind of host thread at work, as a
// host drives the library through its exports. Two log writers and a log
// reader run throughout; each run adds a debug thread blocked in
// GetDebugData, a Python thread in PythonIterator and a registrar that
// reconfigures the trace and the forces, each started after startPLC like
// a host's. Every stop must return within 1 s and wake both waiting
// threads; threads, file descriptors and (in the plain build) resident
// memory must not grow from the first runs to the last.
//
// PLC_SOAK_CYCLES sets the number of runs (default 1000, 100 under the
// sanitizers); the "soak" label selects this suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conveyor_plc.h"
#include "reliability/reliability_support.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

using reliability::sanitized;

int cycles_wanted() {
    if (const char *s = std::getenv("PLC_SOAK_CYCLES")) return std::max(1, std::atoi(s));
    return sanitized ? 100 : 1000;
}

size_t count_entries(const char *dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A log message that names its writer and its sequence number and repeats a
// byte derived from both, so that a reader can tell a whole message from one
// mixed with another.
std::string message_of(int writer, uint32_t seq, size_t size) {
    char head[32];
    const int n = std::snprintf(head, sizeof head, "w%d:%u:", writer, seq);
    std::string m(head, static_cast<size_t>(n));
    m.resize(std::max(size, m.size()), static_cast<char>('a' + (writer * 7 + seq) % 26));
    return m;
}
bool well_formed(const char *buf, uint32_t size) {
    int writer = 0;
    unsigned seq = 0;
    int used = 0;
    const std::string s(buf, size);
    if (std::sscanf(s.c_str(), "w%d:%u:%n", &writer, &seq, &used) != 2 || used == 0) return true;  // not ours
    return s == message_of(writer, seq, size);
}

struct background {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0}, read{0}, mixed{0};
    std::vector<std::thread> threads;

    void start() {
        for (int w = 0; w < 2; ++w) {
            threads.emplace_back([this, w] {
                std::mt19937 rng(static_cast<unsigned>(w + 1));
                for (uint32_t seq = 0; !stop.load(); ++seq) {
                    const std::string m = message_of(w, seq, 12 + rng() % 300);
                    LogMessage(static_cast<uint8_t>(2 + w), m.data(), static_cast<uint32_t>(m.size()));
                    written.fetch_add(1);
                    if (seq % 8 == 0) std::this_thread::sleep_for(milliseconds(1));
                }
            });
        }
        threads.emplace_back([this] {
            static char buf[16384];
            while (!stop.load()) {
                for (uint8_t level = 0; level < 4; ++level) {
                    const uint32_t count = GetLogCount(level);
                    for (uint32_t back = 1; back <= 16 && back <= count; ++back) {
                        uint32_t tick = 0, sec = 0, nsec = 0;
                        const uint32_t n = GetLogMessage(level, count - back, buf, sizeof buf, &tick, &sec, &nsec);
                        if (n == 0) continue;
                        read.fetch_add(1);
                        if (!well_formed(buf, n)) mixed.fetch_add(1);
                    }
                }
                std::this_thread::sleep_for(milliseconds(1));
            }
        });
    }
    void finish() {
        stop.store(true);
        for (auto &t : threads) t.join();
        threads.clear();
    }
};

// One run's host threads.
struct run_threads {
    std::atomic<bool> stopping{false};
    std::atomic<bool> debug_done{false}, python_done{false}, registrar_done{false};
    std::atomic<uint32_t> traces{0}, bad_traces{0};
    std::thread debug, python, registrar;

    void start(unsigned seed) {
        debug = std::thread([this] {
            for (;;) {
                uint32_t tick = 0, size = 0;
                void *buffer = nullptr;
                if (GetDebugData(&tick, &size, &buffer) != 0) break;
                if (size >= PLC_TRACE_BUFFER_SIZE || (size != 0 && buffer != trace_buffer)) bad_traces.fetch_add(1);
                if (size != 0) traces.fetch_add(1);
                FreeDebugData();
                if (stopping.load() && size == 0) break;
            }
            debug_done.store(true);
        });
        python = std::thread([this] {
            const char *answer = nullptr;
            for (;;) {
                void *id = nullptr;
                const char *request = PythonIterator(answer, &id);
                if (request == nullptr) break;
                answer = "None";
            }
            python_done.store(true);
        });
        registrar = std::thread([this, seed] {
            std::mt19937 rng(seed);
            static const uint8_t on[8] = {1, 0, 0, 0, 0, 0, 0, 0};
            while (!stopping.load()) {
                suspendDebug(0);
                ResetDebugVariables();
                for (int i = 0, n = 1 + static_cast<int>(rng() % 12); i < n; ++i) {
                    const uint32_t idx = rng() % 44;
                    // Inputs forced on now and then (idx 0-15 are BOOL inputs).
                    RegisterDebugVariable(idx, idx < 16 && rng() % 3 == 0 ? const_cast<uint8_t *>(on) : nullptr);
                }
                resumeDebug();
                std::this_thread::sleep_for(milliseconds(1 + rng() % 4));
            }
            registrar_done.store(true);
        });
    }
};

bool wait_for(const std::atomic<bool> &flag, milliseconds limit) {
    const auto end = clock_type::now() + limit;
    while (!flag.load()) {
        if (clock_type::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

TEST(Soak, StartStopCyclesWithEveryHostThreadAtWork) {
    const int cycles = cycles_wanted();
    const int warm_up = std::min(50, cycles / 2);
    background bg;
    bg.start();
    std::mt19937 rng(12345);

    size_t threads0 = 0, fds0 = 0, rss0 = 0;
    double slowest_stop_ms = 0;
    uint64_t traces = 0;
    for (int c = 0; c < cycles; ++c) {
        if (c == warm_up) {
            threads0 = count_entries("/proc/self/task");
            fds0 = count_entries("/proc/self/fd");
            rss0 = resident_bytes();
        }
        ASSERT_EQ(startPLC(0, nullptr), 0) << "run " << c;
        run_threads run;
        run.start(static_cast<unsigned>(c));
        std::this_thread::sleep_for(milliseconds(rng() % 31));

        // The registrar is a host thread of the control side: it ends before
        // the stop, as a host's configuration does.
        run.stopping.store(true);
        run.registrar.join();

        const auto t0 = clock_type::now();
        stopPLC();
        const double stop_ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
        slowest_stop_ms = std::max(slowest_stop_ms, stop_ms);
        EXPECT_LT(stop_ms, 1000.0) << "run " << c << ": stopPLC took " << stop_ms << " ms";

        // Both waiting threads are woken by the stop itself.
        const bool debug_woke = wait_for(run.debug_done, milliseconds(1000));
        const bool python_woke = wait_for(run.python_done, milliseconds(1000));
        if (!debug_woke || !python_woke) {
            ADD_FAILURE() << "run " << c << ": after the stop the " << (debug_woke ? "Python" : "debug")
                          << " thread still waits";
            std::fflush(stdout);
            std::abort();  // a blocked thread cannot be joined
        }
        run.debug.join();
        run.python.join();
        EXPECT_EQ(run.bad_traces.load(), 0u) << "run " << c;
        traces += run.traces.load();
        if (HasFailure()) break;
    }
    const size_t threads1 = count_entries("/proc/self/task");
    const size_t fds1 = count_entries("/proc/self/fd");
    const size_t rss1 = resident_bytes();
    bg.finish();

    std::printf("soak: %d start/stop cycles, %llu traces, %llu log messages written, %llu read; slowest stop %.1f ms; "
                "threads %zu -> %zu, fds %zu -> %zu, resident %zu -> %zu KiB\n",
                cycles, static_cast<unsigned long long>(traces), static_cast<unsigned long long>(bg.written.load()),
                static_cast<unsigned long long>(bg.read.load()), slowest_stop_ms, threads0, threads1, fds0, fds1,
                rss0 / 1024, rss1 / 1024);
    EXPECT_EQ(bg.mixed.load(), 0u) << "log messages read back mixed";
    EXPECT_GT(bg.read.load(), 0u);
    EXPECT_EQ(threads1, threads0) << "threads left behind by the runs";
    EXPECT_EQ(fds1, fds0) << "file descriptors left open by the runs";
    if (!sanitized) {
        // Room for the allocator's own caches; a leak of a page per run shows.
        EXPECT_LT(rss1, rss0 + (8u << 20)) << "resident memory grew";
    }
}

}  // namespace
