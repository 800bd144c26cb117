// res0.cpp - resource RES0: the periodic task TASK0 and the five program
// instances it runs, in their fixed order, once per scan cycle.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "conveyor_plc.h"
#include "iec/cells.h"
#include "iec/force_sweep.h"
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

// The flags byte of every cell of the configuration, record by record: the
// three globals, and every cell and reference cell of the five instances
// (the timer's members included). A force bit may be set in any of them
// from outside, by the debugger or by a host writing the byte itself.
namespace sweep = iec::sweep;
constexpr std::size_t g_sio_flags[] = {offsetof(plc_cell_IO_IMAGE, flags)};
constexpr auto g_sio = sweep::plan_for(g_sio_flags, sizeof(plc_cell_IO_IMAGE), alignof(plc_cell_IO_IMAGE));
constexpr std::size_t g_scnv_flags[] = {offsetof(plc_cell_CONVEYOR_STATE, flags)};
constexpr auto g_scnv = sweep::plan_for(g_scnv_flags, sizeof(plc_cell_CONVEYOR_STATE), alignof(plc_cell_CONVEYOR_STATE));
constexpr std::size_t g_smanu_flags[] = {offsetof(plc_cell_MANUAL_COMMANDS, flags)};
constexpr auto g_smanu = sweep::plan_for(g_smanu_flags, sizeof(plc_cell_MANUAL_COMMANDS), alignof(plc_cell_MANUAL_COMMANDS));
constexpr std::size_t interfacein_flags[] = {
    offsetof(INTERFACEIN, G_SIO.flags), offsetof(INTERFACEIN, INPUT_00.flags),
    offsetof(INTERFACEIN, INPUT_01.flags), offsetof(INTERFACEIN, INPUT_02.flags),
    offsetof(INTERFACEIN, INPUT_03.flags), offsetof(INTERFACEIN, INPUT_04.flags),
    offsetof(INTERFACEIN, INPUT_05.flags), offsetof(INTERFACEIN, INPUT_06.flags),
    offsetof(INTERFACEIN, INPUT_07.flags), offsetof(INTERFACEIN, INPUT_08.flags),
    offsetof(INTERFACEIN, INPUT_09.flags), offsetof(INTERFACEIN, INPUT_10.flags),
    offsetof(INTERFACEIN, INPUT_11.flags), offsetof(INTERFACEIN, INPUT_12.flags),
    offsetof(INTERFACEIN, INPUT_13.flags), offsetof(INTERFACEIN, INPUT_14.flags),
    offsetof(INTERFACEIN, INPUT_15.flags),
};
constexpr auto interfacein = sweep::plan_for(interfacein_flags, sizeof(INTERFACEIN), alignof(INTERFACEIN));
constexpr std::size_t manucont_flags[] = {
    offsetof(MANUCONT, G_SMANU.flags), offsetof(MANUCONT, G_SIO.flags),
};
constexpr auto manucont = sweep::plan_for(manucont_flags, sizeof(MANUCONT), alignof(MANUCONT));
constexpr std::size_t converobj_flags[] = {
    offsetof(CONVEROBJ, G_SCNV.flags), offsetof(CONVEROBJ, G_SMANU.flags), offsetof(CONVEROBJ, G_SIO.flags),
};
constexpr auto converobj = sweep::plan_for(converobj_flags, sizeof(CONVEROBJ), alignof(CONVEROBJ));
constexpr std::size_t lampobj_flags[] = {
    offsetof(LAMPOBJ, G_SIO.flags), offsetof(LAMPOBJ, G_SCNV.flags), offsetof(LAMPOBJ, PULSE.flags),
    offsetof(LAMPOBJ, BLINK_TIMER.EN.flags), offsetof(LAMPOBJ, BLINK_TIMER.ENO.flags),
    offsetof(LAMPOBJ, BLINK_TIMER.IN.flags), offsetof(LAMPOBJ, BLINK_TIMER.PT.flags),
    offsetof(LAMPOBJ, BLINK_TIMER.Q.flags), offsetof(LAMPOBJ, BLINK_TIMER.ET.flags),
    offsetof(LAMPOBJ, BLINK_TIMER.PHASE.flags), offsetof(LAMPOBJ, BLINK_TIMER.LAST_IN.flags),
    offsetof(LAMPOBJ, BLINK_TIMER.T_NOW.flags), offsetof(LAMPOBJ, BLINK_TIMER.T_START.flags),
    offsetof(LAMPOBJ, BLINK.flags), offsetof(LAMPOBJ, BLINK_RESET.flags),
};
constexpr auto lampobj = sweep::plan_for(lampobj_flags, sizeof(LAMPOBJ), alignof(LAMPOBJ));
constexpr std::size_t interfaceout_flags[] = {
    offsetof(INTERFACEOUT, G_SIO.flags), offsetof(INTERFACEOUT, OUTPUT_00.flags),
    offsetof(INTERFACEOUT, OUTPUT_01.flags), offsetof(INTERFACEOUT, OUTPUT_02.flags),
    offsetof(INTERFACEOUT, OUTPUT_03.flags), offsetof(INTERFACEOUT, OUTPUT_04.flags),
    offsetof(INTERFACEOUT, OUTPUT_05.flags), offsetof(INTERFACEOUT, OUTPUT_06.flags),
    offsetof(INTERFACEOUT, OUTPUT_07.flags), offsetof(INTERFACEOUT, OUTPUT_08.flags),
    offsetof(INTERFACEOUT, OUTPUT_09.flags), offsetof(INTERFACEOUT, OUTPUT_10.flags),
    offsetof(INTERFACEOUT, OUTPUT_11.flags), offsetof(INTERFACEOUT, OUTPUT_12.flags),
    offsetof(INTERFACEOUT, OUTPUT_13.flags), offsetof(INTERFACEOUT, OUTPUT_14.flags),
};
constexpr auto interfaceout = sweep::plan_for(interfaceout_flags, sizeof(INTERFACEOUT), alignof(INTERFACEOUT));

// One look at every flags byte, at the start of the cycle: whether any
// carries the force bit. Every load is made, without an early exit, so that
// they run side by side.
bool any_cell_forced() {
    sweep::word any = 0;
    sweep::add_forced_bits<g_sio>(any, &CONFIG0__G_SIO);
    sweep::add_forced_bits<g_scnv>(any, &CONFIG0__G_SCNV);
    sweep::add_forced_bits<g_smanu>(any, &CONFIG0__G_SMANU);
    sweep::add_forced_bits<interfacein>(any, &RES0__INSTANCE0);
    sweep::add_forced_bits<manucont>(any, &RES0__INSTANCE1);
    sweep::add_forced_bits<converobj>(any, &RES0__INSTANCE2);
    sweep::add_forced_bits<lampobj>(any, &RES0__INSTANCE3);
    sweep::add_forced_bits<interfaceout>(any, &RES0__INSTANCE4);
    return any != 0;
}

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

// Whether any cell is forced is decided from the cells themselves at the
// start of each cycle, so that a force bit set between cycles in any way
// takes effect in the next one; without a force the programs run the
// variant that makes no force test. The debugger's own count spares the
// sweep while it has a force applied.
void RES0_run__(uint32_t /*tick*/) {
    if (iec::forces_present() || any_cell_forced()) [[unlikely]]
        res0::run_task0<iec::checked>();
    else
        res0::run_task0<iec::unforced>();
}

}  // extern "C"
