// plc_link.h - the service's one owner of the library. It starts and stops
// the scan, traces every debuggable variable, keeps one force table for
// every front-end (Modbus, HTTP, MQTT, ...), audits every write, holds the
// library's log, and keeps the counters that /metrics and the health checks
// read. Front-ends see only this interface and never each other.
//
// Threads. The library runs the scan on its own thread; the link adds two
// host threads: the debug thread, blocked in GetDebugData, which turns each
// traced cycle into the latest values and a bounded history of per-cycle
// changes, and the log thread, which polls the log levels every 50 ms,
// keeps what they hold and copies it to standard error. Every reader below
// copies under a short lock of the link's own and never touches the
// library's cells, so nothing a front-end does can delay a cycle; a force
// waits only for the scan thread to leave its debug section.
//
// Errors: functions that can fail return a LinkStatus (or false) and, where
// useful, one line of text for the peer; nothing throws, apart from
// std::bad_alloc.
#ifndef CONVEYOR_PLCD_PLC_LINK_H
#define CONVEYOR_PLCD_PLC_LINK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "conveyor_plc.h"
#include "service/iec_text.h"
#include "service/options.h"
#include "service/var_table.h"

namespace plcd {

// The points the Modbus map publishes: INPUT_00..INPUT_15 (debug indices 0
// to 15) and OUTPUT_00..OUTPUT_14 (debug indices 29 to 43).
constexpr int input_count = 16;
constexpr int output_count = 15;
constexpr uint32_t first_output_index = 29;

// Capacities of what the link keeps.
constexpr std::size_t history_changes = 16384;  // change entries in the history ring
constexpr std::size_t log_keep = 200;           // messages held per level

// The Modbus map's view of the last traced cycle.
struct Snapshot {
    bool valid = false;                // false until the first trace arrived
    uint32_t tick = 0;                 // the cycle that the values belong to
    uint32_t traces = 0;               // traces received since start
    uint8_t inputs[input_count] = {};  // forced value where an input is forced
    uint8_t outputs[output_count] = {};
};

// The task figures offered to a SCADA client, from the scan thread's own
// statistics (plc_get_task_stats), times in microseconds.
struct Figures {
    uint32_t cycles = 0;
    uint32_t last_exec_us = 0, max_exec_us = 0;
    uint32_t last_late_us = 0, max_late_us = 0;
    uint32_t missed_ticks = 0;
    uint32_t p99_late_us = 0, p99_exec_us = 0;  // from the histograms, within 12.5 %
};

// Who changes something: the front-end ("modbus", "http", "mqtt",
// "opcua"), the peer's address ("127.0.0.1:5342") and the user, when the
// front-end knows one. Audit lines carry all three; control characters
// are blanked there.
struct Writer {
    std::string frontend;
    std::string peer;
    std::string user;
};

enum class LinkStatus {
    ok,
    unknown_variable,  // no such variable
    not_forceable,     // a variable that the debugger cannot force
    bad_value,         // a value of the wrong size or text for the variable's type
    refused,           // the library refused a registration (every force was then put back)
    stopped,           // the link is not running (not started, or stopping)
    no_cycle,          // a waiting release: done, but no cycle was traced within the time-out
};

// The latest traced values of every variable, with the sequence number of
// the cycle they belong to (see Cycle), the forces in effect and the force
// table's version.
struct Values {
    bool valid = false;           // false until the first trace
    uint64_t seq = 0;             // the last traced cycle's sequence number (0: none yet)
    uint32_t tick = 0;            // that cycle's __tick
    uint32_t first_tick = 0;      // the __tick of the first cycle traced since start
    int64_t time_ns = 0;          // when the link received it, wall clock (ns since 1970)
    std::vector<Value> values;    // one per variable, by debug index
};

// One forced variable.
struct Force {
    uint32_t index = 0;
    Value value;
};

// A released variable that holds another value than before its first
// force (nothing but a force writes the conveyor's inputs, so a released
// input keeps its last value).
struct Held {
    uint32_t index = 0;
    Value value;   // now, as last traced
    Value before;  // the last value traced before its first force
};

// One change in the history: variable `index` took `value` in the cycle.
struct Change {
    uint32_t index = 0;
    Value value;
};

// One traced cycle in which at least one value changed. The first cycle
// after start has every traced variable as a change. Sequence numbers count
// traced cycles from 1, so a reader sees from them whether cycles were
// traced without changes in between (they are not stored).
struct Cycle {
    uint64_t seq = 0;
    uint32_t tick = 0;
    int64_t time_ns = 0;
    std::vector<Change> changes;
};

struct History {
    // True when changes after the reader's sequence number were already
    // overwritten: start again from values() (its seq).
    bool lost = false;
    uint64_t last_seq = 0;      // the newest traced cycle's sequence number
    int64_t last_time_ns = 0;   // when the link received that cycle, wall clock (as Values)
    std::vector<Cycle> cycles;  // oldest first, each with seq > the reader's
};

// One message of the library's log (the service's own and audit lines
// included, which go through LogMessage). `seq` numbers the messages of
// every level together in the order the link read them, from 1.
struct LogRecord {
    uint64_t seq = 0;
    unsigned level = 0;     // 0 CRITICAL, 1 WARNING, 2 INFO, 3 DEBUG
    uint32_t number = 0;    // the library's number within its level
    uint32_t tick = 0;
    int64_t seconds = 0;    // wall-clock stamp of the library
    int32_t nanoseconds = 0;
    std::string text;       // as logged (may hold any byte but NUL)
};

struct LogBatch {
    bool lost = false;      // records after the reader's seq were dropped from the kept window
    uint64_t last_seq = 0;
    std::vector<LogRecord> records;  // oldest first
};

// A named counter or gauge that a front-end keeps in the link, so that
// /metrics and the node's figures read it without the front-end. `name`
// is a metric name ("plcd_modbus_requests_total"), `labels` the text
// between braces in the exposition ("function=\"3\""), or empty.
struct Metric {
    std::string name;
    std::string labels;
    bool gauge = false;
    int64_t value = 0;
};

// Names of the registry's metrics that more than one front-end or /metrics
// use, so that they agree (labels as shown; values of labels are
// [a-z0-9_.:-] only, nothing to escape). Connected clients, one gauge per
// front-end:
constexpr const char *metric_clients = "plcd_clients";      // frontend="modbus"
// Counted by the link: every change of the force table, per front-end, as
// audited.
constexpr const char *metric_writes = "plcd_writes_total";  // frontend="http"

// The link's own counters.
struct LinkCounters {
    uint64_t traces = 0;              // traced cycles received
    uint64_t forces_applied = 0;      // force and release requests that took effect
    uint64_t force_refusals = 0;      // requests refused (bad input or the library)
    uint64_t log_messages[4] = {};    // messages logged per level since start (GetLogCount)
    uint64_t log_overwritten = 0;     // messages the ring overwrote before the link read them
};

// The value below which a fraction q of a series' cycles lie, from the
// bucket layout documented with plc_task_stats: the upper bound of the
// bucket that holds that rank, held within the series' min and max.
int64_t quantile_ns(const plc_task_series &series, double q);

// The smallest value, in ns, of histogram bucket i (0 <= i <
// PLC_TASK_STATS_BUCKETS) of that layout: bucket i holds the cycles from
// task_bucket_floor_ns(i) to just below task_bucket_floor_ns(i + 1), the
// last one everything from 2^27 ns up. For histograms in /metrics.
int64_t task_bucket_floor_ns(int i);

// Formats one log line: "2026-12-22T10:15:02.123Z WARNING tick 57: text".
std::string format_log_line(unsigned level, int64_t seconds, int32_t nanoseconds, uint32_t tick,
                            const std::string &text);
const char *level_name(unsigned level);

class PlcLink {
public:
    // history_capacity: change entries the history ring holds (a test may
    // make it small to see a reader fall behind).
    explicit PlcLink(std::size_t history_capacity = history_changes);
    ~PlcLink();
    PlcLink(const PlcLink &) = delete;
    PlcLink &operator=(const PlcLink &) = delete;

