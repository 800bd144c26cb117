# The Windows zip as a host receives it: unpacked into a scratch folder, it
# holds exactly the files its README lists, and the packaging consumer,
# compiled with the zip's header and linked against each of its import
# libraries (the MSVC-format conveyor_plc.lib, MinGW's libconveyor_plc.dll.a),
# runs beside the zip's DLL and drives cycles through its functions and data.
#
#   cmake -DZIP=<zip> -DWORK=<scratch dir> -DCC=<compiler> -DCONSUMER=<consumer.c>
#         -DEMULATOR=<wine command, ;-list> -P check_windows_zip.cmake
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} -E tar xf ${ZIP})
get_filename_component(top ${ZIP} NAME_WLE)
file(GLOB_RECURSE got RELATIVE ${WORK} ${WORK}/*)
list(SORT got)
set(want conveyor_plc.def conveyor_plc.dll conveyor_plc.lib conveyor_plc_vars.json
  include/conveyor_plc.h include/conveyor_plc_types.h libconveyor_plc.dll.a README.txt)
list(TRANSFORM want PREPEND ${top}/)
list(SORT want)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "the zip holds:\n  ${got}\nexpected:\n  ${want}")
endif()

set(dir ${WORK}/${top})
foreach(implib conveyor_plc.lib libconveyor_plc.dll.a)
  string(MAKE_C_IDENTIFIER ${implib} exe)
  run(${CC} -std=c11 -I ${dir}/include ${CONSUMER} ${dir}/${implib} -o ${dir}/${exe}.exe)
  run(${EMULATOR} ${dir}/${exe}.exe)
  if(NOT out MATCHES "OUTPUT_00 follows INPUT_05")
    message(FATAL_ERROR "the consumer linked against ${implib}: ${out}")
  endif()
  message(STATUS "linked against ${implib}: ${out}")
endforeach()
