// The task monitor: cycle statistics on simulated time (the scan thread's
// calls driven by the test, with times of its choosing), the snapshot under a
// hammering reader, the watchdog, and the start options through startPLC
// with the real scan thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/task_stats.h"
#include "runtime_fixture.h"

namespace {

using runtime_test::eventually;
using runtime_test::Runtime;
namespace ts = plc::task_stats;

// Times in this suite are int64 nanosecond counts, so `5 * ms` is 5000000 and `30 * us` is 30000.
constexpr int64_t us = 1000;
constexpr int64_t ms = 1000000;

// The record is filled with 0xA5 first, so a field the call leaves unwritten shows up as garbage
// instead of a plausible zero. A failed call is reported without ending the test, and the pattern
// is then what the caller gets.
plc_task_stats snapshot() {
    plc_task_stats s;
    std::memset(&s, 0xA5, sizeof s);
    EXPECT_EQ(plc_get_task_stats(&s, sizeof s), 0);
    return s;
}

// The sum is 64 bits wide, so adding up 32-bit buckets cannot wrap before it is compared with the
// series' 64-bit count.
uint64_t histogram_total(const plc_task_series &s) {
    uint64_t n = 0;
    for (uint32_t h : s.histogram) n += h;
    return n;
}

// Level-0 messages logged from number `from` on.
std::vector<std::string> level0_since(uint32_t from) {
    std::vector<std::string> out;
    // The count is read again on each pass, so messages logged while the loop runs are collected
    // too.
    for (uint32_t n = from; n < GetLogCount(0); ++n) {
        char buf[256] = {};
        const uint32_t size = GetLogMessage(0, n, buf, sizeof buf - 1, nullptr, nullptr, nullptr);
        // The length is held to the room in buf, so the string is never built from bytes past it,
        // whatever size the call returns.
        out.emplace_back(buf, std::min<uint32_t>(size, sizeof buf - 1));
    }
    return out;
}

// Those of them about the scan thread's set-up (not the watchdog's).
size_t setup_messages_since(uint32_t from) {
    size_t n = 0;
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    for (const std::string &m : level0_since(from)) n += m.rfind("scan thread:", 0) == 0 ? 1 : 0;
    return n;
}

// ---- histogram buckets ------------------------------------------------------

TEST(TaskStatsBuckets, EdgesAreEightPerOctaveFromOneMicrosecond) {
    struct row {
        int64_t ns;
        int bucket;
    };
    // The rows pin the edges. The octave from 1024 is cut into eight steps of 128 ns, so 1151 is
    // still in bucket 1, 1152 opens bucket 2 and 2047 ends bucket 8. The next octave starts at
    // 2048 with bucket 9. From 2^10 to 2^27 there are 17 octaves, 136 buckets, so 2^27 opens
    // bucket 137, which also takes all larger values. Bucket 0 takes what lies below 1024,
    // negatives included.
    const row table[] = {
        {-5 * us, 0}, {0, 0}, {1023, 0}, {1024, 1}, {1151, 1}, {1152, 2}, {2047, 8}, {2048, 9},
        {20 * us, ts::bucket_of(20 * us)}, {(int64_t{1} << 27) - 1, 136}, {int64_t{1} << 27, 137},
        {int64_t{1} << 40, 137},
    };
    for (const row &r : table) EXPECT_EQ(ts::bucket_of(r.ns), r.bucket) << r.ns;

    // Every value lies within the bounds of its bucket, and the bounds
    // rise through the whole range.
    for (int64_t v = 1000; v < (int64_t{1} << 28); v += v / 7 + 1) {
        const int b = ts::bucket_of(v);
        EXPECT_LE(ts::bucket_floor(b), v);
        // The last bucket has no successor, so only its floor can be checked.
        if (b + 1 < ts::bucket_count) {
            EXPECT_LT(v, ts::bucket_floor(b + 1));
        }
    }
    for (int b = 1; b < ts::bucket_count; ++b) EXPECT_LT(ts::bucket_floor(b - 1), ts::bucket_floor(b)) << b;
}

TEST(TaskStatsBuckets, QuantilesReadTheBucketHoldingTheRank) {
    plc_task_series s{};
    // 90 cycles at 10 us, 9 at 100 us, 1 at 5 ms.
    s.count = 100;
    s.min_ns = 10 * us;
    s.max_ns = 5 * ms;
    s.histogram[ts::bucket_of(10 * us)] = 90;
    s.histogram[ts::bucket_of(100 * us)] = 9;
    s.histogram[ts::bucket_of(5 * ms)] = 1;
    // Rank 50 of 100 falls among the 90 cycles at 10 us. Their bucket spans 9216 to 10240 ns, so
    // its floor would fail the lower bound. The factor 9/8 allows for one bucket width, which is
    // at most an eighth of the bucket's floor.
    const int64_t p50 = ts::quantile_ns(s, 0.5);
    EXPECT_GE(p50, 10 * us);
    EXPECT_LE(p50, 10 * us * 9 / 8 + 1);
    // The first two groups add up to 90 + 9 = 99, so rank 99 is the last one still in the 100 us
    // bucket and the 5 ms outlier must not show.
    const int64_t p99 = ts::quantile_ns(s, 0.99);
    EXPECT_GE(p99, 100 * us);
    EXPECT_LE(p99, 100 * us * 9 / 8 + 1);
    // The 5 ms bucket reaches up to 5242880 ns, so reading its upper edge would report more than
    // was ever measured.
    EXPECT_EQ(ts::quantile_ns(s, 1.0), 5 * ms) << "held at the max";
    // An empty series has no rank to look for and must give 0.
    EXPECT_EQ(ts::quantile_ns(plc_task_series{}, 0.5), 0);
}

// ---- figures on simulated time ------------------------------------------------

// Drives the scan thread's calls itself; no scan thread runs.
class TaskStats : public Runtime {
protected:
    void SetUp() override {
        Runtime::SetUp();
        // The argument is the watchdog threshold, not the period. Both happen to be 20 ms here,
        // but the watchdog test passes 5 ms and keeps the period. The period comes from
        // set_schedule, which follows start.
        ts::start(20 * ms);
        ts::set_schedule(first, period);
    }
    // Runs one whole cycle on made-up times: the begin call carries the lateness, and the end call
    // closes the execution time, exactly `exec` after the start.
    void cycle(int64_t start, int64_t exec) {
        ts::cycle_begin(start);
        ts::cycle_end(start + exec);
    }
    // The ideal start of slot n, counted from 0: due(0) is 1000 ms and due(2) is 1040 ms.
    int64_t due(int n) const { return first + n * period; }

