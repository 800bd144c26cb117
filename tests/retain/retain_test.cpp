// The retain store, given retained memory through its test seam. Every test
// runs in a fresh temporary directory (the store's files live in the current
// directory) on a simulated wall clock.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "runtime/retain.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t residue = 0x2144DF1C;

uint32_t zlib_crc(const bytes &b) {
    return static_cast<uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

void append_u32(bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The simulated wall clock, in milliseconds since 1970.
std::atomic<int64_t> clock_ms{1700000000000};
plat::wall_time simulated_clock() {
    const int64_t ms = clock_ms.load();
    return plat::wall_time{static_cast<int32_t>(ms / 1000), static_cast<uint16_t>(ms % 1000), 0, 0};
}

void set_shutdown(int value) { std::atomic_ref<int>(PLC_shutdown).store(value); }

bytes read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_file(const fs::path &p, const bytes &b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A valid store file as the format describes it, built independently.
bytes store_file(const bytes &hash, const bytes &data) {
    bytes b;
    append_u32(b, static_cast<uint32_t>(data.size()));
    append_u32(b, static_cast<uint32_t>(hash.size()));
    b.insert(b.end(), hash.begin(), hash.end());
    b.insert(b.end(), data.begin(), data.end());
    append_u32(b, zlib_crc(b));
    return b;
}

class RetainStore : public testing::Test {
protected:
    void SetUp() override {
        saved_dir_ = fs::current_path();
        dir_ = fs::temp_directory_path() /
               ("plc_retain_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
        plat::testing::set_wall_clock(simulated_clock);
        plc::retain::testing::reset();
        saved_id_ = PLC_ID;
        set_id("0A1b");
        area_ = {1, 2, 3, 4};
    }
    void TearDown() override {
        ValidateRetainBuffer();
        CleanupRetain();
        plc::retain::testing::reset();
        PLC_ID = saved_id_;
        set_shutdown(0);
        plat::testing::set_wall_clock(nullptr);
        fs::current_path(saved_dir_);
        fs::remove_all(dir_);
    }

    void set_id(const char *id) {
        if (id == nullptr) {
            PLC_ID = nullptr;
            return;
        }
        id_ = id;
        PLC_ID = id_.data();
    }
    // InitRetain with the area as retained memory (the seam), quietly.
    void init() {
        plc::retain::testing::set_retained(area_.data(), static_cast<uint32_t>(area_.size()));
        testing::internal::CaptureStdout();
        InitRetain();
        testing::internal::GetCapturedStdout();
    }
    // One whole save, as a publication step makes it, more than 1 s after
    // the last.
    void save() {
        clock_ms += 1001;
        InValidateRetainBuffer();
        plc::retain::save_values();
        ValidateRetainBuffer();
    }
    static bool accepted(const char *name) {
        const int ok = CheckRetainFile(name);
        ValidateRetainBuffer();  // closes what the check left open
        return ok == 1;
    }
    // The values a start would read back, or nullopt for invalid memory.
    std::optional<bytes> start() {
        init();
        if (CheckRetainBuffer() != 1) return std::nullopt;
        bytes out(area_.size(), 0xEE);
        Remind(0, static_cast<uint32_t>(out.size()), out.data());
        plc::retain::restore_values();
        EXPECT_EQ(retain_buffer, nullptr) << "the check's file is closed once read";
        return out;
    }

    fs::path saved_dir_, dir_;
    std::string id_;
    char *saved_id_ = nullptr;
    bytes area_;
    const bytes hash_ = {0x0A, 0x1B};
};

// ---- CRC-32 ----------------------------------------------------------------------

TEST(RetainCrc, MatchesAnIndependentCrc32AndChains) {
    bytes big(3000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + 7);
    const std::string check = "123456789";
    const std::vector<bytes> inputs = {{}, {0}, {0xFF}, bytes(check.begin(), check.end()), big};
    for (const bytes &in : inputs) {
        SCOPED_TRACE(in.size());
        const uint32_t crc = GenerateCRC32Sum(in.data(), static_cast<uint32_t>(in.size()), 0);
        EXPECT_EQ(crc, zlib_crc(in));
        // Continued over two halves, it gives the CRC of the whole.
        const uint32_t half = static_cast<uint32_t>(in.size() / 2);
        const uint32_t first = GenerateCRC32Sum(in.data(), half, 0);
        EXPECT_EQ(GenerateCRC32Sum(in.data() + half, static_cast<uint32_t>(in.size()) - half, first), crc);
        // Followed by its own CRC, low byte first, any data has the residue.
        bytes with_crc = in;
        append_u32(with_crc, crc);
        EXPECT_EQ(GenerateCRC32Sum(with_crc.data(), static_cast<uint32_t>(with_crc.size()), 0), residue);
    }
    EXPECT_EQ(GenerateCRC32Sum(check.data(), 9, 0), 0xCBF43926u);
}

// ---- the identifier hash and the header --------------------------------------------

TEST_F(RetainStore, IdentifierHashFromPlcId) {
    struct id_case {
        const char *id;
        bytes hash;
    };
    const id_case cases[] = {
        {"0A1b", {0x0A, 0x1B}}, {"ABC", {0xAB}},          {nullptr, {}},
        {"", {}},               {"zz12", {0x00, 0x12}},   {"ffee0102", {0xFF, 0xEE, 0x01, 0x02}},
    };
    for (const id_case &c : cases) {
        SCOPED_TRACE(c.id != nullptr ? c.id : "(null)");
        set_id(c.id);
        init();
        ASSERT_EQ(retain_info.hash_size, c.hash.size());
        EXPECT_EQ(retain_info.header_offset, c.hash.size() + 8);
        EXPECT_EQ(retain_info.retain_size, area_.size());
        EXPECT_EQ(bytes(retain_info.hash, retain_info.hash + retain_info.hash_size), c.hash);
        bytes header;
        append_u32(header, 4);
        append_u32(header, static_cast<uint32_t>(c.hash.size()));
        header.insert(header.end(), c.hash.begin(), c.hash.end());
        EXPECT_EQ(retain_info.header_crc, zlib_crc(header));
        CleanupRetain();
    }
}

TEST_F(RetainStore, RetainSizeIsPrintedAndReturned) {
    plc::retain::testing::reset();
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetRetainSize(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Retain size 0 \n");
    plc::retain::testing::set_retained(nullptr, 12);
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetRetainSize(), 12);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Retain size 12 \n");
}

// ---- saving and checking ----------------------------------------------------------------

TEST_F(RetainStore, SaveWritesTheFileFormatAndKeepsThePreviousGeneration) {
    init();
    ASSERT_EQ(CheckRetainBuffer(), 0) << "no file yet";
    save();
    const bytes first = store_file(hash_, area_);
    EXPECT_EQ(read_file(rb_file), first);
    EXPECT_FALSE(fs::exists(rb_file_bckp));

    area_ = {9, 8, 7, 6};
    save();
    EXPECT_EQ(read_file(rb_file), store_file(hash_, area_));
    EXPECT_EQ(read_file(rb_file_bckp), first);

    // The backup is always the last complete save, also where rename does
    // not replace an existing file.
    area_ = {5, 5, 5, 5};
    save();
    EXPECT_EQ(read_file(rb_file_bckp), store_file(hash_, {9, 8, 7, 6}));
    EXPECT_EQ(start(), area_);
}

TEST_F(RetainStore, EverySingleByteChangeOrCutIsRejected) {
    init();
    save();
    const bytes valid = read_file(rb_file);
    ASSERT_TRUE(accepted(rb_file));
    for (size_t i = 0; i < valid.size(); ++i) {
        for (uint8_t mask : {0x01, 0x80, 0xFF}) {
            bytes changed = valid;
            changed[i] ^= mask;
            write_file(rb_file, changed);
            EXPECT_FALSE(accepted(rb_file)) << "byte " << i << " ^ " << int(mask);
        }
    }
    for (size_t n = 0; n < valid.size(); ++n) {
        write_file(rb_file, bytes(valid.begin(), valid.begin() + static_cast<long>(n)));
        EXPECT_FALSE(accepted(rb_file)) << "cut to " << n << " bytes";
    }
}

TEST_F(RetainStore, FileOfAnotherIdentifierIsRejected) {
    init();
    save();
    struct id_case {
        const char *id;
        bool accepted;
    };
    const id_case cases[] = {{"0a1B", true}, {"0A1b7", true}, {"0A1c", false}, {"0A1b00", false},
                             {"0A", false},  {nullptr, false}};
    for (const id_case &c : cases) {
        SCOPED_TRACE(c.id != nullptr ? c.id : "(null)");
        set_id(c.id);
        init();
        EXPECT_EQ(accepted(rb_file), c.accepted);
    }
}

TEST_F(RetainStore, BackupIsUsedWhenThePrimaryFails) {
    write_file(rb_file_bckp, store_file(hash_, {5, 6, 7, 8}));
    write_file(rb_file, bytes{1, 2, 3});
    EXPECT_EQ(start(), (bytes{5, 6, 7, 8}));
    fs::remove(rb_file);
    EXPECT_EQ(start(), (bytes{5, 6, 7, 8}));

    write_file(rb_file_bckp, bytes{});
    EXPECT_EQ(start(), std::nullopt);
    bytes untouched = {4, 4, 4, 4};
    Remind(0, 4, untouched.data());
    EXPECT_EQ(untouched, (bytes{4, 4, 4, 4})) << "without a file Remind reads nothing";
}

TEST_F(RetainStore, InvalidMemoryAtStartIsLogged) {
    write_file(rb_file, bytes{1, 2, 3});
    plc::retain::testing::set_retained(area_.data(), 4);
    const uint32_t before = GetLogCount(1);
    testing::internal::CaptureStdout();
    __init_debug();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(GetLogCount(1), before + 1);
    char text[64] = {};
    uint32_t tick, sec, nsec;
    EXPECT_EQ(GetLogMessage(1, before, text, sizeof text, &tick, &sec, &nsec), 38u);
    EXPECT_STREQ(text, "RETAIN memory invalid - defaults used");
    EXPECT_EQ(area_, (bytes{1, 2, 3, 4})) << "defaults kept";
}

// A start found the primary invalid and the backup valid: the first save
// removes that primary instead of renaming it over the backup, so a save cut
// short then, or the next one, still leaves a valid file.
TEST_F(RetainStore, InvalidPrimaryNeverReplacesAValidBackup) {
    const bytes backup = store_file(hash_, {5, 6, 7, 8});
    for (int interrupted_save : {1, 2}) {
        SCOPED_TRACE(interrupted_save);
        write_file(rb_file_bckp, backup);
        write_file(rb_file, bytes{0xBA, 0xD0});
        ASSERT_EQ(start(), (bytes{5, 6, 7, 8}));
        area_ = {1, 1, 1, 1};
        for (int n = 1; n <= interrupted_save; ++n) {
            clock_ms += 1001;
            InValidateRetainBuffer();
            if (n == 1) {
                EXPECT_EQ(read_file(rb_file_bckp), backup) << "the valid backup stays";
            }
            if (n == interrupted_save) {
                // Cut short: the process ends before the checksum.
                plc::retain::save_values();
                std::fclose(retain_buffer);
                retain_buffer = nullptr;
            } else {
                plc::retain::save_values();
                ValidateRetainBuffer();
            }
        }
        const bytes expected = interrupted_save == 1 ? bytes{5, 6, 7, 8} : bytes{1, 1, 1, 1};
        EXPECT_EQ(start(), expected);
        area_ = {1, 2, 3, 4};
        fs::remove(rb_file);
        fs::remove(rb_file_bckp);
    }
}

// A save cut short at any length leaves a primary that fails its check, and
// the next start takes the generation before it from the backup.
TEST_F(RetainStore, SaveCutShortFallsBackToTheBackup) {
    init();
    save();
    area_ = {2, 2, 2, 2};
    save();
    const bytes complete = store_file(hash_, {3, 3, 3, 3});
    for (size_t n = 0; n < complete.size(); ++n) {
        SCOPED_TRACE(n);
        write_file(rb_file_bckp, store_file(hash_, {2, 2, 2, 2}));
        write_file(rb_file, bytes(complete.begin(), complete.begin() + static_cast<long>(n)));
        EXPECT_EQ(start(), (bytes{2, 2, 2, 2}));
    }
}

#ifndef _WIN32
size_t open_files() {
    size_t n = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST_F(RetainStore, FileLeftOpenByACheckIsClosedBeforeTheFirstSave) {
    if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc";
    init();
    save();
    const size_t before = open_files();
    init();
    ASSERT_EQ(CheckRetainBuffer(), 1);
    ASSERT_NE(retain_buffer, nullptr) << "the check leaves the file open for Remind";
    const bytes saved = read_file(rb_file);
    save();
    EXPECT_EQ(read_file(rb_file_bckp), saved);
    EXPECT_EQ(open_files(), before) << "the checked file was released";
    EXPECT_EQ(start(), area_);
}

TEST_F(RetainStore, FailedCreationIsReportedAndSavesNothing) {
    init();
    fs::create_directory(rb_file);  // cannot be created as a file,
    fs::create_directories(fs::path(rb_file_bckp) / "x");  // nor renamed away
    clock_ms += 1001;
    testing::internal::CaptureStderr();
    InValidateRetainBuffer();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create retain file : retain_buffer_file\n");
    EXPECT_EQ(retain_buffer, nullptr);
    plc::retain::save_values();
    EXPECT_EQ(ValidateRetainBuffer(), 0);
}
#endif

// ---- when a save is due ----------------------------------------------------------------

TEST_F(RetainStore, SaveIsDueOnlyMoreThanOneSecondAfterTheLastOrAtShutdown) {
    init();
    EXPECT_EQ(RetainSaveNeeded(), 1) << "the first decision after load";
    const int64_t last = clock_ms.load();
    struct step {
        int64_t at_ms;  // relative to the last save
        int due;
    };
    const step steps[] = {{0, 0}, {999, 0}, {1000, 0}, {1001, 1}};
    for (const step &s : steps) {
        clock_ms = last + s.at_ms;
        EXPECT_EQ(RetainSaveNeeded(), s.due) << s.at_ms << " ms";
    }
    // A clock that steps back waits until it passes the last save by 1 s.
    const int64_t saved_at = clock_ms.load();
    clock_ms = saved_at - 5000;
    EXPECT_EQ(RetainSaveNeeded(), 0);
    clock_ms = saved_at + 1000;
    EXPECT_EQ(RetainSaveNeeded(), 0);
    set_shutdown(1);
    EXPECT_EQ(RetainSaveNeeded(), 1) << "shutdown saves whatever the time";
    EXPECT_EQ(RetainSaveNeeded(), 1);
}

TEST_F(RetainStore, FinalCycleSavesEvenWithinASecond) {
    init();
    save();
    area_ = {7, 7, 7, 7};
    clock_ms += 10;
    InValidateRetainBuffer();
    plc::retain::save_values();
    ValidateRetainBuffer();
    EXPECT_EQ(read_file(rb_file), store_file(hash_, {1, 2, 3, 4})) << "not due yet";
    set_shutdown(1);
    InValidateRetainBuffer();
    plc::retain::save_values();
    ValidateRetainBuffer();
    EXPECT_EQ(read_file(rb_file), store_file(hash_, {7, 7, 7, 7}));
}

// ---- the application: no retained memory -------------------------------------------

TEST_F(RetainStore, WithoutRetainedMemoryNoFileIsEverTouched) {
    plc::retain::testing::reset();
    const bytes content = {1, 2, 3};
    write_file(rb_file, content);
    const auto stamp = fs::last_write_time(rb_file);
    testing::internal::CaptureStdout();
    __init_debug();  // InitRetain and CheckRetainBuffer
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Retain size 0 \n");
    EXPECT_EQ(retain_buffer, nullptr);
    EXPECT_EQ(CheckRetainBuffer(), 1);
    EXPECT_EQ(RetainSaveNeeded(), 0);
    for (int i = 0; i < 5; ++i) {
        clock_ms += 1500;
        __publish_debug();
    }
    set_shutdown(1);
    EXPECT_EQ(RetainSaveNeeded(), 0);
    __publish_debug();
    __cleanup_debug();
    EXPECT_EQ(read_file(rb_file), content);
    EXPECT_EQ(fs::last_write_time(rb_file), stamp);
    EXPECT_FALSE(fs::exists(rb_file_bckp));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
