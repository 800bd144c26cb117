// plc_link.cpp - starting, tracing, the force table, the audit, the log and
// the counters, through the library's exports only.
#include "service/plc_link.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>

namespace plcd {
namespace {

constexpr uint32_t log_body_max = 16363;
constexpr uint32_t log_ring_max = 819;  // no message further back than this is ever held
constexpr auto log_poll = std::chrono::milliseconds(50);
constexpr uint64_t default_period_ns = 20'000'000;
constexpr int64_t advancing_periods = 10;

// The scan thread advances __tick; a host reads it as one atomic word.
uint32_t current_tick() { return std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed); }

int64_t wall_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t mono_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Peer, user and front-end names come from outside: one audit line stays
// one line, whatever they hold.
std::string clean(std::string_view s, std::string_view empty) {
    if (s.empty()) return std::string(empty);
    std::string out;
    for (char c : s) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    return out;
}

const char *status_text(LinkStatus st) {
    switch (st) {
        case LinkStatus::ok: return "ok";
        case LinkStatus::unknown_variable: return "no such variable";
        case LinkStatus::not_forceable: return "the variable cannot be forced";
        case LinkStatus::bad_value: return "the value does not suit the variable";
        case LinkStatus::refused: return "the library refused the force registration";
        case LinkStatus::stopped: return "the PLC is not running";
        case LinkStatus::no_cycle: return "no cycle ran to restore the values";
    }
    return "?";
}

}  // namespace

struct PlcLink::State {
    // Life cycle.
    std::string plc_id_storage;
    std::thread debug_thread, log_thread;
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;         // guarded by stop_mutex
    bool started = false;          // main thread only
    std::atomic<bool> running{false};
    std::mutex say_mutex;          // say's check of `running` and its LogMessage, against stop
    uint64_t period_ns = default_period_ns;

    // The latest values and the history ring, guarded by values_mutex.
    mutable std::mutex values_mutex;
    mutable std::condition_variable values_cv;
    Values latest;
    bool closed = false;           // wakes every wait_cycle once stopping
    struct Entry {
        uint64_t seq;
        uint32_t tick;
        uint32_t index;
        int64_t time_ns;
        Value value;
    };
    std::vector<Entry> ring;       // history_changes entries, oldest at (head - count)
    std::size_t ring_head = 0, ring_count = 0;
    uint64_t evicted_seq = 0;      // the newest cycle some change of which was overwritten
    std::vector<Value> scratch;    // the debug thread's parse of one trace
    // The health check: the scan's cycle count and when it last changed,
    // sampled by the log thread and by every check.
    mutable std::mutex health_mutex;
    mutable uint64_t health_count = 0;
    mutable int64_t health_change_mono = 0;  // 0: not seen to advance yet

    // The force table. force_mutex lets one writer at a time change it,
    // held across the registration and a release's waits for its cycles;
    // readers take only table_mutex, for a copy.
    mutable std::mutex force_mutex;
    std::map<uint32_t, Value> forced;          // force_mutex: what is registered
    // force_mutex: the tick at which the table last changed, while no traced
    // cycle has shown that change yet (a release waits for one first).
    bool change_untraced = false;
    uint32_t change_stamp = 0;
    mutable std::mutex table_mutex;
    std::map<uint32_t, Value> table;           // table_mutex: forced, as of the last change
    mutable std::map<uint32_t, Value> before;  // table_mutex: value before the first force, while forced or held
    std::atomic<uint64_t> force_version{0};

    // Counters.
    std::atomic<uint64_t> traces{0}, forces_applied{0}, force_refusals{0}, log_overwritten{0};

    // The log: what the log thread read, guarded by log_mutex; log_io_mutex
    // orders the drains and the writes to standard error.
    std::mutex log_io_mutex;
    uint32_t log_next[4] = {};     // guarded by log_io_mutex: the next number to read
    uint32_t log_retry[4] = {};    // guarded by log_io_mutex: 1 + a number not found once, or 0
    mutable std::mutex log_mutex;
    mutable std::condition_variable log_cv;
    std::deque<LogRecord> held[4];
    std::deque<LogRecord> recent;
    uint64_t log_seq = 0;
    uint64_t log_dropped_seq = 0;  // the newest record dropped from `recent`
    uint64_t log_counts[4] = {};

