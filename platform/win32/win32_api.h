// win32_api.h - the one way the Win32 backend's files take in <windows.h>.
//
// The backend's own interface comes first: <windows.h> defines IN and OUT as
// empty macros, and the public header has fields of those names. Then the
// system header, trimmed of what the backend never uses and without the
// min and max macros that would break std::min and std::max.
#pragma once

#include "platform/backend.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
