// page_model.cpp - the page's frames and API on the PLC link.
#include "service/http/page_model.h"

#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <set>

#include "conveyor_plc.h"
#include "service/iec_text.h"
#include "service/metrics.h"
#include "service/var_table.h"

namespace plcd::http {
namespace {

using clock = std::chrono::steady_clock;
// The next log poll also bounds the pump's wait, so log records are fetched about this often even
// when no cycle runs.
constexpr auto log_poll = std::chrono::milliseconds(250);
constexpr auto stats_every = std::chrono::seconds(1);
// The longest the pump asks to wait for a cycle in one round. It looks at the stop flag between
// rounds, so this also limits how long stop() waits for the thread.
constexpr auto idle_wait = std::chrono::milliseconds(200);

struct Caption {
    const char *group, *text;
};
// What each program instance of the conveyor is, for the group headings.
constexpr Caption captions[] = {
    {"RES0__INSTANCE0", "INTERFACEIN: input points"},  {"RES0__INSTANCE1", "MANUCONT: manual commands"},
    {"RES0__INSTANCE2", "CONVEROBJ: conveyor state"},  {"RES0__INSTANCE3", "LAMPOBJ: lamp blinker"},
    {"RES0__INSTANCE4", "INTERFACEOUT: output points"},
};
// The two drives of the conveyor, for the page's overview.
constexpr const char *drives[2][4] = {
    {"INPUT_05", "INPUT_01", "OUTPUT_00", "OUTPUT_02"},
    {"INPUT_06", "INPUT_00", "OUTPUT_01", "OUTPUT_03"},
};

// What each variable does, as the host program's variable list says it
// (the contract suite compares the two servers' snapshots).
constexpr std::pair<const char *, const char *> descriptions[] = {
    {"INPUT_05", "run request 1: drive 1 runs while it is on and inhibit 1 off"},
    {"INPUT_06", "run request 2: drive 2 runs while it is on and inhibit 2 off"},
    {"INPUT_01", "inhibit 1: stops drive 1; its lamp flashes while it is requested"},
    {"INPUT_00", "inhibit 2: stops drive 2; its lamp flashes while it is requested"},
    {"OUTPUT_00", "drive 1: on while run request 1 is on and inhibit 1 off"},
    {"OUTPUT_01", "drive 2: on while run request 2 is on and inhibit 2 off"},
    {"OUTPUT_02", "lamp 1: steady while drive 1 runs, flashing while it is requested but inhibited"},
    {"OUTPUT_03", "lamp 2: steady while drive 2 runs, flashing while it is requested but inhibited"},
    {"PULSE", "blinker pulse: TRUE for one cycle each time the blink timer runs out"},
    {"BLINK", "blinker: toggles on each pulse; a flashing lamp follows it"},
    {"BLINK_RESET", "blinker reset: ends BLINK's on phase at the next pulse"},
    {"BLINK_TIMER.EN", "blink timer: enable input"},
    {"BLINK_TIMER.ENO", "blink timer: enable output"},
    {"BLINK_TIMER.IN", "blink timer: start input (NOT PULSE, so the timer restarts after each pulse)"},
    {"BLINK_TIMER.PT", "blink timer: preset, the flashing's half period (the program writes T#1s each cycle)"},
    {"BLINK_TIMER.Q", "blink timer: output, TRUE once the preset has elapsed"},
    {"BLINK_TIMER.ET", "blink timer: time elapsed since it started"},
    {"BLINK_TIMER.PHASE", "blink timer: state (0 idle, 1 timing, 2 run out)"},
    {"BLINK_TIMER.LAST_IN", "blink timer: its start input in the cycle before (edge detection)"},
    {"BLINK_TIMER.T_NOW", "blink timer: the clock at this cycle (date and time)"},
    {"BLINK_TIMER.T_START", "blink timer: the clock when it started timing (date and time)"},
};
// TIME variables that hold a moment on the clock rather than a duration.
constexpr const char *clock_times[] = {"BLINK_TIMER.T_NOW", "BLINK_TIMER.T_START"};

// The table is searched first; what it lacks but is named like an input or output point gets a
// made-up text, so INPUT_07 becomes "input point 7, not used by the program". Any other name gets
// an empty description.
std::string description(const VarInfo &v) {
    const std::string name = v.name;
    for (const auto &[n, text] : descriptions)
        if (name == n) return text;
    for (const char *kind : {"INPUT_", "OUTPUT_"}) {
        const std::string prefix = kind;
        // The size test demands at least one character after the prefix, and the search that each
        // of them is a digit, before std::stoi reads them.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
            std::string what = prefix.substr(0, prefix.size() - 1);
            for (char &c : what) c = static_cast<char>(c - 'A' + 'a');
            return what + " point " + std::to_string(std::stoi(name.substr(prefix.size()))) +
                   ", not used by the program";
        }
    }
    return "";
}

bool is_clock_time(const VarInfo &v) {
    return std::string(v.iec_type) == "TIME" &&
           std::any_of(std::begin(clock_times), std::end(clock_times),
                       [&](const char *n) { return std::string(v.name) == n; });
}

// The machine-readable half of a value; format_value() gives the text half. A boolean without
// bytes reads as false.
json value_json(const VarInfo &var, const Value &value) {
    if (var.kind == ValueKind::boolean) return value.size > 0 && value.bytes[0] != 0;
    int64_t n = 0;
    // Unsigned integers are tried as uint64_t first, so that values above the int64_t range do not
    // turn negative.
    if (var.kind == ValueKind::integer && !var.is_signed) {
        uint64_t u = 0;
        if (value_as_unsigned(var, value, u)) return u;
    }
    if (value_as_integer(var, value, n)) return n;
    return nullptr;  // strings and raw bytes: the text says it all
}

// The group is the part before the first dot: RES0__INSTANCE3.BLINK_TIMER.Q belongs to
// RES0__INSTANCE3. A path without a dot belongs to the group with the empty name.
std::string group_of(const std::string &path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) return "";
    return path.substr(0, path.find('.'));
}

