// fuzz_input.h - reads a fuzzer's byte string as a sequence of small
// decisions; past its end every read gives 0, so any input decodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

class input {
public:
    input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    uint8_t u8() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    // Up to want bytes, as many as are left.
    size_t take(uint8_t *to, size_t want) {
        size_t i = 0;
        for (; i < want && n_ != 0; ++i) to[i] = u8();
        return i;
    }
    const uint8_t *rest(size_t *size) {
        *size = n_;
        const uint8_t *r = p_;
        p_ += n_;
        n_ = 0;
        return r;
    }

private:
    const uint8_t *p_;
    size_t n_;
};

// A broken promise: says what and where, then aborts, so that libFuzzer
// keeps the input (and the replaying runner fails).
[[noreturn]] inline void fail(const char *file, int line, const char *what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) \
    do { \
        if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond); \
    } while (0)
