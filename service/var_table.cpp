// var_table.cpp - the variable table compiled from the library's variable
// list, and lookup by name as the host program does it.
#include "service/var_table.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace plcd {
namespace {

// Turns the generated rows into a table of VarInfo, once, on first use, and resolves user-typed
// text to an entry of it. The lookup trims the text, refuses overlong input, then tries a decimal
// index, a full path and a short name, in that order. Only when nothing matches does it compare
// the text with the names and paths in the table to add a suggestion to the error. The entries are
// never changed after the build, so the pointers and references handed out stay valid.
struct Row {
    uint32_t index;
    const char *path;
    const char *name;
    uint32_t type_code;
    const char *iec_type;
    uint32_t size;
    const char *family;
};

// Row order matters: a typed debug index is used as a position in the table built from these rows
// and is not compared with the index field.
constexpr Row rows[] = {
#include "plcd_var_rows.inc"
};

// Rows with this type code are not traced, and so are not forceable either.
constexpr uint32_t no_type_code = 60;

// Compares the text; == on the two pointers would compare addresses.
bool same(const char *a, const char *b) { return std::string_view(a) == b; }

// Name and size must both agree, otherwise the result is `other`, which build() makes unforceable.
// An INT row of size 4, for example, matches no entry. is_signed is cleared first, so it can be
// true only for an integer.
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
        // The text pointers are copied as they are; they come from constexpr rows, so they point
        // to static storage and need no freeing.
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
    // A function-local static is initialised once even when several threads make the first call.
    static const std::vector<VarInfo> t = build();
    return t;
}

