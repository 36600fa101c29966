# Profile-guided optimization of a whole tree (NX_PGO, see CMakeLists.txt).
# kv.sh's release build under NX_PGO=1 makes the GENERATE tree in
# build-release/pgo-train, runs cmake/pgo_train.sh's fixed workload with its
# programs, then builds build-release itself with USE over the profiles in
# build-release/pgo-profiles. The test trees never set it.
if(NX_PGO STREQUAL "OFF" OR NX_PGO STREQUAL "")
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "NX_PGO needs GCC (its -fprofile-generate and -fprofile-use)")
endif()
if(NX_PGO_DIR STREQUAL "")
  message(FATAL_ERROR "NX_PGO=${NX_PGO} needs NX_PGO_DIR, the folder of the profiles")
endif()

# A compiler cache rewrites source paths relative to the compile folder,
# so the same function would be checksummed apart in the two trees and its
# profile refused; the trees compile without it.
set(CMAKE_C_COMPILER_LAUNCHER "")
set(CMAKE_CXX_COMPILER_LAUNCHER "")

set(_nx_pgo_names -fprofile-prefix-path=${CMAKE_BINARY_DIR})
if(NX_PGO STREQUAL "GENERATE")
  # Atomic counters: the programs run threads, whose counts would otherwise
  # be lost or torn.
  add_compile_options(-fprofile-generate=${NX_PGO_DIR} -fprofile-update=atomic ${_nx_pgo_names})
  add_link_options(-fprofile-generate=${NX_PGO_DIR} -fprofile-update=atomic)
elseif(NX_PGO STREQUAL "USE")
  # - Code the training never runs (the server's rare commands, tools, the
  #   unused units) compiles as without a profile, not for size
  #   (-fprofile-partial-training), and without a warning for each unit
  #   that has no profile at all.
  # - Threads may race on a counter even so: small flow inconsistencies
  #   are mended, not refused (-fprofile-correction).
  # - With the measured sizes the compiler copies index entries into their
  #   trailing byte arrays (declared of two bytes, allocated larger) in
  #   specialised widths, and its overflow check takes the declared size;
  #   the check stays on in every other tree.
  add_compile_options(-fprofile-use=${NX_PGO_DIR} -fprofile-partial-training -fprofile-correction
                      -Wno-missing-profile -Wno-stringop-overflow ${_nx_pgo_names})
  add_link_options(-fprofile-use=${NX_PGO_DIR} -fprofile-partial-training -fprofile-correction
                   -Wno-stringop-overflow)
else()
  message(FATAL_ERROR "NX_PGO must be OFF, GENERATE or USE, not '${NX_PGO}'")
endif()
