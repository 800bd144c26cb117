// notify.cpp - READY=1, WATCHDOG=1 while the scan advances, STOPPING=1.
#include "service/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace plcd {
namespace {

// How often the count is read until the first cycle: a fraction of the
// 20 ms scan period, so that READY follows the first cycle closely.
constexpr std::chrono::microseconds ready_poll{5000};
// A watchdog interval below this is taken as this, rather than spin.
constexpr std::chrono::microseconds min_interval{1000};

}  // namespace

bool Notifier::start(CycleCount cycles) {
    const char *socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0' || thread_.joinable()) return false;
    cycles_ = std::move(cycles);
    uint64_t usec = 0;
    // 0: keep the environment for the checks that sd_notify makes itself.
    interval_ = sd_watchdog_enabled(0, &usec) > 0 ? std::chrono::microseconds(usec / 2) : std::chrono::microseconds(0);
    if (usec > 0 && interval_ < min_interval) interval_ = min_interval;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void Notifier::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    sd_notify(0, "STOPPING=1");
}

bool Notifier::wait(std::chrono::microseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void Notifier::loop() {
    uint64_t last = 0;
    while ((last = cycles_()) == 0)
        if (!wait(ready_poll)) return;
    sd_notify(0, "READY=1\nSTATUS=scanning");
    if (interval_.count() == 0) return;
    sd_notify(0, "WATCHDOG=1");
    bool stalled = false;
    while (wait(interval_)) {
        const uint64_t now = cycles_();
        if (now != last) {
            if (stalled) sd_notify(0, "STATUS=scanning");
            sd_notify(0, "WATCHDOG=1");
            stalled = false;
        } else if (!stalled) {
            // Once per stall: what systemctl status shows until the restart.
            const std::string status = "STATUS=the scan stands still at traced cycle " + std::to_string(now);
            sd_notify(0, status.c_str());
            stalled = true;
        }
        last = now;
    }
}

}  // namespace plcd
