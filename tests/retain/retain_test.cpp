// The retain store, given retained memory through its test seam. Every test
// runs in a fresh temporary directory (the store's files live in the current
// directory) on a simulated wall clock.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "conveyor_plc.h"
#include "platform/platform.h"
#include "runtime/plc_runtime.h"
#include "runtime/retain.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using plc::retain::testing::fail_nth;
using plc::retain::testing::file_op;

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

// A clock on which any two readings are 600 ms apart: with the two readings
// of a scan cycle (its time stamp, the store's decision), every cycle saves.
plat::wall_time racing_clock() {
    const int64_t ms = clock_ms.fetch_add(600) + 600;
    return plat::wall_time{static_cast<int32_t>(ms / 1000), static_cast<uint16_t>(ms % 1000), 0, 0};
}

void set_shutdown(int value) { std::atomic_ref<int>(PLC_shutdown).store(value); }

// The store's messages of a failed save among the level-0 messages from
// number first on (other parts log there too, the scan's watchdog for one).
uint32_t save_failures_logged(uint32_t first) {
    uint32_t n = 0;
    for (uint32_t i = first; i < GetLogCount(0); ++i) {
        char text[128] = {};
        uint32_t tick, sec, nsec;
        GetLogMessage(0, i, text, sizeof text - 1, &tick, &sec, &nsec);
        if (std::strncmp(text, "RETAIN save failed", 18) == 0) ++n;
    }
    return n;
}

