// fuzz_modbus_request.cpp - arbitrary bytes as what a Modbus TCP client
// sends: the server's request path (frame reader, checks, libmodbus's
// replies) serves them over a socket pair, with the PLC replaced by a
// model of the map. Every reply that comes back must be exactly the one
// that the model expects for each request in turn, up to the first frame
// that must end the connection (and nothing after it); coils change only
// through whole writes whose byte count fits their quantity.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "service/modbus_request.h"

namespace {

using bytes = std::vector<uint8_t>;
using plcd::modbus_coils;
using plcd::modbus_discrete_inputs;
using plcd::modbus_input_registers;

constexpr size_t max_input = 16384;  // well within a socket pair's buffer, replies included

// The PLC as the request path sees it: coils read back what was written.
class ModelPoints final : public plcd::ModbusPoints {
public:
    plcd::ModbusImage image;
    int writes = 0;
    int answered_count = 0;
    bool refuse_writes = false;

    void read(plcd::ModbusImage &out) override { out = image; }
    bool write_coils(int first, const uint8_t *values, int count, const std::string &) override {
        FUZZ_CHECK(first >= 0 && count >= 1 && first + count <= modbus_coils);
        if (refuse_writes) return false;
        for (int i = 0; i < count; ++i) {
            FUZZ_CHECK(values[i] <= 1);
            image.coils[first + i] = values[i];
        }
        ++writes;
        return true;
    }
    void answered(uint8_t, uint8_t) override { ++answered_count; }
};

int word(const bytes &b, size_t at) { return (b[at] << 8) | b[at + 1]; }
void put_word(bytes &b, int v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// The model's own reading of the protocol, function by function.
struct expectation {
    bytes replies;        // every reply, in order
    uint8_t coils[modbus_coils];
    int answered = 0;
    bool ends_malformed = false;
};

bytes exception_pdu(uint8_t fn, uint8_t code) { return {static_cast<uint8_t>(fn | 0x80), code}; }

// The reply PDU to one whole request PDU, or empty when it must close.
bytes reply_to(const bytes &p, uint8_t coils[], bool refuse_writes) {
    const uint8_t fn = p[0];
    const size_t n = p.size();
    auto fixed = [&](size_t len) { return n == len; };
    auto counted = [&](size_t head) { return n >= head && n == head + p[head - 1]; };
    switch (fn) {
        case 0x01:
        case 0x02: {
            if (!fixed(5)) return {};
            const int address = word(p, 1), count = word(p, 3);
            const int size = fn == 0x01 ? modbus_coils : modbus_discrete_inputs;
            if (count < 1 || count > 2000) return exception_pdu(fn, 3);
            if (address + count > size) return exception_pdu(fn, 2);
            bytes r{fn, static_cast<uint8_t>((count + 7) / 8)};
            r.resize(2 + r[1], 0);
            for (int i = 0; i < count; ++i) {
                const int a = address + i;
                const uint8_t bit = fn == 0x01 ? coils[a] : static_cast<uint8_t>(a % 3 == 0);
                if (bit) r[2 + i / 8] = static_cast<uint8_t>(r[2 + i / 8] | (1 << (i % 8)));
            }
            return r;
        }
        case 0x03:
        case 0x04: {
            if (!fixed(5)) return {};
            const int address = word(p, 1), count = word(p, 3);
            const int size = fn == 0x04 ? modbus_input_registers : 0;
            if (count < 1 || count > 125) return exception_pdu(fn, 3);
            if (address + count > size) return exception_pdu(fn, 2);
            bytes r{fn, static_cast<uint8_t>(2 * count)};
            for (int i = 0; i < count; ++i) put_word(r, 0x1000 * (address + i) + 0x0123);
            return r;
        }
        case 0x05: {
            if (!fixed(5)) return {};
            const int address = word(p, 1), value = word(p, 3);
            if (value != 0xFF00 && value != 0) return exception_pdu(fn, 3);
            if (address >= modbus_coils) return exception_pdu(fn, 2);
            if (refuse_writes) return exception_pdu(fn, 4);
            coils[address] = value == 0xFF00;
            return p;
        }
        case 0x06:
            return fixed(5) ? exception_pdu(fn, 2) : bytes{};
        case 0x16:
            return fixed(7) ? exception_pdu(fn, 2) : bytes{};
        case 0x0F: {
            if (!counted(6)) return {};
            const int address = word(p, 1), count = word(p, 3);
            if (p[5] != (count + 7) / 8 || count < 1 || count > 1968) return exception_pdu(fn, 3);
            if (address + count > modbus_coils) return exception_pdu(fn, 2);
            if (refuse_writes) return exception_pdu(fn, 4);
            for (int i = 0; i < count && address + i < modbus_coils; ++i)
                coils[address + i] = (p[6 + i / 8] >> (i % 8)) & 1;
            return bytes(p.begin(), p.begin() + 5);
        }
        case 0x10: {
            if (!counted(6)) return {};
            const int count = word(p, 3);
            if (p[5] != 2 * count || count < 1 || count > 123) return exception_pdu(fn, 3);
            return exception_pdu(fn, 2);
        }
        case 0x17: {
            if (!counted(10)) return {};
            const int read_count = word(p, 3), write_count = word(p, 7);
            if (read_count < 1 || read_count > 125 || write_count < 1 || write_count > 121 || p[9] != 2 * write_count)
                return exception_pdu(fn, 3);
            return exception_pdu(fn, 2);
        }
        default:
            return fn >= 0x80 ? bytes{} : exception_pdu(fn, 1);
    }
}

expectation expect(const uint8_t *data, size_t size, const uint8_t start_coils[], bool refuse_writes) {
    expectation e;
    std::memcpy(e.coils, start_coils, sizeof e.coils);
    size_t at = 0;
    while (size - at >= 7) {
        const uint8_t *h = data + at;
        const int protocol = (h[2] << 8) | h[3];
        const int length = (h[4] << 8) | h[5];
        if (protocol != 0 || length < 2 || length > 254) {
            e.ends_malformed = true;
            break;
        }
        if (size - at < 6 + static_cast<size_t>(length)) break;  // cut short: the peer closed mid-frame
        const bytes pdu(h + 7, h + 6 + length);
        const bytes r = reply_to(pdu, e.coils, refuse_writes);
        if (r.empty()) {
            e.ends_malformed = true;
            break;
        }
        e.replies.insert(e.replies.end(), h, h + 4);  // transaction and protocol, echoed
        put_word(e.replies, static_cast<int>(r.size()) + 1);
        e.replies.push_back(h[6]);  // the unit
        e.replies.insert(e.replies.end(), r.begin(), r.end());
        ++e.answered;
        at += 6 + static_cast<size_t>(length);
    }
    return e;
}

// The request stream: the raw rest of the input, or frames assembled from
// it with a length field that fits (most of them then reach the checks).
bytes requests_from(fuzz::input &in, uint8_t mode) {
    size_t n = 0;
    const uint8_t *rest = in.rest(&n);
    if ((mode & 1) == 0) return bytes(rest, rest + n);
    bytes out;
    fuzz::input pieces(rest, n);
    while (!pieces.empty() && out.size() < max_input) {
        uint8_t pdu[253];
        const size_t len = 1 + pieces.u8() % 24;
        const size_t got = pieces.take(pdu, len);
        out.push_back(pieces.u8());
        out.push_back(pieces.u8());
        put_word(out, 0);
        put_word(out, static_cast<int>(got) + 1);
        out.push_back(pieces.u8());
        out.insert(out.end(), pdu, pdu + got);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::input in(data, size);
    const uint8_t mode = in.u8();
    ModelPoints points;
    points.refuse_writes = (mode & 2) != 0;
    for (int i = 0; i < modbus_coils; ++i) points.image.coils[i] = (mode >> 4 >> (i % 4)) & 1;
    for (int i = 0; i < modbus_discrete_inputs; ++i) points.image.discrete_inputs[i] = i % 3 == 0;
    for (int i = 0; i < modbus_input_registers; ++i)
        points.image.input_registers[i] = static_cast<uint16_t>(0x1000 * i + 0x0123);
    uint8_t start_coils[modbus_coils];
    std::memcpy(start_coils, points.image.coils, sizeof start_coils);

    bytes stream = requests_from(in, mode);
    if (stream.size() > max_input) stream.resize(max_input);
    const expectation want = expect(stream.data(), stream.size(), start_coils, points.refuse_writes);

    int pair[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    const int buffer = 1 << 20;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    FUZZ_CHECK(stream.empty() || ::send(pair[0], stream.data(), stream.size(), 0) == static_cast<ssize_t>(stream.size()));
    ::shutdown(pair[0], SHUT_WR);  // the client is done: the server sees its end

    plcd::ModbusLimits limits;
    limits.idle_timeout_ms = 1000;
    limits.frame_ms = 1000;
    plcd::ModbusConnection connection(points, limits);
    const plcd::ModbusEnd end = connection.serve(pair[1], "fuzz:1");
    ::close(pair[1]);

    bytes got;
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t k = ::recv(pair[0], chunk, sizeof chunk, 0);
        if (k <= 0) break;
        got.insert(got.end(), chunk, chunk + k);
    }
    ::close(pair[0]);

    FUZZ_CHECK(got == want.replies);
    FUZZ_CHECK(points.answered_count == want.answered);
    FUZZ_CHECK(std::memcmp(points.image.coils, want.coils, sizeof want.coils) == 0);
    FUZZ_CHECK((end == plcd::ModbusEnd::malformed) == want.ends_malformed);
    FUZZ_CHECK(end == plcd::ModbusEnd::malformed || end == plcd::ModbusEnd::closed);
    return 0;
}
