# Fuzz targets of the readers of stored and received bytes.
#
# nx_fuzz(NAME <target> SOURCES ... [DEPS ...] [LIB <library>])
# A target's source defines LLVMFuzzerTestOneInput (and, optionally,
# LLVMFuzzerInitialize and NxFuzzWriteSeeds, which writes its seed inputs
# with the system's own writers). Its inputs live beside it in
# fuzz/corpus/<target> (seeds, committed) and fuzz/regressions/<target>
# (inputs that once crashed, hung or read outside a buffer).
#
# Two builds:
# - the fuzz build (NX_FUZZ, clang): every library is compiled with
#   coverage and the address and undefined-behaviour checks, each target
#   links libFuzzer; `./kv.sh fuzz` runs them;
# - every other build with tests: the target links a small driver main
#   that feeds it files, and CTest runs it once over its corpus and its
#   regression inputs (no new inputs are made), under the build's own
#   sanitizers, so a fixed reader stays fixed.

option(NX_FUZZ "Build the fuzz targets with libFuzzer (clang)" OFF)

if(NX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NX_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  # Every library of the build takes part in the coverage. The sanitizer
  # runtime is the shared one, since the libraries are shared objects that
  # link with --no-undefined; kv.sh preloads it.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow
                      -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow -shared-libasan)
endif()

# The list kv.sh reads: name, program, corpus folder, regression folder.
file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")

function(nx_fuzz)
  cmake_parse_arguments(A "" "NAME;LIB" "SOURCES;DEPS;EXTERNAL" ${ARGN})
  if(NOT NX_FUZZ AND NOT NX_BUILD_TESTS)
    return()
  endif()
  set(deps ${A_DEPS})
  if(A_LIB)
    # As the unit tests: the library's internal functions are reached
    # through its objects, its own dependencies stay shared.
    list(PREPEND deps ${A_LIB}_obj)
  endif()
  if(NX_FUZZ)
    add_executable(${A_NAME} ${A_SOURCES})
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  else()
    # The driver is compiled once for every target.
    if(NOT TARGET nx_fuzz_driver)
      add_library(nx_fuzz_driver OBJECT ${PROJECT_SOURCE_DIR}/cmake/fuzz_driver.cc)
      _nx_common_options(nx_fuzz_driver)
    endif()
    add_executable(${A_NAME} ${A_SOURCES})
    target_link_libraries(${A_NAME} PRIVATE nx_fuzz_driver)
    set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  endif()
  set_target_properties(${A_NAME} PROPERTIES BUILD_RPATH "${NX_LIB_DIR}")
  _nx_common_options(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${deps} ${A_EXTERNAL} pthread)
  set_property(GLOBAL APPEND PROPERTY NX_FUZZ_TARGETS ${A_NAME})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${A_NAME})
  set(regressions ${CMAKE_CURRENT_SOURCE_DIR}/regressions/${A_NAME})
  # Where kv.sh finds each target's inputs.
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt
       "${A_NAME} ${CMAKE_BINARY_DIR}/fuzz/${A_NAME} ${corpus} ${regressions}\n")
  if(NOT NX_FUZZ)
    add_test(NAME fuzz_replay.${A_NAME} COMMAND ${A_NAME} ${corpus} ${regressions}
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    set_tests_properties(fuzz_replay.${A_NAME} PROPERTIES TIMEOUT 300 LABELS fuzz
      ENVIRONMENT "LD_LIBRARY_PATH=${NX_LIB_DIR};ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
endfunction()
