# Runs one libFuzzer target for SECONDS from the seed corpus SEEDS, with the
# inputs it finds in WORK/corpus (the seed folder stays as it is). A failing
# input is left in WORK as crash-* (or leak-*, timeout-*): copy it into the
# seed folder, where every build replays it.
file(MAKE_DIRECTORY ${WORK}/corpus)
execute_process(
  COMMAND ${TARGET} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${WORK}/ ${WORK}/corpus ${SEEDS}
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(GLOB found ${WORK}/crash-* ${WORK}/leak-* ${WORK}/timeout-* ${WORK}/oom-*)
  message(FATAL_ERROR "fuzzing failed (${rc}); input kept: ${found}\n"
                      "keep it as a regression seed: cp <input> ${SEEDS}/")
endif()
