// The log rings: storing, numbering, reading back by number, wrapping,
// overwriting, resetting, and concurrent writers with racing readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>

#include <cstdlib>
#endif

#include "conveyor_plc.h"
#include "runtime/log.h"
#include "runtime_services/fake_clock.h"
#include "support/start_gate.h"
#include "support/test_config.h"

namespace {

constexpr uint32_t ring = 16384;
constexpr uint32_t header = 20;
constexpr uint32_t largest = 16363;
const std::string too_big("Logging error : message too big", 32);  // with its zero byte

std::vector<char> pattern(uint32_t size, uint32_t seed) {
    std::vector<char> bytes(size);
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + 1) & 0xFF);
    return bytes;
}

struct read_back {
    uint32_t result;
    std::vector<char> bytes;  // the whole destination buffer
    uint32_t tick, sec, nsec;
};

constexpr char sentinel = '\x5A';
constexpr uint32_t untouched = 0xDEADBEEF;

read_back read(uint8_t level, uint32_t number, uint32_t capacity) {
    read_back r{0, std::vector<char>(capacity + 8, sentinel), untouched, untouched, untouched};
    r.result = GetLogMessage(level, number, r.bytes.data(), capacity, &r.tick, &r.sec, &r.nsec);
    return r;
}

// Logs filler records until the level's next record begins at `target`;
// `from` is where it begins now.
void advance(uint8_t level, uint32_t from, uint32_t target) {
    uint32_t d = (target - from) & (ring - 1);
    if (d == 0) return;
    if (d < header) d += ring;
    while (d > largest + header) {
        const uint32_t chunk = std::min<uint32_t>(8020, d - header);
        ASSERT_EQ(LogMessage(level, pattern(chunk - header, 99).data(), chunk - header), 1);
        d -= chunk;
    }
    ASSERT_EQ(LogMessage(level, pattern(d - header, 98).data(), d - header), 1);
}

class Log : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLogCount();
        fake_clock::install(1'700'000'123'456);
        fake_clock::set_tick(77);
    }
    void TearDown() override {
        fake_clock::uninstall();
        ResetLogCount();
    }
};

struct round_trip {
    const char *what;
    uint32_t start;     // ring offset at which the record begins
    uint32_t size;      // message size
    uint32_t capacity;  // destination capacity
};

TEST_F(Log, StoresAndReadsBackRecordsWhereverTheyLieInTheRing) {
    const round_trip cases[] = {
        {"largest message, whole", 0, largest, largest},
        {"largest message from the middle, wrapping", 9000, largest, largest + 5},
        {"body crosses the ring's end", ring - 11, 30, 30},
        {"header crosses the ring's end", ring - 37, 27, 27},
        {"header starts at offset 0", ring - 25, 25, 25},
        {"record ends exactly at the end", ring - 53, 33, 33},
        {"odd offset, word-sized body", 3, 8, 8},
        {"capacity smaller than the message", 500, 100, 10},
        {"capacity 0", 1000, 64, 0},
        {"larger capacity copies the size only", 40, 5, 64},
    };
    uint32_t seed = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ResetLogCount();
        advance(2, 0, c.start);
        const uint32_t number = GetLogCount(2);
        fake_clock::advance(1);
        fake_clock::set_tick(1000 + ++seed);
        const auto message = pattern(c.size, seed);
        ASSERT_EQ(LogMessage(2, message.data(), c.size), 1);
        ASSERT_EQ(GetLogCount(2), number + 1);

        const auto r = read(2, number, c.capacity);
        EXPECT_EQ(r.result, c.size);
        const uint32_t copied = std::min(c.size, c.capacity);
        EXPECT_TRUE(std::equal(message.begin(), message.begin() + copied, r.bytes.begin()));
        EXPECT_TRUE(std::all_of(r.bytes.begin() + copied, r.bytes.end(), [](char b) { return b == sentinel; }))
            << "wrote past the copied bytes";
        EXPECT_EQ(r.tick, 1000 + seed);
        EXPECT_EQ(r.sec, static_cast<uint32_t>(fake_clock::now_ms.load() / 1000));
        EXPECT_EQ(r.nsec, static_cast<uint32_t>(fake_clock::now_ms.load() % 1000) * 1000000u);

        // The record after it begins where this one ended (at 0 for the one
        // that ends exactly at the ring's end): the walk back through it
        // still finds this record, unless the two no longer fit together.
        ASSERT_EQ(LogMessage(2, "next", 4), 1);
        EXPECT_EQ(read(2, number + 1, 4).result, 4u);
        const bool both_fit = c.size + header + 4 + header <= ring;
        EXPECT_EQ(read(2, number, c.capacity).result, both_fit ? c.size : 0u);
    }
}