// The unit follows the magnitude, for negative figures too: 1500000 gives "1.50 ms", 2500 gives
// "2.5 µs" and 999 gives "999 ns".
std::string duration(double ns) {
    char buf[48];
    if (ns >= 1e6 || ns <= -1e6)
        std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
    else if (ns >= 1e3 || ns <= -1e3)
        std::snprintf(buf, sizeof buf, "%.1f µs", ns / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.0f ns", ns);
    return buf;
}

// The scan thread's own figures as the page's rows.
json task_rows(const plc_task_stats &st) {
    // Each row is a finished text under its label, so the page needs no knowledge of units or
    // flags.
    json rows = json::object();
    const std::pair<const char *, const plc_task_series *> series[] = {{"scan lateness", &st.lateness},
                                                                        {"scan execution", &st.execution}};
    for (const auto &[name, s] : series)
        rows[name] = "mean " + duration(static_cast<double>(s->mean_ns)) + ", median " +
                     duration(static_cast<double>(quantile_ns(*s, 0.5))) + ", p99 " +
                     duration(static_cast<double>(quantile_ns(*s, 0.99))) + ", max " +
                     duration(static_cast<double>(s->max_ns));
    rows["cycles measured"] = std::to_string(st.lateness.count);
    rows["missed ticks"] = std::to_string(st.missed_ticks);
    rows["watchdog"] = std::to_string(st.watchdog_cycles) + " cycles over " +
                       duration(static_cast<double>(st.watchdog_threshold_ns)) + ", " +
                       std::to_string(st.watchdog_episodes) + " episodes";
    std::string sched = (st.flags & PLC_TASK_REALTIME) ? "real-time priority " + std::to_string(st.rt_priority)
                                                       : "normal scheduling";
    if (st.flags & PLC_TASK_RT_DENIED) sched += ", real-time refused (no right to it)";
    if (st.flags & PLC_TASK_CPU_BOUND) sched += ", CPU " + std::to_string(st.cpu);
    if (st.flags & PLC_TASK_MEMORY_LOCKED) sched += ", memory locked";
    rows["scheduling"] = sched;
    return rows;
}

// Trailing NUL characters are cut from the text, as they would otherwise be sent as escapes in the
// JSON string.
json log_entry(const LogRecord &r) {
    std::string text = r.text;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return {{"level", r.level},
            {"n", r.number},
            {"tick", r.tick},
            {"time", static_cast<double>(r.seconds) + r.nanoseconds / 1e9},
            {"text", std::move(text)}};
}

std::string library_name() {
    Dl_info info{};
    // dladdr() names the loaded object that contains startPLC, which is the library file really in
    // use; the fixed name below serves when it cannot tell.
    if (dladdr(reinterpret_cast<void *>(&startPLC), &info) != 0 && info.dli_fname != nullptr) {
        const std::string path = info.dli_fname;
        // Without a slash rfind() gives npos, and npos + 1 is 0, so the whole name is kept.
        return path.substr(path.rfind('/') + 1);
    }
    return "libconveyor_plc.so";
}

// A variable named by the page: text or a number (never a bool).
const VarInfo *named(const json &name, std::string &error) {
    // A name of another type returns null with error untouched, so release() checks the type first
    // and gives its own message.
    std::string text;
    if (name.is_string()) text = name.get<std::string>();
    else if (name.is_number_integer()) text = std::to_string(name.get<int64_t>());
    else return nullptr;
    return find_variable(text, error);
}

Reply refusal(unsigned status, std::string error) { return {status, {{"ok", false}, {"error", std::move(error)}}}; }

// For failures only: an ok status would fall to the default and be answered 400. Stopping is 503,
// a refusal by the library is 500 and everything else counts as the client's mistake.
Reply link_refusal(LinkStatus status, std::string error) {
    switch (status) {
        case LinkStatus::stopped: return refusal(503, "the PLC is stopping");
        case LinkStatus::refused: return refusal(500, error.empty() ? "the library refused the change" : error);
        default: return refusal(400, error.empty() ? "refused" : error);
    }
}

}  // namespace

