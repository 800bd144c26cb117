// iec_text.cpp - IEC literal texts to values and back, form for form as
// the host program reads and writes them, so that a force typed on the
// service's page means what it means on `plc web`.
#include "service/iec_text.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace plcd {
namespace {

using i128 = __int128;

// Large enough for any value a literal may be compared against; a number
// beyond it is out of every range, and its digits are kept as text for the
// message.
constexpr i128 big_limit = static_cast<i128>(1) << 120;

// A parsed literal before it meets a type (host/literals.py's Literal).
struct Literal {
    // Kind selects which fields count: boolean and time fill number, integer fills number, digits
    // and bits, string fills bytes. A real literal records nothing but its kind, since parse_value
    // has no case that stores one.
    enum Kind { boolean, integer, real, time, string } kind = integer;
    // Clamping loses nothing that matters: the widest integer range parse_value checks ends at
    // 2^64 - 1 and TIME ends near 2^31 seconds, so a number at 2^120 is refused either way.
    i128 number = 0;        // boolean 0/1, integer, time in ns (saturated at big_limit)
    std::string digits;     // integer: the exact decimal text, for messages
    // shown() uses this to decide whether a message prints the digits or just the size.
    std::size_t bits = 0;   // integer: the bit length of its magnitude
    std::string bytes;      // string
    // Kept for parse_value, which compares it with the variable's own type name.
    std::string prefix;     // the type named in front (SINT#5), upper case, or empty
};

// Changes ASCII letters and leaves other bytes alone, so the result has the same length as s.
// parse_literal relies on that: it matches a prefix in the upper-case copy and cuts the same
// number of bytes off the original.
std::string upper(std::string_view s) {
    std::string u(s);
    for (char &c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
}

// The length of the UTF-8 sequence that starts s[i] (1 for a stray byte).
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // i must be below s.size(). The result is at least 1, so loops that advance by it come to an
    // end even on bytes that are not UTF-8.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The shifts test the lead byte's top bits: 110 starts two bytes, 1110 three, 11110 four.
    // Anything else from 0x80 up counts as a stray byte.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps code_point from
    // reading past the end.
    if (i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

// n must be what utf8_length gave for the same i. For example C2 A0 gives (0x02 << 6) | 0x20 =
// 0xA0, the no-break space; a single byte, stray or not, gives its own value.
uint32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        default: return b(0);
    }
}

// What Python's str.isspace() takes as white space.
bool is_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Returns a view into s, not a copy, so the caller's text has to outlive the result.
std::string_view strip(std::string_view s) {
    // Character starts are collected going forwards first, because the trim from the right needs
    // to know where each multi-byte character begins.
    std::vector<std::pair<std::size_t, std::size_t>> seqs;  // start, length of each character
    // The step runs after the body, so back() is the character just added.
    for (std::size_t i = 0; i < s.size(); i += seqs.back().second) seqs.emplace_back(i, utf8_length(s, i));
    std::size_t b = 0, e = seqs.size();
    while (b < e && is_space(code_point(s, seqs[b].first, seqs[b].second))) ++b;
    while (e > b && is_space(code_point(s, seqs[e - 1].first, seqs[e - 1].second))) --e;
    // With nothing but white space, or no text at all, seqs[b] would be out of range below.
    if (b == e) return {};
    return s.substr(seqs[b].first, seqs[e - 1].first + seqs[e - 1].second - seqs[b].first);
}

// Python's repr() of a str, for the messages that quote the text given.
std::string py_repr(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    // Double quotes are chosen when the text holds a single quote and no double one, so the quote
    // itself needs escaping just when the text has both kinds.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_length(s, i);
        const uint32_t cp = code_point(s, i, n);
        char esc[12];
        if (cp == '\\') {
            out += "\\\\";
        } else if (cp == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += quote;
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            // The n == 1 test picks out stray bytes, which are shown as \xNN so that the message
            // stays valid UTF-8; 0x7F to 0xA0 and 0xAD are characters with no visible form.
            out += "\\t";
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD || (n == 1 && cp >= 0x80)) {
            std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(cp));
            out += esc;
        } else {
            out.append(s.substr(i, n));
        }
        // Advancing by the whole sequence keeps a multi-byte character from being escaped
        // piecemeal.
        i += n;
    }
    out += quote;
    return out;
}

// Needed because std::to_string has no 128-bit overload. Digits come out lowest first and the sign
// is added last, so the final reverse puts both in place.
std::string to_decimal(i128 v) {
    if (v == 0) return "0";
    const bool neg = v < 0;
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
    std::string d;
    while (u > 0) {
        d += static_cast<char>('0' + static_cast<int>(u % 10));
        u /= 10;
    }
    if (neg) d += '-';
    std::reverse(d.begin(), d.end());
    return d;
}