    // Sets PLC_ID, starts the PLC with the options' scheduling arguments,
    // registers the traces of every variable, reads (and copies to standard
    // error) what the library has logged so far, and starts the debug and
    // log threads. Returns false with `error` set when the library refuses
    // to start. Call once, from the main thread.
    bool start(const Options &options, std::string &error);

    // Runs the final cycle (stopPLC), wakes every waiter (wait_cycle,
    // wait_log return at once from then on), joins both threads and copies
    // the last log messages. Idempotent; main thread, after the front-ends
    // have stopped calling in.
    void stop();

    // True between a successful start and stop. Any thread.
    bool running() const;

    // ---- values (any thread; copies under a short lock, never blocks on the scan)

    // The latest traced values of every variable.
    Values values() const;

    // The cycles with changes after sequence number `after` (at most
    // `max_cycles` of them, the oldest first). Never blocks.
    History changes_after(uint64_t after, std::size_t max_cycles = SIZE_MAX) const;

    // Waits until a cycle after `after` has been traced, the timeout passes
    // or the link stops; returns the newest sequence number. Front-end
    // threads; blocks up to `timeout`.
    uint64_t wait_cycle(uint64_t after, std::chrono::milliseconds timeout) const;

    // The tick (__tick) of the cycle the scan thread runs or ran last, read
    // as one word: a force made before this call reaches the cells from the
    // first cycle whose tick comes after it. Any thread; never blocks.
    uint32_t scan_tick() const;

