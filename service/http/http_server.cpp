// http_server.cpp - Beast sessions (plain and TLS), routing, the event
// streams and the bounds of the HTTP front-end.
#include "service/http/http_server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "service/http/access.h"
#include "service/metrics.h"

namespace plcd::http {
namespace beast = boost::beast;
namespace bh = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr const char *security_policy =
    "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'";
// A body nested 32 deep still passes; 33 is refused.
constexpr std::size_t max_json_depth = 32;
constexpr int max_refusals = 1024;  // 503 answers in flight (each for 2 s at most); past that a connection is just closed
constexpr auto refusal_deadline = std::chrono::seconds(2);
// Limits what the kernel queues for a stream, so a client that stops reading soon holds up the
// write and runs into the write time-out.
constexpr int stream_sndbuf = 64 * 1024;

struct StaticFile {
    std::string body;
    std::string type;
};

using Response = bh::response<bh::string_body>;

// The part of a session the server wakes when the hub has news.
struct Streamer {
    virtual ~Streamer() = default;
    // Called with streams_mutex held and from whatever thread the hub reports on, so it must
    // return quickly and leave the work to the session's own strand.
    virtual void wake() = 0;
};

std::string peer_text(const tcp::endpoint &ep) {
    const auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

// The returned view points into the request and is valid only as long as the request is.
std::optional<std::string_view> header(const bh::request<bh::string_body> &req, bh::field f) {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

constexpr const char *frontend_header = "X-PLC-Frontend";
constexpr const char *user_header = "X-PLC-User";

std::optional<std::string_view> header(const bh::request<bh::string_body> &req, const char *name) {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// Nesting depth of a JSON text, counted outside strings; parsing a body
// nested deeper is refused before it starts.
std::size_t json_depth(const std::string &text) {
    // For {"a":[1,"]"]} the brace makes 1 and the bracket 2; the "]" inside the string is skipped,
    // so the result is 2.
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The depth test here keeps a stray closing bracket from wrapping the unsigned count;
            // such text is left for the parser to reject.
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Thrown anywhere below handle() and turned there into a JSON answer with this status, so the
// checks and the body parser need no error returns.
struct HttpError {
    unsigned status;
    std::string message;
};

}  // namespace

// State shared by the acceptor, the two worker threads and the sessions. Sessions keep a plain
// reference to it, so it has to outlive the io_context, whose destruction releases the last of
// them.
struct HttpServer::Impl {
    HttpConfig cfg;
    PageBackend *backend = nullptr;
    std::unique_ptr<Access> access;
    std::map<std::string, StaticFile> files;
    std::optional<ssl::context> tls;
    std::unique_ptr<net::io_context> ioc;
    std::optional<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    std::atomic<int> connections{0};
    std::atomic<int> refusals{0};
    std::mutex streams_mutex;
    // Weak, so that this list does not keep a closed session alive; wake_streams() drops the dead
    // entries as it passes.
    std::vector<std::weak_ptr<Streamer>> streams;
    int port = 0;

    void accept();
    void on_accept(tcp::socket socket);
    void wake_streams();
    void add_streamer(std::weak_ptr<Streamer> s) {
        std::lock_guard<std::mutex> lock(streams_mutex);
        streams.push_back(std::move(s));
    }

    // Response helpers.
    Response reply(unsigned version, unsigned status, std::string body, const std::string &type) const {
        Response res{static_cast<bh::status>(status), version};
        res.set(bh::field::server, "conveyor-plcd");
        res.set(bh::field::content_type, type);
        res.set(bh::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
        res.set("X-Frame-Options", "DENY");
        res.set("Content-Security-Policy", security_policy);
        res.body() = std::move(body);
        // Works out Content-Length from the body, so it has to come after the body is set.
        res.prepare_payload();
        return res;
    }
    Response json_reply(unsigned version, unsigned status, const json &doc) const {
        return reply(version, status, json_text(doc) + "\n", "application/json");
    }
    Response error_reply(unsigned version, const HttpError &e) const {
        Response res = json_reply(version, e.status, {{"ok", false}, {"error", e.message}});
        if (e.status == 405) res.set(bh::field::allow, "GET, POST");
        return res;
    }
};

namespace {

using Impl = HttpServer::Impl;

// Errors of the shutdown are ignored, as the peer may be gone already. Closing also cancels
// pending reads and writes; their handlers then run with an error and let go of the session.
void close_layer(beast::tcp_stream &s) {
    beast::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
    s.close();
}
void close_layer(beast::ssl_stream<beast::tcp_stream> &s) { close_layer(beast::get_lowest_layer(s)); }

// One connection from accept to close. Each pending operation's handler holds a shared_ptr to the
// session, which therefore lives until the last handler is done. The handlers run on the
// connection's strand, so the fields need no lock; wake() is the entry from other threads and only
// posts.
template <class Stream>
class Session : public Streamer, public std::enable_shared_from_this<Session<Stream>> {
public:
    // The buffer has room for one full header and body plus 1024 bytes; going past that is
    // answered with 431 in on_read(). Counting starts here, so on_accept() sees the new session
    // when it judges the next one.
    Session(Impl &srv, Stream stream, std::string peer, bool refused)
        : srv_(srv),
          stream_(std::move(stream)),
          buffer_(srv.cfg.header_limit + srv.cfg.body_limit + 1024),
          timer_(stream_.get_executor()),
          peer_(std::move(peer)),
          refused_(refused) {
        (refused_ ? srv_.refusals : srv_.connections).fetch_add(1);
        if (auto *g = srv_.cfg.connections_gauge; g != nullptr && !refused_) g->fetch_add(1);
        if (auto *c = srv_.cfg.refused_counter; c != nullptr && refused_) c->fetch_add(1);
    }
    // Gives back exactly what the constructor and start_stream() took. HttpServer::stop() waits
    // for the stream count to fall, which happens here and not in close().
    ~Session() override {
        (refused_ ? srv_.refusals : srv_.connections).fetch_sub(1);
        if (auto *g = srv_.cfg.connections_gauge; g != nullptr && !refused_) g->fetch_sub(1);
        if (streaming_) srv_.backend->hub().remove_stream();
    }

    void run() {
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            // The handshake has its own deadline, so a client that connects and stays silent does
            // not hold its place.
            lowest().expires_after(refused_ ? std::chrono::milliseconds(refusal_deadline) : srv_.cfg.request_deadline);
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec) return self->close();
                                        self->begin();
                                    });
        } else {
            begin();
        }
    }

    void wake() override {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->pump(); });
    }

private:
    // The deadlines and the socket belong to the TCP layer, which under TLS lies beneath stream_;
    // for a plain connection it is stream_ itself.
    beast::tcp_stream &lowest() { return beast::get_lowest_layer(stream_); }

