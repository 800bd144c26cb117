// http_front.h - the HTTP front-end of conveyor-plcd as main sees it: the
// page model on the PLC link and the server that serves it.
#ifndef CONVEYOR_PLCD_HTTP_HTTP_FRONT_H
#define CONVEYOR_PLCD_HTTP_HTTP_FRONT_H

#include <memory>
#include <string>

#include "service/options.h"
#include "service/plc_link.h"

namespace plcd::http {

class PageModel;
class HttpServer;
struct HttpConfig;

class HttpFrontEnd {
public:
    HttpFrontEnd();
    ~HttpFrontEnd();

    // Before the service changes folder: reads the token (--token-file or
    // PLC_WEB_TOKEN), takes the file names as absolute paths and refuses an
    // address other than loopback without a token. Returns false with
    // `error` set (one line, a bad argument). Main thread.
    bool prepare(const Options &options, std::string &error);
    // Starts the page model on the link and the server. Returns false with
    // `error` set (one line). Main thread, after the link started.
    bool start(PlcLink &plc, std::string &error);
    // "http://127.0.0.1:8080/" as bound (never with the token).
    std::string url() const;
    // Ends the streams ("bye"), stops serving, then the page model.
    // Idempotent; main thread, before the link stops.
    void stop();

private:
    std::unique_ptr<HttpConfig> config_;
    std::unique_ptr<PageModel> model_;
    std::unique_ptr<HttpServer> server_;
    std::string url_;
};

}  // namespace plcd::http

#endif