bytes read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_file(const fs::path &p, const bytes &b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A valid store file as the format describes it, built independently; the
// stored retained size may be given apart from the data's.
bytes store_file(const bytes &hash, const bytes &data, std::optional<uint32_t> stored = std::nullopt) {
    bytes b;
    append_u32(b, stored.value_or(static_cast<uint32_t>(data.size())));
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
    // the last: the result of ValidateRetainBuffer.
    int save() {
        clock_ms += 1001;
        InValidateRetainBuffer();
        plc::retain::save_values();
        return ValidateRetainBuffer();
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
            // Cut short: the checksum never reaches the file (the header is
            // written; of the writes to come, data and checksum, the second).
            if (n == interrupted_save) fail_nth(file_op::save_write, 2, EIO);
            plc::retain::save_values();
            ValidateRetainBuffer();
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

// The message comes once for a run of failed saves, not once per save.
TEST_F(RetainStore, FailedCreationIsReportedOnceAndSavesNothing) {
    init();
    // The primary cannot be created, twice (the system refuses it).
    plc::retain::testing::fail_nth(plc::retain::testing::file_op::save_create, 1, EACCES);
    plc::retain::testing::fail_nth(plc::retain::testing::file_op::save_create, 2, EACCES);
    const uint32_t logged = GetLogCount(0);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        clock_ms += 1001;
        testing::internal::CaptureStderr();
        InValidateRetainBuffer();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  attempt == 1 ? "Failed to create retain file : retain_buffer_file\n" : "");
        EXPECT_EQ(retain_buffer, nullptr);
        plc::retain::save_values();
        EXPECT_NE(ValidateRetainBuffer(), 0) << "a failed save is not reported as done";
        EXPECT_EQ(save_failures_logged(logged), 1u);
    }
    char text[80] = {};
    uint32_t tick, sec, nsec;
    GetLogMessage(0, logged, text, sizeof text, &tick, &sec, &nsec);
    EXPECT_STREQ(text, "RETAIN save failed: cannot create the retain file");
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

// ---- a file of another retained layout -------------------------------------------------

// A file is valid only for the retained size it was written for: the data of
// a 2-byte save never comes back as 4 bytes, two of them checksum.
TEST_F(RetainStore, FileOfAnotherRetainedSizeIsRejected) {
    area_ = {7, 8};
    init();
    ASSERT_EQ(save(), 0);
    area_ = {1, 2, 3, 4};
    EXPECT_EQ(start(), std::nullopt);
    write_file(rb_file_bckp, store_file(hash_, {5, 6, 7, 8}));
    EXPECT_EQ(start(), (bytes{5, 6, 7, 8})) << "the backup of the current size";

    // Every kind of mismatch between stored size, data and layout, each file
    // with a checksum that holds.
    struct form {
        const char *what;
        uint32_t stored;
        size_t data;
    };
    const form forms[] = {
        {"stored 4, 4 bytes", 4, 4},          {"stored 2, 2 bytes", 2, 2},
        {"stored 4, 2 bytes", 4, 2},          {"stored 2, 4 bytes", 2, 4},
        {"stored 4, 5 bytes", 4, 5},          {"stored 5, 5 bytes", 5, 5},
        {"stored 0, 4 bytes", 0, 4},          {"stored 0xFFFFFFFF, 4 bytes", 0xFFFFFFFFu, 4},
        {"stored 0xFFFFFFF8, 4 bytes", 0xFFFFFFF8u, 4},
    };
    init();
    for (const form &f : forms) {
        SCOPED_TRACE(f.what);
        write_file(rb_file, store_file(hash_, bytes(f.data, 0x33), f.stored));
        EXPECT_EQ(accepted(rb_file), f.stored == 4 && f.data == 4);
    }
}

// ---- a save that fails keeps the last complete save ------------------------------------

// A failure at any step of a save, twice in a row (a disk that stays full):
// each failed save says so, the backup keeps the last complete save, the
// failures are logged once, and once there is room again saves resume
// without losing that save.
TEST_F(RetainStore, TwoFailedSavesInARowKeepTheLastCompleteSave) {
    struct step {
        const char *what;
        file_op op;
        int nth;
        // The stream still reaches the file at the close (after a failed
        // flush), or the close fails after the flush: the file holds the
        // whole save and the start takes it, though the save counted as
        // failed.
        bool file_whole;
    };
    const step steps[] = {
        {"create", file_op::save_create, 1, false},  {"sizes", file_op::save_write, 1, false},
        {"hash", file_op::save_write, 2, false},     {"data", file_op::save_write, 3, false},
        {"checksum", file_op::save_write, 4, false}, {"flush", file_op::save_flush, 1, true},
        {"close", file_op::save_close, 1, true},
    };
    const bytes complete = {2, 2, 2, 2};
    for (const step &st : steps) {
        SCOPED_TRACE(st.what);
        fs::remove(rb_file);
        fs::remove(rb_file_bckp);
        init();
        ASSERT_EQ(CheckRetainBuffer(), 0);
        area_ = {1, 1, 1, 1};
        ASSERT_EQ(save(), 0);
        area_ = complete;
        ASSERT_EQ(save(), 0);
        const uint32_t logged = GetLogCount(0);
        for (uint8_t n = 3; n <= 4; ++n) {
            area_.assign(4, n);
            fail_nth(st.op, st.nth, ENOSPC);
            testing::internal::CaptureStderr();
            EXPECT_NE(save(), 0) << "save " << int(n);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(read_file(rb_file_bckp), store_file(hash_, complete)) << "save " << int(n);
        }
        EXPECT_EQ(save_failures_logged(logged), 1u) << "logged once";
        const bytes last = st.file_whole ? bytes{4, 4, 4, 4} : complete;
        EXPECT_EQ(start(), last);

        // Room again: the first save keeps the backup (the primary was not a
        // complete save) unless the start took the primary; the next moves
        // the completed one into the backup.
        area_ = {5, 5, 5, 5};
        EXPECT_EQ(save(), 0);
        EXPECT_EQ(read_file(rb_file_bckp), store_file(hash_, last));
        area_ = {6, 6, 6, 6};
        EXPECT_EQ(save(), 0);
        EXPECT_EQ(read_file(rb_file_bckp), store_file(hash_, {5, 5, 5, 5}));
        EXPECT_EQ(start(), (bytes{6, 6, 6, 6}));

        // A failure after a completed save is logged again.
        fail_nth(st.op, st.nth, ENOSPC);
        testing::internal::CaptureStderr();
        EXPECT_NE(save(), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(save_failures_logged(logged), 2u);
        plc::retain::testing::clear_failures();
    }
}

// Walks that do not cover the retained data from 0 upwards without gap,
// or that pass a null buffer: the save cannot complete, so it is a failed
// save and the backup keeps the last complete one.
TEST_F(RetainStore, SavesThatDoNotCoverTheDataKeepTheBackup) {
    struct piece {
        uint32_t offset, count;
        bool null;
    };
    struct walk {
        const char *what;
        std::vector<piece> pieces;
        bool completes;
    };
    const walk walks[] = {
        {"whole", {{0, 4, false}}, true},
        {"two halves", {{0, 2, false}, {2, 2, false}}, true},
        {"null buffer", {{0, 4, true}}, false},
        {"null second half", {{0, 2, false}, {2, 2, true}}, false},
        {"gap", {{0, 2, false}}, false},
        {"out of order", {{2, 2, false}, {0, 2, false}}, false},
        {"overlap", {{0, 3, false}, {2, 2, false}}, false},
        {"past the end", {{0, 4, false}, {4, 2, false}}, false},
        {"offset overflow", {{0, 4, false}, {0xFFFFFFFEu, 4, false}}, false},
    };
    const bytes before = {1, 2, 3, 4};
    for (const walk &w : walks) {
        SCOPED_TRACE(w.what);
        fs::remove(rb_file);
        fs::remove(rb_file_bckp);
        area_ = before;
        init();
        ASSERT_EQ(save(), 0);
        ASSERT_EQ(save(), 0);
        bytes values = {9, 8, 7, 6, 5, 4};
        clock_ms += 1001;
        InValidateRetainBuffer();
        for (const piece &p : w.pieces) Retain(p.offset, p.count, p.null ? nullptr : values.data() + p.offset % 4);
        EXPECT_EQ(ValidateRetainBuffer() == 0, w.completes);
        EXPECT_EQ(read_file(rb_file_bckp), store_file(hash_, before));
        EXPECT_EQ(start(), w.completes ? bytes({9, 8, 7, 6}) : before);
    }
}

#ifndef _WIN32
// SIGXFSZ ignored (a write past the limit then fails with EFBIG) and a soft
// file-size limit, for the life of the object.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }
    file_size_limit(const file_size_limit &) = delete;
    file_size_limit &operator=(const file_size_limit &) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

// A real write failure: saves past a 60-byte file-size limit, twice in a
// row, then a start, which must restore the last complete save.
TEST_F(RetainStore, SavesPastAFileSizeLimitKeepTheLastCompleteSave) {
    area_.assign(64, 1);
    init();
    ASSERT_EQ(save(), 0);
    area_.assign(64, 2);
    ASSERT_EQ(save(), 0);
    const bytes complete = store_file(hash_, bytes(64, 2));
    ASSERT_EQ(complete.size(), 78u);
    const uint32_t logged = GetLogCount(0);
    {
        file_size_limit limit(60);
        area_.assign(64, 3);
        EXPECT_NE(save(), 0);
        area_.assign(64, 4);
        EXPECT_NE(save(), 0);
    }
    EXPECT_EQ(save_failures_logged(logged), 1u);
    EXPECT_EQ(read_file(rb_file_bckp), complete);
    EXPECT_EQ(start(), bytes(64, 2));
}
#endif

// ---- only regular files, read no further than the header announces ---------------------

#ifndef _WIN32
// A FIFO, a link to an endless device or a directory in the primary's place
// is refused at once (no open that waits for a writer, no read without end)
// and the backup used. No save renames or removes it, with a complete
// primary before it or not: each fails with one message naming it, the
// object and the backup stay, and the next start restores the backup.
TEST_F(RetainStore, OnlyRegularFilesAreCheckedAndOthersLeftAlone) {
    struct form {
        const char *what;
        void (*make)();
        bool (*still)();
    };
    const form forms[] = {
        {"fifo", [] { ASSERT_EQ(mkfifo(rb_file, 0600), 0); },
         [] { return fs::is_fifo(fs::symlink_status(rb_file)); }},
        {"link to /dev/zero", [] { fs::create_symlink("/dev/zero", rb_file); },
         [] { return fs::is_symlink(fs::symlink_status(rb_file)) && fs::read_symlink(rb_file) == "/dev/zero"; }},
        {"directory", [] { fs::create_directory(rb_file); },
         [] { return fs::is_directory(fs::symlink_status(rb_file)); }},
    };
    const bytes backup = store_file(hash_, {5, 6, 7, 8});
    for (const form &f : forms) {
        for (const bool complete_before : {false, true}) {
            SCOPED_TRACE(std::string(f.what) + (complete_before ? ", after a complete save" : ""));
            fs::remove_all(rb_file);
            write_file(rb_file_bckp, backup);
            if (complete_before) {
                // A complete save in place, then the object instead of it.
                write_file(rb_file, store_file(hash_, {9, 9, 9, 9}));
                EXPECT_EQ(start(), (bytes{9, 9, 9, 9}));
                area_ = {7, 7, 7, 7};
                ASSERT_EQ(save(), 0);
                ASSERT_EQ(read_file(rb_file_bckp), store_file(hash_, {9, 9, 9, 9}));
                write_file(rb_file_bckp, backup);
                fs::remove(rb_file);
                f.make();
            } else {
                f.make();
                EXPECT_EQ(start(), (bytes{5, 6, 7, 8}));
            }
            EXPECT_EQ(CheckRetainFile(rb_file), 0);
            const uint32_t logged = GetLogCount(0);
            area_ = {1, 1, 1, 1};
            EXPECT_NE(save(), 0) << "the save fails";
            EXPECT_NE(save(), 0) << "and the next one too";
            EXPECT_TRUE(f.still()) << "the object is left as it was";
            EXPECT_EQ(read_file(rb_file_bckp), backup);
            EXPECT_EQ(save_failures_logged(logged), 1u);
            char text[128] = {};
            GetLogMessage(0, GetLogCount(0) - 1, text, sizeof text - 1, nullptr, nullptr, nullptr);
            EXPECT_NE(std::string(text).find("retain_buffer_file is not a regular file"), std::string::npos) << text;
            EXPECT_EQ(start(), (bytes{5, 6, 7, 8})) << "the next start restores the backup";
        }
    }
    init();
    EXPECT_EQ(CheckRetainFile("/dev/zero"), 0);
}

#endif

// A host's own stream is checked from its position to its end, whatever
// its length; the store's own file no further than a valid file reaches.
TEST_F(RetainStore, ChecksumOfAHostsStreamRunsToItsEnd) {
    init();
    auto with_crc = [](bytes b) {
        append_u32(b, zlib_crc(b));
        return b;
    };
    bytes hundred(100);
    for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<uint8_t>(i * 7);
    bytes damaged = with_crc(hundred);
    damaged[50] ^= 1;
    const bytes long_stream = with_crc(bytes(300000, 0x5A));
    struct row {
        const char *what;
        bytes content;
        long position;
        int expected;
    };
    const row rows[] = {
        {"100 bytes and their CRC", with_crc(hundred), 0, 1},
        {"the same after 10 bytes of the host's own", [&] {
             bytes b(10, 0xFF);
             const bytes rest = with_crc(hundred);
             b.insert(b.end(), rest.begin(), rest.end());
             return b;
         }(), 10, 1},
        {"far longer than a store file", long_stream, 0, 1},
        {"a byte changed", damaged, 0, 0},
        {"its CRC cut short", [&] {
             bytes b = with_crc(hundred);
             b.pop_back();
             return b;
         }(), 0, 0},
        {"empty", bytes{}, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::FILE *f = std::fopen("host_stream", "w+b");
        ASSERT_NE(f, nullptr);
        if (!r.content.empty()) {
            ASSERT_EQ(std::fwrite(r.content.data(), 1, r.content.size(), f), r.content.size());
        }
        ASSERT_EQ(std::fseek(f, r.position, SEEK_SET), 0);
        EXPECT_EQ(CheckFileCRC(f), r.expected);
        std::fclose(f);
    }
    // The store's own file, opened by CheckRetainFile and since grown by a
    // CRC-closed tail: its check stops where a valid file of the current
    // layout ends, and so refuses it.
    write_file(rb_file, store_file(hash_, area_));
    ASSERT_EQ(CheckRetainFile(rb_file), 1);
    write_file(rb_file, with_crc(store_file(hash_, area_)));
    std::rewind(retain_buffer);
    EXPECT_EQ(CheckFileCRC(retain_buffer), 0);
    ValidateRetainBuffer();
}

TEST_F(RetainStore, NullDeviceIsNoStoreFile) {
    init();
#ifdef _WIN32
    EXPECT_EQ(CheckRetainFile("NUL"), 0);
#else
    EXPECT_EQ(CheckRetainFile("/dev/null"), 0);
#endif
}

std::atomic<int> check_reads{0};

// A file far longer than its header announces is refused by its length,
// without reading it through; a valid one is read once, in a few reads.
TEST_F(RetainStore, CheckReadsNoMoreThanTheHeaderAnnounces) {
    init();
    ASSERT_EQ(save(), 0);
    const bytes valid = read_file(rb_file);
    plc::retain::testing::set_file_op_observer([](file_op op) {
        if (op == file_op::check_read) check_reads.fetch_add(1);
    });
    check_reads = 0;
    EXPECT_TRUE(accepted(rb_file));
    EXPECT_LE(check_reads.load(), 6);
    bytes longer = valid;
    longer.resize(1 << 22, 0);
    write_file(rb_file, longer);
    check_reads = 0;
    EXPECT_FALSE(accepted(rb_file));
    EXPECT_EQ(check_reads.load(), 0);
    plc::retain::testing::set_file_op_observer(nullptr);
}

// ---- hostile calls from a host ------------------------------------------------------------

// After a run with PLC_ID set the store holds no identifier: a check of a
// file that was valid during the run is refused, not a crash on the freed
// hash.
TEST_F(RetainStore, CheckAfterARunIsRefused) {
    plc::retain::testing::reset();  // the application's own: no retained memory
    write_file(rb_file, store_file(hash_, {}));
    testing::internal::CaptureStdout();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    // Checks while the scan thread runs its cycles, which close what a
    // check left open.
    const uint32_t until = plc::tick() + 5;
    int refused = 0;
    for (int i = 0; i < 100000 && plc::tick() < until; ++i) refused += accepted(rb_file) ? 0 : 1;
    stopPLC();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(refused, 0) << "valid while running";
    EXPECT_EQ(retain_info.hash, nullptr);
    EXPECT_EQ(retain_info.hash_size, 0u);
    EXPECT_EQ(retain_info.header_offset, 8u);
    EXPECT_EQ(CheckRetainFile(rb_file), 0);
    EXPECT_EQ(CheckFilehash(), 0);
    write_file(rb_file, store_file({}, {}));
    EXPECT_TRUE(accepted(rb_file)) << "a file written without identifier is";
}

std::atomic<int> second_check{-1};
std::atomic<bool> second_started{false};
std::thread second_host;

// Two hosts check at once: the one that finds the other's check at work
// waits for it and gets the true answer, not a refusal.
TEST_F(RetainStore, ACheckWaitsForAnotherHostsCheck) {
    init();
    ASSERT_EQ(save(), 0);
    second_check = -1;
    second_started = false;
    plc::retain::testing::set_file_op_observer([](file_op op) {
        if (op != file_op::check_open || second_started.exchange(true)) return;
        // Inside the first check, with the file busy: the second host checks.
        second_host = std::thread([] { second_check = CheckRetainFile(rb_file); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(second_check.load(), -1) << "the second check did not wait";
    });
    const int first = CheckRetainFile(rb_file);
    second_host.join();
    plc::retain::testing::set_file_op_observer(nullptr);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second_check.load(), 1);
    EXPECT_EQ(ValidateRetainBuffer(), 0);
}

// Remind with a null buffer and a nonzero count reads nothing.
TEST_F(RetainStore, RemindIntoNullReadsNothing) {
    init();
    ASSERT_EQ(save(), 0);
    init();
    ASSERT_EQ(CheckRetainBuffer(), 1);
    Remind(0, 4, nullptr);
    Remind(3, 1, nullptr);
    bytes out(4, 0xEE);
    Remind(2, 4, out.data());  // past the retained data: nothing
    EXPECT_EQ(out, bytes(4, 0xEE));
    Remind(2, 2, out.data());
    EXPECT_EQ(out, (bytes{3, 4, 0xEE, 0xEE}));
}

// A host uses the store's files while the scan thread's save is open (this
// thread plays the scan thread): every check is refused, the host's Retain
// and ValidateRetainBuffer do nothing, and the save goes on unbroken.
TEST_F(RetainStore, HostCallsWhileASaveIsOpenLeaveItAlone) {
    init();
    ASSERT_EQ(save(), 0);
    area_ = {4, 3, 2, 1};
    clock_ms += 1001;
    InValidateRetainBuffer();
    int primary = -1, backup = -1, hash = -1, validated = -1;
    bytes reminded(4, 0xEE);
    std::thread host([&] {
        primary = CheckRetainFile(rb_file);
        backup = CheckRetainFile(rb_file_bckp);
        hash = CheckFilehash();
        Remind(0, 4, reminded.data());
        bytes junk(4, 0x77);
        Retain(0, 4, junk.data());
        validated = ValidateRetainBuffer();
    });
    host.join();
    EXPECT_EQ(primary, 0);
    EXPECT_EQ(backup, 0);
    EXPECT_EQ(hash, 0);
    EXPECT_EQ(reminded, bytes(4, 0xEE));
    EXPECT_EQ(validated, 0);
    plc::retain::save_values();
    EXPECT_EQ(ValidateRetainBuffer(), 0);
    EXPECT_EQ(read_file(rb_file), store_file(hash_, {4, 3, 2, 1}));
    EXPECT_EQ(start(), (bytes{4, 3, 2, 1}));
}

// The same with the real scan thread saving in every cycle while a host
// thread checks the files and reads values back over and over: no save
// fails, a read gives the saved values or nothing, and the next start
// restores the last save.
TEST_F(RetainStore, HostChecksWhileTheScanThreadSaves) {
    area_.assign(64, 0x5A);
    plc::retain::testing::set_retained(area_.data(), 64);
    plat::testing::set_wall_clock(racing_clock);
    const uint64_t saved_period = common_ticktime__;
    common_ticktime__ = 2000000;
    const uint32_t logged = GetLogCount(0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    int checks = 0, torn = 0;
    std::thread host([&] {
        const uint32_t until = plc::tick() + 40;
        for (int i = 0; i < 20000 && plc::tick() < until; ++i) {
            CheckRetainFile(i % 2 == 0 ? rb_file : rb_file_bckp);
            bytes out(64, 0xEE);
            Remind(0, 64, out.data());
            if (out != bytes(64, 0x5A) && out != bytes(64, 0xEE)) ++torn;
            ++checks;
        }
    });
    host.join();
    stopPLC();
    testing::internal::GetCapturedStdout();
    common_ticktime__ = saved_period;
    plat::testing::set_wall_clock(simulated_clock);
    EXPECT_GT(checks, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(save_failures_logged(logged), 0u) << "no save failed";
    init();
    EXPECT_TRUE(accepted(rb_file));
    area_.assign(64, 0);
    EXPECT_EQ(start(), bytes(64, 0x5A));
}

// A start on the thread that left a save open (a host driving the store by
// hand) finishes that save instead of waiting for it forever.
TEST_F(RetainStore, StartInsideItsOwnOpenSaveFinishesIt) {
    init();
    ASSERT_EQ(save(), 0);
    clock_ms += 1001;
    InValidateRetainBuffer();
    EXPECT_EQ(start(), area_) << "the backup: the open save wrote no data";
    EXPECT_EQ(read_file(rb_file_bckp), store_file(hash_, area_));
}

std::atomic<bool> scan_ran{false};

// In the final cycle a host's check holds the file: the cycle does not wait
// for the host, and the stop makes the save once the scan thread has ended.
TEST_F(RetainStore, FinalSavePutOffByAHostCheckIsMadeByTheStop) {
    init();
    ASSERT_EQ(save(), 0);
    area_ = {8, 8, 8, 8};
    scan_ran = false;
    plc::retain::testing::set_file_op_observer([](file_op op) {
        if (op != file_op::check_open || scan_ran.exchange(true)) return;
        // The final cycle's publication step, while the host's check runs.
        std::thread scan([] {
            set_shutdown(1);
            InValidateRetainBuffer();
            plc::retain::save_values();
            ValidateRetainBuffer();
        });
        scan.join();
    });
    std::thread host([] { CheckRetainFile(rb_file); });
    host.join();
    plc::retain::testing::set_file_op_observer(nullptr);
    ASSERT_TRUE(scan_ran.load());
    EXPECT_EQ(read_file(rb_file), store_file(hash_, {1, 2, 3, 4})) << "not saved in the cycle";
    CleanupRetain();  // as the stop's cleanup runs it
    EXPECT_EQ(read_file(rb_file), store_file(hash_, {8, 8, 8, 8}));
    set_shutdown(0);
    EXPECT_EQ(start(), (bytes{8, 8, 8, 8}));
}

// ---- the identifier hash in one pass --------------------------------------------------------

// Byte i is what the formatted read "%02X" makes of the text at 2i: white
// space skipped (also past the pair), a sign, at most two characters, a
// field without digits giving 0.
TEST_F(RetainStore, IdentifierPairsAsTheFormattedReadGivesThem) {
    struct id_case {
        const char *id;
        bytes hash;
    };
    const id_case cases[] = {
        {"  AB", {0xAB, 0xAB}}, {"-1zz", {0xFF, 0x00}}, {"+F0x", {0x0F, 0x00}},
        {"0x1F", {0x00, 0x1F}}, {"\t\n 7", {0x07, 0x07}}, {"- 12", {0x00, 0x12}},
        {"--12", {0x00, 0x12}}, {"      ", {0, 0, 0}},  {"-ff0", {0xF1, 0xF0}},
    };
    for (const id_case &c : cases) {
        SCOPED_TRACE(c.id);
        set_id(c.id);
        init();
        EXPECT_EQ(bytes(retain_info.hash, retain_info.hash + retain_info.hash_size), c.hash);
    }
#ifdef __GLIBC__
    // A long text of the awkward characters, with long runs of white space,
    // against the C library's own formatted read pair by pair.
    const char alphabet[] = " \t\n+-0xXaAfF9g\xff";
    std::string id;
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
    while (id.size() < 6000) {
        if (next() % 50 == 0) id.append(next() % 700, ' ');
        id.push_back(alphabet[next() % (sizeof alphabet - 1)]);
    }
    set_id(id.c_str());
    init();
    ASSERT_EQ(retain_info.hash_size, id.size() / 2);
    size_t mismatches = 0;
    for (size_t i = 0; i < id.size() / 2; ++i) {
        unsigned int byte = 0;
        std::sscanf(id.c_str() + 2 * i, "%02X", &byte);
        if (retain_info.hash[i] != static_cast<uint8_t>(byte)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
#endif
}

// ---- the "Retain size" line ----------------------------------------------------------------

#ifndef _WIN32
// On a pipe stdout is fully buffered: the line must be on its way when the
// call returns, so that a crash right after (here: _exit, which flushes
// nothing) does not take it with it.
TEST(RetainSizeLine, IsOnThePipeWhenTheCallReturns) {
    std::fflush(nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        GetRetainSize();
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out, "Retain size 0 \n");
}
#endif

}  // namespace
