// log.cpp - the in-memory log: four rings of 16 KiB, one per level.
//
// A record is its message body followed by a 20-byte header (number, size,
// tick, seconds, nanoseconds), and begins where the level's previous record
// ended; both parts wrap at the ring's end. A level's cursor is one 64-bit
// word: the low half is the position at which the next record begins, the
// high half the number of messages logged so far.
//
// Writers reserve space and a number together with one 64-bit
// compare-exchange, then copy body and header without any lock. Readers take
// no lock: they walk back from the newest header along the chain of numbers
// and report a miss wherever the chain breaks, the records in between would
// not fit in the ring (the wanted one has been overwritten), or the cursor
// moved during the copy in a way that may have overwritten what was read.
//
// Ring bytes are read and written with atomic accesses that cost nothing on
// x86 (release stores, acquire loads: plain moves), so that a reader racing a
// writer is well defined: whole 8-byte words where a piece covers them,
// single bytes at the unaligned ends, so that neighbouring records never
// share a store.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "conveyor_plc.h"
#include "runtime/plc_runtime.h"

namespace {

constexpr uint32_t level_count = 4;
constexpr uint32_t ring_size = 16384;
constexpr uint32_t ring_mask = ring_size - 1;
constexpr uint32_t header_size = 20;
// A whole record (body and header) takes at most one byte less than the ring.
constexpr uint32_t max_body = ring_size - 1 - header_size;  // 16363

static_assert(max_body == 0x3FEB);
static_assert(std::atomic_ref<int64_t>::is_always_lock_free,
              "the log's cursors need a lock-free 64-bit atomic");

constexpr char too_big_text[] = "Logging error : message too big";
static_assert(sizeof too_big_text == 32, "logged with its terminating zero");

struct record_header {
    uint32_t number;
    uint32_t size;
    uint32_t tick;
    int32_t seconds;
    int32_t nanoseconds;

    bool operator==(const record_header &) const = default;
};
static_assert(sizeof(record_header) == header_size);

// LogBuff: the four rings, level L at byte L * 16384. Declared as words so
// that the word accesses below are accesses to real uint64_t objects; bytes
// are reached through unsigned char, which may alias anything.
alignas(64) uint64_t LogBuff[level_count * ring_size / sizeof(uint64_t)];

// LogCursor: one cursor record per level, each on a cache line of its own so
// that writers of different levels do not disturb each other.
struct alignas(64) cursor_slot {
    int64_t word;
};
cursor_slot LogCursor[level_count];

constexpr uint32_t position_of(uint64_t cursor) { return static_cast<uint32_t>(cursor); }
constexpr uint32_t count_of(uint64_t cursor) { return static_cast<uint32_t>(cursor >> 32); }
constexpr int64_t make_cursor(uint32_t position, uint32_t count) {
    return static_cast<int64_t>((static_cast<uint64_t>(count) << 32) | position);
}

uint8_t *ring_of(uint32_t level) { return reinterpret_cast<uint8_t *>(LogBuff) + level * ring_size; }

int64_t load_cursor(uint32_t level) {
    return std::atomic_ref<int64_t>(LogCursor[level].word).load(std::memory_order_acquire);
}

// Between attempts of a contended reservation: waiting a little longer
// after each failure lets one writer finish several reservations while it
// owns the cursor's cache line, instead of all of them failing in turn.
constexpr int max_backoff = 1024;

inline void cpu_relax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

bool word_aligned(const uint8_t *p) { return reinterpret_cast<std::uintptr_t>(p) % sizeof(uint64_t) == 0; }

void store_byte(uint8_t *dst, uint8_t value) {
    std::atomic_ref<uint8_t>(*dst).store(value, std::memory_order_release);
}
uint8_t load_byte(uint8_t *src) { return std::atomic_ref<uint8_t>(*src).load(std::memory_order_acquire); }
std::atomic_ref<uint64_t> word_at(uint8_t *p) { return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(p)); }

// Copies n bytes into one contiguous stretch of a ring.
void store_piece(uint8_t *dst, const uint8_t *src, uint32_t n) {
    for (; n != 0 && !word_aligned(dst); --n) store_byte(dst++, *src++);
    for (; n >= sizeof(uint64_t); n -= sizeof(uint64_t)) {
        uint64_t w;
        std::memcpy(&w, src, sizeof w);
        word_at(dst).store(w, std::memory_order_release);
        dst += sizeof w;
        src += sizeof w;
    }
    for (; n != 0; --n) store_byte(dst++, *src++);
}

// Copies n bytes out of one contiguous stretch of a ring.
void load_piece(uint8_t *dst, uint8_t *src, uint32_t n) {
    for (; n != 0 && !word_aligned(src); --n) *dst++ = load_byte(src++);
    for (; n >= sizeof(uint64_t); n -= sizeof(uint64_t)) {
        const uint64_t w = word_at(src).load(std::memory_order_acquire);
        std::memcpy(dst, &w, sizeof w);
        dst += sizeof w;
        src += sizeof w;
    }
    for (; n != 0; --n) *dst++ = load_byte(src++);
}

// n bytes at ring offset, continuing at offset 0 past the ring's end.
void ring_store(uint32_t level, uint32_t offset, const void *src, uint32_t n) {
    uint8_t *ring = ring_of(level);
    const auto *bytes = static_cast<const uint8_t *>(src);
    const uint32_t first = std::min(n, ring_size - offset);
    store_piece(ring + offset, bytes, first);
    if (n > first) store_piece(ring, bytes + first, n - first);
}