// A decimal number as a digit string, for numbers of any length.
struct BigDecimal {
    // An empty vector stands for zero, and text() turns it into "0".
    std::vector<uint8_t> digits;  // least significant first
    // Replaces the number by number * m + a, by hand multiplication. From 12, mul_add(16, 15) goes
    // 2*16+15 = 47, write 7 carry 4; 1*16+4 = 20, write 0 carry 2; the loop after it appends the
    // 2, giving 207.
    void mul_add(uint32_t m, uint32_t a) {
        uint64_t carry = a;
        for (uint8_t &d : digits) {
            const uint64_t x = static_cast<uint64_t>(d) * m + carry;
            d = static_cast<uint8_t>(x % 10);
            carry = x / 10;
        }
        // What is still carried past the top digit may be several digits long, hence a loop.
        while (carry > 0) {
            digits.push_back(static_cast<uint8_t>(carry % 10));
            carry /= 10;
        }
    }
    std::string text() const {
        std::string t;
        for (auto it = digits.rbegin(); it != digits.rend(); ++it) t += static_cast<char>('0' + *it);
        const std::size_t nz = t.find_first_not_of('0');
        return nz == std::string::npos ? "0" : t.substr(nz);
    }
};

// 99 is above every base in use, so callers can reject a non-digit and a digit too large for the
// base with one comparison.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Returns false so that a parser can set its message and leave in one return statement.
bool fail(std::string &error, std::string text) {
    error = std::move(text);
    return false;
}

// _parse_digits: digits with single underscores between them, in base.
bool parse_digits(std::string_view digits, int base, std::string_view text, Literal &lit, std::string &error) {
    // front() and back() need at least one character; parse_literal checks that before it calls.
    if (digits.front() == '_' || digits.back() == '_' || digits.find("__") != std::string_view::npos)
        return fail(error, "malformed number " + py_repr(text));
    // The number is built three ways in one pass: v for range checks, big for the exact decimal
    // text, binary for the bit length. The last two grow with the literal, and their cost is
    // bounded by literal_max.
    i128 v = 0;
    BigDecimal big;
    std::vector<uint32_t> binary;  // the same number in 32-bit limbs, least significant first
    for (char c : digits) {
        if (c == '_') continue;
        const int d = digit_value(c);
        // Catches digits the base lacks, such as the 2 in 2#12, which the caller's character check
        // lets through.
        if (d >= base) return fail(error, "malformed number " + py_repr(text));
        big.mul_add(static_cast<uint32_t>(base), static_cast<uint32_t>(d));
        uint64_t carry = static_cast<uint64_t>(d);
        for (uint32_t &limb : binary) {
            const uint64_t x = static_cast<uint64_t>(limb) * static_cast<uint64_t>(base) + carry;
            limb = static_cast<uint32_t>(x);
            carry = x >> 32;
        }
        // Pushing only a nonzero carry means leading zeros add no limbs and the top limb is
        // nonzero, which the width count below depends on.
        if (carry != 0) binary.push_back(static_cast<uint32_t>(carry));
        // Once v reaches the limit it stops growing. Below it, one more step gives less than 2^120
        // * 16, which is 2^124 and still fits 128 bits.
        if (v < big_limit) v = v * base + d;
    }
    lit.number = std::min(v, big_limit);
    lit.digits = big.text();
    lit.bits = 0;
    // Full limbs below the top one count 32 bits each. 2^32 is held as the limbs 0 and 1, so bits
    // is 32 * 1 + 1 = 33. Zero has no limbs and keeps 0.
    if (!binary.empty()) {
        uint32_t top = binary.back(), width = 0;
        while (top != 0) {
            ++width;
            top >>= 1;
        }
        lit.bits = 32 * (binary.size() - 1) + width;
    }
    return true;
}

