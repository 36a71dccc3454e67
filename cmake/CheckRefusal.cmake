# Test script: a command must fail, and its output (stdout and stderr) must contain a text.
#   cmake -DCOMMAND=<program;args> -DEXPECTED=<text> -P CheckRefusal.cmake
execute_process(COMMAND ${COMMAND} OUTPUT_VARIABLE output ERROR_VARIABLE output
                RESULT_VARIABLE result)
# CPack wraps long messages: compare with the white space folded.
string(REGEX REPLACE "[ \t\r\n]+" " " folded "${output}")
if(result EQUAL 0)
  message(FATAL_ERROR "'${COMMAND}' succeeded; it should have refused. Its output:\n${output}")
endif()
string(FIND "${folded}" "${EXPECTED}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "'${COMMAND}' failed (${result}) without saying\n  ${EXPECTED}\n"
                      "Its output:\n${output}")
endif()
