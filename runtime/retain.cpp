// Placeholder definitions so that the library links while this part is
// being written; the owner of this file replaces all of it.
#include "conveyor_plc.h"

extern "C" {
int GetRetainSize(void) { return {}; }
void InitRetain(void) {}
void CleanupRetain(void) {}
int CheckRetainBuffer(void) { return {}; }
int CheckRetainFile(const char * /*file*/) { return {}; }
int CheckFileCRC(FILE * /*file_buffer*/) { return {}; }
int CheckFilehash(void) { return {}; }
int RetainSaveNeeded(void) { return {}; }
void InValidateRetainBuffer(void) {}
int ValidateRetainBuffer(void) { return {}; }
void Retain(uint32_t /*offset*/, uint32_t /*count*/, void * /*p*/) {}
void Remind(uint32_t /*offset*/, uint32_t /*count*/, void * /*p*/) {}
uint32_t GenerateCRC32Sum(const void * /*buf*/, uint32_t /*len*/, uint32_t /*init*/) { return {}; }
retain_info_t retain_info;
FILE         *retain_buffer;
uint32_t      retain_crc;
const char rb_file[] = "";
const char rb_file_bckp[] = "";
}
