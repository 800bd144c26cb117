// The service's link to the library, driven as the front-ends drive it:
// the real library's scan, forces from several writers, the history of
// per-cycle changes, the log and its audit lines, and the Modbus server
// with an independent client (pymodbus under Debian's python3).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "service/iec_text.h"
#include "service/modbus_server.h"
#include "service/plc_link.h"
#include "service/var_table.h"

namespace {

using namespace std::chrono_literals;
using plcd::LinkStatus;
using plcd::PlcLink;
using plcd::Value;
using plcd::Writer;

const plcd::VarInfo &var(const char *name) {
    std::string error;
    const plcd::VarInfo *v = plcd::find_variable(name, error);
    if (v == nullptr) throw std::runtime_error(error);
    return *v;
}

Value literal(const char *name, const char *text) {
    Value v;
    std::string error;
    if (!plcd::parse_value(text, var(name), v, error)) throw std::runtime_error(error);
    return v;
}

class LinkTest : public ::testing::Test {
protected:
    void start(PlcLink &link) {
        std::string error;
        ASSERT_TRUE(link.start(plcd::Options{}, error)) << error;
        ASSERT_GT(link.wait_cycle(0, 5s), 0u) << "no cycle was traced within 5 s";
    }

    // Waits (bounded) until the log holds a record whose text contains
    // `text`, after sequence number `after`. The log thread polls the
    // library's log, so this is the one place that waits for a copy.
    static bool log_has(const PlcLink &link, uint64_t after, const std::string &text) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        uint64_t seen = after;
        while (std::chrono::steady_clock::now() < deadline) {
            const plcd::LogBatch b = link.log_after(after);
            for (const plcd::LogRecord &r : b.records)
                if (r.text.find(text) != std::string::npos) return true;
            seen = link.wait_log(std::max(seen, b.last_seq), 200ms);
        }
        return false;
    }

    // The tick of the first cycle after sequence number `after` in which
    // variable `index` took the value `to`.
    static bool first_change_to(const PlcLink &link, uint64_t after, uint32_t index, const Value &to, uint32_t &tick) {
        const plcd::History h = link.changes_after(after);
        for (const plcd::Cycle &c : h.cycles)
            for (const plcd::Change &ch : c.changes)
                if (ch.index == index && ch.value == to) {
                    tick = c.tick;
                    return true;
                }
        return false;
    }

    // The tick of the cycle that the scan thread runs now or ran last.
    static uint32_t scan_tick() { return std::atomic_ref<uint32_t>(__tick).load(); }
};

TEST(VarTable, LooksUpVariablesAsTheHostDoes) {
    ASSERT_EQ(plcd::variable_count(), 44u);
    struct Case {
        std::string name;
        int index;  // -1: refused
        const char *error;
    };
    const Case cases[] = {
        {"INPUT_05", 5, ""},
        {" input_05 ", 5, ""},
        {"RES0__INSTANCE3.BLINK_TIMER.PT", 20, ""},
        {"blink_timer.pt", 20, ""},
        {"43", 43, ""},
        {"44", -1, "no variable has debug index 44 (0 to 43)"},
        {"99999999999999999999999", -1, "no variable has debug index 99999999999999999999999 (0 to 43)"},
        {"", -1, "empty variable name"},
        {"INPUT_99", -1, "unknown variable 'INPUT_99' (did you mean INPUT_09?)"},
        {"T_NOW", -1, "unknown variable 'T_NOW'"},
        {std::string(300, 'X'), -1, "unknown variable: a name of 300 characters is longer than any (256 at most)"},
    };
    for (const Case &c : cases) {
        std::string error;
        const plcd::VarInfo *v = plcd::find_variable(c.name, error);
        if (c.index < 0) {
            EXPECT_EQ(v, nullptr) << c.name;
            EXPECT_EQ(error, c.error) << c.name;
        } else {
            ASSERT_NE(v, nullptr) << c.name << ": " << error;
            EXPECT_EQ(v->index, static_cast<uint32_t>(c.index)) << c.name;
        }
    }
    const plcd::VarInfo &pt = var("BLINK_TIMER.PT");
    EXPECT_EQ(std::string(pt.iec_type), "TIME");
    EXPECT_EQ(pt.kind, plcd::ValueKind::time);
    EXPECT_TRUE(pt.forceable);
    EXPECT_EQ(var("BLINK_TIMER.PHASE").kind, plcd::ValueKind::integer);
    EXPECT_TRUE(var("BLINK_TIMER.PHASE").is_signed);
}

