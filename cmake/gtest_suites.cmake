# Run after a test program is linked (quor_tests in quor.cmake): writes a CTest file with
# one test per GoogleTest suite of the program, named <program>/<suite>, which runs the
# suite's cases in one process. Called as
#   cmake -D program=<path> -D name=<program name> -D out=<ctest file> -P gtest_suites.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${program}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  file(REMOVE "${out}")
  message(FATAL_ERROR "${program} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
endif()

# The listing: each suite on a line of its own ("Suite." or "Prefix/Suite.", a typed
# suite's parameter after a '#'), each of its cases indented below it.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()
if(NOT suites)
  file(REMOVE "${out}")
  message(FATAL_ERROR "${program} lists no test")
endif()

set(script "")
foreach(suite IN LISTS suites)
  if(suite MATCHES "[][ ;\"\\$]")
    message(FATAL_ERROR "${program}: suite name ${suite} cannot be a CTest name")
  endif()
  # A suite of many cases is started early, so that it does not run alone at the end.
  string(APPEND script
    "add_test(\"${name}/${suite}\" \"${program}\" \"--gtest_filter=${suite}.*\")\n"
    "set_tests_properties(\"${name}/${suite}\" PROPERTIES LABELS ${name} COST ${cases_${suite}})\n")
endforeach()
file(WRITE "${out}.new" "${script}")
file(RENAME "${out}.new" "${out}")