TEST_F(Log, TheFirstMessageIsNumberZeroAndNumbersCount) {
    for (uint32_t i = 0; i < 5; ++i) {
        const std::string text = "message " + std::to_string(i);
        ASSERT_EQ(LogMessage(1, text.data(), static_cast<uint32_t>(text.size())), 1);
    }
    EXPECT_EQ(GetLogCount(1), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        const auto r = read(1, i, 32);
        ASSERT_EQ(r.result, 9u);
        EXPECT_EQ(std::string(r.bytes.data(), 9), "message " + std::to_string(i));
    }
    EXPECT_EQ(GetLogCount(0), 0u) << "levels are independent";
    EXPECT_EQ(GetLogCount(3), 0u);
}

TEST_F(Log, AnEmptyMessageReadsAsSizeZeroYetReportsItsTickAndTime) {
    ASSERT_EQ(LogMessage(3, nullptr, 0), 1);
    const auto r = read(3, 0, 16);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.tick, 77u);
    EXPECT_EQ(r.sec, 1'700'000'123u);
    EXPECT_EQ(r.nsec, 456'000'000u);
    EXPECT_EQ(r.bytes[0], sentinel);
}

TEST_F(Log, MessagesTooBigAreRefusedWithARecordAtLevelZero) {
    for (const uint32_t size : {largest + 1, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        ResetLogCount();
        const auto big = pattern(largest + 1, 3);
        EXPECT_EQ(LogMessage(2, big.data(), size), 0);
        EXPECT_EQ(GetLogCount(2), 0u) << "no trace at its own level";
        ASSERT_EQ(GetLogCount(0), 1u);
        const auto r = read(0, 0, 64);
        ASSERT_EQ(r.result, 32u);
        EXPECT_EQ(std::string(r.bytes.data(), 32), too_big);
    }
    // Refused at level 0 itself: the level holds only the error record.
    ResetLogCount();
    EXPECT_EQ(LogMessage(0, pattern(largest + 1, 4).data(), largest + 1), 0);
    ASSERT_EQ(GetLogCount(0), 1u);
    EXPECT_EQ(read(0, 0, 64).result, 32u);
}

TEST_F(Log, MissesLeaveTheBufferAndTheOutParametersUntouched) {
    // Nothing logged yet.
    for (const uint32_t n : {0u, 1u, 0xFFFFFFFFu}) {
        const auto r = read(1, n, 16);
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(r.tick, untouched);
        EXPECT_EQ(r.sec, untouched);
        EXPECT_EQ(r.nsec, untouched);
        EXPECT_EQ(r.bytes[0], sentinel);
    }
    ASSERT_EQ(LogMessage(1, "a", 1), 1);
    ASSERT_EQ(LogMessage(1, "b", 1), 1);
    for (const uint32_t n : {2u, 3u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(n);
        const auto r = read(1, n, 16);
        EXPECT_EQ(r.result, 0u) << "at or above the count";
        EXPECT_EQ(r.tick, untouched);
        EXPECT_EQ(r.bytes[0], sentinel);
    }
}

TEST_F(Log, OldRecordsAreOverwrittenWhileTheNewestAreFound) {
    // 40-byte messages take 60 bytes: the ring holds the newest 273 whole.
    constexpr uint32_t total = 1000;
    constexpr uint32_t fit = ring / 60;
    for (uint32_t i = 0; i < total; ++i) {
        char text[40];
        std::snprintf(text, sizeof text, "%039u", i);
        ASSERT_EQ(LogMessage(2, text, 40), 1);
    }
    EXPECT_EQ(GetLogCount(2), total);
    for (const uint32_t n : {0u, 500u, total - fit - 1}) EXPECT_EQ(read(2, n, 40).result, 0u) << n;
    for (const uint32_t n : {total - fit, total - 100, total - 1}) {
        const auto r = read(2, n, 40);
        ASSERT_EQ(r.result, 40u) << n;
        char text[40];
        std::snprintf(text, sizeof text, "%039u", n);
        EXPECT_EQ(std::memcmp(r.bytes.data(), text, 40), 0) << n;
    }
}

TEST_F(Log, ARecordWhoseBodyWasWrappedOverIsAMissEvenWithItsHeaderIntact) {
    // Record 0: body [0, 1000), header [1000, 1020). Record 1 begins at 1020
    // and wraps round to end at 500: it overwrites the first 500 bytes of
    // record 0's body but not its header.
    ASSERT_EQ(LogMessage(1, pattern(1000, 1).data(), 1000), 1);
    const uint32_t second = ring + 500 - 1020 - header;
    ASSERT_EQ(LogMessage(1, pattern(second, 2).data(), second), 1);
    EXPECT_EQ(read(1, 0, 1000).result, 0u);
    const auto r = read(1, 1, second);
    ASSERT_EQ(r.result, second);
    EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.begin() + second, pattern(second, 2).begin()));
}

