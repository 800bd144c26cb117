// access.h - who may talk to the HTTP front-end: the access token, the Host
// and Origin rules. The same rules as the page server of the host program.
//
// On loopback without a token only loopback names are accepted in Host, so
// a page of another site whose name is rebound to 127.0.0.1 is refused. On
// any other address a token is required on every request: the X-PLC-Token
// header, a token= query parameter or the page's own cookie for reads, the
// header alone for writes. A write from a browser must come from this
// server's own origin (Origin, Sec-Fetch-Site).
//
// The checks return an empty string when a request passes, else the
// refusal's text with its status in `status` (401 or 403).
#ifndef CONVEYOR_PLCD_HTTP_ACCESS_H
#define CONVEYOR_PLCD_HTTP_ACCESS_H

#include <optional>
#include <string>
#include <string_view>

namespace plcd::http {

inline constexpr const char *token_header = "X-PLC-Token";
inline constexpr const char *token_cookie = "plc_token";

// Whether an address other machines could reach (anything but loopback).
bool needs_token(const std::string &bind);

// A token from --token-file (its first line) or else PLC_WEB_TOKEN, checked
// for length and characters. Returns false with `error` set; `token` stays
// empty when neither gives one.
bool read_token(const std::string &token_file, std::string &token, std::string &error);

// The request's fields the checks look at; absent headers are nullopt.
struct RequestView {
    std::optional<std::string_view> host, origin, fetch_site, token_header, cookie;
    std::string_view query;  // the target's query, without '?'
};

class Access {
public:
    // `token` empty: none required (only allowed on loopback).
    Access(std::string bind, int port, std::string token, bool tls);

    std::string check_host(const RequestView &r, int &status) const;
    std::string check_token(const RequestView &r, bool header_only, int &status) const;
    std::string check_origin(const RequestView &r, int &status) const;

    const std::string &token() const { return token_; }
    bool tls() const { return tls_; }

private:
    std::string bind_;
    int port_;
    std::string token_;
    bool tls_;
};

// Helpers, exposed for the checks' callers and tests.
std::optional<std::string> query_value(std::string_view query, std::string_view key);  // URL-decoded
std::optional<std::string> cookie_value(std::string_view header, std::string_view key);

}  // namespace plcd::http

#endif
