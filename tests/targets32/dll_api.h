// dll_api.h - conveyor_plc.dll as a host sees it: loaded by name with
// LoadLibrary, every export it uses resolved with GetProcAddress; nothing is
// linked against the library.
#pragma once

#include <cstdint>

// Before <windows.h>, which defines IN and OUT as empty macros.
#include "conveyor_plc.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// The exports, resolved by name; the types come from the public header.
struct dll_api {
    HMODULE dll = nullptr;
    decltype(&startPLC) start = nullptr;
    decltype(&stopPLC) stop = nullptr;
    decltype(&suspendDebug) suspend = nullptr;
    decltype(&resumeDebug) resume = nullptr;
    decltype(&ResetDebugVariables) reset_vars = nullptr;
    decltype(&RegisterDebugVariable) register_var = nullptr;
    decltype(&GetDebugData) get_data = nullptr;
    decltype(&FreeDebugData) free_data = nullptr;
    decltype(&LogMessage) log = nullptr;
    decltype(&GetLogCount) log_count = nullptr;
    uint32_t *tick = nullptr;
    CRITICAL_SECTION *atomic64_cs = nullptr;

    template <class T>
    bool resolve(T &out, const char *name) {
        out = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(dll, name)));
        return out != nullptr;
    }

    bool load() {
        dll = LoadLibraryA("conveyor_plc.dll");
        if (!dll) return false;
        return resolve(start, "startPLC") && resolve(stop, "stopPLC") &&
               resolve(suspend, "suspendDebug") && resolve(resume, "resumeDebug") &&
               resolve(reset_vars, "ResetDebugVariables") &&
               resolve(register_var, "RegisterDebugVariable") && resolve(get_data, "GetDebugData") &&
               resolve(free_data, "FreeDebugData") && resolve(log, "LogMessage") &&
               resolve(log_count, "GetLogCount") && resolve(tick, "__tick") &&
               resolve(atomic64_cs, "Atomic64CS");
    }
};