// The unit tables here share one index, largest unit first. parse_time uses the index to check the
// order of units and the name's length to step over it; format_time walks it from days down to
// nanoseconds.
constexpr const char *unit_names[] = {"d", "h", "m", "s", "ms", "us", "ns"};
constexpr int64_t unit_ns[] = {86'400'000'000'000, 3'600'000'000'000, 60'000'000'000, 1'000'000'000,
                               1'000'000, 1'000, 1};

// Each unit's length in ns split as factor * 10^zeros, so that a fraction can be scaled by a small
// multiplication and some added zero digits: an hour is 36 followed by 11 zeros.
constexpr uint32_t unit_factor[] = {864, 36, 6, 1, 1, 1, 1};
constexpr int unit_zeros[] = {11, 11, 10, 9, 6, 3, 0};

// Both helpers expect operands from 0 to big_limit. The sum is then at most 2^121, and the product
// is checked by division before it is formed, so neither overflows.
i128 saturating_add(i128 a, i128 b) { return a + b > big_limit ? big_limit : a + b; }
i128 saturating_mul(i128 a, int64_t m) { return a > big_limit / m ? big_limit : a * m; }

// _parse_time: "1h2m3s4ms", "1.5s", "-500ms" (underscores anywhere).
bool parse_time(std::string_view body_in, std::string_view text, i128 &out, std::string &error) {
    // Dropping the underscores first lets the scan below look at digits, dots and units alone.
    std::string b;
    for (char c : body_in)
        if (c != '_') b += c;
    // One sign covers the whole duration: it is removed here and applied to the total at the end,
    // so -1m30s is minus 90 seconds.
    const bool negative = !b.empty() && b[0] == '-';
    if (b.empty() || b[0] == '+' || b[0] == '-') b.erase(0, b.empty() ? 0 : 1);
    const std::string malformed = "malformed TIME literal " + py_repr(text);
    if (b.empty()) return fail(error, malformed);
    std::size_t pos = 0;
    int last_unit = -1;
    i128 total = 0;
    while (pos < b.size()) {
        // [0-9][0-9]*(\.[0-9][0-9]*)?  then a unit, any case
        const std::size_t start = pos;
        while (pos < b.size() && b[pos] >= '0' && b[pos] <= '9') ++pos;
        // Every part must start with a digit, which also refuses a second sign and a unit with no
        // number.
        if (pos == start) return fail(error, malformed);
        std::size_t dot = std::string::npos;
        // The dot is consumed only with a digit after it; otherwise it stays where the unit is
        // expected and the literal fails as malformed.
        if (pos + 1 < b.size() && b[pos] == '.' && b[pos + 1] >= '0' && b[pos + 1] <= '9') {
            dot = pos++;
            while (pos < b.size() && b[pos] >= '0' && b[pos] <= '9') ++pos;
        }
        const std::string number = b.substr(start, pos - start);
        int unit = -1;
        // Two characters are looked at and the two-letter units tested first, so that 5ms is not
        // read as 5 minutes followed by an s. In 1m30s the pair is M3, which matches none of them
        // and falls to M.
        const std::string rest = upper(std::string_view(b).substr(pos, 2));
        if (rest == "MS") unit = 4;
        else if (rest == "US") unit = 5;
        else if (rest == "NS") unit = 6;
        else if (!rest.empty() && rest[0] == 'D') unit = 0;
        else if (!rest.empty() && rest[0] == 'H') unit = 1;
        else if (!rest.empty() && rest[0] == 'M') unit = 2;
        else if (!rest.empty() && rest[0] == 'S') unit = 3;
        if (unit < 0) return fail(error, malformed);
        pos += std::string_view(unit_names[unit]).size();
        // Units must go strictly downwards: 1s2h is refused, and so is a repeated unit such as
        // 1s1s.
        if (unit <= last_unit) return fail(error, "malformed TIME literal " + py_repr(text) + " (units out of order)");
        last_unit = unit;
        const int64_t scale = unit_ns[unit];
        if (dot != std::string::npos) {
            if (pos != b.size())
                return fail(error, "malformed TIME literal " + py_repr(text) +
                                       " (only the last unit may have a fraction)");
            // dot is a position in b, whereas number begins at start, hence the subtraction.
            const std::string whole = number.substr(0, dot - start);
            const std::string frac = number.substr(dot - start + 1);
            i128 w = 0;
            for (char c : whole) w = saturating_add(saturating_mul(w, 10), c - '0');
            total = saturating_add(total, saturating_mul(w, scale));
            // floor(frac * scale / 10^len(frac)), exactly, for any length:
            // scale is unit_factor * 10^unit_zeros.
            BigDecimal scaled;
            // For 1.5h the fraction 5 becomes 5 * 36 = 180, then gets 11 zeros:
            // 18,000,000,000,000. Dropping one digit, for the one fraction digit, leaves
            // 1,800,000,000,000 ns, which is 30 minutes. No floating point is involved, so nothing
            // is rounded.
            for (char c : frac) scaled.mul_add(10, static_cast<uint32_t>(c - '0'));
            scaled.mul_add(unit_factor[unit], 0);
            scaled.digits.insert(scaled.digits.begin(), static_cast<std::size_t>(unit_zeros[unit]), 0);
            i128 f = 0;
            // Skipping the lowest frac.size() digits is the division by 10^len(frac), rounded
            // down. When no digits are left above them the loop does not run: 0.5ns adds 0.
            for (std::size_t j = scaled.digits.size(); j-- > frac.size();)
                f = saturating_add(saturating_mul(f, 10), scaled.digits[j]);
            total = saturating_add(total, f);
        } else {
            i128 w = 0;
            for (char c : number) w = saturating_add(saturating_mul(w, 10), c - '0');
            total = saturating_add(total, saturating_mul(w, scale));
        }
    }
    out = negative ? -total : total;
    return true;
}

// s must not be empty; its first character decides which quote closes the text. On success out
// holds the decoded bytes, which may include zero bytes from $00.
bool parse_string(std::string_view s, std::string &out, std::string &error) {
    const char quote = s[0];
    // The size test is needed because a lone quote character is its own last character.
    if (s.size() < 2 || s.back() != quote)
        return fail(error, "malformed STRING literal " + py_repr(s) + " (missing closing quote)");
    const std::string_view body = s.substr(1, s.size() - 2);
    out.clear();
    for (std::size_t i = 0; i < body.size();) {
        const char c = body[i];
        if (c == '$') {
            // For 'abc$' the last quote has been taken as the closing one, so the body ends in a $
            // with nothing to escape.
            if (i + 1 >= body.size()) return fail(error, "malformed STRING literal " + py_repr(s) + " (lone $)");
            const char e = body[i + 1];
            // Letter escapes work in either case, so $n and $N both give a line feed.
            const char eu = (e >= 'a' && e <= 'z') ? static_cast<char>(e - 'a' + 'A') : e;
            const char *mapped = nullptr;
            switch (eu) {
                case '$': mapped = "$"; break;
                case '\'': mapped = "'"; break;
                case '"': mapped = "\""; break;
                case 'N': case 'L': mapped = "\n"; break;
                case 'R': mapped = "\r"; break;
                case 'T': mapped = "\t"; break;
                case 'P': mapped = "\f"; break;
                default: break;
            }
            if (mapped != nullptr) {
                out += mapped;
                i += 2;
                continue;
            }
            // Two hex digits give one raw byte: $41 is 4 * 16 + 1 = 65, an A. None of the letters
            // mapped above is a hex digit, so the two forms cannot be confused.
            if (i + 2 < body.size() && digit_value(body[i + 1]) < 16 && digit_value(body[i + 2]) < 16) {
                out += static_cast<char>(digit_value(body[i + 1]) * 16 + digit_value(body[i + 2]));
                i += 3;
                continue;
            }
            // Quotes the whole character after the $, so that a multi-byte one is not cut in the
            // message.
            return fail(error, "malformed STRING literal " + py_repr(s) + " (unknown escape $" +
                                   std::string(body.substr(i + 1, utf8_length(body, i + 1))) + ")");
        }
        // Only the enclosing quote has to be escaped; the other kind may stand as it is, as in
        // "it's".
        if (c == quote)
            return fail(error, "malformed STRING literal " + py_repr(s) + " (write a quote inside as $" +
                                   std::string(1, quote) + ")");
        const std::size_t n = utf8_length(body, i);
        out.append(body.substr(i, n));
        i += n;
    }
    return true;
}

// BOOL is absent because parse_literal handles it by itself, and TIME because its prefixes are
// matched before this is asked. head must be in upper case already.
bool is_type_prefix(const std::string &head) {
    static const char *const names[] = {"SINT", "USINT", "BYTE", "INT",  "UINT",  "WORD", "DINT", "UDINT",
                                        "DWORD", "LINT", "ULINT", "LWORD", "REAL", "LREAL", "STRING"};
    for (const char *n : names)
        if (head == n) return true;
    return false;
}

// ^[+-]?[0-9][0-9_]*(\.[0-9][0-9_]*)?([eE][+-]?[0-9]+)?$
bool is_real(std::string_view s) {
    // A plain integer would match as well, but parse_literal tries integers first, so what
    // succeeds here has a fraction or an exponent.
    std::size_t i = 0;
    auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i) || (i < s.size() && s[i] == '_')) ++i;
    if (i < s.size() && s[i] == '.') {
        if (!digit(i + 1)) return false;
        ++i;
        while (digit(i) || (i < s.size() && s[i] == '_')) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    // Anything left over, such as a second dot, makes the text not a number.
    return i == s.size();
}