    // The registry of front-ends' counters and gauges.
    struct Cell {
        bool gauge;
        std::atomic<int64_t> value{0};
    };
    mutable std::mutex metrics_mutex;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<Cell>> metrics;
};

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

PlcLink::PlcLink(std::size_t history_capacity) : s_(std::make_unique<State>()) {
    s_->latest.values.resize(variable_count());
    for (std::size_t i = 0; i < variable_count(); ++i) s_->latest.values[i].size = static_cast<uint8_t>(variable(i).size);
    s_->scratch = s_->latest.values;
    s_->ring.resize(std::max<std::size_t>(history_capacity, 1));
}

PlcLink::~PlcLink() { stop(); }

bool PlcLink::running() const { return s_->running.load(); }

bool PlcLink::start(const Options &options, std::string &error) {
    if (s_->started) {
        error = "the PLC link is already started";
        return false;
    }
    if (!options.plc_id.empty()) {
        s_->plc_id_storage = options.plc_id;
        PLC_ID = s_->plc_id_storage.data();
    }
    std::vector<std::string> args = start_arguments(options);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (startPLC(static_cast<int>(args.size()), argv.data()) != 0) {
        error = "the library refused to start (see its messages above)";
        return false;
    }
    s_->started = true;
    plc_task_stats st{};
    if (plc_get_task_stats(&st, sizeof st) == 0 && st.period_ns > 0) s_->period_ns = st.period_ns;
    {
        std::lock_guard<std::mutex> lock(s_->force_mutex);
        if (!register_all()) {
            error = "the library refused the trace registrations";
            stop();
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(s_->say_mutex);
        s_->running = true;
    }
    // What the library logged so far (its start's messages) is read before
    // start returns, so that whatever a caller logs from now on comes after.
    drain_log();
    s_->debug_thread = std::thread([this] { debug_loop(); });
    s_->log_thread = std::thread([this] { log_loop(); });
    return true;
}

void PlcLink::stop() {
    if (!s_->started) return;
    s_->started = false;
    {
        std::lock_guard<std::mutex> lock(s_->force_mutex);  // no force registers during the final cycle
        std::lock_guard<std::mutex> say(s_->say_mutex);
        s_->running = false;
    }
    {
        std::lock_guard<std::mutex> lock(s_->stop_mutex);
        s_->stopping = true;
    }
    s_->stop_cv.notify_all();
    stopPLC();  // the final cycle and the retain save; wakes the debug thread
    if (s_->debug_thread.joinable()) s_->debug_thread.join();
    if (s_->log_thread.joinable()) s_->log_thread.join();
    drain_log();
    {
        std::lock_guard<std::mutex> lock(s_->values_mutex);
        s_->closed = true;
    }
    s_->values_cv.notify_all();
    { std::lock_guard<std::mutex> lock(s_->log_mutex); }  // a wait_log between its check and its wait
    s_->log_cv.notify_all();
}

// ------------------------------------------------------------------ values

Values PlcLink::values() const {
    std::lock_guard<std::mutex> lock(s_->values_mutex);
    return s_->latest;
}

History PlcLink::changes_after(uint64_t after, std::size_t max_cycles) const {
    History h;
    std::lock_guard<std::mutex> lock(s_->values_mutex);
    const State &s = *s_;
    h.last_seq = s.latest.seq;
    h.last_time_ns = s.latest.time_ns;
    if (after < s.evicted_seq) {
        h.lost = true;
        return h;
    }
    const std::size_t n = s.ring.size();
    const std::size_t oldest = (s.ring_head + n - s.ring_count) % n;
    auto at = [&](std::size_t k) -> const State::Entry & { return s.ring[(oldest + k) % n]; };
    // The first entry of a cycle after `after`: entries are in sequence order.
    std::size_t lo = 0, hi = s.ring_count;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (at(mid).seq <= after)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (std::size_t k = lo; k < s.ring_count; ++k) {
        const State::Entry &e = at(k);
        if (h.cycles.empty() || h.cycles.back().seq != e.seq) {
            if (h.cycles.size() == max_cycles) break;
            h.cycles.push_back(Cycle{e.seq, e.tick, e.time_ns, {}});
        }
        h.cycles.back().changes.push_back(Change{e.index, e.value});
    }
    return h;
}

uint32_t PlcLink::scan_tick() const { return current_tick(); }

uint64_t PlcLink::wait_cycle(uint64_t after, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(s_->values_mutex);
    s_->values_cv.wait_for(lock, timeout, [&] { return s_->closed || s_->latest.seq > after; });
    return s_->latest.seq;
}

Snapshot PlcLink::snapshot() const {
    Snapshot snap;
    {
        std::lock_guard<std::mutex> lock(s_->values_mutex);
        const Values &v = s_->latest;
        snap.valid = v.valid;
        snap.tick = v.tick;
        snap.traces = static_cast<uint32_t>(v.seq);
        for (int i = 0; i < input_count && i < static_cast<int>(v.values.size()); ++i)
            snap.inputs[i] = v.values[i].bytes[0] ? 1 : 0;
        for (int i = 0; i < output_count; ++i) {
            const std::size_t k = first_output_index + static_cast<std::size_t>(i);
            if (k < v.values.size()) snap.outputs[i] = v.values[k].bytes[0] ? 1 : 0;
        }
    }
    // A forced input reads back as the value it was forced to, also before
    // the cycle that applies it has been traced.
    std::lock_guard<std::mutex> lock(s_->table_mutex);
    for (const auto &[index, value] : s_->table)
        if (index < static_cast<uint32_t>(input_count)) snap.inputs[index] = value.bytes[0] ? 1 : 0;
    return snap;
}

void PlcLink::debug_loop() {
    for (;;) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        if (GetDebugData(&tick, &size, &buffer) != 0) break;  // stopped
        if (size == 0 || buffer == nullptr) {
            FreeDebugData();
            if (!s_->running) break;
            continue;
        }
        // A trace of another layout is not ours to read: it is skipped.
        ingest_trace(tick, static_cast<const uint8_t *>(buffer), size);
        FreeDebugData();
    }
}

