#!/usr/bin/env bash
# Checks the cross-built UlvICMP.dll: it exports exactly the five Java
# entries at ordinals 1 to 5, and imports only WSOCK32, KERNEL32 and the C
# run-time.
#   check_dll.sh OBJDUMP DLL
set -euo pipefail
objdump="$1"
dll="$2"
dump="$("$objdump" -p "$dll")"

expected="1 Java_com_calvaro_core_icmp_UlvIcmpSocket_NUlvIcmpSocket
2 Java_com_calvaro_core_icmp_UlvIcmpSocket_NFinalize
3 Java_com_calvaro_core_icmp_UlvIcmpSocket_getResponse
4 Java_com_calvaro_core_icmp_UlvIcmpSocket_initPing
5 Java_com_calvaro_core_icmp_UlvIcmpSocket_sendPing"

base="$(sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' <<<"$dump" | head -1)"
exports="$(awk -v base="$base" '
  /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
  on && /^[[:space:]]*\[/ { gsub(/[\[\]]/, " "); print $1 + base, $2; next }
  on { on = 0 }' <<<"$dump" | sort -n)"
if [ "$exports" != "$expected" ]; then
  echo "exports differ:"
  echo "$exports"
  exit 1
fi

imports="$(sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p' <<<"$dump" | tr 'a-z' 'A-Z' | sort -u)"
for dll_name in $imports; do
  case "$dll_name" in
    WSOCK32.DLL | KERNEL32.DLL | MSVCRT.DLL) ;;
    *) echo "unexpected import: $dll_name"; exit 1 ;;
  esac
done
grep -qx WSOCK32.DLL <<<"$imports" || { echo "WSOCK32.dll is not imported"; exit 1; }
echo "UlvICMP.dll: five entries at ordinals 1-5; imports: $(echo $imports)"