// The longest literal text taken, in characters.
constexpr std::size_t literal_max = 512;

// s is text stripped; typed says whether a type prefix (INT#) may stand in
// front: only one may.
bool parse_literal(std::string_view text, std::string_view s, bool typed, Literal &lit, std::string &error) {
    // The order of the tests matters: strings go first because they may contain a #, then the TIME
    // prefixes, TRUE and FALSE, type prefixes, integers, and reals last.
    if (s.empty()) return fail(error, "empty value");
    lit = Literal{};
    if (s[0] == '\'' || s[0] == '"') {
        lit.kind = Literal::string;
        return parse_string(s, lit.bytes, error);
    }
    const std::string u = upper(s);
    for (const char *prefix : {"T#", "TIME#", "LT#", "LTIME#"}) {
        const std::string_view p = prefix;
        if (u.compare(0, p.size(), p) == 0) {
            lit.kind = Literal::time;
            return parse_time(s.substr(p.size()), s, lit.number, error);
        }
    }
    if (u == "TRUE" || u == "FALSE") {
        lit.kind = Literal::boolean;
        lit.number = u == "TRUE";
        return true;
    }
    // A base such as 16# also has a #, but its head is no type name, so it falls through to the
    // number code below.
    const std::size_t hash = s.find('#');
    if (hash != std::string_view::npos) {
        const std::string head = upper(s.substr(0, hash));
        if (head == "BOOL" || is_type_prefix(head)) {
            // The recursive call passes typed as false, so INT#5 is read but INT#INT#5 ends here.
            if (!typed) return fail(error, "malformed literal " + py_repr(text));
            Literal inner;
            // The rest is stripped again, so INT# 5 is accepted, and it may carry a base of its
            // own, as in INT#16#FF.
            if (!parse_literal(text, strip(s.substr(hash + 1)), false, inner, error)) return false;
            // For types other than BOOL the inner literal is taken over unchanged; whether its
            // kind and range suit the variable is settled in parse_value.
            if (head != "BOOL") {
                lit = std::move(inner);
                lit.prefix = head;
                return true;
            }
            if (inner.kind == Literal::boolean || (inner.kind == Literal::integer && (inner.number == 0 || inner.number == 1))) {
                lit.kind = Literal::boolean;
                lit.number = inner.number;
                lit.prefix = "BOOL";
                return true;
            }
            return fail(error, "malformed BOOL literal " + py_repr(text));
        }
    }
    // ^([+-]?)(?:(2|8|16)#)?([0-9A-Fa-f_]+)$, without hex letters unless a base is given
    {
        std::size_t i = 0;
        bool neg = false;
        // The sign stands before the base: -16#10 is minus 16, while 16#-10 is malformed.
        if (s[0] == '+' || s[0] == '-') {
            neg = s[0] == '-';
            i = 1;
        }
        int base = 10;
        bool based = false;
        for (const auto &[p, b] : {std::pair<const char *, int>{"2#", 2}, {"8#", 8}, {"16#", 16}}) {
            const std::string_view ps = p;
            if (s.substr(i, ps.size()) == ps) {
                base = b;
                based = true;
                i += ps.size();
                break;
            }
        }
        const std::string_view digits = s.substr(i);
        // Letters are noted rather than refused, since their meaning depends on the base: 16#1E5
        // is a hex integer, whereas a bare 1E5 goes on to is_real.
        bool all = !digits.empty(), letters = false;
        for (char c : digits) {
            if (c == '_' || (c >= '0' && c <= '9')) continue;
            if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
                letters = true;
                continue;
            }
            all = false;
        }
        if (all && (based || !letters)) {
            lit.kind = Literal::integer;
            if (!parse_digits(digits, base, text, lit, error)) return false;
            if (neg) {
                lit.number = -lit.number;
                // Keeps the message text of -0 as "0", in line with the number itself.
                if (lit.digits != "0") lit.digits = "-" + lit.digits;
            }
            return true;
        }
    }
    if (is_real(s)) {
        lit.kind = Literal::real;
        return true;
    }
    return fail(error, "malformed literal " + py_repr(text));
}