TEST_F(Log, ResetNumbersFromZeroAndHidesEarlierRecords) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(LogMessage(2, "before", 6), 1);
    ASSERT_EQ(LogMessage(0, "zero", 4), 1);
    ResetLogCount();
    for (uint8_t level = 0; level < 4; ++level) EXPECT_EQ(GetLogCount(level), 0u);
    for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(read(2, n, 16).result, 0u) << n;
    EXPECT_EQ(read(0, 0, 16).result, 0u);

    ASSERT_EQ(LogMessage(2, "after", 5), 1);
    EXPECT_EQ(GetLogCount(2), 1u);
    const auto r = read(2, 0, 16);
    ASSERT_EQ(r.result, 5u);
    EXPECT_EQ(std::string(r.bytes.data(), 5), "after");
    EXPECT_EQ(read(2, 1, 16).result, 0u) << "old record 1's bytes are still in the ring";
    EXPECT_EQ(read(2, 2, 16).result, 0u);
}

TEST_F(Log, TheRingHoldsTheNewest819EmptyMessagesAndNoMore) {
    // An empty record takes its 20-byte header only: 819 of them fit. An
    // empty message reads back as size 0 with its stamps; a miss leaves the
    // stamps untouched.
    constexpr uint32_t total = 2000, fit = ring / header;
    for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(LogMessage(3, nullptr, 0), 1);
    for (uint32_t n = 0; n < total; ++n) {
        const auto r = read(3, n, 8);
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(r.tick, n >= total - fit ? 77u : untouched) << n;
    }
}

TEST_F(Log, LevelsAboveThreeAreRefused) {
    ASSERT_EQ(LogMessage(3, "three", 5), 1);
    for (const int level : {4, 5, 200, 255}) {
        SCOPED_TRACE(level);
        const auto l = static_cast<uint8_t>(level);
        EXPECT_EQ(LogMessage(l, "x", 1), 0);
        EXPECT_EQ(LogMessage(l, pattern(largest + 1, 0).data(), largest + 1), 0);
        EXPECT_EQ(GetLogCount(l), 0u);
        EXPECT_EQ(read(l, 0, 8).result, 0u);
    }
    for (uint8_t level = 0; level < 3; ++level) EXPECT_EQ(GetLogCount(level), 0u);
    EXPECT_EQ(GetLogCount(3), 1u);
}

