// interface_programs.cpp - the programs that connect the conveyor logic with
// its points: INTERFACEIN copies the input variables into the input half of
// G_SIO, MANUCONT takes two input points as the manual commands, and
// INTERFACEOUT copies fifteen output points into the output variables.
#include "application/Config0/config0.h"
#include "conveyor_plc.h"
#include "iec/cells.h"
#include "application/Res0/programs.h"

extern "C" {

// ---- INTERFACEIN --------------------------------------------------------------

void INTERFACEIN_init__(INTERFACEIN *data__, IEC_BOOL retain) {
    // The reference is bound to the global itself, so the body's writes land in the one G_SIO that
    // the other programs read.
    iec::bind(data__->G_SIO, __GET_GLOBAL_G_SIO(), retain);
    // The input variables start FALSE, so until something outside the programs writes them, the
    // body copies FALSE into the image.
    iec::init(data__->INPUT_00, iec::FALSE, retain);
    iec::init(data__->INPUT_01, iec::FALSE, retain);
    iec::init(data__->INPUT_02, iec::FALSE, retain);
    iec::init(data__->INPUT_03, iec::FALSE, retain);
    iec::init(data__->INPUT_04, iec::FALSE, retain);
    iec::init(data__->INPUT_05, iec::FALSE, retain);
    iec::init(data__->INPUT_06, iec::FALSE, retain);
    iec::init(data__->INPUT_07, iec::FALSE, retain);
    iec::init(data__->INPUT_08, iec::FALSE, retain);
    iec::init(data__->INPUT_09, iec::FALSE, retain);
    iec::init(data__->INPUT_10, iec::FALSE, retain);
    iec::init(data__->INPUT_11, iec::FALSE, retain);
    iec::init(data__->INPUT_12, iec::FALSE, retain);
    iec::init(data__->INPUT_13, iec::FALSE, retain);
    iec::init(data__->INPUT_14, iec::FALSE, retain);
    iec::init(data__->INPUT_15, iec::FALSE, retain);
}

}  // extern "C"

// Runs first in the cycle, so the programs after it work on the input values copied here and not
// on the variables themselves. A variable that changes later in the same cycle is seen only in the
// next one.
template <class P>
void res0::INTERFACEIN_body(INTERFACEIN *data__) {
    // decltype(auto) keeps the exact type that iec::view returns; plain auto would turn a returned
    // reference into a copy.
    decltype(auto) G_SIO = iec::view<P>(data__->G_SIO);
    // The forced test is handed over as a function and not as a result, so the checked variant can
    // ask again for each field. G_SIO has a single flags byte for the whole record, so a force on
    // it concerns all the fields written here, not one point.
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_00, [&] { return data__->INPUT_00.value; });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_01, [&] { return data__->INPUT_01.value; });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_02, [&] { return data__->INPUT_02.value; });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_03, [&] { return data__->INPUT_03.value; });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_04, [&] { return data__->INPUT_04.value; });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_05, [&] { return data__->INPUT_05.value; });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_06, [&] { return data__->INPUT_06.value; });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_07, [&] { return data__->INPUT_07.value; });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_08, [&] { return data__->INPUT_08.value; });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_09, [&] { return data__->INPUT_09.value; });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_10, [&] { return data__->INPUT_10.value; });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_11, [&] { return data__->INPUT_11.value; });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_12, [&] { return data__->INPUT_12.value; });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_13, [&] { return data__->INPUT_13.value; });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_14, [&] { return data__->INPUT_14.value; });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DI_15, [&] { return data__->INPUT_15.value; });
}
// Both variants are instantiated here because the template's definition is visible only in this
// file, while run_task0 calls it from another.
template void res0::INTERFACEIN_body<iec::checked>(INTERFACEIN *);
template void res0::INTERFACEIN_body<iec::unforced>(INTERFACEIN *);

extern "C" {

// The exported entry uses the checked variant, since a caller from outside the cycle has not made
// the cycle's look for forced cells.
void INTERFACEIN_body__(INTERFACEIN *data__) { res0::INTERFACEIN_body<iec::checked>(data__); }

// ---- MANUCONT -----------------------------------------------------------------

void MANUCONT_init__(MANUCONT *data__, IEC_BOOL retain) {
    // MANUCONT has only these two references and no variables of its own, so there are no starting
    // values to set.
    iec::bind(data__->G_SMANU, __GET_GLOBAL_G_SMANU(), retain);
    iec::bind(data__->G_SIO, __GET_GLOBAL_G_SIO(), retain);
}

}  // extern "C"

