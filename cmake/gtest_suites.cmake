# Run after a test executable links (cmake -P, see tarnwick_add_gtest in tests/CMakeLists.txt): lists
# the executable's test suites and writes the ctest file that registers each suite as one test,
# "<target>/<suite>", in a process and a home of its own.
#
#   -D TEST_TARGET=name -D TEST_EXECUTABLE=path -D TEST_EMULATOR=a|b (the cross-build's runner, or
#   empty) -D TEST_HOME_ROOT=dir -D TEST_OUTPUT=file -D TEST_TIMEOUT=seconds (for the listing)
#
# A process per suite rather than per case: a case's own work is mostly a few milliseconds, and
# starting a sanitizer build's executable (or any executable under Wine) costs far more than that,
# hundreds of times a run. A case that needs a process to itself already has one (its death tests
# and child scenarios).
string(REPLACE "|" ";" emulator "${TEST_EMULATOR}")
execute_process(COMMAND ${emulator} "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT ${TEST_TIMEOUT})
if(NOT status EQUAL 0)
  file(REMOVE "${TEST_OUTPUT}")
  message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${status}):\n${listing}\n${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(names "")
foreach(line IN LISTS lines)
  # A suite's line is its name and a dot, for a typed or parameterised suite followed by a comment
  # ("Prefix/Suite/0.  # TypeParam = int"); case lines are indented, and gtest_main's greeting has
  # spaces in it.
  if(NOT line MATCHES "^([^ #]+)\\.( +#.*)?$")
    continue()
  endif()
  set(suite "${CMAKE_MATCH_1}")
  if(suite MATCHES "^DISABLED_")
    continue()
  endif()
  set(name "${TEST_TARGET}/${suite}")
  string(MAKE_C_IDENTIFIER "${suite}" slot)
  set(home "${TEST_HOME_ROOT}/${slot}")
  set(command "")
  foreach(word IN LISTS emulator ITEMS "${TEST_EXECUTABLE}" "--gtest_filter=${suite}.*")
    string(APPEND command " [==[${word}]==]")
  endforeach()
  string(APPEND content
    "file(MAKE_DIRECTORY [==[${home}/home]==] [==[${home}/data]==] [==[${home}/config]==])\n"
    "add_test([==[${name}]==]${command})\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS unit ENVIRONMENT\n"
    "  [==[HOME=${home}/home;XDG_DATA_HOME=${home}/data;XDG_CONFIG_HOME=${home}/config]==])\n")
  list(APPEND names "${name}")
endforeach()
# The names, for scripts that set more properties on this executable's tests.
string(APPEND content "set([==[${TEST_TARGET}_TESTS]==] [==[${names}]==])\n")
file(WRITE "${TEST_OUTPUT}" "${content}")
