# Runs a fuzz target once on every file of SEEDS (libFuzzer runs named files at full length).
file(GLOB _files "${SEEDS}/*")
if(NOT _files)
  message(FATAL_ERROR "no seeds in ${SEEDS}")
endif()
execute_process(COMMAND ${FUZZER} -rss_limit_mb=2048 ${_files} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed on a seed of ${SEEDS}: ${_rc}")
endif()
