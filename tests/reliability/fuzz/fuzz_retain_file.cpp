// fuzz_retain_file.cpp - arbitrary bytes as the retain file, through
// CheckRetainFile, with and without PLC_ID. The input chooses the
// identifier (hexadecimal digits and a non-digit), the retained size, and
// whether the file is taken as given or built as a valid store file and
// then damaged (a byte changed, cut, lengthened, or other sizes in the
// header with the checksum made to fit). The check must accept exactly the
// files that the format makes valid: the stored sizes are the current ones,
// the length is header, data and checksum, the hash matches and the CRC-32
// holds; an accepted file must give back its data through the restore, and
// a refused one must leave no file open.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conveyor_plc.h"
#include "fuzz_input.h"
#include "runtime/retain.h"

namespace {

using bytes = std::vector<uint8_t>;
// The file, by its full path in a scratch folder: the target never changes
// directory, so that the seed and corpus paths that libFuzzer or the
// replaying runner were given, relative ones too, stay valid.
std::string file_name;
constexpr char alphabet[] = "0123456789abcdefABCDEFg";

uint32_t crc32_of(const bytes &b) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : b) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_u32(bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const bytes &b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}
void append_crc(bytes &b) {
    const uint32_t crc = crc32_of(b);
    b.resize(b.size() + 4);
    put_u32(b, b.size() - 4, crc);
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each pair read as "%02X" reads it: up to two digits, nothing converted
// gives 0; an odd last character is ignored.
bytes expected_hash(const std::string &id) {
    bytes h(id.size() / 2);
    for (size_t i = 0; i < h.size(); ++i) {
        const int a = hex(id[2 * i]), b = hex(id[2 * i + 1]);
        h[i] = static_cast<uint8_t>(a < 0 ? 0 : b < 0 ? a : a * 16 + b);
    }
    return h;
}

bool valid(const bytes &f, uint32_t retained, const bytes &hash) {
    const size_t n = hash.size();
    if (f.size() != 8 + n + retained + 4) return false;
    if (get_u32(f, 0) != retained || get_u32(f, 4) != n) return false;
    if (n != 0 && std::memcmp(f.data() + 8, hash.data(), n) != 0) return false;
    const bytes body(f.begin(), f.end() - 4);
    return crc32_of(body) == get_u32(f, f.size() - 4);
}

bool write_file(const bytes &b) {
    std::FILE *f = std::fopen(file_name.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = b.empty() || std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

void make_scratch_dir() {
    char dir[] = "/tmp/fuzz_retain_XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    file_name = std::string(dir) + "/retain_buffer_file";
    // GetRetainSize prints a line at every InitRetain.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

uint8_t area[256];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = (make_scratch_dir(), true);
    (void)once;
    fuzz::input in(data, size);
    const uint8_t mode = in.u8();
    const bool with_id = (mode & 1) != 0;
    const uint32_t retained = in.u8() % 64;
    std::string id;
    for (uint32_t i = 0, n = in.u8() % 40; i < n; ++i) id += alphabet[in.u8() % (sizeof alphabet - 1)];
    const bytes hash = with_id ? expected_hash(id) : bytes{};

    bytes file;
    switch ((mode >> 1) % 4) {
        case 0: {  // the rest as it is
            size_t n = 0;
            const uint8_t *rest = in.rest(&n);
            file.assign(rest, rest + n);
            break;
        }
        default: {  // a valid file, then damaged
            file.resize(8);
            put_u32(file, 0, retained);
            put_u32(file, 4, static_cast<uint32_t>(hash.size()));
            file.insert(file.end(), hash.begin(), hash.end());
            for (uint32_t i = 0; i < retained; ++i) file.push_back(in.u8());
            const uint8_t how = in.u8();
            if ((mode >> 1) % 4 == 2) {  // other sizes in the header, checksum made to fit
                put_u32(file, (how & 1) ? 0 : 4, in.u32() % 300);
            }
            append_crc(file);
            const size_t at = file.empty() ? 0 : in.u16() % file.size();
            switch (how % 5) {
                case 0: break;
                case 1: file[at] = static_cast<uint8_t>(file[at] ^ (1 + in.u8() % 255)); break;
                case 2: file.resize(at); break;
                case 3: file.resize(file.size() + 1 + in.u8() % 16, in.u8()); break;
                default: break;
            }
            break;
        }
    }
    if (!write_file(file)) std::abort();

    plc::retain::testing::reset();
    plc::retain::testing::set_retained(retained > 0 ? area : nullptr, retained);
    char *saved_id = PLC_ID;
    PLC_ID = with_id ? id.data() : nullptr;
    InitRetain();
    FUZZ_CHECK(retain_info.hash_size == hash.size());
    FUZZ_CHECK(hash.empty() || std::memcmp(retain_info.hash, hash.data(), hash.size()) == 0);

    const bool want = valid(file, retained, hash);
    const int got = CheckRetainFile(file_name.c_str());
    FUZZ_CHECK(got == (want ? 1 : 0));
    if (got == 1) {
        FUZZ_CHECK(retain_buffer != nullptr);
        std::memset(area, 0xA5, sizeof area);
        plc::retain::restore_values();
        FUZZ_CHECK(retained == 0 || std::memcmp(area, file.data() + 8 + hash.size(), retained) == 0);
    }
    FUZZ_CHECK(retain_buffer == nullptr);
    CleanupRetain();
    PLC_ID = saved_id;
    plc::retain::testing::reset();
    return 0;
}