// Builds the whole of meta_ once from the variable table. Nothing here changes it afterwards, so
// meta() can hand out copies on any thread without a lock.
PageModel::PageModel(PlcLink &plc) : plc_(plc), hub_(variable_count(), 20'000'000) {
    json vars = json::array();
    json groups = json::array();
    std::set<std::string> names, seen;
    for (std::size_t i = 0; i < variable_count(); ++i) {
        const VarInfo &v = variable(i);
        const std::string group = group_of(v.path);
        vars.push_back({{"i", v.index},
                        {"name", v.name},
                        {"path", v.path},
                        {"type", v.iec_type},
                        {"group", group},
                        {"forceable", v.forceable},
                        {"description", description(v)},
                        {"clock", is_clock_time(v)}});
        names.insert(v.name);
        // insert() reports true for the first variable of a group only, so each group is listed
        // once, in the order of the variable table. A group that captions does not know gets an
        // empty caption.
        if (seen.insert(group).second) {
            std::string caption;
            for (const auto &c : captions)
                if (group == c.group) caption = c.text;
            groups.push_back({{"id", group}, {"caption", caption}});
        }
    }
    json drive_list = json::array();
    for (const auto &d : drives) {
        // A drive is listed only when all four of its variables exist, so the overview never
        // refers to a missing one.
        if (!std::all_of(std::begin(d), std::end(d), [&](const char *n) { return names.count(n) > 0; })) continue;
        drive_list.push_back({{"request", d[0]}, {"inhibit", d[1]}, {"drive", d[2]}, {"lamp", d[3]}});
    }
    plc_task_stats st{};
    // When the task figures cannot be had or give no period, 20 ms is assumed.
    period_ns_ = plc_.task_stats(st) && st.period_ns > 0 ? static_cast<int64_t>(st.period_ns) : 20'000'000;
    meta_ = {{"vars", std::move(vars)}, {"groups", std::move(groups)}, {"drives", std::move(drive_list)},
             {"period_ns", period_ns_},  {"window_s", window_s},          {"frame_hz", frame_hz},
             {"library", library_name()}, {"sim", false}};
}

