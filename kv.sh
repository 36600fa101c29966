#!/usr/bin/env bash
# Karvelo's set-up, build and test driver.
#
#   ./kv.sh run    install what is missing, build (release), list the modules and
#                  run the example program (a local database from start to end),
#                  then the same against nxserver on loopback over TLS
#   ./kv.sh test   install what is missing, build (debug, ASan+UBSan+LSan), run all
#                  tests, then those labelled "concurrent" under ThreadSanitizer;
#                  ends with the wall and CPU minutes of each phase
#   ./kv.sh build  [debug|release]  build only
#   the release build is profile-guided (see train_profiles); NX_PGO=0 builds
#                  it without the profiles
#   ./kv.sh fuzz   [seconds]  install clang if missing, build the fuzz targets
#                  (clang, libFuzzer, ASan+UBSan, in build-fuzz/) and run each for
#                  the given seconds (default 60); crashing inputs are kept
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
JOBS="${NX_JOBS:-$(nproc)}"  # NX_JOBS caps parallel jobs on a shared machine

# The phases of a command, each as "name|wall ms|CPU ms|note": the CPU time
# is user+sys of every process the phase ran and waited for (the shell's
# children's times), so it holds on a machine that others load too.
PHASES=()
TICKS="$(getconf CLK_TCK)"
PHASE_NAME="" PHASE_WALL=0 PHASE_CPU=0

now_wall_ms() { local us="${EPOCHREALTIME/./}"; echo $((us / 1000)); }
now_cpu_ms() {
  local stat fields
  read -r stat < /proc/$$/stat
  read -r -a fields <<<"${stat##*) }"
  # After the command name: ... utime stime cutime cstime (fields 14-17).
  echo $(((fields[13] + fields[14]) * 1000 / TICKS))
}
phase_begin() { PHASE_NAME="$1"; PHASE_WALL="$(now_wall_ms)"; PHASE_CPU="$(now_cpu_ms)"; }
phase_end() {
  PHASES+=("$PHASE_NAME|$(($(now_wall_ms) - PHASE_WALL))|$(($(now_cpu_ms) - PHASE_CPU))|${1:-}")
  PHASE_NAME=""
}

