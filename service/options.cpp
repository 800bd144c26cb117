// options.cpp - strict parsing of conveyor-plcd's arguments: every value is
// checked before anything starts, so a typo in a unit file fails at once
// with one clear line instead of running with a default the operator did
// not mean.
#include "service/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace plcd {
namespace {

// Turns the command line into an Options value or a single line of error text. parse_options walks
// the arguments once, checks each value with the small parsers above it, and then tests the rules
// between options, which can only be judged once all of them are known. It works on a local copy,
// so the caller's Options changes only on success. start_arguments goes the other way and builds
// the argument list for the PLC library from the checked options.
bool parse_int(const std::string &text, long low, long high, int &out) {
    // strtol turns an empty text into 0 with `end` already at the terminator, so without this test
    // it would pass as a number.
    if (text.empty()) return false;
    // strtol sets errno on overflow but does not reset it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // `end` must have reached the terminator, which refuses "60s" and "12.5". `out` is written
    // only after all tests pass, so a failed call keeps the earlier number; the bounds given must
    // fit an int.
    if (errno != 0 || end == nullptr || *end != '\0' || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

// True for an empty text as well, so the caller tests for that itself.
bool is_hex(const std::string &text) {
    for (char c : text) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    return true;
}

// ADDR:PORT, [ADDR]:PORT for IPv6, or :PORT for the loopback address.
bool parse_endpoint(const std::string &text, std::string &host, int &port) {
    // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:1502"
    // gives the host "::1" and port 1502.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string h = text.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // ":1502" listens on loopback only; opening the server to other machines takes an explicit
    // address.
    if (h.empty()) h = "127.0.0.1";
    // Port 0 is allowed here because this is an address to listen on, where it asks the system for
    // a free port.
    if (!parse_int(text.substr(colon + 1), 0, 65535, port)) return false;
    host = h;
    return true;
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT], [ADDR] for IPv6.
bool parse_mqtt_url(const std::string &text, std::string &host, int &port, bool &tls) {
    // Accepts a scheme, a host and an optional port, and nothing after them. `tls` and `port` may
    // already be written when it returns false; parse_options then drops its whole local copy.
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        tls = false;
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        tls = true;
        rest = text.substr(8);
    } else {
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The usual MQTT ports, with and without TLS, which hold unless the URL names one.
    port = tls ? 8883 : 1883;
    std::string h = rest;
    const std::size_t close = rest.find(']');
    const std::size_t colon = rest.rfind(':');
    // A colon inside the brackets belongs to the address. In "[::1]" the last colon comes before
    // ']' and the default port stays; in "[::1]:1884" it comes after, and the port is 1884.
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        // Unlike in parse_endpoint, port 0 is refused, because this is a port to connect to.
        if (!parse_int(rest.substr(colon + 1), 1, 65535, port)) return false;
        h = rest.substr(0, colon);
    }
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h.empty()) return false;
    for (char c : h) {
        // Refuses spaces, control characters, paths, queries and a user part before '@'. Bytes
        // above ASCII fail as well: where char is signed they are negative and fall under the
        // first test, otherwise under the last.
        if (c <= ' ' || c == '/' || c == '@' || c == '?' || c == '#' || c > '~') return false;
    }
    host = h;
    return true;
}

}  // namespace

// A group or node name becomes one level of an MQTT topic, where '/' separates levels and '+' and
// '#' are wildcards, so these three cannot be part of it. The limit of 64 counts bytes.
bool valid_sparkplug_id(const std::string &id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        if (c <= ' ' || c > '~' || c == '/' || c == '+' || c == '#') return false;
    }
    return true;
}

// Returns a string literal, which the caller must not free. Options, defaults and limits are
// written out by hand here, so a change in parse_options has to be repeated in this text.
const char *usage_text() {
    return "usage: conveyor-plcd [--state-dir DIR] [--plc-id HEX] [--modbus ADDR:PORT | --no-modbus]\n"
           "                     [--modbus-idle-timeout S]\n"
           "                     [--http ADDR:PORT [--token-file F] [--tls-cert F [--tls-key F]]]\n"
           "                     [--rt-priority N] [--cpu K] [--lock-memory]\n"
           "                     [--mqtt mqtt://HOST:PORT | mqtts://HOST:PORT] [--mqtt-group G]\n"
           "                     [--mqtt-node N] [--mqtt-user U] [--mqtt-password-file F]\n"
           "                     [--mqtt-ca F] [--mqtt-cert F --mqtt-key F] [--mqtt-allow-writes]\n"
           "\n"
           "Runs the conveyor PLC unattended: the scan every 20 ms, the retain files in\n"
           "DIR, the library's log on standard error, and a Modbus TCP server (default\n"
           "127.0.0.1:1502; port 0 picks a free one) that closes a connection silent for\n"
           "S seconds (default 60). --http serves the live page and its API (off by\n"
           "default; an address other than loopback needs the access token from\n"
           "--token-file or PLC_WEB_TOKEN). SIGTERM or SIGINT stop it cleanly.\n"
           "\n"
           "With --mqtt it is also a Sparkplug B edge node of the broker named: group G\n"
           "(default conveyor), node N (default the host name), device 'conveyor'; the\n"
           "user's password is read from the file F; writes by DCMD only with\n"
           "--mqtt-allow-writes. An mqtts:// broker is checked against the CAs in\n"
           "--mqtt-ca (default the system's); --mqtt-cert and --mqtt-key give the\n"
           "client certificate for a broker that wants one (a key without passphrase).\n";
}

