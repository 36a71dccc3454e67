# Test script: a command's output, one package a line, must be exactly the expected list.
#   cmake -DCOMMAND=<program;args> -DEXPECTED=<package;package...> -P CheckPackageList.cmake
execute_process(COMMAND ${COMMAND} OUTPUT_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "'${COMMAND}' failed (${result})")
endif()
string(STRIP "${output}" output)
string(REPLACE "\n" ";" listed "${output}")
if(NOT listed STREQUAL EXPECTED)
  message(FATAL_ERROR "'${COMMAND}' lists\n  ${listed}\nbut the expected list is\n  ${EXPECTED}\n"
                      "A package added to the demo's list makes every demo download it: "
                      "keep the list short, and update the README's download size with it.")
endif()
