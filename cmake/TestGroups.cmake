# Read by ctest, not by cmake: declares a test program's tests to ctest in groups, each group one
# process running several tests of one suite (--gtest_filter with their names).
#
# A sanitized test program of this project costs a large part of a second before its first test
# does anything (loading and relocating, registering its globals, the leak scan at exit), and a
# test that builds windows or starts the browser engine pays its set-up again in every process.
# Run one test per process and the sanitizer builds spend as much processor time starting
# processes as testing. Groups stay within one suite and within a bound of measured seconds, so
# ctest can still spread them over the cores, and a suite's tests keep the order gtest gives them.
#
# Every test of the program runs, as with one process per test; the test program passing when run
# whole (in any order) is already a rule of this project. A developer after one test runs the
# program with --gtest_filter, or uses the dev preset, which declares each test on its own.

# zelvo_test_groups(PROGRAM path WORKDIR dir OUTPUT file COSTS file LIMIT seconds TIMEOUT seconds
#                   [SKIP regex] LABELS ... [FIXTURES ...] [ENVIRONMENT ...])
# TIMEOUT is each test's; a group gets the sum of its tests'. Tests whose full name matches SKIP
# are left out.
function(zelvo_test_groups)
  cmake_parse_arguments(A "" "PROGRAM;WORKDIR;OUTPUT;COSTS;LIMIT;TIMEOUT;SKIP" "LABELS;FIXTURES;ENVIRONMENT" ${ARGN})
  get_filename_component(program_name "${A_PROGRAM}" NAME)

  execute_process(COMMAND "${A_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${A_WORKDIR}"
    TIMEOUT 120
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors)
  if(NOT rc EQUAL 0)
    # A test that fails, so the run says which program could not list its tests and why.
    string(REPLACE "\n" " " why "${rc} ${listing_errors}")
    file(WRITE "${A_OUTPUT}"
      "add_test([=[${program_name}.ListsItsTests]=] ${CMAKE_COMMAND} -E echo [==[${why}]==])\n"
      "set_tests_properties([=[${program_name}.ListsItsTests]=] PROPERTIES WILL_FAIL TRUE)\n")
    return()
  endif()

  # The measured seconds of each test, from the file tools/test-costs writes.
  if(EXISTS "${A_COSTS}")
    file(STRINGS "${A_COSTS}" cost_lines)
    foreach(line IN LISTS cost_lines)
      if(line MATCHES "^([^ ]+) ([0-9.]+)$")
        set("cost_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
      endif()
    endforeach()
  endif()

  # The listing: a suite's line ends with '.', its tests follow indented by two spaces; either may
  # carry a comment naming its parameter. Other lines (gtest_main's greeting) are not tests.
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "\n" ";" listing "${listing}")
  set(suite "")
  set(suites "")
  foreach(line IN LISTS listing)
    string(REGEX REPLACE " *#.*$" "" line "${line}")
    if(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      string(MAKE_C_IDENTIFIER "${suite}" suite_id)
      list(APPEND suites "${suite}")
      set("tests_${suite_id}" "")
    elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
      set(test "${CMAKE_MATCH_1}")
      if(A_SKIP)
        set(full "${suite}.${test}")
        if(full MATCHES "${A_SKIP}")
          continue()
        endif()
      endif()
      list(APPEND "tests_${suite_id}" "${test}")
    endif()
  endforeach()

  # Lists go as one quoted value each: ctest splits them itself.
  set(props " LABELS \"${A_LABELS}\"")
  if(A_FIXTURES)
    string(APPEND props " FIXTURES_REQUIRED \"${A_FIXTURES}\"")
  endif()
  if(A_ENVIRONMENT)
    string(APPEND props " ENVIRONMENT \"${A_ENVIRONMENT}\"")
  endif()

  set(script "")
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" suite_id)
    set(tests "${tests_${suite_id}}")
    list(LENGTH tests total)
    if(total EQUAL 0)
      continue()
    endif()
    # Greedy groups in listing order: a group takes tests while their seconds stay within the
    # limit; a test longer than the limit is a group of its own. A test never measured counts as
    # one second.
    set(groups "")
    set(group "")
    set(group_cost 0)
    foreach(t IN LISTS tests)
      set(c "${cost_${suite}.${t}}")
      if(c STREQUAL "")
        set(c 1)
      endif()
      string(REGEX REPLACE "\\..*$" "" c_whole "${c}")
      math(EXPR next "${group_cost} + ${c_whole} + 1")
      if(NOT group STREQUAL "" AND next GREATER A_LIMIT)
        list(APPEND groups "${group_cost}|${group}")
        set(group "")
        set(group_cost 0)
        math(EXPR next "${c_whole} + 1")
      endif()
      if(group STREQUAL "")
        set(group "${t}")
      else()
        string(APPEND group ",${t}")
      endif()
      set(group_cost ${next})
    endforeach()
    list(APPEND groups "${group_cost}|${group}")

    list(LENGTH groups group_count)
    foreach(g IN LISTS groups)
      string(REGEX MATCH "^[0-9]+" g_cost "${g}")
      string(REGEX REPLACE "^[0-9]+\\|" "" g_tests "${g}")
      string(REPLACE "," ";" g_list "${g_tests}")
      list(LENGTH g_list n)
      list(GET g_list 0 first)
      if(n EQUAL total)
        set(test_name "${suite}.*")
      elseif(n EQUAL 1)
        set(test_name "${suite}.${first}")
      else()
        math(EXPR others "${n} - 1")
        set(test_name "${suite}.${first}+${others}")
      endif()
      set(filter "")
      foreach(t IN LISTS g_list)
        if(NOT filter STREQUAL "")
          string(APPEND filter ":")
        endif()
        string(APPEND filter "${suite}.${t}")
      endforeach()
      math(EXPR timeout "${A_TIMEOUT} * ${n}")
      string(APPEND script
        "add_test([=[${test_name}]=] [==[${A_PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
        "set_tests_properties([=[${test_name}]=] PROPERTIES WORKING_DIRECTORY [==[${A_WORKDIR}]==]"
        " TIMEOUT ${timeout} COST ${g_cost}${props})\n")
      if(n EQUAL 1)
        string(APPEND script
          "set_tests_properties([=[${test_name}]=] PROPERTIES SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
      endif()
    endforeach()
  endforeach()
  file(WRITE "${A_OUTPUT}" "${script}")
endfunction()
