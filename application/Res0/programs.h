// programs.h - the five program bodies of RES0, each written once as a
// template on the assignment policy (iec::checked or iec::unforced, see
// iec/cells.h) and instantiated for both in its own file. The exported
// <PROGRAM>_body__ functions run the checked variant; the resource's cycle
// picks the variant for the whole cycle.
#pragma once

#include "conveyor_plc.h"
#include "iec/cells.h"

namespace res0 {

template <class P> void INTERFACEIN_body(INTERFACEIN *data__);
template <class P> void MANUCONT_body(MANUCONT *data__);
template <class P> void CONVEROBJ_body(CONVEROBJ *data__);
template <class P> void LAMPOBJ_body(LAMPOBJ *data__);
template <class P> void INTERFACEOUT_body(INTERFACEOUT *data__);

// One run of TASK0: the five programs in their order, in one variant.
template <class P> void run_task0();

}  // namespace res0