bool parse_literal(std::string_view text, Literal &lit, std::string &error) {
    // Characters are counted, not bytes, and before stripping, so surrounding white space counts
    // towards the limit. The check comes ahead of all parsing because the long-number arithmetic
    // takes time quadratic in the length.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); i += utf8_length(text, i)) ++characters;
    if (characters > literal_max)
        return fail(error, "a literal of " + std::to_string(characters) + " characters is longer than " +
                               std::to_string(literal_max));
    return parse_literal(text, strip(text), true, lit, error);
}

// A number for a message: in full while short, else its size.
std::string shown(const Literal &lit) {
    // Up to 128 bits means at most 39 digits, still readable in a message.
    if (lit.bits > 128) return "a number of " + std::to_string(lit.bits) + " bits";
    return lit.digits;
}

const char *kind_name(Literal::Kind k) {
    switch (k) {
        case Literal::boolean: return "BOOL";
        case Literal::integer: return "integer";
        case Literal::real: return "REAL";
        case Literal::time: return "TIME";
        case Literal::string: return "STRING";
    }
    return "?";
}

// v must already be within the variable's range. The cast wraps a negative number modulo 2^64, and
// its low bytes are the narrower two's complement form: -2 in a two-byte variable is stored as FE
// FF.
void store_integer(const VarInfo &var, i128 v, Value &out) {
    out.size = static_cast<uint8_t>(var.size);
    const uint64_t u = static_cast<uint64_t>(v);
    std::memcpy(out.bytes, &u, var.size);  // little end first: the low bytes
}

