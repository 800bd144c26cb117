// res0.cpp - resource RES0: the periodic task TASK0 and the five program
// instances it runs, in their fixed order, once per scan cycle.
#include <atomic>

#include "conveyor_plc.h"
#include "iec/cells.h"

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

// The task is due on every tick (its interval is the scan period), so the
// tick does not enter. A TASK0 made FALSE from outside between two programs
// ends the cycle there; the next cycle makes it TRUE again.
void RES0_run__(uint32_t /*tick*/) {
    task0().store(iec::TRUE, std::memory_order_relaxed);
    if (!task0_active()) return;
    INTERFACEIN_body__(&RES0__INSTANCE0);
    if (!task0_active()) return;
    MANUCONT_body__(&RES0__INSTANCE1);
    if (!task0_active()) return;
    CONVEROBJ_body__(&RES0__INSTANCE2);
    if (!task0_active()) return;
    LAMPOBJ_body__(&RES0__INSTANCE3);
    if (!task0_active()) return;
    INTERFACEOUT_body__(&RES0__INSTANCE4);
}

}  // extern "C"
