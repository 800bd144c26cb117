// log.cpp - the in-memory log: four levels, each holding the newest messages
// that fit in a ring of 16384 bytes, where a message takes its size plus a
// 20-byte header.
//
// Positions. A level's cursor is one 64-bit word: the low half is the
// absolute position (modulo 2^32) at which the next record begins, the high
// half the level's count, which is the number the next message gets.
// Writers reserve space and a number together with one 64-bit
// compare-exchange; a record of size z reserved at position s takes the
// positions [s, s + z + 20). It is held while no reservation reaches more
// than a ring past its start: while cursor position - s <= 16384. A reset
// sets the count to 0 and moves the position on by a whole ring in the same
// exchange, so that no record reserved before the reset is held after it,
// whatever its number.
//
// Storage. Each 32-bit word of a record is stored in a 64-bit cell beside a
// tag, the start position of its record, and every cell is written and read
// as one atomic access. A record of size z at position s has 4 header cells
// (size, tick, seconds, nanoseconds) followed by one cell per 4 bytes of
// body, from cell ceil(s / 4) of the level's 4096 onwards, modulo 4096. Its
// cells never overlap those of the records before and after it, and the
// records held at one time never use a cell twice; so a cell is written over
// only once its record is no longer held, or by a writer that fell a ring
// behind (below).
//
// Finding. slots[n % 1024] holds the number and start position of message n
// once its writer has written all its cells (a release exchange; readers
// acquire it). More than 1023 messages are never held at once, so a held
// message always owns its slot. A reader reads the cursor, the slot and the
// record's cells, each once: no walk, no lock. It accepts a record only when
// the slot names the wanted number, the record is held by the cursor it read,
// and every cell it reads carries the record's tag. A cell that was written
// over carries another record's tag, so a reader never returns bytes of two
// messages as one, and a record that is being written over while it is read
// is a miss.
//
// Writers that fall behind. A writer may be held up between its reservation
// and its last store for any time; the others go on reserving and writing
// past it. Before it writes its header and before each further 1 KiB of its
// body it checks that its record is still held; once it is not, it stops,
// and only its own record is lost (the message still counts: it has its
// number). It claims its slot by a compare-exchange from the value it read
// before its first check, so it never takes the slot of a newer held
// message (see write_record). A writer that is held up for a whole ring in
// the instant between such a check and its stores can still write over the
// cells of newer records; their tags show it, and those records read as
// misses, never as mixed text.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "conveyor_plc.h"
#include "runtime/log.h"
#include "runtime/plc_runtime.h"

namespace {

constexpr uint32_t level_count = 4;
constexpr uint32_t ring_size = 16384;
constexpr uint32_t header_size = 20;
// A whole record (body and header) takes at most one byte less than the ring.
constexpr uint32_t max_body = ring_size - 1 - header_size;  // 16363
// The most records held at once: records of size 0.
constexpr uint32_t max_held = ring_size / header_size;  // 819

constexpr uint32_t cell_bytes = 4;  // record bytes per cell
constexpr uint32_t cell_count = ring_size / cell_bytes;
constexpr uint32_t cell_mask = cell_count - 1;
constexpr uint32_t header_cells = header_size / cell_bytes - 1;  // size, tick, seconds, nanoseconds
constexpr uint32_t slot_count = 1024;
constexpr uint32_t cells_per_check = 256;  // body cells written between two checks that the record is held

static_assert(max_body == 0x3FEB);
static_assert(header_cells == 4, "the number is in the slot, not in the cells");
static_assert(header_cells + (max_body + cell_bytes - 1) / cell_bytes <= cell_count);
static_assert(slot_count > max_held, "a held message owns its slot");
static_assert(std::atomic_ref<int64_t>::is_always_lock_free, "the log's cursors need a lock-free 64-bit atomic");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "cells and slots need lock-free 64-bit atomics");

constexpr char too_big_text[] = "Logging error : message too big";
static_assert(sizeof too_big_text == 32, "logged with its terminating zero");

// One level. The cursor has a cache line of its own: it is the one word that
// all writers of the level exchange.
struct alignas(64) level_state {
    int64_t cursor;  // moved by AtomicCompareExchange64, read through atomic_ref
    alignas(64) std::atomic<uint64_t> slots[slot_count];
    std::atomic<uint64_t> cells[cell_count];
};

struct log_state {
    level_state levels[level_count];
    std::atomic<plc::log::testing::writer_hook> writer_hook{nullptr};
};

