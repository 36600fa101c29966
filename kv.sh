#!/usr/bin/env bash
# Karvelo's set-up, build and test driver.
#
#   ./kv.sh run    install what is missing, build (release), list the modules and
#                  run the example program (a local database from start to end)
#   ./kv.sh test   install what is missing, build (debug, ASan+UBSan+LSan), run all
#                  tests, then those labelled "concurrent" under ThreadSanitizer
#   ./kv.sh build  [debug|release]  build only
#   ./kv.sh fuzz   [seconds]  install clang if missing, build the fuzz targets
#                  (clang, libFuzzer, ASan+UBSan, in build-fuzz/) and run each for
#                  the given seconds (default 60); crashing inputs are kept
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
JOBS="${NX_JOBS:-$(nproc)}"  # NX_JOBS caps parallel jobs on a shared machine

# Debian packages the build and the tests need.
PACKAGES=(cmake ninja-build g++ libgtest-dev zlib1g-dev libssl-dev libexpat1-dev flex bison openjdk-17-jdk-headless g++-mingw-w64-x86-64)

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
      args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" -DNX_BUILD_TESTS=OFF)
      ;;
    *) echo "unknown build kind: $kind" >&2; exit 2 ;;
  esac
  if [ -n "${CI:-}" ]; then args+=(-DNX_WERROR=ON); fi
  # A compiler cache, where the machine has one, makes rebuilds of other
  # checkouts of the tree cheap; the build is the same without it.
  if command -v ccache >/dev/null 2>&1; then
    args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$ROOT" -B "$dir" -G Ninja "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$JOBS" ${target:+--target "$target"}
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
  # scanner and parser) are made first.
  local generated
  generated="$(ninja -C "$dir" -t targets all | sed -n 's/: CUSTOM_COMMAND$//p' | grep -E '\.(cc|hh|h)$' || true)"
  if [ -n "$generated" ]; then ninja -C "$dir" $generated >/dev/null; fi
  # Each compile command as it stands, its output dropped.
  jq -r '.[] | select(.file | test("\\.(cc|cpp)$")) | select(.file | test("/test/") | not)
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
    # Then the example program: a local database from start to end; its
    # failure fails the command.
    echo
    LD_LIBRARY_PATH="$ROOT/build-release/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$ROOT/build-release/bin/nxexample"
    ;;
  test)
    PACKAGES+=(clang jq)
    install_missing
    clang_syntax_check
    configure_and_build debug
    ctest --test-dir "$ROOT/build" -j "$JOBS" --output-on-failure --timeout 300
    # Every test that runs threads (label "concurrent", in any library) once
    # more under ThreadSanitizer, in its own build folder; only the test
    # programs holding such tests are built there.
    configure_and_build tsan nx_concurrent_tests
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      ctest --test-dir "$ROOT/build-tsan" -j "$JOBS" -L concurrent --output-on-failure --timeout 300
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
