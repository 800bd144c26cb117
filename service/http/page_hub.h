// page_hub.h - the live page's model: the latest values, the frames of the
// last minute and what each event-stream client is sent.
//
// One publisher (the page pump) adds frames; any number of HTTP threads take
// snapshots and the frames after the last one they sent. Every lock is held
// for a copy, never across I/O, and nothing here waits: a stream that has
// nothing to send is woken by the listener the publisher calls.
//
// A client that lags more than max_backlog frames, or whose next frame has
// already left the window, is told to start again from a snapshot, so a
// slow reader never holds up the publisher or another client.
#ifndef CONVEYOR_PLCD_HTTP_PAGE_HUB_H
#define CONVEYOR_PLCD_HTTP_PAGE_HUB_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace plcd::http {

using nlohmann::json;

constexpr int frame_hz = 20;          // frames a second while only values change
constexpr int edge_frame_hz = 60;     // a BOOL edge goes out as soon as a screen could show it
constexpr int window_s = 60;          // the trend's span, and how long frames are kept
constexpr uint64_t max_backlog = 40;  // frames (2 s) a client may lag before it gets a snapshot
constexpr int max_streams = 64;       // event streams served at once
constexpr std::size_t log_keep = 800; // log records a new page is given

// One Server-Sent Event: "event: NAME\ndata: JSON\n\n". Text that is not
// UTF-8 is replaced, never thrown on.
std::string sse_event(const char *name, const json &doc);
std::string json_text(const json &doc);

class PageHub {
public:
    PageHub(std::size_t variables, int64_t period_ns);

    // Publisher: adds one frame ("cycle", "tick", "v", "t", and optionally
    // "e", "log", "f", "h", "stats"), numbers it ("seq") and calls the listener.
    void publish(json frame);
    // Publisher: the forces a newly connecting page is shown.
    void set_forces(json forces);
    // The held values (released with another value than before their first
    // force) a newly connecting page is shown; frames carry them as "h".
    void set_held(json held);
    // Ends every stream (they are sent "bye"); calls the listener.
    void close();

    // Called, on the publisher's thread, after every publish and close.
    // Set once before the first publish.
    void set_listener(std::function<void()> listener);

    // The document a new or resynchronised client starts from: `meta`
    // merged with the values before the window, every frame kept since, the
    // latest values, forces, log and task figures. `seq` gets the number of
    // the last frame it contains. Any thread.
    json snapshot(const json &meta, uint64_t &seq) const;

    enum class Next { none, frames, resync, closed };
    // The encoded frames after `seq` (appended to `out`, `last` set to the
    // newest's number), or none yet, or resync when the client lags too
    // far, or closed. Never blocks; any thread.
    Next frames_after(uint64_t seq, std::string &out, uint64_t &last) const;

    // The stream cap: false when max_streams are open or the hub is closed.
    bool add_stream();
    void remove_stream();
    int streams() const;

    // Waits until a frame of a cycle whose tick comes after `stamp` (modulo
    // 2^32) has been published, so that a snapshot taken then shows that
    // cycle's values. True when one was; false on time-out or once closed.
    // Blocks up to `timeout`; any thread but the publisher's.
    bool wait_tick_after(uint32_t stamp, std::chrono::milliseconds timeout) const;

    // The latest forces document (as last set or published).
    json forces() const;
    // Log records kept, oldest first.
    json log() const;

private:
    struct Frame {
        uint64_t seq;
        bool has_cycle;
        uint64_t cycle;
        json doc;
        std::string event;
    };
    void trim();

    mutable std::mutex mutex_;
    mutable std::condition_variable published_;  // each publish and the close
    std::function<void()> listener_;
    int64_t period_ns_;
    uint64_t window_cycles_;
    std::deque<Frame> frames_;
    uint64_t seq_ = 0;
    std::vector<json> base_values_;
    json base_cycle_;
    std::vector<json> values_;
    json cycle_, tick_;
    json forces_ = json::object();
    json held_ = json::object();
    std::deque<json> log_;
    json stats_ = json::object();
    bool closed_ = false;
    int streams_ = 0;
};

}  // namespace plcd::http

#endif
