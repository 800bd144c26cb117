// plc_link.cpp - starting, tracing, forcing and the log pump, through the
// library's exports only.
#include "service/plc_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "conveyor_plc.h"

namespace plcd {
namespace {

constexpr uint32_t trace_size = input_count + output_count;  // one byte per BOOL
constexpr uint32_t log_body_max = 16363;
constexpr auto log_poll = std::chrono::milliseconds(50);

// The scan thread advances __tick; a host reads it as one atomic word.
uint32_t current_tick() { return std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed); }

}  // namespace

const char *level_name(unsigned level) {
    static const char *const names[] = {"CRITICAL", "WARNING", "INFO", "DEBUG"};
    return level < 4 ? names[level] : "LEVEL?";
}

std::string format_log_line(unsigned level, int64_t seconds, int32_t nanoseconds, uint32_t tick,
                            const std::string &text) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    char line_head[96];
    std::snprintf(line_head, sizeof line_head, "%s.%03dZ %s tick %u: ", stamp,
                  static_cast<int>((nanoseconds / 1000000) % 1000), level_name(level), tick);
    std::string line = line_head;
    // One message, one line: control characters would let a message forge
    // further lines in the service's log.
    for (char c : text) {
        if (c == '\0') break;
        line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    }
    return line;
}

bool PlcLink::start(const Options &options, std::string &error) {
    if (!options.plc_id.empty()) {
        plc_id_storage_ = options.plc_id;
        PLC_ID = plc_id_storage_.data();
    }
    std::vector<std::string> args = start_arguments(options);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (startPLC(static_cast<int>(args.size()), argv.data()) != 0) {
        error = "the library refused to start (see its messages above)";
        return false;
    }
    started_ = true;
    {
        std::lock_guard<std::mutex> lock(registration_mutex_);
        if (!register_all()) {
            error = "the library refused the trace registrations";
            stop();
            return false;
        }
    }
    debug_thread_ = std::thread([this] { debug_loop(); });
    log_thread_ = std::thread([this] { log_loop(); });
    return true;
}

void PlcLink::stop() {
    if (!started_) return;
    started_ = false;
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    stopPLC();  // the final cycle and the retain save; wakes the debug thread
    if (debug_thread_.joinable()) debug_thread_.join();
    if (log_thread_.joinable()) log_thread_.join();
    drain_log();
}

Snapshot PlcLink::snapshot() const {
    Snapshot s;
    {
        std::lock_guard<std::mutex> lock(snapshot_mutex_);
        s = snapshot_;
    }
    // A forced input reads back as the value it was forced to, also before
    // the cycle that applies it has been traced.
    std::lock_guard<std::mutex> reg(registration_mutex_);
    for (int i = 0; i < input_count; ++i)
        if (forced_[i]) s.inputs[i] = force_value_[i];
    return s;
}

bool PlcLink::set_inputs(int first, const uint8_t *values, int count) {
    if (first < 0 || count < 0 || first + count > input_count) return false;
    std::lock_guard<std::mutex> lock(registration_mutex_);
    for (int i = 0; i < count; ++i) {
        forced_[first + i] = true;
        force_value_[first + i] = values[i] ? 1 : 0;
    }
    return register_all();
}

bool PlcLink::register_all() {
    // Staged by the library and applied between two cycles.
    suspendDebug(0);
    ResetDebugVariables();
    bool ok = true;
    for (uint32_t i = 0; i < input_count; ++i)
        ok = RegisterDebugVariable(i, forced_[i] ? &force_value_[i] : nullptr) == 0 && ok;
    for (uint32_t i = 0; i < output_count; ++i)
        ok = RegisterDebugVariable(first_output_index + i, nullptr) == 0 && ok;
    resumeDebug();
    return ok;
}

namespace {

// The smallest value of histogram bucket i: bucket 0 from 0, the last from
// 2^27 ns, and eight buckets per octave from 2^10 ns in between.
int64_t bucket_floor(int i) {
    if (i <= 0) return 0;
    if (i >= PLC_TASK_STATS_BUCKETS - 1) return int64_t{1} << 27;
    const int e = 10 + (i - 1) / 8;
    const int s = (i - 1) % 8;
    return static_cast<int64_t>(8 + s) << (e - 3);
}

}  // namespace

