// Placeholder definitions so that the library links while this part is
// being written; the owner of this file replaces all of it.
#include "conveyor_plc.h"

extern "C" {
int LogMessage(uint8_t /*level*/, const char * /*buf*/, uint32_t /*size*/) { return {}; }
uint32_t GetLogCount(uint8_t /*level*/) { return {}; }
uint32_t GetLogMessage(uint8_t /*level*/, uint32_t /*msgidx*/, char * /*buf*/, uint32_t /*max_size*/, uint32_t * /*tick*/, uint32_t * /*tv_sec*/, uint32_t * /*tv_nsec*/) { return {}; }
void ResetLogCount(void) {}
}
