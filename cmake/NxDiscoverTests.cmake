# Run after each link of a test program (cmake -P): lists the program's
# GoogleTest cases and writes the CTest file that runs them.
#
#   -DNX_PROGRAM=<test program> -DNX_CONFIG=<file written by nx_test>
#
# The configuration sets NX_TARGET, NX_WORKDIR, NX_TIMEOUT, NX_ENV,
# NX_LABELS, NX_CONCURRENT and NX_OWN_PROCESS (gtest filter patterns),
# NX_SLICE (the most tests in one group) and NX_TESTS_FILE (the output).
#
# The file it writes holds two sets of CTest tests; which one CTest sees is
# decided when CTest reads the file:
# - by default, one test per group of cases that run in one process: the
#   cases of one suite, in slices of at most NX_SLICE, with the cases that
#   run threads (label "concurrent") in groups of their own; named
#   <program>.<Suite> or <program>.<Suite>:<slice>, and the cases that run
#   threads of a suite that has others <program>.<Suite>:concurrent[:<slice>];
# - when CTest was started with a name filter (-R), one test per case,
#   named <program>.<Suite>.<Case>, so that a filter on one name runs that
#   case alone.
# A case matching NX_OWN_PROCESS has a process and a CTest test of its own
# in both sets. Every test carries the program's name as a label too, so
# that "-L <program>" runs one program's groups.
cmake_minimum_required(VERSION 3.25)

include(${NX_CONFIG})

# A gtest filter pattern (*, ?) as an anchored regular expression.
function(_nx_pattern_regex pattern out)
  string(REGEX REPLACE "([][.+^$(){}|\\\\])" "\\\\\\1" re "${pattern}")
  string(REPLACE "*" ".*" re "${re}")
  string(REPLACE "?" "." re "${re}")
  set(${out} "^${re}$" PARENT_SCOPE)
endfunction()

function(_nx_matches_any name out)
  set(result FALSE)
  foreach(pattern IN LISTS ARGN)
    _nx_pattern_regex("${pattern}" re)
    if(name MATCHES "${re}")
      set(result TRUE)
      break()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

foreach(entry IN LISTS NX_ENV)
  if(entry MATCHES "^([^=]+)=(.*)$")
    set(ENV{${CMAKE_MATCH_1}} "${CMAKE_MATCH_2}")
  endif()
endforeach()
execute_process(COMMAND ${NX_PROGRAM} --gtest_list_tests
                WORKING_DIRECTORY ${NX_WORKDIR}
                TIMEOUT 60
                RESULT_VARIABLE rc
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  file(REMOVE ${NX_TESTS_FILE})
  message(FATAL_ERROR "${NX_PROGRAM} --gtest_list_tests failed (${rc}):\n${listing}\n${errors}")
endif()

# The listing: a suite line "Suite." and its case lines "  Case", either
# with a trailing "  # TypeParam = ..." or "  # GetParam() = ...".
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "  #.*$" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    set(cases_${key} "")
  elseif(suite AND line MATCHES "^  ([^ ]+)$")
    list(APPEND cases_${key} "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

set(out "# Written by NxDiscoverTests.cmake for ${NX_TARGET}; see there.\n")
string(APPEND out "set(_nx_each_case FALSE)\n")
string(APPEND out "file(STRINGS /proc/self/cmdline _nx_args)\n")
string(APPEND out "foreach(_nx_arg IN LISTS _nx_args)\n")
string(APPEND out "  if(_nx_arg MATCHES \"^(-R|--tests-regex)\")\n    set(_nx_each_case TRUE)\n  endif()\n")
string(APPEND out "endforeach()\n")

# Adds to the text `set` (each or grouped) one CTest test that runs the
# cases of the list variable `cases`.
set(each "")
set(grouped "")
set(cases_listed 0)
function(_nx_add set name labels cases)
  list(LENGTH ${cases} n)
  list(JOIN ${cases} ":" filter)
  # A group's time-out is the sum of its cases': each keeps the time it
  # had alone.
  math(EXPR timeout "${NX_TIMEOUT} * ${n}")
  set(add "add_test([==[${name}]==] [==[${NX_PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND add "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${NX_WORKDIR}]==]"
                    " TIMEOUT ${timeout} COST ${n} ENVIRONMENT [==[${NX_ENV}]==]")
  if(NOT "${labels}" STREQUAL "")
    string(APPEND add " LABELS [==[${labels}]==]")
  endif()
  string(APPEND add ")\n")
  set(${set} "${${set}}${add}" PARENT_SCOPE)
endfunction()

foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  set(threads "")
  set(plain "")
  foreach(case IN LISTS cases_${key})
    math(EXPR cases_listed "${cases_listed} + 1")
    _nx_matches_any("${case}" concurrent ${NX_CONCURRENT})
    set(labels ${NX_TARGET} ${NX_LABELS})
    if(concurrent)
      list(APPEND labels concurrent)
    endif()
    set(one "${case}")
    _nx_add(each "${NX_TARGET}.${case}" "${labels}" one)
    _nx_matches_any("${case}" own ${NX_OWN_PROCESS})
    if(own)
      _nx_add(grouped "${NX_TARGET}.${case}" "${labels}" one)
    elseif(concurrent)
      list(APPEND threads "${case}")
    else()
      list(APPEND plain "${case}")
    endif()
  endforeach()
  # Slices of nearly equal size, fixed by the suite's cases alone.
  foreach(kind plain threads)
    list(LENGTH ${kind} n)
    if(n EQUAL 0)
      continue()
    endif()
    set(labels ${NX_TARGET} ${NX_LABELS})
    set(name "${NX_TARGET}.${suite}")
    if(kind STREQUAL "threads")
      list(APPEND labels concurrent)
      if(plain)
        string(APPEND name ":concurrent")
      endif()
    endif()
    math(EXPR slices "(${n} + ${NX_SLICE} - 1) / ${NX_SLICE}")
    if(slices EQUAL 1)
      _nx_add(grouped "${name}" "${labels}" ${kind})
      continue()
    endif()
    math(EXPR last "${slices} - 1")
    foreach(s RANGE ${last})
      math(EXPR first "${s} * ${n} / ${slices}")
      math(EXPR end "(${s} + 1) * ${n} / ${slices}")
      math(EXPR count "${end} - ${first}")
      list(SUBLIST ${kind} ${first} ${count} slice)
      math(EXPR number "${s} + 1")
      _nx_add(grouped "${name}:${number}" "${labels}" slice)
    endforeach()
  endforeach()
endforeach()

if(cases_listed EQUAL 0)
  message(FATAL_ERROR "${NX_PROGRAM} lists no test")
endif()
string(APPEND out "if(_nx_each_case)\n${each}else()\n${grouped}endif()\n")
file(WRITE ${NX_TESTS_FILE} "${out}")