    // The Modbus map's points of the last traced cycle; a forced input reads
    // as its forced value, also before a cycle has applied it.
    Snapshot snapshot() const;

    // ---- forces (any thread; each waits only for the scan thread to leave
    // its debug section; changes reach the cells between two cycles)

    // Forces variable `index` to `value` (the variable's value size). Audited
    // at INFO ("audit: http 127.0.0.1:5342 forced INPUT_05 := TRUE") and
    // counted. `error`, when not null, gets one line on failure.
    LinkStatus force(const Writer &who, uint32_t index, const Value &value, std::string *error = nullptr);

    // Several forces as one change of the table (one registration, one
    // version step, one audit line per variable); all or nothing.
    LinkStatus force_many(const Writer &who, const std::vector<Force> &forces, std::string *error = nullptr);

    // Releases variable `index` (a variable not forced: ok, nothing changes,
    // nothing audited). Releasing leaves the cell as it is until the program
    // writes it, as the library does.
    LinkStatus release(const Writer &who, uint32_t index, std::string *error = nullptr);

    // Releases every force (nothing forced: ok, nothing audited).
    LinkStatus release_all(const Writer &who, std::string *error = nullptr);

    // Releases as above, then waits until a cycle that ran without the
    // force(s) has been traced, so that values() and held() show what the
    // release left. With `restore`, each released variable whose value
    // before its first force is known (and, for release_all, each held
    // one) is first forced back to that value until a cycle has run with
    // it ("audit: ... restored INPUT_05 := FALSE"); `restored`, when not
    // null, gets their indices. Blocks the caller up to twice `timeout`
    // (no_cycle when no cycle was traced in time: the release is made all
    // the same); other writers wait meanwhile, readers do not.
    LinkStatus release(const Writer &who, uint32_t index, bool restore, std::vector<uint32_t> *restored,
                       std::string *error = nullptr, std::chrono::milliseconds timeout = std::chrono::seconds(2));
    LinkStatus release_all(const Writer &who, bool restore, std::vector<uint32_t> *restored,
                           std::string *error = nullptr,
                           std::chrono::milliseconds timeout = std::chrono::seconds(2));

