// options.h - the command line of conveyor-plcd.
//
// The service takes its whole configuration from its arguments, so that a
// unit file or an operator's shell says everything in one place:
//
//   conveyor-plcd [--state-dir DIR] [--plc-id HEX] [--modbus ADDR:PORT | --no-modbus]
//                 [--modbus-idle-timeout S]
//                 [--http ADDR:PORT [--token-file F] [--tls-cert F [--tls-key F]]]
//                 [--rt-priority N] [--cpu K] [--lock-memory]
//                 [--mqtt mqtt://HOST:PORT | mqtts://HOST:PORT] [--mqtt-group G] [--mqtt-node N]
//                 [--mqtt-user U] [--mqtt-password-file F] [--mqtt-ca F]
//                 [--mqtt-cert F --mqtt-key F] [--mqtt-allow-writes]
//
// The HTTP access token comes from --token-file or PLC_WEB_TOKEN, never
// from the command line, which every user of the machine can read.
//
// Parsing never touches the process: it fills a record or says what is wrong.
#ifndef CONVEYOR_PLCD_OPTIONS_H
#define CONVEYOR_PLCD_OPTIONS_H

#include <string>
#include <vector>

namespace plcd {

struct Options {
    std::string state_dir;               // empty: the current directory
    std::string plc_id;                  // empty: PLC_ID stays null
    bool modbus = true;                  // false with --no-modbus
    std::string modbus_host = "127.0.0.1";
    int modbus_port = 1502;              // 0: any free port (printed at start)
    int modbus_idle_timeout_s = 60;      // a Modbus connection silent this long is closed
    bool http = false;                   // --http: the live page and its API
    std::string http_host = "127.0.0.1";
    int http_port = 8080;                // 0: any free port (printed at start)
    std::string token_file;              // empty: PLC_WEB_TOKEN, or none
    std::string tls_cert, tls_key;       // HTTPS when tls_cert is set
    int rt_priority = -1;                // -1: normal scheduling
    int cpu = -1;                        // -1: any CPU
    bool lock_memory = false;

    // MQTT (Sparkplug B): off unless --mqtt names a broker.
    std::string mqtt_url;                // as given; empty: no MQTT
    std::string mqtt_host;
    int mqtt_port = 0;                   // 1883 for mqtt://, 8883 for mqtts:// when not given
    bool mqtt_tls = false;               // mqtts://
    std::string mqtt_group = "conveyor";
    std::string mqtt_node;               // empty: the host name
    std::string mqtt_user;
    std::string mqtt_password_file;      // the password is read from it at start, never given here
    std::string mqtt_ca;                 // mqtts://: the CA file (empty: the system's CAs)
    std::string mqtt_cert, mqtt_key;     // mqtts://: the client's certificate and its key (both or neither)
    bool mqtt_allow_writes = false;      // DCMD writes are refused unless given
};

// A Sparkplug group or node name: 1 to 64 printable ASCII characters, none
// of '/', '+', '#' (they would change the topic).
bool valid_sparkplug_id(const std::string &id);

enum class ParseResult { ok, help, version, error };

// Parses argv[1..argc-1]. On error, `error` holds one line for the operator.
ParseResult parse_options(int argc, const char *const *argv, Options &out, std::string &error);

// The arguments that the library's startPLC receives: the program name and
// the scheduling options, in the library's own spelling.
std::vector<std::string> start_arguments(const Options &options);

const char *usage_text();

}  // namespace plcd

#endif