    static constexpr int64_t first = 1000 * ms;
    static constexpr int64_t period = 20 * ms;
};

TEST_F(TaskStats, EachStartIsMatchedToItsOwnSlotAndOversleptSlotsCountAsMissed) {
    struct row {
        int64_t start;
        int64_t exec;
        int64_t lateness;  // expected
        uint64_t missed;   // expected total so far
    };
    const row table[] = {
        {due(0) + 30 * us, 50 * us, 30 * us, 0},
        {due(1) + 5 * us, 40 * us, 5 * us, 0},
        // Overslept slots 2 and 3: measured against slot 4.
        {due(2) + 45 * ms, 60 * us, 5 * ms, 2},
        // The rest of the schedule is not shifted by it.
        {due(5) + 2 * us, 45 * us, 2 * us, 2},
        // A start before its ideal time (a coarse timer) is early, not late.
        {due(6) - 300 * us, 55 * us, -300 * us, 2},
        {due(7) + 12 * us, 35 * us, 12 * us, 2},
    };
    // Checked after each cycle, so a wrong slot shows at its own row. The third start, at 1085 ms,
    // is 5 ms past slot 4 (1080 ms), which leaves slots 2 and 3 missed. The fifth, at 1119.7 ms,
    // belongs to slot 6 (1120 ms) and is 0.3 ms early, not 19.7 ms late for slot 5, which already
    // had its cycle.
    for (const row &r : table) {
        cycle(r.start, r.exec);
        const plc_task_stats s = snapshot();
        EXPECT_EQ(s.lateness.last_ns, r.lateness) << r.start;
        EXPECT_EQ(s.execution.last_ns, r.exec);
        EXPECT_EQ(s.missed_ticks, r.missed);
    }
    const plc_task_stats s = snapshot();
    EXPECT_EQ(s.size, sizeof s);
    EXPECT_EQ(s.version, uint32_t{PLC_TASK_STATS_VERSION});
    EXPECT_EQ(s.period_ns, uint64_t{20 * ms});
    EXPECT_EQ(s.lateness.count, 6u);
    EXPECT_EQ(s.lateness.min_ns, -300 * us);
    EXPECT_EQ(s.lateness.max_ns, 5 * ms);
    // The early start enters the sum with its sign: 30 + 5 + 5000 + 2 - 300 + 12 = 4749 us, so the
    // mean is 791500 ns.
    EXPECT_EQ(s.lateness.sum_ns, 30 * us + 5 * us + 5 * ms + 2 * us - 300 * us + 12 * us);
    EXPECT_EQ(s.lateness.mean_ns, s.lateness.sum_ns / 6);
    EXPECT_EQ(s.execution.min_ns, 35 * us);
    EXPECT_EQ(s.execution.max_ns, 60 * us);
    // The other five latenesses are all above 1024 ns, so the negative one is alone in bucket 0.
    EXPECT_EQ(s.lateness.histogram[0], 1u) << "the early start";
    EXPECT_EQ(s.lateness.histogram[ts::bucket_of(5 * ms)], 1u);
    EXPECT_EQ(histogram_total(s.lateness), 6u);
    EXPECT_EQ(histogram_total(s.execution), 6u);
    EXPECT_EQ(s.watchdog_cycles, 0u);
}

TEST_F(TaskStats, ANewScheduleCountsSlotsFromItsOwnFirstExpiry) {
    cycle(due(0) + 10 * us, 10 * us);
    cycle(due(1) + 10 * us, 10 * us);
    // Re-armed (as tick alignment does) 7 ms off the old grid.
    const int64_t new_first = due(2) + 7 * ms;
    // Slot numbering starts again at new_first, 1047 ms. Measured on the old grid, the next start
    // would be 7.02 ms late and break the 20 us maximum below. Going from old slot 1 to new slot 0
    // must not count as missed slots either.
    ts::set_schedule(new_first, period);
    cycle(new_first + 20 * us, 10 * us);
    cycle(new_first + period + 3 * us, 10 * us);
    const plc_task_stats s = snapshot();
    EXPECT_EQ(s.lateness.last_ns, 3 * us);
    EXPECT_EQ(s.lateness.max_ns, 20 * us);
    EXPECT_EQ(s.missed_ticks, 0u);
}

TEST_F(TaskStats, ResetOnRequestAndAtStart) {
    cycle(due(0) + 10 * us, 10 * us);
    // This lateness of 900 us is far above the 4 us used after the reset, so a maximum that
    // survived the reset would be noticed.
    cycle(due(1) + 900 * us, 10 * us);
    ASSERT_EQ(snapshot().lateness.count, 2u);

    // Pending until the scan thread's next cycle; reads show zeros at once.
    plc_reset_task_stats();
    plc_task_stats s = snapshot();
    EXPECT_EQ(s.lateness.count, 0u);
    EXPECT_EQ(s.lateness.max_ns, 0);
    EXPECT_EQ(histogram_total(s.lateness), 0u);
    EXPECT_EQ(s.period_ns, uint64_t{20 * ms}) << "set-up fields stay";

    // This cycle carries out the pending reset and is then counted itself, which is why the count
    // is 1 and not 0 or 3.
    cycle(due(2) + 4 * us, 10 * us);
    s = snapshot();
    EXPECT_EQ(s.lateness.count, 1u);
    EXPECT_EQ(s.lateness.max_ns, 4 * us) << "the older cycles are gone";

    // A start clears the figures by itself, with no reset request and no cycle needed.
    ts::start(20 * ms);
    EXPECT_EQ(snapshot().lateness.count, 0u);
    // A reset asked for while nothing runs is settled by the next start.
    plc_reset_task_stats();
    ts::start(20 * ms);
    ts::set_schedule(first, period);
    cycle(due(0) + 4 * us, 10 * us);
    EXPECT_EQ(snapshot().lateness.count, 1u);
}

TEST_F(TaskStats, RecordSizeIsTheCallersAndTooSmallIsRefused) {
    cycle(due(0) + 10 * us, 10 * us);
    // The 16 spare bytes behind the record keep their 0xA5 pattern unless the call writes past the
    // record's own size.
    uint8_t raw[sizeof(plc_task_stats) + 16];
    auto *rec = reinterpret_cast<plc_task_stats *>(raw);

    std::memset(raw, 0xA5, sizeof raw);
    // 8 bytes is the smallest size accepted here. It holds just the size and version fields, so
    // only those two may be read from the record afterwards.
    EXPECT_EQ(plc_get_task_stats(rec, 8), 0);
    EXPECT_EQ(rec->size, 8u);
    EXPECT_EQ(rec->version, uint32_t{PLC_TASK_STATS_VERSION});
    EXPECT_EQ(raw[8], 0xA5) << "nothing beyond the caller's size";

    std::memset(raw, 0xA5, sizeof raw);
    EXPECT_EQ(plc_get_task_stats(rec, sizeof raw), 0);
    EXPECT_EQ(rec->size, sizeof(plc_task_stats)) << "a longer record gets the library's";
    // The excess of a longer record is left as it was, not zeroed, so a caller must go by the
    // returned size to know what was filled in.
    EXPECT_EQ(raw[sizeof(plc_task_stats)], 0xA5);

    std::memset(raw, 0xA5, sizeof raw);
    // One byte below the minimum is refused, and the buffer stays untouched.
    EXPECT_EQ(plc_get_task_stats(rec, 7), -1);
    EXPECT_EQ(raw[0], 0xA5);
    EXPECT_EQ(plc_get_task_stats(nullptr, sizeof raw), -1);
}

TEST_F(TaskStats, WatchdogLogsOneMessagePerEpisodeWithTheMeasuredTime) {
    ts::start(5 * ms);
    ts::set_schedule(first, period);
    // Taken after the start, so only messages from the cycles below are looked at.
    const uint32_t logged = GetLogCount(0);
    // With the threshold at 5 ms, the cycles of 7, 9 and 6 ms form one episode, which the 2 ms
    // cycle ends. The 5 ms cycle is at the threshold and opens none. The 12 ms cycle is the second
    // episode. That makes four cycles over the threshold and two messages.
    const int64_t exec[] = {1 * ms, 7 * ms, 9 * ms, 6 * ms, 2 * ms, 5 * ms, 12 * ms, 1 * ms};
    int n = 0;
    for (int64_t e : exec) {
        // A long cycle pushes the next start late; the slot is its own.
        cycle(due(n) + 10 * us, e);
        ++n;
    }
    const plc_task_stats s = snapshot();
    EXPECT_EQ(s.watchdog_threshold_ns, uint64_t{5 * ms});
    EXPECT_EQ(s.watchdog_cycles, 4u) << "at the threshold is not over it";
    EXPECT_EQ(s.watchdog_episodes, 2u);
    const std::vector<std::string> messages = level0_since(logged);
    ASSERT_EQ(messages.size(), 2u);
    // The message carries the time of the cycle that opened the episode, 7 ms, not the episode's
    // longest, 9 ms. The compared text stops before the tick number.
    EXPECT_EQ(messages[0].rfind("watchdog: scan cycle ran 7000 us, over the threshold of 5000 us (tick ", 0), 0u)
        << messages[0];
    EXPECT_EQ(messages[1].rfind("watchdog: scan cycle ran 12000 us, over the threshold of 5000 us", 0), 0u)
        << messages[1];
}

// ---- snapshots while the figures change --------------------------------------

// What every snapshot must satisfy, whenever it was taken.
void expect_consistent(const plc_task_stats &s) {
    for (const plc_task_series *series : {&s.lateness, &s.execution}) {
        ASSERT_EQ(histogram_total(*series), series->count);
        // Without a cycle there is no order to expect between minimum, last, mean and maximum.
        if (series->count == 0) continue;
        ASSERT_LE(series->min_ns, series->last_ns);
        ASSERT_LE(series->last_ns, series->max_ns);
        ASSERT_LE(series->min_ns, series->mean_ns);
        ASSERT_LE(series->mean_ns, series->max_ns);
    }
    // A cycle enters both series together. A snapshot taken between its begin and its end must not
    // show a lateness whose execution time is still to come.
    ASSERT_EQ(s.lateness.count, s.execution.count);
}

TEST_F(TaskStats, SnapshotIsNeverTornByAWriterAtFullSpeed) {
    // A writer updating as fast as it can, with values that change every
    // cycle, and a reader taking snapshots meanwhile.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int n = 0; n < 200000 && !done.load(std::memory_order_relaxed); ++n) {
            // Lateness runs from 0 to 96 us and execution from 10 to 130 us, in cycles of 97 and
            // 13, so a pair repeats only after 1261 cycles. All of it stays far below the 20 ms
            // watchdog threshold.
            const int64_t late = (n % 97) * us;
            cycle(due(n) + late, (n % 13 + 1) * 10 * us);
            // Resets are mixed in, at n = 0 as well, so snapshots also meet figures that are just
            // being cleared.
            if (n % 5000 == 0) plc_reset_task_stats();
        }
        done.store(true);
    });
    int snapshots = 0;
    while (!done.load()) {
        expect_consistent(snapshot());
        if (::testing::Test::HasFatalFailure()) break;
        ++snapshots;
    }
    // Needed when the loop was left on a failure: it tells the writer to stop early. The join must
    // follow on every path, because destroying a joinable std::thread ends the process.
    done.store(true);
    writer.join();
    // Guards against a run in which the writer finished before a single snapshot was checked.
    EXPECT_GT(snapshots, 0);
}