    // The released variables that hold another value than before their
    // first force, by index. A variable's record is kept while it is forced
    // or held, and dropped once it is back at its value from before. A
    // variable forced before the first trace has no such value: never held.
    std::vector<Held> held() const;

    // The forces in effect, by debug index, and the table's version, which
    // steps by one at every change, so that a front-end can tell that
    // another one changed something.
    std::vector<Force> forces(uint64_t *version = nullptr) const;
    uint64_t force_version() const;

    // Modbus coil writes: forces inputs first..first+count-1 to 0 or 1 as
    // one change, from Writer{"modbus", peer}. Returns false when the range
    // is outside the inputs or the library refused a registration.
    bool set_inputs(const Writer &who, int first, const uint8_t *values, int count);
    bool set_inputs(int first, const uint8_t *values, int count);  // peer unknown

    // ---- the log (any thread)

    // The messages held per level, the newest log_keep of each, oldest first.
    std::vector<LogRecord> log_held(unsigned level) const;

    // Every record after sequence number `after`, of all levels, in the
    // order read (at most log_keep * 4 are kept). Never blocks.
    LogBatch log_after(uint64_t after) const;

    // Waits until a record after `after` exists, the timeout passes or the
    // link stops; returns the newest sequence number. Blocks up to `timeout`.
    uint64_t wait_log(uint64_t after, std::chrono::milliseconds timeout) const;

    // A service message at `level` through the library's log (LogMessage),
    // prefixed "service: ", so that every log reader sees it; it reaches
    // standard error with the log thread's next poll, or at once before
    // start and after stop. Any thread.
    void say(unsigned level, const std::string &text);

    // ---- figures and counters (any thread, never block)

    Figures figures() const;

    // The scan thread's statistics (plc_get_task_stats); false before start.
    bool task_stats(plc_task_stats &out) const;

    LinkCounters counters() const;

    // True while the scan's cycles advance: the scan thread's cycle count
    // (plc_get_task_stats) changed within the last ten scan periods, as seen
    // by this call or the log thread's samples (every 50 ms). False before
    // the first cycle and after stop.
    bool cycle_advancing() const;

    // A counter or gauge of the registry, made on first use with value 0.
    // The reference stays valid for the link's lifetime: a front-end looks
    // it up once and then updates it without a lock. A name used once as a
    // counter stays a counter.
    std::atomic<int64_t> &counter(std::string_view name, std::string_view labels = {});
    std::atomic<int64_t> &gauge(std::string_view name, std::string_view labels = {});

    // Every registered counter and gauge, sorted by name then labels.
    std::vector<Metric> metrics() const;

    // The debug thread's work for one trace: reads `size` bytes of traced
    // values (every traced variable, in debug index order) into the latest
    // values and the history, and wakes wait_cycle. Returns false, changing
    // nothing, when the bytes do not hold a whole trace. The debug thread
    // calls it; a benchmark may call it on a link that is not started. Never
    // allocates; holds the values' lock for the comparison only.
    bool ingest_trace(uint32_t tick, const uint8_t *bytes, uint32_t size);

private:
    struct State;
    std::unique_ptr<State> s_;

    LinkStatus apply_forces(const Writer &who, std::map<uint32_t, Value> next,
                            const std::vector<std::string> &what, std::string *error, uint32_t *stamp);
    LinkStatus release_and_wait(const Writer &who, const uint32_t *one, bool restore, bool wait,
                                std::vector<uint32_t> *restored, std::string *error,
                                std::chrono::milliseconds timeout);
    bool wait_traced_after(uint32_t stamp, std::chrono::milliseconds timeout) const;
    bool register_all();  // with the force mutex held
    void debug_loop();
    void log_loop();
    void drain_log();
    void audit(const Writer &who, const std::string &what);
    std::atomic<int64_t> &metric(std::string_view name, std::string_view labels, bool gauge);
};

}  // namespace plcd

#endif
