// retain.cpp - the retained-memory store: the file "retain_buffer_file" with
// its previous generation "retain_buffer_file.bak", both in the current
// directory.
//
// File layout (little-endian): retained size (4), hash size N (4), the
// identifier hash (N bytes, from PLC_ID), the retained data, and the CRC-32
// of every byte before it. A file is valid when it is a regular file, its
// retained size and hash are the current ones, its length is exactly
// 8 + N + retained size + 4, and the CRC-32 of all its bytes is the residue
// 0x2144DF1C.
//
// With a retained size of 0 (this application) the store is dormant: no
// check opens a file and no save is ever due, so no file is created, opened,
// renamed, read or written.
//
// Who may touch the open file (retain_buffer) is one atomic word, taken by
// compare-exchange and never waited for by the scan thread: free, a check's
// file open (free to take), busy inside one call, or a save open from
// InValidateRetainBuffer to ValidateRetainBuffer. retain.h states what each
// call does when it finds the file taken.
#include "runtime/retain.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "platform/fault_plan.h"
#include "runtime/diagnostics.h"
#include "runtime/plc_runtime.h"

extern "C" {
retain_info_t retain_info;
FILE *retain_buffer;
uint32_t retain_crc;
const char rb_file[] = "retain_buffer_file";
const char rb_file_bckp[] = "retain_buffer_file.bak";
}

namespace {

using plc::retain::testing::file_op;

// The standard reflected CRC-32 (IEEE 802.3, zlib): polynomial 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> crc32_table = make_crc32_table();

// The CRC-32 of any byte string followed by its own CRC-32 (low byte first).
constexpr uint32_t crc32_residue = 0x2144DF1Cu;

enum class file_use : uint8_t {
    free,     // no file of the store open
    checked,  // a check left its file open for reading (Remind); free to take
    busy,     // one call is working on the file
    saving,   // a save is open (scan thread)
};

enum class save_failure : uint8_t { move, create, write, incomplete, flush, close, foreign };

constexpr int file_op_count = 8;

// Everything the store remembers besides its exported data.
struct store_state {
    // What the retained memory is. The application declares no retained
    // variables; tests give the store some through the seam.
    uint32_t retained_size;
    void *retained_area;

    // Wall-clock time of the last decision that a save was due; zero at load
    // and kept across restarts.
    IEC_TIME last_save;

    // The primary file holds a complete save: the start's check accepted it,
    // or the save that wrote it completed. Only such a primary is renamed over
    // the backup; any other is removed, so the backup keeps the last complete
    // save.
    bool primary_complete;

    // A failed save has been logged since the start or the last completed
    // save: later failures stay quiet until a save completes.
    bool failure_reported;

    // The final cycle's save found the file held by another thread's check
    // and was put off: CleanupRetain, after the scan thread, makes it.
    bool save_put_off;

    // The save in progress (use == saving).
    bool save_failed;
    uint32_t save_written;  // retained bytes written, contiguous from offset 0

    std::atomic<file_use> use;
    // The thread that opened the save in progress (no thread otherwise):
    // Retain and ValidateRetainBuffer of any other thread leave it alone.
    std::atomic<std::thread::id> save_owner;
    // The thread inside the one call that holds the file busy (no thread
    // otherwise), so that a host's check never waits for its own thread.
    std::atomic<std::thread::id> busy_owner;
    // The file that retain_buffer holds when the store opened it (checked or
    // saving), for CheckFileCRC to tell the store's own file from a host's.
    std::atomic<std::FILE *> own_file;

