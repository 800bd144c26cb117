// The resource's two variants of the programs: with no cell forced the
// cycle runs the bodies without force tests, with any force the checked
// ones. Both must leave exactly the same cells, and a host's force or
// release must switch between them at the next cycle boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "application/Res0/programs.h"
#include "conveyor_fixture.h"
#include "runtime/configuration.h"

namespace conveyor_test {
namespace {

// Every byte that the programs may change: the five instances, the three
// globals and TASK0.
struct region {
    void *at;
    std::size_t size;
};
const region regions[] = {
    {&RES0__INSTANCE0, sizeof RES0__INSTANCE0}, {&RES0__INSTANCE1, sizeof RES0__INSTANCE1},
    {&RES0__INSTANCE2, sizeof RES0__INSTANCE2}, {&RES0__INSTANCE3, sizeof RES0__INSTANCE3},
    {&RES0__INSTANCE4, sizeof RES0__INSTANCE4}, {&CONFIG0__G_SIO, sizeof CONFIG0__G_SIO},
    {&CONFIG0__G_SCNV, sizeof CONFIG0__G_SCNV}, {&CONFIG0__G_SMANU, sizeof CONFIG0__G_SMANU},
    {&TASK0, sizeof TASK0},
};

struct image {
    std::vector<uint8_t> bytes;

    static image take() {
        image i;
        for (const region &r : regions) {
            const auto *b = static_cast<const uint8_t *>(r.at);
            i.bytes.insert(i.bytes.end(), b, b + r.size);
        }
        return i;
    }

    void put() const {
        const uint8_t *b = bytes.data();
        for (const region &r : regions) {
            std::memcpy(r.at, b, r.size);
            b += r.size;
        }
    }
};

class FastPath : public Conveyor {
protected:
    // Runs n real cycles (__run), each from the same cells and at the same
    // time as a run of the checked variant: true when every cycle left the
    // cells exactly as the checked variant did. first(), when given, is
    // checked after the first cycle. Inputs vary from cycle 40 on, so that
    // drive 2 and the blinker are at work too.
    bool same_as_checked(int n, bool (*first)() = nullptr) {
        for (int cycle = 0; cycle < n; ++cycle) {
            if (cycle == 40) in().INPUT_06.value = 1;
            if (cycle == 80) in().INPUT_00.value = 1;
            const image before = image::take();
            plc::set_current_time(clock());
            res0::run_task0<iec::checked>();
            const image checked = image::take();
            before.put();
            scan();
            if (cycle == 0 && first != nullptr) {
                EXPECT_TRUE(first()) << "the first cycle";
            }
            const std::vector<uint8_t> got = image::take().bytes;
            if (got != checked.bytes) {
                const auto at = std::mismatch(got.begin(), got.end(), checked.bytes.begin()).first - got.begin();
                ADD_FAILURE() << "cycle " << cycle << ": byte " << at << " of the cells differs from the checked variant's";
                return false;
            }
        }
        return true;
    }
};

// All 16 combinations of the two requests and the two inhibits, in Gray-code
// order, each held for 40 cycles (long enough for the blinker to pulse),
// and then the whole table once more with every input changing each cycle.
TEST_F(FastPath, BothVariantsLeaveTheSameCellsCycleByCycle) {
    ASSERT_FALSE(iec::forces_present());
    std::vector<int> sequence;
    for (int g = 0; g < 16; ++g)
        for (int k = 0; k < 40; ++k) sequence.push_back(g ^ (g >> 1));
    for (int round = 0; round < 8; ++round)
        for (int g = 0; g < 16; ++g) sequence.push_back((g * 7 + round) & 15);

    int cycle = 0;
    int lamp_changes = 0;
    IEC_BOOL lamp = 0;
    for (int combination : sequence) {
        SCOPED_TRACE(testing::Message() << "cycle " << cycle << ", inputs " << combination);
        // Inputs by value, as an input driver would set them: no force.
        in().INPUT_05.value = (combination & 1) != 0;
        in().INPUT_06.value = (combination & 2) != 0;
        in().INPUT_01.value = (combination & 4) != 0;
        in().INPUT_00.value = (combination & 8) != 0;
        plc::set_current_time(clock());
        step_clock(scan_ms);

        const image before = image::take();
        res0::run_task0<iec::checked>();
        const image checked = image::take();
        before.put();
        res0::run_task0<iec::unforced>();
        const image unforced = image::take();
        ASSERT_EQ(checked.bytes, unforced.bytes);
        lamp_changes += out().OUTPUT_02.value != lamp;
        lamp = out().OUTPUT_02.value;
        ++cycle;
    }
    // The blinker ran: lamp 1 flashed while drive 1 was requested and inhibited.
    EXPECT_GE(lamp_changes, 8);
}

// The cycle picks its variant from the count of forced cells, which every
// force and release of the debugger keeps: a forced output must hold from
// the first traced cycle after the force, and be computed again from the
// first traced cycle after its release.
TEST_F(FastPath, ForceAndReleaseSwitchVariantAtTheNextCycle) {
    in().INPUT_05.value = 1;  // drive 1 requested, by value
    uint8_t off = 0;
    auto configure = [&](bool force_output) {
        suspendDebug(0);
        ResetDebugVariables();
        ASSERT_EQ(RegisterDebugVariable(29, force_output ? &off : nullptr), 0);  // OUTPUT_00
        ASSERT_EQ(RegisterDebugVariable(31, nullptr), 0);                         // OUTPUT_02
        resumeDebug();
    };
    auto first_trace = [&]() -> std::array<uint8_t, 2> {
        scan();
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 0);
        EXPECT_EQ(size, 2u);
        std::array<uint8_t, 2> got{trace_buffer[0], trace_buffer[1]};
        FreeDebugData();
        return got;
    };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        configure(true);
        EXPECT_EQ(first_trace(), (std::array<uint8_t, 2>{0, 1})) << "drive held off, lamp on";
        EXPECT_TRUE(iec::forces_present());
        configure(false);
        EXPECT_EQ(first_trace(), (std::array<uint8_t, 2>{1, 1})) << "drive computed again";
        EXPECT_FALSE(iec::forces_present());
    }
    suspendDebug(0);
    ResetDebugVariables();
    resumeDebug();
}

