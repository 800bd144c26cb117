// plc_link.h - the service's side of the library: it starts and stops the
// scan, keeps the latest traced values of the conveyor's points, forces
// inputs on request, and copies the library's log to standard error.
//
// The library runs the scan on its own thread; this module adds two host
// threads of its own: the debug thread, blocked in GetDebugData, which
// copies each cycle's trace into a snapshot, and the log thread, which
// polls the log levels. Readers of the snapshot (the Modbus connections)
// never touch the library's cells, so nothing they do can delay a cycle.
#ifndef CONVEYOR_PLCD_PLC_LINK_H
#define CONVEYOR_PLCD_PLC_LINK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "conveyor_plc.h"
#include "service/options.h"

namespace plcd {

// The points the service publishes: INPUT_00..INPUT_15 (debug indices 0 to
// 15) and OUTPUT_00..OUTPUT_14 (debug indices 29 to 43).
constexpr int input_count = 16;
constexpr int output_count = 15;
constexpr uint32_t first_output_index = 29;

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

// The value below which a fraction q of a series' cycles lie, from the
// bucket layout documented with plc_task_stats: the upper bound of the
// bucket that holds that rank, held within the series' min and max.
int64_t quantile_ns(const plc_task_series &series, double q);

// Formats one log line: "2026-12-22T10:15:02.123Z WARNING tick 57: text".
std::string format_log_line(unsigned level, int64_t seconds, int32_t nanoseconds, uint32_t tick,
                            const std::string &text);
const char *level_name(unsigned level);

class PlcLink {
public:
    // Sets PLC_ID, starts the PLC with the options' scheduling arguments,
    // registers the traces and starts the debug and log threads. Returns
    // false with `error` set when the library refuses to start. Call once,
    // from the main thread.
    bool start(const Options &options, std::string &error);

    // Runs the final cycle (stopPLC), joins both threads and copies the last
    // log messages. Idempotent; main thread.
    void stop();

    // The latest traced values; any thread, never blocks on the scan.
    Snapshot snapshot() const;

    // Forces inputs first..first+count-1 to the given values (0 or 1) from
    // the next cycle on. Any thread; waits only for the scan thread to leave
    // its debug section. Returns false when the library refused a
    // registration.
    bool set_inputs(int first, const uint8_t *values, int count);

    // Any thread; never blocks.
    Figures figures() const;

    // Service messages go through the same line format as the library's log.
    void say(unsigned level, const std::string &text);

private:
    bool register_all();  // with registration_mutex_ held
    void debug_loop();
    void log_loop();
    void drain_log();

    mutable std::mutex snapshot_mutex_;
    Snapshot snapshot_;

    mutable std::mutex registration_mutex_;
    bool forced_[input_count] = {};
    uint8_t force_value_[input_count] = {};

    std::mutex log_mutex_;  // one writer of standard error at a time
    uint32_t log_next_[4] = {};

    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    bool started_ = false;
    std::string plc_id_storage_;

    std::thread debug_thread_;
    std::thread log_thread_;
};

}  // namespace plcd

#endif
