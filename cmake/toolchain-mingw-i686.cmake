# Cross build of the 32-bit Windows DLL with mingw-w64 (i686), whose tests
# run under Wine.
#
#   cmake -S . -B build-mingw32 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
#
# The posix thread model is used because the test suites use std::thread;
# everything from the MinGW runtime (libgcc, libstdc++, winpthread) is linked
# statically, so the DLL and the test programs need no MinGW DLL at run time.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PLC_MINGW_TRIPLE i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${PLC_MINGW_TRIPLE}-gcc-posix ${PLC_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${PLC_MINGW_TRIPLE}-g++-posix ${PLC_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${PLC_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PLC_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No MinGW runtime DLL: libgcc, libstdc++ and winpthread go in statically,
# and so do the libraries that the suites find (zlib).
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine, in a prefix of this build folder, so that a
# run never touches the user's own Wine set-up. WINEARCH win32: a 32-bit
# prefix, like the target machine.
find_program(PLC_WINE NAMES wine)
if(PLC_WINE)
  set(PLC_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${PLC_WINEPREFIX} WINEARCH=win32 WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml= ${PLC_WINE})
endif()

# Benchmarks are a native affair.
set(PLC_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks")