// ---- the real scan thread, through the exports ------------------------------

class TaskMonitor : public Runtime {
protected:
    // Starts the runtime with a main-style argument list. The strings are moved into the member
    // before their addresses are taken, because short strings may live inside the string objects.
    // As members, both vectors keep the pointers valid after the call, until the next start. The
    // closing null is not part of the count.
    int start(std::vector<std::string> args) {
        args_ = std::move(args);
        argv_.clear();
        for (std::string &a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        return startPLC(static_cast<int>(args_.size()), argv_.data());
    }

private:
    std::vector<std::string> args_;
    std::vector<char *> argv_;
};

TEST_F(TaskMonitor, TimerCyclesAreMeasuredButNotTheFinalCycleAndStartResets) {
    common_ticktime__ = 2 * ms;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Taken before the start, so the run's first cycle is included. The run counter is not
        // reset between rounds, hence the differences.
        const uint32_t before = test_config::runs();
        ASSERT_EQ(startPLC(0, nullptr), 0);
        ASSERT_TRUE(eventually([before] { return test_config::runs() - before >= 5; }));
        ASSERT_EQ(stopPLC(), 1);
        const plc_task_stats s = snapshot();
        // stopPLC runs one last cycle that the timer did not trigger. The scan counter includes it
        // and the statistics do not, hence the 1. In the second round the equality also fails if
        // the first round's figures were kept.
        EXPECT_EQ(s.lateness.count, test_config::runs() - before - 1) << "every cycle but the final one";
        EXPECT_EQ(s.execution.count, s.lateness.count);
        EXPECT_EQ(s.period_ns, uint64_t{2 * ms});
        EXPECT_EQ(s.watchdog_threshold_ns, uint64_t{2 * ms}) << "the period by default";
#ifndef _WIN32
        EXPECT_GE(s.lateness.min_ns, 0) << "a POSIX timer never expires early";
        EXPECT_NE(s.flags & PLC_TASK_TIMER_SLACK, 0u);
#endif
        expect_consistent(s);
    }
}

