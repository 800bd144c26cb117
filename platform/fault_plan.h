// fault_plan.h - the injected failures behind the test seams of the
// platform layer and of the retain store: per operation, a call counter and
// a few pending failures, each due at one call number.
//
// A tiny spin lock guards the table; the fast path (nothing pending) is one
// relaxed load, so a seam costs nothing in production. Calls are counted
// only while a failure is pending: a failure is due relative to the count at
// the time it was asked for, so uncounted calls before that change nothing.
// Any thread; never blocks beyond the spin of another thread's short update.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace plat {

template <int Ops, int PerOp>
class fault_plan {
public:
    // Counts one call of op; true, with the chosen error code in code, when
    // this call is to fail.
    bool due(int op, int &code) {
        if (pending_.load(std::memory_order_relaxed) == 0) return false;
        if (op < 0 || op >= Ops) return false;
        guard g(lock_);
        per_op &f = ops_[op];
        ++f.calls;
        for (slot &s : f.slots) {
            if (s.at_call != 0 && s.at_call == f.calls) {
                code = s.error_code;
                s.at_call = 0;
                pending_.fetch_sub(1, std::memory_order_relaxed);
                return true;
            }
        }
        return false;
    }

    // The nth call of op from now on (1: the next) fails with error_code. A
    // request beyond the free slots of op is dropped.
    void add(int op, int nth, int error_code) {
        if (op < 0 || op >= Ops || nth < 1) return;
        guard g(lock_);
        per_op &f = ops_[op];
        for (slot &s : f.slots) {
            if (s.at_call == 0) {
                s.at_call = f.calls + static_cast<uint64_t>(nth);
                s.error_code = error_code;
                pending_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
    }

    // Removes every pending failure.
    void clear() {
        guard g(lock_);
        for (per_op &f : ops_) {
            f.calls = 0;
            for (slot &s : f.slots) s.at_call = 0;
        }
        pending_.store(0, std::memory_order_relaxed);
    }

private:
    struct slot {
        uint64_t at_call;  // 0: free
        int error_code;
    };
    struct per_op {
        uint64_t calls;
        slot slots[PerOp];
    };
    class guard {
    public:
        explicit guard(std::atomic<bool> &lock) : lock_(lock) {
            while (lock_.exchange(true, std::memory_order_acquire)) thread_yield();
        }
        ~guard() { lock_.store(false, std::memory_order_release); }
        guard(const guard &) = delete;
        guard &operator=(const guard &) = delete;

    private:
        std::atomic<bool> &lock_;
    };

    std::atomic<int> pending_{0};
    std::atomic<bool> lock_{false};
    per_op ops_[Ops]{};
};

}  // namespace plat
