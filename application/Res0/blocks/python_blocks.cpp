// Placeholder definitions so that the library links while this part is
// being written; the owner of this file replaces all of it.
#include "conveyor_plc.h"

extern "C" {
void PYTHON_EVAL_init__(PYTHON_EVAL * /*data__*/, IEC_BOOL /*retain*/) {}
void PYTHON_EVAL_body__(PYTHON_EVAL * /*data__*/) {}
void PYTHON_POLL_init__(PYTHON_POLL * /*data__*/, IEC_BOOL /*retain*/) {}
void PYTHON_POLL_body__(PYTHON_POLL * /*data__*/) {}
void PYTHON_GEAR_init__(PYTHON_GEAR * /*data__*/, IEC_BOOL /*retain*/) {}
void PYTHON_GEAR_body__(PYTHON_GEAR * /*data__*/) {}
}
