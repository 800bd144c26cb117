// main.cpp - conveyor-plcd: the conveyor PLC as an unattended service.
//
// Order of work: parse every argument, keep this thread (and so every
// thread of the service but the scan) off the scan's CPU of --cpu, read the
// HTTP token and the MQTT
// edge node's files (exit 2 when one cannot work), enter the state folder
// (the library keeps its retain files in the current directory), start the
// PLC, then the Modbus and HTTP servers and the MQTT edge node when asked
// for, then the notifier (READY=1 for systemd); wait for SIGTERM or SIGINT; tell
// systemd, stop the servers and the edge node (its NDEATH), so that no
// client forces anything during the final cycle, then the PLC.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "service/http/http_front.h"
#include "service/modbus_server.h"
#ifdef PLCD_MQTT
#include "service/mqtt/mqtt_node.h"
#endif
#include "service/notify.h"
#include "service/options.h"
#include "service/plc_link.h"

#ifndef PLCD_VERSION
#define PLCD_VERSION "0"
#endif

namespace {

int fail(const std::string &text, int status) {
    std::fprintf(stderr, "conveyor-plcd: %s\n", text.c_str());
    return status;
}

// A file named relative to where the service was started, made absolute
// before it enters its state folder.
std::string absolute(const std::string &path) {
    if (path.empty() || path.front() == '/') return path;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// With --cpu K the library binds the scan thread to CPU K. The service's own
// threads (this one and every one started from it: the link's, the
// front-ends') keep off K, so that nothing of the service's delays a cycle
// there. Only when K is one of the CPUs allowed and another one is left.
// Call before any thread is started. The system's reason when it refused,
// or empty.
std::string keep_off_cpu(int cpu) {
    if (cpu < 0 || cpu >= CPU_SETSIZE) return {};
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::strerror(errno);
    if (!CPU_ISSET(cpu, &set) || CPU_COUNT(&set) < 2) return {};
    CPU_CLR(cpu, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0 ? std::string() : std::strerror(errno);
}

bool enter_state_dir(const std::string &dir, std::string &error) {
    if (dir.empty()) return true;
    if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
        error = "cannot create the state folder '" + dir + "': " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "the state folder '" + dir + "' is not a folder";
        return false;
    }
    if (::chdir(dir.c_str()) != 0) {
        error = "cannot enter the state folder '" + dir + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    plcd::Options options;
    std::string error;
    switch (plcd::parse_options(argc, argv, options, error)) {
        case plcd::ParseResult::help:
            std::fputs(plcd::usage_text(), stdout);
            return 0;
        case plcd::ParseResult::version:
            std::printf("conveyor-plcd %s\n", PLCD_VERSION);
            return 0;
        case plcd::ParseResult::error:
            return fail(error + " (see conveyor-plcd --help)", 2);
        case plcd::ParseResult::ok:
            break;
    }

    // The signals are taken by sigwait below; every thread started from
    // here on, the library's included, inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a vanished client is an error result, not a signal
    const std::string not_kept_off = keep_off_cpu(options.cpu);

    plcd::http::HttpFrontEnd web;
    if (options.http && !web.prepare(options, error)) return fail(error, 2);

#ifndef PLCD_MQTT
    if (!options.mqtt_url.empty()) return fail("this conveyor-plcd was built without MQTT (--mqtt)", 2);
#endif
    options.mqtt_password_file = absolute(options.mqtt_password_file);
    options.mqtt_ca = absolute(options.mqtt_ca);
    options.mqtt_cert = absolute(options.mqtt_cert);
    options.mqtt_key = absolute(options.mqtt_key);

    plcd::PlcLink plc;
#ifdef PLCD_MQTT
    // Its files are read and checked now, so that a file that cannot work
    // stops the service before the scan starts, as a bad argument does.
    plcd::MqttNode mqtt(plc, options);
    if (!options.mqtt_url.empty() && !mqtt.prepare(error)) return fail(error, 2);
#endif
    if (!enter_state_dir(options.state_dir, error)) return fail(error, 1);

    if (!plc.start(options, error)) return fail(error, 1);
    if (!not_kept_off.empty())
        plc.say(1, "the service's threads could not be kept off CPU " + std::to_string(options.cpu) + ": " +
                       not_kept_off);
    plc.say(2, std::string("started (") + PLCD_VERSION + ")" +
                   (options.rt_priority > 0 ? ", real-time priority " + std::to_string(options.rt_priority) : ""));

    plcd::ModbusServer server(plc, options.modbus_idle_timeout_s);
    if (options.modbus) {
        if (!server.start(options.modbus_host, options.modbus_port, error)) {
            plc.say(0, error);
            plc.stop();
            return 1;
        }
        plc.say(2, "Modbus TCP listening on " + options.modbus_host + ":" + std::to_string(server.port()));
    }

    if (options.http) {
        if (!web.start(plc, error)) {
            plc.say(0, error);
            server.stop();
            plc.stop();
            return 1;
        }
        plc.say(2, "HTTP listening on " + web.url());
    }

#ifdef PLCD_MQTT
    if (!options.mqtt_url.empty() && !mqtt.start(error)) {
        plc.say(0, error);
        web.stop();
        server.stop();
        plc.stop();
        return 1;
    }
#endif

    // Under systemd: READY=1 after the first cycle, WATCHDOG=1 while the
    // traced cycles advance.
    plcd::Notifier notifier;
    notifier.start([&plc] { return plc.counters().traces; });

    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    plc.say(2, std::string("stopping on ") + (signal_number == SIGTERM ? "SIGTERM" : "SIGINT"));
    notifier.stop();
    web.stop();
    server.stop();
#ifdef PLCD_MQTT
    mqtt.stop();  // NDEATH before the final cycle
#endif
    plc.stop();
    plc.say(2, "stopped");
    return 0;
}
