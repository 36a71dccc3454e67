# vrx_layer(NAME <target> DIR <folder> [DEPS ...])
# One library per source folder: every .cpp/.S directly in the folder belongs to it,
# so adding a file needs no edit here. A folder without sources yields an interface library.
function(vrx_layer)
  cmake_parse_arguments(L "" "NAME;DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${L_DIR}/*.cpp ${L_DIR}/*.S)
  if(sources)
    add_library(${L_NAME} STATIC ${sources})
    target_include_directories(${L_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS})
    vrx_warnings(${L_NAME})
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
  endif()
endfunction()

# The labels of ctest entries, one vocabulary for every folder (ctest -L / -LE select by them):
#   the kind, given by the folder under tests/: unit, integration, interop, e2e, fuzz-corpus
#     (tests/fuzz); tests elsewhere name theirs (devsim);
#   slow: a case may take seconds (a whole upgrade, a restart wait);
#   namespace: cases enter a private network namespace, so they need root (and skip without);
#   flaky-fixed: cases once flaky, to be repeated on their own (ctest -L flaky-fixed
#     --repeat until-fail:20).
set(VRX_TEST_LABELS unit integration interop e2e fuzz-corpus devsim slow namespace flaky-fixed
    CACHE INTERNAL "the labels a test may carry")

# vrx_label_list(<out var> [SLOW] [NAMESPACE] [LABELS <more...>]): the labels of a test defined
# in the current folder. A label outside the vocabulary stops the configure: a misspelt one
# would silently leave its tests out of the runs that select by it.
function(vrx_label_list out)
  cmake_parse_arguments(L "SLOW;NAMESPACE" "" "LABELS" ${ARGN})
  set(labels "")
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT folder MATCHES "^\\.\\.")
    string(REGEX REPLACE "/.*" "" kind "${folder}")
    if(kind STREQUAL "fuzz")
      set(kind fuzz-corpus)
    endif()
    list(APPEND labels ${kind})
  endif()
  if(L_SLOW)
    list(APPEND labels slow)
  endif()
  if(L_NAMESPACE)
    list(APPEND labels namespace)
  endif()
  list(APPEND labels ${L_LABELS})
  list(REMOVE_DUPLICATES labels)
  foreach(label ${labels})
    if(NOT label IN_LIST VRX_TEST_LABELS)
      message(FATAL_ERROR "test label '${label}' in ${CMAKE_CURRENT_SOURCE_DIR}: not one of "
                          "${VRX_TEST_LABELS} (cmake/Layer.cmake)")
    endif()
  endforeach()
  set(${out} "${labels}" PARENT_SCOPE)
endfunction()

# vrx_test(NAME <target> SOURCES ... DEPS ... [SLOW] [NAMESPACE] [LABELS ...]
#          [CASE_LABELS <labels...> CASES <ctest names...>])
# A GoogleTest executable registered with ctest, one ctest entry per test case, labelled by
# vrx_label_list; CASES get CASE_LABELS on top of the target's (e.g. flaky-fixed for the cases
# once flaky). Its main is tests/support/test_main.cpp (vrx_test_main): an ordinary test that
# ends the process fails.
function(vrx_test)
  cmake_parse_arguments(T "SLOW;NAMESPACE" "NAME" "SOURCES;DEPS;LABELS;CASE_LABELS;CASES" ${ARGN})
  set(flags "")
  if(T_SLOW)
    list(APPEND flags SLOW)
  endif()
  if(T_NAMESPACE)
    list(APPEND flags NAMESPACE)
  endif()
  vrx_label_list(labels ${flags} LABELS ${T_LABELS})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock vrx_test_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  vrx_warnings(${T_NAME})
  # Case names come from the tables; the raw bytes of a case are no help in a test name.
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  # The labels are set from a file ctest reads after the list of the cases (${T_NAME}_TESTS),
  # which exists once the executable has been built and listed; gtest_discover_tests' own
  # PROPERTIES would take a list of labels for property names.
  set(content "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  if(T_CASES)
    vrx_label_list(caseLabels ${flags} LABELS ${T_LABELS} ${T_CASE_LABELS})
    foreach(test ${T_CASES})
      string(APPEND content
             "set_tests_properties([=[${test}]=] PROPERTIES LABELS \"${caseLabels}\")\n")
    endforeach()
  elseif(T_CASE_LABELS)
    message(FATAL_ERROR "vrx_test(${T_NAME}): CASE_LABELS without CASES")
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${file} "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
