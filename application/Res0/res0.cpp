// Placeholder definitions so that the library links while this part is
// being written; the owner of this file replaces all of it.
#include "conveyor_plc.h"

extern "C" {
IEC_BOOL TASK0;
INTERFACEIN  RES0__INSTANCE0;
MANUCONT     RES0__INSTANCE1;
CONVEROBJ    RES0__INSTANCE2;
LAMPOBJ      RES0__INSTANCE3;
INTERFACEOUT RES0__INSTANCE4;
void RES0_init__(void) {}
void RES0_run__(uint32_t /*tick*/) {}
void INTERFACEIN_init__(INTERFACEIN * /*data__*/, IEC_BOOL /*retain*/) {}
void INTERFACEIN_body__(INTERFACEIN * /*data__*/) {}
void MANUCONT_init__(MANUCONT * /*data__*/, IEC_BOOL /*retain*/) {}
void MANUCONT_body__(MANUCONT * /*data__*/) {}
void CONVEROBJ_init__(CONVEROBJ * /*data__*/, IEC_BOOL /*retain*/) {}
void CONVEROBJ_body__(CONVEROBJ * /*data__*/) {}
void LAMPOBJ_init__(LAMPOBJ * /*data__*/, IEC_BOOL /*retain*/) {}
void LAMPOBJ_body__(LAMPOBJ * /*data__*/) {}
void INTERFACEOUT_init__(INTERFACEOUT * /*data__*/, IEC_BOOL /*retain*/) {}
void INTERFACEOUT_body__(INTERFACEOUT * /*data__*/) {}
}
