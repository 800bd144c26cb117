// The resource's two variants of the programs: with no cell forced the
// cycle runs the bodies without force tests, with any force the checked
// ones. Both must leave exactly the same cells, and a host's force or
// release must switch between them at the next cycle boundary.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "application/Res0/programs.h"
#include "conveyor_fixture.h"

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

using FastPath = Conveyor;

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

}  // namespace
}  // namespace conveyor_test
