// page_hub.cpp - frames, snapshots and the stream cap of the live page.
#include "service/http/page_hub.h"

#include <utility>

namespace plcd::http {

// The dump is compact, and a line break inside a string is written as an escape, so the whole
// document stays on one line. sse_event() depends on that, since it writes a single "data: " line.
std::string json_text(const json &doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string sse_event(const char *name, const json &doc) {
    std::string out = "event: ";
    out += name;
    out += "\ndata: ";
    out += json_text(doc);
    out += "\n\n";
    return out;
}

// A period of zero or less counts as 20 ms. The window is window_s counted in cycles: 60 s at 20
// ms gives 3000.
PageHub::PageHub(std::size_t variables, int64_t period_ns)
    : period_ns_(period_ns > 0 ? period_ns : 20'000'000),
      window_cycles_(static_cast<uint64_t>(int64_t{window_s} * 1'000'000'000 / period_ns_)),
      base_values_(variables),
      values_(variables) {
    // A period longer than 60 s divides to zero cycles, so the window is kept at one cycle at
    // least.
    if (window_cycles_ == 0) window_cycles_ = 1;
}

void PageHub::set_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

// Under one lock the frame is numbered, encoded once for all streams and folded into the latest
// values, so a snapshot never sees half of it. The listener is copied there but called after the
// lock is released, because the mutex is not recursive and the listener may call back into the
// hub.
void PageHub::publish(json frame) {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frame["seq"] = ++seq_;
        Frame f{seq_, false, 0, {}, sse_event("frame", frame)};
        // A frame whose cycle is null leaves cycle_ and tick_ as they were.
        if (auto c = frame.find("cycle"); c != frame.end() && c->is_number_integer() && c->get<int64_t>() >= 0) {
            f.has_cycle = true;
            f.cycle = c->get<uint64_t>();
            cycle_ = *c;
            tick_ = frame.value("tick", json());
        }
        if (auto v = frame.find("v"); v != frame.end())
            for (auto &[key, value] : v->items()) {
                const std::size_t i = std::stoul(key);
                if (i < values_.size()) values_[i] = value;
            }
        if (auto fo = frame.find("f"); fo != frame.end()) forces_ = *fo;
        if (auto h = frame.find("h"); h != frame.end()) held_ = *h;
        if (auto lg = frame.find("log"); lg != frame.end())
            for (const auto &entry : *lg) {
                log_.push_back(entry);
                if (log_.size() > log_keep) log_.pop_front();
            }
        if (auto s = frame.find("stats"); s != frame.end()) stats_ = *s;
        f.doc = std::move(frame);
        frames_.push_back(std::move(f));
        trim();
        listener = listener_;
    }
    published_.notify_all();
    if (listener) listener();
}

// Needs mutex_ held. A dropped frame's values move into base_values_, so the base plus the frames
// left still adds up to the latest values. The count limit is 2 * 60 * 20 = 2400 frames.
void PageHub::trim() {
    const std::size_t limit = std::size_t{2} * window_s * frame_hz;
    auto drop = [this] {
        Frame &f = frames_.front();
        if (auto v = f.doc.find("v"); v != f.doc.end())
            for (auto &[key, value] : v->items()) {
                const std::size_t i = std::stoul(key);
                if (i < base_values_.size()) base_values_[i] = value;
            }
        if (f.has_cycle) base_cycle_ = f.cycle;
        frames_.pop_front();
    };
    const bool has_cycle = cycle_.is_number_integer();
    const uint64_t cycle = has_cycle ? cycle_.get<uint64_t>() : 0;
    while (!frames_.empty()) {
        const Frame &f = frames_.front();
        // With a window of 3000 and the latest cycle 5000, a frame of cycle 1999 goes and one of
        // 2000 stays.
        const bool old = has_cycle && f.has_cycle && f.cycle + window_cycles_ < cycle;
        if (!old && frames_.size() <= limit) break;
        drop();
    }
}

void PageHub::set_forces(json forces) {
    std::lock_guard<std::mutex> lock(mutex_);
    forces_ = std::move(forces);
}

void PageHub::set_held(json held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = std::move(held);
}

void PageHub::close() {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        listener = listener_;
    }
    published_.notify_all();
    if (listener) listener();
}

bool PageHub::wait_tick_after(uint32_t stamp, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto after = [&] {
        if (!tick_.is_number_unsigned()) return false;
        // Tick 5 against stamp 4294967294 gives 7 and counts as later; tick 3 against stamp 5
        // gives 4294967294 and counts as earlier.
        const uint32_t d = tick_.get<uint32_t>() - stamp;  // modulo 2^32
        return d != 0 && d < (1u << 31);
    };
    published_.wait_for(lock, timeout, [&] { return closed_ || after(); });
    return after();
}

// Everything but the copy of meta is read under one lock, so base, frames, values and seq agree,
// and frames_after(seq) continues without a gap or a repeat.
json PageHub::snapshot(const json &meta, uint64_t &seq) const {
    json doc = meta;
    std::lock_guard<std::mutex> lock(mutex_);
    json frames = json::array();
    for (const Frame &f : frames_) frames.push_back(f.doc);
    doc["seq"] = seq_;
    doc["base"] = {{"cycle", base_cycle_}, {"values", base_values_}};
    doc["frames"] = std::move(frames);
    doc["values"] = values_;
    doc["cycle"] = cycle_;
    doc["tick"] = tick_;
    doc["forces"] = forces_;
    doc["held"] = held_;
    doc["log"] = json(log_);
    doc["stats"] = stats_;
    seq = seq_;
    return doc;
}

PageHub::Next PageHub::frames_after(uint64_t seq, std::string &out, uint64_t &last) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Next::closed;
    if (seq_ <= seq) return Next::none;
    const uint64_t oldest = frames_.empty() ? seq_ + 1 : frames_.front().seq;
    if (seq + 1 < oldest || seq_ - seq > max_backlog) return Next::resync;
    // Numbers in the deque are consecutive, so the position follows by subtraction: with frames
    // 101 to 110 kept and seq 107, the index is 7, which is frame 108.
    for (std::size_t i = seq + 1 - oldest; i < frames_.size(); ++i) out += frames_[i].event;
    last = seq_;
    return Next::frames;
}

// Each true must be paired with one remove_stream(), or the slot stays taken.
bool PageHub::add_stream() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || streams_ >= max_streams) return false;
    ++streams_;
    return true;
}

void PageHub::remove_stream() {
    std::lock_guard<std::mutex> lock(mutex_);
    --streams_;
}

int PageHub::streams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_;
}

json PageHub::forces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return forces_;
}

json PageHub::log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return json(log_);
}

}  // namespace plcd::http