void ring_load(uint32_t level, uint32_t offset, void *dst, uint32_t n) {
    uint8_t *ring = ring_of(level);
    auto *bytes = static_cast<uint8_t *>(dst);
    const uint32_t first = std::min(n, ring_size - offset);
    load_piece(bytes, ring + offset, first);
    if (n > first) load_piece(bytes + first, ring, n - first);
}

record_header header_at(uint32_t level, uint32_t offset) {
    uint8_t raw[header_size];
    ring_load(level, offset, raw, header_size);
    record_header h;
    std::memcpy(&h, raw, sizeof h);
    return h;
}

struct found_record {
    uint32_t header_offset;
    record_header header;
};

// Walks back from the newest record of the cursor to record `wanted`. False
// when the chain of numbers breaks, when a header is impossible, or when the
// records from the wanted one to the newest take more than the ring (the
// newest have then wrapped over the wanted one).
bool find_record(uint32_t level, int64_t cursor, uint32_t wanted, found_record &out) {
    const uint32_t position = position_of(static_cast<uint64_t>(cursor));
    const uint32_t count = count_of(static_cast<uint64_t>(cursor));
    if (wanted >= count) return false;  // never logged, or nothing at all

    uint32_t h = (position - header_size) & ring_mask;
    uint32_t expected = count - 1;
    uint32_t span = 0;  // bytes from the current record's start to the position
    for (;;) {
        const record_header header = header_at(level, h);
        if (header.number != expected) return false;
        if (header.size > max_body) return false;
        span += header.size + header_size;
        if (span > ring_size) return false;
        if (header.number <= wanted) {
            if (header.number != wanted) return false;
            out = found_record{h, header};
            return true;
        }
        h = (h - header.size - header_size) & ring_mask;
        expected = header.number - 1;
    }
}

}  // namespace

extern "C" {

int LogMessage(uint8_t level, const char *buf, uint32_t size) {
    if (level >= level_count) return 0;
    if (size > max_body) {
        LogMessage(0, too_big_text, sizeof too_big_text);
        return 0;
    }
    if (buf == nullptr && size != 0) return 0;

    record_header header{};
    header.size = size;
    header.tick = plc::tick();
    IEC_TIME now{};
    PLC_GetTime(&now);
    header.seconds = now.tv_sec;
    header.nanoseconds = now.tv_nsec;

    // Reserve space and a number. A failed exchange returns the cursor that
    // got in between, which is the fresh reading for the next attempt; the
    // attempt waits a little first, longer after each failure.
    int64_t *cursor = &LogCursor[level].word;
    int64_t seen = std::atomic_ref<int64_t>(*cursor).load(std::memory_order_relaxed);
    int backoff = 1;
    for (;;) {
        const uint32_t p = position_of(static_cast<uint64_t>(seen));
        const uint32_t c = count_of(static_cast<uint64_t>(seen));
        const int64_t next = make_cursor((p + size + header_size) & ring_mask, c + 1);
        const int64_t prior = AtomicCompareExchange64(cursor, seen, next);
        if (prior == seen) break;
        seen = prior;
        for (int i = 0; i < backoff; ++i) cpu_relax();
        if (backoff < max_backoff) backoff *= 2;
    }
    const uint32_t p = position_of(static_cast<uint64_t>(seen));
    header.number = count_of(static_cast<uint64_t>(seen));

    ring_store(level, p, buf, size);
    ring_store(level, (p + size) & ring_mask, &header, header_size);
    return 1;
}

uint32_t GetLogCount(uint8_t level) {
    if (level >= level_count) return 0;
    return count_of(static_cast<uint64_t>(load_cursor(level)));
}

uint32_t GetLogMessage(uint8_t level, uint32_t msgidx, char *buf, uint32_t max_size, uint32_t *tick,
                       uint32_t *tv_sec, uint32_t *tv_nsec) {
    if (level >= level_count) return 0;
    const int64_t cursor = load_cursor(level);
    found_record found;
    if (!find_record(level, cursor, msgidx, found)) return 0;

    // Copy into a buffer of our own first: the caller's buffer is only
    // written once the copy is known to be whole.
    const uint32_t n = buf != nullptr ? std::min(max_size, found.header.size) : 0;
    uint8_t copy[max_body];
    ring_load(level, (found.header_offset - found.header.size) & ring_mask, copy, n);

    // Writers that reserved space meanwhile may have wrapped over the record
    // while it was copied: it is still whole only if a fresh walk reaches the
    // same record with all the newer ones fitting in front of it.
    const int64_t after = load_cursor(level);
    if (after != cursor) {
        found_record again;
        if (!find_record(level, after, msgidx, again)) return 0;
        if (again.header_offset != found.header_offset || !(again.header == found.header)) return 0;
    }

    if (tick != nullptr) *tick = found.header.tick;
    if (tv_sec != nullptr) *tv_sec = static_cast<uint32_t>(found.header.seconds);
    if (tv_nsec != nullptr) *tv_nsec = static_cast<uint32_t>(found.header.nanoseconds);
    if (n != 0) std::memcpy(buf, copy, n);
    return found.header.size;
}

void ResetLogCount(void) {
    for (auto &slot : LogCursor) std::atomic_ref<int64_t>(slot.word).store(0, std::memory_order_release);
}

}  // extern "C"
