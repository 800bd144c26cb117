// page_model.h - the live page's model on the PLC link: the C++ side of
// what the host program's page server keeps (its hub and pump).
//
// The pump thread reads the link's change history by sequence (every value
// change of every traced cycle, so every BOOL edge with its cycle), its
// forces and its log, and publishes frames into the hub: at most frame_hz a
// second, one with a BOOL edge as soon as 1/edge_frame_hz allows, the task
// figures once a second. It only reads what the link's debug thread has
// already copied, so nothing here can delay the scan.
//
// Forces and releases go through the link's one force table, audited there
// with the caller's front-end name ("http", or the relaying front-end it
// claims), peer address and user (see Caller in http_server.h).
//
// Holds: for each variable forced from the page, the value it had before
// its first force (its last traced value) is kept while it is forced or
// "held", i.e. released with another value than that one (nothing else
// writes the conveyor's inputs, so a released input keeps its last forced
// value). A release with restore forces such variables back to that value
// for one cycle first, then releases them; its reply comes after the first
// cycle that ran without the forces.
#ifndef CONVEYOR_PLCD_HTTP_PAGE_MODEL_H
#define CONVEYOR_PLCD_HTTP_PAGE_MODEL_H

#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/http/http_server.h"
#include "service/http/page_hub.h"
#include "service/plc_link.h"

namespace plcd::http {

class PageModel : public PageBackend {
public:
    explicit PageModel(PlcLink &plc);
    ~PageModel() override;

    // Starts and stops the pump thread; main thread. stop() is idempotent.
    void start();
    void stop();

    PageHub &hub() override { return hub_; }
    json meta() override;
    Reply force(const json &name, const json &value, const Caller &who) override;
    Reply release(const json &name, bool all, const json &restore, const Caller &who) override;
    json log_doc() override;
    bool healthy() override;
    std::optional<std::string> metrics() override;

private:
    void pump();
    bool stopping();
    json forces_doc();
    json held_doc();       // drops the records of variables back at their value from before
    json publish_held();   // held_doc(), also for pages that connect from now on
    // Waits (up to 2 s) until a cycle whose tick comes after `stamp` is traced.
    bool wait_for_cycle_after(uint32_t stamp);
    json stats_doc(uint64_t cycle);
    void note_time(uint64_t cycle, int64_t time_ns);  // pump thread

    PlcLink &plc_;
    PageHub hub_;
    json meta_;
    std::mutex change_mutex_;             // one force or release of the page at a time
    std::mutex holds_mutex_;              // before_, and a first force with its record (force, held_doc)
    std::map<uint32_t, Value> before_;    // by debug index: the value before the first force
    int64_t period_ns_ = 20'000'000;
    // The pump's record of traced cycles' arrival, for the mean period.
    bool have_first_ = false;
    uint64_t first_cycle_ = 0, last_cycle_ = 0;
    int64_t first_time_ns_ = 0, last_time_ns_ = 0;
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace plcd::http

#endif