bool PlcLink::ingest_trace(uint32_t tick, const uint8_t *bytes, uint32_t size) {
    State &s = *s_;
    const std::size_t count = variable_count();
    // Only the debug thread writes scratch.
    uint32_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const VarInfo &var = variable(i);
        if (!var.traced) continue;
        const uint32_t used = value_from_trace(var, bytes + offset, size - offset, s.scratch[i]);
        if (used == 0) return false;
        offset += used;
    }
    const int64_t now = wall_ns();
    s.traces.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(s.values_mutex);
        Values &v = s.latest;
        const uint64_t seq = v.seq + 1;
        const bool first = !v.valid;
        for (std::size_t i = 0; i < count; ++i) {
            if (!variable(i).traced || (!first && s.scratch[i] == v.values[i])) continue;
            v.values[i] = s.scratch[i];
            State::Entry &e = s.ring[s.ring_head];
            if (s.ring_count == s.ring.size())
                s.evicted_seq = e.seq;
            else
                ++s.ring_count;
            e.seq = seq;
            e.tick = tick;
            e.index = static_cast<uint32_t>(i);
            e.time_ns = now;
            e.value = s.scratch[i];
            s.ring_head = (s.ring_head + 1) % s.ring.size();
        }
        if (first) v.first_tick = tick;
        v.valid = true;
        v.seq = seq;
        v.tick = tick;
        v.time_ns = now;
    }
    s.values_cv.notify_all();
    return true;
}

// ------------------------------------------------------------------ forces

bool PlcLink::register_all() {
    // Staged by the library and applied between two cycles; the library
    // copies each forced value.
    suspendDebug(0);
    ResetDebugVariables();
    bool ok = true;
    for (std::size_t i = 0; i < variable_count(); ++i) {
        const VarInfo &var = variable(i);
        if (!var.traced) continue;
        auto it = s_->forced.find(var.index);
        ok = RegisterDebugVariable(var.index, it != s_->forced.end() ? it->second.bytes : nullptr) == 0 && ok;
    }
    resumeDebug();
    return ok;
}

