// sparkplug.h - Sparkplug B payloads for the MQTT front-end: a C++ form of
// the payload, its protobuf encoding (protobuf-c, from sparkplug_b.proto),
// and the mapping between the service's variables and metrics.
//
// Datatypes from the IEC types: BOOL -> Boolean; SINT/INT/DINT/LINT ->
// Int8/16/32/64 and USINT/UINT/UDINT/ULINT (BYTE...LWORD) -> UInt8/16/32/64
// by size; TIME -> Int64, in milliseconds (whole ms, toward zero: the
// scan's resolution is far coarser); STRING -> String; any other kind ->
// Bytes, its raw value bytes. Int8 to Int32, UInt8 and UInt16 travel in
// int_value (negative numbers as 32-bit two's complement), UInt32, Int64
// and UInt64 in long_value, as the reference decoder reads them.
//
// Pure functions; any thread; never block. Errors: false with one line of
// text.
#ifndef CONVEYOR_PLCD_MQTT_SPARKPLUG_H
#define CONVEYOR_PLCD_MQTT_SPARKPLUG_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/iec_text.h"
#include "service/var_table.h"

namespace plcd::spb {

enum DataType : uint32_t {
    Int8 = 1, Int16 = 2, Int32 = 3, Int64 = 4,
    UInt8 = 5, UInt16 = 6, UInt32 = 7, UInt64 = 8,
    Float = 9, Double = 10, Boolean = 11, String = 12,
    Bytes = 17,
};

// Which field of the value oneof a metric carries.
enum class Field : uint8_t { none, int_value, long_value, float_value, double_value, boolean_value, string_value, bytes_value };

struct Metric {
    std::string name;            // empty: not sent (a metric named by its alias)
    bool has_alias = false;
    uint64_t alias = 0;
    bool has_timestamp = false;
    uint64_t timestamp_ms = 0;
    bool has_datatype = false;
    uint32_t datatype = 0;
    bool is_null = false;
    Field field = Field::none;
    uint64_t integer = 0;        // int_value (low 32 bits), long_value
    double real = 0;             // float_value, double_value
    bool boolean = false;
    std::string text;            // string_value, bytes_value
};

struct Payload {
    bool has_timestamp = false;
    uint64_t timestamp_ms = 0;
    bool has_seq = false;
    uint64_t seq = 0;
    std::vector<Metric> metrics;
};

// The protobuf encoding of `payload`.
std::vector<uint8_t> encode(const Payload &payload);

// Decodes a received payload; false with `error` set when the bytes are
// not one.
bool decode(const uint8_t *data, std::size_t size, Payload &out, std::string &error);

// A metric of a given datatype, for the node's own figures.
Metric boolean_metric(std::string name, bool value);
Metric int64_metric(std::string name, int64_t value);
Metric uint64_metric(std::string name, uint64_t value);

// The datatype of a variable (see above).
uint32_t datatype_of(const VarInfo &var);

// The metric of variable `var` holding `value`: its datatype and value;
// the caller sets name, alias and timestamp.
Metric variable_metric(const VarInfo &var, const Value &value);

// The value for `var` that a command's metric asks for: a Boolean for a
// BOOL, an integer (any integer datatype, read by the metric's own
// datatype, or by its field when it has none) for an integer or a TIME (in
// ms), a String for a STRING; the range checks and words of the host
// program's literals. False with `error` set otherwise.
bool command_value(const VarInfo &var, const Metric &metric, Value &out, std::string &error);

}  // namespace plcd::spb

#endif
