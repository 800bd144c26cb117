// config0.h - the configuration's globals as the programs of RES0 see them.
//
// The is-forced accessors are defined here, inline, so that the test made
// before every single field write into a global costs a load and not a call
// (the programs make some forty of them per scan). The exported
// __IS_GLOBAL_<NAME>_FORCED functions return exactly these.
#pragma once

#include "conveyor_plc.h"
#include "iec/cells.h"

namespace config0 {

inline IEC_BOOL IS_GLOBAL_G_SIO_FORCED() { return iec::flags_of(CONFIG0__G_SIO.flags) & iec::force_flag; }
inline IEC_BOOL IS_GLOBAL_G_SCNV_FORCED() { return iec::flags_of(CONFIG0__G_SCNV.flags) & iec::force_flag; }
inline IEC_BOOL IS_GLOBAL_G_SMANU_FORCED() { return iec::flags_of(CONFIG0__G_SMANU.flags) & iec::force_flag; }

}  // namespace config0
