// log.cpp - the in-memory log: four rings of 16 KiB, one per level.
//
// A record is its message body followed by a 20-byte header (number, size,
// tick, seconds, nanoseconds), and begins where the level's previous record
// ended; both parts wrap at the ring's end. A level's cursor is one 64-bit
// word: the low half is the absolute byte position (modulo 2^32) at which the
// next record begins, the high half the number of messages logged so far.
// The ring offset of an absolute position is its low 14 bits.
//
// Writers reserve space and a number together with one 64-bit
// compare-exchange, then copy body and header without any lock. Readers take
// no lock: they walk back from the newest finished record along the chain of
// numbers and report a miss wherever the chain breaks, the records in between
// would not fit in the ring (the wanted one has been overwritten), or the
// cursor moved during the copy far enough to have overwritten what was read.
// Walking only finished records, a reader never takes the stale bytes where
// an unfinished record's header will go (left there by older records, or from
// before a reset) for that header.
//
// A writer never reserves ring bytes that still belong to a record whose
// writer has not finished it. Each level tracks the longest prefix of its
// records that are all finished (their count and the absolute position where
// the prefix ends); a finishing writer marks its record done in a small table
// and moves the prefix over every consecutive done record. A reservation that
// would reach back over the end of the finished prefix by more than the ring
// (the ring is full of records still being written, because some writer
// stalled between reserving and finishing while the others logged a whole
// ring) is refused at once: the message is not stored and takes no number.
// Without that rule the stalled writer's late copy would land on a newer,
// already published record and tear it where no reader could tell.
//
// Ring bytes are read and written with atomic accesses that cost nothing on
// x86 (release stores, acquire loads: plain moves), so that a reader racing a
// writer is well defined: whole 8-byte words where a piece covers them,
// single bytes at the unaligned ends, so that neighbouring records never
// share a store.
#include <algorithm>
#include <atomic>
#include <cstddef>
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
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "the finished prefix and the done marks need lock-free 64-bit atomics");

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
static_assert(offsetof(record_header, number) == 0, "the number leads the header");

// LogBuff: the four rings, level L at byte L * 16384. Declared as words so
// that the word accesses below are accesses to real uint64_t objects; bytes
// are reached through unsigned char, which may alias anything.
alignas(64) uint64_t LogBuff[level_count * ring_size / sizeof(uint64_t)];

// LogCursor: one cursor record per level, each on a cache line of its own so
// that writers of different levels do not disturb each other. Beside it, on
// the same line since every writer touches both, `finished` packs like a
// cursor the count of the longest prefix of the level's records that are all
// finished and the absolute position where that prefix ends.
struct alignas(64) cursor_slot {
    int64_t word;
    std::atomic<uint64_t> finished;
};
cursor_slot LogCursor[level_count];

// The done marks of a level: `done[n % done_slots]` holds (n + 1, absolute
// end of record n) once record n is finished. A record is at least a header
// long and the records beyond the finished prefix span at most a ring, so
// fewer than done_slots of them are ever outstanding and a slot is never
// reused while the prefix still waits for it.
constexpr uint32_t done_slots = 1024;
static_assert(done_slots > ring_size / header_size + 1);

struct alignas(64) done_marks {
    std::atomic<uint64_t> done[done_slots];
};
done_marks LogDone[level_count];

