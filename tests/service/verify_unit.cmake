# The installed systemd unit, checked by systemd itself: install this build
# into a scratch prefix (the unit's ExecStart then names that prefix's
# program) and run systemd-analyze verify on the unit there. Any complaint
# fails, also the ones it only warns about (a setting it cannot parse and
# ignores): a unit that systemd half understands starts a different service.
#   cmake -DBUILD=<build dir> -DWORK=<scratch dir> -DANALYZE=<systemd-analyze> -P verify_unit.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${err}")
endif()
set(unit ${WORK}/prefix/lib/systemd/system/conveyor-plcd.service)
file(STRINGS ${unit} exec REGEX "^ExecStart=")
if(NOT exec MATCHES "^ExecStart=${WORK}/prefix/bin/conveyor-plcd ")
  message(FATAL_ERROR "the unit does not start the installed program: ${exec}")
endif()
execute_process(COMMAND ${ANALYZE} verify ${unit}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify ${unit} (status ${rc}):\n${out}")
endif()
file(REMOVE_RECURSE ${WORK})
