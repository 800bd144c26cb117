// The Modbus server's figures in the link's registry, read as /metrics
// reads them, with the real library and a client on a loopback socket:
// requests and exceptions by function code, counted by the time the
// client holds the reply, and the connections open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "service/modbus_server.h"
#include "service/plc_link.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one request and returns its reply's PDU (empty when none came).
bytes ask(int fd, uint16_t tid, const bytes &pdu) {
    bytes frame{static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0,
                static_cast<uint8_t>(pdu.size() + 1), 1};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return {};
    uint8_t head[7];
    size_t got = 0;
    while (got < sizeof head) {
        const ssize_t k = ::recv(fd, head + got, sizeof head - got, 0);
        if (k <= 0) return {};
        got += static_cast<size_t>(k);
    }
    bytes reply(((head[4] << 8) | head[5]) - 1u);
    got = 0;
    while (got < reply.size()) {
        const ssize_t k = ::recv(fd, reply.data() + got, reply.size() - got, 0);
        if (k <= 0) return {};
        got += static_cast<size_t>(k);
    }
    return reply;
}

std::map<std::string, int64_t> registry(const plcd::PlcLink &link) {
    std::map<std::string, int64_t> out;
    for (const plcd::Metric &m : link.metrics()) out[m.name + "{" + m.labels + "}"] = m.value;
    return out;
}

TEST(ModbusCounters, RequestsExceptionsAndConnectionsAreCountedByFunction) {
    plcd::PlcLink link;
    std::string error;
    ASSERT_TRUE(link.start(plcd::Options{}, error)) << error;
    ASSERT_GT(link.wait_cycle(0, 5s), 0u);
    plcd::ModbusServer server(link);
    ASSERT_TRUE(server.start("127.0.0.1", 0, error)) << error;

    const int a = connect_to(server.port());
    const int b = connect_to(server.port());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(ask(a, 1, {0x01, 0, 0, 0, 16}).at(0), 0x01);            // read coils
    EXPECT_EQ(ask(b, 1, {0x01, 0, 0, 0, 16}).at(0), 0x01);
    EXPECT_EQ(ask(a, 2, {0x03, 0, 0, 0, 1}), (bytes{0x83, 2}));       // no holding registers
    EXPECT_EQ(ask(a, 3, {0x0F, 0, 0, 0, 16, 3, 0xFF, 0xFF, 0xFF}), (bytes{0x8F, 3}));  // byte count 3 for 16 coils
    EXPECT_EQ(ask(a, 4, {0x0F, 0, 5, 0, 1, 1, 1}), (bytes{0x0F, 0, 5, 0, 1}));          // INPUT_05 on
    EXPECT_EQ(ask(b, 2, {0x07}), (bytes{0x87, 1}));

    // Counted by the time each client holds its reply.
    std::map<std::string, int64_t> r = registry(link);
    EXPECT_EQ(r["plcd_modbus_requests_total{function=\"1\"}"], 2);
    EXPECT_EQ(r["plcd_modbus_requests_total{function=\"3\"}"], 1);
    EXPECT_EQ(r["plcd_modbus_requests_total{function=\"15\"}"], 2);
    EXPECT_EQ(r["plcd_modbus_requests_total{function=\"7\"}"], 1);
    EXPECT_EQ(r.count("plcd_modbus_exceptions_total{function=\"1\"}"), 0u);
    EXPECT_EQ(r["plcd_modbus_exceptions_total{function=\"3\"}"], 1);
    EXPECT_EQ(r["plcd_modbus_exceptions_total{function=\"15\"}"], 1);
    EXPECT_EQ(r["plcd_modbus_exceptions_total{function=\"7\"}"], 1);
    EXPECT_EQ(r["plcd_clients{frontend=\"modbus\"}"], 2);

    // The accepted write is one force in the link's table; the refused one
    // forced nothing.
    const std::vector<plcd::Force> forces = link.forces();
    ASSERT_EQ(forces.size(), 1u);
    EXPECT_EQ(forces[0].index, 5u);

    ::close(a);
    ::close(b);
    server.stop();
    EXPECT_EQ(registry(link)["plcd_clients{frontend=\"modbus\"}"], 0);
    link.stop();
}

}  // namespace