    // ---- test seams: injected failures and the observer ----
    plat::fault_plan<file_op_count, 4> failures;
    std::atomic<plc::retain::testing::file_op_observer> observer;
};

store_state store;

// ---- test seams -----------------------------------------------------------------

// Every file operation of the store asks here first: false (errno set to the
// chosen code) when this call is to fail.
bool file_op_allowed(file_op op) {
    if (auto fn = store.observer.load(std::memory_order_acquire)) fn(op);
    int code = 0;
    if (!store.failures.due(static_cast<int>(op), code)) return true;
    errno = code;
    return false;
}

void clear_injected_failures() { store.failures.clear(); }

// ---- who holds the file ---------------------------------------------------------

// Takes the file from free or checked into the state to; false at once when
// a save or another call holds it. *was receives the state taken from.
bool try_take(file_use to, file_use *was) {
    file_use current = store.use.load(std::memory_order_relaxed);
    while (current == file_use::free || current == file_use::checked) {
        if (store.use.compare_exchange_weak(current, to, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            if (to == file_use::busy) store.busy_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
            *was = current;
            return true;
        }
    }
    return false;
}

int finish_save();

// For a host's check, Remind and CheckFilehash: takes the file as busy,
// yielding while another thread's single call holds it busy (the scan
// thread closing the file a check left open, or another host's check; each
// ends by itself in a bounded time), so that a valid file is never reported
// invalid only because it was being closed at that instant. False at once
// while a save is open, or when the busy call is the calling thread's own.
bool take_for_host(file_use *was) {
    for (;;) {
        if (try_take(file_use::busy, was)) return true;
        const file_use now = store.use.load(std::memory_order_acquire);
        if (now == file_use::saving) return false;
        if (now != file_use::busy) continue;  // let go in between: take it again
        if (store.busy_owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) return false;
        plat::thread_yield();
    }
}

bool owns_save() {
    return store.use.load(std::memory_order_acquire) == file_use::saving &&
           store.save_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// For the start and stop calls: yields until another thread's check or save,
// each bounded, lets go. A save that the caller itself left open could never
// end so: it is finished first.
file_use take_waiting() {
    file_use was = file_use::free;
    while (!try_take(file_use::busy, &was)) {
        if (owns_save()) {
            finish_save();
            continue;
        }
        plat::thread_yield();
    }
    return was;
}

void release(file_use now) {
    store.busy_owner.store(std::thread::id(), std::memory_order_relaxed);
    store.use.store(now, std::memory_order_release);
}

// retain_buffer becomes a file that the store opened (or none).
void set_buffer(std::FILE *f) {
    retain_buffer = f;
    store.own_file.store(f, std::memory_order_relaxed);
}

// Closes the file that a check left open (held as busy by the caller).
int close_checked_file(file_use was) {
    if (was != file_use::checked || retain_buffer == nullptr) return 0;
    const int result = std::fclose(retain_buffer);
    set_buffer(nullptr);
    return result;
}

// ---- layout -----------------------------------------------------------------------

void put_u32(uint8_t *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t *in) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[i]) << (8 * i);
    return v;
}

// Offset of the retained data in the file, and the whole length of a valid
// file of the current layout, from the fields themselves (64 bits: no sum
// wraps).
uint64_t data_offset() { return uint64_t{8} + retain_info.hash_size; }
uint64_t valid_length() { return data_offset() + retain_info.retain_size + 4; }

bool within_data(uint32_t offset, uint32_t count) {
    return uint64_t{offset} + count <= retain_info.retain_size;
}

// The identifier fields of retain_info and the header CRC that follows from
// them, the retained size being set.
void set_identifier(uint8_t *hash, uint32_t hash_size) {
    retain_info.hash = hash;
    retain_info.hash_size = hash != nullptr ? hash_size : 0;
    retain_info.header_offset = retain_info.hash_size + 8;
    uint8_t sizes[8];
    put_u32(sizes, retain_info.retain_size);
    put_u32(sizes + 4, retain_info.hash_size);
    const uint32_t crc = GenerateCRC32Sum(sizes, sizeof sizes, 0);
    retain_info.header_crc = GenerateCRC32Sum(retain_info.hash, retain_info.hash_size, crc);
}

// ---- the identifier hash ------------------------------------------------------------
// Byte i is what sscanf with "%02X" makes of the text at id + 2i (into an
// integer that starts at 0, low byte kept), computed in one pass over the
// text: white space is skipped first (possibly past the pair, and the skip
// is remembered, so a long run is walked once), then an optional sign and at
// most two characters in all, of which the hexadecimal digits give the value
// (a '0' followed by 'x' ends the field as a prefix would: value 0). A field
// without a digit converts nothing and gives 0; a minus sign negates
// (modulo 256). White space is that of the "C" locale.

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void hash_identifier(const char *id, uint32_t pairs, uint8_t *out) {
    const char *field = id;  // first non-space at or after the last pair start
    for (uint32_t i = 0; i < pairs; ++i) {
        const char *pair = id + 2 * static_cast<std::size_t>(i);
        if (field < pair) field = pair;
        while (is_c_space(*field)) ++field;
        const char *p = field;
        int width = 2;
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = *p == '-';
            ++p;
            --width;
        }
        unsigned value = 0;
        bool converted = false;
        for (; width > 0; --width, ++p) {
            const int d = hex_digit(*p);
            if (d < 0) break;
            value = value * 16 + static_cast<unsigned>(d);
            converted = true;
        }
        if (!converted) value = 0;
        out[i] = static_cast<uint8_t>(negative ? 0u - value : value);
    }
}