TEST_F(LinkTest, OneForceTableForEveryWriterReadsBackEverywhereAndIsAudited) {
    PlcLink link;
    start(link);
    const Writer http{"http", "127.0.0.1:5342", ""};
    const Writer modbus{"modbus", "127.0.0.1:40000", ""};
    const Writer opcua{"opcua", "127.0.0.1:4841", "alice"};
    const uint64_t log_start = link.log_after(0).last_seq;
    const uint32_t drive1 = var("OUTPUT_00").index;

    ASSERT_FALSE(link.values().values[drive1].bytes[0]);
    const uint64_t before = link.values().seq;
    const uint32_t tick_before = scan_tick();
    ASSERT_EQ(link.force(http, 5, literal("INPUT_05", "TRUE")), LinkStatus::ok);
    const uint32_t tick_applied = scan_tick() + 1;  // the cycle in flight may not have it yet

    // The Modbus map reads the force at once, before any cycle applies it.
    EXPECT_EQ(link.snapshot().inputs[5], 1);
    uint64_t version = 0;
    std::vector<plcd::Force> table = link.forces(&version);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].index, 5u);
    EXPECT_EQ(version, 1u);

    // The first cycle that starts after the force runs drive 1; none before.
    uint64_t seq = before;
    while (link.values().tick < tick_applied && link.running()) seq = link.wait_cycle(seq, 5s);
    uint32_t on_tick = 0;
    ASSERT_TRUE(first_change_to(link, before, drive1, plcd::bool_value(true), on_tick));
    EXPECT_GT(on_tick, tick_before);
    EXPECT_LE(on_tick, tick_applied);

    // A coil write is the same table: both forces read back for every writer.
    const uint8_t on = 1;
    ASSERT_TRUE(link.set_inputs(modbus, 1, &on, 1));
    table = link.forces(&version);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(link.snapshot().inputs[1], 1);

    // Writing what is already forced changes nothing and audits nothing.
    ASSERT_TRUE(link.set_inputs(modbus, 1, &on, 1));
    EXPECT_EQ(link.force_version(), 2u);

    ASSERT_EQ(link.release(opcua, 1), LinkStatus::ok);
    table = link.forces();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].index, 5u);
    ASSERT_EQ(link.release_all(http), LinkStatus::ok);
    EXPECT_TRUE(link.forces(&version).empty());
    EXPECT_EQ(version, 4u);
    EXPECT_EQ(link.snapshot().inputs[5], 1) << "a released input keeps its cell's value";

    EXPECT_TRUE(log_has(link, log_start, "audit: http 127.0.0.1:5342 forced INPUT_05 := TRUE"));
    EXPECT_TRUE(log_has(link, log_start, "audit: modbus 127.0.0.1:40000 forced INPUT_01 := TRUE"));
    EXPECT_TRUE(log_has(link, log_start, "audit: opcua 127.0.0.1:4841 user alice released INPUT_01"));
    EXPECT_TRUE(log_has(link, log_start, "audit: http 127.0.0.1:5342 released every force (INPUT_05)"));
    size_t audits = 0;
    for (const plcd::LogRecord &r : link.log_after(log_start).records)
        if (r.text.rfind("audit: ", 0) == 0) {
            ++audits;
            EXPECT_EQ(r.level, 2u) << r.text;
        }
    EXPECT_EQ(audits, 4u);
    EXPECT_EQ(link.counters().forces_applied, 4u);
    int64_t http_writes = -1;
    for (const plcd::Metric &m : link.metrics())
        if (m.name == plcd::metric_writes && m.labels == "frontend=\"http\"") http_writes = m.value;
    EXPECT_EQ(http_writes, 2);

    // Peers' text cannot forge lines of the log.
    ASSERT_EQ(link.force(Writer{"http", "1.2.3.4:5\naudit: forged", ""}, 2, plcd::bool_value(true)), LinkStatus::ok);
    EXPECT_TRUE(log_has(link, log_start, "audit: http 1.2.3.4:5 audit: forged forced INPUT_02 := TRUE"));

    link.stop();
    std::string error;
    EXPECT_EQ(link.force(http, 5, plcd::bool_value(true), &error), LinkStatus::stopped);
    EXPECT_FALSE(error.empty());
}

