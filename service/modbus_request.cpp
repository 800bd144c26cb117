// modbus_request.cpp - the framing and the checks are done here, libmodbus
// writes the replies. It is given only requests that are whole and valid
// for the map, so every exception is this file's decision and no reply of
// libmodbus is ever built from bytes that the client did not send.
#include "service/modbus_request.h"

#include <modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace plcd {
namespace {

constexpr int mbap_length = 7;  // transaction, protocol, length, unit

constexpr uint8_t fn_read_coils = 0x01;
constexpr uint8_t fn_read_discrete_inputs = 0x02;
constexpr uint8_t fn_read_holding_registers = 0x03;
constexpr uint8_t fn_read_input_registers = 0x04;
constexpr uint8_t fn_write_single_coil = 0x05;
constexpr uint8_t fn_write_single_register = 0x06;
constexpr uint8_t fn_write_multiple_coils = 0x0F;
constexpr uint8_t fn_write_multiple_registers = 0x10;
constexpr uint8_t fn_mask_write_register = 0x16;
constexpr uint8_t fn_read_write_registers = 0x17;

constexpr uint8_t exception_illegal_function = 1;
constexpr uint8_t exception_illegal_address = 2;
constexpr uint8_t exception_illegal_value = 3;
constexpr uint8_t exception_device_failure = 4;

int word_at(const uint8_t *p) { return (p[0] << 8) | p[1]; }

// Exception 3 for a quantity outside 1..max, else 2 when address..+count
// leaves a table of `size`, else 0.
uint8_t range_exception(int address, int count, int max, int size) {
    if (count < 1 || count > max) return exception_illegal_value;
    if (address + count > size) return exception_illegal_address;
    return 0;
}

}  // namespace

const char *modbus_end_name(ModbusEnd end) {
    switch (end) {
        case ModbusEnd::closed: return "closed by the peer";
        case ModbusEnd::idle: return "idle";
        case ModbusEnd::stalled: return "stalled mid-frame";
        case ModbusEnd::malformed: return "malformed frame";
        case ModbusEnd::write_failed: return "reply not written";
        case ModbusEnd::no_memory: return "out of memory";
    }
    return "?";
}

int64_t modbus_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int modbus_request_pdu_length(const uint8_t *pdu, int have) {
    if (have < 1) return 0;
    switch (pdu[0]) {
        case fn_read_coils:
        case fn_read_discrete_inputs:
        case fn_read_holding_registers:
        case fn_read_input_registers:
        case fn_write_single_coil:
        case fn_write_single_register:
            return 5;  // function, address, quantity or value
        case fn_mask_write_register:
            return 7;  // function, address, AND mask, OR mask
        case fn_write_multiple_coils:
        case fn_write_multiple_registers:
            return have >= 6 ? 6 + pdu[5] : 0;  // function, address, quantity, byte count, data
        case fn_read_write_registers:
            return have >= 10 ? 10 + pdu[9] : 0;  // function, read and write address and quantity, byte count, data
        default:
            return pdu[0] >= 0x80 ? 0 : -1;
    }
}

uint8_t modbus_request_exception(const uint8_t *pdu) {
    const int address = word_at(pdu + 1);
    const int count = word_at(pdu + 3);
    switch (pdu[0]) {
        case fn_read_coils:
            return range_exception(address, count, MODBUS_MAX_READ_BITS, modbus_coils);
        case fn_read_discrete_inputs:
            return range_exception(address, count, MODBUS_MAX_READ_BITS, modbus_discrete_inputs);
        case fn_read_holding_registers:
            return range_exception(address, count, MODBUS_MAX_READ_REGISTERS, 0);
        case fn_read_input_registers:
            return range_exception(address, count, MODBUS_MAX_READ_REGISTERS, modbus_input_registers);
        case fn_write_single_coil:
            if (count != 0xFF00 && count != 0x0000) return exception_illegal_value;
            return address < modbus_coils ? 0 : exception_illegal_address;
        case fn_write_single_register:
        case fn_mask_write_register:
            return exception_illegal_address;  // no holding registers
        case fn_write_multiple_coils:
            if (pdu[5] != (count + 7) / 8) return exception_illegal_value;
            return range_exception(address, count, MODBUS_MAX_WRITE_BITS, modbus_coils);
        case fn_write_multiple_registers:
            if (pdu[5] != 2 * count) return exception_illegal_value;
            return range_exception(address, count, MODBUS_MAX_WRITE_REGISTERS, 0);
        case fn_read_write_registers: {
            const int write_count = word_at(pdu + 7);
            if (count < 1 || count > MODBUS_MAX_WR_READ_REGISTERS) return exception_illegal_value;
            if (pdu[9] != 2 * write_count) return exception_illegal_value;
            return range_exception(word_at(pdu + 5), write_count, MODBUS_MAX_WR_WRITE_REGISTERS, 0);
        }
        default:
            return exception_illegal_function;
    }
}

