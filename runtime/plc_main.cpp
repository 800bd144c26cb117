// Placeholder definitions so that the library links while this part is
// being written; the owner of this file replaces all of it.
#include "conveyor_plc.h"

extern "C" {
int startPLC(int /*argc*/, char ** /*argv*/) { return {}; }
int stopPLC(void) { return {}; }
int __init(int /*argc*/, char ** /*argv*/) { return {}; }
void __cleanup(void) {}
void __run(void) {}
uint32_t PlcLoop(void * /*param*/) { return {}; }
void PLC_timer_notify(void) {}
void PLC_GetTime(IEC_TIME * /*now*/) {}
void PLC_SetTimer(uint64_t /*next*/, uint64_t /*period*/) {}
int ForceSaveRetainReq(void) { return {}; }
uint32_t   __tick;
alignas(8) IEC_TIME __CURRENT_TIME;
char      *PLC_ID;
plc_handle PLC_timer;
plc_handle PLC_thread;
int        PLC_shutdown;
plc_timeb  timetmp;
}
#include "runtime/plc_runtime.h"
namespace plc {
IEC_TIME current_time() { return __CURRENT_TIME; }
void set_current_time(IEC_TIME t) { __CURRENT_TIME = t; }
uint32_t tick() { return __tick; }
int shutting_down() { return PLC_shutdown; }
}