// What a release leaves: a released input keeps its forced value (held),
// an output goes back to what the program writes; a restoring release
// puts back the value from before the first force, whoever forced it.
TEST_F(LinkTest, ReleasesSayWhatTheyLeaveAndRestoreTheValueFromBefore) {
    PlcLink link;
    start(link);
    const Writer http{"http", "127.0.0.1:5342", ""};
    const Writer modbus{"modbus", "127.0.0.1:40000", ""};
    const uint32_t drive1 = var("OUTPUT_00").index;
    const uint64_t log_start = link.log_after(0).last_seq;
    auto value_of = [&](uint32_t index) { return link.values().values[index].bytes[0]; };

    ASSERT_EQ(link.force(http, 5, plcd::bool_value(true)), LinkStatus::ok);
    ASSERT_EQ(link.force(http, drive1, plcd::bool_value(true)), LinkStatus::ok);
    const uint8_t on = 1;
    ASSERT_TRUE(link.set_inputs(modbus, 1, &on, 1));
    std::vector<uint32_t> restored{99};
    ASSERT_EQ(link.release(http, drive1, false, &restored), LinkStatus::ok);
    EXPECT_TRUE(restored.empty());
    ASSERT_EQ(link.release(http, 5, false, &restored), LinkStatus::ok);
    // The drive output follows the program again (no request, so off); the
    // input keeps TRUE, held apart from the forces.
    EXPECT_EQ(value_of(drive1), 0);
    EXPECT_EQ(value_of(5), 1);
    std::vector<plcd::Held> held = link.held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].index, 5u);
    EXPECT_EQ(held[0].value, plcd::bool_value(true));
    EXPECT_EQ(held[0].before, plcd::bool_value(false));

    // A coil write's force, released with restore from the page.
    ASSERT_EQ(link.release(http, 1, true, &restored), LinkStatus::ok);
    EXPECT_EQ(restored, std::vector<uint32_t>{1});
    EXPECT_EQ(value_of(1), 0);
    EXPECT_TRUE(link.forces().empty());

    // Release all with restore also puts back what is only held.
    ASSERT_EQ(link.release_all(http, true, &restored), LinkStatus::ok);
    EXPECT_EQ(restored, std::vector<uint32_t>{5});
    EXPECT_EQ(value_of(5), 0);
    EXPECT_TRUE(link.held().empty());
    EXPECT_TRUE(link.forces().empty());
    EXPECT_TRUE(log_has(link, log_start, "audit: http 127.0.0.1:5342 restored INPUT_01 := FALSE"));
    EXPECT_TRUE(log_has(link, log_start, "audit: http 127.0.0.1:5342 restored INPUT_05 := FALSE"));
}

TEST_F(LinkTest, RefusesWhatCannotBeForcedAndChangesNothing) {
    PlcLink link;
    start(link);
    Value two = plcd::bool_value(true);
    two.bytes[0] = 2;
    Value short_time = literal("BLINK_TIMER.PT", "T#1s");
    short_time.size = 4;
    struct Case {
        uint32_t index;
        Value value;
        LinkStatus status;
    };
    const Case cases[] = {
        {44, plcd::bool_value(true), LinkStatus::unknown_variable},
        {5, two, LinkStatus::bad_value},
        {20, short_time, LinkStatus::bad_value},
        {20, plcd::bool_value(true), LinkStatus::bad_value},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(link.force(Writer{"http", "127.0.0.1:1", ""}, c.index, c.value, &error), c.status) << c.index;
        EXPECT_FALSE(error.empty());
    }
    // All or nothing: one bad entry leaves the good one unforced too.
    EXPECT_EQ(link.force_many(Writer{"http", "", ""}, {{5, plcd::bool_value(true)}, {6, two}}), LinkStatus::bad_value);
    EXPECT_TRUE(link.forces().empty());
    EXPECT_EQ(link.force_version(), 0u);
    EXPECT_EQ(link.counters().force_refusals, 5u);
}

