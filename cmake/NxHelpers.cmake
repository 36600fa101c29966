# Build helpers: every library declares its layer and its dependencies where
# it is declared, and a library can only link libraries of a lower layer.
#
# Layers, from the bottom: the base library; the threads and code-set
# libraries; the type manager; the storage library; the kernel; the libraries
# over the kernel (OQL, administration, transport); plug-ins and the
# client/server library; programs and bindings.

set(NX_LAYER_base 10)
set(NX_LAYER_threads 20)
set(NX_LAYER_codeset 20)
set(NX_LAYER_typemgr 30)
set(NX_LAYER_storage 40)
set(NX_LAYER_kernel 50)
set(NX_LAYER_service 60)
set(NX_LAYER_plugin 70)
set(NX_LAYER_program 80)

set(NX_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual)

# What every test runs with under the sanitizers: leaks fail the test
# (objects that live for the process stay reachable and are no leaks); the
# suppression file names third-party frames only. The address sanitizer's
# runtime of this tool chain, when it follows the C library's calls for
# thread-local storage, takes the bounds of a thread's block of a module
# loaded at run time (the index service's) from the 16 bytes in front of it
# whenever the block starts 16 bytes past a page boundary: in a heap block
# those bytes are the allocator's header, and the leak check at the end then
# reads an address that is none and ends the process with a fatal error,
# after every case passed, as the heap's layout happens to fall. Without
# the interception such a block is a heap block like any other, reached
# through the thread's list of blocks, so its pointers still count.
set(NX_TEST_SANITIZER_ENV
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# Under the sanitizers the system's own code compiles with -O1, which keeps
# every report and its stacks (the frame pointers stay) and runs the tests
# about twice as fast as -O0. The test programs' own sources (`test_sources`
# true) stay at the build type's level: they are where the tests spend the
# least time, and -O1 more than doubles their compile time.
function(_nx_common_options target)
  set(test_sources FALSE)
  if(ARGC GREATER 1)
    set(test_sources "${ARGV1}")
  endif()
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${NX_WARNINGS}>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wshadow>)
  if(NX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_compile_options(${target} PRIVATE -fvisibility=hidden $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
  # An exported function is never replaced from outside its library (the
  # plug-ins bind their own symbols first, and nothing preloads ours), so
  # the compiler may call it directly and inline it inside the library: a
  # load or a commit makes hundreds of such calls.
  target_compile_options(${target} PRIVATE -fno-semantic-interposition)
  if(NX_SANITIZE)
    # Float-to-integer overflow is undefined too, but not part of the
    # compiler's "undefined" group: stored floats reach such conversions.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined,float-cast-overflow
                                             -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined,float-cast-overflow)
    if(NOT test_sources)
      target_compile_options(${target} PRIVATE -O1)
    endif()
    target_link_options(${target} PRIVATE -fsanitize=address,undefined,float-cast-overflow)
  endif()
  if(NX_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/inc)
endfunction()

# Under NX_LTO the objects of the libraries and of the static logic carry
# the compiler's intermediate code beside their machine code, and each
# shared library is optimized whole when it is linked; so is a program or
# test that links such objects (the compiler driver sees the intermediate
# code). The machine code keeps the objects usable by any linker and tool.
function(_nx_lto_objects target)
  if(NX_LTO)
    target_compile_options(${target} PRIVATE -flto=${NX_LTO_JOBS} -ffat-lto-objects)
  endif()
endfunction()

function(_nx_lto_link target)
  if(NX_LTO)
    target_link_options(${target} PRIVATE -flto=${NX_LTO_JOBS})
  endif()
endfunction()

# Checks that `target` of layer `layer` links nothing of its own or a higher
# layer. Dependencies outside the system (zlib, OpenSSL, ...) are not checked.
function(_nx_check_layers target layer)
  foreach(dep IN LISTS ARGN)
    if(TARGET ${dep})
      get_target_property(dep_layer ${dep} NX_LAYER)
      if(dep_layer)
        if(NOT dep_layer LESS ${NX_LAYER_${layer}})
          message(FATAL_ERROR
            "${target} (layer ${layer}) must not link ${dep}: a library links only lower layers")
        endif()
      endif()
    elseif(dep MATCHES "^nx")
      message(FATAL_ERROR "${target}: dependency ${dep} is not defined yet (lower layers come first)")
    endif()
  endforeach()
endfunction()

# nx_library(NAME <target> MODULE <file name without lib/.so> LAYER <layer>
#            SOURCES ... [DEPS ...] [EXTERNAL ...])
# A shared library of the system, written as lib<MODULE>.so into build/lib.
# Its code is compiled once into the object library <target>_obj, which the
# library's own unit tests link directly so that they reach internal
# (non-exported) functions; the shared libraries it depends on stay shared.
function(nx_library)
  cmake_parse_arguments(A "" "NAME;MODULE;LAYER" "SOURCES;DEPS;EXTERNAL" ${ARGN})
  if(NOT DEFINED NX_LAYER_${A_LAYER})
    message(FATAL_ERROR "nx_library(${A_NAME}): unknown layer '${A_LAYER}'")
  endif()
  _nx_check_layers(${A_NAME} ${A_LAYER} ${A_DEPS})
  add_library(${A_NAME}_obj OBJECT ${A_SOURCES})
  _nx_common_options(${A_NAME}_obj)
  _nx_lto_objects(${A_NAME}_obj)
  target_compile_definitions(${A_NAME}_obj PRIVATE NX_MODULE_NAME="${A_MODULE}")
  target_link_libraries(${A_NAME}_obj PUBLIC ${A_DEPS} ${A_EXTERNAL})
  set_target_properties(${A_NAME}_obj PROPERTIES NX_LAYER ${NX_LAYER_${A_LAYER}})

  add_library(${A_NAME} SHARED)
  set_target_properties(${A_NAME} PROPERTIES
    OUTPUT_NAME ${A_MODULE}
    NX_LAYER ${NX_LAYER_${A_LAYER}}
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
  _nx_common_options(${A_NAME})
  _nx_lto_link(${A_NAME})
  target_link_options(${A_NAME} PRIVATE -Wl,--no-undefined)
  target_link_libraries(${A_NAME} PRIVATE ${A_NAME}_obj PUBLIC ${A_DEPS} ${A_EXTERNAL})
  set_property(GLOBAL APPEND PROPERTY NX_MODULES ${A_MODULE})
endfunction()

# nx_plugin(NAME <target> MODULE <module> SOURCES ... [LOGIC <static>]
#           [DEPS ...])
# A plug-in: a thin shared-object shell over a static logic library, loaded
# by module name. It binds its own symbols first, since every module exports
# entries of the same names. The logic library (an nx_static of layer
# plugin) goes in whole, so that every class and function it exports is
# the module's.
function(nx_plugin)
  cmake_parse_arguments(A "" "NAME;MODULE;LOGIC" "SOURCES;DEPS;EXTERNAL" ${ARGN})
  nx_library(NAME ${A_NAME} MODULE ${A_MODULE} LAYER plugin
             SOURCES ${A_SOURCES} DEPS ${A_DEPS} EXTERNAL ${A_EXTERNAL})
  target_link_options(${A_NAME} PRIVATE -Wl,-Bsymbolic)
  if(A_LOGIC)
    get_target_property(logic_layer ${A_LOGIC} NX_LAYER)
    if(NOT logic_layer EQUAL ${NX_LAYER_plugin})
      message(FATAL_ERROR "${A_NAME}: its logic ${A_LOGIC} must be an nx_static of layer plugin")
    endif()
    target_link_libraries(${A_NAME} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${A_LOGIC}>")
  endif()
endfunction()

# nx_static(NAME <target> LAYER <layer> SOURCES ... [DEPS ...])
# The logic of a plug-in or program, linked into tests and into the shell.
function(nx_static)
  cmake_parse_arguments(A "" "NAME;LAYER" "SOURCES;DEPS;EXTERNAL" ${ARGN})
  _nx_check_layers(${A_NAME} ${A_LAYER} ${A_DEPS})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  set_target_properties(${A_NAME} PROPERTIES NX_LAYER ${NX_LAYER_${A_LAYER}})
  _nx_common_options(${A_NAME})
  _nx_lto_objects(${A_NAME})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} ${A_EXTERNAL})
endfunction()

# nx_program(NAME <target> SOURCES ... [DEPS ...])
function(nx_program)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;EXTERNAL" ${ARGN})
  _nx_check_layers(${A_NAME} program ${A_DEPS})
  add_executable(${A_NAME} ${A_SOURCES})
  set_target_properties(${A_NAME} PROPERTIES BUILD_RPATH "$ORIGIN/../lib" INSTALL_RPATH "$ORIGIN/../lib")
  _nx_common_options(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} ${A_EXTERNAL})
