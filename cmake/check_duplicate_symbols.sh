#!/usr/bin/env bash
# Fails when a shared library of the system defines a symbol that a library
# below it (one it needs, directly or through others) also defines: the sign
# that it carries a second copy of a lower library's objects, and with them
# a second copy of that library's statics.
#
#   check_duplicate_symbols.sh LIBRARY-OR-FOLDER...
#
# A folder stands for the .so files in it. Only the given libraries are
# compared; what they need from elsewhere (the C++ run time, zlib) is not.
# Strong definitions count; weak ones (template instances, inline
# functions) may lawfully appear in several libraries. A link-time optimized
# link makes the copies it keeps of such entities strong, so two kinds are
# let through whatever their binding: the virtual tables and type
# information of a class without an out-of-line virtual function, which
# every user of the class emits (constants, compared by name); and the code
# and constants that the C++ run time's headers (std, __gnu_cxx) put in
# every library using them. Writable data counts wherever it comes from.
# The marker that the address sanitizer adds beside a global goes with it:
# the global itself is judged. The module entries that every module
# exports by design are allowed.
set -euo pipefail

ALLOWED='^(NxDescribeDll|NxCheckDll|NxInitDll|_init|_fini)$'
# Virtual tables, VTTs, construction tables, type information and names.
CLASS_TABLES='^_ZT[VTCIS]'
# An entity of namespace std (St and the standard abbreviations) or
# __gnu_cxx, also under a special name (type information, guard, thread
# local) or local to one of their functions.
RUN_TIME='^_Z(T[VTCIS]|GV|TH|TW)?Z?N?[rVK]*[RO]?(S[tabsiod]|9__gnu_cxx)'

libs=()
for arg in "$@"; do
  if [ -d "$arg" ]; then
    for f in "$arg"/*.so; do [ -e "$f" ] && libs+=("$f"); done
  else
    libs+=("$arg")
  fi
done
if ((${#libs[@]} == 0)); then
  echo "check_duplicate_symbols: no libraries given" >&2
  exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

declare -A path_of  # file name -> path
for lib in "${libs[@]}"; do path_of["$(basename "$lib")"]="$lib"; done

for name in "${!path_of[@]}"; do
  lib="${path_of[$name]}"
  nm -D --defined-only "$lib" |
    awk -v tables="$CLASS_TABLES" -v runtime="$RUN_TIME" '
      $2 !~ /^[TDBRGS]$/ || $3 ~ tables || $3 ~ /^__odr_asan[._]/ { next }
      $2 ~ /^[TR]$/ && $3 ~ runtime { next }
      { print $3 }' | grep -Ev "$ALLOWED" | sort -u > "$work/$name.syms" || true
  readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' > "$work/$name.needed"
done

# The libraries below `name` among the given ones, each once.
below() {
  local -A seen=()
  local queue=("$1") current dep
  while ((${#queue[@]})); do
    current="${queue[0]}"
    queue=("${queue[@]:1}")
    while read -r dep; do
      if [ -n "${path_of[$dep]:-}" ] && [ -z "${seen[$dep]:-}" ]; then
        seen[$dep]=1
        queue+=("$dep")
        echo "$dep"
      fi
    done < "$work/$current.needed"
  done
}

failed=0
for name in $(printf '%s\n' "${!path_of[@]}" | sort); do
  for lower in $(below "$name"); do
    while read -r symbol; do
      [ -n "$symbol" ] || continue
      echo "$name defines $symbol, which the lower library $lower also defines"
      failed=1
    done < <(comm -12 "$work/$name.syms" "$work/$lower.syms")
  done
done
if ((failed)); then
  echo "check_duplicate_symbols: a library carries a second copy of a lower library's code" >&2
  exit 1
fi
echo "check_duplicate_symbols: ${#libs[@]} libraries, no symbol defined twice"
