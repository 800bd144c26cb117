# The 32-bit Linux build (-m32) with the host's multilib compilers.
#
#   cmake -S . -B build-m32 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-linux-i686.cmake
#
# It counts as a cross build, so the suites use GoogleTest built from its
# sources with these flags instead of the host's 64-bit libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

find_program(CMAKE_C_COMPILER NAMES gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES g++ REQUIRED)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Libraries of the i386 architecture only, never the host's 64-bit ones.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(CMAKE_SYSTEM_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
# pkg-config likewise reads the i386 packages' files only: otherwise it
# offers the host's 64-bit libraries (libmodbus, say), which cannot link.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# The binaries run natively (the kernel runs i386 programs). Naming `env` as
# the emulator tells the build that it may run what it builds (it runs the
# generator of the variable list), at no cost.
set(CMAKE_CROSSCOMPILING_EMULATOR env)

set(PLC_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks")
