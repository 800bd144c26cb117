// retain.cpp - the retained-memory store: the file "retain_buffer_file" with
// its previous generation "retain_buffer_file.bak", both in the current
// directory.
//
// File layout (little-endian): retained size (4), hash size N (4), the
// identifier hash (N bytes, from PLC_ID), the retained data, and the CRC-32
// of every byte before it. A file is valid when the CRC-32 of all its bytes
// is the residue 0x2144DF1C and its hash matches the current PLC_ID's.
//
// With a retained size of 0 (this application) the store is dormant: no
// check opens a file and no save is ever due, so no file is created, opened,
// renamed, read or written.
//
// Every function runs on the thread that starts the runtime (before the scan
// thread exists), on the scan thread, or on the thread that stops it (after
// the scan thread ended); thread creation and join order them, no lock.
#include "runtime/retain.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "runtime/plc_runtime.h"

extern "C" {
retain_info_t retain_info;
FILE *retain_buffer;
uint32_t retain_crc;
const char rb_file[] = "retain_buffer_file";
const char rb_file_bckp[] = "retain_buffer_file.bak";
}

namespace {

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

// What the retained memory is. The application declares no retained
// variables; tests give the store some through the seam.
uint32_t retained_size_config = 0;
void *retained_area = nullptr;

// Wall-clock time of the last decision that a save was due; zero at load.
IEC_TIME last_save = {0, 0};

// The start found the primary file invalid and the backup valid: the first
// save must not rename that invalid primary over the only valid file, so it
// removes the primary instead and keeps the backup.
bool keep_backup = false;

// retain_buffer is a file that a successful check opened for reading (not a
// save in progress): it is closed, never written, before a save begins.
bool buffer_from_check = false;

void put_u32(uint8_t *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

void write_u32(FILE *f, uint32_t v) {
    uint8_t bytes[4];
    put_u32(bytes, v);
    std::fwrite(bytes, 1, sizeof bytes, f);
}

bool read_u32(FILE *f, uint32_t *v) {
    uint8_t bytes[4];
    if (std::fread(bytes, 1, sizeof bytes, f) != sizeof bytes) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return true;
}

void close_buffer() {
    if (retain_buffer != nullptr) std::fclose(retain_buffer);
    retain_buffer = nullptr;
    buffer_from_check = false;
}

bool primary_exists() {
    FILE *f = std::fopen(rb_file, "rb");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

// The primary becomes the backup. Where the C library's rename does not
// replace an existing file (Windows), the older backup is removed first, so
// that the backup always holds the last complete save; with no primary the
// backup is left alone.
void rename_over_backup() {
    if (std::rename(rb_file, rb_file_bckp) == 0) return;
    if (!primary_exists()) return;
    std::remove(rb_file_bckp);
    std::rename(rb_file, rb_file_bckp);
}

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
    const int size = static_cast<int>(retained_size_config);
    std::printf("Retain size %d \n", size);
    return size;
}

void InitRetain(void) {
    retain_info.retain_size = static_cast<uint32_t>(GetRetainSize());

    // A block left by a start without its cleanup is not leaked.
    plat::mem_free(retain_info.hash);
    retain_info.hash = nullptr;
    retain_info.hash_size = 0;

    const char *id = PLC_ID;
    if (id != nullptr) {
        const uint32_t hash_size = static_cast<uint32_t>(std::strlen(id) / 2);
        if (hash_size > 0) {
            auto *hash = static_cast<uint8_t *>(plat::mem_alloc(hash_size));
            if (hash != nullptr) {
                for (uint32_t i = 0; i < hash_size; ++i) {
                    // At most two hexadecimal digits; a pair that converts
                    // nothing gives 0, an odd last character is ignored.
                    unsigned int byte = 0;
                    std::sscanf(id + 2 * i, "%02X", &byte);
                    hash[i] = static_cast<uint8_t>(byte);
                }
                retain_info.hash = hash;
                retain_info.hash_size = hash_size;
            }
            // Without memory for the hash the identifier counts as empty:
            // files written under a non-empty identifier are then rejected.
        }
    }
    retain_info.header_offset = retain_info.hash_size + 8;

    uint8_t sizes[8];
    put_u32(sizes, retain_info.retain_size);
    put_u32(sizes + 4, retain_info.hash_size);
    uint32_t crc = GenerateCRC32Sum(sizes, sizeof sizes, 0);
    retain_info.header_crc = GenerateCRC32Sum(retain_info.hash, retain_info.hash_size, crc);
}

void CleanupRetain(void) {
    plat::mem_free(retain_info.hash);
    retain_info.hash = nullptr;
}

int CheckFileCRC(FILE *file_buffer) {
    if (file_buffer == nullptr) return 0;
    uint32_t crc = 0;
    uint8_t chunk[256];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file_buffer);
        crc = GenerateCRC32Sum(chunk, static_cast<uint32_t>(n), crc);
        if (n < sizeof chunk) break;
    }
    if (std::ferror(file_buffer)) return 0;
    return crc == crc32_residue ? 1 : 0;
}