void PlcLink::audit(const Writer &who, const std::string &what) {
    std::string line = "audit: " + clean(who.frontend, "?") + " " + clean(who.peer, "-");
    if (!who.user.empty()) line += " user " + clean(who.user, "");
    line += " " + what;
    if (line.size() > log_body_max) line.resize(log_body_max);
    LogMessage(2, line.data(), static_cast<uint32_t>(line.size()));
}

LinkStatus PlcLink::apply_forces(const Writer &who, std::map<uint32_t, Value> next,
                                 const std::vector<std::string> &what, std::string *error, uint32_t *stamp) {
    // with force_mutex held
    if (!s_->running) {
        s_->force_refusals.fetch_add(1);
        if (error) *error = status_text(LinkStatus::stopped);
        return LinkStatus::stopped;
    }
    if (next == s_->forced) {  // nothing changes
        if (stamp) *stamp = current_tick();
        return LinkStatus::ok;
    }
    std::map<uint32_t, Value> previous = std::move(s_->forced);
    s_->forced = std::move(next);
    if (!register_all()) {
        s_->forced = std::move(previous);
        register_all();  // the library released everything: put the old table back
        s_->force_refusals.fetch_add(1);
        if (error) *error = status_text(LinkStatus::refused);
        audit(who, "was refused by the library");
        return LinkStatus::refused;
    }
    // The cycle running now (of this tick) may have missed the change; every
    // cycle of a later tick runs with it.
    s_->change_stamp = current_tick();
    s_->change_untraced = true;
    if (stamp) *stamp = s_->change_stamp;
    {
        std::lock_guard<std::mutex> lock(s_->table_mutex);
        s_->table = s_->forced;
        s_->force_version.fetch_add(1);
    }
    s_->forces_applied.fetch_add(1);
    for (const std::string &w : what) audit(who, w);
    std::string label;
    for (char c : who.frontend.substr(0, 32))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ':') label += c;
    if (label.empty()) label = "unknown";
    counter(metric_writes, "frontend=\"" + label + "\"").fetch_add(static_cast<int64_t>(what.size()));
    return LinkStatus::ok;
}

bool PlcLink::wait_traced_after(uint32_t stamp, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(s_->values_mutex);
    const auto after = [&] {
        const uint32_t d = s_->latest.tick - stamp;  // modulo 2^32
        return s_->latest.valid && d != 0 && d < (1u << 31);
    };
    s_->values_cv.wait_for(lock, timeout, [&] { return s_->closed || after(); });
    return after();
}

namespace {

LinkStatus check_force(uint32_t index, const Value &value, std::string *error) {
    if (index >= variable_count()) {
        if (error) *error = "no variable has debug index " + std::to_string(index);
        return LinkStatus::unknown_variable;
    }
    const VarInfo &var = variable(index);
    if (!var.forceable) {
        if (error)
            *error = std::string(var.name) + " cannot be forced (type " + var.iec_type + ", family " + var.family + ")";
        return LinkStatus::not_forceable;
    }
    if (value.size != var.size || (var.kind == ValueKind::boolean && value.bytes[0] > 1) ||
        (var.kind == ValueKind::string && value.bytes[0] > string_max)) {
        if (error) *error = std::string("not a value of ") + var.name + "'s type " + var.iec_type;
        return LinkStatus::bad_value;
    }
    return LinkStatus::ok;
}

}  // namespace

LinkStatus PlcLink::force(const Writer &who, uint32_t index, const Value &value, std::string *error) {
    return force_many(who, {Force{index, value}}, error);
}

