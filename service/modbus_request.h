// modbus_request.h - one Modbus TCP connection's request path: the frame
// reader, the check of each request against what its function needs, and
// the reply, apart from the PLC. The values come from, and coil writes go
// to, a ModbusPoints; the server binds it to the PLC link, a fuzz target
// to a model.
//
// What a frame gets:
//   - a request of a function of the map (0x01-0x06, 0x0F, 0x10, 0x16,
//     0x17) whose length is exactly what the function needs, or for
//     0x0F, 0x10 and 0x17 exactly what its byte count announces: its
//     reply; a quantity out of the function's range, or a byte count
//     that does not match the quantity, exception 3 (nothing is written);
//     an address outside the map exception 2;
//   - a request of any other function below 0x80: exception 1;
//   - anything else (a length the function cannot have, a function code
//     of 0x80 or above, which only a reply carries, a protocol other than
//     0, a length field beyond a frame, a frame not whole within
//     frame_ms of its first byte): the connection ends, with no reply.
// Nothing of one frame is ever read for the next: the buffer is cleared
// before each frame and a request is answered only when it is whole.
#ifndef CONVEYOR_PLCD_MODBUS_REQUEST_H
#define CONVEYOR_PLCD_MODBUS_REQUEST_H

#include <atomic>
#include <cstdint>
#include <string>

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace plcd {

constexpr int modbus_coils = 16;
constexpr int modbus_discrete_inputs = 15;
constexpr int modbus_input_registers = 13;

// The values one reply is built from.
struct ModbusImage {
    uint8_t coils[modbus_coils] = {};                      // 0 or 1
    uint8_t discrete_inputs[modbus_discrete_inputs] = {};  // 0 or 1
    uint16_t input_registers[modbus_input_registers] = {};
};

// What the request path needs from the PLC. Every call comes from the
// connection's own thread, several connections at once; none may block on
// the scan.
class ModbusPoints {
public:
    virtual ~ModbusPoints() = default;
    // Fills the image with the latest values; a coil that was written
    // reads back with its written value.
    virtual void read(ModbusImage &image) = 0;
    // Coils first..first+count-1 (within the map) take values (0 or 1),
    // written by peer ("ADDR:PORT"). False when the PLC refused: the
    // request is then answered with exception 4 and counts as not done.
    virtual bool write_coils(int first, const uint8_t *values, int count, const std::string &peer) = 0;
    // One request about to be answered (called before its reply is
    // written): its function and the exception code it gets (0 for a
    // normal reply).
    virtual void answered(uint8_t function, uint8_t exception) = 0;
};

struct ModbusLimits {
    int idle_timeout_ms = 60000;  // nothing received for this long ends the connection
    int frame_ms = 1000;          // a frame must be whole this long after its first byte
};

// Why serve() returned.
enum class ModbusEnd { closed, idle, stalled, malformed, write_failed, no_memory };

const char *modbus_end_name(ModbusEnd end);

// The expected length of a request's PDU (function byte included) from
// its first bytes, `have` of them: the exact length, 0 when a function of
// the map cannot have a PDU of `have` bytes, or -1 for a function outside
// the map (any length; answered with exception 1). Pure; any thread.
int modbus_request_pdu_length(const uint8_t *pdu, int have);

// The exception code that a whole request of the map gets (0: none, it is
// answered normally), from the map's sizes. Pure; any thread.
uint8_t modbus_request_exception(const uint8_t *pdu);

class ModbusConnection {
public:
    ModbusConnection(ModbusPoints &points, const ModbusLimits &limits);
    ~ModbusConnection();
    ModbusConnection(const ModbusConnection &) = delete;
    ModbusConnection &operator=(const ModbusConnection &) = delete;

    // Serves requests on fd, a connected stream socket, until the peer
    // closes it, it is shut down, nothing arrives for idle_timeout_ms, a
    // frame stalls or is malformed, or a reply cannot be written (a send
    // time-out set on the socket by the caller bounds that). Does not
    // close fd. Blocks; the connection's own thread.
    ModbusEnd serve(int fd, const std::string &peer);

    // CLOCK_MONOTONIC milliseconds of the last byte received, or of the
    // construction (the connection's accept). Any thread.
    int64_t last_activity_ms() const { return last_activity_ms_.load(std::memory_order_relaxed); }

private:
    int read_frame(int fd, uint8_t *req, ModbusEnd &end);
    bool read_bytes(int fd, uint8_t *buf, int n, int64_t deadline_ms, ModbusEnd &end);

    ModbusPoints &points_;
    ModbusLimits limits_;
    modbus_t *ctx_ = nullptr;
    modbus_mapping_t *map_ = nullptr;
    std::atomic<int64_t> last_activity_ms_{0};
};

// CLOCK_MONOTONIC in milliseconds.
int64_t modbus_now_ms();

}  // namespace plcd

#endif
