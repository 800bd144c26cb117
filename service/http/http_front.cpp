// http_front.cpp - options to a running HTTP front-end.
#include "service/http/http_front.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

#include "service/http/access.h"
#include "service/http/http_server.h"
#include "service/http/page_model.h"

namespace plcd::http {
namespace {

// The page's files: installed under the data folder beside the program, or
// else the checkout's own.
std::string web_dir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The link names the running program itself, so the data folder is found whatever the current
    // folder is. An unreadable link falls through to the source folder below.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path installed = exe.parent_path() / PLCD_WEB_DIR_RELATIVE;
        // index.html stands for the whole set: without it the installed folder is passed over.
        // Normalising only tidies the path's text, for example a "../" in the middle.
        if (fs::is_regular_file(installed / "index.html", ec)) return installed.lexically_normal().string();
    }
    return PLCD_WEB_DIR_SOURCE;
}

}  // namespace

HttpFrontEnd::HttpFrontEnd() = default;
HttpFrontEnd::~HttpFrontEnd() { stop(); }

bool HttpFrontEnd::prepare(const Options &options, std::string &error) {
    namespace fs = std::filesystem;
    auto config = std::make_unique<HttpConfig>();
    config->bind = options.http_host;
    config->port = options.http_port;
    std::error_code ec;
    if (!options.tls_cert.empty()) config->tls_cert = fs::absolute(options.tls_cert, ec).string();
    if (!options.tls_key.empty()) config->tls_key = fs::absolute(options.tls_key, ec).string();
    config->web_dir = web_dir();
    if (!read_token(options.token_file, config->token, error)) return false;
    if (config->token.empty() && needs_token(config->bind)) {
        // A made-up token would have to be shown, and the service's output
        // goes to the journal: an address others can reach needs one given.
        error = "--http " + config->bind + " is reachable from other machines: give the access token with "
                "--token-file FILE or PLC_WEB_TOKEN";
        return false;
    }
    // Stored only once every check has passed; start() returns false while it is unset.
    config_ = std::move(config);
    return true;
}

bool HttpFrontEnd::start(PlcLink &plc, std::string &error) {
    if (!config_) return false;
    config_->connections_gauge = &plc.gauge(metric_clients, "frontend=\"http\"");
    config_->refused_counter = &plc.counter("plcd_http_refused_total");
    model_ = std::make_unique<PageModel>(plc);
    server_ = std::make_unique<HttpServer>();
    // The model runs before the server accepts, because a request may ask it for state at once. If
    // the server fails, the model is stopped again and both are dropped.
    model_->start();
    if (!server_->start(*config_, *model_, error)) {
        model_->stop();
        server_.reset();
        model_.reset();
        return false;
    }
    const std::string &bind = config_->bind;
    const bool v6 = bind.find(':') != std::string::npos;
    url_ = std::string(server_->tls() ? "https://" : "http://") + (v6 ? "[" + bind + "]" : bind) + ":" +
           std::to_string(server_->port()) + "/";
    return true;
}

std::string HttpFrontEnd::url() const { return url_; }

void HttpFrontEnd::stop() {
    // Null before start(), after a failed start and after an earlier stop(), so the destructor may
    // call this at any time.
    if (!model_) return;
    // The hub closes while the server's threads still run, as they have to send the streams' last
    // event.
    model_->hub().close();
    server_->stop();
    model_->stop();
    server_.reset();
    model_.reset();
}

}  // namespace plcd::http