// ---- checking a file ------------------------------------------------------------------

bool check_read(std::FILE *f, void *out, std::size_t n) {
    if (!file_op_allowed(file_op::check_read)) return false;
    return std::fread(out, 1, n, f) == n;
}

// From f's position: true when what remains is at most limit bytes and its
// CRC-32 is the residue. Reads at most limit bytes and one more, to see that
// the file ends there.
bool crc_within(std::FILE *f, uint64_t limit) {
    uint32_t crc = 0;
    uint8_t chunk[1024];
    uint64_t left = limit;
    while (left > 0) {
        const std::size_t want = left < sizeof chunk ? static_cast<std::size_t>(left) : sizeof chunk;
        if (!file_op_allowed(file_op::check_read)) return false;
        const std::size_t n = std::fread(chunk, 1, want, f);
        crc = GenerateCRC32Sum(chunk, static_cast<uint32_t>(n), crc);
        left -= n;
        if (n < want) break;
    }
    if (std::ferror(f)) return false;
    if (left == 0) {
        if (!file_op_allowed(file_op::check_read)) return false;
        if (std::fgetc(f) != EOF || std::ferror(f)) return false;  // longer than a store file
    }
    return crc == crc32_residue;
}

// From f's position to its end: true when the CRC-32 of every byte read is
// the residue. A read error makes it false. For a stream a host hands in:
// its length is the host's, not the store's.
bool crc_to_end(std::FILE *f) {
    uint32_t crc = 0;
    uint8_t chunk[1024];
    for (;;) {
        if (!file_op_allowed(file_op::check_read)) return false;
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
        crc = GenerateCRC32Sum(chunk, static_cast<uint32_t>(n), crc);
        if (n < sizeof chunk) break;
    }
    return !std::ferror(f) && crc == crc32_residue;
}

// The stored retained size and hash size are the current ones.
bool sizes_match(std::FILE *f) {
    std::rewind(f);
    uint8_t sizes[8];
    if (!check_read(f, sizes, sizeof sizes)) return false;
    return get_u32(sizes) == retain_info.retain_size && get_u32(sizes + 4) == retain_info.hash_size;
}