LinkStatus PlcLink::force_many(const Writer &who, const std::vector<Force> &forces, std::string *error) {
    for (const Force &f : forces) {
        const LinkStatus st = check_force(f.index, f.value, error);
        if (st != LinkStatus::ok) {
            s_->force_refusals.fetch_add(1);
            return st;
        }
    }
    std::lock_guard<std::mutex> lock(s_->force_mutex);
    std::map<uint32_t, Value> next = s_->forced;
    std::vector<std::string> what;
    std::vector<uint32_t> first_forces;
    for (const Force &f : forces) {
        auto it = next.find(f.index);
        if (it == next.end()) first_forces.push_back(f.index);
        if (it != next.end() && it->second == f.value) continue;  // already so: no change to audit
        next[f.index] = f.value;
        const VarInfo &var = variable(f.index);
        what.push_back(std::string("forced ") + var.name + " := " + format_value(var, f.value));
    }
    // The values before the first force, as last traced (none before the
    // first trace), for held() and a restoring release.
    std::vector<std::pair<uint32_t, Value>> seen;
    {
        std::lock_guard<std::mutex> values(s_->values_mutex);
        if (s_->latest.valid)
            for (uint32_t index : first_forces) seen.emplace_back(index, s_->latest.values[index]);
    }
    const LinkStatus st = apply_forces(who, std::move(next), what, error, nullptr);
    if (st == LinkStatus::ok) {
        std::lock_guard<std::mutex> table(s_->table_mutex);
        for (const auto &[index, value] : seen) s_->before.emplace(index, value);  // a record kept stays
    }
    return st;
}

LinkStatus PlcLink::release_and_wait(const Writer &who, const uint32_t *one, bool restore, bool wait,
                                     std::vector<uint32_t> *restored, std::string *error,
                                     std::chrono::milliseconds timeout) {
    if (restored) restored->clear();
    if (one != nullptr && *one >= variable_count()) {
        if (error) *error = "no variable has debug index " + std::to_string(*one);
        s_->force_refusals.fetch_add(1);
        return LinkStatus::unknown_variable;
    }
    std::lock_guard<std::mutex> lock(s_->force_mutex);
    // A force set since the last traced cycle first runs in a cycle of its
    // own: a release right behind it (a page's force, then release) must not
    // take it back before any cycle has written the value it leaves. Bounded:
    // a scan that stands still does not stop the release.
    if (s_->change_untraced && wait_traced_after(s_->change_stamp, std::chrono::seconds(1)))
        s_->change_untraced = false;
    // What to release: one variable, or every forced one and (to restore
    // them) every held one.
    std::vector<uint32_t> targets;
    if (one != nullptr) {
        targets.push_back(*one);
    } else {
        for (const auto &[index, value] : s_->forced) targets.push_back(index);
        if (restore)
            for (const Held &h : held())
                if (s_->forced.count(h.index) == 0) targets.push_back(h.index);
    }
    std::map<uint32_t, Value> restoring;
    if (restore) {
        std::lock_guard<std::mutex> table(s_->table_mutex);
        for (uint32_t index : targets) {
            auto it = s_->before.find(index);
            if (it != s_->before.end()) restoring.emplace(index, it->second);
        }
    }
    LinkStatus st = LinkStatus::ok;
    bool cycles_ran = true;
    uint32_t stamp = 0;
    if (!restoring.empty()) {
        // Forced back to the value from before for (at least) one cycle.
        std::map<uint32_t, Value> next = s_->forced;
        std::vector<std::string> what;
        for (const auto &[index, value] : restoring) {
            next[index] = value;
            what.push_back(std::string("restored ") + variable(index).name + " := " + format_value(variable(index), value));
        }
        st = apply_forces(who, std::move(next), what, error, &stamp);
        if (st != LinkStatus::ok) return st;
        cycles_ran = wait_traced_after(stamp, timeout);
        if (restored)
            for (const auto &[index, value] : restoring) restored->push_back(index);
    }
    std::map<uint32_t, Value> next = s_->forced;
    std::string names;
    for (uint32_t index : targets)
        if (next.erase(index) > 0) names += (names.empty() ? "" : ", ") + std::string(variable(index).name);
    std::vector<std::string> what;
    if (!names.empty()) what.push_back(one != nullptr ? "released " + names : "released every force (" + names + ")");
    st = apply_forces(who, std::move(next), what, error, &stamp);
    if (st != LinkStatus::ok) return st;
    // The caller reports what the release left: the values of a cycle after it.
    if (wait) cycles_ran = wait_traced_after(stamp, timeout) && cycles_ran;
    if (!cycles_ran) {
        if (error) *error = status_text(LinkStatus::no_cycle);
        return LinkStatus::no_cycle;
    }
    return LinkStatus::ok;
}