PageModel::~PageModel() { stop(); }

json PageModel::meta() { return meta_; }

// Built from the link's force table on each call, keyed by the variable's index as decimal text.
// The hub, the frames' "f" and the API replies all carry this form. An index outside the variable
// table is skipped.
json PageModel::forces_doc() {
    json doc = json::object();
    for (const Force &f : plc_.forces()) {
        if (f.index >= variable_count()) continue;
        const VarInfo &v = variable(f.index);
        doc[std::to_string(f.index)] = {{"value", value_json(v, f.value)}, {"text", format_value(v, f.value)}};
    }
    return doc;
}

// Checks and parses the request before taking a lock, then records the value from before, forces,
// and brings the hub up to date. change_mutex_ is held to the end, so a force cannot fall between
// the steps of a release. Where both locks are needed, change_mutex_ is taken before holds_mutex_.
Reply PageModel::force(const json &name, const json &value, const Caller &who) {
    if (!(name.is_string() || name.is_number_integer()) || !value.is_string())
        return refusal(400, "give the variable as \"name\" and the value as an IEC literal text in \"value\"");
    std::string error;
    const VarInfo *var = nullptr;
    Value v;
    const std::string name_text = name.is_string() ? name.get<std::string>() : std::to_string(name.get<int64_t>());
    if (!parse_force(name_text, value.get<std::string>(), var, v, error)) return refusal(400, error);
    std::lock_guard<std::mutex> change(change_mutex_);
    // The record of the value from before and the force go in together:
    // held_doc(), on the frame thread meanwhile, drops the record of a
    // variable that is not forced and shows its value from before, which this
    // one is until the force is in the table.
    std::unique_lock<std::mutex> holds(holds_mutex_);
    const auto forced = plc_.forces();
    // While a variable is forced its current value may be the forced one, so a value is recorded
    // only when no force is in place.
    if (std::none_of(forced.begin(), forced.end(), [&](const Force &f) { return f.index == var->index; })) {
        const Values now = plc_.values();
        // A variable at 0 is forced to 5, released while still at 5, then forced to 7: emplace()
        // keeps the 0, so a later restore goes back to 0 and not to 5. Without valid values
        // nothing is recorded and there is nothing to restore.
        if (now.valid && var->index < now.values.size())
            before_.emplace(var->index, now.values[var->index]);  // a record already there stays
    }
    const LinkStatus status = plc_.force(Writer{who.frontend, who.peer, who.user}, var->index, v, &error);
    // Must come before publish_held(), because held_doc() locks the same non-recursive mutex.
    holds.unlock();
    if (status != LinkStatus::ok) return link_refusal(status, error);
    json forces = forces_doc();
    hub_.set_forces(forces);  // a page that connects now sees it at once; open ones in the next frame
    return {200,
            {{"ok", true},
             {"variable", var->name},
             {"value", format_value(*var, v)},
             {"forces", forces},
             {"held", publish_held()}}};
}