constexpr uint32_t position_of(uint64_t cursor) { return static_cast<uint32_t>(cursor); }
constexpr uint32_t count_of(uint64_t cursor) { return static_cast<uint32_t>(cursor >> 32); }
constexpr uint64_t pack(uint32_t position, uint32_t count) {
    return (static_cast<uint64_t>(count) << 32) | position;
}
constexpr int64_t make_cursor(uint32_t position, uint32_t count) {
    return static_cast<int64_t>(pack(position, count));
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

// The number is read first (see LogMessage for why).
record_header header_at(uint32_t level, uint32_t offset) {
    uint8_t raw[header_size];
    ring_load(level, offset, raw, header_size);
    record_header h;
    std::memcpy(&h, raw, sizeof h);
    return h;
}

struct found_record {
    uint32_t header_position;  // absolute
    record_header header;
    uint32_t start() const { return header_position - header.size; }
};

// Walks back from the end of the finished prefix (`prefix`: count, absolute
// end) to record `wanted`. Only finished records are walked, so every header
// on the way was written by this level's writers since the last reset, never
// left over from before it. False when the chain of numbers breaks, when a
// header is impossible, or when the records from the wanted one to the end
// of the prefix take more than the ring (newer ones have then wrapped over
// the wanted one).
bool find_record(uint32_t level, uint64_t prefix, uint32_t wanted, found_record &out) {
    const uint32_t end = position_of(prefix);
    const uint32_t count = count_of(prefix);
    if (wanted >= count) return false;  // not finished yet, never logged, or nothing at all

    uint32_t h = end - header_size;
    uint32_t expected = count - 1;
    for (;;) {
        const record_header header = header_at(level, h & ring_mask);
        if (header.number != expected) return false;
        if (header.size > max_body) return false;
        if (end - (h - header.size) > ring_size) return false;
        if (header.number == wanted) {
            out = found_record{h, header};
            return true;
        }
        h -= header.size + header_size;
        --expected;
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
    cursor_slot &slot = LogCursor[level];
    int64_t *cursor = &slot.word;
    auto &done = LogDone[level].done;
    int64_t seen = std::atomic_ref<int64_t>(*cursor).load(std::memory_order_relaxed);
    int backoff = 1;
    for (;;) {
        const uint32_t p = position_of(static_cast<uint64_t>(seen));
        const uint32_t c = count_of(static_cast<uint64_t>(seen));
        const uint32_t end = p + size + header_size;
        // The record reuses the ring bytes that held the absolute positions
        // up to end - ring_size; all of those must lie in the finished
        // prefix, or the ring is full of unfinished records and the message
        // is refused without waiting. The prefix is read after `seen`: a
        // stale `seen` can only make the distance look shorter (negative,
        // even), and then its exchange fails and the next attempt rechecks.
        const uint32_t finished_end = position_of(slot.finished.load(std::memory_order_seq_cst));
        if (static_cast<int32_t>(end - finished_end) > static_cast<int32_t>(ring_size)) return 0;
        const int64_t next = make_cursor(end, c + 1);
        const int64_t prior = AtomicCompareExchange64(cursor, seen, next);
        if (prior == seen) break;
        seen = prior;
        for (int i = 0; i < backoff; ++i) cpu_relax();
        if (backoff < max_backoff) backoff *= 2;
    }
    const uint32_t start = position_of(static_cast<uint64_t>(seen));
    const uint32_t p = start & ring_mask;
    header.number = count_of(static_cast<uint64_t>(seen));

    // Body first, then the header; of the header its number last. A reader
    // reads the number first: once it sees this record's number, every other
    // byte of the record is visible to it (release stores, acquire loads), so
    // it never pairs the new number with an older size, tick or body.
    ring_store(level, p, buf, size);
    const uint32_t h = (p + size) & ring_mask;
    constexpr uint32_t number_size = sizeof header.number;
    const auto *raw = reinterpret_cast<const uint8_t *>(&header);
    ring_store(level, (h + number_size) & ring_mask, raw + number_size, header_size - number_size);
    ring_store(level, h, raw, number_size);

    // Move the finished prefix over this record and every done record that
    // follows it. When the prefix already ends at this record, nobody else
    // can move it (that takes this record's done mark) and the writer moves
    // it on directly; otherwise it marks its record done for the writer of
    // the record the prefix waits for. The mark, the loads and the exchanges
    // are all sequentially consistent: of two writers finishing neighbouring
    // records at once, one always sees the other's mark, so no advance is
    // lost.
    const uint64_t mine = pack(start + size + header_size, header.number + 1);
    uint64_t prefix = slot.finished.load(std::memory_order_seq_cst);
    if (count_of(prefix) != header.number ||
        !slot.finished.compare_exchange_strong(prefix, mine, std::memory_order_seq_cst)) {
        done[header.number % done_slots].store(mine, std::memory_order_seq_cst);
        prefix = slot.finished.load(std::memory_order_seq_cst);
    } else {
        prefix = mine;
    }
    for (;;) {
        const uint32_t k = count_of(prefix);
        const uint64_t mark = done[k % done_slots].load(std::memory_order_seq_cst);
        if (count_of(mark) != k + 1) break;  // record k is not finished yet
        if (slot.finished.compare_exchange_strong(prefix, mark, std::memory_order_seq_cst)) prefix = mark;
    }
    return 1;
}

uint32_t GetLogCount(uint8_t level) {
    if (level >= level_count) return 0;
    return count_of(static_cast<uint64_t>(load_cursor(level)));
}

uint32_t GetLogMessage(uint8_t level, uint32_t msgidx, char *buf, uint32_t max_size, uint32_t *tick,
                       uint32_t *tv_sec, uint32_t *tv_nsec) {
    if (level >= level_count) return 0;
    const uint64_t prefix = LogCursor[level].finished.load(std::memory_order_acquire);
    found_record found;
    if (!find_record(level, prefix, msgidx, found)) return 0;

    // Copy into a buffer of our own first: the caller's buffer is only
    // written once the copy is known to be whole.
    const uint32_t n = buf != nullptr ? std::min(max_size, found.header.size) : 0;
    uint8_t copy[max_body];
    ring_load(level, found.start() & ring_mask, copy, n);

    // Writers that reserved space meanwhile may have wrapped over the record
    // while it was read. A writer whose bytes this reader saw has moved the
    // cursor before writing them, so the cursor read now shows it: the
    // record is whole only if no reservation reaches a ring past its start.
    // A count below the prefix's means a reset came in between.
    const uint64_t after = static_cast<uint64_t>(load_cursor(level));
    if (position_of(after) - found.start() > ring_size) return 0;
    if (static_cast<int32_t>(count_of(after) - count_of(prefix)) < 0) return 0;

    if (tick != nullptr) *tick = found.header.tick;
    if (tv_sec != nullptr) *tv_sec = static_cast<uint32_t>(found.header.seconds);
    if (tv_nsec != nullptr) *tv_nsec = static_cast<uint32_t>(found.header.nanoseconds);
    if (n != 0) std::memcpy(buf, copy, n);
    return found.header.size;
}

// The done marks and the finished prefix are cleared before the cursor, so
// a writer that reserves from the reset cursor sees them cleared, and no mark
// of the records before the reset counts as finished after it.
void ResetLogCount(void) {
    for (uint32_t level = 0; level < level_count; ++level) {
        for (auto &mark : LogDone[level].done) mark.store(0, std::memory_order_relaxed);
        LogCursor[level].finished.store(0, std::memory_order_release);
        std::atomic_ref<int64_t>(LogCursor[level].word).store(0, std::memory_order_release);
    }
}

}  // extern "C"