TEST_F(LinkTest, HistoryHoldsEveryEdgeOfTheLampWhileDrive1IsRequestedAndInhibited) {
    PlcLink link;
    start(link);
    ASSERT_EQ(link.force_many(Writer{"test", "", ""}, {{5, plcd::bool_value(true)}, {1, plcd::bool_value(true)}}),
              LinkStatus::ok);
    const uint32_t lamp = var("OUTPUT_02").index;
    const uint64_t missed_before = link.figures().missed_ticks;

    std::vector<uint32_t> edge_ticks;
    int lamp_value = -1;
    uint64_t seq = link.values().seq;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (edge_ticks.size() < 6 && std::chrono::steady_clock::now() < deadline) {
        link.wait_cycle(seq, 1s);
        const plcd::History h = link.changes_after(seq);
        ASSERT_FALSE(h.lost) << "the reader fell behind the history";
        for (const plcd::Cycle &c : h.cycles) {
            for (const plcd::Change &ch : c.changes) {
                if (ch.index != lamp) continue;
                const int v = ch.value.bytes[0];
                ASSERT_NE(v, lamp_value) << "a change to the value it had";
                if (lamp_value >= 0) edge_ticks.push_back(c.tick);
                lamp_value = v;
            }
        }
        seq = h.last_seq;
    }
    ASSERT_GE(edge_ticks.size(), 6u) << "the lamp did not flash within 30 s";
    // The lamp flashes 1.04 s on, 1.04 s off: an edge every 52 cycles of
    // 20 ms, one earlier when the scan collapsed a missed tick.
    const bool missed = link.figures().missed_ticks != missed_before;
    for (size_t i = 1; i < edge_ticks.size(); ++i) {
        const uint32_t gap = edge_ticks[i] - edge_ticks[i - 1];
        EXPECT_LE(gap, 53u) << "edge " << i;
        if (!missed) {
            EXPECT_GE(gap, 51u) << "edge " << i;
        }
    }
    // The values of the last cycle agree with the history.
    const plcd::Values last = link.values();
    EXPECT_EQ(last.values[lamp].bytes[0], lamp_value);
    EXPECT_LT(last.first_tick, edge_ticks.front());
}

TEST_F(LinkTest, AReaderThatFallsBehindTheHistoryIsToldSo) {
    PlcLink link(64);  // a ring smaller than a few cycles' changes
    start(link);
    ASSERT_EQ(link.force_many(Writer{"test", "", ""}, {{5, plcd::bool_value(true)}, {1, plcd::bool_value(true)}}),
              LinkStatus::ok);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!link.changes_after(0).lost && std::chrono::steady_clock::now() < deadline) link.wait_cycle(link.values().seq, 1s);
    const plcd::History old = link.changes_after(0);
    ASSERT_TRUE(old.lost);
    EXPECT_TRUE(old.cycles.empty());
    // From the latest values on, a reader is whole again.
    const plcd::Values now = link.values();
    const uint64_t next = link.wait_cycle(now.seq, 5s);
    const plcd::History fresh = link.changes_after(now.seq);
    EXPECT_FALSE(fresh.lost);
    EXPECT_GE(fresh.last_seq, next);
    for (const plcd::Cycle &c : fresh.cycles) EXPECT_GT(c.seq, now.seq);
}

TEST_F(LinkTest, ServiceMessagesReachTheLogHeldPerLevelWithASequence) {
    PlcLink link;
    start(link);
    const uint64_t start_seq = link.log_after(0).last_seq;
    link.say(1, "first warning");
    link.say(2, "then news");
    ASSERT_TRUE(log_has(link, start_seq, "service: then news"));
    const plcd::LogBatch b = link.log_after(start_seq);
    std::vector<std::string> texts;
    uint64_t last = start_seq;
    for (const plcd::LogRecord &r : b.records) {
        EXPECT_GT(r.seq, last);
        last = r.seq;
        texts.push_back(r.text);
    }
    const auto first = std::find(texts.begin(), texts.end(), "service: first warning");
    const auto then = std::find(texts.begin(), texts.end(), "service: then news");
    ASSERT_NE(first, texts.end());
    ASSERT_NE(then, texts.end());
    EXPECT_LT(first, then);
    const std::vector<plcd::LogRecord> warnings = link.log_held(1);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back().text, "service: first warning");
    EXPECT_EQ(warnings.back().level, 1u);
    EXPECT_GE(link.counters().log_messages[1], 1u);
}