    void begin() {
        if (!refused_) return do_read();
        // Over the connection cap: 503 at once, then the connection ends.
        lowest().expires_after(refusal_deadline);
        // No request has been read, so there is no version to echo: 11 stands for HTTP/1.1.
        send(srv_.error_reply(11, {503, "the server is serving as many connections as it may; try again"}), true);
    }

    void do_read() {
        // A parser takes a single message, so each request gets a new one. buffer_ is kept, as it
        // may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(srv_.cfg.header_limit));
        parser_->body_limit(srv_.cfg.body_limit);
        // One deadline for the wait, the whole header and the body.
        lowest().expires_after(srv_.cfg.request_deadline);
        bh::async_read(stream_, buffer_, *parser_,
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        // The peer has left, or was idle or too slow: nobody to answer, so the connection just
        // closes.
        if (ec == bh::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset || ec == net::error::eof)
            return close();
        // From here on the request was not read to its end, so where the next one would begin is
        // unknown. Each of these answers therefore ends the connection.
        if (ec == bh::error::body_limit)
            return send(srv_.error_reply(11, {413, "the body is limited to " + std::to_string(srv_.cfg.body_limit) +
                                                       " bytes"}),
                        true);
        if (ec == bh::error::header_limit || ec == bh::error::buffer_overflow)
            return send(srv_.error_reply(11, {431, "the request's header is too large"}), true);
        if (ec) return send(srv_.error_reply(11, {400, "a malformed request"}), true);
        handle(parser_->release());
    }

    RequestView view(const bh::request<bh::string_body> &req) const {
        RequestView v;
        v.host = header(req, bh::field::host);
        v.origin = header(req, bh::field::origin);
        v.fetch_site = header(req, "Sec-Fetch-Site");
        v.token_header = header(req, token_header);
        v.cookie = header(req, bh::field::cookie);
        const std::string_view target(req.target().data(), req.target().size());
        // For "/api/state?token=ab" the query is "token=ab"; without a question mark it stays
        // empty.
        const auto q = target.find('?');
        if (q != std::string_view::npos) v.query = target.substr(q + 1);
        return v;
    }

    // Checks, then routes. The request is taken by value because the views made from it must last
    // through the call. For a POST the body is parsed only after host, origin and token have
    // passed, so a refused write costs no parsing.
    void handle(bh::request<bh::string_body> req) {
        const unsigned version = req.version();
        const bool keep = req.keep_alive();
        const std::string_view target(req.target().data(), req.target().size());
        const std::string path(target.substr(0, target.find('?')));
        try {
            const RequestView v = view(req);
            int status = 0;
            // The access call is this lambda's argument, so it has run and set `status` before the
            // lambda reads it.
            auto check = [&](std::string refusal) {
                if (!refusal.empty()) throw HttpError{static_cast<unsigned>(status), std::move(refusal)};
            };
            const auto method = req.method();
            if (method == bh::verb::get || method == bh::verb::head) {
                const bool head = method == bh::verb::head;
                check(srv_.access->check_host(v, status));
                // false lets a read show its token in the query or the cookie too; the POST branch
                // passes true and takes the header alone.
                check(srv_.access->check_token(v, false, status));
                // An exact lookup among the files loaded at start: the request's path is not used
                // to open anything on disk.
                if (auto f = srv_.files.find(path); f != srv_.files.end()) {
                    Response res = srv_.reply(version, 200, f->second.body, f->second.type);
                    // Reached only after the token check. The cookie carries the token for the
                    // page's later reads, such as its script and the event stream, where a
                    // browser's EventSource cannot add a header.
                    if (path == "/" && !srv_.access->token().empty())
                        res.set(bh::field::set_cookie, std::string(token_cookie) + "=" + srv_.access->token() +
                                                           "; Path=/; SameSite=Strict" +
                                                           (srv_.access->tls() ? "; Secure" : ""));
                    return send(std::move(res), !keep, head);
                }
                if (path == "/events") return start_stream(version, head);
                if (path == "/api/state") {
                    // The snapshot also reports its sequence number, which only a stream needs in
                    // order to continue from it; here it is dropped.
                    uint64_t seq = 0;
                    return send(srv_.json_reply(version, 200, srv_.backend->hub().snapshot(srv_.backend->meta(), seq)),
                                !keep, head);
                }
                if (path == "/api/log") return send(srv_.json_reply(version, 200, srv_.backend->log_doc()), !keep, head);
                if (path == "/healthz") {
                    const bool ok = srv_.backend->healthy();
                    return send(srv_.json_reply(version, ok ? 200 : 503,
                                                {{"ok", ok}, {"status", ok ? "running" : "the scan stands still"}}),
                                !keep, head);
                }
                if (path == "/metrics") {
                    // Without a text from the backend this falls through to the 404 below.
                    if (auto text = srv_.backend->metrics())
                        return send(srv_.reply(version, 200, std::move(*text), metrics_content_type),
                                    !keep, head);
                }
                throw HttpError{404, "no such page " + path};
            }
            if (method == bh::verb::post) {
                check(srv_.access->check_host(v, status));
                check(srv_.access->check_origin(v, status));
                check(srv_.access->check_token(v, true, status));
                const json doc = body(req);
                Reply r;
                const Caller who =
                    make_caller(peer_, header(req, frontend_header), header(req, user_header));
                if (path == "/api/force") {
                    // A missing name or value is passed on as JSON null; the status and text of
                    // the answer are the backend's.
                    r = srv_.backend->force(doc.contains("name") ? doc["name"] : json(),
                                            doc.contains("value") ? doc["value"] : json(), who);
                } else if (path == "/api/release") {
                    // Only a JSON true counts: "true" in quotes or the number 1 reads as false, so
                    // a sloppy request does not release everything.
                    const bool all = doc.contains("all") && doc["all"].is_boolean() && doc["all"].get<bool>();
                    r = srv_.backend->release(doc.contains("name") ? doc["name"] : json(), all,
                                              doc.contains("restore") ? doc["restore"] : json(false), who);
                } else {
                    throw HttpError{404, "no such action " + path};
                }
                return send(srv_.json_reply(version, r.status, r.doc), !keep);
            }
            throw HttpError{405, std::string(req.method_string()) + " is not served here"};
        } catch (const HttpError &e) {
            // A 411 or 413 ends the connection even if the client asked to keep it.
            send(srv_.error_reply(version, e), !keep || e.status == 411 || e.status == 413,
                 req.method() == bh::verb::head);
        } catch (const std::exception &) {
            // The exception's text is kept from the client.
            send(srv_.error_reply(version, {500, "the request could not be served"}), true);
        }
    }

    json body(const bh::request<bh::string_body> &req) const {
        std::string type(header(req, bh::field::content_type).value_or(""));
        // Parameters, outer spaces and case are removed: "Application/JSON ; charset=utf-8"
        // compares as "application/json".
        type = type.substr(0, type.find(';'));
        while (!type.empty() && type.back() == ' ') type.pop_back();
        while (!type.empty() && type.front() == ' ') type.erase(0, 1);
        for (char &c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A plain HTML form cannot send this type, and a script of another origin would first need
        // a preflight OPTIONS, which handle() answers with 405.
        if (type != "application/json")
            throw HttpError{415, "the body must be JSON (Content-Type: application/json)"};
        if (!header(req, bh::field::content_length)) throw HttpError{411, "a Content-Length is required"};
        if (json_depth(req.body()) > max_json_depth) throw HttpError{400, "the body is not valid JSON"};
        // The false makes a parse error come back as a discarded value instead of an exception,
        // which would end as a 500.
        json doc = json::parse(req.body(), nullptr, false);
        if (doc.is_discarded()) throw HttpError{400, "the body is not valid JSON"};
        if (!doc.is_object()) throw HttpError{400, "the body must be a JSON object"};
        return doc;
    }

    // Ends one request: the connection is either finished or goes back to do_read(). The next read
    // starts only after the write is done, so answers go out one at a time and in order.
    void send(Response res, bool close_after, bool head = false) {
        res.keep_alive(!close_after);
        if (head) {
            // The length is taken before the body is cleared: HEAD for a 500-byte page says
            // Content-Length: 500 and sends no body.
            const auto length = res.body().size();
            res.body().clear();
            res.content_length(length);
        }
        // async_write only refers to the message, so a member keeps it alive until the handler
        // resets it.
        response_ = std::make_shared<Response>(std::move(res));
        lowest().expires_after(srv_.cfg.write_timeout);
        bh::async_write(stream_, *response_,
                        [self = this->shared_from_this(), close_after](beast::error_code ec, std::size_t) {
                            self->response_.reset();
                            if (ec) return self->close();
                            if (close_after) return self->finish();
                            self->do_read();
                        });
    }

    // After a final answer: stop sending, take what the client still sends
    // (so it reads the answer rather than a reset), then close.
    void finish() {
        beast::error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
        // Set once and not renewed by drain(), so a client that keeps sending is cut off after two
        // seconds all the same.
        lowest().expires_after(refusal_deadline);
        drain_ = std::make_shared<std::array<char, 4096>>();
        drain();
    }
    void drain() {
        lowest().async_read_some(net::buffer(*drain_), [self = this->shared_from_this()](beast::error_code ec,
                                                                                          std::size_t) {
            if (ec) return self->close();
            self->drain();
        });
    }

    void close() {
        // The object outlives this call while handlers are pending; a wake or keep-alive already
        // queued sees the flag and does nothing.
        closed_ = true;
        timer_.cancel();
        close_layer(stream_);
    }

    // -- the event stream ---------------------------------------------------
    void start_stream(unsigned version, bool head) {
        PageHub &hub = srv_.backend->hub();
        // HEAD gets the headers alone and takes no stream slot.
        if (head) {
            Response res = srv_.reply(version, 200, "", "text/event-stream");
            return send(std::move(res), true, true);
        }
        if (!hub.add_stream()) throw HttpError{503, "too many event streams open"};
        // Set as soon as the slot is taken, since the destructor gives it back only when this is
        // true.
        streaming_ = true;
        beast::error_code ec;
        lowest().socket().set_option(net::socket_base::send_buffer_size(stream_sndbuf), ec);
        // Written by hand because the answer has no length and no end: closing the connection ends
        // it. "retry: 1000" has the browser reconnect after one second.
        std::string out = "HTTP/1.1 200 OK\r\nServer: conveyor-plcd\r\nContent-Type: text/event-stream\r\n"
                          "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                          "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\nContent-Security-Policy: ";
        out += security_policy;
        out += "\r\nX-Accel-Buffering: no\r\nConnection: close\r\n\r\nretry: 1000\n\n";
        // Fills seq_ with the snapshot's place in the sequence, from which pump() asks for frames.
        out += sse_event("snapshot", hub.snapshot(srv_.backend->meta(), seq_));
        // News arriving between the snapshot and this registration is not lost: once the first
        // chunk is out, pump() asks the hub for everything after seq_.
        srv_.add_streamer(this->weak_from_this());
        write_chunk(std::move(out));
    }

    void pump() {
        if (closed_ || !streaming_) return;
        // One write at a time, as chunk_ is in use until it completes. A wake that comes meanwhile
        // may be dropped, because on completion the hub is asked again.
        if (writing_) return;  // on_chunk looks again
        std::string out;
        uint64_t last = seq_;
        switch (srv_.backend->hub().frames_after(seq_, out, last)) {
            case PageHub::Next::none:
                return arm_keepalive();
            case PageHub::Next::frames:
                seq_ = last;
                return write_chunk(std::move(out));
            case PageHub::Next::resync:
                // The stream starts over from a full snapshot, which also sets seq_ anew, so the
                // following frames fit it.
                return write_chunk(sse_event("snapshot", srv_.backend->hub().snapshot(srv_.backend->meta(), seq_)));
            case PageHub::Next::closed:
                // Tells the write's handler to close once the farewell has gone out, instead of
                // pumping on.
                bye_ = true;
                return write_chunk("event: bye\ndata: {}\n\n");
        }
    }

    void arm_keepalive() {
        // Setting a new time cancels the previous wait, whose handler returns on its error, so
        // repeated wakes do not pile up keep-alives.
        timer_.expires_after(srv_.cfg.keepalive);
        timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            // writing_ is tested as well because a timer that has already fired cannot be
            // cancelled: its handler may arrive without an error after a write has begun.
            if (ec || self->closed_ || self->writing_) return;
            self->write_chunk(": keep-alive\n\n");
        });
    }

