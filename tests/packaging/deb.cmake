# Builds the Debian package of a build with cpack, unpacks it into a scratch
# root (dpkg -x, as an install would lay it out, without installing it) and
# runs the host program from there against the library it carries.
#
#   cmake -DBUILD=<build dir> -DSOURCE=<source dir> -DWORK=<scratch dir> -DVERSION=<version>
#         -DPYTHON=<python3> -DCPACK=<cpack> -P deb.cmake
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/host_files.cmake)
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
  set(err "${err}" PARENT_SCOPE)
endfunction()

run(dpkg --print-architecture)
string(STRIP "${out}" arch)
run(${CPACK} -G DEB --config ${BUILD}/CPackConfig.cmake -B ${WORK}/out)
set(deb ${WORK}/out/conveyor-plc_${VERSION}_${arch}.deb)
if(NOT EXISTS ${deb})
  file(GLOB made ${WORK}/out/*.deb)
  message(FATAL_ERROR "no ${deb}; made: ${made}")
endif()

run(dpkg-deb --field ${deb} Package Version Architecture Depends)
if(NOT out MATCHES "Package: conveyor-plc\n" OR NOT out MATCHES "Version: ${VERSION}\n"
    OR NOT out MATCHES "Depends:[^\n]*libc6" OR NOT out MATCHES "Depends:[^\n]*python3")
  message(FATAL_ERROR "unexpected control fields:\n${out}")
endif()
run(dpkg-deb --contents ${deb})
foreach(want "/usr/bin/plc" "/usr/include/conveyor_plc.h" "/usr/lib[^ \n]*/libconveyor_plc\\.so\\.1\\.0\\.0"
    "/usr/lib[^ \n]*/libconveyor_plc\\.so\\.1 -> " "/usr/lib[^ \n]*/cmake/conveyor_plc/conveyor_plcConfig\\.cmake"
    "/usr/lib[^ \n]*/pkgconfig/conveyor_plc\\.pc" "/usr/share/conveyor_plc/conveyor_plc_vars\\.json"
    "/usr/lib/python3/dist-packages/conveyor_plc_host/cli\\.py")
  if(NOT out MATCHES "\\.${want}")
    message(FATAL_ERROR "the package lacks ${want}:\n${out}")
  endif()
endforeach()

set(root ${WORK}/root)
run(dpkg -x ${deb} ${root})
# The service's unit, when built, starts the program the package carries.
if(EXISTS ${root}/usr/bin/conveyor-plcd)
  file(STRINGS ${root}/usr/lib/systemd/system/conveyor-plcd.service exec REGEX "^ExecStart=")
  if(NOT exec MATCHES "^ExecStart=/usr/bin/conveyor-plcd ")
    message(FATAL_ERROR "the packaged unit does not start /usr/bin/conveyor-plcd: ${exec}")
  endif()
endif()
plc_check_host_files(${root}/usr/lib/python3/dist-packages/conveyor_plc_host ${root}/usr/share/conveyor_plc/web)
# Nothing points the host at a build: it finds the library and the variable
# list of the unpacked tree on its own.
unset(ENV{PLC_LIB})
unset(ENV{PLC_VARS})
unset(ENV{PYTHONPATH})

run(${root}/usr/bin/plc vars)
if(NOT out MATCHES "\n +29 +OUTPUT_00 +BOOL +1 +value +RES0__INSTANCE4\\.OUTPUT_00\n")
  message(FATAL_ERROR "plc vars:\n${out}")
endif()
string(REGEX MATCHALL "\n" lines "${out}")
list(LENGTH lines n)
if(NOT n EQUAL 45)  # the heading and 44 rows
  message(FATAL_ERROR "plc vars printed ${n} lines:\n${out}")
endif()

# The unpacked library runs: drive 1 follows its forced run request. The
# versioned name shows it is the packaged library, not a build's.
run(${root}/usr/bin/plc run --force INPUT_05=TRUE --trace OUTPUT_00 --cycles 5 --no-python)
if(NOT "${out}${err}" MATCHES "running libconveyor_plc\\.so\\.1," OR NOT out MATCHES "OUTPUT_00 +TRUE\n")
  message(FATAL_ERROR "plc run:\n${out}${err}")
endif()

# The package on the path, run as a module from anywhere.
set(ENV{PYTHONPATH} ${root}/usr/lib/python3/dist-packages)
run(${PYTHON} -m conveyor_plc_host vars)
if(NOT out MATCHES "RES0__INSTANCE4\\.OUTPUT_00\n")
  message(FATAL_ERROR "python3 -m conveyor_plc_host vars:\n${out}")
endif()
message(STATUS "${deb}: plc vars and plc run work from ${root}")