// With restore, the recorded values are forced for a cycle before the forces are released, so the
// variables are left at them. Without it, the forces are just taken away. In both cases the reply
// waits for a cycle after the release, and change_mutex_ keeps other writes out until then.
Reply PageModel::release(const json &name, bool all, const json &restore, const Caller &caller) {
    if (!restore.is_boolean()) return refusal(400, "\"restore\" is true or false");
    std::string error;
    const VarInfo *var = nullptr;
    if (!all) {
        if (!(name.is_string() || name.is_number_integer()))
            return refusal(400, "give the variable to release as \"name\", or \"all\": true");
        var = named(name, error);
        if (var == nullptr) return refusal(400, error);
    }
    const Writer who{caller.frontend, caller.peer, caller.user};
    std::lock_guard<std::mutex> change(change_mutex_);
    std::set<uint32_t> targets;
    // "All" means the forced variables and also those already released but still held at another
    // value. With 3 forced and 8 held, a restore covers both.
    if (all) {
        for (const Force &f : plc_.forces()) targets.insert(f.index);
        // held_doc() locks holds_mutex_ itself, so it is called before that lock is taken below.
        const json held = held_doc();
        for (auto it = held.begin(); it != held.end(); ++it) targets.insert(static_cast<uint32_t>(std::stoul(it.key())));
    } else {
        targets.insert(var->index);
    }
    std::vector<Force> restoring;
    if (restore.get<bool>()) {
        std::lock_guard<std::mutex> lock(holds_mutex_);
        // A target without a recorded value is released without being restored.
        for (uint32_t i : targets)
            if (auto it = before_.find(i); it != before_.end()) restoring.push_back({i, it->second});
    }
    bool restored = true;
    if (!restoring.empty()) {
        // Forced back to the value from before for one cycle, then released.
        const LinkStatus status = plc_.force_many(who, restoring, &error);
        if (status != LinkStatus::ok) return link_refusal(status, error);
        // The tick is read after the forces went in, so a later cycle has run with them. A failure
        // is only remembered here: returning at once would leave the temporary forces in place.
        restored = wait_for_cycle_after(plc_.scan_tick());
    }
    LinkStatus status = LinkStatus::ok;
    if (all) {
        status = plc_.release_all(who, &error);
    } else {
        status = plc_.release(who, var->index, &error);
        for (const Force &f : restoring)
            if (status == LinkStatus::ok && f.index != var->index) status = plc_.release(who, f.index, &error);
    }
    if (status != LinkStatus::ok) return link_refusal(status, error);
    hub_.set_forces(forces_doc());
    // The reply says what the release left: the values of a cycle after it.
    if (!restored || !wait_for_cycle_after(plc_.scan_tick())) return refusal(503, "no cycle ran to restore the values");
    json names = json::array();
    for (const Force &f : restoring) names.push_back(variable(f.index).name);
    return {200, {{"ok", true}, {"forces", forces_doc()}, {"held", publish_held()}, {"restored", std::move(names)}}};
}

// Lists variables that are no longer forced but differ from their recorded value, and as a side
// effect forgets the records that are settled. It runs on the frame thread and on the I/O threads.
// A variable recorded at 0 and left at 5 is listed with value 5 and before 0, until it is seen at
// 0 again.
json PageModel::held_doc() {
    // The forces and values read under the lock, so that they are never older
    // than a record that force() put in with its force.
    std::lock_guard<std::mutex> lock(holds_mutex_);
    const auto forced = plc_.forces();
    const Values now = plc_.values();
    json doc = json::object();
    for (auto it = before_.begin(); it != before_.end();) {
        const uint32_t i = it->first;
        const bool is_forced =
            std::any_of(forced.begin(), forced.end(), [&](const Force &f) { return f.index == i; });
        // A record is kept, but not listed, while its variable is forced or its current value is
        // unknown; a later call decides.
        if (is_forced || !now.valid || i >= now.values.size()) {
            ++it;
            continue;
        }
        const Value &value = now.values[i];
        if (value == it->second) {
            // erase() returns the next iterator, which is why the loop header does not advance and
            // the other branches do so themselves.
            it = before_.erase(it);  // back at its value from before: nothing held
            continue;
        }
        const VarInfo &v = variable(i);
        doc[std::to_string(i)] = {{"value", value_json(v, value)},
                                  {"text", format_value(v, value)},
                                  {"before", value_json(v, it->second)},
                                  {"before_text", format_value(v, it->second)}};
        ++it;
    }
    return doc;
}

// One document goes to both the hub and the caller's reply, so a page that connects now sees what
// the reply says. It must not be called with holds_mutex_ held.
json PageModel::publish_held() {
    json doc = held_doc();
    hub_.set_held(doc);
    return doc;
}

