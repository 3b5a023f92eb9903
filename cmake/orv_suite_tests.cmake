# Script run after a test program is built (see orv_discover_tests in
# orv.cmake): lists the program's GoogleTest suites and writes a ctest file
# that runs each suite as one test.
#   -DTEST_EXECUTABLE=  the program
#   -DTEST_PREFIX=      prefix of every ctest name ("component.")
#   -DTEST_LABEL=       ctest label
#   -DTEST_WORKING_DIR= working folder of the tests
#   -DTEST_LIST=        variable that receives the ctest names
#   -DCTEST_FILE=       the file to write
#   -DSPLIT_SUITES=     suites ("|" between them) listed test by test instead
# The listing goes through GoogleTest's JSON output, so parameter texts in
# test names (which may hold any character) cannot be mistaken for suites.
set(json_file "${CTEST_FILE}.json")
file(REMOVE "${json_file}")
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests "--gtest_output=json:${json_file}"
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output
  TIMEOUT 60)
if(NOT result EQUAL 0 OR NOT EXISTS "${json_file}")
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}")
endif()
file(READ "${json_file}" json)
string(JSON count LENGTH "${json}" testsuites)
set(content "")
set(names "")
string(REPLACE "|" ";" split "${SPLIT_SUITES}")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON suite GET "${json}" testsuites ${i} name)
    set(entries "${suite}")
    list(FIND split "${suite}" split_at)
    if(NOT split_at EQUAL -1)
      set(entries "")
      string(JSON tests LENGTH "${json}" testsuites ${i} testsuite)
      math(EXPR last_test "${tests} - 1")
      foreach(j RANGE ${last_test})
        string(JSON test GET "${json}" testsuites ${i} testsuite ${j} name)
        list(APPEND entries "${suite}.${test}")
      endforeach()
    endif()
    foreach(entry IN LISTS entries)
      set(name "${TEST_PREFIX}${entry}")
      set(filter "${entry}")
      if(entry STREQUAL suite)
        set(filter "${suite}.*")
      endif()
      # A suite whose tests are all disabled runs nothing; it is listed anyway,
      # and passes, as GoogleTest reports it.
      string(APPEND content
        "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
        " LABELS [==[${TEST_LABEL}]==])\n")
      list(APPEND names "${name}")
    endforeach()
  endforeach()
endif()
string(APPEND content "set(${TEST_LIST} [==[${names}]==])\n")
file(WRITE "${CTEST_FILE}" "${content}")
