// The conveyor's inputs, drive logic and outputs, scan by scan.
#include <utility>
#include <vector>

#include "application/conveyor_fixture.h"

namespace conveyor_test {
namespace {

using Drives = Conveyor;

// Every combination of the two requests and the two inhibits, each reached
// from the previous one by one scan: the outputs follow in that same scan.
TEST_F(Drives, BothDrivesFollowRequestAndNotTheCrossedInhibit) {
    // Gray-code order visits each combination once, one input change apart,
    // then goes back over them in reverse.
    std::vector<int> order;
    for (int i = 0; i < 16; ++i) order.push_back(i ^ (i >> 1));
    for (int i = 15; i >= 0; --i) order.push_back(i ^ (i >> 1));
    for (int bits : order) {
        const IEC_BOOL req1 = bits & 1, req2 = (bits >> 1) & 1, inh1 = (bits >> 2) & 1, inh2 = (bits >> 3) & 1;
        SCOPED_TRACE(testing::Message() << "req1=" << int(req1) << " req2=" << int(req2)
                                        << " DI_01=" << int(inh1) << " DI_00=" << int(inh2));
        force(in().INPUT_05, req1);
        force(in().INPUT_06, req2);
        force(in().INPUT_01, inh1);
        force(in().INPUT_00, inh2);
        scan();
        EXPECT_EQ(CONFIG0__G_SMANU.value.MANUAL_1, req1);
        EXPECT_EQ(CONFIG0__G_SMANU.value.MANUAL_2, req2);
        EXPECT_EQ(CONFIG0__G_SCNV.value.RUN_REQ_1, req1);
        EXPECT_EQ(CONFIG0__G_SCNV.value.RUN_REQ_2, req2);
        EXPECT_EQ(CONFIG0__G_SCNV.value.INHIBIT_1, inh1);
        EXPECT_EQ(CONFIG0__G_SCNV.value.INHIBIT_2, inh2);
        EXPECT_EQ(sio().DO_00, req1 && !inh1);
        EXPECT_EQ(sio().DO_01, req2 && !inh2);
        EXPECT_EQ(out().OUTPUT_00.value, req1 && !inh1);
        EXPECT_EQ(out().OUTPUT_01.value, req2 && !inh2);
        // A lamp without its request is dark; with it and no inhibit, lit.
        // (Requested and inhibited, it flashes: the blinker tests cover that.)
        if (!req1 || !inh1) {
            EXPECT_EQ(out().OUTPUT_02.value, req1 && !inh1);
        }
        if (!req2 || !inh2) {
            EXPECT_EQ(out().OUTPUT_03.value, req2 && !inh2);
        }
    }
}

TEST_F(Drives, UnusedInputsChangeNothingAndSpareOutputsStayFalse) {
    plc_cell_BOOL *unused[] = {&in().INPUT_02, &in().INPUT_03, &in().INPUT_04, &in().INPUT_07,
                               &in().INPUT_08, &in().INPUT_09, &in().INPUT_10, &in().INPUT_11,
                               &in().INPUT_12, &in().INPUT_13, &in().INPUT_14, &in().INPUT_15};
    for (int round = 0; round < 2; ++round) {
        for (plc_cell_BOOL *c : unused) force(*c, round == 0 ? iec::TRUE : iec::FALSE);
        scans(60);  // past a blinker pulse
        const IEC_BOOL v = round == 0;
        const IO_IMAGE &s = sio();
        for (IEC_BOOL di : {s.DI_02, s.DI_03, s.DI_04, s.DI_07, s.DI_08, s.DI_09, s.DI_10, s.DI_11, s.DI_12,
                            s.DI_13, s.DI_14, s.DI_15})
            EXPECT_EQ(di, v);
        for (IEC_BOOL x : {s.DI_00, s.DI_01, s.DI_05, s.DI_06, s.DO_00, s.DO_01, s.DO_02, s.DO_03})
            EXPECT_EQ(x, 0);
        for (IEC_BOOL x : {s.DO_04, s.DO_05, s.DO_06, s.DO_07, s.DO_08, s.DO_09, s.DO_10, s.DO_11, s.DO_12,
                           s.DO_13, s.DO_14, s.DO_15})
            EXPECT_EQ(x, 0);
        const CONVEYOR_STATE &c = CONFIG0__G_SCNV.value;
        EXPECT_EQ(c.RUN_REQ_1 | c.RUN_REQ_2 | c.INHIBIT_1 | c.INHIBIT_2, 0);
        const INTERFACEOUT &o = out();
        for (const plc_cell_BOOL *x : {&o.OUTPUT_00, &o.OUTPUT_01, &o.OUTPUT_02, &o.OUTPUT_03, &o.OUTPUT_04,
                                       &o.OUTPUT_05, &o.OUTPUT_06, &o.OUTPUT_07, &o.OUTPUT_08, &o.OUTPUT_09,
                                       &o.OUTPUT_10, &o.OUTPUT_11, &o.OUTPUT_12, &o.OUTPUT_13, &o.OUTPUT_14})
            EXPECT_EQ(x->value, 0);
    }
}

// Which output variable each output point reaches (nothing in the program
// writes DO_04 to DO_15, so a test sets them in the global directly).
TEST_F(Drives, OutputPointsMapWithTheEleventhTakingDO14) {
    struct row {
        IEC_BOOL IO_IMAGE::*point;
        plc_cell_BOOL INTERFACEOUT::*output;  // null: not read at all
    };
    const row rows[] = {
        {&IO_IMAGE::DO_04, &INTERFACEOUT::OUTPUT_04}, {&IO_IMAGE::DO_05, &INTERFACEOUT::OUTPUT_05},
        {&IO_IMAGE::DO_06, &INTERFACEOUT::OUTPUT_06}, {&IO_IMAGE::DO_07, &INTERFACEOUT::OUTPUT_07},
        {&IO_IMAGE::DO_08, &INTERFACEOUT::OUTPUT_08}, {&IO_IMAGE::DO_09, &INTERFACEOUT::OUTPUT_09},
        {&IO_IMAGE::DO_14, &INTERFACEOUT::OUTPUT_10}, {&IO_IMAGE::DO_10, &INTERFACEOUT::OUTPUT_11},
        {&IO_IMAGE::DO_11, &INTERFACEOUT::OUTPUT_12}, {&IO_IMAGE::DO_12, &INTERFACEOUT::OUTPUT_13},
        {&IO_IMAGE::DO_13, &INTERFACEOUT::OUTPUT_14}, {&IO_IMAGE::DO_15, nullptr},
    };
    const std::vector<plc_cell_BOOL INTERFACEOUT::*> all = {
        &INTERFACEOUT::OUTPUT_00, &INTERFACEOUT::OUTPUT_01, &INTERFACEOUT::OUTPUT_02, &INTERFACEOUT::OUTPUT_03,
        &INTERFACEOUT::OUTPUT_04, &INTERFACEOUT::OUTPUT_05, &INTERFACEOUT::OUTPUT_06, &INTERFACEOUT::OUTPUT_07,
        &INTERFACEOUT::OUTPUT_08, &INTERFACEOUT::OUTPUT_09, &INTERFACEOUT::OUTPUT_10, &INTERFACEOUT::OUTPUT_11,
        &INTERFACEOUT::OUTPUT_12, &INTERFACEOUT::OUTPUT_13, &INTERFACEOUT::OUTPUT_14};
    for (const row &r : rows) {
        sio().*r.point = iec::TRUE;
        scan();
        for (auto o : all) EXPECT_EQ((out().*o).value, o == r.output) << "point " << (&(sio().*r.point) - &sio().DI_00);
        sio().*r.point = iec::FALSE;
    }
}

TEST_F(Drives, ForcedOutputKeepsItsValueWhileTheOthersFollow) {
    force(out().OUTPUT_00, iec::TRUE);
    force(out().OUTPUT_01, iec::FALSE);
    force(in().INPUT_06, iec::TRUE);  // drive 2 requested
    scans(3);
    EXPECT_EQ(sio().DO_00, 0);
    EXPECT_EQ(out().OUTPUT_00.value, 1);
    EXPECT_EQ(sio().DO_01, 1);
    EXPECT_EQ(out().OUTPUT_01.value, 0);
    EXPECT_EQ(out().OUTPUT_03.value, 1) << "an unforced output still follows its point";

    // Releasing restores nothing until the program next writes the variable,
    // which it does in the next scan.
    release(out().OUTPUT_00);
    release(out().OUTPUT_01);
    EXPECT_EQ(out().OUTPUT_00.value, 1);
    scan();
    EXPECT_EQ(out().OUTPUT_00.value, 0);
    EXPECT_EQ(out().OUTPUT_01.value, 1);
}

TEST_F(Drives, ReleasedInputKeepsItsForcedValue) {
    force(in().INPUT_05, iec::TRUE);
    scan();
    release(in().INPUT_05);
    scans(2);
    EXPECT_EQ(in().INPUT_05.value, 1);
    EXPECT_EQ(out().OUTPUT_00.value, 1);
}

// A global forced from outside refuses every field write of every program,
// while its fields are still read.
TEST_F(Drives, ForcedGlobalsRefuseEveryFieldWrite) {
    // G_SIO: no DI and no DO field changes.
    iec::force_cell(CONFIG0__G_SIO.flags);
    sio().DO_00 = 1;  // as if left from before the force
    force(in().INPUT_05, iec::TRUE);
    force(in().INPUT_01, iec::TRUE);
    force(in().INPUT_15, iec::TRUE);
    scans(60);
    EXPECT_EQ(sio().DI_05, 0);
    EXPECT_EQ(sio().DI_01, 0);
    EXPECT_EQ(sio().DI_15, 0);
    EXPECT_EQ(sio().DO_00, 1);
    EXPECT_EQ(sio().DO_02, 0);
    EXPECT_EQ(out().OUTPUT_00.value, 1) << "reads still see the global";
    EXPECT_EQ(CONFIG0__G_SMANU.value.MANUAL_1, 0);
    iec::release_cell(CONFIG0__G_SIO.flags);
    scan();
    EXPECT_EQ(sio().DI_05, 1);
    EXPECT_EQ(sio().DO_00, 0) << "inhibited";
}

TEST_F(Drives, ForcedConveyorStateDrivesOutputsFromTheFrozenState) {
    iec::force_cell(CONFIG0__G_SCNV.flags);
    CONFIG0__G_SCNV.value = CONVEYOR_STATE{1, 1, 0, 1};  // the frozen state
    scan();  // no request and no inhibit at the inputs
    EXPECT_EQ(CONFIG0__G_SMANU.value.MANUAL_1, 0);
    EXPECT_EQ(CONFIG0__G_SCNV.value.RUN_REQ_1, 1);
    EXPECT_EQ(CONFIG0__G_SCNV.value.INHIBIT_2, 1);
    EXPECT_EQ(out().OUTPUT_00.value, 1);
    EXPECT_EQ(out().OUTPUT_01.value, 0);
    EXPECT_EQ(out().OUTPUT_02.value, 1) << "lamp 1 steady from the frozen state";
}

TEST_F(Drives, ForcedManualCommandsAreNotWritten) {
    iec::force_cell(CONFIG0__G_SMANU.flags);
    CONFIG0__G_SMANU.value.MANUAL_2 = 1;
    force(in().INPUT_05, iec::TRUE);
    scan();
    EXPECT_EQ(CONFIG0__G_SMANU.value.MANUAL_1, 0);
    EXPECT_EQ(out().OUTPUT_00.value, 0);
    EXPECT_EQ(out().OUTPUT_01.value, 1);
}

// A forced reference cell is read from its forced copy and refuses writes
// through it, without touching the global's flags.
TEST_F(Drives, ForcedReferenceCellReadsItsCopyAndWritesNothing) {
    CONVEROBJ &conv = RES0__INSTANCE2;
    conv.G_SMANU.fvalue = MANUAL_COMMANDS{1, 0};
    iec::force_cell(conv.G_SMANU.flags);
    scan();
    EXPECT_EQ(CONFIG0__G_SCNV.value.RUN_REQ_1, 1);
    EXPECT_EQ(out().OUTPUT_00.value, 1);

    conv.G_SCNV.fvalue = CONVEYOR_STATE{0, 1, 0, 0};
    iec::force_cell(conv.G_SCNV.flags);
    scan();
    EXPECT_EQ(CONFIG0__G_SCNV.value.RUN_REQ_1, 1) << "writes through the forced reference are skipped";
    EXPECT_EQ(CONFIG0__G_SCNV.value.RUN_REQ_2, 0);
    EXPECT_EQ(out().OUTPUT_00.value, 0) << "drive 1 computed from the forced copy";
    EXPECT_EQ(out().OUTPUT_01.value, 1);
    EXPECT_EQ(CONFIG0__G_SCNV.flags, 0);
}

}  // namespace
}  // namespace conveyor_test
