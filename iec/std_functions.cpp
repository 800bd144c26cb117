// std_functions.cpp - the extensible standard functions that generated code
// calls: EN, ENO (null when the caller does not want it), the number of
// inputs, the first input, then the remaining inputs as a variable argument
// list. With EN FALSE nothing is computed and the inputs are not looked at.
#include <cstdarg>

#include "conveyor_plc.h"
#include "iec/cells.h"

// The exported signatures put a UINT or BOOL input last before the "...",
// as callers of these functions expect, and a type narrower than int there
// is what clang's -Wvarargs warns about for va_start. The signatures are part
// of the library's interface and stay; va_start only needs the position of
// the last named parameter, which these compilers' builtin takes whatever
// its type, and the remaining inputs are read back at their promoted types.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace {

// Common frame, first half: reports the enable output and tells whether the
// function computes.
bool enabled(IEC_BOOL EN, IEC_BOOL *ENO) {
    if (!EN) {
        if (ENO) *ENO = iec::FALSE;
        return false;
    }
    if (ENO) *ENO = iec::TRUE;
    return true;
}

// Default argument promotion passes UINT and BOOL inputs as int.
IEC_UINT next_uint(va_list &ap) { return static_cast<IEC_UINT>(va_arg(ap, unsigned)); }
IEC_BOOL next_bool(va_list &ap) { return static_cast<IEC_BOOL>(va_arg(ap, unsigned)); }

}  // namespace

extern "C" {

IEC_BOOL LE_TIME(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_TIME first, ...) {
    if (!enabled(EN, ENO)) return iec::FALSE;
    va_list ap;
    va_start(ap, first);
    IEC_BOOL result = iec::TRUE;
    IEC_TIME left = first;
    for (IEC_UINT i = 1; i < count; ++i) {
        IEC_TIME right = va_arg(ap, IEC_TIME);
        if (!iec::time_le(left, right)) {
            result = iec::FALSE;
            break;
        }
        left = right;
    }
    va_end(ap);
    return result;
}

IEC_UINT ADD__UINT__UINT(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_UINT first, ...) {
    if (!enabled(EN, ENO)) return 0;
    va_list ap;
    va_start(ap, first);
    IEC_UINT sum = first;
    for (IEC_UINT i = 1; i < count; ++i) sum = static_cast<IEC_UINT>(sum + next_uint(ap));
    va_end(ap);
    return sum;
}

IEC_BOOL EQ__BOOL__UINT(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_UINT first, ...) {
    if (!enabled(EN, ENO)) return iec::FALSE;
    va_list ap;
    va_start(ap, first);
    IEC_BOOL result = iec::TRUE;
    for (IEC_UINT i = 1; i < count; ++i) {
        if (next_uint(ap) != first) {
            result = iec::FALSE;
            break;
        }
    }
    va_end(ap);
    return result;
}

IEC_BOOL AND__BOOL__BOOL(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_BOOL first, ...) {
    if (!enabled(EN, ENO)) return iec::FALSE;
    va_list ap;
    va_start(ap, first);
    IEC_BOOL result = first;
    for (IEC_UINT i = 1; i < count && result; ++i) result = iec::boolean(next_bool(ap) != 0);
    va_end(ap);
    return result;
}

}  // extern "C"
