// task_options.cpp - the options of startPLC and their effect on the scan
// thread.
#include "runtime/task_options.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "runtime/diagnostics.h"
#include "runtime/task_stats.h"

namespace plc::task_options {
namespace {

struct options {
    int rt_priority;    // 0: normal scheduling
    int cpu;            // -1: any
    bool lock_memory;
    int64_t watchdog_ns;  // 0: the scan period
};

// What the last successful parse chose; written by startPLC before the
// scan thread starts, read by that thread.
struct state {
    options chosen;
};

constexpr options defaults{0, -1, false, 0};
state st{defaults};

// A decimal number without sign, spaces or other characters, up to max.
bool parse_number(const char *text, uint64_t max, uint64_t &out) {
    if (text == nullptr || *text == '\0') return false;
    uint64_t v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > max) return false;
    }
    out = v;
    return true;
}

// The words this runtime owns begin with this prefix; every other word
// belongs to the host and is left alone.
constexpr const char prefix[] = "--plc-";
constexpr std::size_t prefix_size = sizeof prefix - 1;

// Whether arg names option `name` (a word after the prefix): the name alone
// or followed by '='.
bool names(const char *arg, const char *name) {
    const std::size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 && (arg[n] == '\0' || arg[n] == '=');
}

// The value of "name=value" when arg is that option with a value, else null.
const char *value_of(const char *arg, const char *name) {
    const std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return nullptr;
    return arg + n + 1;
}

bool refuse(const char *what, const char *arg) {
    plc::diagnostics::reportf(plc::diagnostics::sink::standard_output, 0, "startPLC: %s: %s\n", what, arg);
    return false;
}

void log_line(const char *text) {
    plc::diagnostics::report(plc::diagnostics::sink::log, 0, text, static_cast<uint32_t>(std::strlen(text)));
}

// "<what> (error <code>)" into a log message; the scan thread formats
// integers itself.
void log_refused(const char *what, int code) {
    char text[200];
    std::size_t n = 0;
    for (const char *p = what; *p != '\0' && n < 150; ++p) text[n++] = *p;
    const char *mid = " (error ";
    for (const char *p = mid; *p != '\0'; ++p) text[n++] = *p;
    uint64_t v = code < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(code)) : static_cast<uint64_t>(code);
    if (code < 0) text[n++] = '-';
    char digits[20];
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (k > 0) text[n++] = digits[--k];
    text[n++] = ')';
    text[n] = '\0';
    log_line(text);
}

}  // namespace

bool parse(int argc, char **argv) {
    options o = defaults;
    for (int i = 0; argv != nullptr && i < argc; ++i) {
        const char *word = argv[i];
        if (word == nullptr || std::strncmp(word, prefix, prefix_size) != 0) continue;
        const char *arg = word + prefix_size;  // the option's name onwards
        uint64_t v = 0;
        if (names(arg, "rt-priority")) {
            const char *text = value_of(arg, "rt-priority");
            if (!parse_number(text, 99, v) || v < 1) return refuse("--plc-rt-priority takes 1 to 99", word);
            o.rt_priority = static_cast<int>(v);
        } else if (names(arg, "cpu")) {
            if (!parse_number(value_of(arg, "cpu"), 1023, v)) {
                return refuse("--plc-cpu takes a CPU number, 0 to 1023", word);
            }
            o.cpu = static_cast<int>(v);
        } else if (names(arg, "lock-memory")) {
            if (std::strcmp(arg, "lock-memory") != 0) return refuse("--plc-lock-memory takes no value", word);
            o.lock_memory = true;
        } else if (names(arg, "watchdog-us")) {
            if (!parse_number(value_of(arg, "watchdog-us"), 4000000000u, v)) {
                return refuse("--plc-watchdog-us takes microseconds, 0 to 4000000000", word);
            }
            o.watchdog_ns = static_cast<int64_t>(v) * 1000;
        } else {
            // An option of a newer runtime, perhaps: the start goes on.
            plc::diagnostics::reportf(plc::diagnostics::sink::log, 2, "startPLC: unknown option ignored: %s", word);
        }
    }
    st.chosen = o;
    return true;
}

int64_t watchdog_ns() { return st.chosen.watchdog_ns; }

void apply_on_scan_thread() {
    const options &o = st.chosen;
    uint32_t flags = 0;
    int32_t priority = 0;
    int32_t cpu = -1;

    switch (plat::thread_set_timer_slack(1)) {
        case plat::setting::applied: flags |= PLC_TASK_TIMER_SLACK; break;
        case plat::setting::unsupported: break;
        default: log_refused("scan thread: cannot set the timer slack to 1 ns", plat::last_error()); break;
    }
    if (o.rt_priority > 0) {
        switch (plat::thread_set_realtime(o.rt_priority)) {
            case plat::setting::applied:
                flags |= PLC_TASK_REALTIME;
                priority = o.rt_priority;
                break;
            case plat::setting::denied:
                flags |= PLC_TASK_RT_DENIED;
                log_refused("scan thread: no right to real-time scheduling (root or CAP_SYS_NICE); "
                            "it runs at normal priority",
                            plat::last_error());
                break;
            case plat::setting::unsupported: break;
            case plat::setting::failed:
                log_refused("scan thread: real-time scheduling refused; it runs at normal priority",
                            plat::last_error());
                break;
        }
    }
    if (o.cpu >= 0) {
        switch (plat::thread_set_cpu(o.cpu)) {
            case plat::setting::applied:
                flags |= PLC_TASK_CPU_BOUND;
                cpu = o.cpu;
                break;
            case plat::setting::unsupported: break;
            default: log_refused("scan thread: cannot bind to the CPU of --plc-cpu", plat::last_error()); break;
        }
    }
    if (o.lock_memory) {
        switch (plat::lock_memory()) {
            case plat::setting::applied: flags |= PLC_TASK_MEMORY_LOCKED; break;
            case plat::setting::unsupported: break;
            default: log_refused("cannot lock the process memory", plat::last_error()); break;
        }
    }
    plc::task_stats::set_setup(priority, cpu, flags);
}

}  // namespace plc::task_options
