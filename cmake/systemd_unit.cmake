# plc_install_systemd_unit(<template>)
#
# Installs a systemd unit made from <template> (a file ending in .in, its
# @VARIABLES@ those of configure_file) with the program paths of the
# install, not of the configure step: @CMAKE_INSTALL_FULL_BINDIR@,
# @CMAKE_INSTALL_FULL_SBINDIR@ and @CMAKE_INSTALL_FULL_LIBEXECDIR@ become
# the prefix that `cmake --install --prefix X`, a Debian build or cpack
# installs to, joined with the GNUInstallDirs folder. The unit goes to
# PLC_INSTALL_SYSTEMDUNITDIR: lib/systemd/system under the prefix by default,
# or an absolute folder (a Debian build for bookworm gives /lib/systemd/system,
# where its debhelper registers units).
#
# For the build folder, the unit as configured (the configure step's prefix)
# is also written beside the template's name in the current binary folder.
include(GNUInstallDirs)
set(PLC_INSTALL_SYSTEMDUNITDIR lib/systemd/system CACHE STRING
  "Where systemd units go: under the prefix, or an absolute folder")

function(plc_install_systemd_unit template)
  get_filename_component(template ${template} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(name ${template} NAME_WLE)
  configure_file(${template} ${CMAKE_CURRENT_BINARY_DIR}/${name} @ONLY)

  # The template with every variable but the program folders filled in now;
  # those stay as placeholders that the install step fills in.
  set(dirs BINDIR SBINDIR LIBEXECDIR)
  foreach(dir IN LISTS dirs)
    set(CMAKE_INSTALL_FULL_${dir} "@PLC_UNIT_${dir}@")
  endforeach()
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/plc_unit/${name})
  configure_file(${template} ${staged}.in @ONLY)

  set(code "set(unit_in [==[${staged}.in]==])\nset(unit_out [==[${staged}]==])\n")
  foreach(dir IN LISTS dirs)
    string(APPEND code "set(dir_${dir} [==[${CMAKE_INSTALL_${dir}}]==])\n")
  endforeach()
  string(APPEND code [==[
file(READ "${unit_in}" unit)
foreach(dir IN ITEMS BINDIR SBINDIR LIBEXECDIR)
  set(path "${dir_${dir}}")
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${CMAKE_INSTALL_PREFIX}/${path}")
  endif()
  string(REPLACE "@PLC_UNIT_${dir}@" "${path}" unit "${unit}")
endforeach()
file(WRITE "${unit_out}" "${unit}")
]==])
  install(CODE "${code}")
  install(FILES ${staged} DESTINATION ${PLC_INSTALL_SYSTEMDUNITDIR})
endfunction()