// Stops at the first thing it can decide: an error, or a request for help or the version, even if
// later arguments are wrong. An option given twice takes the last value, and of --modbus and
// --no-modbus the later one decides.
ParseResult parse_options(int argc, const char *const *argv, Options &out, std::string &error) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        // Splits "--name=value" at the first '=', so the value itself may contain more of them.
        // Arguments that do not begin with "--" are not split.
        const std::size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        // Yields the value after '=' or else the next argument, moving `i` past it so that the
        // loop does not read it as an option. Call it only once per option. An empty value, as in
        // "--state-dir=", counts as given, which is why several branches test for that.
        auto take = [&](const char *name) -> bool {
            if (has_value) return true;
            if (i + 1 >= argc) {
                error = std::string(name) + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        // For switches: refuses "--lock-memory=no", which would otherwise turn on what it seems to
        // turn off.
        auto no_value = [&](const char *name) -> bool {
            if (!has_value) return true;
            error = std::string(name) + " takes no value";
            return false;
        };

        if (arg == "-h" || arg == "--help") {
            return ParseResult::help;
        } else if (arg == "--version") {
            return ParseResult::version;
        } else if (arg == "--state-dir") {
            if (!take("--state-dir")) return ParseResult::error;
            if (value.empty()) {
                error = "--state-dir needs a folder";
                return ParseResult::error;
            }
            o.state_dir = value;
        } else if (arg == "--plc-id") {
            if (!take("--plc-id")) return ParseResult::error;
            // Two digits make a byte, so "0A1" is refused and "0A1B" is taken.
            if (value.empty() || value.size() % 2 != 0 || !is_hex(value)) {
                error = "--plc-id needs an even number of hexadecimal digits, got '" + value + "'";
                return ParseResult::error;
            }
            o.plc_id = value;
        } else if (arg == "--modbus") {
            if (!take("--modbus")) return ParseResult::error;
            if (!parse_endpoint(value, o.modbus_host, o.modbus_port)) {
                error = "--modbus needs ADDR:PORT with a port from 0 to 65535, got '" + value + "'";
                return ParseResult::error;
            }
            o.modbus = true;
        } else if (arg == "--modbus-idle-timeout") {
            if (!take("--modbus-idle-timeout")) return ParseResult::error;
            if (!parse_int(value, 1, 86400, o.modbus_idle_timeout_s)) {
                error = "--modbus-idle-timeout needs seconds from 1 to 86400, got '" + value + "'";
                return ParseResult::error;
            }
        } else if (arg == "--no-modbus") {
            if (!no_value("--no-modbus")) return ParseResult::error;
            o.modbus = false;
        } else if (arg == "--http") {
            if (!take("--http")) return ParseResult::error;
            if (!parse_endpoint(value, o.http_host, o.http_port)) {
                error = "--http needs ADDR:PORT with a port from 0 to 65535, got '" + value + "'";
                return ParseResult::error;
            }
            o.http = true;
        } else if (arg == "--token-file" || arg == "--tls-cert" || arg == "--tls-key") {
            // A copy for the messages and for choosing the target, so that one branch serves three
            // options.
            const std::string name = arg;
            if (!take(name.c_str())) return ParseResult::error;
            if (value.empty()) {
                error = name + " needs a file";
                return ParseResult::error;
            }
            (name == "--token-file" ? o.token_file : name == "--tls-cert" ? o.tls_cert : o.tls_key) = value;
        } else if (arg == "--rt-priority") {
            if (!take("--rt-priority")) return ParseResult::error;
            // 1 to 99 is the range of Linux real-time priorities; start_arguments takes 0 or less
            // as not asked for.
            if (!parse_int(value, 1, 99, o.rt_priority)) {
                error = "--rt-priority needs a number from 1 to 99, got '" + value + "'";
                return ParseResult::error;
            }
        } else if (arg == "--cpu") {
            if (!take("--cpu")) return ParseResult::error;
            if (!parse_int(value, 0, 1023, o.cpu)) {
                error = "--cpu needs a CPU number from 0 to 1023, got '" + value + "'";
                return ParseResult::error;
            }
        } else if (arg == "--lock-memory") {
            if (!no_value("--lock-memory")) return ParseResult::error;
            o.lock_memory = true;
        } else if (arg == "--mqtt") {
            if (!take("--mqtt")) return ParseResult::error;
            if (!parse_mqtt_url(value, o.mqtt_host, o.mqtt_port, o.mqtt_tls)) {
                error = "--mqtt needs mqtt://HOST:PORT or mqtts://HOST:PORT, got '" + value + "'";
                return ParseResult::error;
            }
            o.mqtt_url = value;
        } else if (arg == "--mqtt-group" || arg == "--mqtt-node") {
            const std::string name = arg;
            if (!take(name.c_str())) return ParseResult::error;
            if (!valid_sparkplug_id(value)) {
                error = name + " needs 1 to 64 printable characters without '/', '+' or '#', got '" + value + "'";
                return ParseResult::error;
            }
            (name == "--mqtt-group" ? o.mqtt_group : o.mqtt_node) = value;
        } else if (arg == "--mqtt-user") {
            if (!take("--mqtt-user")) return ParseResult::error;
            if (value.empty()) {
                error = "--mqtt-user needs a user name";
                return ParseResult::error;
            }
            o.mqtt_user = value;
        } else if (arg == "--mqtt-password-file" || arg == "--mqtt-ca" || arg == "--mqtt-cert" ||
                   arg == "--mqtt-key") {
            const std::string name = arg;
            if (!take(name.c_str())) return ParseResult::error;
            if (value.empty()) {
                error = name + " needs a file";
                return ParseResult::error;
            }
            (name == "--mqtt-ca"     ? o.mqtt_ca
             : name == "--mqtt-cert" ? o.mqtt_cert
             : name == "--mqtt-key"  ? o.mqtt_key
                                     : o.mqtt_password_file) = value;
        } else if (arg == "--mqtt-password") {
            // Recognised only to explain the refusal. The message does not repeat the value, which
            // would carry the password into the log.
            error = "--mqtt-password is not taken: a password on the command line is seen by every user; "
                    "put it in a file and give --mqtt-password-file";
            return ParseResult::error;
        } else if (arg == "--mqtt-allow-writes") {
            if (!no_value("--mqtt-allow-writes")) return ParseResult::error;
            o.mqtt_allow_writes = true;
        } else {
            // Uses the argument as it was typed, including the part after '=' that was split off
            // above.
            error = "unknown argument '" + std::string(argv[i]) + "'";
            return ParseResult::error;
        }
    }
    // Must come before the --http test, which looks at the certificate only: a key without a
    // certificate never gets that far.
    if (!o.tls_key.empty() && o.tls_cert.empty()) {
        error = "--tls-key needs --tls-cert";
        return ParseResult::error;
    }
    if (!o.http && (!o.token_file.empty() || !o.tls_cert.empty())) {
        error = "--token-file and --tls-cert need --http";
        return ParseResult::error;
    }
    // Tested before the other MQTT rules, so that a forgotten --mqtt is named as such and not as a
    // broker without TLS.
    if (o.mqtt_url.empty()) {
        // An option counts as given when it differs from its default, which for the group is
        // "conveyor".
        const bool other = o.mqtt_group != "conveyor" || !o.mqtt_node.empty() || !o.mqtt_user.empty() ||
                           !o.mqtt_password_file.empty() || !o.mqtt_ca.empty() || !o.mqtt_cert.empty() ||
                           !o.mqtt_key.empty() || o.mqtt_allow_writes;
        if (other) {
            error = "the --mqtt-... options need --mqtt URL";
            return ParseResult::error;
        }
    }
    // MQTT 3.1.1 does not allow a password without a user name.
    if (!o.mqtt_password_file.empty() && o.mqtt_user.empty()) {
        error = "--mqtt-password-file needs --mqtt-user";
        return ParseResult::error;
    }
    if (!o.mqtt_ca.empty() && !o.mqtt_tls) {
        error = "--mqtt-ca needs an mqtts:// broker";
        return ParseResult::error;
    }
    // True when exactly one of the two is given. The empty one decides which message fits.
    if (o.mqtt_cert.empty() != o.mqtt_key.empty()) {
        error = o.mqtt_cert.empty() ? "--mqtt-key needs --mqtt-cert" : "--mqtt-cert needs --mqtt-key";
        return ParseResult::error;
    }
    // The pair is complete at this point, so testing the certificate covers the key as well.
    if (!o.mqtt_cert.empty() && !o.mqtt_tls) {
        error = "--mqtt-cert and --mqtt-key need an mqtts:// broker";
        return ParseResult::error;
    }
    out = o;
    return ParseResult::ok;
}

// Passes on only what was asked for and leaves the rest to the library's defaults. Priority 50
// with CPU 0 gives "conveyor-plcd", "--plc-rt-priority=50" and "--plc-cpu=0".
std::vector<std::string> start_arguments(const Options &options) {
    // The first entry stands for the program name, as argv[0] does.
    std::vector<std::string> args{"conveyor-plcd"};
    if (options.rt_priority > 0) args.push_back("--plc-rt-priority=" + std::to_string(options.rt_priority));
    // CPU 0 is a valid choice, so only a negative number means that none was given.
    if (options.cpu >= 0) args.push_back("--plc-cpu=" + std::to_string(options.cpu));
    if (options.lock_memory) args.push_back("--plc-lock-memory");
    return args;
}

}  // namespace plcd
