#!/usr/bin/env bash
# Karvelo's set-up, build and test driver.
#
#   ./kv.sh run    install what is missing, build (release), run the main job
#   ./kv.sh test   install what is missing, build (debug, ASan+UBSan+LSan), run all
#                  tests, then those labelled "concurrent" under ThreadSanitizer
#   ./kv.sh build  [debug|release]  build only
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
JOBS="${NX_JOBS:-$(nproc)}"  # NX_JOBS caps parallel jobs on a shared machine

# Debian packages the build and the tests need.
PACKAGES=(cmake ninja-build g++ libgtest-dev zlib1g-dev libssl-dev libexpat1-dev)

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
    release)
      dir="$ROOT/build-release"
      args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" -DNX_BUILD_TESTS=OFF)
      ;;
    *) echo "unknown build kind: $kind" >&2; exit 2 ;;
  esac
  if [ -n "${CI:-}" ]; then args+=(-DNX_WERROR=ON); fi
  cmake -S "$ROOT" -B "$dir" -G Ninja "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$JOBS" ${target:+--target "$target"}
}

case "${1:-}" in
  run)
    install_missing
    configure_and_build release
    # Modules are found through the library search path, as in an installation.
    LD_LIBRARY_PATH="$ROOT/build-release/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$ROOT/build-release/bin/nxmodinfo"
    ;;
  test)
    install_missing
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
  *)
    echo "usage: $0 run|test|build [debug|release]" >&2
    exit 2
    ;;
esac
