// Placeholder definitions so that the library links while this part is
// being written; the owner of this file replaces all of it.
#include "conveyor_plc.h"

extern "C" {
int32_t AtomicCompareExchange(int32_t * /*atomicvar*/, int32_t /*compared*/, int32_t /*exchange*/) { return {}; }
int64_t AtomicCompareExchange64(int64_t * /*atomicvar*/, int64_t /*compared*/, int64_t /*exchange*/) { return {}; }
plc_critical_section Atomic64CS;
}