// Going through a type of the exact width extends the sign, and memcpy avoids any alignment demand
// on p. Sizes other than 1, 2 and 4 read eight bytes.
int64_t read_signed(const uint8_t *p, uint32_t size) {
    switch (size) {
        case 1: { int8_t v; std::memcpy(&v, p, 1); return v; }
        case 2: { int16_t v; std::memcpy(&v, p, 2); return v; }
        case 4: { int32_t v; std::memcpy(&v, p, 4); return v; }
        default: { int64_t v; std::memcpy(&v, p, 8); return v; }
    }
}

uint64_t read_unsigned(const uint8_t *p, uint32_t size) {
    // Starting from zero leaves the bytes above size clear, so narrow values are zero-extended.
    uint64_t v = 0;
    std::memcpy(&v, p, std::min<uint32_t>(size, 8));
    return v;
}

// Seconds come first and nanoseconds second, both carrying the sign, the layout parse_value
// writes: -1 and -500,000,000 add up to -1.5 s.
int64_t time_ns_of(const Value &v) {
    int32_t sec = 0, nsec = 0;
    std::memcpy(&sec, v.bytes, 4);
    std::memcpy(&nsec, v.bytes + 4, 4);
    return static_cast<int64_t>(sec) * 1'000'000'000 + nsec;
}

std::string format_time(int64_t ns) {
    // No unit would be printed for zero, leaving a bare "T#".
    if (ns == 0) return "T#0s";
    std::string out = "T#";
    if (ns < 0) out += '-';
    // Widened before negating, as the lowest int64_t has no positive counterpart in 64 bits.
    unsigned __int128 rest = ns < 0 ? static_cast<unsigned __int128>(-static_cast<i128>(ns)) : static_cast<unsigned __int128>(ns);
    for (int u = 0; u < 7; ++u) {
        // Each unit takes what fits and passes on the remainder, and zero parts are left out:
        // 90,500,000,000 ns becomes T#1m30s500ms. Units come out in falling order without
        // fractions, so parse_time can read the text back.
        const uint64_t q = static_cast<uint64_t>(rest / static_cast<uint64_t>(unit_ns[u]));
        rest %= static_cast<uint64_t>(unit_ns[u]);
        if (q != 0) out += std::to_string(q) + unit_names[u];
    }
    return out;
}

}  // namespace

static_assert(sizeof(int32_t) * 2 == 8, "TIME is two 32-bit fields");

