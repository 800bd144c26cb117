# What `cmake --install` puts under the prefix, and the packages made of it:
#
#   <libdir>/libconveyor_plc.so.1.0.0 (+ .so.1, .so)   the library
#   <bindir>/conveyor_plc.dll, <libdir>/libconveyor_plc.dll.a (MinGW),
#   <libdir>/conveyor_plc.lib and conveyor_plc.def (MSVC)     on Windows
#   <includedir>/conveyor_plc.h                        the public header
#   <includedir>/conveyor_plc_types.h                  its value types
#   <datadir>/conveyor_plc/conveyor_plc_vars.json      the variable list
#   <datadir>/conveyor_plc/web/                        the live page (plc web and the service)
#   <libdir>/cmake/conveyor_plc/                       find_package(conveyor_plc CONFIG)
#   <libdir>/pkgconfig/conveyor_plc.pc                 pkg-config conveyor_plc
#   <PLC_INSTALL_PYTHONDIR>/conveyor_plc_host/         the host program's package
#   <bindir>/plc                                       the host program
#   lib/systemd/system/conveyor-plcd.service          the service's unit, its
#                          ExecStart the installed program (cmake/systemd_unit.cmake)
#
# On Windows, the build also packs the DLL's files as a zip
# (cmake/windows_zip.cmake).
#
# Everything refers to everything else by relative paths, so an installed
# tree works wherever it is moved to (a Debian package unpacked elsewhere).
include(CMakePackageConfigHelpers)

set(PLC_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/conveyor_plc CACHE STRING
  "Where the CMake package files go, under the prefix")
set(PLC_INSTALL_PYTHONDIR lib/python3/dist-packages CACHE STRING
  "Where the host program's Python package goes, under the prefix (the plc command finds it there)")
option(PLC_INSTALL_HOST "Install the host program (Python package and plc command)" ON)

if(WIN32)
  set(plc_library_dir ${CMAKE_INSTALL_BINDIR})
else()
  set(plc_library_dir ${CMAKE_INSTALL_LIBDIR})
endif()
set(plc_vars_dir ${CMAKE_INSTALL_DATADIR}/conveyor_plc)
set(plc_web_dir ${CMAKE_INSTALL_DATADIR}/conveyor_plc/web)

# The project's installed programs (the service) find the library beside
# them in the tree, wherever the tree is.
if(TARGET conveyor-plcd AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH plc_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(conveyor-plcd PROPERTIES INSTALL_RPATH "$ORIGIN/${plc_bin_to_lib}")
endif()

install(TARGETS conveyor_plc EXPORT conveyor_plc_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/conveyor_plc.h ${PROJECT_SOURCE_DIR}/include/conveyor_plc_types.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32 AND PLC_DLLTOOL)
  # For MSVC hosts: the module-definition file and its import library.
  install(FILES ${PLC_DEF_FILE} ${PLC_MSVC_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(TARGET conveyor_plc_vars)
  get_target_property(plc_vars_file conveyor_plc_vars VARLIST_FILE)
  install(FILES ${plc_vars_file} DESTINATION ${plc_vars_dir})
endif()
# The live page's files, one copy that plc web and the service both serve.
if(PLC_INSTALL_HOST OR TARGET conveyor-plcd)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/web/ DESTINATION ${plc_web_dir})
endif()

# The CMake package: conveyor_plc::conveyor_plc with its include directory.
install(EXPORT conveyor_plc_targets
  NAMESPACE conveyor_plc::
  FILE conveyor_plcTargets.cmake
  DESTINATION ${PLC_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/conveyor_plcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/conveyor_plcConfig.cmake
  INSTALL_DESTINATION ${PLC_INSTALL_CMAKEDIR}
  PATH_VARS plc_vars_dir)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/conveyor_plcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/conveyor_plcConfig.cmake
  ${PROJECT_BINARY_DIR}/package/conveyor_plcConfigVersion.cmake
  DESTINATION ${PLC_INSTALL_CMAKEDIR})

# plc_relative(<var> <from dir> <to path>): the path from one folder under the
# prefix to another, both given relative to the prefix (an absolute one is
# kept as it is).
function(plc_relative var from to)
  if(IS_ABSOLUTE "${to}")
    set(${var} "${to}" PARENT_SCOPE)
  elseif(IS_ABSOLUTE "${from}")
    set(${var} "${CMAKE_INSTALL_PREFIX}/${to}" PARENT_SCOPE)
  else()
    file(RELATIVE_PATH rel "/prefix/${from}" "/prefix/${to}")
    set(${var} "${rel}" PARENT_SCOPE)
  endif()
endfunction()

# The pkg-config file, which finds its prefix from its own place.
plc_relative(PLC_PC_PREFIX ${CMAKE_INSTALL_LIBDIR}/pkgconfig .)
string(REGEX REPLACE "/\\.?$" "" PLC_PC_PREFIX "${PLC_PC_PREFIX}")
set(PLC_PC_PREFIX "\${pcfiledir}/${PLC_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/conveyor_plc.pc.in ${PROJECT_BINARY_DIR}/package/conveyor_plc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/conveyor_plc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The host program: its modules as the package conveyor_plc_host, the file
# that tells it where the library and the variable list are, and the plc
# command, which puts the package on the path.
if(PLC_INSTALL_HOST)
  set(plc_host_dir ${PLC_INSTALL_PYTHONDIR}/conveyor_plc_host)
  # Every file of host/, no caches; the page's files are in plc_web_dir.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/ DESTINATION ${plc_host_dir}
    PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE PATTERN "web" EXCLUDE)
  if(WIN32)
    set(plc_library_name "$<TARGET_FILE_NAME:conveyor_plc>")
  else()
    set(plc_library_name "$<TARGET_SONAME_FILE_NAME:conveyor_plc>")
  endif()
  plc_relative(plc_rel_library ${plc_host_dir} ${plc_library_dir}/${plc_library_name})
  plc_relative(plc_rel_vars ${plc_host_dir} ${plc_vars_dir}/conveyor_plc_vars.json)
  plc_relative(plc_rel_web ${plc_host_dir} ${plc_web_dir})
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package/install_paths.json CONTENT
"{\"library\": \"${plc_rel_library}\", \"vars\": \"${plc_rel_vars}\", \"web\": \"${plc_rel_web}\"}\n")
  install(FILES ${PROJECT_BINARY_DIR}/package/install_paths.json DESTINATION ${plc_host_dir})

  plc_relative(PLC_BIN_TO_PYTHON ${CMAKE_INSTALL_BINDIR} ${PLC_INSTALL_PYTHONDIR})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/plc.in ${PROJECT_BINARY_DIR}/package/plc @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/package/plc DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

include(${PROJECT_SOURCE_DIR}/cmake/debian.cmake)
include(${PROJECT_SOURCE_DIR}/cmake/windows_zip.cmake)
