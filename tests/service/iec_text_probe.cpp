// iec_text_probe - the service's IEC literal texts on standard input and
// output, for test_iec_text.py, which compares them with the host
// program's. One request per line, every text in hexadecimal UTF-8:
//
//   parse TYPE HEXTEXT    ->  ok HEXBYTES HEXFORMATTED  |  error HEXMESSAGE
//   format TYPE HEXBYTES  ->  HEXFORMATTED
//   force HEXNAME HEXVALUE ->  ok INDEX HEXBYTES  |  error HEXMESSAGE
//
// TYPE is an IEC type; the conveyor's own variable of that type is used
// where it has one (BOOL, SINT, TIME), else a variable made for the probe.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "service/iec_text.h"
#include "service/var_table.h"

namespace {

std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

std::string unhex(const std::string &h) {
    std::string out;
    if (h == "-") return out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

plcd::VarInfo var_of(const std::string &type) {
    for (std::size_t i = 0; i < plcd::variable_count(); ++i)
        if (type == plcd::variable(i).iec_type) return plcd::variable(i);
    struct Made {
        const char *type;
        uint32_t size;
        plcd::ValueKind kind;
        bool is_signed;
    };
    static const Made made[] = {
        {"USINT", 1, plcd::ValueKind::integer, false}, {"BYTE", 1, plcd::ValueKind::integer, false},
        {"INT", 2, plcd::ValueKind::integer, true},    {"UINT", 2, plcd::ValueKind::integer, false},
        {"WORD", 2, plcd::ValueKind::integer, false},  {"DINT", 4, plcd::ValueKind::integer, true},
        {"UDINT", 4, plcd::ValueKind::integer, false}, {"DWORD", 4, plcd::ValueKind::integer, false},
        {"LINT", 8, plcd::ValueKind::integer, true},   {"ULINT", 8, plcd::ValueKind::integer, false},
        {"LWORD", 8, plcd::ValueKind::integer, false}, {"STRING", 127, plcd::ValueKind::string, false},
    };
    for (const Made &m : made)
        if (type == m.type)
            return plcd::VarInfo{0, "PROBE.X", "X", 0, m.type, m.size, "value", m.kind, m.is_signed, true, true};
    throw std::runtime_error("no probe variable of type " + type);
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op, type, arg;
        in >> op >> type >> arg;
        if (op == "force") {
            const plcd::VarInfo *var = nullptr;
            plcd::Value v;
            std::string error;
            if (plcd::parse_force(unhex(type), unhex(arg), var, v, error))
                std::cout << "ok " << var->index << ' '
                          << hex(std::string(reinterpret_cast<const char *>(v.bytes), v.size)) << '\n';
            else
                std::cout << "error " << hex(error) << '\n';
            std::cout.flush();
            continue;
        }
        const plcd::VarInfo var = var_of(type);
        if (op == "parse") {
            plcd::Value v;
            std::string error;
            if (plcd::parse_value(unhex(arg), var, v, error))
                std::cout << "ok " << hex(std::string(reinterpret_cast<const char *>(v.bytes), v.size)) << ' '
                          << hex(plcd::format_value(var, v)) << '\n';
            else
                std::cout << "error " << hex(error) << '\n';
        } else if (op == "format") {
            const std::string bytes = unhex(arg);
            plcd::Value v;
            const uint32_t used = plcd::value_from_trace(var, reinterpret_cast<const uint8_t *>(bytes.data()),
                                                         static_cast<uint32_t>(bytes.size()), v);
            std::cout << (used == 0 ? std::string("-") : hex(plcd::format_value(var, v))) << '\n';
        } else {
            std::cout << "error " << hex("unknown request") << '\n';
        }
        std::cout.flush();
    }
    return 0;
}
