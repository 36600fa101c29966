#!/usr/bin/env bash
# The training workload of the profile-guided release build: the project's
# own benchmark programs with fixed, small counts, run from an instrumented
# tree's bin folder. Every program adds its counts to the tree's profiles as
# it exits; the optimized build is laid out by what these runs did most: the
# kernel's commits (one object and bulk, one and eight threads), loads by id,
# extent and index walks, reopens, queries, the query language, the server
# path and the B+-tree.
#
#   cmake/pgo_train.sh <bin folder>
set -euo pipefail
bin="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/nxpgo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
run() { echo "training: $*"; "$bin/$1" "${@:2}" >"$work/last.log" 2>&1 || { cat "$work/last.log" >&2; exit 1; }; }
run nxkernelbench --count 20000 --single 1000 --only clean-reopen --dir "$work/kernel"
run nxquerybench --count 2000 --dir "$work/query"
run nxoqlbench --count 20 --single 300 --dir "$work/oql"
run nxserverbench --single 200 --count 2000 --dir "$work/server"
run nxindexbench --count 20000 --capacity 8
run nxblkbench --count 2000 --single 200 --dir "$work/blk"