bool hash_matches(std::FILE *f) {
    std::rewind(f);
    if (std::fseek(f, 4, SEEK_SET) != 0) return false;
    uint8_t size_bytes[4];
    if (!check_read(f, size_bytes, sizeof size_bytes)) return false;
    const uint32_t hash_size = get_u32(size_bytes);
    if (hash_size != retain_info.hash_size) return false;
    if (hash_size > 0 && retain_info.hash == nullptr) return false;
    uint8_t chunk[256];
    for (uint32_t done = 0; done < hash_size;) {
        const uint32_t n = hash_size - done < sizeof chunk ? hash_size - done : sizeof chunk;
        if (!check_read(f, chunk, n)) return false;
        if (std::memcmp(chunk, retain_info.hash + done, n) != 0) return false;
        done += n;
    }
    return true;
}

// Opens name and keeps it open when it is a valid store file; null otherwise.
std::FILE *open_valid(const char *name) {
    if (!file_op_allowed(file_op::check_open)) return nullptr;
    uint64_t size = 0;
    std::FILE *f = plat::file_open_regular(name, plat::file_mode::read, &size);
    if (f == nullptr) return nullptr;
    const uint64_t expected = valid_length();
    bool ok = size == expected && sizes_match(f);
    if (ok) {
        std::rewind(f);
        ok = crc_within(f, expected) && hash_matches(f);
    }
    if (!ok) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

// Reads retained bytes from the file that retain_buffer holds (busy).
void read_data(uint32_t offset, uint32_t count, void *p) {
    const uint64_t at = data_offset() + offset;
    if (at > static_cast<uint64_t>(LONG_MAX)) return;
    if (std::fseek(retain_buffer, static_cast<long>(at), SEEK_SET) != 0) return;
    (void)std::fread(p, 1, count, retain_buffer);
}

// ---- a save, step by step ----------------------------------------------------------------
// A save is one sequence on the scan thread, every step checked:
//   begin_save:  1. make room for the new primary (rename a complete one to
//                   the backup name, remove an incomplete one; anything but
//                   a regular file under the name is left alone, and the
//                   save fails)
//                2. create the primary
//                3. write the header: sizes, then the hash
//   Retain:      4. one write per call, contiguous from offset 0
//   finish_save: 5. write the checksum   6. flush   7. close
// The first failing step ends the writing (later steps write nothing), the
// close is always made, and only a save whose every step succeeded makes the
// primary complete.

void fail_save(save_failure why) {
    store.save_failed = true;
    if (store.failure_reported) return;
    store.failure_reported = true;
    if (why == save_failure::create)
        plc::diagnostics::reportf(plc::diagnostics::sink::standard_error, 0, "Failed to create retain file : %s\n",
                                  rb_file);
    static constexpr const char *messages[] = {
        "RETAIN save failed: the last save could not become the backup",
        "RETAIN save failed: cannot create the retain file",
        "RETAIN save failed: write error",
        "RETAIN save failed: retained data not written in full",
        "RETAIN save failed: flush error",
        "RETAIN save failed: close error",
        "RETAIN save failed: retain_buffer_file is not a regular file; it is left as it is",
    };
    const char *text = messages[static_cast<int>(why)];
    plc::diagnostics::report(plc::diagnostics::sink::log, 0, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

bool save_write(const void *p, std::size_t n) {
    if (!file_op_allowed(file_op::save_write)) return false;
    return std::fwrite(p, 1, n, retain_buffer) == n;
}

bool rename_primary() {
    if (!file_op_allowed(file_op::save_rename)) return false;
    return std::rename(rb_file, rb_file_bckp) == 0;
}

bool remove_file(const char *name) {
    if (!file_op_allowed(file_op::save_remove)) return false;
    return std::remove(name) == 0;
}

// Step 1 with a complete primary: it becomes the backup. Where rename does
// not replace an existing file (Windows), the older backup is removed first.
// Without a primary there is nothing to move and the backup stays. False
// when the primary is still there: it must not be overwritten.
bool move_primary_to_backup() {
    if (rename_primary()) return true;
    if (errno == ENOENT) return true;
    remove_file(rb_file_bckp);
    if (rename_primary()) return true;
    return errno == ENOENT;
}

void begin_save() {
    store.save_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    store.save_failed = false;
    store.save_written = 0;
    store.save_put_off = false;
    retain_crc = retain_info.header_crc;
    // 1. An object under the primary's name that is not a regular file (a
    // directory, a FIFO, a device) is none the store wrote: it is neither
    // renamed nor removed, and the save fails. The backup stays as it is.
    if (plat::kind_of(rb_file) == plat::file_kind::other) {
        fail_save(save_failure::foreign);
        return;
    }
    if (store.primary_complete) {
        if (!move_primary_to_backup()) {
            fail_save(save_failure::move);
            return;
        }
    } else {
        // Missing is fine; what cannot be removed the create below refuses
        // or empties (it is not a complete save).
        remove_file(rb_file);
    }
    // 2. From here the primary is not a complete save until step 7 succeeds.
    store.primary_complete = false;
    if (file_op_allowed(file_op::save_create))
        set_buffer(plat::file_open_regular(rb_file, plat::file_mode::create, nullptr));
    if (retain_buffer == nullptr) {
        fail_save(save_failure::create);
        return;
    }
    // 3.
    uint8_t sizes[8];
    put_u32(sizes, retain_info.retain_size);
    put_u32(sizes + 4, retain_info.hash_size);
    if (!save_write(sizes, sizeof sizes) ||
        (retain_info.hash_size > 0 && !save_write(retain_info.hash, retain_info.hash_size)))
        fail_save(save_failure::write);
}

int finish_save() {
    if (retain_buffer != nullptr) {
        if (!store.save_failed && store.save_written != retain_info.retain_size)
            fail_save(save_failure::incomplete);
        // 5.
        if (!store.save_failed) {
            uint8_t crc[4];
            put_u32(crc, retain_crc);
            if (!save_write(crc, sizeof crc)) fail_save(save_failure::write);
        }
        // 6.
        if (!store.save_failed && !(file_op_allowed(file_op::save_flush) && std::fflush(retain_buffer) == 0))
            fail_save(save_failure::flush);
        // 7. Always closed; an injected failure still releases the stream.
        const bool close_allowed = file_op_allowed(file_op::save_close);
        const bool closed = std::fclose(retain_buffer) == 0;
        set_buffer(nullptr);
        if (!(close_allowed && closed)) fail_save(save_failure::close);
        if (!store.save_failed) {
            store.primary_complete = true;
            store.failure_reported = false;
        }
    }
    const int result = store.save_failed ? EOF : 0;
    store.save_failed = false;
    store.save_written = 0;
    store.save_owner.store(std::thread::id(), std::memory_order_relaxed);
    release(file_use::free);
    return result;
}

// ---- time -------------------------------------------------------------------------------

// The TIME difference a - b with the strict normalisation of TIME arithmetic.
IEC_TIME time_difference(IEC_TIME a, IEC_TIME b) {
    constexpr int32_t billion = 1000000000;
    auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
    int32_t s = wrap(int64_t{a.tv_sec} - b.tv_sec);
    int32_t n = wrap(int64_t{a.tv_nsec} - b.tv_nsec);
    if (n < -billion || (s > 0 && n < 0)) {
        s = wrap(int64_t{s} - 1);
        n = wrap(int64_t{n} + billion);
    }
    if (n > billion || (s < 0 && n > 0)) {
        s = wrap(int64_t{s} + 1);
        n = wrap(int64_t{n} - billion);
    }
    return IEC_TIME{s, n};
}

// Back to the state at load (tests): closes what the store opened.
void reset_store() {
    const file_use use = store.use.load(std::memory_order_acquire);
    if ((use == file_use::checked || use == file_use::saving) && retain_buffer != nullptr) std::fclose(retain_buffer);
    set_buffer(nullptr);
    store.retained_size = 0;
    store.retained_area = nullptr;
    store.last_save = IEC_TIME{0, 0};
    store.primary_complete = false;
    store.failure_reported = false;
    store.save_put_off = false;
    store.save_failed = false;
    store.save_written = 0;
    store.save_owner.store(std::thread::id(), std::memory_order_relaxed);
    clear_injected_failures();
    store.observer.store(nullptr, std::memory_order_release);
    release(file_use::free);
}

}  // namespace

extern "C" {

uint32_t GenerateCRC32Sum(const void *buf, uint32_t len, uint32_t init) {
    const auto *p = static_cast<const uint8_t *>(buf);
    uint32_t crc = ~init;
    if (p == nullptr) len = 0;
    for (uint32_t i = 0; i < len; ++i) crc = crc32_table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

int GetRetainSize(void) {
    const int size = static_cast<int>(store.retained_size);
    // Flushed at once, not when the buffer fills: a pipe reader sees it with
    // the start, and a crash does not take it with it.
    plc::diagnostics::reportf(plc::diagnostics::sink::standard_output, 0, "Retain size %d \n", size);
    return size;
}

void InitRetain(void) {
    const auto size = static_cast<uint32_t>(GetRetainSize());

    // The new hash, built before the file is taken.
    uint8_t *hash = nullptr;
    uint32_t hash_size = 0;
    if (const char *id = PLC_ID) {
        hash_size = static_cast<uint32_t>(std::strlen(id) / 2);
        if (hash_size > 0) {
            hash = static_cast<uint8_t *>(plat::mem_alloc(hash_size));
            // Without memory for the hash the identifier counts as empty:
            // files written under a non-empty identifier are then rejected.
            if (hash != nullptr) hash_identifier(id, hash_size, hash);
        }
    }

    const file_use was = take_waiting();
    uint8_t *old = retain_info.hash;  // a start without its cleanup leaks nothing
    retain_info.retain_size = size;
    set_identifier(hash, hash_size);
    store.failure_reported = false;
    release(was);
    plat::mem_free(old);
}

void CleanupRetain(void) {
    close_checked_file(take_waiting());
    if (store.save_put_off && retain_info.retain_size > 0) {
        // The final cycle could not save: it is made here, the scan thread
        // having ended.
        release(file_use::saving);
        begin_save();
        plc::retain::save_values();
        finish_save();
        take_waiting();
    }
    store.save_put_off = false;
    uint8_t *old = retain_info.hash;
    set_identifier(nullptr, 0);
    release(file_use::free);
    plat::mem_free(old);
}

int CheckFileCRC(FILE *file_buffer) {
    if (file_buffer == nullptr) return 0;
    // A host's own stream is read to its end, whatever its length.
    if (file_buffer != store.own_file.load(std::memory_order_relaxed)) return crc_to_end(file_buffer) ? 1 : 0;
    // The store's own file, opened by name: read no further than a valid
    // file reaches, and only while no save or other call holds it.
    file_use was;
    if (!take_for_host(&was)) return 0;
    const bool ok = retain_buffer == file_buffer && crc_within(file_buffer, valid_length());
    release(was);
    return ok ? 1 : 0;
}

int CheckFilehash(void) {
    file_use was;
    if (!take_for_host(&was)) return 0;
    const bool ok = retain_buffer != nullptr && hash_matches(retain_buffer);
    release(was);
    return ok ? 1 : 0;
}

int CheckRetainFile(const char *file) {
    if (file == nullptr) return 0;
    file_use was;
    if (!take_for_host(&was)) return 0;  // a save is open: refused, the save untouched
    close_checked_file(was);
    set_buffer(open_valid(file));
    const bool ok = retain_buffer != nullptr;
    release(ok ? file_use::checked : file_use::free);
    return ok ? 1 : 0;
}

int CheckRetainBuffer(void) {
    const file_use was = take_waiting();
    close_checked_file(was);
    set_buffer(nullptr);
    int result = 1;
    if (retain_info.retain_size != 0) {
        set_buffer(open_valid(rb_file));
        store.primary_complete = retain_buffer != nullptr;
        if (retain_buffer == nullptr) set_buffer(open_valid(rb_file_bckp));
        result = retain_buffer != nullptr ? 1 : 0;
    }
    release(retain_buffer != nullptr ? file_use::checked : file_use::free);
    return result;
}

int RetainSaveNeeded(void) {
    if (retain_info.retain_size == 0) return 0;
    IEC_TIME now = {0, 0};
    PLC_GetTime(&now);
    const IEC_TIME d = time_difference(now, store.last_save);
    const double elapsed = d.tv_sec + d.tv_nsec * 0.000000001;
    if (elapsed > 1.0 || plc::shutting_down() != 0) {
        store.last_save = now;
        return 1;
    }
    return 0;
}

void InValidateRetainBuffer(void) {
    if (retain_info.retain_size == 0) return;
    file_use was;
    if (!try_take(file_use::saving, &was)) {
        // Another thread's check holds the file. The save stays due for the
        // next cycle; in the final cycle there is none, so the stop makes it.
        if (plc::shutting_down() != 0) store.save_put_off = true;
        return;
    }
    if (RetainSaveNeeded() == 0) {
        release(was);
        return;
    }
    // The file that the start's check accepted is still open for reading
    // when nothing has closed it: release it before its name is reused.
    close_checked_file(was);
    begin_save();
}

void Retain(uint32_t offset, uint32_t count, void *p) {
    if (count == 0 || !owns_save()) return;
    if (retain_buffer == nullptr || store.save_failed) return;
    // Only a save that covers the data from 0 upwards without gap passes
    // the check: anything else cannot complete.
    if (p == nullptr || offset != store.save_written || !within_data(offset, count)) {
        fail_save(save_failure::incomplete);
        return;
    }
    retain_crc = GenerateCRC32Sum(p, count, retain_crc);
    // The file position is where the previous write ended: offset follows it.
    if (!save_write(p, count)) {
        fail_save(save_failure::write);
        return;
    }
    store.save_written += count;
}

void Remind(uint32_t offset, uint32_t count, void *p) {
    if (count == 0 || p == nullptr || !within_data(offset, count)) return;
    file_use was;
    if (!take_for_host(&was)) return;
    if (retain_buffer != nullptr) read_data(offset, count, p);
    release(was);
}

int ValidateRetainBuffer(void) {
    const file_use use = store.use.load(std::memory_order_acquire);
    if (use == file_use::saving) return owns_save() ? finish_save() : 0;
    if (use != file_use::checked) return 0;
    file_use was;
    if (!try_take(file_use::busy, &was)) return 0;
    const int result = close_checked_file(was);
    release(was == file_use::checked ? file_use::free : was);
    return result;
}

}  // extern "C"

namespace plc::retain {

void restore_values() {
    const file_use was = take_waiting();
    if (store.retained_area != nullptr && retain_info.retain_size > 0 && retain_buffer != nullptr)
        read_data(0, retain_info.retain_size, store.retained_area);
    close_checked_file(was);
    release(was == file_use::checked ? file_use::free : was);
}

bool cycle_has_work() {
    return retain_info.retain_size != 0 || store.use.load(std::memory_order_relaxed) != file_use::free;
}

void save_values() {
    if (store.retained_area != nullptr && retain_info.retain_size > 0)
        Retain(0, retain_info.retain_size, store.retained_area);
}

namespace testing {

void set_retained(void *area, uint32_t size) {
    store.retained_area = size > 0 ? area : nullptr;
    store.retained_size = size;
}

void reset() { reset_store(); }

void fail_nth(file_op which, int nth, int error_code) {
    store.failures.add(static_cast<int>(which), nth, error_code);
}

void clear_failures() { clear_injected_failures(); }

void set_file_op_observer(file_op_observer fn) { store.observer.store(fn, std::memory_order_release); }

}  // namespace testing
}  // namespace plc::retain
