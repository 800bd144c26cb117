// gen_varlist.cpp - writes the conveyor's debuggable variables as JSON, for
// hosts that name variables instead of debug indexes:
//
//   {"library": "conveyor_plc", "variables": [
//     {"index": 0, "path": "RES0__INSTANCE0.INPUT_00", "name": "INPUT_00",
//      "type_code": 15, "iec_type": "BOOL", "size": 1, "family": "value"}, ...]}
//
// It reads the very table that the library's debugger uses (app_table), so
// the list cannot disagree with the library it sits next to.
//
// Usage: gen_varlist <output file>
#include <cstdio>
#include <string>

#include "runtime/var_table.h"
#include "runtime/configuration.h"

namespace {

std::string json_string(const char *text) {
    std::string out = "\"";
    for (const char *c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        if (u == '"' || u == '\\') {
            out += '\\';
            out += *c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += *c;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gen_varlist <output file>\n");
        return 2;
    }
    const plc::var_table::table t = plc::configuration::app_table();
    if (t.rows == nullptr || t.names == nullptr) {
        std::fprintf(stderr, "gen_varlist: the application's table has no names\n");
        return 1;
    }

    std::string json = "{\"library\": \"conveyor_plc\", \"variables\": [";
    for (uint32_t i = 0; i < t.count; ++i) {
        const uint32_t code = t.rows[i].type;
        const plc::var_table::var_name &n = t.names[i];
        const std::string path = std::string(n.instance) + "." + n.variable;
        json += i == 0 ? "\n" : ",\n";
        json += "  {\"index\": " + std::to_string(i) + ", \"path\": " + json_string(path.c_str()) +
                ", \"name\": " + json_string(n.variable) + ", \"type_code\": " + std::to_string(code) +
                ", \"iec_type\": " + json_string(plc::var_table::iec_type_name(code)) +
                ", \"size\": " + std::to_string(plc::var_table::value_size(code)) + ", \"family\": " +
                json_string(plc::var_table::family_name(plc::var_table::family_of(code))) + "}";
    }
    json += "]}\n";

    std::FILE *f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "gen_varlist: cannot create %s\n", argv[1]);
        return 1;
    }
    const bool written = std::fwrite(json.data(), 1, json.size(), f) == json.size();
    if (std::fclose(f) != 0 || !written) {
        std::fprintf(stderr, "gen_varlist: cannot write %s\n", argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
