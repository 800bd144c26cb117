// task_stats.cpp - the task monitor's figures and the watchdog.
//
// One writer, the scan thread (and startPLC before it runs), many readers.
// The writer marks an update by making the sequence counter odd, stores the
// figures, and makes it even again; every figure is an atomic cell, stored
// with release and loaded with acquire, so a reader that saw any figure of
// an update also sees the counter moved past its first reading and copies
// again. On x86 all of this compiles to plain moves: the update costs the
// stores it makes and nothing more.
//
// A reset requested by a host thread is a number the scan thread compares
// with the last one it applied: it applies it at the end of its next cycle,
// and until then a reader that sees the request pending reports zeros.
#include "runtime/task_stats.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "runtime/diagnostics.h"
#include "runtime/plc_runtime.h"

namespace plc::task_stats {
namespace {

constexpr auto rel = std::memory_order_release;
constexpr auto acq = std::memory_order_acquire;
constexpr auto rlx = std::memory_order_relaxed;

static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// The record is laid out without padding on every platform.
static_assert(sizeof(plc_task_series) == 48 + 4 * PLC_TASK_STATS_BUCKETS);
static_assert(offsetof(plc_task_stats, rt_priority) == 56);
static_assert(offsetof(plc_task_stats, lateness) == 72);
static_assert(offsetof(plc_task_stats, execution) == 72 + sizeof(plc_task_series));
static_assert(sizeof(plc_task_stats) == 72 + 2 * sizeof(plc_task_series));

template <class T>
void bump(std::atomic<T> &cell, T by = 1) {
    cell.store(cell.load(rlx) + by, rel);  // one writer: no read-modify-write needed
}

struct series_cells {
    std::atomic<uint64_t> count;
    std::atomic<int64_t> min, max, last, sum;
    std::atomic<uint32_t> histogram[bucket_count];

    void add(int64_t v) {
        const uint64_t n = count.load(rlx);
        if (n == 0 || v < min.load(rlx)) min.store(v, rel);
        if (n == 0 || v > max.load(rlx)) max.store(v, rel);
        last.store(v, rel);
        bump(sum, v);
        bump(histogram[bucket_of(v)], 1u);
        count.store(n + 1, rel);
    }

    void clear() {
        count.store(0, rel);
        min.store(0, rel);
        max.store(0, rel);
        last.store(0, rel);
        sum.store(0, rel);
        for (auto &h : histogram) h.store(0, rel);
    }

    void copy_to(plc_task_series &out) const {
        out.count = count.load(acq);
        out.min_ns = min.load(acq);
        out.max_ns = max.load(acq);
        out.last_ns = last.load(acq);
        out.sum_ns = sum.load(acq);
        for (int i = 0; i < bucket_count; ++i) out.histogram[i] = histogram[i].load(acq);
    }
};

struct state {
    // ---- published: written under seq by the one writer, read by anyone
    std::atomic<uint32_t> seq;
    std::atomic<uint32_t> resets_applied;
    // (written by set_schedule alone, outside the sequence)
    std::atomic<uint64_t> period_ns;
    std::atomic<uint64_t> missed_ticks;
    std::atomic<uint64_t> watchdog_threshold_ns;
    std::atomic<uint64_t> watchdog_cycles;
    std::atomic<uint64_t> watchdog_episodes;
    std::atomic<int32_t> rt_priority;
    std::atomic<int32_t> cpu;
    std::atomic<uint32_t> flags;
    series_cells lateness;
    series_cells execution;

    // ---- requests from host threads
    std::atomic<uint32_t> resets_requested;

    // ---- the schedule, handed from the arming thread to the scan thread
    std::atomic<uint32_t> schedule_seq;  // odd while being written
    std::atomic<int64_t> schedule_first;
    std::atomic<int64_t> schedule_period;