LinkStatus PlcLink::release(const Writer &who, uint32_t index, std::string *error) {
    return release_and_wait(who, &index, false, false, nullptr, error, {});
}

LinkStatus PlcLink::release_all(const Writer &who, std::string *error) {
    return release_and_wait(who, nullptr, false, false, nullptr, error, {});
}

LinkStatus PlcLink::release(const Writer &who, uint32_t index, bool restore, std::vector<uint32_t> *restored,
                            std::string *error, std::chrono::milliseconds timeout) {
    return release_and_wait(who, &index, restore, true, restored, error, timeout);
}

LinkStatus PlcLink::release_all(const Writer &who, bool restore, std::vector<uint32_t> *restored,
                                std::string *error, std::chrono::milliseconds timeout) {
    return release_and_wait(who, nullptr, restore, true, restored, error, timeout);
}

std::vector<Held> PlcLink::held() const {
    std::vector<Held> out;
    std::vector<Value> now;
    {
        std::lock_guard<std::mutex> lock(s_->values_mutex);
        if (!s_->latest.valid) return out;
        now = s_->latest.values;
    }
    std::lock_guard<std::mutex> lock(s_->table_mutex);
    for (auto it = s_->before.begin(); it != s_->before.end();) {
        if (s_->table.count(it->first) != 0) {
            ++it;
        } else if (now[it->first] == it->second) {
            it = s_->before.erase(it);  // back at its value from before: no longer held
        } else {
            out.push_back(Held{it->first, now[it->first], it->second});
            ++it;
        }
    }
    return out;
}

std::vector<Force> PlcLink::forces(uint64_t *version) const {
    std::lock_guard<std::mutex> lock(s_->table_mutex);
    std::vector<Force> out;
    for (const auto &[index, value] : s_->table) out.push_back(Force{index, value});
    if (version) *version = s_->force_version.load();
    return out;
}

uint64_t PlcLink::force_version() const { return s_->force_version.load(); }

bool PlcLink::set_inputs(const Writer &who, int first, const uint8_t *values, int count) {
    if (first < 0 || count < 0 || first + count > input_count) return false;
    std::vector<Force> list;
    for (int i = 0; i < count; ++i)
        list.push_back(Force{static_cast<uint32_t>(first + i), bool_value(values[i] != 0)});
    return force_many(who, list) == LinkStatus::ok;
}

bool PlcLink::set_inputs(int first, const uint8_t *values, int count) {
    return set_inputs(Writer{"modbus", "", ""}, first, values, count);
}

// --------------------------------------------------------------------- log

void PlcLink::log_loop() {
    std::unique_lock<std::mutex> lock(s_->stop_mutex);
    while (!s_->stopping) {
        lock.unlock();
        cycle_advancing();  // samples the cycle count
        drain_log();
        lock.lock();
        s_->stop_cv.wait_for(lock, log_poll, [this] { return s_->stopping; });
    }
}