endfunction()

# The GoogleTest cases that need a process of their own, as
# "<test program>:<gtest filter pattern>". All other cases of a program run
# in groups that share one process (see cmake/NxDiscoverTests.cmake): a case
# must leave no process-wide state behind that a later case of its group,
# its own suite or a small suite beside it, could see.
set(NX_TEST_OWN_PROCESS
    # Death tests.
    "base_test:*DeathTest.*"
    # The server id of a process is computed once, from a key the case sets.
    "clientserver_test:MainServer.ConnectIsRefusedForOldVersionsAndForTheServerItself"
    "clientserver_test:ClientConnection.AClientInsideTheServersOwnProcessIsRefused"
    # The example's factory table binds to the first dictionary a process makes.
    "clientserver_test:ServAdminItems.*"
    "clientserver_test:ServAdminLinks.*"
    # Their items database is made in a child of the case's process, which
    # must not have bound the factory table to another dictionary before.
    "clientserver_test:ServedClientsConcurrent.*"
    # Each makes its items database in the case's own process.
    "clientserver_test:ServedAgainstLocal.*"
    # Sections and counters taken in a process that has run no thread yet.
    "threads_test:SoleThreadSection.*"
    "threads_test:SoleThreadCounters.*"
    "oql_test:*DeathTest.*"
    "typemgr_test:*DeathTest.*"
    "nxcore_test:*DeathTest.*"
    "nxcore_test:BasicTree.UnsupportedOperationsEndTheProcess"
    # A module the process loaded before may stay after it is closed (the
    # dynamic linker keeps a library whose unique symbol it bound first),
    # and a load by name then finds it: the case that needs it missing.
    "nxcore_test:ClassIdServerModule.AMissingRegistryModuleGivesTheLoadersCode"
    # The index service reads its storage transaction limit
    # ("adminCacheSize") once for the process: the cases that set it.
    "indexservice_test:TreeErase.ASmallTransactionLimitCommitsItsOwnTransactionSeveralTimes"
    "indexservice_test:TreeErase.InsideACallersTransactionTheCheckPointIsTheCallersAndItStaysOpen"
    "indexservice_test:IndexManager.CheckPointRefusesATransactionAboveTheLimit"
    "indexservice_test:DupField.DeleteAllStopsAtACheckPointWithASoundListAndThenFinishes"
    "indexservice_test:DozCrashTest.AnIndexDeleteInterruptedAtAnyWriteLeavesTheIndexWholeOrGone")

