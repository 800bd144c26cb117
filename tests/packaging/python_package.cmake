# The host program as a Python package, built from pyproject.toml by pip
# (offline, with the system's setuptools) into a scratch folder: the package
# conveyor_plc_host at the project's version, the plc entry point, and
# python3 -m conveyor_plc_host run from elsewhere against a build's library.
#
#   cmake -DSOURCE=<source dir> -DWORK=<scratch dir> -DVERSION=<version>
#         -DPYTHON=<python3> -DLIB=<built library> -P python_package.cmake
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/host_files.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/src)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# A copy of what the package is made of: the build writes its own folders
# (build/, *.egg-info) into the source folder, which in the checkout would
# be the CMake build folder.
file(COPY ${SOURCE}/pyproject.toml ${SOURCE}/README.md DESTINATION ${WORK}/src)
file(COPY ${SOURCE}/host DESTINATION ${WORK}/src PATTERN __pycache__ EXCLUDE)
set(site ${WORK}/site)
run(${PYTHON} -m pip install --quiet --disable-pip-version-check --no-deps --no-build-isolation
  --no-index --target ${site} ${WORK}/src)
if(NOT EXISTS ${site}/conveyor_plc_host-${VERSION}.dist-info)
  file(GLOB made ${site}/*)
  message(FATAL_ERROR "no conveyor_plc_host-${VERSION}.dist-info; installed: ${made}")
endif()

plc_check_host_files(${site}/conveyor_plc_host)

set(ENV{PYTHONPATH} ${site})
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
unset(ENV{PLC_LIB})
unset(ENV{PLC_VARS})
run(${PYTHON} ${site}/bin/plc --version)
if(NOT out MATCHES "^plc ${VERSION}\n$")
  message(FATAL_ERROR "plc --version printed '${out}', the project is ${VERSION}")
endif()

run(${PYTHON} -m conveyor_plc_host vars --lib ${LIB})
if(NOT out MATCHES "\n +29 +OUTPUT_00 +BOOL +1 +value +RES0__INSTANCE4\\.OUTPUT_00\n")
  message(FATAL_ERROR "python3 -m conveyor_plc_host vars --lib ${LIB}:\n${out}")
endif()
message(STATUS "conveyor_plc_host ${VERSION} installed by pip runs as plc and as a module")