// Waits in two stages that share one limit of 2 s: first until the link has values of a cycle
// after stamp, then until the pump has published a frame that late. False means that time ran out
// or no cycle can come.
bool PageModel::wait_for_cycle_after(uint32_t stamp) {
    const auto deadline = clock::now() + std::chrono::seconds(2);
    for (;;) {
        const Values v = plc_.values();
        const auto left = deadline - clock::now();
        // True for a tick 1 to 2147483647 ahead of stamp, modulo 2^32: tick 101 against stamp 100
        // gives 0 and passes, while an equal tick wraps to 4294967295 and fails. The hub applies
        // the same rule. When no value changes, the frame waited for is the one with the figures,
        // which pump() prepares every second.
        if (v.valid && static_cast<uint32_t>(v.tick - stamp) - 1u < 0x7fffffffu) {
            // Traced; the reply waits for the page's frame of it too, so that
            // /api/state read after the reply shows that cycle's values.
            return hub_.wait_tick_after(stamp, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                                        std::chrono::milliseconds(0)));
        }
        // Tested after the values, so a cycle that arrived just before the deadline still counts.
        if (left <= clock::duration::zero() || !plc_.running()) return false;
        // The cast rounds down, so with 0.4 ms left it would ask for no wait and the loop would
        // spin; the added millisecond prevents that. The cap of 100 ms makes the loop look at
        // running() again in good time.
        plc_.wait_cycle(v.seq, std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                            std::chrono::milliseconds(1),
                                        std::chrono::milliseconds(100)));
    }
}

