// modbus_server.cpp - libmodbus does the framing and the standard replies;
// this file fills each connection's map from the latest snapshot before a
// reply and turns accepted coil writes into forces.
#include "service/modbus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plcd {
namespace {

constexpr uint8_t fn_write_single_coil = 0x05;
constexpr uint8_t fn_write_multiple_coils = 0x0F;

// The data functions of the map. Every other function, diagnostics and the
// server identification included, is answered "illegal function".
bool known_function(uint8_t fn) {
    switch (fn) {
        case 0x01: case 0x02: case 0x03: case 0x04: case 0x05:
        case 0x06: case 0x0F: case 0x10: case 0x16: case 0x17:
            return true;
        default:
            return false;
    }
}

uint16_t clamp_us(uint32_t us) { return static_cast<uint16_t>(std::min<uint32_t>(us, 65535)); }

void fill_map(modbus_mapping_t *map, const Snapshot &s, const Figures &f) {
    for (int i = 0; i < input_count; ++i) map->tab_bits[i] = s.inputs[i];
    for (int i = 0; i < output_count; ++i) map->tab_input_bits[i] = s.outputs[i];
    uint16_t *r = map->tab_input_registers;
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

uint16_t word_at(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

constexpr int mbap_length = 7;             // transaction, protocol, length, unit
constexpr int rest_of_frame_ms = 1000;     // a started frame must be complete by then

// Reads n bytes; the first may be awaited without limit (until the socket
// is shut down), the rest of a frame must follow within rest_of_frame_ms.
bool read_exact(int fd, uint8_t *buf, int n, bool frame_started) {
    int got = 0;
    while (got < n) {
        if (frame_started || got > 0) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, rest_of_frame_ms);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;  // stalled mid-frame
        }
        const ssize_t k = ::recv(fd, buf + got, static_cast<size_t>(n - got), 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += static_cast<int>(k);
    }
    return true;
}

// One Modbus TCP frame into req (MODBUS_TCP_MAX_ADU_LENGTH bytes). The
// framing is done here rather than by libmodbus, which cannot delimit a
// request of a function it does not know: such a request must still get
// its "illegal function" answer. Returns the frame's length, or -1 when
// the peer closed, stalled, or sent something that is not a frame.
int read_frame(int fd, uint8_t *req) {
    if (!read_exact(fd, req, mbap_length, false)) return -1;
    const int protocol = word_at(req + 2);
    const int length = word_at(req + 4);  // the unit byte and the PDU
    if (protocol != 0 || length < 2 || mbap_length - 1 + length > MODBUS_TCP_MAX_ADU_LENGTH) return -1;
    if (!read_exact(fd, req + mbap_length, length - 1, true)) return -1;
    return mbap_length - 1 + length;
}

// The coils that a well-formed write request sets, or count 0 when the
// request is not a coil write that the map accepts (libmodbus has then
// answered with an exception and changed nothing).
void written_coils(const uint8_t *req, int length, int header, int &first, int &count) {
    first = 0;
    count = 0;
    const uint8_t *pdu = req + header;
    const int pdu_len = length - header;
    if (pdu_len < 5) return;
    const int address = word_at(pdu + 1);
    if (pdu[0] == fn_write_single_coil) {
        const uint16_t value = word_at(pdu + 3);
        if ((value == 0xFF00 || value == 0x0000) && address < input_count) {
            first = address;
            count = 1;
        }
    } else if (pdu[0] == fn_write_multiple_coils) {
        if (pdu_len < 6) return;
        const int n = word_at(pdu + 3);
        const int bytes = pdu[5];
        if (n >= 1 && n <= MODBUS_MAX_WRITE_BITS && bytes == (n + 7) / 8 && address + n <= input_count &&
            pdu_len >= 6 + bytes) {
            first = address;
            count = n;
        }
    }
}

}  // namespace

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
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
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
        // A blocked receive returns at once on a shut-down socket.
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

void ModbusServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char peer_text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
        std::lock_guard<std::mutex> lock(connections_mutex_);
        reap_finished();
        if (stopping_ || static_cast<int>(connections_.size()) >= modbus_max_connections) {
            ::close(fd);
            continue;
        }
        auto conn = std::make_unique<Connection>();
        conn->fd = fd;
        conn->peer = std::string(peer_text) + ":" + std::to_string(ntohs(peer.sin_port));
        Connection *raw = conn.get();
        connections_.push_back(std::move(conn));
        raw->thread = std::thread([this, raw] { serve(raw); });
    }
}

void ModbusServer::serve(Connection *conn) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        fd = conn->fd;
    }
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", 0);  // the TCP framing only; the socket is ours
    modbus_mapping_t *map = modbus_mapping_new(input_count, output_count, 0, modbus_input_registers);
    if (ctx != nullptr && map != nullptr) {
        modbus_set_socket(ctx, fd);
        const int header = modbus_get_header_length(ctx);
        uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int length = read_frame(fd, req);
            if (length < 0) break;
            if (!known_function(req[header])) {
                if (modbus_reply_exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_FUNCTION) < 0) break;
                continue;
            }
            fill_map(map, plc_.snapshot(), plc_.figures());
            if (modbus_reply(ctx, req, length, map) < 0) break;
            int first = 0, count = 0;
            written_coils(req, length, header, first, count);
            if (count > 0) plc_.set_inputs(Writer{"modbus", conn->peer, ""}, first, map->tab_bits + first, count);
        }
        modbus_set_socket(ctx, -1);
    }
    if (map != nullptr) modbus_mapping_free(map);
    if (ctx != nullptr) modbus_free(ctx);
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        ::close(conn->fd);
        conn->fd = -1;
    }
    conn->done.store(true);
}

}  // namespace plcd
