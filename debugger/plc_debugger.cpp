// Placeholder definitions so that the library links while this part is
// being written; the owner of this file replaces all of it.
#include "conveyor_plc.h"

extern "C" {
void __for_each_variable_do(void (*)(const dbgvardsc_t *)) {}
int RegisterDebugVariable(uint32_t /*idx*/, void * /*force*/) { return {}; }
void ResetDebugVariables(void) {}
void __init_debug(void) {}
void __cleanup_debug(void) {}
void __retrieve_debug(void) {}
void __publish_debug(void) {}
int GetDebugData(uint32_t * /*tick*/, uint32_t * /*size*/, void ** /*buffer*/) { return {}; }
void FreeDebugData(void) {}
uint32_t           trace_list[PLC_TRACE_LIST_ENTRIES];
force_list_entry_t force_list[PLC_FORCE_LIST_ENTRIES];
uint8_t            force_buffer[PLC_FORCE_BUFFER_SIZE];
uint8_t            trace_buffer[PLC_TRACE_BUFFER_SIZE];
}
#include "debugger/debug_table.h"
namespace plc::debugger {
void use_table(table) {}
table current_table() { return app_table(); }
}
