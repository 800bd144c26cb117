// converobj.cpp - CONVEROBJ, the drive logic: the manual commands become the
// run requests, DI_01 inhibits drive 1 and DI_00 drive 2, and each drive
// output is on while its request is present and its inhibit absent.
#include "application/Config0/config0.h"
#include "conveyor_plc.h"
#include "iec/cells.h"
#include "application/Res0/programs.h"

extern "C" {

// Binds to the addresses of the configuration's globals, so what the body writes to G_SCNV and
// G_SIO is seen by the other programs bound to them.
void CONVEROBJ_init__(CONVEROBJ *data__, IEC_BOOL retain) {
    iec::bind(data__->G_SCNV, __GET_GLOBAL_G_SCNV(), retain);
    iec::bind(data__->G_SMANU, __GET_GLOBAL_G_SMANU(), retain);
    iec::bind(data__->G_SIO, __GET_GLOBAL_G_SIO(), retain);
}

}  // extern "C"

// The four fields of G_SCNV are written first because the two outputs below read them back.
// LAMPOBJ, next in the cycle, takes its lamp states from the same fields.
template <class P>
void res0::CONVEROBJ_body(CONVEROBJ *data__) {
    decltype(auto) G_SCNV = iec::view<P>(data__->G_SCNV);
    decltype(auto) G_SMANU = iec::view<P>(data__->G_SMANU);
    decltype(auto) G_SIO = iec::view<P>(data__->G_SIO);
    iec::set<P>(G_SCNV, config0::IS_GLOBAL_G_SCNV_FORCED, &CONVEYOR_STATE::RUN_REQ_1,
                [&] { return iec::get<P>(G_SMANU, &MANUAL_COMMANDS::MANUAL_1); });
    iec::set<P>(G_SCNV, config0::IS_GLOBAL_G_SCNV_FORCED, &CONVEYOR_STATE::RUN_REQ_2,
                [&] { return iec::get<P>(G_SMANU, &MANUAL_COMMANDS::MANUAL_2); });
    iec::set<P>(G_SCNV, config0::IS_GLOBAL_G_SCNV_FORCED, &CONVEYOR_STATE::INHIBIT_1,
                [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DI_01); });
    iec::set<P>(G_SCNV, config0::IS_GLOBAL_G_SCNV_FORCED, &CONVEYOR_STATE::INHIBIT_2,
                [&] { return iec::get<P>(G_SIO, &IO_IMAGE::DI_00); });
    // With MANUAL_1 and DI_01 both TRUE, RUN_REQ_1 and INHIBIT_1 become TRUE and DO_00 is FALSE;
    // once DI_01 goes FALSE, DO_00 comes on in that same run. Nothing is latched.
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DO_00, [&] {
        return iec::boolean(iec::get<P>(G_SCNV, &CONVEYOR_STATE::RUN_REQ_1) &&
                            !iec::get<P>(G_SCNV, &CONVEYOR_STATE::INHIBIT_1));
    });
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DO_01, [&] {
        return iec::boolean(iec::get<P>(G_SCNV, &CONVEYOR_STATE::RUN_REQ_2) &&
                            !iec::get<P>(G_SCNV, &CONVEYOR_STATE::INHIBIT_2));
    });
}
// The template is defined in this file only, so both variants must be instantiated here for the
// resource's cycle to link against them.
template void res0::CONVEROBJ_body<iec::checked>(CONVEROBJ *);
template void res0::CONVEROBJ_body<iec::unforced>(CONVEROBJ *);

extern "C" {

void CONVEROBJ_body__(CONVEROBJ *data__) { res0::CONVEROBJ_body<iec::checked>(data__); }

}  // extern "C"
