// fuzz_log.cpp - the log rings driven by a byte string: each step is a
// LogMessage, GetLogMessage, GetLogCount, ResetLogCount or a move of the tick
// and clock, and every read is checked against a model of what must be
// readable. A message stays readable, whole and unmixed, as long as it and
// every newer message of its level together take no more than the ring
// (each its size plus a 20-byte header); an older or never-logged number is
// a miss that leaves the caller's buffer and out-parameters untouched.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "conveyor_plc.h"
#include "fuzz_input.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t ring = 16384;
constexpr uint32_t header = 20;
constexpr uint32_t max_body = ring - 1 - header;  // 16363
constexpr uint8_t levels = 4;
constexpr char too_big[] = "Logging error : message too big";

struct logged {
    uint32_t size;
    uint32_t tick;
    int32_t seconds;
    uint8_t seed;
    const char *text;  // fixed text instead of the seeded pattern
};

struct model {
    std::vector<logged> messages[levels];  // by number since the last reset
} m;

std::atomic<int32_t> clock_seconds{1700000000};
std::atomic<uint16_t> clock_millis{0};
plat::wall_time fake_clock() { return {clock_seconds.load(), clock_millis.load(), 0, 0}; }

uint8_t pattern(uint8_t seed, uint32_t i) { return static_cast<uint8_t>(seed * 131u + i * 7u + (i >> 8)); }

std::vector<char> body_of(const logged &l) {
    std::vector<char> b(l.size);
    for (uint32_t i = 0; i < l.size; ++i) b[i] = l.text ? l.text[i] : static_cast<char>(pattern(l.seed, i));
    return b;
}

// Whether message n of a level is still held: it and all newer ones fit.
bool held(const std::vector<logged> &ms, uint32_t n) {
    if (n >= ms.size()) return false;
    uint64_t bytes = 0;
    for (size_t k = n; k < ms.size(); ++k) bytes += ms[k].size + header;
    return bytes <= ring;
}

void check_read(uint8_t level, uint32_t number, uint32_t capacity) {
    static char buffer[ring + 64];
    constexpr char fill = '\x5a';
    std::memset(buffer, fill, sizeof buffer);
    uint32_t tick = 0xdeadbeef, sec = 0xdeadbeef, nsec = 0xdeadbeef;
    capacity = std::min<uint32_t>(capacity, ring);
    const uint32_t got = GetLogMessage(level, number, buffer, capacity, &tick, &sec, &nsec);
    const auto &ms = m.messages[level];
    if (!held(ms, number)) {
        FUZZ_CHECK(got == 0);
        FUZZ_CHECK(tick == 0xdeadbeef && sec == 0xdeadbeef && nsec == 0xdeadbeef);
        FUZZ_CHECK(buffer[0] == fill);
        return;
    }
    const logged &l = ms[number];
    FUZZ_CHECK(got == l.size);
    FUZZ_CHECK(tick == l.tick);
    FUZZ_CHECK(static_cast<int32_t>(sec) == l.seconds);
    const uint32_t n = std::min(capacity, l.size);
    const std::vector<char> want = body_of(l);
    FUZZ_CHECK(n == 0 || std::memcmp(buffer, want.data(), n) == 0);
    FUZZ_CHECK(buffer[n] == fill);  // nothing past the capacity or the message
}

void check_count(uint8_t level) {
    FUZZ_CHECK(GetLogCount(level) == (level < levels ? m.messages[level].size() : 0u));
}

void log_one(uint8_t level, uint32_t size, uint8_t seed) {
    static char body[max_body + 64];
    logged l{size, __tick, clock_seconds.load(), seed, nullptr};
    for (uint32_t i = 0; i < std::min<uint32_t>(size, sizeof body); ++i) body[i] = static_cast<char>(pattern(seed, i));
    const int stored = LogMessage(level, body, size);
    if (level >= levels) {
        FUZZ_CHECK(stored == 0);
    } else if (size > max_body) {
        FUZZ_CHECK(stored == 0);
        m.messages[0].push_back({sizeof too_big, l.tick, l.seconds, 0, too_big});
    } else {
        FUZZ_CHECK(stored == 1);
        m.messages[level].push_back(l);
    }
}

// Sizes from small to the largest and just past it.
uint32_t size_of(fuzz::input &in) {
    const uint8_t kind = in.u8();
    switch (kind % 8) {
        case 0: return 0;
        case 1:
        case 2: return in.u8() % 64;
        case 3: return in.u16() % 2048;
        case 4: return max_body - in.u8() % 8;
        case 5: return max_body + 1 + in.u8() % 4;
        case 6: return ring - header - in.u8() % 40;  // records that end at, or wrap, the ring's end
        default: return in.u16() % (max_body + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    plat::testing::set_wall_clock(fake_clock);
    ResetLogCount();
    for (auto &ms : m.messages) ms.clear();
    fuzz::input in(data, size);
    int steps = 0;
    while (!in.empty() && steps++ < 4000) {
        const uint8_t op = in.u8();
        const uint8_t level = (op >> 4) == 15 ? static_cast<uint8_t>(4 + in.u8() % 252) : (op >> 4) % levels;
        switch (op % 8) {
            case 0:
            case 1:
                log_one(level, size_of(in), in.u8());
                break;
            case 2: {  // a run of messages of one size
                const uint32_t count = 1 + in.u8() % 64, s = size_of(in) % 600;
                const uint8_t seed = in.u8();
                for (uint32_t i = 0; i < count; ++i) log_one(level, s, static_cast<uint8_t>(seed + i));
                break;
            }
            case 3: {  // one number, counted back from the newest
                if (level >= levels) {
                    check_read(0, in.u32(), 64);
                    break;
                }
                const uint32_t back = in.u8() % 40;
                const uint32_t count = static_cast<uint32_t>(m.messages[level].size());
                const uint32_t capacity = in.u8() % 2 ? ring : in.u16() % 600;
                check_read(level, count - 1 - back, capacity);  // may wrap to a number never logged
                break;
            }
            case 4:  // every number of a level, and one past the count
                if (level < levels) {
                    const uint32_t count = static_cast<uint32_t>(m.messages[level].size());
                    for (uint32_t n = 0; n <= count; ++n) check_read(level, n, ring);
                }
                break;
            case 5:
                check_count(level);
                break;
            case 6:
                ResetLogCount();
                for (auto &ms : m.messages) ms.clear();
                break;
            default:
                std::atomic_ref<uint32_t>(__tick).store(in.u32());
                clock_seconds.store(static_cast<int32_t>(in.u32()));
                break;
        }
    }
    for (uint8_t level = 0; level < levels; ++level) {
        check_count(level);
        const uint32_t count = static_cast<uint32_t>(m.messages[level].size());
        for (uint32_t back = 0; back < std::min<uint32_t>(count, 900); ++back) check_read(level, count - 1 - back, ring);
    }
    plat::testing::set_wall_clock(nullptr);
    return 0;
}