// Parses the text without regard to the variable, then matches the result against var.kind. A case
// that finds the wrong kind of literal breaks out to the common message at the end. A failure
// inside the switch leaves out reset to an empty Value, so callers should use it only on true.
bool parse_value(std::string_view text, const VarInfo &var, Value &out, std::string &error) {
    Literal lit;
    if (!parse_literal(text, lit, error)) return false;
    const std::string t = upper(var.iec_type);
    // The prefix must name the very type of the variable: SINT#5 is refused for an INT even though
    // 5 would fit.
    if (!lit.prefix.empty() && lit.prefix != t)
        return fail(error, "a " + lit.prefix + " value does not suit a " + t + " variable");
    out = Value{};
    switch (var.kind) {
        case ValueKind::boolean:
            if (lit.kind == Literal::boolean || (lit.kind == Literal::integer && (lit.number == 0 || lit.number == 1))) {
                out = bool_value(lit.number != 0);
                return true;
            }
            // Other integers get a message of their own; the remaining kinds share the one after
            // the switch.
            if (lit.kind == Literal::integer)
                return fail(error, shown(lit) + " is not a BOOL value (TRUE, FALSE, 1 or 0)");
            break;
        case ValueKind::integer: {
            if (lit.kind == Literal::integer) {
                const int bits = static_cast<int>(var.size) * 8;
                // For two signed bytes this gives -32768..32767. The arithmetic is 128 bits wide
                // because an unsigned eight-byte variable needs 1 << 64.
                const i128 lo = var.is_signed ? -(static_cast<i128>(1) << (bits - 1)) : 0;
                const i128 hi = var.is_signed ? (static_cast<i128>(1) << (bits - 1)) - 1 : (static_cast<i128>(1) << bits) - 1;
                if (lit.number < lo || lit.number > hi || lit.number >= big_limit || lit.number <= -big_limit)
                    return fail(error, shown(lit) + " is out of range for " + t + " (" + to_decimal(lo) + ".." +
                                           to_decimal(hi) + ")");
                store_integer(var, lit.number, out);
                return true;
            }
            // TRUE and FALSE are taken for integer variables too, as 1 and 0.
            if (lit.kind == Literal::boolean) {
                store_integer(var, lit.number, out);
                return true;
            }
            break;
        }
        case ValueKind::time:
            if (lit.kind == Literal::time) {
                // Works on the magnitude, so seconds and nanoseconds are split the same way for
                // both signs. A total that was clamped in parse_time is far beyond the limit and
                // is refused here.
                const i128 mag = lit.number < 0 ? -lit.number : lit.number;
                const i128 sec = mag / 1'000'000'000;
                const i128 limit = static_cast<i128>(1) << 31;
                // The seconds field is a signed 32-bit number, which reaches -2^31 but not +2^31,
                // so the two signs have different limits.
                if (lit.number < 0 ? sec > limit : sec >= limit)
                    return fail(error, "TIME value out of range (about +/-68 years)");
                // Both fields take the sign: T#-1.5s is stored as -1 and -500,000,000, which
                // time_ns_of simply adds.
                int32_t s32 = static_cast<int32_t>(lit.number < 0 ? -sec : sec);
                int32_t n32 = static_cast<int32_t>(lit.number < 0 ? -(mag % 1'000'000'000) : mag % 1'000'000'000);
                out.size = 8;
                std::memcpy(out.bytes, &s32, 4);
                std::memcpy(out.bytes + 4, &n32, 4);
                return true;
            }
            break;
        case ValueKind::string:
            if (lit.kind == Literal::string) {
                // The limit applies to decoded bytes, so $41 counts as one and an accented letter
                // in UTF-8 as two. It also bounds the copy below.
                if (lit.bytes.size() > string_max)
                    return fail(error, "STRING value of " + std::to_string(lit.bytes.size()) + " bytes is longer than " +
                                           std::to_string(string_max));
                // size is that of the whole variable, not of the text; the text's length goes in
                // the first byte, with the characters after it.
                out.size = static_cast<uint8_t>(var.size);
                out.bytes[0] = static_cast<uint8_t>(lit.bytes.size());
                std::memcpy(out.bytes + 1, lit.bytes.data(), lit.bytes.size());
                return true;
            }
            break;
        case ValueKind::other:
            return fail(error, std::string("values of type ") + var.iec_type + " cannot be written");
    }
    const char *example = t == "BOOL" ? "TRUE or FALSE" : t == "TIME" ? "T#500ms" : t == "STRING" ? "'text'" : "a number";
    return fail(error, std::string("a ") + kind_name(lit.kind) + " value does not suit a " + t + " variable (expected " +
                           example + ")");
}

// The variable is looked up and checked before the value is read, so an unknown or unforceable
// name is reported first. var may be set even when the result is false.
bool parse_force(std::string_view name, std::string_view value_text, const VarInfo *&var, Value &value,
                 std::string &error) {
    var = find_variable(name, error);
    if (var == nullptr) return false;
    if (!var->forceable)
        return fail(error, std::string(var->name) + " cannot be forced (type " + var->iec_type + ", family " +
                               var->family + ")");
    std::string why;
    if (parse_value(value_text, *var, value, why)) return true;
    // The text as given, shortened when long (in characters).
    std::string_view shown = strip(value_text);
    // Start offsets let the cut fall between characters rather than inside a UTF-8 sequence.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < shown.size(); i += utf8_length(shown, i)) starts.push_back(i);
    std::string text(shown);
    // starts[40] is where the 41st character begins, so a text of more than 60 characters is cut
    // to its first 40; one of 60 or fewer is shown in full.
    if (starts.size() > 60) text = std::string(shown.substr(0, starts[40])) + "...";
    return fail(error, std::string(var->name) + "=" + text + ": " + why);
}

std::string format_value(const VarInfo &var, const Value &value) {
    // Size 0 marks a Value that holds nothing, which value_as_integer and value_as_unsigned refuse
    // as well.
    if (value.size == 0) return "?";
    switch (var.kind) {
        case ValueKind::boolean:
            return value.bytes[0] ? "TRUE" : "FALSE";
        case ValueKind::time:
            return format_time(time_ns_of(value));
        case ValueKind::integer:
            return var.is_signed ? std::to_string(read_signed(value.bytes, var.size))
                                 : std::to_string(read_unsigned(value.bytes, var.size));
        case ValueKind::string: {
            std::string out = "'";
            // The length byte is capped so that a larger one cannot take the loop past the longest
            // text allowed.
            const uint32_t n = std::min<uint32_t>(value.bytes[0], string_max);
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t b = value.bytes[1 + i];
                char esc[4];
                if (b == '\'')
                    out += "$'";
                else if (b == '$')
                    out += "$$";
                else if (b >= 32 && b < 127)
                    out += static_cast<char>(b);
                else if (b == '\n')
                    out += "$N";
                else if (b == '\t')
                    out += "$T";
                else {
                    // Each remaining byte is escaped singly, so a two-byte character such as C3 A9
                    // appears as $C3$A9, and parse_string turns it back into the same bytes.
                    std::snprintf(esc, sizeof esc, "$%02X", b);
                    out += esc;
                }
            }
            return out + "'";
        }
        case ValueKind::other: {
            std::string out = "16#";
            char hex[3];
            // Bytes are printed in storage order, not as one number: 34 followed by 12 gives
            // 16#3412.
            for (uint32_t i = 0; i < value.size; ++i) {
                std::snprintf(hex, sizeof hex, "%02X", value.bytes[i]);
                out += hex;
            }
            return out;
        }
    }
    return "?";
}

