// var_table.cpp - the variable table compiled from the library's variable
// list, and lookup by name as the host program does it.
#include "service/var_table.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace plcd {
namespace {

struct Row {
    uint32_t index;
    const char *path;
    const char *name;
    uint32_t type_code;
    const char *iec_type;
    uint32_t size;
    const char *family;
};

constexpr Row rows[] = {
#include "plcd_var_rows.inc"
};

constexpr uint32_t no_type_code = 60;

bool same(const char *a, const char *b) { return std::string_view(a) == b; }

ValueKind kind_of(const Row &r, bool &is_signed) {
    is_signed = false;
    const std::string_view t = r.iec_type;
    if (t == "BOOL" && r.size == 1) return ValueKind::boolean;
    if (t == "TIME" && r.size == 8) return ValueKind::time;
    if (t == "STRING" && r.size == 127) return ValueKind::string;
    struct Int {
        const char *name;
        uint32_t size;
        bool is_signed;
    };
    static constexpr Int ints[] = {{"SINT", 1, true},  {"USINT", 1, false}, {"BYTE", 1, false},
                                   {"INT", 2, true},   {"UINT", 2, false},  {"WORD", 2, false},
                                   {"DINT", 4, true},  {"UDINT", 4, false}, {"DWORD", 4, false},
                                   {"LINT", 8, true},  {"ULINT", 8, false}, {"LWORD", 8, false}};
    for (const Int &i : ints)
        if (t == i.name && r.size == i.size) {
            is_signed = i.is_signed;
            return ValueKind::integer;
        }
    return ValueKind::other;
}

std::vector<VarInfo> build() {
    std::vector<VarInfo> out;
    for (const Row &r : rows) {
        VarInfo v{};
        v.index = r.index;
        v.path = r.path;
        v.name = r.name;
        v.type_code = r.type_code;
        v.iec_type = r.iec_type;
        v.size = r.size;
        v.family = r.family;
        v.kind = kind_of(r, v.is_signed);
        v.traced = r.type_code != no_type_code;
        v.forceable = v.traced && v.kind != ValueKind::other &&
                      (same(r.family, "value") || same(r.family, "reference") || same(r.family, "write-back"));
        out.push_back(v);
    }
    return out;
}

const std::vector<VarInfo> &table() {
    static const std::vector<VarInfo> t = build();
    return t;
}

std::string upper(std::string_view s) {
    std::string u(s);
    for (char &c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

}  // namespace

std::size_t variable_count() { return table().size(); }

const VarInfo &variable(std::size_t i) { return table()[i]; }

const VarInfo *find_variable(std::string_view name, std::string &error) {
    std::size_t b = 0, e = name.size();
    while (b < e && std::isspace(static_cast<unsigned char>(name[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(name[e - 1]))) --e;
    const std::string_view key = name.substr(b, e - b);
    if (key.empty()) {
        error = "empty variable name";
        return nullptr;
    }
    const auto &t = table();
    // A longer name is refused at once (unless the list has longer paths).
    std::size_t name_max = 256;
    for (const VarInfo &v : t) name_max = std::max(name_max, std::string_view(v.path).size());
    std::size_t characters = 0;
    for (unsigned char c : key) characters += (c & 0xC0) != 0x80;
    if (characters > name_max) {
        error = "unknown variable: a name of " + std::to_string(characters) + " characters is longer than any (" +
                std::to_string(name_max) + " at most)";
        return nullptr;
    }
    bool digits = true;
    for (char c : key) digits = digits && c >= '0' && c <= '9';
    if (digits) {
        std::size_t index = 0;
        bool big = false;
        for (char c : key) {
            index = index * 10 + static_cast<std::size_t>(c - '0');
            if (index > t.size()) big = true;
        }
        if (!big && index < t.size()) return &t[index];
        error = "no variable has debug index " + std::string(key) + " (0 to " + std::to_string(t.size() - 1) + ")";
        return nullptr;
    }
    const std::string u = upper(key);
    for (const VarInfo &v : t)
        if (upper(v.path) == u) return &v;
    const VarInfo *found = nullptr;
    std::string paths;
    int matches = 0;
    for (const VarInfo &v : t)
        if (upper(v.name) == u) {
            found = &v;
            paths += (matches++ ? ", " : "") + std::string(v.path);
        }
    if (matches == 1) return found;
    if (matches > 1)
        error = "ambiguous variable name '" + std::string(key) + "': use one of " + paths;
    else
        error = "unknown variable '" + std::string(key) + "'";
    return nullptr;
}

}  // namespace plcd
