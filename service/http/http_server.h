// http_server.h - the HTTP front-end's transport: Boost.Beast over Asio
// (OpenSSL for HTTPS), the page's static files, its API and event stream,
// and the bounds every request meets.
//
// Bounds: a request's header and body must arrive whole within
// request_deadline (also the idle time of a kept-alive connection), the
// header within header_limit bytes, a body within body_limit; at most
// max_connections connections are served at once and the rest are answered
// 503 at once; an event stream that takes no bytes for write_timeout is
// dropped. Every refusal is a JSON error with a 4xx or 5xx status and
// changes nothing. Nothing is logged per request (a request line may carry
// the access token).
//
// Threads: start() and stop() from one thread (main); two I/O threads of
// its own serve every connection; the backend's functions are called on
// them. The page hub's listener, called on the publisher's thread, only
// posts work to the I/O threads.
#ifndef CONVEYOR_PLCD_HTTP_HTTP_SERVER_H
#define CONVEYOR_PLCD_HTTP_HTTP_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/http/page_hub.h"

namespace plcd::http {

struct HttpConfig {
    std::string bind = "127.0.0.1";
    int port = 8080;                 // 0: any free port (port() tells)
    std::string token;               // empty: none (loopback only)
    std::string tls_cert, tls_key;   // both set: HTTPS, TLS 1.2 or later
    std::string web_dir;             // index.html, app.js, app.css
    std::size_t body_limit = 4096;
    std::size_t header_limit = 8192;
    int max_connections = 128;
    std::chrono::milliseconds request_deadline{10'000};
    std::chrono::milliseconds write_timeout{10'000};
    std::chrono::milliseconds keepalive{15'000};
    // Figures kept elsewhere (the link's registry), when set: connections
    // open now, and connections refused at the cap.
    std::atomic<int64_t> *connections_gauge = nullptr;
    std::atomic<int64_t> *refused_counter = nullptr;
};

// An answer of the API: status and JSON document.
struct Reply {
    unsigned status = 200;
    json doc;
};

// Who sent a write, for the audit only. peer is the connection's own
// "ADDR:PORT". frontend and user are what the request claims in its
// X-PLC-Frontend and X-PLC-User headers (a front-end of ours that relays
// writes, e.g. the OPC UA gateway naming its session's user): frontend is
// one of caller_frontends or else "http"; user is at most caller_user_max
// bytes (cut at a character boundary), empty when not sent. The claim is
// only as trustworthy as the token that let the write in: anyone holding
// the token (anyone on loopback when there is none) can claim any user.
struct Caller {
    std::string frontend = "http";
    std::string peer;
    std::string user;
};
inline constexpr std::size_t caller_user_max = 64;
// The front-end names a request may claim besides "http".
inline constexpr std::string_view caller_frontends[] = {"opcua"};

// The caller of a request from its connection's peer and its two headers
// (nullopt: not sent), as described at Caller.
Caller make_caller(std::string peer, std::optional<std::string_view> frontend, std::optional<std::string_view> user);

// What the server serves; implemented on the PLC link by the page model.
// Called on the I/O threads; none of them may wait on the scan.
class PageBackend {
public:
    virtual ~PageBackend() = default;
    virtual PageHub &hub() = 0;
    // The snapshot's fixed part: variables, groups, drives, period, ...
    virtual json meta() = 0;
    // name: string or number (not bool); value: IEC literal text. The
    // caller is for the audit.
    virtual Reply force(const json &name, const json &value, const Caller &who) = 0;
    // restore: true or false as the client sent it (anything else is
    // refused), false when absent.
    virtual Reply release(const json &name, bool all, const json &restore, const Caller &who) = 0;
    virtual json log_doc() = 0;
    virtual bool healthy() = 0;
    virtual std::optional<std::string> metrics() = 0;  // nullopt: not served (404)
};

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Loads the page's files, sets up TLS, binds and listens (the system's
    // largest backlog) and starts the I/O threads. Returns false with
    // `error` set (one line for the operator). The backend outlives stop().
    bool start(const HttpConfig &config, PageBackend &backend, std::string &error);
    int port() const;
    bool tls() const;
    // Stops accepting, lets each open event stream say "bye" (the hub must
    // be closed first; up to 2 s), closes every connection and joins the
    // threads. Idempotent.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace plcd::http

#endif