// Gives BOOL as 0 or 1 and TIME in nanoseconds. On false, out is untouched; that happens for an
// empty value, for strings and other types, and for numbers too large for int64_t.
bool value_as_integer(const VarInfo &var, const Value &value, int64_t &out) {
    if (value.size == 0) return false;
    switch (var.kind) {
        case ValueKind::boolean: out = value.bytes[0] ? 1 : 0; return true;
        case ValueKind::time: out = time_ns_of(value); return true;
        case ValueKind::integer:
            if (var.is_signed) {
                out = read_signed(value.bytes, var.size);
                return true;
            } else {
                const uint64_t u = read_unsigned(value.bytes, var.size);
                // Numbers from 2^63 up would turn negative in the cast; value_as_unsigned can
                // still deliver them.
                if (u > static_cast<uint64_t>(INT64_MAX)) return false;
                out = static_cast<int64_t>(u);
                return true;
            }
        default: return false;
    }
}

// Accepts unsigned integers alone and covers their full 64-bit range, the upper half of which
// value_as_integer refuses.
bool value_as_unsigned(const VarInfo &var, const Value &value, uint64_t &out) {
    if (value.size == 0 || var.kind != ValueKind::integer || var.is_signed) return false;
    out = read_unsigned(value.bytes, var.size);
    return true;
}

// Returns how many bytes of data the value took, so a caller can step to what follows, or 0 when
// the value is incomplete or too large, in which case out is left as it was.
uint32_t value_from_trace(const VarInfo &var, const uint8_t *data, uint32_t available, Value &out) {
    if (var.kind == ValueKind::string) {
        if (available < 1) return 0;
        uint32_t n = data[0];
        if (n > 127) n = 0;  // a signed length byte below zero carries no text
        // The length byte and the whole text must be present before anything is copied.
        if (1 + n > available) return 0;
        out = Value{};
        out.size = static_cast<uint8_t>(var.size);
        // A text longer than string_max is shortened in out, but the return value still counts all
        // n bytes, since they occupy the data whether kept or not.
        const uint32_t kept = std::min(n, string_max);
        out.bytes[0] = static_cast<uint8_t>(kept);
        std::memcpy(out.bytes + 1, data + 1, kept);
        // A string takes up its length byte and its text here, not var.size as the other kinds do.
        return 1 + n;
    }
    // The second test protects the copy into out.bytes.
    if (var.size > available || var.size > value_max) return 0;
    out.size = static_cast<uint8_t>(var.size);
    std::memcpy(out.bytes, data, var.size);
    // Any nonzero byte becomes 1, the same form bool_value produces, so equal BOOL values have
    // equal bytes.
    if (var.kind == ValueKind::boolean) out.bytes[0] = out.bytes[0] != 0;
    return var.size;
}

Value bool_value(bool on) {
    Value v;
    v.size = 1;
    v.bytes[0] = on ? 1 : 0;
    return v;
}

}  // namespace plcd