void PlcLink::say(unsigned level, const std::string &text) {
    if (level > 3) level = 3;
    std::string body = "service: " + text;
    if (body.size() > log_body_max) body.resize(log_body_max);
    {
        std::lock_guard<std::mutex> lock(s_->say_mutex);
        if (s_->running) {
            LogMessage(static_cast<uint8_t>(level), body.data(), static_cast<uint32_t>(body.size()));
            return;
        }
    }
    // Not running: no log thread would copy it, so it goes out at once.
    IEC_TIME now{};
    PLC_GetTime(&now);
    const std::string line = format_log_line(level, now.tv_sec, now.tv_nsec, current_tick(), body);
    std::lock_guard<std::mutex> lock(s_->log_io_mutex);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void PlcLink::drain_log() {
    State &s = *s_;
    std::vector<char> body(log_body_max + 1);
    std::lock_guard<std::mutex> io(s.log_io_mutex);
    std::vector<LogRecord> fresh;
    uint64_t new_counts[4] = {};
    for (uint8_t level = 0; level < 4; ++level) {
        const uint32_t count = GetLogCount(level);
        uint32_t &next = s.log_next[level];
        if (count < next) {  // the log was reset
            next = 0;
            s.log_retry[level] = 0;
        }
        if (count == next) continue;
        new_counts[level] += count - next;
        // Oldest first. A message not found is gone (overwritten, or its
        // writer held up until its room was taken) or still being copied by
        // its writer. The ring gives room oldest first, so the ones before the
        // oldest found are gone; one missing after it gets one more poll.
        uint32_t lost = 0;
        if (count - next > log_ring_max) {
            lost += count - next - log_ring_max;
            next = count - log_ring_max;
        }
        auto read = [&](uint32_t number, LogRecord &r) {
            uint32_t tick = 0, sec = 0, nsec = 0;
            const uint32_t got = GetLogMessage(level, number, body.data(), log_body_max, &tick, &sec, &nsec);
            if (got == 0 && tick == 0 && sec == 0 && nsec == 0) return false;
            r.level = level;
            r.number = number;
            r.tick = tick;
            r.seconds = sec;
            r.nanoseconds = static_cast<int32_t>(nsec);
            r.text.assign(body.data(), std::min(got, log_body_max));
            while (!r.text.empty() && r.text.back() == '\0') r.text.pop_back();
            return true;
        };
        uint32_t n = next;
        LogRecord r;
        while (n < count && !read(n, r)) ++n;
        if (n == count) {
            // Nothing found: all still being copied, or all gone. Once more.
            if (s.log_retry[level] == next + 1) {
                lost += count - next;
                s.log_retry[level] = 0;
            } else {
                s.log_retry[level] = next + 1;
                n = next;
            }
        } else {
            lost += n - next;
            for (;;) {
                s.log_retry[level] = 0;
                fresh.push_back(std::move(r));
                r = LogRecord{};
                if (++n == count) break;
                if (read(n, r)) continue;
                if (s.log_retry[level] != n + 1) {
                    s.log_retry[level] = n + 1;  // look again at the next poll
                    break;
                }
                ++lost;  // missing on two polls: gone
                while (++n < count && !read(n, r)) ++lost;
                if (n == count) break;
            }
        }
        new_counts[level] -= count - n;  // those left for the next poll are counted then
        next = n;
        if (lost > 0) {
            s.log_overwritten.fetch_add(lost);
            char note[96];
            std::snprintf(note, sizeof note, "service: %u message(s) of this level were lost before they were read",
                          lost);
            IEC_TIME now{};
            PLC_GetTime(&now);
            std::fprintf(stderr, "%s\n", format_log_line(level, now.tv_sec, now.tv_nsec, current_tick(), note).c_str());
        }
    }
    // The levels interleaved as they were logged.
    std::stable_sort(fresh.begin(), fresh.end(), [](const LogRecord &a, const LogRecord &b) {
        return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanoseconds < b.nanoseconds;
    });
    for (const LogRecord &r : fresh)
        std::fprintf(stderr, "%s\n", format_log_line(r.level, r.seconds, r.nanoseconds, r.tick, r.text).c_str());
    std::fflush(stderr);
    {
        std::lock_guard<std::mutex> lock(s.log_mutex);
        for (int l = 0; l < 4; ++l) s.log_counts[l] += new_counts[l];
        for (LogRecord &r : fresh) {
            r.seq = ++s.log_seq;
            auto &level_held = s.held[r.level];
            level_held.push_back(r);
            if (level_held.size() > log_keep) level_held.pop_front();
            s.recent.push_back(std::move(r));
            if (s.recent.size() > log_keep * 4) {
                s.log_dropped_seq = s.recent.front().seq;
                s.recent.pop_front();
            }
        }
    }
    if (!fresh.empty()) s.log_cv.notify_all();
}

std::vector<LogRecord> PlcLink::log_held(unsigned level) const {
    std::lock_guard<std::mutex> lock(s_->log_mutex);
    if (level > 3) return {};
    return {s_->held[level].begin(), s_->held[level].end()};
}

LogBatch PlcLink::log_after(uint64_t after) const {
    LogBatch b;
    std::lock_guard<std::mutex> lock(s_->log_mutex);
    b.last_seq = s_->log_seq;
    b.lost = after < s_->log_dropped_seq;
    for (const LogRecord &r : s_->recent)
        if (r.seq > after) b.records.push_back(r);
    return b;
}

uint64_t PlcLink::wait_log(uint64_t after, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(s_->log_mutex);
    s_->log_cv.wait_for(lock, timeout, [&] { return s_->log_seq > after || !s_->running.load(); });
    return s_->log_seq;
}

// ----------------------------------------------------------------- figures

// Bucket 0 from 0, the last from 2^27 ns, and eight buckets per octave
// from 2^10 ns in between.
int64_t task_bucket_floor_ns(int i) {
    if (i <= 0) return 0;
    if (i >= PLC_TASK_STATS_BUCKETS - 1) return int64_t{1} << 27;
    const int e = 10 + (i - 1) / 8;
    const int s = (i - 1) % 8;
    return static_cast<int64_t>(8 + s) << (e - 3);
}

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
            const int64_t upper = i + 1 < PLC_TASK_STATS_BUCKETS ? task_bucket_floor_ns(i + 1) : series.max_ns;
            return std::max(series.min_ns, std::min(upper, series.max_ns));
        }
    }
    return series.max_ns;
}