// Must run after INTERFACEIN, which fills DI_05 and DI_06, and before CONVEROBJ, which turns the
// commands into run requests. In that order an input reaches its drive within one cycle; in
// another order it would arrive a cycle late.
template <class P>
void res0::MANUCONT_body(MANUCONT *data__) {
    decltype(auto) G_SMANU = iec::view<P>(data__->G_SMANU);
    decltype(auto) G_SIO = iec::view<P>(data__->G_SIO);
    // The command follows the level of the point: MANUAL_1 is TRUE just while DI_05 is, with no
    // edge detection and no memory. An input that drops therefore takes its run request away in
    // the same cycle.
    iec::set<P>(G_SMANU, config0::IS_GLOBAL_G_SMANU_FORCED, &MANUAL_COMMANDS::MANUAL_1,
                [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DI_05); });
    iec::set<P>(G_SMANU, config0::IS_GLOBAL_G_SMANU_FORCED, &MANUAL_COMMANDS::MANUAL_2,
                [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DI_06); });
}
template void res0::MANUCONT_body<iec::checked>(MANUCONT *);
template void res0::MANUCONT_body<iec::unforced>(MANUCONT *);

extern "C" {

void MANUCONT_body__(MANUCONT *data__) { res0::MANUCONT_body<iec::checked>(data__); }

// ---- INTERFACEOUT -------------------------------------------------------------

void INTERFACEOUT_init__(INTERFACEOUT *data__, IEC_BOOL retain) {
    // Bound to the same G_SIO that INTERFACEIN fills; this program reads only its output half.
    iec::bind(data__->G_SIO, __GET_GLOBAL_G_SIO(), retain);
    // The output variables are off from the start and stay so until the first run of the body
    // copies the image.
    iec::init(data__->OUTPUT_00, iec::FALSE, retain);
    iec::init(data__->OUTPUT_01, iec::FALSE, retain);
    iec::init(data__->OUTPUT_02, iec::FALSE, retain);
    iec::init(data__->OUTPUT_03, iec::FALSE, retain);
    iec::init(data__->OUTPUT_04, iec::FALSE, retain);
    iec::init(data__->OUTPUT_05, iec::FALSE, retain);
    iec::init(data__->OUTPUT_06, iec::FALSE, retain);
    iec::init(data__->OUTPUT_07, iec::FALSE, retain);
    iec::init(data__->OUTPUT_08, iec::FALSE, retain);
    iec::init(data__->OUTPUT_09, iec::FALSE, retain);
    iec::init(data__->OUTPUT_10, iec::FALSE, retain);
    iec::init(data__->OUTPUT_11, iec::FALSE, retain);
    iec::init(data__->OUTPUT_12, iec::FALSE, retain);
    iec::init(data__->OUTPUT_13, iec::FALSE, retain);
    iec::init(data__->OUTPUT_14, iec::FALSE, retain);
}

// The eleventh output takes DO_14; the four behind it take DO_10 to DO_13,
// and DO_15 is not read.
}  // extern "C"

// Runs last, so that it passes on what CONVEROBJ and LAMPOBJ have written in this cycle. Those two
// write only DO_00 to DO_03; the program bodies leave the other points as they find them. If the
// cycle ends before this program, the output variables keep their values from the cycle before.
template <class P>
void res0::INTERFACEOUT_body(INTERFACEOUT *data__) {
    decltype(auto) G_SIO = iec::view<P>(data__->G_SIO);
    // The targets are the program's own cells, each with its own flags byte, so no accessor for a
    // global is passed and one output can be forced without the others.
    iec::set<P>(data__->OUTPUT_00, [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DO_00); });
    iec::set<P>(data__->OUTPUT_01, [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DO_01); });
    iec::set<P>(data__->OUTPUT_02, [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DO_02); });
    iec::set<P>(data__->OUTPUT_03, [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DO_03); });
    iec::set<P>(data__->OUTPUT_04, [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DO_04); });
    iec::set<P>(data__->OUTPUT_05, [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DO_05); });
    iec::set<P>(data__->OUTPUT_06, [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DO_06); });
    iec::set<P>(data__->OUTPUT_07, [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DO_07); });
    iec::set<P>(data__->OUTPUT_08, [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DO_08); });
    iec::set<P>(data__->OUTPUT_09, [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DO_09); });
    // From here on the numbers of variable and point no longer agree: OUTPUT_10 shows DO_14, and
    // OUTPUT_11 shows DO_10. Keep this in mind when tracing an output back to its point.
    iec::set<P>(data__->OUTPUT_10, [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DO_14); });
    iec::set<P>(data__->OUTPUT_11, [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DO_10); });
    iec::set<P>(data__->OUTPUT_12, [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DO_11); });
    iec::set<P>(data__->OUTPUT_13, [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DO_12); });
    iec::set<P>(data__->OUTPUT_14, [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DO_13); });
}
template void res0::INTERFACEOUT_body<iec::checked>(INTERFACEOUT *);
template void res0::INTERFACEOUT_body<iec::unforced>(INTERFACEOUT *);

extern "C" {

void INTERFACEOUT_body__(INTERFACEOUT *data__) { res0::INTERFACEOUT_body<iec::checked>(data__); }

}  // extern "C"