int CheckFilehash(void) {
    FILE *f = retain_buffer;
    if (f == nullptr) return 0;
    std::rewind(f);
    if (std::fseek(f, 4, SEEK_SET) != 0) return 0;
    uint32_t hash_size = 0;
    if (!read_u32(f, &hash_size)) return 0;
    if (hash_size != retain_info.hash_size) return 0;
    for (uint32_t i = 0; i < hash_size; ++i) {
        const int c = std::fgetc(f);
        if (c == EOF || static_cast<uint8_t>(c) != retain_info.hash[i]) return 0;
    }
    return 1;
}

int CheckRetainFile(const char *file) {
    if (file == nullptr) return 0;
    close_buffer();
    retain_buffer = std::fopen(file, "rb");
    if (retain_buffer == nullptr) return 0;
    if (CheckFileCRC(retain_buffer) == 1 && CheckFilehash() == 1) {
        buffer_from_check = true;
        return 1;
    }
    close_buffer();
    return 0;
}

int CheckRetainBuffer(void) {
    // A file still open from an earlier check is closed, not leaked.
    close_buffer();
    keep_backup = false;
    if (retain_info.retain_size == 0) return 1;
    if (CheckRetainFile(rb_file) == 1) return 1;
    if (CheckRetainFile(rb_file_bckp) == 1) {
        keep_backup = true;
        return 1;
    }
    return 0;
}

int RetainSaveNeeded(void) {
    if (retain_info.retain_size == 0) return 0;
    IEC_TIME now = {0, 0};
    PLC_GetTime(&now);
    const IEC_TIME d = time_difference(now, last_save);
    const double elapsed = d.tv_sec + d.tv_nsec * 0.000000001;
    if (elapsed > 1.0 || plc::shutting_down() != 0) {
        last_save = now;
        return 1;
    }
    return 0;
}

void InValidateRetainBuffer(void) {
    if (RetainSaveNeeded() == 0) return;
    // The file that the start's check accepted is still open for reading
    // when nothing has closed it: release it before its name is reused.
    close_buffer();
    if (keep_backup) {
        // The primary failed its check and the backup passed: renaming the
        // primary would put an invalid file in the backup's place.
        std::remove(rb_file);
        keep_backup = false;
    } else {
        rename_over_backup();
    }
    retain_crc = retain_info.header_crc;
    retain_buffer = std::fopen(rb_file, "wb+");
    if (retain_buffer == nullptr) {
        std::fprintf(stderr, "Failed to create retain file : %s\n", rb_file);
        return;
    }
    write_u32(retain_buffer, retain_info.retain_size);
    write_u32(retain_buffer, retain_info.hash_size);
    if (retain_info.hash_size > 0) std::fwrite(retain_info.hash, 1, retain_info.hash_size, retain_buffer);
}

void Retain(uint32_t offset, uint32_t count, void *p) {
    if (retain_buffer == nullptr) return;
    retain_crc = GenerateCRC32Sum(p, count, retain_crc);
    std::fseek(retain_buffer, static_cast<long>(retain_info.header_offset + offset), SEEK_SET);
    std::fwrite(p, 1, count, retain_buffer);
}

void Remind(uint32_t offset, uint32_t count, void *p) {
    if (retain_buffer == nullptr) return;
    std::fseek(retain_buffer, static_cast<long>(retain_info.header_offset + offset), SEEK_SET);
    std::fread(p, 1, count, retain_buffer);
}

int ValidateRetainBuffer(void) {
    if (retain_buffer == nullptr) return 0;
    if (!buffer_from_check) {
        std::fseek(retain_buffer, 0, SEEK_END);
        write_u32(retain_buffer, retain_crc);
        std::fflush(retain_buffer);
    }
    const int result = std::fclose(retain_buffer);
    retain_buffer = nullptr;
    buffer_from_check = false;
    return result;
}

}  // extern "C"

namespace plc::retain {

void restore_values() {
    if (retained_area != nullptr && retain_info.retain_size > 0)
        Remind(0, retain_info.retain_size, retained_area);
    if (buffer_from_check) close_buffer();
}

void save_values() {
    if (retained_area != nullptr && retain_info.retain_size > 0)
        Retain(0, retain_info.retain_size, retained_area);
}

namespace testing {

void set_retained(void *area, uint32_t size) {
    retained_area = size > 0 ? area : nullptr;
    retained_size_config = size;
}

void reset() {
    close_buffer();
    retained_area = nullptr;
    retained_size_config = 0;
    last_save = IEC_TIME{0, 0};
    keep_backup = false;
}

}  // namespace testing
}  // namespace plc::retain
