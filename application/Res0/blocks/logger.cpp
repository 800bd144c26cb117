// Placeholder definitions so that the library links while this part is
// being written; the owner of this file replaces all of it.
#include "conveyor_plc.h"

extern "C" {
void LOGGER_init__(LOGGER * /*data__*/, IEC_BOOL /*retain*/) {}
void LOGGER_body__(LOGGER * /*data__*/) {}
}
