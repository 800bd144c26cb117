# Runs one libFuzzer target for SECONDS from the seed corpus SEEDS, with the
# inputs it finds in WORK/corpus (the seed folder stays as it is), and says
# how many inputs it ran. A failing input is left in WORK as crash-* (or
# leak-*, timeout-*, oom-*): copy it into the seed folder, where every build
# replays it from then on.
file(MAKE_DIRECTORY ${WORK}/corpus)
execute_process(
  COMMAND ${TARGET} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${WORK}/ ${WORK}/corpus ${SEEDS}
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
string(REGEX MATCH "stat::number_of_executed_units: *[0-9]+" runs "${out}")
string(REGEX MATCH "[0-9]+$" runs "${runs}")
if(NOT rc EQUAL 0)
  message("${out}")
  file(GLOB found ${WORK}/crash-* ${WORK}/leak-* ${WORK}/timeout-* ${WORK}/oom-*)
  message(FATAL_ERROR "fuzzing failed (${rc}) after ${runs} inputs; input kept: ${found}\n"
                      "keep it as a regression seed: cp <input> ${SEEDS}/")
endif()
get_filename_component(name ${TARGET} NAME)
message(STATUS "${name}: ${runs} inputs in ${SECONDS} s, no failure")