// A host that writes a force bit into a flags byte itself, with no
// debugger force applied: each cycle of __run must honour it from the
// first, exactly as the checked variant does, cycle by cycle.
TEST_F(FastPath, ForceBitsAHostWritesAreHonouredByEveryCycle) {
    struct probe {
        const char *what;
        uint8_t *flags;          // the flags byte the host sets
        void (*before)();        // the state before the force bit
        void (*after)();         // what changes once it is set
        bool (*first_cycle)();   // what the Part keeps in the first cycle
    };
    const probe probes[] = {
        {"OUTPUT_00 forced off while drive 1 is requested", &RES0__INSTANCE4.OUTPUT_00.flags,
         [] { in().INPUT_05.value = 1; },
         [] { out().OUTPUT_00.value = 0; },
         [] { return out().OUTPUT_00.value == 0 && sio().DO_00 == 1; }},
        {"G_SIO forced: DI_05 keeps its value when INPUT_05 falls", &CONFIG0__G_SIO.flags,
         [] { in().INPUT_05.value = 1; },
         [] { in().INPUT_05.value = 0; },
         [] { return sio().DI_05 == 1 && out().OUTPUT_00.value == 1; }},
        {"G_SCNV forced: an inhibit changes none of its fields", &CONFIG0__G_SCNV.flags,
         [] { in().INPUT_05.value = 1; },
         [] { in().INPUT_01.value = 1; },
         [] { return CONFIG0__G_SCNV.value.INHIBIT_1 == 0 && out().OUTPUT_00.value == 1; }},
    };
    for (const probe &p : probes) {
        SCOPED_TRACE(p.what);
        __cleanup();
        clear_all_flags();
        start();
        p.before();
        scans(3);  // drive 1 runs
        ASSERT_EQ(out().OUTPUT_00.value, 1);
        ASSERT_FALSE(iec::forces_present());

        *p.flags |= PLC_FLAG_FORCE;  // the host's own write, between cycles
        p.after();
        EXPECT_TRUE(same_as_checked(120, p.first_cycle));
        *p.flags &= static_cast<uint8_t>(~PLC_FLAG_FORCE);
    }
}

// The same for a force bit in the flags byte of each debuggable variable,
// each global and each reference cell, one at a time: none may be missed
// by the cycle.
TEST_F(FastPath, AForceBitInAnyCellsFlagsIsHonoured) {
    const plc::var_table::table t = plc::configuration::app_table();
    ASSERT_GT(t.count, 0u);
    std::vector<std::pair<std::string, uint8_t *>> cells = {
        {"G_SIO", &CONFIG0__G_SIO.flags},
        {"G_SCNV", &CONFIG0__G_SCNV.flags},
        {"G_SMANU", &CONFIG0__G_SMANU.flags},
        {"INTERFACEIN's G_SIO", &RES0__INSTANCE0.G_SIO.flags},
        {"MANUCONT's G_SMANU", &RES0__INSTANCE1.G_SMANU.flags},
        {"MANUCONT's G_SIO", &RES0__INSTANCE1.G_SIO.flags},
        {"CONVEROBJ's G_SCNV", &RES0__INSTANCE2.G_SCNV.flags},
        {"CONVEROBJ's G_SMANU", &RES0__INSTANCE2.G_SMANU.flags},
        {"CONVEROBJ's G_SIO", &RES0__INSTANCE2.G_SIO.flags},
        {"LAMPOBJ's G_SIO", &RES0__INSTANCE3.G_SIO.flags},
        {"LAMPOBJ's G_SCNV", &RES0__INSTANCE3.G_SCNV.flags},
        {"INTERFACEOUT's G_SIO", &RES0__INSTANCE4.G_SIO.flags},
    };
    for (uint32_t i = 0; i < t.count; ++i) {
        ASSERT_EQ(plc::var_table::family_of(t.rows[i].type), plc::var_table::family::value);
        cells.emplace_back(t.names[i].variable,
                           static_cast<uint8_t *>(t.rows[i].ptr) + plc::var_table::value_size(t.rows[i].type));
    }
    for (const auto &[name, flags] : cells) {
        SCOPED_TRACE(name);
        __cleanup();
        clear_all_flags();
        start();
        in().INPUT_05.value = 1;
        in().INPUT_01.value = 1;  // drive 1 requested and inhibited: its lamp flashes
        scans(2);
        *flags |= PLC_FLAG_FORCE;
        EXPECT_TRUE(same_as_checked(130));
        *flags &= static_cast<uint8_t>(~PLC_FLAG_FORCE);
    }
}

}  // namespace
}  // namespace conveyor_test
