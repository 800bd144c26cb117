// modbus_server.h - the Modbus TCP server of conveyor-plcd.
//
// The map, the same for every unit identifier:
//
//   coils 0-15             INPUT_00..INPUT_15, read and write; a write forces
//                          the input through the debugger, from the next cycle
//   discrete inputs 0-14   OUTPUT_00..OUTPUT_14, read only
//   holding registers      none: functions 0x03, 0x06, 0x10, 0x16 and 0x17
//                          are answered, with exception 2 for every address
//   input registers 0-7    task figures: 0-1 cycle count (high word first),
//                          2 last and 3 largest execution time in µs,
//                          4 last and 5 largest start lateness in µs,
//                          6-7 missed ticks (high word first); µs values are
//                          held at 65535
//                          8 OUTPUT_00..OUTPUT_14 as bits 0-14, and 9-10 the
//                          tick of the cycle they were traced in (high word
//                          first): one read gives outputs and their cycle
//                          11 and 12 the 99th percentile of start lateness
//                          and of execution time in µs, since the start
//
// What each frame gets is in modbus_request.h: a request is answered only
// when it is whole; a frame that cannot be a request closes only its own
// connection. Values come from the last traced cycle, never from the cells
// during a cycle.
//
// One thread accepts, and each connection has a thread of its own, so a
// client that stalls mid-frame holds up nobody else. A connection that
// sends nothing for the idle time-out is closed, and so is one whose reply
// cannot be written for 10 s (a client that sends but never reads); TCP
// keep-alive finds peers that vanished. At most 32 connections are served
// at once: a new one beyond them displaces the connection that has been
// idle longest, so that a client always gets in at once. The listen
// backlog is the system's maximum.
//
// Counted in the link's registry: plcd_modbus_requests_total and
// plcd_modbus_exceptions_total by function code (label function="N",
// decimal), and the connections open, plcd_clients{frontend="modbus"}.
// Coil writes are forces of the writer "modbus" with the peer's address,
// audited by the link.
#ifndef CONVEYOR_PLCD_MODBUS_SERVER_H
#define CONVEYOR_PLCD_MODBUS_SERVER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/modbus_request.h"
#include "service/plc_link.h"

namespace plcd {

constexpr int modbus_max_connections = 32;
constexpr int modbus_send_timeout_ms = 10000;

class ModbusServer {
public:
    // idle_timeout_s: a connection that sends nothing for this long is
    // closed (--modbus-idle-timeout).
    explicit ModbusServer(PlcLink &plc, int idle_timeout_s = 60);
    ~ModbusServer();

    // Binds and listens on host:port (IPv4; port 0 takes a free port) and
    // starts accepting. Returns false with `error` set. Main thread.
    bool start(const std::string &host, int port, std::string &error);

    // The port actually bound.
    int port() const { return port_; }

    // Stops accepting, closes every connection and joins all threads.
    // Idempotent; main thread.
    void stop();

private:
    struct Connection {
        Connection(ModbusPoints &points, const ModbusLimits &limits) : session(points, limits) {}
        std::thread thread;
        int fd = -1;               // guarded by connections_mutex_
        bool displaced = false;    // guarded by connections_mutex_
        std::string peer;          // "address:port", for the audit of its writes
        ModbusConnection session;
        std::atomic<bool> done{false};
    };

    void accept_loop();
    void serve(Connection *conn);
    void reap_finished();          // with connections_mutex_ held
    bool make_room();              // with connections_mutex_ held

    std::unique_ptr<ModbusPoints> points_;
    std::atomic<int64_t> &clients_;  // plcd_clients{frontend="modbus"} in the link's registry
    ModbusLimits limits_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread accept_thread_;
    std::mutex connections_mutex_;
    std::vector<std::unique_ptr<Connection>> connections_;
    bool stopping_ = false;        // guarded by connections_mutex_
};

}  // namespace plcd

#endif