// Health is the scan's own cycle count: a host that holds the debug
// section keeps traces out for a while, yet the scan runs.
TEST_F(LinkTest, CycleAdvancingFollowsTheScanNotTheTraces) {
    PlcLink link;
    start(link);
    // The first trace may come before the scan thread has counted its cycle
    // (it does so once the cycle ends); advancing means counted cycles.
    plc_task_stats st{};
    for (int k = 0; k < 500 && (!link.task_stats(st) || st.execution.count == 0); ++k)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(link.cycle_advancing());
    suspendDebug(0);
    const uint64_t traces = link.counters().traces;
    const uint64_t cycles = link.figures().cycles;
    // Well beyond ten periods, in cycles the scan itself counts.
    for (int k = 0; k < 500 && link.figures().cycles < cycles + 20; ++k) std::this_thread::sleep_for(10ms);
    const bool advancing = link.cycle_advancing();
    const uint64_t traces_meanwhile = link.counters().traces - traces;
    resumeDebug();
    EXPECT_GE(link.figures().cycles, cycles + 20);
    EXPECT_LE(traces_meanwhile, 2u) << "traces went on while the debug section was held";
    EXPECT_TRUE(advancing);
    link.stop();
    EXPECT_FALSE(link.cycle_advancing());
}

// A burst larger than the library's log ring: what the link reads is in
// order, without duplicates, up to the newest; what it could not read is
// counted, and nothing is counted twice.
TEST_F(LinkTest, ALogBurstBeyondTheRingIsReadInOrderAndTheRestCounted) {
    PlcLink link;
    start(link);
    const uint64_t start_seq = link.log_after(0).last_seq;
    const plcd::LinkCounters before = link.counters();
    constexpr int burst = 2000;
    for (int k = 0; k < burst; ++k) link.say(3, "m" + std::to_string(k));
    ASSERT_TRUE(log_has(link, start_seq, "service: m" + std::to_string(burst - 1)));
    const plcd::LogBatch b = link.log_after(start_seq);
    int last = -1, read = 0;
    for (const plcd::LogRecord &r : b.records) {
        if (r.level != 3 || r.text.rfind("service: m", 0) != 0) continue;
        const int k = std::stoi(r.text.substr(10));
        EXPECT_GT(k, last) << "out of order or twice: " << r.text;
        last = k;
        ++read;
    }
    EXPECT_EQ(last, burst - 1);
    const plcd::LinkCounters after = link.counters();
    EXPECT_EQ(after.log_messages[3] - before.log_messages[3], static_cast<uint64_t>(burst));
    EXPECT_GT(after.log_overwritten, before.log_overwritten) << "2000 messages cannot all be held at once";
    if (!b.lost) {
        EXPECT_EQ(static_cast<uint64_t>(read) + after.log_overwritten - before.log_overwritten,
                  static_cast<uint64_t>(burst));
    }
}

// The Modbus server on the link, spoken to by pymodbus: a coil write shows
// in the force table, and a force from another front-end reads on a coil.
TEST_F(LinkTest, ModbusCoilsAndTheForceTableReadBackBothWays) {
    if (::access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import pymodbus.client' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-pymodbus is not installed";
    PlcLink link;
    start(link);
    plcd::ModbusServer server(link);
    std::string error;
    ASSERT_TRUE(server.start("127.0.0.1", 0, error)) << error;
    const uint64_t log_start = link.log_after(0).last_seq;
    ASSERT_EQ(link.force(Writer{"http", "127.0.0.1:5342", ""}, 1, plcd::bool_value(true)), LinkStatus::ok);

    const std::string script =
        "import sys\n"
        "from pymodbus.client import ModbusTcpClient\n"
        "c = ModbusTcpClient('127.0.0.1', port=int(sys.argv[1]), timeout=5)\n"
        "assert c.connect()\n"
        "r = c.read_coils(0, 16, slave=1)\n"
        "assert not r.isError(), r\n"
        "print('coils', ''.join('1' if b else '0' for b in r.bits[:16]))\n"
        "w = c.write_coil(5, True, slave=1)\n"
        "assert not w.isError(), w\n"
        "print('local', c.socket.getsockname()[1])\n"
        "c.close()\n";
    const std::string command = "/usr/bin/python3 -c \"$PLCD_SCRIPT\" " + std::to_string(server.port());
    ::setenv("PLCD_SCRIPT", script.c_str(), 1);
    std::FILE *p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ASSERT_EQ(::pclose(p), 0) << out;

    EXPECT_NE(out.find("coils 0100000000000000"), std::string::npos) << out;
    std::vector<plcd::Force> table = link.forces();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].index, 1u);
    EXPECT_EQ(table[1].index, 5u);
    EXPECT_EQ(table[1].value, plcd::bool_value(true));
    const size_t at = out.find("local ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string port = out.substr(at + 6, out.find('\n', at) - at - 6);
    EXPECT_TRUE(log_has(link, log_start, "audit: modbus 127.0.0.1:" + port + " forced INPUT_05 := TRUE"));
    server.stop();
}

}  // namespace
