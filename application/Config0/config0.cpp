// config0.cpp - configuration CONFIG0: its three globals with their
// accessors, the generated timing values, and the configuration's init and
// run entry points, which hand on to the resource RES0 (what every
// configuration defines: runtime/configuration.h).
#include "application/Config0/config0.h"

#include "conveyor_plc.h"
#include "iec/cells.h"
#include "runtime/configuration.h"

extern "C" {

// The scan period (20 ms, also TASK0's interval) and no modulus for __tick.
uint64_t common_ticktime__ = 20000000;
uint32_t greatest_tick_count__ = 0;

plc_cell_IO_IMAGE CONFIG0__G_SIO;
plc_cell_CONVEYOR_STATE CONFIG0__G_SCNV;
plc_cell_MANUAL_COMMANDS CONFIG0__G_SMANU;

}  // extern "C"

namespace {

// The whole initial value of G_SIO: every field FALSE.
const IO_IMAGE temp = {};

}  // namespace

extern "C" {

// ---- G_SIO ------------------------------------------------------------------

void __INIT_GLOBAL_G_SIO(IO_IMAGE value) { CONFIG0__G_SIO.value = value; }

IEC_BOOL __IS_GLOBAL_G_SIO_FORCED(void) { return config0::IS_GLOBAL_G_SIO_FORCED(); }

IO_IMAGE *__GET_GLOBAL_G_SIO(void) { return &CONFIG0__G_SIO.value; }

// ---- G_SCNV -----------------------------------------------------------------

void __INIT_GLOBAL_G_SCNV(CONVEYOR_STATE value) { CONFIG0__G_SCNV.value = value; }

IEC_BOOL __IS_GLOBAL_G_SCNV_FORCED(void) { return config0::IS_GLOBAL_G_SCNV_FORCED(); }

CONVEYOR_STATE *__GET_GLOBAL_G_SCNV(void) { return &CONFIG0__G_SCNV.value; }

// ---- G_SMANU ----------------------------------------------------------------

void __INIT_GLOBAL_G_SMANU(MANUAL_COMMANDS value) { CONFIG0__G_SMANU.value = value; }

IEC_BOOL __IS_GLOBAL_G_SMANU_FORCED(void) { return config0::IS_GLOBAL_G_SMANU_FORCED(); }

MANUAL_COMMANDS *__GET_GLOBAL_G_SMANU(void) { return &CONFIG0__G_SMANU.value; }

// ---- configuration ------------------------------------------------------------

// Globals first (values only: the flags bytes are left as they are), then
// the resource, whose programs bind their references to these globals.
void config_init__(void) {
    CONFIG0__G_SIO.value = temp;
    CONFIG0__G_SCNV.value.RUN_REQ_1 = iec::FALSE;
    CONFIG0__G_SCNV.value.RUN_REQ_2 = iec::FALSE;
    CONFIG0__G_SCNV.value.INHIBIT_1 = iec::FALSE;
    CONFIG0__G_SCNV.value.INHIBIT_2 = iec::FALSE;
    CONFIG0__G_SMANU.value.MANUAL_1 = iec::FALSE;
    CONFIG0__G_SMANU.value.MANUAL_2 = iec::FALSE;
    RES0_init__();
}

void config_run__(uint32_t tick) { RES0_run__(tick); }

}  // extern "C"
