// py_fixture.h - what the Python bridge suites share: the bridge's
// semaphores, a stand-in for the host's Python thread, test-only programs
// run as the test configuration's run hook, and cycles driven by the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "python/py_ext.h"
#include "support/test_config.h"

namespace pytest {

inline std::string text(const IEC_STRING &s) {
    const int n = s.len < 0 ? 0 : (s.len > PLC_STRING_MAX ? PLC_STRING_MAX : s.len);
    return std::string(s.body, static_cast<std::size_t>(n));
}

inline void put(plc_cell_STRING &cell, const std::string &s) {
    std::memset(&cell.value, 0, sizeof cell.value);
    cell.value.len = static_cast<int8_t>(s.size());
    std::memcpy(cell.value.body, s.data(), s.size());
}

inline std::string reversed(const std::string &s) { return std::string(s.rbegin(), s.rend()); }

inline void force(uint8_t &flags) { std::atomic_ref<uint8_t>(flags).fetch_or(PLC_FLAG_FORCE); }

// The Python lock and wake-up semaphores, as startPLC would create them.
struct bridge_semaphores {
    bridge_semaphores() {
        python_sem = plat::sem_create(1);
        python_wait_sem = plat::sem_create(0);
    }
    ~bridge_semaphores() {
        plat::sem_close(python_wait_sem);
        plat::sem_close(python_sem);
        python_wait_sem = nullptr;
        python_sem = nullptr;
    }
};

// The host's Python thread: calls PythonIterator in a loop, passing the
// evaluation of each text to the next call, until a call returns null. The
// evaluator reverses the text unless a test gives another one; hold() makes
// the next evaluations wait until release().
class fake_host {
public:
    using evaluator = std::function<std::string(const std::string &)>;
    struct request {
        std::string text;
        void *id;
    };

    explicit fake_host(evaluator eval = reversed, bool null_answers = false)
        : eval_(std::move(eval)), null_answers_(null_answers) {
        thread_ = std::thread([this] { loop(); });
    }
    ~fake_host() { join(); }

    void join() {
        release();
        if (thread_.joinable()) thread_.join();
    }

    void hold() {
        std::lock_guard<std::mutex> g(m_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(m_);
            held_ = false;
        }
        cv_.notify_all();
    }

    std::vector<request> requests() const {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> g(m_);
        return requests_.size();
    }
    // Waits (generously) until the host has taken n requests in all.
    bool wait_for_requests(size_t n) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
    }
    bool ended() const { return ended_.load(); }

private:
    void loop() {
        std::string answer;
        bool have_answer = false;
        for (;;) {
            void *id = nullptr;
            const char *req = PythonIterator(have_answer ? answer.c_str() : nullptr, &id);
            if (!req) break;
            const std::string t(req);
            {
                std::unique_lock<std::mutex> g(m_);
                requests_.push_back({t, id});
                cv_.notify_all();
                cv_.wait(g, [&] { return !held_; });
            }
            answer = eval_(t);
            have_answer = !null_answers_;
        }
        ended_.store(true);
    }

    evaluator eval_;
    bool null_answers_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    std::vector<request> requests_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// The test-only program that the test configuration's run hook runs.
inline std::function<void()> &program() {
    static std::function<void()> p;
    return p;
}
inline void run_program() {
    if (program()) program()();
}

// Whether the scan side holds the Python lock in the running cycle.
inline bool cycle_holds_lock() { return (plc::python::state() & plc::python::lock_held) != 0; }

// A request's REQUEST_STATE, read under the Python lock as the host would.
inline IEC_DINT request_state(PYTHON_EVAL &b) {
    LockPython();
    const IEC_DINT s = b.REQUEST_STATE.value;
    UnLockPython();
    return s;
}

// Waits (generously) until the host has handed back its answer.
inline bool wait_answered(PYTHON_EVAL &b) {
    for (int i = 0; i < 20000; ++i) {
        if (request_state(b) == 3) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Cycles driven by the test on its own thread: the configuration's run hook
// runs the program, bracketed by the bridge's hooks as a scan cycle does.
class bridge_test : public ::testing::Test {
protected:
    void SetUp() override {
        test_config::reset();
        test_config::set_run(run_program);
        program() = nullptr;
        __init_py_ext();
    }
    void TearDown() override {
        end_hosts();
        program() = nullptr;
        test_config::reset();
    }

    // Tears the bridge down and waits for the stand-in hosts to end; a test
    // whose host may still be serving calls it before its blocks go away.
    void end_hosts() {
        __cleanup_py_ext();
        for (auto &h : hosts_) h->join();
        hosts_.clear();
    }

    // A stand-in host thread, ended by the bridge's cleanup in TearDown.
    fake_host &start_host(fake_host::evaluator eval = reversed, bool null_answers = false) {
        hosts_.push_back(std::make_unique<fake_host>(std::move(eval), null_answers));
        return *hosts_.back();
    }

    // One cycle exactly as the scan thread runs it: the exchange is skipped
    // when the lock is held elsewhere.
    void raw_cycle() {
        __retrieve_py_ext();
        config_run__(++tick_);
        __publish_py_ext();
    }

    // One cycle that holds the Python lock: while the stand-in host holds it
    // for a moment, the attempt is given up before any block runs and made
    // again, as if the cycle had come a little later.
    void cycle() {
        for (;;) {
            __retrieve_py_ext();
            if (cycle_holds_lock()) break;
            __publish_py_ext();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        config_run__(++tick_);
        __publish_py_ext();
    }

    bridge_semaphores sems_;
    std::vector<std::unique_ptr<fake_host>> hosts_;
    uint32_t tick_ = 0;
};

}  // namespace pytest
