// Placeholder definitions so that the library links while this part is
// being written; the owner of this file replaces all of it.
#include "conveyor_plc.h"

extern "C" {
IEC_BOOL LE_TIME(IEC_BOOL /*EN*/, IEC_BOOL * /*ENO*/, IEC_UINT /*count*/, IEC_TIME /*first*/, ...) { return {}; }
IEC_UINT ADD__UINT__UINT(IEC_BOOL /*EN*/, IEC_BOOL * /*ENO*/, IEC_UINT /*count*/, IEC_UINT /*first*/, ...) { return {}; }
IEC_BOOL EQ__BOOL__UINT(IEC_BOOL /*EN*/, IEC_BOOL * /*ENO*/, IEC_UINT /*count*/, IEC_UINT /*first*/, ...) { return {}; }
IEC_BOOL AND__BOOL__BOOL(IEC_BOOL /*EN*/, IEC_BOOL * /*ENO*/, IEC_UINT /*count*/, IEC_BOOL /*first*/, ...) { return {}; }
}