    void write_chunk(std::string data) {
        writing_ = true;
        timer_.cancel();
        // net::buffer refers to this string without copying, so it must stay untouched until the
        // handler has cleared writing_.
        chunk_ = std::move(data);
        // A client that takes nothing for the write time-out is dropped.
        lowest().expires_after(srv_.cfg.write_timeout);
        net::async_write(stream_, net::buffer(chunk_), [self = this->shared_from_this()](beast::error_code ec,
                                                                                        std::size_t) {
            self->writing_ = false;
            // Between chunks a stream may be quiet for long, so the write's deadline must not stay
            // armed.
            self->lowest().expires_never();
            if (ec || self->bye_) return self->close();
            self->pump();
        });
    }

    Impl &srv_;
    Stream stream_;
    beast::flat_buffer buffer_;
    net::steady_timer timer_;
    std::string peer_;
    bool refused_;
    std::optional<bh::request_parser<bh::string_body>> parser_;
    std::shared_ptr<Response> response_;
    std::shared_ptr<std::array<char, 4096>> drain_;
    bool streaming_ = false, writing_ = false, closed_ = false, bye_ = false;
    // The last frame handed to a write, not necessarily received by the client.
    uint64_t seq_ = 0;
    std::string chunk_;
};

}  // namespace

void Impl::accept() {
    // Each connection gets a strand of its own: its handlers never overlap, while two connections
    // can be served in parallel.
    acceptor->async_accept(net::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
        // stop() closes the acceptor, and accepting ends here. After any other error the loop
        // carries on, so one failed accept does not end the service.
        if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
        if (!ec) on_accept(std::move(socket));
        accept();
    });
}