# The most cases in one group: a larger suite runs in slices of nearly equal
# size, so that the groups spread over the parallel jobs, and smaller suites
# share groups of up to this size.
set(NX_TEST_SLICE 24)

# Every test source includes GoogleTest's header, the largest part of its
# compile: it is compiled once, in target nx_test_pch, with the options of
# the test sources, and every test program reuses that precompiled header.
function(_nx_test_pch)
  if(TARGET nx_test_pch)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/nx_test_pch.cc)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The precompiled header of the test programs is made with this target.\n")
  endif()
  add_library(nx_test_pch OBJECT ${source})
  # Compiled as the test programs are: position-independent executables.
  set_target_properties(nx_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(nx_test_pch PRIVATE -fPIE)
  _nx_common_options(nx_test_pch TRUE)
  target_link_libraries(nx_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(nx_test_pch PRIVATE <gtest/gtest.h>)
  _nx_test_pch_cache_settings(nx_test_pch)
endfunction()

# A compiler cache hashes a precompiled header only when told to accept it
# (and the time stamps of the headers it holds); these settings hold for
# the test programs' compiles alone, so that every other object, the
# modules' build dates among them, is cached as before.
function(_nx_test_pch_cache_settings target)
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
endfunction()

# nx_test(NAME <target> LIB <library under test> SOURCES ... [DEPS ...]
#         [LABELS ...] [CONCURRENT <gtest pattern> ...] [TIMEOUT s]
#         [ENV VAR=value ...])
# One test executable per library, whose cases are listed after each link
# and run by CTest in groups of a few suites or a slice of one (or by case, see
# NxDiscoverTests.cmake). Label "fork" marks tests that fork or end a child
# process, "slow" those that need more time, "concurrent" those that run
# threads: the ThreadSanitizer build runs every test so labelled. LABELS
# concurrent marks the whole executable; CONCURRENT marks the cases that
# match one of the patterns (gtest filter patterns such as "Suite.Test" or
# "Suite.*"), which run in groups of their own. TIMEOUT is a case's time;
# a group has the sum of its cases'. The target nx_concurrent_tests builds
# every executable with such tests.
function(nx_test)
  if(NOT NX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME;TIMEOUT;LIB" "SOURCES;DEPS;LABELS;CONCURRENT;EXTERNAL;ENV"
                        ${ARGN})
  if(NX_TSAN AND A_CONCURRENT AND NOT "concurrent" IN_LIST A_LABELS)
    _nx_concurrent_sources(A_SOURCES "${A_SOURCES}" "${A_CONCURRENT}")
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  _nx_test_pch()
  target_precompile_headers(${A_NAME} REUSE_FROM nx_test_pch)
  _nx_test_pch_cache_settings(${A_NAME})
  if(A_LIB)
    # The library under test is linked from its objects, its own
    # dependencies stay the shared libraries every program loads.
    list(PREPEND A_DEPS ${A_LIB}_obj)
  endif()
  set_target_properties(${A_NAME} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    BUILD_RPATH "${NX_LIB_DIR}")
  _nx_common_options(${A_NAME} TRUE)
  # A test program is linked at a fixed address (its code is still compiled
  # position-independent, as the shared precompiled header is): its start
  # then relocates nothing, where a position-independent one rewrites every
  # page of its data, millions of addresses under the sanitizers, once for
  # each group of tests. The thread sanitizer's runtime keeps the default.
  if(NOT NX_TSAN)
    target_link_options(${A_NAME} PRIVATE -no-pie)
  endif()
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} ${A_EXTERNAL} GTest::gtest GTest::gtest_main pthread)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # Modules are found through the library search path, as in an installation.
  set(env "LD_LIBRARY_PATH=${NX_LIB_DIR}" ${NX_TEST_SANITIZER_ENV} ${A_ENV})
  if(NOT TARGET nx_concurrent_tests)
    add_custom_target(nx_concurrent_tests)
  endif()
  set(concurrent ${A_CONCURRENT})
  if("concurrent" IN_LIST A_LABELS)
    add_dependencies(nx_concurrent_tests ${A_NAME})
    list(REMOVE_ITEM A_LABELS concurrent)
    set(concurrent "*")
  elseif(A_CONCURRENT)
    add_dependencies(nx_concurrent_tests ${A_NAME})
  endif()
  set(own "")
  foreach(entry IN LISTS NX_TEST_OWN_PROCESS)
    if(entry MATCHES "^${A_NAME}:(.+)$")
      list(APPEND own "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  _nx_discover_tests(${A_NAME} ${A_TIMEOUT} "${env}" "${A_LABELS}" "${concurrent}" "${own}")
endfunction()

# The ThreadSanitizer build runs only a program's concurrent cases, so it
# compiles only the sources that define a case matching one of `patterns`
# (gtest filter patterns) and those that define no case at all (fixtures,
# helpers, main); sets `out` to that list. A pattern that no case of the
# sources matches keeps every source, so nothing it might name is lost.
# Each source is read at configure time and a change of one configures again.
function(_nx_concurrent_sources out sources patterns)
  set(regexes "")
  foreach(pattern IN LISTS patterns)
    string(REGEX REPLACE "([][.+^$(){}|\\])" "\\\\\\1" regex "${pattern}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(REPLACE "?" "." regex "${regex}")
    list(APPEND regexes "^${regex}$")
  endforeach()
  set(kept "")
  set(matched "")
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${path}" OR NOT path MATCHES "\\.(cc|cpp)$")
      list(APPEND kept "${source}")
      continue()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    file(STRINGS "${path}" lines REGEX "^[ \t]*(TYPED_)?TEST(_F|_P)?[ \t]*\\(")
    set(cases FALSE)
    set(match FALSE)
    foreach(line IN LISTS lines)
      if(line MATCHES "TEST(_F|_P)?[ \t]*\\([ \t]*([A-Za-z0-9_]+)[ \t]*,[ \t]*([A-Za-z0-9_]+)")
        set(cases TRUE)
        set(name "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
        foreach(regex IN LISTS regexes)
          # A parameterised or typed case is named Prefix/Suite.Case/N.
          if(name MATCHES "${regex}" OR "x/${name}/0" MATCHES "${regex}")
            set(match TRUE)
            list(APPEND matched "${regex}")
          endif()
        endforeach()
      endif()
    endforeach()
    if(match OR NOT cases)
      list(APPEND kept "${source}")
    endif()
  endforeach()
  foreach(regex IN LISTS regexes)
    if(NOT regex IN_LIST matched)
      set(${out} "${sources}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# Lists the cases of `target` after each of its links and writes the CTest
# file that runs them with the time-out, the environment and the labels
# given (lists); cases matching a pattern of `concurrent` carry the label
# "concurrent" too, those matching `own` run alone.
function(_nx_discover_tests target timeout env labels concurrent own)
  set(config ${CMAKE_CURRENT_BINARY_DIR}/${target}_discovery.cmake)
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake)
  string(CONCAT settings
       "set(NX_TARGET [==[${target}]==])\n"
       "set(NX_WORKDIR [==[${CMAKE_BINARY_DIR}/tests]==])\n"
       "set(NX_TIMEOUT ${timeout})\n"
       "set(NX_ENV [==[${env}]==])\n"
       "set(NX_LABELS [==[${labels}]==])\n"
       "set(NX_CONCURRENT [==[${concurrent}]==])\n"
       "set(NX_OWN_PROCESS [==[${own}]==])\n"
       "set(NX_SLICE ${NX_TEST_SLICE})\n"
       "set(NX_TESTS_FILE [==[${tests_file}]==])\n")
  file(WRITE ${config} "${settings}")
  # The digest of the settings and of the script is part of the command, so
  # that a change of either runs the discovery again.
  set(script ${PROJECT_SOURCE_DIR}/cmake/NxDiscoverTests.cmake)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  file(MD5 ${script} script_digest)
  string(MD5 digest "${settings}${script_digest}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNX_PROGRAM=$<TARGET_FILE:${target}> -DNX_CONFIG=${config}
            -DNX_SETTINGS_DIGEST=${digest}
            -P ${script}
    BYPRODUCTS ${tests_file}
    VERBATIM)
  # Until the program is built, CTest shows it as one test that fails.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
       "if(EXISTS [==[${tests_file}]==])\n"
       "  include([==[${tests_file}]==])\n"
       "else()\n"
       "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# nx_standalone(NAME <target> OUTPUT <file name without lib/.so> SOURCES ...
#               [EXTERNAL ...])
# A shared library delivered beside the system that links nothing of it
# (only the C and C++ run-time and what EXTERNAL names) and is no module, so
# it stays out of the module list. Its code is the object library
# <target>_obj, which its tests link directly.
function(nx_standalone)
  cmake_parse_arguments(A "" "NAME;OUTPUT" "SOURCES;EXTERNAL" ${ARGN})
  add_library(${A_NAME}_obj OBJECT ${A_SOURCES})
  _nx_common_options(${A_NAME}_obj)
  target_link_libraries(${A_NAME}_obj PUBLIC ${A_EXTERNAL})
  add_library(${A_NAME} SHARED)
  set_target_properties(${A_NAME} PROPERTIES OUTPUT_NAME ${A_OUTPUT})
  _nx_common_options(${A_NAME})
  target_link_options(${A_NAME} PRIVATE -Wl,--no-undefined)
  target_link_libraries(${A_NAME} PRIVATE ${A_NAME}_obj ${A_EXTERNAL})
endfunction()
