// sparkplug.cpp - Sparkplug B payloads through protobuf-c.
#include "service/mqtt/sparkplug.h"

#include <cstring>
#include <memory>

#include "sparkplug_b.pb-c.h"

namespace plcd::spb {
namespace {

// Converts between the C++ payload form and Sparkplug B bytes, and between PLC variables and
// metrics. Outgoing values go from variable_metric into a Payload and through encode; incoming
// bytes go through decode, and command_value turns one of the resulting metrics into a value for a
// variable. The datatype chosen by datatype_of decides which value field is filled, and signed
// numbers travel as two's complement in unsigned fields, so writer and reader must agree on the
// width. No state is kept between calls.
bool signed_datatype(uint32_t datatype) {
    return datatype == Int8 || datatype == Int16 || datatype == Int32 || datatype == Int64;
}

// Relies on the enum numbering, where Int8 (1) to UInt64 (8) are consecutive and hold just the
// integer types.
bool integer_datatype(uint32_t datatype) { return datatype >= Int8 && datatype <= UInt64; }

// Deleter for what spb__payload__unpack returns: the whole tree of metrics and strings goes in one
// call, with the same null (default) allocator that unpacked it.
struct Unpacked {
    void operator()(Spb__Payload *p) const { spb__payload__free_unpacked(p, nullptr); }
};

}  // namespace

// Builds protobuf-c structs that borrow the strings of `payload` instead of copying them, so
// `payload` must stay unchanged until the packing at the end is done.
std::vector<uint8_t> encode(const Payload &payload) {
    // Both vectors get their full size up front. `pointers` holds addresses into `metrics`, which
    // a later growth would leave dangling.
    std::vector<Spb__Payload__Metric> metrics(payload.metrics.size());
    std::vector<Spb__Payload__Metric *> pointers(payload.metrics.size());
    for (std::size_t i = 0; i < payload.metrics.size(); ++i) {
        const Metric &m = payload.metrics[i];
        Spb__Payload__Metric &out = metrics[i];
        spb__payload__metric__init(&out);
        pointers[i] = &out;
        // protobuf-c's message types take char *; packing only reads them.
        if (!m.name.empty()) out.name = const_cast<char *>(m.name.c_str());
        // The has_ flags decide what is sent; a number copied without its flag stays off the wire.
        out.has_alias = m.has_alias;
        out.alias = m.alias;
        out.has_timestamp = m.has_timestamp;
        out.timestamp = m.timestamp_ms;
        out.has_datatype = m.has_datatype;
        out.datatype = m.datatype;
        // A null metric carries is_null in place of a value, so the switch is skipped and the
        // oneof stays unset as init left it. Name, alias, timestamp and datatype are still sent.
        if (m.is_null) {
            out.has_is_null = true;
            out.is_null = true;
            continue;
        }
        switch (m.field) {
            case Field::none:
                break;
            case Field::int_value:
                out.value_case = SPB__PAYLOAD__METRIC__VALUE_INT_VALUE;
                // Keeps the low 32 bits, which is where variable_metric puts the two's complement
                // of a negative number.
                out.int_value = static_cast<uint32_t>(m.integer);
                break;
            case Field::long_value:
                out.value_case = SPB__PAYLOAD__METRIC__VALUE_LONG_VALUE;
                out.long_value = m.integer;
                break;
            case Field::float_value:
                out.value_case = SPB__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
                out.float_value = static_cast<float>(m.real);
                break;
            case Field::double_value:
                out.value_case = SPB__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
                out.double_value = m.real;
                break;
            case Field::boolean_value:
                out.value_case = SPB__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
                out.boolean_value = m.boolean;
                break;
            case Field::string_value:
                out.value_case = SPB__PAYLOAD__METRIC__VALUE_STRING_VALUE;
                // A C string ends at its first NUL, so text with a NUL inside would be cut here;
                // variable_metric already ends its strings there.
                out.string_value = const_cast<char *>(m.text.c_str());
                break;
            case Field::bytes_value:
                out.value_case = SPB__PAYLOAD__METRIC__VALUE_BYTES_VALUE;
                // Bytes carry their own length, so NUL bytes inside them survive.
                out.bytes_value.len = m.text.size();
                out.bytes_value.data = reinterpret_cast<uint8_t *>(const_cast<char *>(m.text.data()));
                break;
        }
    }
    Spb__Payload p;
    spb__payload__init(&p);
    p.has_timestamp = payload.has_timestamp;
    p.timestamp = payload.timestamp_ms;
    p.has_seq = payload.has_seq;
    p.seq = payload.seq;
    p.n_metrics = pointers.size();
    p.metrics = pointers.empty() ? nullptr : pointers.data();
    // The size must come from the same finished struct that is packed next, as pack writes without
    // being told the room there is. A payload with nothing set packs to zero bytes and gives an
    // empty vector.
    std::vector<uint8_t> bytes(spb__payload__get_packed_size(&p));
    if (!bytes.empty()) spb__payload__pack(&p, bytes.data());
    return bytes;
}

// Copies everything out of the unpacked tree, which is freed on return. `out` is replaced only on
// success.
bool decode(const uint8_t *data, std::size_t size, Payload &out, std::string &error) {
    std::unique_ptr<Spb__Payload, Unpacked> p(spb__payload__unpack(nullptr, size, data));
    if (!p) {
        error = "not a Sparkplug B payload (" + std::to_string(size) + " bytes)";
        return false;
    }
    Payload result;
    result.has_timestamp = p->has_timestamp;
    result.timestamp_ms = p->timestamp;
    result.has_seq = p->has_seq;
    result.seq = p->seq;
    result.metrics.reserve(p->n_metrics);
    for (std::size_t i = 0; i < p->n_metrics; ++i) {
        const Spb__Payload__Metric &in = *p->metrics[i];
        Metric m;
        if (in.name != nullptr) m.name = in.name;
        m.has_alias = in.has_alias;
        m.alias = in.alias;
        m.has_timestamp = in.has_timestamp;
        m.timestamp_ms = in.timestamp;
        m.has_datatype = in.has_datatype;
        m.datatype = in.datatype;
        // Both the flag and the value must be set: a metric that sends is_null as false is an
        // ordinary one.
        m.is_null = in.has_is_null && in.is_null;
        switch (in.value_case) {
            case SPB__PAYLOAD__METRIC__VALUE_INT_VALUE:
                m.field = Field::int_value;
                // Widened without sign: -5 sent as an Int16 arrives as 4294967291, and
                // command_value restores the sign from the datatype.
                m.integer = in.int_value;
                break;
            case SPB__PAYLOAD__METRIC__VALUE_LONG_VALUE:
                m.field = Field::long_value;
                m.integer = in.long_value;
                break;
            case SPB__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
                m.field = Field::float_value;
                m.real = in.float_value;
                break;
            case SPB__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE:
                m.field = Field::double_value;
                m.real = in.double_value;
                break;
            case SPB__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
                m.field = Field::boolean_value;
                m.boolean = in.boolean_value != 0;
                break;
            case SPB__PAYLOAD__METRIC__VALUE_STRING_VALUE:
                m.field = Field::string_value;
                if (in.string_value != nullptr) m.text = in.string_value;
                break;
            case SPB__PAYLOAD__METRIC__VALUE_BYTES_VALUE:
                m.field = Field::bytes_value;
                if (in.bytes_value.data != nullptr)
                    m.text.assign(reinterpret_cast<const char *>(in.bytes_value.data), in.bytes_value.len);
                break;
            // A metric with no value, or with a kind that Field does not cover, keeps Field::none,
            // and command_value refuses it.
            default:
                break;
        }
        result.metrics.push_back(std::move(m));
    }
    out = std::move(result);
    return true;
}

Metric boolean_metric(std::string name, bool value) {
    Metric m;
    m.name = std::move(name);
    m.has_datatype = true;
    m.datatype = Boolean;
    m.field = Field::boolean_value;
    m.boolean = value;
    return m;
}

Metric int64_metric(std::string name, int64_t value) {
    Metric m;
    m.name = std::move(name);
    m.has_datatype = true;
    m.datatype = Int64;
    m.field = Field::long_value;
    // Two's complement in the unsigned field: -1 becomes 18446744073709551615.
    m.integer = static_cast<uint64_t>(value);
    return m;
}

Metric uint64_metric(std::string name, uint64_t value) {
    // Takes name and field from int64_metric, since both types travel in long_value, and then
    // replaces datatype and number.
    Metric m = int64_metric(std::move(name), 0);
    m.datatype = UInt64;
    m.integer = value;
    return m;
}

uint32_t datatype_of(const VarInfo &var) {
    switch (var.kind) {
        case ValueKind::boolean:
            return Boolean;
        case ValueKind::integer:
            switch (var.size) {
                case 1: return var.is_signed ? Int8 : UInt8;
                case 2: return var.is_signed ? Int16 : UInt16;
                case 4: return var.is_signed ? Int32 : UInt32;
                // A size other than 1, 2 or 4 is taken as 64 bits.
                default: return var.is_signed ? Int64 : UInt64;
            }
        case ValueKind::time:
            // TIME has no datatype of its own here; variable_metric converts it to milliseconds.
            return Int64;
        case ValueKind::string:
            return String;
        case ValueKind::other:
            break;
    }
    return Bytes;
}

// Switches on the datatype rather than on the variable's kind, so value field and announced
// datatype cannot drift apart. A datatype newly returned by datatype_of needs a case here, or it
// goes out as raw bytes.
Metric variable_metric(const VarInfo &var, const Value &value) {
    Metric m;
    m.has_datatype = true;
    m.datatype = datatype_of(var);
    int64_t number = 0;
    uint64_t unsigned_number = 0;
    switch (m.datatype) {
        case Boolean:
            m.field = Field::boolean_value;
            m.boolean = value.size > 0 && value.bytes[0] != 0;
            break;
        case Int8: case Int16: case Int32: case UInt8: case UInt16:
            value_as_integer(var, value, number);
            m.field = Field::int_value;
            // The step through int32_t gives a negative number its 32-bit form: -5 becomes
            // 4294967291. UInt8 and UInt16 values are small enough to pass unchanged.
            m.integer = static_cast<uint32_t>(static_cast<int32_t>(number));
            break;
        case UInt32: case UInt64:
            value_as_unsigned(var, value, unsigned_number);
            m.field = Field::long_value;
            m.integer = unsigned_number;
            break;
        case Int64:
            value_as_integer(var, value, number);
            // Integer division drops the fraction toward zero: 1999999 ns gives 1 ms and -1500000
            // ns gives -1 ms. An Int64 that is not a TIME is left alone.
            if (var.kind == ValueKind::time) number /= 1000000;  // ns -> ms
            m.field = Field::long_value;
            m.integer = static_cast<uint64_t>(number);
            break;
        case String: {
            // Byte 0 is the length and the text follows it. The length is capped at string_max so
            // that a wrong one cannot make the copy run on.
            const uint32_t n = value.size > 0 ? (value.bytes[0] < string_max ? value.bytes[0] : string_max) : 0;
            m.field = Field::string_value;
            // A traced string may hold a NUL; the wire's string ends there.
            m.text.assign(reinterpret_cast<const char *>(value.bytes + 1), n);
            m.text.resize(std::strlen(m.text.c_str()));
            break;
        }
        default:
            m.field = Field::bytes_value;
            m.text.assign(reinterpret_cast<const char *>(value.bytes), value.size);
            break;
    }
    return m;
}

// Turns numbers and Booleans into a literal and leaves ranges and type rules to parse_value, the
// same path that typed literals take. Strings are copied directly instead, as they need no
// parsing.
bool command_value(const VarInfo &var, const Metric &metric, Value &out, std::string &error) {
    const std::string what = std::string(var.name) + " (" + var.iec_type + ")";
    if (metric.is_null) {
        error = what + ": a null value writes nothing";
        return false;
    }
    std::string literal;
    if (metric.field == Field::boolean_value) {
        literal = metric.boolean ? "TRUE" : "FALSE";
    } else if (metric.field == Field::int_value || metric.field == Field::long_value) {
        // Read the number by the metric's datatype where it names one.
        const uint32_t dt = metric.has_datatype && integer_datatype(metric.datatype)
                                ? metric.datatype
                                : (metric.field == Field::int_value ? UInt32 : UInt64);
        // int_value 4294967291 reads as -5 when the datatype is Int16, but as 4294967291 when it
        // is UInt32 or absent.
        if (metric.field == Field::int_value && signed_datatype(dt))
            literal = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(metric.integer)));
        else if (signed_datatype(dt))
            literal = std::to_string(static_cast<int64_t>(metric.integer));
        else
            literal = std::to_string(metric.integer);
        // The number is in milliseconds, so 1500 becomes "T#1500ms".
        if (var.kind == ValueKind::time) literal = "T#" + literal + "ms";
    } else if (metric.field == Field::string_value && var.kind == ValueKind::string) {
        // The length has to be checked before the copy below, and a NUL is refused because
        // variable_metric would end the text there when sending it back.
        if (metric.text.size() > string_max || metric.text.find('\0') != std::string::npos) {
            error = what + ": a text of at most " + std::to_string(string_max) + " bytes is needed";
            return false;
        }
        Value v;
        v.size = static_cast<uint8_t>(var.size);
        // Same layout that variable_metric reads: the length in byte 0, the text from byte 1.
        v.bytes[0] = static_cast<uint8_t>(metric.text.size());
        std::memcpy(v.bytes + 1, metric.text.data(), metric.text.size());
        out = v;
        return true;
    } else {
        error = what + ": the metric holds no value of a type it takes";
        return false;
    }
    // Only Boolean and integer metrics get this far, and neither is turned into text for a STRING.
    if (var.kind == ValueKind::string) {
        error = what + ": a String value is needed";
        return false;
    }
    if (!parse_value(literal, var, out, error)) {
        // parse_value has put its own reason in `error`; the variable's name and type go in front
        // of it.
        error = what + ": " + error;
        return false;
    }
    return true;
}

}  // namespace plcd::spb