std::string upper(std::string_view s) {
    std::string u(s);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which bytes above 0x7F would be where char is signed.
    for (char &c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// Code points of UTF-8 text (a stray byte stands for itself).
std::vector<uint32_t> code_points(std::string_view s) {
    std::vector<uint32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length. C3 A9 has n = 2: C3 & 1F = 3, then 3 << 6 | 29
        // = E9, one code point. A sequence cut off by the end or with a bad continuation byte
        // falls back to n = 1, so the loop always advances.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + n > s.size()) n = 1;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) n = 1;
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// The matching characters of a and b as Python's difflib.SequenceMatcher
// counts them (no junk function; with b of 200 characters or more, b's
// characters that occur more often than 1 % of its length + 1 are left out
// of the index, as its "autojunk" does).
std::size_t matching_characters(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b) {
    std::map<uint32_t, std::vector<std::size_t>> b2j;
    // Positions are added in ascending order, which the early break in the search below relies on.
    for (std::size_t j = 0; j < b.size(); ++j) b2j[b[j]].push_back(j);
    if (b.size() >= 200) {
        const std::size_t ntest = b.size() / 100 + 1;
        for (auto it = b2j.begin(); it != b2j.end();) it = it->second.size() > ntest ? b2j.erase(it) : std::next(it);
    }
    std::size_t total = 0;
    // Ranges of a and b still to be searched, as half-open bounds. They are disjoint, so the order
    // in which they are taken does not change the total.
    std::vector<std::array<std::size_t, 4>> queue{{0, a.size(), 0, b.size()}};
    while (!queue.empty()) {
        const auto [alo, ahi, blo, bhi] = queue.back();
        queue.pop_back();
        // find_longest_match
        std::size_t besti = alo, bestj = blo, bestsize = 0;
        std::map<std::size_t, std::size_t> j2len;
        for (std::size_t i = alo; i < ahi; ++i) {
            // next[j] is the length of the common run ending at a[i] and b[j], one more than the
            // run that ended at a[i - 1] and b[j - 1]. Only the previous row is needed, hence the
            // swap after each i.
            std::map<std::size_t, std::size_t> next;
            auto it = b2j.find(a[i]);
            if (it != b2j.end())
                for (std::size_t j : it->second) {
                    if (j < blo) continue;
                    if (j >= bhi) break;
                    auto prev = j > 0 ? j2len.find(j - 1) : j2len.end();
                    const std::size_t k = next[j] = (prev != j2len.end() ? prev->second : 0) + 1;
                    // The strict comparison keeps the earliest of equally long runs. A run of k =
                    // 3 ending at i = 5, j = 2 starts at 3 and 0.
                    if (k > bestsize) {
                        besti = i - k + 1;
                        bestj = j - k + 1;
                        bestsize = k;
                    }
                }
            j2len = std::move(next);
        }
        // Characters dropped from the index cannot start or continue a run above, so the run is
        // widened here by direct comparison, within the current range.
        while (besti > alo && bestj > blo && a[besti - 1] == b[bestj - 1]) {
            --besti;
            --bestj;
            ++bestsize;
        }
        while (besti + bestsize < ahi && bestj + bestsize < bhi && a[besti + bestsize] == b[bestj + bestsize]) ++bestsize;
        if (bestsize == 0) continue;
        total += bestsize;
        // What lies left of the run in both texts is matched only with each other, and likewise on
        // the right; a side that is empty in either text can add nothing.
        if (alo < besti && blo < bestj) queue.push_back({alo, besti, blo, bestj});
        if (besti + bestsize < ahi && bestj + bestsize < bhi)
            queue.push_back({besti + bestsize, ahi, bestj + bestsize, bhi});
    }
    return total;
}

// INPUT_5 and INPUT_05 alike: every run of digits as its number.
std::string numbers_as_values(std::string_view key) {
    std::string out;
    for (std::size_t i = 0; i < key.size();) {
        if (key[i] < '0' || key[i] > '9') {
            out += key[i++];
            continue;
        }
        std::size_t j = i;
        while (j < key.size() && key[j] >= '0' && key[j] <= '9') ++j;
        // Leading zeros are dropped but a run of zeros keeps one: INPUT_05 becomes INPUT_5 and 000
        // becomes 0. Working on text means that long runs cannot overflow.
        const std::size_t nz = key.substr(i, j - i).find_first_not_of('0');
        out += nz == std::string_view::npos ? "0" : std::string(key.substr(i + nz, j - i - nz));
        i = j;
    }
    return out;
}

// The host's "did you mean" for an unknown name (upper case): a name or
// path that differs only in how its numbers are written, else the closest
// one by difflib's ratio, from 0.75.
std::string hint(const std::string &upper_key) {
    const auto &t = table();
    std::vector<std::string> keys;  // the distinct short names, then the paths, as the host lists them
    for (const VarInfo &v : t) {
        const std::string n = upper(v.name);
        if (std::find(keys.begin(), keys.end(), n) == keys.end()) keys.push_back(n);
    }
    for (const VarInfo &v : t) keys.push_back(upper(v.path));
    // keys.size() stands for "nothing picked yet". The first key equal in its numbers wins, so
    // short names come before paths.
    std::size_t pick = keys.size();
    const std::string wanted = numbers_as_values(upper_key);
    for (std::size_t k = 0; k < keys.size() && pick == keys.size(); ++k)
        if (numbers_as_values(keys[k]) == wanted) pick = k;
    if (pick == keys.size()) {
        const std::vector<uint32_t> word = code_points(upper_key);
        double best = -1;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::vector<uint32_t> x = code_points(keys[k]);
            const std::size_t length = x.size() + word.size();
            // Twice the matching characters over the total length: OUTPT_00 against OUTPUT_00
            // matches 8, giving 16 / 17, about 0.94. The argument order matters, since only the
            // second text is indexed and thinned out.
            const double ratio = length ? 2.0 * static_cast<double>(matching_characters(x, word)) / static_cast<double>(length) : 1.0;
            // On equal ratios the key that sorts later wins. best starts at -1, so keys[pick] is
            // not read before a pick exists.
            if (ratio >= 0.75 && (ratio > best || (ratio == best && keys[k] > keys[pick]))) {
                best = ratio;
                pick = k;
            }
        }
    }
    if (pick == keys.size()) return "";
    // A path shows as the path; a short name as the first variable's name.
    for (const VarInfo &v : t)
        if (upper(v.path) == keys[pick]) return std::string(" (did you mean ") + v.path + "?)";
    for (const VarInfo &v : t)
        if (upper(v.name) == keys[pick]) return std::string(" (did you mean ") + v.name + "?)";
    return "";
}

}  // namespace

std::size_t variable_count() { return table().size(); }

const VarInfo &variable(std::size_t i) { return table()[i]; }

// On success `error` is left untouched, so callers must test the returned pointer.
const VarInfo *find_variable(std::string_view name, std::string &error) {
    std::size_t b = 0, e = name.size();
    while (b < e && std::isspace(static_cast<unsigned char>(name[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(name[e - 1]))) --e;
    const std::string_view key = name.substr(b, e - b);
    // This must come before the digits test, which would take an empty key for a number.
    if (key.empty()) {
        error = "empty variable name";
        return nullptr;
    }
    const auto &t = table();
    // A longer name is refused at once (unless the list has longer paths).
    std::size_t name_max = 256;
    for (const VarInfo &v : t) name_max = std::max(name_max, std::string_view(v.path).size());
    std::size_t characters = 0;
    // Counts the bytes that are not UTF-8 continuation bytes, so the limit is in characters.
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
        // `big` stays set once the value passes the table size, so a long number that wraps index
        // round cannot pass as a valid one. With 44 rows, 0007 gives entry 7, while 44 fails the
        // range test below.
        bool big = false;
        for (char c : key) {
            index = index * 10 + static_cast<std::size_t>(c - '0');
            if (index > t.size()) big = true;
        }
        if (!big && index < t.size()) return &t[index];
        const std::size_t nz = key.find_first_not_of('0');
        const std::string number = nz == std::string_view::npos ? "0" : std::string(key.substr(nz));
        error = "no variable has debug index " + number + " (0 to " + std::to_string(t.size() - 1) + ")";
        return nullptr;
    }
    const std::string u = upper(key);
    // Paths are tried before short names, so a full path resolves even when its short name is
    // ambiguous.
    for (const VarInfo &v : t)
        if (upper(v.path) == u) return &v;
    const VarInfo *found = nullptr;
    std::string paths;
    // Counts the matches while collecting their paths; the first adds no comma because matches++
    // still yields 0.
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
        error = "unknown variable '" + std::string(key) + "'" + hint(u);
    return nullptr;
}

}  // namespace plcd