TEST_F(TaskMonitor, SnapshotsTakenWhileTheScanRunsAreConsistent) {
    common_ticktime__ = 1 * ms;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    std::atomic<bool> stop{false};
    std::thread resetter([&] {
        while (!stop.load()) {
            plc_reset_task_stats();
            // At a 1 ms period this leaves roughly seven cycles between resets, so snapshots see
            // both fresh and filled series.
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });
    const uint32_t before = test_config::runs();
    while (test_config::runs() - before < 50) {
        expect_consistent(snapshot());
        // Leaves the loop rather than the test, so the resetter is still joined and the runtime
        // stopped.
        if (HasFatalFailure()) break;
    }
    stop.store(true);
    resetter.join();
    EXPECT_EQ(stopPLC(), 1);
}

// What a scan cycle sees of its own thread's scheduling.
std::atomic<int> seen_priority{-1};
std::atomic<int> seen_cpu{-2};
std::atomic<int64_t> seen_slack{-2};
// Installed as the body of the scan cycle, so the "current thread" it asks about is the scan
// thread.
void observe_scheduling() {
    const plat::thread_settings t = plat::current_thread_settings();
    seen_priority.store(t.rt_priority);
    seen_cpu.store(t.cpu);
    seen_slack.store(t.timer_slack_ns);
}

TEST_F(TaskMonitor, OptionsSetTheScanThreadsSchedulingAndWatchdog) {
    // The variable outlives each test, so a value left by an earlier one would end the wait below
    // before this run's first cycle.
    seen_priority.store(-1);
    test_config::set_run(observe_scheduling);
    const uint32_t logged = GetLogCount(0);
    // A CPU this process may run on: a cpuset or an affinity mask (taskset,
    // a container) need not hold CPU 0.
    const int cpu = plat::lowest_usable_cpu();
    ASSERT_GE(cpu, 0);
    const std::string cpu_option = "--plc-cpu=" + std::to_string(cpu);
    ASSERT_EQ(start({"host", "--plc-rt-priority=10", cpu_option, "--plc-watchdog-us=300"}), 0);
    // The priority is the first of the three values stored, so this wait can end before the other
    // two are written. They are read only after stopPLC.
    ASSERT_TRUE(eventually([] { return seen_priority.load() != -1; }));
    ASSERT_EQ(stopPLC(), 1);
    const plc_task_stats s = snapshot();
    EXPECT_EQ(s.watchdog_threshold_ns, 300000u);
#ifdef _WIN32
    EXPECT_EQ(s.rt_priority, 10);
    EXPECT_NE(s.flags & PLC_TASK_REALTIME, 0u);
    EXPECT_EQ(setup_messages_since(logged), 0u);
#else
    EXPECT_EQ(seen_cpu.load(), cpu);
    EXPECT_EQ(s.cpu, cpu);
    EXPECT_NE(s.flags & PLC_TASK_CPU_BOUND, 0u);
    // 1 ns as set; a kernel may give real-time threads no slack at all.
    EXPECT_GE(seen_slack.load(), 0);
    EXPECT_LE(seen_slack.load(), 1);
    // Both outcomes are valid, depending on the rights of the test process. The flag decides which
    // set of expectations applies.
    if (s.flags & PLC_TASK_RT_DENIED) {
        // Not root here: the scan ran at normal priority, and said so once.
        EXPECT_EQ(seen_priority.load(), 0);
        EXPECT_EQ(setup_messages_since(logged), 1u);
    } else {
        EXPECT_EQ(seen_priority.load(), 10) << "SCHED_FIFO at the asked priority";
        EXPECT_EQ(s.rt_priority, 10);
        EXPECT_NE(s.flags & PLC_TASK_REALTIME, 0u);
        EXPECT_TRUE(level0_since(logged).empty());
    }
#endif
}

TEST_F(TaskMonitor, LockMemoryWhenAsked) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory is too large to lock";
#else
    const uint32_t logged = GetLogCount(0);
    ASSERT_EQ(start({"--plc-lock-memory"}), 0);
    const uint32_t before = test_config::runs();
    ASSERT_TRUE(eventually([before] { return test_config::runs() - before >= 1; }));
    ASSERT_EQ(stopPLC(), 1);
    const plc_task_stats s = snapshot();
#ifdef _WIN32
    EXPECT_EQ(s.flags & PLC_TASK_MEMORY_LOCKED, 0u) << "accepted and ignored";
    EXPECT_EQ(setup_messages_since(logged), 0u);
#else
    // Locked, or (without the right to it) one message that says so.
    const bool locked = (s.flags & PLC_TASK_MEMORY_LOCKED) != 0;
    std::vector<std::string> messages = level0_since(logged);
    // The watchdog is on by default at one period, so a slow cycle may log its own message. Those
    // are dropped before counting.
    std::erase_if(messages, [](const std::string &m) { return m.rfind("watchdog:", 0) == 0; });
    // Fatal, because messages[0] is read next when the memory was not locked.
    ASSERT_EQ(messages.size(), locked ? 0u : 1u);
    if (!locked) {
        EXPECT_EQ(messages[0].rfind("cannot lock the process memory", 0), 0u);
    }
#endif
#endif
}