// Collects the records of the four levels and merges them into one list, oldest first. The counts
// are listed in the order of the levels.
json PageModel::log_doc() {
    std::vector<LogRecord> all;
    for (unsigned level = 0; level < 4; ++level) {
        auto held = plc_.log_held(level);
        all.insert(all.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
    }
    // Records equal in time and tick keep the order they were collected in, lower level first; a
    // plain sort could swap them.
    std::stable_sort(all.begin(), all.end(), [](const LogRecord &a, const LogRecord &b) {
        return std::tie(a.seconds, a.nanoseconds, a.tick) < std::tie(b.seconds, b.nanoseconds, b.tick);
    });
    json log = json::array();
    for (const LogRecord &r : all) log.push_back(log_entry(r));
    const LinkCounters c = plc_.counters();
    return {{"log", std::move(log)},
            {"counts", {c.log_messages[0], c.log_messages[1], c.log_messages[2], c.log_messages[3]}}};
}

bool PageModel::healthy() { return plc_.cycle_advancing(); }

std::optional<std::string> PageModel::metrics() { return render_metrics(plc_, PLCD_VERSION); }

// The hub gets the forces before the thread starts, because pump() reports only changes of the
// force version and would not send those already in place. Call it once: assigning to a running
// std::thread ends the process.
void PageModel::start() {
    hub_.set_forces(forces_doc());
    thread_ = std::thread([this] { pump(); });
}

// The joinable() test lets the destructor call it again after an explicit stop. The flag is never
// reset, so a model that was stopped cannot be started again.
void PageModel::stop() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool PageModel::stopping() {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    return stopping_;
}

// Runs on the pump's thread, which alone writes the first and last cycle it reads.
json PageModel::stats_doc(uint64_t cycle) {
    json d = {{"traces", plc_.counters().traces}, {"cycles", cycle}, {"period_ms", static_cast<double>(period_ns_) / 1e6}};
    // The mean covers all cycles since the first one seen: 500 cycles in 10 s give 20 ms. With
    // fewer than two cycles there is no span to divide by, and the figure is left out.
    if (have_first_ && last_cycle_ > first_cycle_)
        d["mean_ms"] = static_cast<double>(last_time_ns_ - first_time_ns_) /
                       static_cast<double>(last_cycle_ - first_cycle_) / 1e6;
    plc_task_stats st{};
    // The task rows are left out until at least one cycle has been measured.
    if (plc_.task_stats(st) && st.lateness.count > 0) d["task"] = task_rows(st);
    return d;
}

// The frame thread. Each round waits for a cycle, gathers value changes, forces, held values, log
// records and figures into local variables, and publishes them as one frame once enough time has
// passed since the last. What is not due yet stays in those variables for a later round, so
// nothing gathered is lost by waiting.
void PageModel::pump() {
    // 50 ms between ordinary frames, and about 16.7 ms when a BOOL edge is waiting.
    const auto interval = std::chrono::microseconds(1'000'000 / frame_hz);
    const auto edge_interval = std::chrono::microseconds(1'000'000 / edge_frame_hz);
    const std::size_t n = variable_count();
    // An empty entry means that no value has been seen yet, which take() treats differently from a
    // change.
    std::vector<std::optional<Value>> last(n);
    std::set<uint32_t> changed;
    json edges = json::array();
    json log_news = json::array();
    json stats_news;
    bool forces_news = false;
    json held_last = json::object(), held_news;
    uint64_t seq = 0, log_seq = 0;
    uint64_t forces_version = plc_.force_version();
    bool have_tick = false;
    uint32_t prev_tick = 0, tick = 0;
    uint64_t cycle = 0;
    // Extends the 32-bit tick to a 64-bit count that starts at 0 with the first cycle seen. The
    // difference is taken modulo 2^32, so going from tick 4294967294 to 3 adds 5.
    auto cycle_of = [&](uint32_t t) {
        if (have_tick) cycle += static_cast<uint32_t>(t - prev_tick);
        have_tick = true;
        prev_tick = tick = t;
    };
    // Call it after cycle_of(), because an edge is stamped with the current cycle. A repeated
    // value is ignored. A BOOL that goes on and off between two frames is sent once in "v" with
    // its last value, but leaves two entries in "e", so the pulse still shows.
    auto take = [&](uint32_t index, const Value &value, bool edge) {
        if (index >= n) return;
        auto &old = last[index];
        if (old && *old == value) return;
        const bool had = old.has_value();
        old = value;
        changed.insert(index);
        // A first value is not an edge, and neither is a difference found by reading the latest
        // values, since the cycle in which it changed is not known.
        if (edge && had && variable(index).kind == ValueKind::boolean)
            edges.push_back({cycle, index, value.size > 0 && value.bytes[0] ? 1 : 0});
    };
    // Set back by a second, so the first frame is due at once.
    auto last_frame = clock::now() - std::chrono::seconds(1);
    auto next_log = clock::now();
    auto next_stats = clock::now();
    while (!stopping()) {
        auto now = clock::now();
        const auto due = last_frame + (edges.empty() ? interval : edge_interval);
        const bool pending =
            !changed.empty() || !edges.empty() || !log_news.empty() || forces_news || !stats_news.is_null() ||
            !held_news.is_null();
        auto until = std::min(next_log, now + idle_wait);
        // The frame interval shortens the wait only when there is something to send.
        if (pending) until = std::min(until, due);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        // A time already past gives a negative wait, which is raised to zero.
        plc_.wait_cycle(seq, std::max(wait, std::chrono::milliseconds(0)));

        History h = plc_.changes_after(seq);
        if (h.lost) {
            // Fell behind the history: start again from the latest values.
            const Values v = plc_.values();
            if (v.valid) {
                cycle_of(v.tick);
                // Only variables that differ from what was last taken become part of the next
                // frame.
                for (uint32_t i = 0; i < v.values.size(); ++i) take(i, v.values[i], false);
                // The history is then followed from the cycle of these values. If they were not
                // valid, seq stays and the next round tries again.
                seq = v.seq;
                note_time(cycle, v.time_ns);
            }
        } else {
            for (const Cycle &c : h.cycles) {
                cycle_of(c.tick);
                // Changes are taken cycle by cycle, so each edge carries its own cycle even when
                // several cycles arrive in one round.
                for (const Change &ch : c.changes) take(ch.index, ch.value, true);
                note_time(cycle, c.time_ns);
            }
            if (h.last_seq > seq && (h.cycles.empty() || h.cycles.back().seq < h.last_seq)) {
                // Cycles without changes since: the frame carries the newest one's number.
                const Values v = plc_.values();
                if (v.valid && v.seq >= h.last_seq) {
                    cycle_of(v.tick);
                    note_time(cycle, v.time_ns);
                }
            }
            seq = std::max(seq, h.last_seq);
        }

        // The version is read before the force table. A force set in between is then seen as
        // another version next round and sent again, rather than missed.
        if (const uint64_t version = plc_.force_version(); version != forces_version) {
            forces_version = version;
            forces_news = true;
        }
        // Held values depend on the values and the forces, so they are worked out only when one of
        // these has news.
        if (!changed.empty() || forces_news) {
            json doc = held_doc();
            // "h" is sent only when it differs from the last one, which also covers the change to
            // an empty document.
            if (doc != held_last) {
                held_last = doc;
                held_news = std::move(doc);
            }
        }
        now = clock::now();
        if (now >= next_log) {
            next_log = now + log_poll;
            // log_seq starts at 0, so the first call asks for the records from before the thread
            // started too.
            LogBatch b = plc_.log_after(log_seq);
            for (const LogRecord &r : b.records) log_news.push_back(log_entry(r));
            log_seq = std::max(log_seq, b.last_seq);
        }
        if (now >= next_stats) {
            next_stats = now + stats_every;
            // New figures replace any that have not been sent yet; only the latest matter.
            stats_news = stats_doc(cycle);
        }
        // Worked out again because this round may have brought an edge: with the last frame 20 ms
        // ago, an edge makes the frame due now instead of in 30 ms.
        const auto due_now = last_frame + (edges.empty() ? interval : edge_interval);
        if ((!changed.empty() || !edges.empty() || !log_news.empty() || forces_news || !stats_news.is_null() ||
             !held_news.is_null()) &&
            now >= due_now) {
            // Before the first cycle both are null, which the hub takes as no cycle.
            json frame = {{"cycle", have_tick ? json(cycle) : json()}, {"tick", have_tick ? json(tick) : json()}};
            json v = json::object(), t = json::object();
            for (uint32_t i : changed) {
                const VarInfo &var = variable(i);
                // take() sets last[i] before it adds i to changed, so the value is always there. A
                // variable that changed several times is sent with its newest value only.
                v[std::to_string(i)] = value_json(var, *last[i]);
                // A BOOL is fully told by its value in "v", so it gets no text.
                if (var.kind != ValueKind::boolean) t[std::to_string(i)] = format_value(var, *last[i]);
            }
            frame["v"] = std::move(v);
            frame["t"] = std::move(t);
            if (!edges.empty()) frame["e"] = std::move(edges);
            if (!log_news.empty()) frame["log"] = std::move(log_news);
            if (forces_news) {
                json f = forces_doc();
                hub_.set_forces(f);
                frame["f"] = std::move(f);
            }
            if (!held_news.is_null()) {
                hub_.set_held(held_news);
                frame["h"] = std::move(held_news);
            }
            if (!stats_news.is_null()) frame["stats"] = std::move(stats_news);
            hub_.publish(std::move(frame));
            // Everything pending is cleared only after it has been published. The documents moved
            // into the frame are given a fresh value before the next round uses them.
            changed.clear();
            edges = json::array();
            log_news = json::array();
            stats_news = json();
            held_news = json();
            forces_news = false;
            last_frame = now;
        }
    }
}

// The first call fixes the start of the span and later ones move only its end, so the mean in
// stats_doc() covers the whole run. It takes no lock, as only the pump's thread calls it.
void PageModel::note_time(uint64_t cycle, int64_t time_ns) {
    if (!have_first_) {
        have_first_ = true;
        first_cycle_ = cycle;
        first_time_ns_ = time_ns;
    }
    last_cycle_ = cycle;
    last_time_ns_ = time_ns;
}

}  // namespace plcd::http
