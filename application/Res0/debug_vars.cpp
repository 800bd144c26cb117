// Placeholder: the conveyor's debug variable list; its owner replaces it.
#include "debugger/debug_table.h"
plc::debugger::table plc::debugger::app_table() { return {nullptr, 0}; }