TEST_F(TaskMonitor, WithoutTheRightToRealTimeTheScanRunsAtNormalPriorityAndSaysSoOnce) {
    seen_priority.store(-1);
    test_config::set_run(observe_scheduling);
    // Makes the first request for real-time scheduling fail with error 1, so the fallback is
    // exercised even where the process has the right. The same number must appear in the logged
    // message.
    plat::testing::fail_nth(plat::testing::op::thread_realtime, 1, 1);  // EPERM
    const uint32_t logged = GetLogCount(0);
    ASSERT_EQ(start({"--plc-rt-priority=20"}), 0) << "the start does not fail for it";
    const uint32_t before = test_config::runs();
    ASSERT_TRUE(eventually([before] { return test_config::runs() - before >= 3; }));
    ASSERT_EQ(stopPLC(), 1);
    const plc_task_stats s = snapshot();
    EXPECT_EQ(s.rt_priority, 0);
    EXPECT_EQ(s.flags & PLC_TASK_REALTIME, 0u);
    EXPECT_NE(s.flags & PLC_TASK_RT_DENIED, 0u);
    EXPECT_EQ(seen_priority.load(), 0);
    // Fatal, so that messages[0] exists below once the list is filtered down to the same prefix.
    ASSERT_EQ(setup_messages_since(logged), 1u);
    std::vector<std::string> messages = level0_since(logged);
    std::erase_if(messages, [](const std::string &m) { return m.rfind("scan thread:", 0) != 0; });
    EXPECT_NE(messages[0].find("no right to real-time scheduling"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("(error 1)"), std::string::npos) << messages[0];
}

TEST_F(TaskMonitor, AHostWithoutTheRightGetsTheScanAtNormalPriority) {
    // The real refusal by the system: the host thread that starts the
    // runtime, and so the scan thread it creates, has no right to SCHED_FIFO.
    seen_priority.store(-1);
    test_config::set_run(observe_scheduling);
    const uint32_t logged = GetLogCount(0);
    bool dropped = false;
    int started = -1;
    // The right is dropped on a thread of its own, so the test's thread keeps it for later tests.
    // The lambda uses plain returns and hands its results out through dropped and started, which
    // are read only after the join.
    std::thread host([&] {
        dropped = plat::testing::drop_thread_rights();
        if (!dropped) return;
        started = start({"--plc-rt-priority=10"});
        if (started != 0) return;
        const uint32_t before = test_config::runs();
        // The result is not checked here; the lateness count below shows whether the scan ran.
        eventually([before] { return test_config::runs() - before >= 2; });
        stopPLC();
    });
    host.join();
    if (!dropped) GTEST_SKIP() << "cannot take the right from a thread here (not root, or a permissive RLIMIT_RTPRIO)";
    ASSERT_EQ(started, 0) << "the start does not fail for it";
    const plc_task_stats s = snapshot();
    EXPECT_NE(s.flags & PLC_TASK_RT_DENIED, 0u);
    EXPECT_EQ(s.flags & PLC_TASK_REALTIME, 0u);
    EXPECT_EQ(s.rt_priority, 0);
    EXPECT_EQ(seen_priority.load(), 0);
    EXPECT_GT(s.lateness.count, 0u) << "the scan ran";
    EXPECT_EQ(setup_messages_since(logged), 1u);
}

TEST_F(TaskMonitor, BadOptionsRefuseTheStartBeforeAnythingIsCreated) {
    struct row {
        const char *arg;
        const char *line;
    };
    // The rows cover both ends of the range, an empty value, a missing one, trailing characters, a
    // negative number, exponent notation and a value given to a plain switch. Each line must
    // repeat the argument exactly as given.
    const row table[] = {
        {"--plc-rt-priority=0", "startPLC: --plc-rt-priority takes 1 to 99: --plc-rt-priority=0\n"},
        {"--plc-rt-priority=100", "startPLC: --plc-rt-priority takes 1 to 99: --plc-rt-priority=100\n"},
        {"--plc-rt-priority=", "startPLC: --plc-rt-priority takes 1 to 99: --plc-rt-priority=\n"},
        {"--plc-rt-priority", "startPLC: --plc-rt-priority takes 1 to 99: --plc-rt-priority\n"},
        {"--plc-rt-priority=5x", "startPLC: --plc-rt-priority takes 1 to 99: --plc-rt-priority=5x\n"},
        {"--plc-cpu=-1", "startPLC: --plc-cpu takes a CPU number, 0 to 1023: --plc-cpu=-1\n"},
        {"--plc-watchdog-us=1e3",
         "startPLC: --plc-watchdog-us takes microseconds, 0 to 4000000000: --plc-watchdog-us=1e3\n"},
        {"--plc-lock-memory=1", "startPLC: --plc-lock-memory takes no value: --plc-lock-memory=1\n"},
    };
    const plc_handle sem = debug_sem;
    for (const row &r : table) {
        SCOPED_TRACE(r.arg);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(start({"host", r.arg}), 1);
        // The whole output is compared, so a second message or any other text fails as well.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), r.line);
        EXPECT_EQ(debug_sem, sem) << "nothing created";
        // 0 means there was nothing to stop; after a successful start stopPLC returns 1.
        EXPECT_EQ(stopPLC(), 0);
    }
}

// Level-2 messages logged from number `from` on.
std::vector<std::string> level2_since(uint32_t from) {
    std::vector<std::string> out;
    for (uint32_t n = from; n < GetLogCount(2); ++n) {
        // The buffer is zeroed and its last byte is never offered to the call, so the text ends in
        // a zero even when a message is cut at 255 characters.
        char buf[256] = {};
        GetLogMessage(2, n, buf, sizeof buf - 1, nullptr, nullptr, nullptr);
        out.emplace_back(buf);
    }
    return out;
}

TEST_F(TaskMonitor, AHostsOwnWordsAreLeftAlone) {
    struct row {
        std::vector<std::string> args;
        const char *ignored;  // the one level-2 message, or null for none
    };
    // Only words beginning with "--plc-" belong to the runtime. "--plc", "--plc=1" and
    // "-plc-cpu=1" just miss that prefix and pass without a message. An unknown word that has it
    // is logged but does not stop the start.
    const row table[] = {
        {{"host", "--port", "8080"}, nullptr},
        {{"host", "conveyor"}, nullptr},
        // A host's own flags that look like the runtime's, without its prefix.
        {{"host", "--rt-priority=0", "--cpu=x", "--lock-memory=1", "--watchdog-us=300"}, nullptr},
        {{"--plc", "--plc=1", "-plc-cpu=1"}, nullptr},
        // An option of a newer runtime.
        {{"host", "--plc-turbo=3", "--port"}, "startPLC: unknown option ignored: --plc-turbo=3"},
        {{"--plc-rt-priorty=5"}, "startPLC: unknown option ignored: --plc-rt-priorty=5"},
    };
    for (const row &r : table) {
        SCOPED_TRACE(r.args.back());
        const uint32_t logged = GetLogCount(2);
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(start(r.args), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout().find("startPLC:"), std::string::npos);
        ASSERT_EQ(stopPLC(), 1);
        const std::vector<std::string> messages = level2_since(logged);
        if (r.ignored == nullptr) {
            // messages.front() is evaluated only when the expectation fails, and then the list is
            // not empty.
            EXPECT_TRUE(messages.empty()) << messages.front();
        } else {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0], r.ignored);
        }
        // 300000 ns is what "--watchdog-us=300" would set if it were taken for the runtime's own
        // option.
        EXPECT_NE(snapshot().watchdog_threshold_ns, 300000u) << "none of the host's words applied";
    }
    // A null argument list is accepted even with a count above zero, so the count alone must not
    // lead to reading it.
    ASSERT_EQ(startPLC(3, nullptr), 0);
    ASSERT_EQ(stopPLC(), 1);
}

}  // namespace
