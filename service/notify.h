// notify.h - the service's side of systemd's notify protocol (Type=notify
// and WatchdogSec= in the unit), through libsystemd's sd_notify.
//
// One thread of its own, started after the front-ends are up:
//   - READY=1 once the scan runs: when the cycle count first reads above 0;
//   - WATCHDOG=1 every half of the watchdog interval that systemd sets
//     (WATCHDOG_USEC, for this process per WATCHDOG_PID), but only when the
//     cycle count has advanced since the one before; a scan that stands
//     still goes without, and systemd restarts the service;
//   - STOPPING=1 when the service stops.
// Without NOTIFY_SOCKET (not started by systemd) nothing is started and
// nothing is sent.
//
// The cycle count comes from the caller (the link's count of traced
// cycles), read on the notifier's thread; it must not block.
#ifndef CONVEYOR_PLCD_NOTIFY_H
#define CONVEYOR_PLCD_NOTIFY_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace plcd {

class Notifier {
public:
    using CycleCount = std::function<uint64_t()>;

    Notifier() = default;
    Notifier(const Notifier &) = delete;
    Notifier &operator=(const Notifier &) = delete;
    ~Notifier() { stop(); }

    // Starts the thread when NOTIFY_SOCKET is set; returns whether it did.
    // Main thread, once.
    bool start(CycleCount cycles);

    // Sends STOPPING=1 and joins the thread (at most one poll step).
    // Idempotent; main thread.
    void stop();

    // The interval between two watchdog checks: half of WATCHDOG_USEC, or
    // zero when systemd keeps no watchdog on this process. Valid after start.
    std::chrono::microseconds watchdog_interval() const { return interval_; }

private:
    void loop();
    bool wait(std::chrono::microseconds d);  // false once stopping

    CycleCount cycles_;
    std::chrono::microseconds interval_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace plcd

#endif
