# The Windows DLL's files as one zip, for hosts built with MSVC or MinGW:
#
#   <build>/packages/conveyor_plc-<version>-win32.zip (win64 on a 64-bit target)
#     conveyor_plc-<version>-win32/
#       conveyor_plc.dll, conveyor_plc.def, conveyor_plc.lib (when a dlltool
#       made it), libconveyor_plc.dll.a, conveyor_plc_vars.json (when the
#       build writes it), README.txt, include/conveyor_plc.h,
#       include/conveyor_plc_types.h
#
# Built with the library (target conveyor_plc_zip, part of all).
if(NOT WIN32)
  return()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(PLC_ZIP_MACHINE win32)
else()
  set(PLC_ZIP_MACHINE win64)
endif()
set(plc_zip_name conveyor_plc-${PROJECT_VERSION}-${PLC_ZIP_MACHINE})
set(plc_zip_stage ${PROJECT_BINARY_DIR}/package/zip/${plc_zip_name})
set(PLC_WINDOWS_ZIP ${PROJECT_BINARY_DIR}/packages/${plc_zip_name}.zip)
configure_file(${PROJECT_SOURCE_DIR}/cmake/windows-README.txt.in
  ${PROJECT_BINARY_DIR}/package/windows-README.txt @ONLY NEWLINE_STYLE CRLF)

set(plc_zip_files $<TARGET_FILE:conveyor_plc> $<TARGET_LINKER_FILE:conveyor_plc> ${PLC_DEF_FILE})
set(plc_zip_depends conveyor_plc)
if(PLC_DLLTOOL)
  list(APPEND plc_zip_files ${PLC_MSVC_IMPORT_LIB})
endif()
if(TARGET conveyor_plc_vars)
  get_target_property(plc_zip_vars conveyor_plc_vars VARLIST_FILE)
  list(APPEND plc_zip_files ${plc_zip_vars})
  list(APPEND plc_zip_depends conveyor_plc_vars)
endif()
# The DLL without its DWARF debug sections, which no Windows debugger reads.
set(plc_zip_strip "")
if(CMAKE_STRIP)
  set(plc_zip_strip COMMAND ${CMAKE_STRIP} --strip-debug ${plc_zip_stage}/$<TARGET_FILE_NAME:conveyor_plc>)
endif()
set(plc_zip_headers ${PROJECT_SOURCE_DIR}/include/conveyor_plc.h ${PROJECT_SOURCE_DIR}/include/conveyor_plc_types.h)

add_custom_command(OUTPUT ${PLC_WINDOWS_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${plc_zip_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${plc_zip_stage}/include ${PROJECT_BINARY_DIR}/packages
  COMMAND ${CMAKE_COMMAND} -E copy ${plc_zip_files} ${plc_zip_stage}/
  COMMAND ${CMAKE_COMMAND} -E copy ${plc_zip_headers} ${plc_zip_stage}/include/
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/package/windows-README.txt ${plc_zip_stage}/README.txt
  ${plc_zip_strip}
  COMMAND ${CMAKE_COMMAND} -E chdir ${PROJECT_BINARY_DIR}/package/zip
    ${CMAKE_COMMAND} -E tar cf ${PLC_WINDOWS_ZIP} --format=zip ${plc_zip_name}
  DEPENDS ${plc_zip_depends} ${plc_zip_headers} ${PROJECT_BINARY_DIR}/package/windows-README.txt
  COMMENT "Packing the DLL's files as ${plc_zip_name}.zip"
  VERBATIM)
add_custom_target(conveyor_plc_zip ALL DEPENDS ${PLC_WINDOWS_ZIP})