TEST_F(Log, NullPointersAreNeverUsed) {
    EXPECT_EQ(LogMessage(1, nullptr, 5), 0) << "a null message with a size";
    EXPECT_EQ(GetLogCount(1), 0u);

    ASSERT_EQ(LogMessage(1, "hello", 5), 1);
    // A null destination copies nothing; the size and the stamps still come.
    uint32_t tick = 0, sec = 0, nsec = 0;
    EXPECT_EQ(GetLogMessage(1, 0, nullptr, 100, &tick, &sec, &nsec), 5u);
    EXPECT_EQ(tick, 77u);
    EXPECT_EQ(sec, 1'700'000'123u);
    // Null out-parameters: the body still comes.
    char buf[8] = {};
    EXPECT_EQ(GetLogMessage(1, 0, buf, sizeof buf, nullptr, nullptr, nullptr), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST_F(Log, LoggingWorksBeforeDuringAndAfterARun) {
    ASSERT_EQ(LogMessage(2, "before", 6), 1);
    test_config::reset();
    test_config::set_run([] { LogMessage(3, "cycle", 5); });
    ASSERT_EQ(startPLC(0, nullptr), 0);
    for (int waited = 0; test_config::runs() < 3 && waited < 1000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopPLC();
    test_config::reset();
    ASSERT_EQ(LogMessage(2, "after", 5), 1);

    EXPECT_EQ(read(2, 0, 16).result, 6u);
    const auto after = read(2, 1, 16);
    ASSERT_EQ(after.result, 5u);
    EXPECT_EQ(std::string(after.bytes.data(), 5), "after");

    // One record per cycle (the final one included), each stamped with the
    // tick of the cycle that logged it.
    const uint32_t cycles = GetLogCount(3);
    ASSERT_GE(cycles, 3u);
    uint32_t first_tick = 0;
    for (uint32_t n = 0; n < cycles; ++n) {
        const auto r = read(3, n, 16);
        ASSERT_EQ(r.result, 5u) << n;
        EXPECT_EQ(std::string(r.bytes.data(), 5), "cycle");
        if (n == 0) first_tick = r.tick;
        EXPECT_EQ(r.tick, first_tick + n);
    }
}

// ---- concurrency ---------------------------------------------------------

// A self-describing message: writer, sequence, length, then bytes derived
// from all three. A shape gives the sizes and how many each writer logs.
constexpr uint32_t writers = 8;

struct shape {
    uint32_t min_size;  // at least 8
    uint32_t spread;    // sizes run from min_size to min_size + spread - 1
    uint32_t per_writer;
    uint32_t largest() const { return min_size + spread - 1; }
};

struct identity {
    uint8_t writer;
    uint32_t seq;
    bool operator<(const identity &o) const { return writer != o.writer ? writer < o.writer : seq < o.seq; }
    bool operator==(const identity &) const = default;
};

std::vector<char> describe(const shape &sh, uint8_t writer, uint32_t seq) {
    const uint32_t size = sh.min_size + (seq * 7 + writer) % sh.spread;
    std::vector<char> m(size);
    m[0] = static_cast<char>(writer);
    std::memcpy(&m[1], &seq, 4);
    m[5] = static_cast<char>(size);
    for (uint32_t i = 6; i < size; ++i) m[i] = static_cast<char>(writer * 31 + seq * 17 + i);
    return m;
}

// The identity of an intact message, or false.
bool parse(const shape &sh, const char *bytes, uint32_t size, identity &id) {
    if (size < 8) return false;
    id.writer = static_cast<uint8_t>(bytes[0]);
    std::memcpy(&id.seq, &bytes[1], 4);
    if (id.writer >= writers || id.seq >= sh.per_writer) return false;
    const auto expected = describe(sh, id.writer, id.seq);
    return expected.size() == size && std::equal(expected.begin(), expected.end(), bytes);
}

// Eight writers log their messages on one level while two readers read the
// newest ones back. No valid message is ever refused, however the writers
// overtake one another.
void hammer(uint8_t level, const shape &sh) {
    plc_test::StartGate start(writers + 2);
    std::atomic<bool> writing{true};
    std::mutex seen_lock;
    std::map<uint32_t, identity> seen;  // number -> message, from every reader
    std::atomic<uint32_t> torn{0}, found{0}, refused{0};
    const uint32_t total = writers * sh.per_writer;

    auto remember = [&](uint32_t number, identity id) {
        std::lock_guard<std::mutex> g(seen_lock);
        auto [it, fresh] = seen.emplace(number, id);
        if (!fresh) {
            EXPECT_EQ(it->second, id) << "two messages under number " << number;
        }
    };

    std::vector<std::thread> pool;
    for (uint32_t r = 0; r < 2; ++r) {
        pool.emplace_back([&] {
            start.arrive_and_wait();
            std::vector<char> buf(sh.largest() + 64);
            const auto capacity = static_cast<uint32_t>(buf.size());
            while (writing.load()) {
                const uint32_t count = GetLogCount(level);
                for (uint32_t n = count > 40 ? count - 40 : 0; n < count; ++n) {
                    const uint32_t size = GetLogMessage(level, n, buf.data(), capacity, nullptr, nullptr, nullptr);
                    if (size == 0) continue;
                    identity id{};
                    if (!parse(sh, buf.data(), size, id)) {
                        ++torn;
                        continue;
                    }
                    ++found;
                    remember(n, id);
                }
            }
        });
    }
    std::vector<std::thread> writer_threads;
    for (uint32_t w = 0; w < writers; ++w) {
        writer_threads.emplace_back([&, w] {
            start.arrive_and_wait();
            for (uint32_t s = 0; s < sh.per_writer; ++s) {
                const auto m = describe(sh, static_cast<uint8_t>(w), s);
                if (LogMessage(level, m.data(), static_cast<uint32_t>(m.size())) != 1) ++refused;
            }
        });
    }
    for (auto &t : writer_threads) t.join();
    writing.store(false);
    for (auto &t : pool) t.join();

    EXPECT_EQ(torn.load(), 0u) << "a reader got a message that was not whole";
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(GetLogCount(level), total);
    std::printf("[   INFO   ] %u reads found\n", found.load());

    // Every record that the ring still gives reads back whole, under its
    // number. A newer record that a preempted writer's late stores went over
    // is a miss (see MessagesWrittenOverByALateWriterAreMissesNeverMixedText,
    // which holds a writer there on purpose), so a miss among the newest is
    // no fault here; text of two messages would be.
    std::vector<char> buf(sh.largest() + 64);
    uint32_t in_ring = 0;
    for (uint32_t back = 1; back <= std::min(total, ring / header); ++back) {
        const uint32_t n = total - back;
        const auto capacity = static_cast<uint32_t>(buf.size());
        const uint32_t size = GetLogMessage(level, n, buf.data(), capacity, nullptr, nullptr, nullptr);
        if (size == 0) continue;
        identity id{};
        ASSERT_TRUE(parse(sh, buf.data(), size, id)) << "record " << n;
        remember(n, id);
        ++in_ring;
    }
    EXPECT_LE(in_ring, ring / (sh.min_size + header)) << "no more than fit at the smallest size";
    std::printf("[   INFO   ] %u records read back after the writers ended\n", in_ring);

    // No message was seen under two numbers, and each writer's messages got
    // numbers in the order it logged them.
    std::map<identity, uint32_t> numbers;
    for (const auto &[number, id] : seen) {
        const bool fresh = numbers.emplace(id, number).second;
        EXPECT_TRUE(fresh) << "message " << int(id.writer) << "/" << id.seq << " under two numbers";
    }
    for (auto it = numbers.begin(); it != numbers.end(); ++it) {
        auto next = std::next(it);
        if (next != numbers.end() && next->first.writer == it->first.writer) {
            EXPECT_LT(it->second, next->second);
        }
    }
}

TEST_F(Log, ConcurrentWritersGetDistinctNumbersAndSpaceWhileReadersRace) {
    hammer(3, shape{8, 57, 10000});
}

// Records of a few KiB: the ring holds only a handful, so a writer that is
// preempted while copying its body is overtaken by a whole ring within a few
// messages of the others. Its late copy must never read as part of a newer
// record.
TEST_F(Log, ConcurrentLargeRecordsNeverLandOnNewerOnes) {
    hammer(2, shape{1500, 4000, 1500});
}

// Writers finish out of order. Nothing they leave behind may count for the
// records numbered anew after a reset: each of those reads back as written.
TEST_F(Log, AResetAfterConcurrentLoggingLeavesNothingThatCountsAsFinished) {
    constexpr uint8_t level = 1;
    constexpr uint32_t each = 100;  // fewer records in all than the level keeps marks for
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        plc_test::StartGate start(writers);
        std::vector<std::thread> pool;
        for (uint32_t w = 0; w < writers; ++w) {
            pool.emplace_back([&, w] {
                start.arrive_and_wait();
                const auto m = pattern(24, w);
                for (uint32_t s = 0; s < each; ++s) ASSERT_EQ(LogMessage(level, m.data(), 24), 1);
            });
        }
        for (auto &t : pool) t.join();
        ASSERT_EQ(GetLogCount(level), writers * each);

        ResetLogCount();
        for (uint32_t n = 0; n < writers * each; ++n) {
            const uint32_t size = 1 + n % 29;  // other sizes than before: stale ends would not match
            const auto m = pattern(size, n);
            ASSERT_EQ(LogMessage(level, m.data(), size), 1);
            const auto r = read(level, n, size);
            ASSERT_EQ(r.result, size) << "record " << n;
            ASSERT_TRUE(std::equal(m.begin(), m.end(), r.bytes.begin())) << "record " << n;
        }
        ResetLogCount();
    }
}

// ---- writers held between their reservation and their copy --------------

using plc::log::testing::stage;

// Holds the next message logged on the thread that arms it at the given
// stage of its writer, until released.
class freezer {
public:
    explicit freezer(stage at) {
        where = at;
        frozen.store(false);
        released.store(false);
        plc::log::testing::set_writer_hook(&hook);
    }
    ~freezer() {
        release();
        plc::log::testing::set_writer_hook(nullptr);
    }
    freezer(const freezer &) = delete;
    freezer &operator=(const freezer &) = delete;

    // On the writer's thread, before its LogMessage.
    static void arm_this_thread() { armed = true; }
    // Waits for the armed writer to be held; the number it got.
    static uint32_t wait_held() {
        plc_test::wait_until_set(frozen);
        return number.load();
    }
    static void release() {
        released.store(true);
    }

private:
    static void hook(uint8_t, uint32_t n, stage at) {
        if (!armed || at != where) return;
        armed = false;
        number.store(n);
        frozen.store(true);
        plc_test::wait_until_set(released);
    }
    static inline thread_local bool armed = false;
    static inline stage where = stage::reserved;
    static inline std::atomic<bool> frozen{false};
    static inline std::atomic<bool> released{false};
    static inline std::atomic<uint32_t> number{0};
};

// A writer thread whose message the freezer holds; released and joined at
// the latest when it goes out of scope, also when a test stops early.
class held_writer {
public:
    template <typename F>
    explicit held_writer(F log) : thread_([log] {
        freezer::arm_this_thread();
        log();
    }) {}
    ~held_writer() { finish(); }
    held_writer(const held_writer &) = delete;
    held_writer &operator=(const held_writer &) = delete;

    void finish() {
        freezer::release();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

std::vector<char> numbered(uint32_t i) {
    std::vector<char> m(40);
    std::snprintf(m.data(), m.size(), "%039u", i);
    return m;
}

TEST_F(Log, AWriterHeldBeforeItsCopyCostsOnlyItsOwnMessage) {
    // 40-byte messages take 60 bytes: the ring holds the newest 273.
    constexpr uint32_t fit = ring / 60;
    const struct {
        const char *what;
        uint32_t others;  // messages logged by others while it is held
        bool held_found;  // whether its message is found once it finishes
    } cases[] = {
        {"the others log less than a ring", 100, true},
        {"the others log round the ring past it", 1000, false},
    };
    const auto held_text = pattern(40, 7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ResetLogCount();
        freezer f(stage::reserved);
        held_writer held([&] { EXPECT_EQ(LogMessage(2, held_text.data(), 40), 1); });
        ASSERT_EQ(freezer::wait_held(), 0u);

        // The others are neither refused nor hidden while it is held.
        for (uint32_t i = 0; i < c.others; ++i) {
            const auto m = numbered(i);
            ASSERT_EQ(LogMessage(2, m.data(), 40), 1) << "message " << i << " refused";
            const auto r = read(2, i + 1, 40);
            ASSERT_EQ(r.result, 40u) << "message " << i << " not found at once";
            ASSERT_TRUE(std::equal(m.begin(), m.end(), r.bytes.begin())) << i;
        }
        EXPECT_EQ(read(2, 0, 40).result, 0u) << "not written yet";

        held.finish();
        const auto r = read(2, 0, 40);
        EXPECT_EQ(r.result, c.held_found ? 40u : 0u);
        if (c.held_found) {
            EXPECT_TRUE(std::equal(held_text.begin(), held_text.end(), r.bytes.begin()));
        }

        // Every message of the others that the ring holds reads back as
        // logged: the late writer wrote over none of them.
        ASSERT_EQ(GetLogCount(2), c.others + 1);
        const uint32_t held_others = std::min(c.others, c.held_found ? c.others : fit);
        for (uint32_t i = c.others - held_others; i < c.others; ++i) {
            const auto m = numbered(i);
            const auto o = read(2, i + 1, 40);
            ASSERT_EQ(o.result, 40u) << i;
            EXPECT_TRUE(std::equal(m.begin(), m.end(), o.bytes.begin())) << i;
        }
        if (held_others < c.others) {
            EXPECT_EQ(read(2, c.others - held_others, 40).result, 0u);
        }
    }
}

// A writer that found its record still held and then stalls before its
// stores writes over whatever newer records took its room meanwhile: those
// read as misses, never as text mixed from two messages.
TEST_F(Log, MessagesWrittenOverByALateWriterAreMissesNeverMixedText) {
    const struct {
        const char *what;
        uint32_t late_size, other_size, others;
    } cases[] = {
        {"late message as big as the newer ones", 40, 40, 1000},
        {"late empty message inside a newer message's body", 0, 200, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ResetLogCount();
        const auto late_text = pattern(c.late_size, 3);
        auto other = [&](uint32_t i) { return pattern(c.other_size, 1000 + i); };
        {
            freezer f(stage::writing);
            held_writer late([&] { EXPECT_EQ(LogMessage(2, late_text.data(), c.late_size), 1); });
            ASSERT_EQ(freezer::wait_held(), 0u);
            for (uint32_t i = 0; i < c.others; ++i) ASSERT_EQ(LogMessage(2, other(i).data(), c.other_size), 1);
        }
        const uint32_t fit = std::min(c.others, ring / (c.other_size + header));
        uint32_t found = 0, missed = 0;
        for (uint32_t i = c.others - fit; i < c.others; ++i) {
            const auto m = other(i);
            const auto r = read(2, i + 1, c.other_size);
            if (r.result == 0) {
                ++missed;
                continue;
            }
            ASSERT_EQ(r.result, c.other_size) << i;
            EXPECT_TRUE(std::equal(m.begin(), m.end(), r.bytes.begin())) << "message " << i << " mixed";
            ++found;
        }
        EXPECT_EQ(read(2, 0, 64).tick, untouched) << "the late message itself";
        EXPECT_GE(missed, 1u) << "its stores landed on a newer message";
        EXPECT_LE(missed, 2u) << "they span at most two newer records";
        EXPECT_EQ(found + missed, fit);
    }
}

TEST_F(Log, AWriterHeldAcrossAResetLeavesTheNewNumberingIntact) {
    const struct {
        const char *what;
        uint32_t before_release;  // messages logged after the reset before it finishes
    } cases[] = {
        {"it finishes before the new numbering reaches its number", 0},
        {"it finishes after the new numbering passed its number", 10},
    };
    const auto stale = pattern(30, 5);
    constexpr uint32_t total = 40;
    auto message = [](uint32_t n) { return pattern(1 + n % 29, 100 + n); };  // other sizes than the stale one
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ResetLogCount();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(LogMessage(1, "old", 3), 1);
        freezer f(stage::reserved);
        held_writer held([&] { EXPECT_EQ(LogMessage(1, stale.data(), 30), 1); });
        ASSERT_EQ(freezer::wait_held(), 3u);
        ResetLogCount();

        auto log_and_read = [&](uint32_t n) {
            const auto m = message(n);
            const auto size = static_cast<uint32_t>(m.size());
            ASSERT_EQ(LogMessage(1, m.data(), size), 1) << "message " << n << " refused";
            const auto r = read(1, n, 64);
            ASSERT_EQ(r.result, size) << "message " << n;
            EXPECT_TRUE(std::equal(m.begin(), m.end(), r.bytes.begin())) << "message " << n;
        };
        for (uint32_t n = 0; n < c.before_release; ++n) log_and_read(n);
        held.finish();
        for (uint32_t n = c.before_release; n < total; ++n) log_and_read(n);

        EXPECT_EQ(GetLogCount(1), total);
        for (uint32_t n = 0; n < total; ++n) {
            const auto m = message(n);
            const auto r = read(1, n, 64);
            ASSERT_EQ(r.result, m.size()) << n;
            EXPECT_TRUE(std::equal(m.begin(), m.end(), r.bytes.begin())) << n;
        }
    }
}

// Eight writers flood one level while two readers read back from the newest
// as a host does and a reset comes every 7 ms. Then, with the resets over,
// one more round of every writer: the count is exactly what was logged.
TEST_F(Log, AFloodWithResetsNeverTearsRefusesOrMiscounts) {
    constexpr uint8_t level = 1;
    const shape sh{8, 40, 20000};
    std::atomic<bool> writing{true};
    std::atomic<uint32_t> torn{0}, found{0}, refused{0}, resets{0};

    auto flood = [&](uint32_t first, uint32_t last) {
        plc_test::StartGate start(writers);
        std::vector<std::thread> pool;
        for (uint32_t w = 0; w < writers; ++w) {
            pool.emplace_back([&, w] {
                start.arrive_and_wait();
                for (uint32_t s = first; s < last; ++s) {
                    const auto m = describe(sh, static_cast<uint8_t>(w), s);
                    if (LogMessage(level, m.data(), static_cast<uint32_t>(m.size())) != 1) ++refused;
                }
            });
        }
        for (auto &t : pool) t.join();
    };

    std::vector<std::thread> helpers;
    for (int r = 0; r < 2; ++r) {
        helpers.emplace_back([&] {
            std::vector<char> buf(sh.largest());
            const auto capacity = static_cast<uint32_t>(buf.size());
            while (writing.load()) {
                const uint32_t count = GetLogCount(level);
                for (uint32_t n = count; n-- > 0 && count - n <= 64;) {
                    const uint32_t size = GetLogMessage(level, n, buf.data(), capacity, nullptr, nullptr, nullptr);
                    if (size == 0) break;
                    identity id{};
                    if (parse(sh, buf.data(), size, id)) {
                        ++found;
                    } else {
                        ++torn;
                    }
                }
            }
        });
    }
    helpers.emplace_back([&] {
        while (writing.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
            ResetLogCount();
            ++resets;
        }
    });
    flood(0, sh.per_writer - 100);
    writing.store(false);
    for (auto &t : helpers) t.join();

    EXPECT_EQ(torn.load(), 0u) << "a reader got a message that was not whole";
    EXPECT_EQ(refused.load(), 0u);
    std::printf("[   INFO   ] %u resets, %u reads found\n", resets.load(), found.load());

    ResetLogCount();
    flood(sh.per_writer - 100, sh.per_writer);
    EXPECT_EQ(GetLogCount(level), writers * 100);
    EXPECT_EQ(refused.load(), 0u);
    std::vector<char> buf(sh.largest());
    std::map<uint8_t, uint32_t> last_seq;  // walking back: each writer's sequence falls
    for (uint32_t n = writers * 100; n-- > 0;) {
        const uint32_t size =
            GetLogMessage(level, n, buf.data(), static_cast<uint32_t>(buf.size()), nullptr, nullptr, nullptr);
        if (size == 0) break;
        identity id{};
        ASSERT_TRUE(parse(sh, buf.data(), size, id)) << n;
        EXPECT_GE(id.seq, sh.per_writer - 100) << n;
        if (auto it = last_seq.find(id.writer); it != last_seq.end()) {
            EXPECT_LT(id.seq, it->second) << n;
        }
        last_seq[id.writer] = id.seq;
    }
}

// ---- the reader's stack ----------------------------------------------------

#ifndef _WIN32
// How many bytes of stack below its caller a call takes, measured on a
// thread of its own whose unused stack is painted first.
struct stack_probe {
    unsigned char *low = nullptr;  // lowest byte of the thread's stack
    void (*call)() = nullptr;
    std::size_t taken = 0;
};

void *probe_stack(void *arg) {
    auto &p = *static_cast<stack_probe *>(arg);
    unsigned char here = 0;
    const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(&here) - 512;  // clear of this frame
    const std::uintptr_t low = reinterpret_cast<std::uintptr_t>(p.low);
    std::memset(p.low, 0xA5, top - low);
    p.call();
    std::uintptr_t q = low;
    while (q < top && *reinterpret_cast<volatile unsigned char *>(q) == 0xA5) ++q;
    p.taken = top - q;
    return nullptr;
}

std::size_t stack_taken(void (*call)()) {
    constexpr std::size_t size = 1024 * 1024;  // what the sanitizers need for a thread
    void *stack = nullptr;
    if (posix_memalign(&stack, 4096, size) != 0) return SIZE_MAX;
    stack_probe p;
    p.low = static_cast<unsigned char *>(stack);
    p.call = call;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, size);
    pthread_t thread;
    const bool ok = pthread_create(&thread, &attr, probe_stack, &p) == 0;
    pthread_attr_destroy(&attr);
    if (ok) pthread_join(thread, nullptr);
    std::free(stack);
    return ok ? p.taken : SIZE_MAX;
}

TEST_F(Log, ReadingTheLargestMessageTakesLittleStack) {
    static std::vector<char> message, copy;
    message = pattern(largest, 9);
    copy.assign(largest, 0);
    ASSERT_EQ(LogMessage(2, message.data(), largest), 1);
    const std::size_t taken = stack_taken([] {
        uint32_t tick, sec, nsec;
        EXPECT_EQ(GetLogMessage(2, 0, copy.data(), largest, &tick, &sec, &nsec), largest);
    });
    EXPECT_LT(taken, 4096u) << "a host thread with a small stack must be able to read the log";
    EXPECT_EQ(copy, message);
}
#endif

}  // namespace
