// Placeholder definitions so that the library links while this part is
// being written; the owner of this file replaces all of it.
#include "conveyor_plc.h"

extern "C" {
plc_cell_IO_IMAGE        CONFIG0__G_SIO;
plc_cell_CONVEYOR_STATE  CONFIG0__G_SCNV;
plc_cell_MANUAL_COMMANDS CONFIG0__G_SMANU;
void __INIT_GLOBAL_G_SIO(IO_IMAGE /*value*/) {}
IEC_BOOL __IS_GLOBAL_G_SIO_FORCED(void) { return {}; }
IO_IMAGE        * __GET_GLOBAL_G_SIO(void) { return {}; }
void __INIT_GLOBAL_G_SCNV(CONVEYOR_STATE /*value*/) {}
IEC_BOOL __IS_GLOBAL_G_SCNV_FORCED(void) { return {}; }
CONVEYOR_STATE  * __GET_GLOBAL_G_SCNV(void) { return {}; }
void __INIT_GLOBAL_G_SMANU(MANUAL_COMMANDS /*value*/) {}
IEC_BOOL __IS_GLOBAL_G_SMANU_FORCED(void) { return {}; }
MANUAL_COMMANDS * __GET_GLOBAL_G_SMANU(void) { return {}; }
void config_init__(void) {}
void config_run__(uint32_t /*tick*/) {}
uint64_t   common_ticktime__;
uint32_t   greatest_tick_count__;
}
