// res0.cpp - resource RES0: the periodic task TASK0 and the five program
// instances it runs, in their fixed order, once per scan cycle.
#include <atomic>

#include "conveyor_plc.h"
#include "iec/cells.h"
#include "application/Res0/programs.h"

extern "C" {

IEC_BOOL TASK0;
INTERFACEIN RES0__INSTANCE0;
MANUCONT RES0__INSTANCE1;
CONVEROBJ RES0__INSTANCE2;
LAMPOBJ RES0__INSTANCE3;
INTERFACEOUT RES0__INSTANCE4;

}  // extern "C"

namespace {

// TASK0 is exported: a host thread may write it while the scan thread runs
// the programs, so every access is one atomic byte, read afresh each time.
std::atomic_ref<IEC_BOOL> task0() { return std::atomic_ref<IEC_BOOL>(TASK0); }

bool task0_active() { return task0().load(std::memory_order_relaxed) != 0; }

}  // namespace

// The task is due on every tick (its interval is the scan period), so the
// tick does not enter. A TASK0 made FALSE from outside between two programs
// ends the cycle there; the next cycle makes it TRUE again.
template <class P>
void res0::run_task0() {
    task0().store(iec::TRUE, std::memory_order_relaxed);
    if (!task0_active()) return;
    res0::INTERFACEIN_body<P>(&RES0__INSTANCE0);
    if (!task0_active()) return;
    res0::MANUCONT_body<P>(&RES0__INSTANCE1);
    if (!task0_active()) return;
    res0::CONVEROBJ_body<P>(&RES0__INSTANCE2);
    if (!task0_active()) return;
    res0::LAMPOBJ_body<P>(&RES0__INSTANCE3);
    if (!task0_active()) return;
    res0::INTERFACEOUT_body<P>(&RES0__INSTANCE4);
}
template void res0::run_task0<iec::checked>();
template void res0::run_task0<iec::unforced>();

extern "C" {

void RES0_init__(void) {
    IEC_BOOL retain = iec::FALSE;
    task0().store(iec::FALSE, std::memory_order_relaxed);
    INTERFACEIN_init__(&RES0__INSTANCE0, retain);
    MANUCONT_init__(&RES0__INSTANCE1, retain);
    CONVEROBJ_init__(&RES0__INSTANCE2, retain);
    LAMPOBJ_init__(&RES0__INSTANCE3, retain);
    INTERFACEOUT_init__(&RES0__INSTANCE4, retain);
}

// Forces are applied and released only between cycles, so whether any cell
// is forced holds for the whole cycle: without a force the programs run
// the variant that makes no force test.
void RES0_run__(uint32_t /*tick*/) {
    if (iec::forces_present()) [[unlikely]]
        res0::run_task0<iec::checked>();
    else
        res0::run_task0<iec::unforced>();
}

}  // extern "C"