// The whole log, zero at load: every level empty at position 0.
log_state state;

constexpr uint32_t low_of(uint64_t w) { return static_cast<uint32_t>(w); }
constexpr uint32_t high_of(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
constexpr uint64_t pack(uint32_t low, uint32_t high) { return (static_cast<uint64_t>(high) << 32) | low; }

// Cursor: position low, count high.
constexpr uint32_t position_of(uint64_t cursor) { return low_of(cursor); }
constexpr uint32_t count_of(uint64_t cursor) { return high_of(cursor); }
constexpr int64_t make_cursor(uint32_t position, uint32_t count) {
    return static_cast<int64_t>(pack(position, count));
}

// Slot: start position low, the number's complement high, so that a slot
// never written (zero) names no number that a level can hold.
constexpr uint64_t make_slot(uint32_t number, uint32_t start) { return pack(start, ~number); }
constexpr uint32_t slot_number(uint64_t slot) { return ~high_of(slot); }
constexpr uint32_t slot_start(uint64_t slot) { return low_of(slot); }

// Cell: tag low, data high.
constexpr uint64_t make_cell(uint32_t tag, uint32_t data) { return pack(tag, data); }

// The first cell of the record at `start`: ceil(start / 4), taken modulo
// 2^30 where start + 3 wraps, which is the same cell modulo 4096.
constexpr uint32_t first_cell(uint32_t start) { return (start + 3) >> 2; }

uint64_t load_cursor(const level_state &l, std::memory_order order) {
    return static_cast<uint64_t>(std::atomic_ref<int64_t>(const_cast<int64_t &>(l.cursor)).load(order));
}

// Whether the record that starts at `start` is held by the cursor now.
bool still_held(const level_state &l, uint32_t start) {
    return position_of(load_cursor(l, std::memory_order_acquire)) - start <= ring_size;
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

// Reserves size + 20 bytes and a number: the cursor as it was before.
uint64_t reserve(level_state &l, uint32_t size) {
    int64_t seen = std::atomic_ref<int64_t>(l.cursor).load(std::memory_order_relaxed);
    int backoff = 1;
    for (;;) {
        const uint64_t c = static_cast<uint64_t>(seen);
        const int64_t next = make_cursor(position_of(c) + size + header_size, count_of(c) + 1);
        const int64_t prior = AtomicCompareExchange64(&l.cursor, seen, next);
        if (prior == seen) return c;
        seen = prior;  // the cursor that got in between: the fresh reading
        for (int i = 0; i < backoff; ++i) cpu_relax();
        if (backoff < max_backoff) backoff *= 2;
    }
}

// Writes the record's cells and claims its slot, stopping as soon as the
// record is no longer held.
//
// The slot is taken over from whatever it named when it was read, and only
// if the record was held after that reading. A newer message that owns the
// slot was reserved before it claimed it; seeing its claim (acquire), the
// check that follows sees its reservation too, which is then a ring or more
// past this record. The exchange fails if the slot changed in between.
void write_record(level_state &l, uint32_t number, uint32_t start, const uint32_t (&header)[header_cells],
                  const char *body, uint32_t size, plc::log::testing::writer_hook hook) {
    std::atomic<uint64_t> &slot = l.slots[number % slot_count];
    uint64_t seen = slot.load(std::memory_order_acquire);
    if (!still_held(l, start)) return;
    if (hook != nullptr) hook(static_cast<uint8_t>(&l - state.levels), number, plc::log::testing::stage::writing);

    const uint32_t first = first_cell(start);
    for (uint32_t i = 0; i < header_cells; ++i) {
        l.cells[(first + i) & cell_mask].store(make_cell(start, header[i]), std::memory_order_relaxed);
    }
    const uint32_t whole = size / cell_bytes;  // cells with four body bytes
    const uint32_t body_first = first + header_cells;
    for (uint32_t k = 0; k < whole; ++k) {
        if (k != 0 && k % cells_per_check == 0 && !still_held(l, start)) return;
        uint32_t data;
        std::memcpy(&data, body + k * cell_bytes, cell_bytes);
        l.cells[(body_first + k) & cell_mask].store(make_cell(start, data), std::memory_order_relaxed);
    }
    if (const uint32_t rest = size % cell_bytes; rest != 0) {
        uint32_t data = 0;
        std::memcpy(&data, body + whole * cell_bytes, rest);
        l.cells[(body_first + whole) & cell_mask].store(make_cell(start, data), std::memory_order_relaxed);
    }

    while (!slot.compare_exchange_weak(seen, make_slot(number, start), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        if (!still_held(l, start)) return;
    }
}

}  // namespace

namespace plc::log::testing {

void set_writer_hook(writer_hook hook) { state.writer_hook.store(hook, std::memory_order_release); }

}  // namespace plc::log::testing

extern "C" {

int LogMessage(uint8_t level, const char *buf, uint32_t size) {
    if (level >= level_count) return 0;
    if (size > max_body) {
        LogMessage(0, too_big_text, sizeof too_big_text);
        return 0;
    }
    if (buf == nullptr && size != 0) return 0;

    // Tick and time are taken before the reservation.
    const uint32_t tick = plc::tick();
    IEC_TIME now{};
    PLC_GetTime(&now);
    const uint32_t header[header_cells] = {size, tick, static_cast<uint32_t>(now.tv_sec),
                                           static_cast<uint32_t>(now.tv_nsec)};

    level_state &l = state.levels[level];
    const uint64_t reserved = reserve(l, size);
    const uint32_t number = count_of(reserved);
    const auto hook = state.writer_hook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(level, number, plc::log::testing::stage::reserved);
    write_record(l, number, position_of(reserved), header, buf, size, hook);
    return 1;
}

uint32_t GetLogCount(uint8_t level) {
    if (level >= level_count) return 0;
    return count_of(load_cursor(state.levels[level], std::memory_order_acquire));
}

uint32_t GetLogMessage(uint8_t level, uint32_t msgidx, char *buf, uint32_t max_size, uint32_t *tick,
                       uint32_t *tv_sec, uint32_t *tv_nsec) {
    if (level >= level_count) return 0;
    const level_state &l = state.levels[level];
    const uint64_t cursor = load_cursor(l, std::memory_order_acquire);
    const uint32_t count = count_of(cursor);
    // Not logged yet, or older than the ring can hold even at size 0.
    if (msgidx >= count || count - msgidx > max_held) return 0;

    const uint64_t slot = l.slots[msgidx % slot_count].load(std::memory_order_acquire);
    if (slot_number(slot) != msgidx) return 0;  // not written yet, or written over
    const uint32_t start = slot_start(slot);
    const uint32_t held = position_of(cursor) - start;  // wraps above the ring for a record newer than the cursor
    if (held > ring_size) return 0;

    const uint32_t first = first_cell(start);
    uint32_t header[header_cells];
    for (uint32_t i = 0; i < header_cells; ++i) {
        const uint64_t c = l.cells[(first + i) & cell_mask].load(std::memory_order_relaxed);
        if (low_of(c) != start) return 0;
        header[i] = high_of(c);
    }
    const uint32_t size = header[0];
    if (size > max_body || held < size + header_size) return 0;

    // Straight into the caller's buffer, each cell checked as it is copied.
    const uint32_t n = buf != nullptr ? std::min(max_size, size) : 0;
    const uint32_t body_first = first + header_cells;
    const uint32_t whole = n / cell_bytes;
    for (uint32_t k = 0; k < whole; ++k) {
        const uint64_t c = l.cells[(body_first + k) & cell_mask].load(std::memory_order_relaxed);
        if (low_of(c) != start) return 0;
        const uint32_t data = high_of(c);
        std::memcpy(buf + k * cell_bytes, &data, cell_bytes);
    }
    if (const uint32_t rest = n % cell_bytes; rest != 0) {
        const uint64_t c = l.cells[(body_first + whole) & cell_mask].load(std::memory_order_relaxed);
        if (low_of(c) != start) return 0;
        const uint32_t data = high_of(c);
        std::memcpy(buf + whole * cell_bytes, &data, rest);
    }

    if (tick != nullptr) *tick = header[1];
    if (tv_sec != nullptr) *tv_sec = header[2];
    if (tv_nsec != nullptr) *tv_nsec = header[3];
    return size;
}

// Count 0 and the position a ring on, in one exchange per level, so that a
// writer reserving at the same time either lands before the reset (and its
// record is no longer held) or after it.
void ResetLogCount(void) {
    for (level_state &l : state.levels) {
        int64_t seen = std::atomic_ref<int64_t>(l.cursor).load(std::memory_order_relaxed);
        for (;;) {
            const int64_t next = make_cursor(position_of(static_cast<uint64_t>(seen)) + ring_size, 0);
            const int64_t prior = AtomicCompareExchange64(&l.cursor, seen, next);
            if (prior == seen) break;
            seen = prior;
        }
    }
}

}  // extern "C"
