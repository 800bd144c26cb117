// access.cpp - token, Host and Origin rules of the HTTP front-end.
#include "service/http/access.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

namespace plcd::http {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a byte above 127 would become where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_loopback(const std::string &addr) {
    if (addr == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, addr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
        static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
        return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loop.s6_addr));
    }
    return false;
}

// "127.0.0.1:8080" -> name and port; "[::1]:80"; false when malformed.
bool split_host(std::string_view value, std::string &name, std::optional<int> &port) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return false;
    std::string_view rest;
    // An IPv6 address holds colons itself, so only the bracketed form can carry one. The brackets
    // are dropped: "[::1]:80" gives the name ::1 and leaves ":80" in rest.
    if (value.front() == '[') {
        const auto end = value.find(']');
        if (end == std::string_view::npos) return false;
        name = std::string(value.substr(1, end - 1));
        rest = value.substr(end + 1);
        if (!rest.empty() && rest.front() != ':') return false;
    } else {
        // Without brackets the first colon ends the name. A bare "::1" therefore leaves ":1" as
        // its port text, and the digit check below rejects it.
        const auto colon = value.find(':');
        name = std::string(value.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : value.substr(colon);
    }
    port.reset();
    if (!rest.empty()) {
        rest.remove_prefix(1);
        // "localhost:" with nothing after the colon counts as having no port.
        if (rest.empty()) return true;
        // At most five digits keeps p at 99999 or less, so the sum below cannot overflow.
        if (rest.size() > 5) return false;
        int p = 0;
        for (char c : rest) {
            if (c < '0' || c > '9') return false;
            p = p * 10 + (c - '0');
        }
        port = p;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes a query component: '+' becomes a space, and "%2D" becomes 2 * 16 + 13 = 45, '-'. A '%'
// without two hex digits after it is kept literally, so decoding never fails.
std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// These characters need no escaping in a query or a cookie, so a token passes through either
// unchanged. An empty string passes too; read_token checks the length itself.
bool token_chars_ok(const std::string &t) {
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.' || c == '~';
    });
}

std::string trim(std::string s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ws(s.back())) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && ws(s[i])) ++i;
    return s.substr(i);
}

}  // namespace

bool needs_token(const std::string &bind) { return !is_loopback(bind); }

// The file wins over the environment: once a file is named, an empty or unsuitable one is an
// error, with no fallback to PLC_WEB_TOKEN. True with an empty token means that neither source was
// set.
bool read_token(const std::string &token_file, std::string &token, std::string &error) {
    token.clear();
    if (!token_file.empty()) {
        std::ifstream in(token_file);
        if (!in) {
            error = "--token-file " + token_file + ": cannot be read";
            return false;
        }
        // Only the first line counts; trim also removes the '\r' of a CRLF line end.
        std::getline(in, token);
        token = trim(token);
    } else if (const char *env = std::getenv("PLC_WEB_TOKEN"); env != nullptr && *env != '\0') {
        token = trim(env);
    } else {
        return true;
    }
    if (token.size() < 16 || !token_chars_ok(token)) {
        token.clear();
        error = "the access token must be at least 16 characters of A-Z a-z 0-9 - _ . ~";
        return false;
    }
    return true;
}

// Returns the first non-empty value for key, decoded: "token=&token=abc" gives "abc". Parts
// without '=' are skipped.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto amp = query.find_first_of("&;");
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        if (url_decode(part.substr(0, eq)) == key) {
            std::string v = url_decode(part.substr(eq + 1));
            if (!v.empty()) return v;
        }
    }
    return std::nullopt;
}

// Unlike query_value, this compares and returns the raw text without decoding, and an empty value
// counts as found. Only the first '=' splits, so the value may contain more.
std::optional<std::string> cookie_value(std::string_view header, std::string_view key) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        const auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == key) return std::string(part.substr(eq + 1));
    }
    return std::nullopt;
}

Access::Access(std::string bind, int port, std::string token, bool tls)
    : bind_(std::move(bind)), port_(port), token_(std::move(token)), tls_(tls) {}

std::string Access::check_host(const RequestView &r, int &status) const {
    if (!token_.empty()) return {};
    std::string name;
    std::optional<int> port;
    const std::string wanted_bind = lower(bind_);
    bool ok = r.host && split_host(*r.host, name, port);
    if (ok) {
        const std::string n = lower(name);
        // A missing port is accepted: with port_ 8080, "localhost" and "localhost:8080" pass,
        // "localhost:9090" does not.
        ok = (n == "127.0.0.1" || n == "localhost" || n == "::1" || n == wanted_bind) && (!port || *port == port_);
    }
    if (ok) return {};
    status = 403;
    return "this server answers only to requests for the loopback address";
}

// The sources are tried in order: header, query, cookie. A header that is present settles it, even
// when wrong. With header_only the query and cookie are ignored; a browser attaches cookies by
// itself, but not this header.
std::string Access::check_token(const RequestView &r, bool header_only, int &status) const {
    if (token_.empty()) return {};
    std::optional<std::string> given;
    if (r.token_header) given = std::string(*r.token_header);
    if (!given && !header_only) {
        given = query_value(r.query, "token");
        if (!given && r.cookie) given = cookie_value(*r.cookie, token_cookie);
    }
    // Set before the outcome is known, so status means something only when the returned text is
    // non-empty.
    status = 401;
    if (!given) return std::string("an access token is required") + (header_only ? " in the X-PLC-Token header" : "");
    // The sizes must match first, because CRYPTO_memcmp reads token_.size() bytes from both sides.
    // Its running time does not depend on where the bytes differ.
    if (given->size() != token_.size() || CRYPTO_memcmp(given->data(), token_.data(), token_.size()) != 0)
        return "wrong access token";
    return {};
}

// Both headers are optional: a client that sends neither passes. As in check_token, status is
// written even on success, so callers must go by the returned text.
std::string Access::check_origin(const RequestView &r, int &status) const {
    status = 403;
    if (r.fetch_site && *r.fetch_site != "same-origin" && *r.fetch_site != "none")
        return "requests from another site are refused";
    if (!r.origin) return {};
    const std::string own = std::string(tls_ ? "https://" : "http://") + std::string(r.host.value_or(""));
    if (lower(*r.origin) != lower(own)) return "requests from another origin are refused";
    return {};
}

}  // namespace plcd::http
