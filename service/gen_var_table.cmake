# Turns the library's variable list (conveyor_plc_vars.json) into the rows
# that service/var_table.cpp compiles in, one brace-enclosed row per
# variable. Run by the build: cmake -DIN=<json> -DOUT=<rows file> -P this.
file(READ "${IN}" doc)
string(JSON count LENGTH "${doc}" variables)
set(rows "// Generated from ${IN} by service/gen_var_table.cmake; do not edit.\n")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    foreach(key index path name type_code iec_type size family)
      string(JSON v GET "${doc}" variables ${i} ${key})
      # Names and types are identifiers and dots; anything that could end a
      # C string literal is refused rather than escaped.
      if(v MATCHES "[\"\\\\\n]")
        message(FATAL_ERROR "variable list: unexpected character in ${key} of entry ${i}")
      endif()
      set(${key} "${v}")
    endforeach()
    if(NOT index EQUAL i)
      message(FATAL_ERROR "variable list: entry ${i} has debug index ${index}")
    endif()
    string(APPEND rows "{${index}, \"${path}\", \"${name}\", ${type_code}, \"${iec_type}\", ${size}, \"${family}\"},\n")
  endforeach()
endif()
# Rewritten only when it changes, so that an unchanged list rebuilds nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL rows)
  file(WRITE "${OUT}" "${rows}")
endif()
