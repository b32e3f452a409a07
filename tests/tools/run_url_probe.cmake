# Pipes INPUT through PROBE and compares its standard output with EXPECTED.
execute_process(COMMAND ${PROBE} INPUT_FILE ${INPUT} OUTPUT_VARIABLE actual RESULT_VARIABLE status)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "url_probe exited with ${status}")
endif()
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "url_probe wrote:\n${actual}\nexpected:\n${expected}")
endif()