# The table of phases, also after a failure (the phase that failed last).
print_phases() {
  if [ -n "$PHASE_NAME" ]; then phase_end "(failed)"; fi
  ((${#PHASES[@]})) || return 0
  printf '%s\n' "${PHASES[@]}" | awk -F'|' -v jobs="$JOBS" '
    BEGIN { printf "\n%-26s %9s %9s  %s\n", "phase (NX_JOBS=" jobs ")", "wall min", "CPU min", "" }
    { printf "%-26s %9.2f %9.2f  %s\n", $1, $2 / 60000, $3 / 60000, $4; wall += $2; cpu += $3 }
    END { printf "%-26s %9.2f %9.2f\n", "total", wall / 60000, cpu / 60000 }'
}

# Debian packages the build and the tests need.
PACKAGES=(cmake ninja-build g++ libgtest-dev zlib1g-dev libssl-dev openssl libexpat1-dev flex bison openjdk-17-jdk-headless g++-mingw-w64-x86-64)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

# The profiles of the release build, unless NX_PGO=0 (a cold profile-guided
# build takes more than twice as long: every unit compiled twice without
# the compiler cache, and the training run; its programs run about a tenth
# faster): an instrumented tree of the
# same configuration in <release>/pgo-train, whose programs run
# cmake/pgo_train.sh's fixed workload and write the profiles into
# <release>/pgo-profiles. The training runs again only when the instrumented
# programs or libraries changed; the profiles start empty each time (the
# counts of older code would be merged into them otherwise).
train_profiles() {
  local dir="$1" train="$1/pgo-train" profiles="$1/pgo-profiles"
  shift
  phase_begin "configure (pgo-train)"
  cmake -S "$ROOT" -B "$train" -G Ninja "$@" -DNX_PGO=GENERATE "-DNX_PGO_DIR=$profiles" >/dev/null
  phase_end
  phase_begin "compile (pgo-train)"
  cmake --build "$train" -j "$JOBS"
  phase_end
  if [ -f "$profiles/trained" ] &&
     [ -z "$(find "$train/bin" "$train/lib" -newer "$profiles/trained" -print -quit)" ]; then
    return 0
  fi
  phase_begin "training (pgo-train)"
  rm -rf "$profiles"
  mkdir -p "$profiles"
  "$ROOT/cmake/pgo_train.sh" "$train/bin"
  touch "$profiles/trained"
  phase_end
}

configure_and_build() {
  local kind="$1" target="${2:-}" dir args
  case "$kind" in
    debug)
      dir="$ROOT/build"
      args=(-DCMAKE_BUILD_TYPE=Debug -DNX_SANITIZE=ON)
      ;;
    tsan)
      dir="$ROOT/build-tsan"
      args=(-DCMAKE_BUILD_TYPE=Debug -DNX_SANITIZE=OFF -DNX_TSAN=ON)
      ;;
    fuzz)
      # The fuzz targets with libFuzzer; the tests are not built here.
      dir="$ROOT/build-fuzz"
      args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g"
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DNX_FUZZ=ON -DNX_BUILD_TESTS=OFF)
      ;;
    release)
      dir="$ROOT/build-release"
      # Optimized across each library's sources at its link, and (unless
      # NX_PGO=0) laid out by the profiles of a training run (see
      # train_profiles); the debug and sanitizer trees build without either
      # (their build time is CI's).
      args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" -DNX_BUILD_TESTS=OFF
            -DNX_LTO=ON "-DNX_LTO_JOBS=$JOBS")
      ;;
    *) echo "unknown build kind: $kind" >&2; exit 2 ;;
  esac
  if [ -n "${CI:-}" ]; then args+=(-DNX_WERROR=ON); fi
  # A compiler cache, where the machine has one, makes rebuilds of other
  # checkouts of the tree cheap; the build is the same without it.
  if command -v ccache >/dev/null 2>&1; then
    args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  if [ "$kind" = release ]; then
    if [ "${NX_PGO:-1}" != 0 ]; then
      train_profiles "$dir" "${args[@]}"
      args+=(-DNX_PGO=USE "-DNX_PGO_DIR=$dir/pgo-profiles")
    else
      args+=(-DNX_PGO=OFF)
    fi
  fi
  phase_begin "configure (${dir##*/})"
  cmake -S "$ROOT" -B "$dir" -G Ninja "${args[@]}" >/dev/null
  phase_end
  phase_begin "compile (${dir##*/})"
  cmake --build "$dir" -j "$JOBS" ${target:+--target "$target"}
  phase_end
}

# Runs CTest in build folder `dir` with the further arguments; the phase
# notes the CTest tests and the GoogleTest cases run, and a failure lists
# the failing cases by name (a CTest test runs a group of cases).
run_ctest() {
  local dir="$1" rc=0 log
  shift
  log="$dir/Testing/Temporary/LastTest.log"
  rm -f "$log"
  phase_begin "CTest (${dir##*/})"
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 300 --output-log "$dir/ctest.log" "$@" || rc=$?
  local tests cases
  tests="$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$dir/ctest.log" | tail -1)"
  cases="$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$log" 2>/dev/null | awk '{ n += $1 } END { print n + 0 }')"
  phase_end "${tests:-0} CTest tests, ${cases:-0} GoogleTest cases"
  if [ "$rc" != 0 ] && [ -f "$log" ]; then
    echo
    echo "GoogleTest cases that failed in ${dir##*/}:"
    # A case whose group ended before it finished (a crash, a sanitizer
    # report, a time-out) has no result line: it is named as unfinished.
    awk '
      /^\[ RUN      \] / { running = $4 }
      /^\[       OK \] / { running = "" }
      /^\[  FAILED  \] [^ ]+ \([0-9]+ ms\)$/ { print "  " $4; running = "" }
      /^<end of output>$/ { if (running != "") print "  " running " (did not finish)"; running = "" }
    ' "$log" | sort -u
  fi
  return "$rc"
}

