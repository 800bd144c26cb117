// Placeholder definitions so that the library links while this part is
// being written; the owner of this file replaces all of it.
#include "conveyor_plc.h"

extern "C" {
int TryEnterDebugSection(void) { return {}; }
void LeaveDebugSection(void) {}
void InitiateDebugTransfer(void) {}
int WaitDebugData(uint32_t * /*tick*/) { return {}; }
int suspendDebug(int /*disable*/) { return {}; }
void resumeDebug(void) {}
int TryLockPython(void) { return {}; }
void LockPython(void) {}
void UnLockPython(void) {}
int WaitPythonCommands(void) { return {}; }
void UnBlockPythonCommands(void) {}
void * create_RT_to_nRT_signal(char * /*name*/) { return {}; }
void delete_RT_to_nRT_signal(void * /*signal*/) {}
int wait_RT_to_nRT_signal(void * /*signal*/) { return {}; }
int unblock_RT_to_nRT_signal(void * /*signal*/) { return {}; }
void nRT_reschedule(void) {}
plc_handle debug_sem;
plc_handle debug_wait_sem;
plc_handle python_sem;
plc_handle python_wait_sem;
IEC_BOOL   __DEBUG;
}