void Impl::on_accept(tcp::socket socket) {
    beast::error_code ec;
    // Fails when the peer has already gone; the socket closes as it goes out of scope.
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    socket.set_option(tcp::no_delay(true), ec);
    // Only this function adds sessions, and accepts run one after another, so the count cannot
    // overshoot between test and construction. With max_connections 2 and two open, the third
    // becomes a refused session that answers 503.
    const bool refused = connections.load() >= cfg.max_connections;
    if (refused && refusals.load() >= max_refusals) return;  // closed at once
    std::string peer = peer_text(remote);
    if (tls) {
        auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            *this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), std::move(peer),
            refused);
        s->run();
    } else {
        auto s = std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)),
                                                              std::move(peer), refused);
        s->run();
    }
}

void Impl::wake_streams() {
    std::lock_guard<std::mutex> lock(streams_mutex);
    std::erase_if(streams, [](const std::weak_ptr<Streamer> &w) {
        auto s = w.lock();
        if (!s) return true;
        s->wake();
        return false;
    });
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() { stop(); }

int HttpServer::port() const { return impl_->port; }
bool HttpServer::tls() const { return impl_->tls.has_value(); }

bool HttpServer::start(const HttpConfig &config, PageBackend &backend, std::string &error) {
    Impl &m = *impl_;
    m.cfg = config;
    m.backend = &backend;
    static const std::pair<const char *, const char *> page_files[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"app.css", "text/css; charset=utf-8"},
    };
    for (const auto &[name, type] : page_files) {
        std::ifstream in(config.web_dir + "/" + name, std::ios::binary);
        std::ostringstream body;
        // Inserting from an empty file sets the stream's fail bit, so an empty page file is
        // refused as well as a missing one.
        if (!in || !(body << in.rdbuf())) {
            error = "the page's file " + config.web_dir + "/" + name + " cannot be read";
            return false;
        }
        // Read once into memory, so a change on disk shows after the next start. index.html gets
        // the key "/", app.js the key "/app.js".
        m.files[std::string("/") + (std::string(name) == "index.html" ? "" : name)] = {body.str(), type};
    }
    if (!config.tls_cert.empty()) {
        try {
            m.tls.emplace(ssl::context::tls_server);
            m.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                               ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
            SSL_CTX_set_min_proto_version(m.tls->native_handle(), TLS1_2_VERSION);
            m.tls->use_certificate_chain_file(config.tls_cert);
            // Without a key file the key is looked for in the certificate's file, which may hold
            // both.
            m.tls->use_private_key_file(config.tls_key.empty() ? config.tls_cert : config.tls_key, ssl::context::pem);
        } catch (const boost::system::system_error &e) {
            // tls() and on_accept() go by whether this is set, so a half-configured context must
            // not remain.
            m.tls.reset();
            error = "--tls-cert " + config.tls_cert + ": cannot load the certificate and key (" + e.code().message() +
                    ")";
            return false;
        }
    }
    m.ioc = std::make_unique<net::io_context>(2);
    try {
        const auto address = net::ip::make_address(config.bind);
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(config.port));
        m.acceptor.emplace(net::make_strand(*m.ioc));
        m.acceptor->open(endpoint.protocol());
        // Lets a restarted service bind while connections of the previous run still linger in the
        // system.
        m.acceptor->set_option(net::socket_base::reuse_address(true));
        // Keeps an IPv6 address to IPv6: "::" does not take IPv4 connections too.
        if (address.is_v6()) m.acceptor->set_option(net::ip::v6_only(true));
        m.acceptor->bind(endpoint);
        m.acceptor->listen(net::socket_base::max_listen_connections);
        // With port 0 the system picks one; the real number is read back here, before Access and
        // port() use it.
        m.port = m.acceptor->local_endpoint().port();
    } catch (const boost::system::system_error &e) {
        error = "cannot serve HTTP on " + config.bind + ":" + std::to_string(config.port) + ": " + e.code().message();
        m.acceptor.reset();
        // stop() takes a missing io_context to mean nothing is running.
        m.ioc.reset();
        return false;
    }
    m.access = std::make_unique<Access>(config.bind, m.port, config.token, m.tls.has_value());
    backend.hub().set_listener([&m] { m.wake_streams(); });
    // The first accept is queued before the threads start, as run() returns at once when it has no
    // work.
    m.accept();
    for (int i = 0; i < 2; ++i) m.threads.emplace_back([&m] { m.ioc->run(); });
    return true;
}