bool PlcLink::task_stats(plc_task_stats &out) const {
    out = plc_task_stats{};
    return plc_get_task_stats(&out, sizeof out) == 0;
}

Figures PlcLink::figures() const {
    Figures f;
    plc_task_stats st{};
    if (!task_stats(st)) return f;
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

LinkCounters PlcLink::counters() const {
    LinkCounters c;
    c.traces = s_->traces.load();
    c.forces_applied = s_->forces_applied.load();
    c.force_refusals = s_->force_refusals.load();
    c.log_overwritten = s_->log_overwritten.load();
    std::lock_guard<std::mutex> lock(s_->log_mutex);
    for (int l = 0; l < 4; ++l) c.log_messages[l] = s_->log_counts[l];
    return c;
}

bool PlcLink::cycle_advancing() const {
    if (!s_->running) return false;
    // The scan thread's own count, not the traces: a host holding the debug
    // section keeps traces out, yet the scan runs.
    plc_task_stats st{};
    if (!task_stats(st)) return false;
    const int64_t now = mono_ns();
    std::lock_guard<std::mutex> lock(s_->health_mutex);
    if (st.execution.count != s_->health_count) {
        s_->health_count = st.execution.count;
        s_->health_change_mono = now;
    }
    return s_->health_change_mono != 0 &&
           now - s_->health_change_mono <= advancing_periods * static_cast<int64_t>(s_->period_ns);
}

std::atomic<int64_t> &PlcLink::metric(std::string_view name, std::string_view labels, bool gauge) {
    std::lock_guard<std::mutex> lock(s_->metrics_mutex);
    auto &cell = s_->metrics[{std::string(name), std::string(labels)}];
    if (!cell) {
        cell = std::make_unique<State::Cell>();
        cell->gauge = gauge;
    }
    return cell->value;
}

std::atomic<int64_t> &PlcLink::counter(std::string_view name, std::string_view labels) {
    return metric(name, labels, false);
}

std::atomic<int64_t> &PlcLink::gauge(std::string_view name, std::string_view labels) {
    return metric(name, labels, true);
}

std::vector<Metric> PlcLink::metrics() const {
    std::lock_guard<std::mutex> lock(s_->metrics_mutex);
    std::vector<Metric> out;
    for (const auto &[key, cell] : s_->metrics) out.push_back(Metric{key.first, key.second, cell->gauge, cell->value.load()});
    return out;
}

}  // namespace plcd
