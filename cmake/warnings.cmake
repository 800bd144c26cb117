# The warning policy of the project's own targets.
#
# plc_warnings is an INTERFACE target of compile options that every target of
# this project links (through plc_headers). Nothing is set directory-wide, so
# a project that adds this one with add_subdirectory keeps its own flags, and
# GoogleTest built from its sources keeps its own.
#
# PLC_WERROR turns warnings into errors; scripts/test and CI turn it on.
option(PLC_WERROR "Treat compiler warnings as errors in this project's targets" OFF)

add_library(plc_warnings INTERFACE)
target_compile_options(plc_warnings INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers
  $<$<BOOL:${PLC_WERROR}>:-Werror>)

# GCC 12 reports -Wrestrict overlaps inside libstdc++'s inlined string code
# that cannot happen (at -O3, for "literal" + std::string): there it stays a
# warning, never an error, so a Release build does not stop on it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(plc_warnings INTERFACE
    $<$<AND:$<BOOL:${PLC_WERROR}>,$<COMPILE_LANGUAGE:CXX>>:-Wno-error=restrict>)
endif()