void HttpServer::stop() {
    Impl &m = *impl_;
    if (!m.ioc) return;
    // The acceptor may be in use on a worker thread, so it is closed on its own strand.
    net::post(m.acceptor->get_executor(), [&m] {
        beast::error_code ec;
        m.acceptor->close(ec);
    });
    // The streams answer the hub's close with "bye"; give them a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Relies on the caller having closed the hub first; otherwise open streams do not end and the
    // full two seconds pass.
    while (m.backend->hub().streams() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m.ioc->stop();
    for (auto &t : m.threads) t.join();
    m.threads.clear();
    // Removed after the threads have ended; the listener refers to this Impl and must not outlast
    // it.
    m.backend->hub().set_listener(nullptr);
    {
        std::lock_guard<std::mutex> lock(m.streams_mutex);
        m.streams.clear();
    }
    // The acceptor goes before the io_context it is bound to. Destroying the context runs session
    // destructors, which still use the gauge and the hub, so both must exist until then.
    m.acceptor.reset();
    m.ioc.reset();  // destroys the sessions still waiting
}

Caller make_caller(std::string peer, std::optional<std::string_view> frontend, std::optional<std::string_view> user) {
    Caller who;
    who.peer = std::move(peer);
    // The claimed name is kept only if it is on the known list; any other leaves the field at its
    // default.
    if (frontend)
        for (std::string_view name : caller_frontends)
            if (*frontend == name) who.frontend = std::string(name);
    if (user) {
        std::string_view u = *user;
        if (u.size() > caller_user_max) {
            // With a limit of 4 and the bytes a b c C3 A9, the cut at 4 would fall on A9, a
            // continuation byte; it moves back to C3 and "abc" remains.
            std::size_t cut = caller_user_max;
            // not inside a UTF-8 sequence: back to the byte that starts one
            while (cut > 0 && (static_cast<unsigned char>(u[cut]) & 0xC0) == 0x80) --cut;
            u = u.substr(0, cut);
        }
        // control characters blanked here too, not only in the audit line
        for (char c : u) who.user += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    }
    return who;
}

}  // namespace plcd::http
