# check_includes.cmake - the library's folders include only the folders below
# them, as their libraries link (README, Layout): a header that reaches
# upward would tie a lower layer to a higher one even where the link does not.
#
#   cmake -DSOURCE_DIR=<project> -P check_includes.cmake
#
# Fails naming every file and include that leaves its folder's list.

cmake_policy(VERSION 3.16)

# folder: the project folders its files may include from (besides the
# public headers, conveyor_plc.h and conveyor_plc_types.h).
set(allowed_platform platform)
set(allowed_iec iec)
set(allowed_runtime runtime platform)
set(allowed_debugger debugger runtime iec platform)
set(allowed_python python runtime iec platform)

set(faults "")
foreach(folder IN ITEMS platform iec runtime debugger python)
  file(GLOB_RECURSE files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  if(NOT files)
    message(FATAL_ERROR "no sources under ${SOURCE_DIR}/${folder}")
  endif()
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" path "${line}")
      if(path MATCHES "^conveyor_plc(_types)?\\.h$")
        continue()
      endif()
      string(REGEX MATCH "^[^/]+" top "${path}")
      if(NOT path MATCHES "/" OR NOT top IN_LIST allowed_${folder})
        file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
        string(APPEND faults "\n  ${rel}: #include \"${path}\"")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "includes that leave their folder's layer:${faults}")
endif()