# Runs every fuzz target of build-fuzz for `seconds` each, one at a time,
# over a working copy of its committed corpus and its regression inputs;
# prints each target's executions and findings. Crashing inputs stay in
# build-fuzz/findings/<target>/. Fails when any target found something.
run_fuzz_targets() {
  local seconds="$1" dir="$ROOT/build-fuzz" total=0 runtime
  # The libraries are shared objects: the sanitizer runtime is the shared
  # one and must be loaded first.
  runtime="$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)"
  while read -r name program corpus regressions; do
    local work="$dir/corpus/$name" findings="$dir/findings/$name" log="$dir/logs/$name.log"
    mkdir -p "$work" "$findings" "$dir/logs"
    local inputs=("$work")
    for d in "$corpus" "$regressions"; do [ -d "$d" ] && inputs+=("$d"); done
    LD_PRELOAD="$runtime" LD_LIBRARY_PATH="$dir/lib" \
      ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/" "${inputs[@]}" > "$log" 2>&1 || true
    local executions found
    executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    found="$(find "$findings" -type f | wc -l)"
    total=$((total + found))
    printf '%-32s %12s executions  %d findings\n' "$name" "${executions:-0}" "$found"
    if [ "$found" != 0 ]; then find "$findings" -type f | sed 's/^/    kept: /'; fi
  done < "$dir/fuzz_targets.txt"
  if [ "$total" != 0 ]; then
    echo "fuzzing found $total inputs (logs in $dir/logs)" >&2
    return 1
  fi
}

# Compiles every C++ source that `./kv.sh fuzz` builds (the libraries,
# plug-ins, programs and fuzz targets; not the unit tests) once with clang,
# syntax only: no code, no linking, warnings left to the real builds. A
# change that breaks the clang build fails here, at a small part of a
# build's cost. Configured in build-clang/.
clang_syntax_check() {
  local dir="$ROOT/build-clang"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  # The sources and headers the build generates (the query language's
  # scanner and parser) are made first, by their own commands alone: asked
  # for them, ninja would first build and link every library their target
  # links, since CMake orders a target's custom commands after those.
  local generated out
  generated="$(ninja -C "$dir" -t targets all | sed -n 's/: CUSTOM_COMMAND$//p' | grep -E '\.(cc|hh|h)$' || true)"
  for out in $generated; do ninja -C "$dir" -t commands -s "$out"; done | awk '!seen[$0]++' |
    while IFS= read -r command; do (cd "$dir" && bash -c "$command") >/dev/null || exit 1; done
  # Each compile command as it stands, its output dropped; test sources
  # and whatever reads the test programs' precompiled header stay out.
  jq -r '.[] | select(.file | test("\\.(cc|cpp)$")) | select(.file | test("/test/") | not)
         | select(.command | test("cmake_pch") | not)
         | "cd \(.directory | @sh) && \(.command | sub(" -o [^ ]+"; "")) -fsyntax-only -w"' \
    "$dir/compile_commands.json" | tr '\n' '\0' |
    xargs -0 -P "$JOBS" -n 1 bash -c 'eval "$0" || exit 255'
  echo "clang syntax check: every source compiles"
}

case "${1:-}" in
  run)
    install_missing
    configure_and_build release
    # Modules are found through the library search path, as in an installation.
    LD_LIBRARY_PATH="$ROOT/build-release/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$ROOT/build-release/bin/nxmodinfo"
    # Then the example program: a local database from start to end, and
    # the same steps against nxserver on loopback over TLS (a certificate
    # made for the run); a failure of either fails the command.
    echo
    LD_LIBRARY_PATH="$ROOT/build-release/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$ROOT/build-release/bin/nxexample"
    echo
    LD_LIBRARY_PATH="$ROOT/build-release/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
      "$ROOT/examples/local_database/against_server.sh" "$ROOT/build-release/bin" --tls
    ;;
  test)
    # The minutes of each phase and the tests run, printed at the end.
    trap print_phases EXIT
    PACKAGES+=(clang jq)
    phase_begin install
    install_missing
    phase_end
    phase_begin "clang syntax check"
    clang_syntax_check
    phase_end
    configure_and_build debug
    run_ctest "$ROOT/build"
    # Every test that runs threads (label "concurrent", in any library) once
    # more under ThreadSanitizer, in its own build folder; only the test
    # programs holding such tests are built there. Each case runs in a
    # process of its own (the name filter "."): the sanitizer's lock-order
    # check keeps every order a process has taken, so cases grouped in one
    # process could add up to a cycle that none of them takes alone.
    configure_and_build tsan nx_concurrent_tests
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest "$ROOT/build-tsan" -L concurrent -R .
    ;;
  build)
    install_missing
    configure_and_build "${2:-debug}"
    ;;
  fuzz)
    PACKAGES+=(clang libclang-rt-14-dev)
    install_missing
    configure_and_build fuzz
    run_fuzz_targets "${2:-60}"
    ;;
  *)
    echo "usage: $0 run|test|build [debug|release]|fuzz [seconds]" >&2
    exit 2
    ;;
esac
