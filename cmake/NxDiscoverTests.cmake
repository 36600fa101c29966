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
# - by default, one test per group of at most NX_SLICE cases that run in
#   one process: a larger suite in slices, named <program>.<Suite>:<slice>,
#   smaller suites next to each other in the listing together, named
#   <program>.<Suite> or <program>.<First suite>..<Last suite>; the cases
#   that run threads (label "concurrent") in groups of their own, where
#   their suite has others under the suite's name <Suite>:concurrent;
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

# The patterns of a list as regular expressions, made once: a large program
# lists thousands of cases.
function(_nx_pattern_regexes out)
  set(regexes "")
  foreach(pattern IN LISTS ARGN)
    _nx_pattern_regex("${pattern}" re)
    list(APPEND regexes "${re}")
  endforeach()
  set(${out} "${regexes}" PARENT_SCOPE)
endfunction()

# Sets `out` to whether `name` matches one of the regular expressions in the
# list variable `regexes`.
function(_nx_matches_any name out regexes)
  set(result FALSE)
  foreach(re IN LISTS ${regexes})
    if(name MATCHES "${re}")
      set(result TRUE)
      break()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
_nx_pattern_regexes(concurrent_regexes ${NX_CONCURRENT})
_nx_pattern_regexes(own_regexes ${NX_OWN_PROCESS})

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
set(cases_listed 0)
function(_nx_add set name labels cases)
  list(LENGTH ${cases} n)
  list(JOIN ${cases} ":" filter)
  # A group's time-out is the sum of its cases': each keeps the time it
  # had alone. It is the group's cost too, so that CTest starts the groups
  # that may run longest (those of slow programs) first rather than last.
  math(EXPR timeout "${NX_TIMEOUT} * ${n}")
  set(add "add_test([==[${name}]==] [==[${NX_PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND add "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${NX_WORKDIR}]==]"
                    " TIMEOUT ${timeout} COST ${timeout} ENVIRONMENT [==[${NX_ENV}]==]")
  if(NOT "${labels}" STREQUAL "")
    string(APPEND add " LABELS [==[${labels}]==]")
  endif()
  string(APPEND add ")\n")
  # Appended in place: a text passed back to the caller would be copied
  # whole for every test.
  set_property(GLOBAL APPEND_STRING PROPERTY _nx_${set} "${add}")
endfunction()

# The suites too small to fill a group share one: the open group of a kind
# (plain, or threads for the cases labelled concurrent) holds the cases
# listed in open_<kind> and its suites' names in open_<kind>_parts; it is
# named after its first and last suite, <program>.<First>..<Last>, with
# ":concurrent" after a group of threads, and, once added, is empty again. One
# process per group rather than per suite: a bare start of a large test
# program costs about a CPU-second under the sanitizers.
set(open_plain "")
set(open_plain_parts "")
set(open_threads "")
set(open_threads_parts "")
macro(_nx_close_group kind)
  if(open_${kind})
    set(_nx_labels ${NX_TARGET} ${NX_LABELS})
    if("${kind}" STREQUAL "threads")
      list(APPEND _nx_labels concurrent)
    endif()
    list(LENGTH open_${kind}_parts _nx_n)
    if(_nx_n EQUAL 1)
      set(_nx_name "${open_${kind}_parts}")
    else()
      list(GET open_${kind}_parts 0 _nx_name)
      list(GET open_${kind}_parts -1 _nx_last)
      string(REGEX REPLACE ":concurrent$" "" _nx_name "${_nx_name}")
      string(REGEX REPLACE ":concurrent$" "" _nx_last "${_nx_last}")
      string(APPEND _nx_name "..${_nx_last}")
      if("${kind}" STREQUAL "threads")
        string(APPEND _nx_name ":concurrent")
      endif()
    endif()
    _nx_add(grouped "${NX_TARGET}.${_nx_name}" "${_nx_labels}" open_${kind})
    set(open_${kind} "")
    set(open_${kind}_parts "")
  endif()
endmacro()

foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  set(threads "")
  set(plain "")
  foreach(case IN LISTS cases_${key})
    math(EXPR cases_listed "${cases_listed} + 1")
    _nx_matches_any("${case}" concurrent concurrent_regexes)
    set(labels ${NX_TARGET} ${NX_LABELS})
    if(concurrent)
      list(APPEND labels concurrent)
    endif()
    set(one "${case}")
    _nx_add(each "${NX_TARGET}.${case}" "${labels}" one)
    _nx_matches_any("${case}" own own_regexes)
    if(own)
      _nx_add(grouped "${NX_TARGET}.${case}" "${labels}" one)
    elseif(concurrent)
      list(APPEND threads "${case}")
    else()
      list(APPEND plain "${case}")
    endif()
  endforeach()
  # A suite of at most NX_SLICE cases joins the open group of its kind,
  # which first runs as a test when the suite would make it larger; a
  # larger suite runs in slices of nearly equal size, fixed by its cases
  # alone.
  foreach(kind plain threads)
    list(LENGTH ${kind} n)
    if(n EQUAL 0)
      continue()
    endif()
    set(part "${suite}")
    if(kind STREQUAL "threads" AND plain)
      string(APPEND part ":concurrent")
    endif()
    if(NOT n GREATER NX_SLICE)
      list(LENGTH open_${kind} open_n)
      math(EXPR together "${open_n} + ${n}")
      if(together GREATER NX_SLICE)
        _nx_close_group(${kind})
      endif()
      list(APPEND open_${kind} ${${kind}})
      list(APPEND open_${kind}_parts "${part}")
      continue()
    endif()
    set(labels ${NX_TARGET} ${NX_LABELS})
    if(kind STREQUAL "threads")
      list(APPEND labels concurrent)
    endif()
    math(EXPR slices "(${n} + ${NX_SLICE} - 1) / ${NX_SLICE}")
    math(EXPR last "${slices} - 1")
    foreach(s RANGE ${last})
      math(EXPR first "${s} * ${n} / ${slices}")
      math(EXPR end "(${s} + 1) * ${n} / ${slices}")
      math(EXPR count "${end} - ${first}")
      list(SUBLIST ${kind} ${first} ${count} slice)
      math(EXPR number "${s} + 1")
      _nx_add(grouped "${NX_TARGET}.${part}:${number}" "${labels}" slice)
    endforeach()
  endforeach()
endforeach()
_nx_close_group(plain)
_nx_close_group(threads)

if(cases_listed EQUAL 0)
  message(FATAL_ERROR "${NX_PROGRAM} lists no test")
endif()
get_property(each GLOBAL PROPERTY _nx_each)
get_property(grouped GLOBAL PROPERTY _nx_grouped)
string(APPEND out "if(_nx_each_case)\n${each}else()\n${grouped}endif()\n")
file(WRITE ${NX_TESTS_FILE} "${out}")