ModbusConnection::ModbusConnection(ModbusPoints &points, const ModbusLimits &limits)
    : points_(points), limits_(limits) {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);  // the TCP framing only; the socket is the caller's
    map_ = modbus_mapping_new(modbus_coils, modbus_discrete_inputs, 0, modbus_input_registers);
    last_activity_ms_.store(modbus_now_ms());
}

ModbusConnection::~ModbusConnection() {
    if (map_ != nullptr) modbus_mapping_free(map_);
    if (ctx_ != nullptr) modbus_free(ctx_);
}

// Reads n bytes by deadline_ms; `end` says why it could not.
bool ModbusConnection::read_bytes(int fd, uint8_t *buf, int n, int64_t deadline_ms, ModbusEnd &end) {
    int got = 0;
    while (got < n) {
        const int64_t left = deadline_ms - modbus_now_ms();
        if (left <= 0) {
            end = ModbusEnd::stalled;
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            end = ModbusEnd::closed;
            return false;
        }
        if (r == 0) continue;  // the deadline is checked above
        const ssize_t k = ::recv(fd, buf + got, static_cast<size_t>(n - got), 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            end = ModbusEnd::closed;
            return false;
        }
        got += static_cast<int>(k);
        last_activity_ms_.store(modbus_now_ms(), std::memory_order_relaxed);
    }
    return true;
}

// One frame into req (MODBUS_TCP_MAX_ADU_LENGTH bytes, cleared first): its
// length, or -1 with `end` set. The framing is done here rather than by
// libmodbus, which cannot delimit a request of a function it does not
// know: such a request must still get its "illegal function" answer.
int ModbusConnection::read_frame(int fd, uint8_t *req, ModbusEnd &end) {
    std::memset(req, 0, MODBUS_TCP_MAX_ADU_LENGTH);
    if (!read_bytes(fd, req, 1, last_activity_ms() + limits_.idle_timeout_ms, end)) {
        if (end == ModbusEnd::stalled) end = ModbusEnd::idle;
        return -1;
    }
    const int64_t frame_deadline = modbus_now_ms() + limits_.frame_ms;
    if (!read_bytes(fd, req + 1, mbap_length - 1, frame_deadline, end)) return -1;
    const int protocol = word_at(req + 2);
    const int length = word_at(req + 4);  // the unit byte and the PDU
    if (protocol != 0 || length < 2 || mbap_length - 1 + length > MODBUS_TCP_MAX_ADU_LENGTH) {
        end = ModbusEnd::malformed;
        return -1;
    }
    if (!read_bytes(fd, req + mbap_length, length - 1, frame_deadline, end)) return -1;
    return mbap_length - 1 + length;
}

ModbusEnd ModbusConnection::serve(int fd, const std::string &peer) {
    if (ctx_ == nullptr || map_ == nullptr) return ModbusEnd::no_memory;
    modbus_set_socket(ctx_, fd);
    uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
    ModbusEnd end = ModbusEnd::closed;
    for (;;) {
        const int length = read_frame(fd, req, end);
        if (length < 0) break;
        const uint8_t *pdu = req + mbap_length;
        const int pdu_length = length - mbap_length;
        const uint8_t function = pdu[0];
        const int want = modbus_request_pdu_length(pdu, pdu_length);
        if (want == 0 || (want > 0 && want != pdu_length)) {
            end = ModbusEnd::malformed;
            break;
        }
        uint8_t exception = want < 0 ? exception_illegal_function : modbus_request_exception(pdu);
        if (exception == 0 && (function == fn_write_single_coil || function == fn_write_multiple_coils)) {
            const int first = word_at(pdu + 1);
            uint8_t values[modbus_coils];
            int count = 1;
            if (function == fn_write_single_coil) {
                values[0] = word_at(pdu + 3) == 0xFF00 ? 1 : 0;
            } else {
                count = word_at(pdu + 3);
                for (int i = 0; i < count; ++i) values[i] = (pdu[6 + i / 8] >> (i % 8)) & 1;
            }
            if (!points_.write_coils(first, values, count, peer)) exception = exception_device_failure;
        }
        // Counted before the reply goes out, so that a client holding its
        // reply finds it counted.
        points_.answered(function, exception);
        int rc;
        if (exception != 0) {
            rc = modbus_reply_exception(ctx_, req, exception);
        } else {
            ModbusImage image;
            points_.read(image);
            for (int i = 0; i < modbus_coils; ++i) map_->tab_bits[i] = image.coils[i];
            for (int i = 0; i < modbus_discrete_inputs; ++i) map_->tab_input_bits[i] = image.discrete_inputs[i];
            for (int i = 0; i < modbus_input_registers; ++i) map_->tab_input_registers[i] = image.input_registers[i];
            rc = modbus_reply(ctx_, req, length, map_);
        }
        if (rc < 0) {
            end = ModbusEnd::write_failed;
            break;
        }
    }
    modbus_set_socket(ctx_, -1);
    return end;
}

}  // namespace plcd