    // ---- the scan thread's own
    uint32_t schedule_seen;  // schedule_seq of the schedule in use
    int64_t first_ns;        // that schedule
    int64_t period;
    uint64_t next_slot;      // the first slot not yet served
    bool open;               // between cycle_begin and cycle_end
    int64_t began_ns;
    int64_t cycle_lateness;
    uint64_t cycle_missed;
    bool in_episode;         // the previous cycle was over the threshold
};

state st;

class write_section {
public:
    write_section() : s_(st.seq.load(rlx)) { st.seq.store(s_ + 1, rel); }
    ~write_section() { st.seq.store(s_ + 2, rel); }
    write_section(const write_section &) = delete;
    write_section &operator=(const write_section &) = delete;

private:
    uint32_t s_;
};

// Inside a write section: every figure to zero.
void clear_figures() {
    st.missed_ticks.store(0, rel);
    st.watchdog_cycles.store(0, rel);
    st.watchdog_episodes.store(0, rel);
    st.lateness.clear();
    st.execution.clear();
}

// Takes a newly armed schedule, when one was published and is not being
// written just now (then the next cycle takes it: the scan thread never
// waits for the arming thread).
void take_schedule() {
    const uint32_t s1 = st.schedule_seq.load(acq);
    if (s1 == st.schedule_seen || (s1 & 1) != 0) return;
    const int64_t first = st.schedule_first.load(acq);
    const int64_t period = st.schedule_period.load(acq);
    if (st.schedule_seq.load(rlx) != s1) return;
    st.schedule_seen = s1;
    st.first_ns = first;
    st.period = period;
    st.next_slot = 0;
}

char *append(char *p, const char *text) {
    while (*text != '\0') *p++ = *text++;
    return p;
}

char *append_number(char *p, uint64_t v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

// The watchdog's message, formatted here without the C library (which the
// scan thread does not call for this) into the caller's buffer.
void log_overrun(int64_t exec_ns, uint64_t threshold_ns) {
    char text[160];
    char *p = text;
    p = append(p, "watchdog: scan cycle ran ");
    p = append_number(p, static_cast<uint64_t>(exec_ns) / 1000);
    p = append(p, " us, over the threshold of ");
    p = append_number(p, threshold_ns / 1000);
    p = append(p, " us (tick ");
    p = append_number(p, plc::tick());
    p = append(p, ")");
    plc::diagnostics::report(plc::diagnostics::sink::log, 0, text, static_cast<uint32_t>(p - text));
}

}  // namespace

void start(int64_t watchdog_threshold_ns) {
    {
        write_section w;
        clear_figures();
        st.resets_applied.store(st.resets_requested.load(acq), rel);
        st.watchdog_threshold_ns.store(static_cast<uint64_t>(watchdog_threshold_ns > 0 ? watchdog_threshold_ns : 1),
                                       rel);
        st.rt_priority.store(0, rel);
        st.cpu.store(-1, rel);
        st.flags.store(0, rel);
    }
    st.open = false;
    st.in_episode = false;
    st.cycle_missed = 0;
}

void set_schedule(int64_t first_expiry_ns, int64_t period_ns) {
    uint32_t s = st.schedule_seq.load(rlx);
    for (;;) {
        if ((s & 1) == 0 && st.schedule_seq.compare_exchange_weak(s, s + 1, acq, rlx)) break;
        plat::thread_yield();
        s = st.schedule_seq.load(rlx);
    }
    st.schedule_first.store(first_expiry_ns, rel);
    st.schedule_period.store(period_ns, rel);
    st.schedule_seq.store(s + 2, rel);
    // One word on its own, not tied to the other figures: it needs no
    // write section (whose one writer is the scan thread).
    st.period_ns.store(static_cast<uint64_t>(period_ns), rel);
}

void set_setup(int32_t rt_priority, int32_t cpu, uint32_t flags) {
    write_section w;
    st.rt_priority.store(rt_priority, rel);
    st.cpu.store(cpu, rel);
    st.flags.store(flags, rel);
}

void cycle_begin(int64_t now_ns) {
    take_schedule();
    st.open = true;
    st.began_ns = now_ns;
    st.cycle_missed = 0;
    if (st.period <= 0) {
        st.cycle_lateness = 0;
        return;
    }
    uint64_t slot = st.next_slot;
    const int64_t due = st.first_ns + static_cast<int64_t>(slot) * st.period;
    if (now_ns - due >= st.period) {
        // Overslept: the latest slot due is the one served, the ones between
        // were collapsed into it. Division only on this rare path.
        slot = static_cast<uint64_t>((now_ns - st.first_ns) / st.period);
        st.cycle_missed = slot - st.next_slot;
    }
    st.cycle_lateness = now_ns - (st.first_ns + static_cast<int64_t>(slot) * st.period);
    st.next_slot = slot + 1;
}

void cycle_end(int64_t now_ns) {
    if (!st.open) return;
    st.open = false;
    const int64_t exec = now_ns - st.began_ns;
    const uint64_t threshold = st.watchdog_threshold_ns.load(rlx);
    const bool over = exec > 0 && static_cast<uint64_t>(exec) > threshold;
    const bool new_episode = over && !st.in_episode;
    st.in_episode = over;
    {
        write_section w;
        const uint32_t requested = st.resets_requested.load(acq);
        if (requested != st.resets_applied.load(rlx)) {
            clear_figures();
            st.resets_applied.store(requested, rel);
        }
        if (st.cycle_missed != 0) bump(st.missed_ticks, st.cycle_missed);
        if (over) bump(st.watchdog_cycles, uint64_t{1});
        if (new_episode) bump(st.watchdog_episodes, uint64_t{1});
        st.lateness.add(st.cycle_lateness);
        st.execution.add(exec);
    }
    if (new_episode) log_overrun(exec, threshold);
}

int64_t quantile_ns(const plc_task_series &series, double q) {
    if (series.count == 0) return 0;
    if (q < 0) q = 0;
    if (q > 1) q = 1;
    // The rank (1-based) of the wanted cycle, rounded up.
    auto rank = static_cast<uint64_t>(q * static_cast<double>(series.count));
    if (static_cast<double>(rank) < q * static_cast<double>(series.count) || rank == 0) ++rank;
    uint64_t seen = 0;
    for (int i = 0; i < bucket_count; ++i) {
        seen += series.histogram[i];
        if (seen >= rank) {
            const int64_t upper = i + 1 < bucket_count ? bucket_floor(i + 1) : series.max_ns;
            if (upper > series.max_ns) return series.max_ns;
            if (upper < series.min_ns) return series.min_ns;
            return upper;
        }
    }
    return series.max_ns;
}

}  // namespace plc::task_stats

using namespace plc::task_stats;

extern "C" {

int plc_get_task_stats(plc_task_stats *out, uint32_t size) {
    if (out == nullptr || size < 8) return -1;
    plc_task_stats copy;
    for (;;) {
        const uint32_t requested = st.resets_requested.load(acq);
        const uint32_t s1 = st.seq.load(acq);
        if ((s1 & 1) != 0) {
            plat::thread_yield();
            continue;
        }
        std::memset(&copy, 0, sizeof copy);
        copy.period_ns = st.period_ns.load(acq);
        copy.missed_ticks = st.missed_ticks.load(acq);
        copy.watchdog_threshold_ns = st.watchdog_threshold_ns.load(acq);
        copy.watchdog_cycles = st.watchdog_cycles.load(acq);
        copy.watchdog_episodes = st.watchdog_episodes.load(acq);
        copy.rt_priority = st.rt_priority.load(acq);
        copy.cpu = st.cpu.load(acq);
        copy.flags = st.flags.load(acq);
        st.lateness.copy_to(copy.lateness);
        st.execution.copy_to(copy.execution);
        const uint32_t applied = st.resets_applied.load(acq);
        if (st.seq.load(rlx) != s1) continue;
        if (applied != requested) {
            // A reset is pending: the figures are as good as zero.
            copy.missed_ticks = copy.watchdog_cycles = copy.watchdog_episodes = 0;
            std::memset(&copy.lateness, 0, sizeof copy.lateness);
            std::memset(&copy.execution, 0, sizeof copy.execution);
        }
        break;
    }
    for (plc_task_series *s : {&copy.lateness, &copy.execution}) {
        s->mean_ns = s->count != 0 ? s->sum_ns / static_cast<int64_t>(s->count) : 0;
    }
    static_assert(plat::object_table_size == PLC_OBJECT_TABLE_SIZE);
    copy.objects_open = static_cast<uint32_t>(plat::objects_open());
    const uint32_t filled = size < sizeof copy ? size : static_cast<uint32_t>(sizeof copy);
    copy.size = filled;
    copy.version = PLC_TASK_STATS_VERSION;
    std::memcpy(out, &copy, filled);
    return 0;
}

void plc_reset_task_stats(void) { st.resets_requested.fetch_add(1, std::memory_order_acq_rel); }

}  // extern "C"
