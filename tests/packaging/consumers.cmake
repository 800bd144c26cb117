# Installs a build into a scratch prefix and builds and runs the consumer in
# consumer/ three ways: find_package from the prefix, the compiler with the
# flags of pkg-config from the prefix, and add_subdirectory of the sources.
#
#   cmake -DBUILD=<build dir> -DSOURCE=<source dir> -DWORK=<scratch dir>
#         -DGENERATOR=<generator> -DCC=<C compiler> -DOBJDUMP=<objdump>
#         -P consumers.cmake
cmake_policy(VERSION 3.25)
set(consumer ${CMAKE_CURRENT_LIST_DIR}/consumer)
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

# The installed files, the library under its versioned names.
file(GLOB_RECURSE installed RELATIVE ${prefix} LIST_DIRECTORIES false ${prefix}/*)
foreach(want
    "lib[^/]*/libconveyor_plc\\.so\\.1\\.0\\.0" "lib[^/]*/libconveyor_plc\\.so\\.1" "lib[^/]*/libconveyor_plc\\.so"
    "include/conveyor_plc\\.h" "share/conveyor_plc/conveyor_plc_vars\\.json"
    "lib[^/]*/cmake/conveyor_plc/conveyor_plcConfig\\.cmake"
    "lib[^/]*/cmake/conveyor_plc/conveyor_plcConfigVersion\\.cmake"
    "lib[^/]*/pkgconfig/conveyor_plc\\.pc" "bin/plc")
  set(found ${installed})
  list(FILTER found INCLUDE REGEX "^${want}$")
  if(NOT found)
    message(FATAL_ERROR "not installed: ${want}\ninstalled: ${installed}")
  endif()
endforeach()
file(GLOB library ${prefix}/lib*/libconveyor_plc.so.1.0.0 ${prefix}/lib/*/libconveyor_plc.so.1.0.0)
run(${OBJDUMP} -p ${library})
if(NOT out MATCHES "SONAME +libconveyor_plc\\.so\\.1\n")
  message(FATAL_ERROR "SONAME is not libconveyor_plc.so.1:\n${out}")
endif()

# The service, when built, runs from the prefix with the prefix's library.
# Its systemd unit starts the program where this install put it (the
# prefix given to the install, not the one the build was configured with).
if(EXISTS ${prefix}/bin/conveyor-plcd)
  run(${prefix}/bin/conveyor-plcd --help)
  file(STRINGS ${prefix}/lib/systemd/system/conveyor-plcd.service exec REGEX "^ExecStart=")
  if(NOT exec MATCHES "^ExecStart=${prefix}/bin/conveyor-plcd ")
    message(FATAL_ERROR "the installed unit does not start ${prefix}/bin/conveyor-plcd: ${exec}")
  endif()
endif()

function(check_consumer exe how)
  run(${exe})
  if(NOT out MATCHES "OUTPUT_00 follows INPUT_05")
    message(FATAL_ERROR "${how}: unexpected output: ${out}")
  endif()
  message(STATUS "${how}: ${out}")
endfunction()

# 1. find_package(conveyor_plc CONFIG), nothing but the prefix given.
run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK}/package -G ${GENERATOR} -DCMAKE_C_COMPILER=${CC}
  -DPLC_CONSUME=package -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK}/package)
check_consumer(${WORK}/package/consumer find_package)

# 2. The compiler alone, with what pkg-config says (and only the prefix's
#    files known to it).
file(GLOB pcdir ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
set(ENV{PKG_CONFIG_LIBDIR} ${pcdir})
run(pkg-config --cflags --libs conveyor_plc)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(pkg-config --variable=libdir conveyor_plc)
string(STRIP "${out}" libdir)
run(${CC} ${consumer}/consumer.c ${flags} -Wl,-rpath,${libdir} -o ${WORK}/pkg-config-consumer)
check_consumer(${WORK}/pkg-config-consumer pkg-config)

# 3. add_subdirectory of the source tree: the library builds inside the
#    consumer's build, its tests and benchmarks off by default.
run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK}/subdirectory -G ${GENERATOR} -DCMAKE_C_COMPILER=${CC}
  -DPLC_CONSUME=subdirectory -DPLC_SOURCE=${SOURCE})
run(${CMAKE_COMMAND} --build ${WORK}/subdirectory --parallel 4)
check_consumer(${WORK}/subdirectory/consumer add_subdirectory)