int64_t quantile_ns(const plc_task_series &series, double q) {
    if (series.count == 0) return 0;
    uint64_t total = 0;
    for (uint32_t n : series.histogram) total += n;
    if (total == 0) return 0;
    const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total - 1));
    uint64_t seen = 0;
    for (int i = 0; i < PLC_TASK_STATS_BUCKETS; ++i) {
        seen += series.histogram[i];
        if (seen > rank) {
            const int64_t upper = i + 1 < PLC_TASK_STATS_BUCKETS ? bucket_floor(i + 1) : series.max_ns;
            return std::max(series.min_ns, std::min(upper, series.max_ns));
        }
    }
    return series.max_ns;
}

Figures PlcLink::figures() const {
    Figures f;
    plc_task_stats st{};
    if (plc_get_task_stats(&st, sizeof st) != 0) return f;
    auto us = [](int64_t ns) { return static_cast<uint32_t>(ns <= 0 ? 0 : ns / 1000); };
    f.cycles = static_cast<uint32_t>(st.execution.count);
    f.last_exec_us = us(st.execution.last_ns);
    f.max_exec_us = us(st.execution.max_ns);
    f.last_late_us = us(st.lateness.last_ns);
    f.max_late_us = us(st.lateness.max_ns);
    f.missed_ticks = static_cast<uint32_t>(st.missed_ticks);
    f.p99_late_us = us(quantile_ns(st.lateness, 0.99));
    f.p99_exec_us = us(quantile_ns(st.execution, 0.99));
    return f;
}

void PlcLink::debug_loop() {
    for (;;) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        if (GetDebugData(&tick, &size, &buffer) != 0) break;  // stopped
        if (size == trace_size && buffer != nullptr) {
            const auto *bytes = static_cast<const uint8_t *>(buffer);
            std::lock_guard<std::mutex> lock(snapshot_mutex_);
            snapshot_.valid = true;
            snapshot_.tick = tick;
            ++snapshot_.traces;
            for (int i = 0; i < input_count; ++i) snapshot_.inputs[i] = bytes[i] ? 1 : 0;
            for (int i = 0; i < output_count; ++i) snapshot_.outputs[i] = bytes[input_count + i] ? 1 : 0;
        }
        FreeDebugData();
    }
}

void PlcLink::log_loop() {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    while (!stopping_) {
        lock.unlock();
        drain_log();
        lock.lock();
        stop_cv_.wait_for(lock, log_poll, [this] { return stopping_; });
    }
}

void PlcLink::say(unsigned level, const std::string &text) {
    IEC_TIME now{};
    PLC_GetTime(&now);
    const std::string line = format_log_line(level, now.tv_sec, now.tv_nsec, current_tick(), "service: " + text);
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void PlcLink::drain_log() {
    std::vector<char> body(log_body_max + 1);
    std::lock_guard<std::mutex> lock(log_mutex_);
    for (uint8_t level = 0; level < 4; ++level) {
        const uint32_t count = GetLogCount(level);
        uint32_t &next = log_next_[level];
        if (count < next) next = 0;  // the log was reset
        if (count == next) continue;
        // Newest back to the first number the ring no longer holds, then
        // printed oldest first.
        struct Held {
            std::string text;
            uint32_t tick, sec, nsec;
        };
        std::vector<Held> held;
        uint32_t n = count;
        while (n > next) {
            Held h{};
            const uint32_t got = GetLogMessage(level, n - 1, body.data(), log_body_max, &h.tick, &h.sec, &h.nsec);
            if (got == 0) break;
            h.text.assign(body.data(), got < log_body_max ? got : log_body_max);
            held.push_back(std::move(h));
            --n;
        }
        if (n > next) {
            char note[96];
            std::snprintf(note, sizeof note, "service: %u older message(s) of this level were overwritten",
                          n - next);
            IEC_TIME now{};
            PLC_GetTime(&now);
            std::fprintf(stderr, "%s\n", format_log_line(level, now.tv_sec, now.tv_nsec, current_tick(), note).c_str());
        }
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            std::fprintf(stderr, "%s\n",
                         format_log_line(level, static_cast<int32_t>(it->sec), static_cast<int32_t>(it->nsec),
                                         it->tick, it->text)
                             .c_str());
        next = count;
    }
    std::fflush(stderr);
}

}  // namespace plcd
