// library.cpp - the shared library's own translation unit. The library is
// made of the internal libraries that CMake links into it whole; this file
// only anchors the target and checks that the public header stands alone.
#include "conveyor_plc.h"
