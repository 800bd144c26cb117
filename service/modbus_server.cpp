// modbus_server.cpp - the listening socket, one thread per connection, the
// connection limits, and the binding of the request path to the PLC link:
// each reply is filled from the latest snapshot, and accepted coil writes
// become forces.
#include "service/modbus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace plcd {
namespace {

// TCP keep-alive: the first probe after 30 s of silence, then every 10 s,
// the peer given up after 3 unanswered probes.
constexpr int keepalive_idle_s = 30;
constexpr int keepalive_interval_s = 10;
constexpr int keepalive_probes = 3;

uint16_t clamp_us(uint32_t us) { return static_cast<uint16_t>(std::min<uint32_t>(us, 65535)); }

// The request path's view of the PLC link.
class LinkPoints final : public ModbusPoints {
public:
    explicit LinkPoints(PlcLink &plc) : plc_(plc) {}

    void read(ModbusImage &image) override {
        const Snapshot s = plc_.snapshot();
        const Figures f = plc_.figures();
        static_assert(modbus_coils == input_count && modbus_discrete_inputs == output_count);
        for (int i = 0; i < input_count; ++i) image.coils[i] = s.inputs[i];
        for (int i = 0; i < output_count; ++i) image.discrete_inputs[i] = s.outputs[i];
        uint16_t *r = image.input_registers;
        r[0] = static_cast<uint16_t>(f.cycles >> 16);
        r[1] = static_cast<uint16_t>(f.cycles & 0xFFFF);
        r[2] = clamp_us(f.last_exec_us);
        r[3] = clamp_us(f.max_exec_us);
        r[4] = clamp_us(f.last_late_us);
        r[5] = clamp_us(f.max_late_us);
        r[6] = static_cast<uint16_t>(f.missed_ticks >> 16);
        r[7] = static_cast<uint16_t>(f.missed_ticks & 0xFFFF);
        uint16_t bits = 0;
        for (int i = 0; i < output_count; ++i) bits = static_cast<uint16_t>(bits | (s.outputs[i] ? 1u << i : 0u));
        r[8] = bits;
        r[9] = static_cast<uint16_t>(s.tick >> 16);
        r[10] = static_cast<uint16_t>(s.tick & 0xFFFF);
        r[11] = clamp_us(f.p99_late_us);
        r[12] = clamp_us(f.p99_exec_us);
    }

    // Audited by the link as "modbus" with the peer's address.
    bool write_coils(int first, const uint8_t *values, int count, const std::string &peer) override {
        return plc_.set_inputs(Writer{"modbus", peer, {}}, first, values, count);
    }

    // plcd_modbus_requests_total and plcd_modbus_exceptions_total by
    // function code (below 0x80: nothing else is answered), each looked up
    // in the link's registry once.
    void answered(uint8_t function, uint8_t exception) override {
        if (function >= 0x80) return;
        counter(requests_, "plcd_modbus_requests_total", function).fetch_add(1, std::memory_order_relaxed);
        if (exception != 0)
            counter(exceptions_, "plcd_modbus_exceptions_total", function).fetch_add(1, std::memory_order_relaxed);
    }

private:
    using Slots = std::atomic<std::atomic<int64_t> *>[0x80];

    std::atomic<int64_t> &counter(Slots &slots, const char *name, uint8_t function) {
        std::atomic<int64_t> *c = slots[function].load(std::memory_order_acquire);
        if (c == nullptr) {
            // The registry hands out the same counter to every caller.
            c = &plc_.counter(name, "function=\"" + std::to_string(function) + "\"");
            slots[function].store(c, std::memory_order_release);
        }
        return *c;
    }

    PlcLink &plc_;
    Slots requests_{};
    Slots exceptions_{};
};

// The largest backlog the system grants (the kernel holds any larger value
// at net.core.somaxconn).
int listen_backlog() {
    int value = 0;
    if (std::FILE *f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(f, "%d", &value) != 1) value = 0;
        std::fclose(f);
    }
    return value > 0 ? value : SOMAXCONN;
}

void set_connection_options(int fd) {
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_s, sizeof keepalive_idle_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_s, sizeof keepalive_interval_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes, sizeof keepalive_probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // A reply that cannot be written for this long ends the connection.
    timeval send_timeout{modbus_send_timeout_ms / 1000, (modbus_send_timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
}

std::string peer_of(const sockaddr_in &sa) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace

ModbusServer::ModbusServer(PlcLink &plc, int idle_timeout_s)
    : points_(std::make_unique<LinkPoints>(plc)), clients_(plc.gauge("plcd_clients", "frontend=\"modbus\"")) {
    limits_.idle_timeout_ms = idle_timeout_s * 1000;
}

ModbusServer::~ModbusServer() { stop(); }

bool ModbusServer::start(const std::string &host, int port, std::string &error) {
    in_addr addr{};
    if (inet_pton(AF_INET, host.c_str(), &addr) != 1) {
        error = "Modbus address '" + host + "' is not an IPv4 address";
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("Modbus socket: ") + std::strerror(errno);
        return false;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr = addr;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, listen_backlog()) != 0) {
        error = "Modbus listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        error = std::string("Modbus wake pipe: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    listen_fd_ = fd;
    accept_thread_ = std::thread([this] { accept_loop(); });
    return true;
}

void ModbusServer::stop() {
    if (listen_fd_ < 0) return;
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        stopping_ = true;
        // A blocked receive or send returns at once on a shut-down socket.
        for (auto &c : connections_)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    const char byte = 1;
    if (::write(wake_pipe_[1], &byte, 1) < 0) { /* the accept loop also sees stopping_ */ }
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto &c : connections_)
        if (c->thread.joinable()) c->thread.join();
    connections_.clear();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    listen_fd_ = -1;
}

void ModbusServer::reap_finished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done.load()) {
            (*it)->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

// At the cap, shuts down the connection idle longest; its thread ends at
// once. False only when even the displaced ones have not ended yet (twice
// the cap in threads), so the new connection is refused.
bool ModbusServer::make_room() {
    int active = 0;
    Connection *idlest = nullptr;
    for (auto &c : connections_) {
        if (c->displaced || c->done.load()) continue;
        ++active;
        if (idlest == nullptr || c->session.last_activity_ms() < idlest->session.last_activity_ms()) idlest = c.get();
    }
    if (active >= modbus_max_connections && idlest != nullptr) {
        if (idlest->fd >= 0) ::shutdown(idlest->fd, SHUT_RDWR);
        idlest->displaced = true;
    }
    return static_cast<int>(connections_.size()) < 2 * modbus_max_connections;
}

void ModbusServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(connections_mutex_);
        reap_finished();
        if (stopping_ || !make_room()) {
            ::close(fd);
            continue;
        }
        set_connection_options(fd);
        auto conn = std::make_unique<Connection>(*points_, limits_);
        conn->fd = fd;
        conn->peer = peer_of(sa);
        Connection *raw = conn.get();
        connections_.push_back(std::move(conn));
        clients_.fetch_add(1, std::memory_order_relaxed);
        raw->thread = std::thread([this, raw] { serve(raw); });
    }
}

void ModbusServer::serve(Connection *conn) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        fd = conn->fd;
    }
    conn->session.serve(fd, conn->peer);
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        ::close(conn->fd);
        conn->fd = -1;
    }
    clients_.fetch_sub(1, std::memory_order_relaxed);
    conn->done.store(true);
}

}  // namespace plcd
