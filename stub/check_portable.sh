#!/usr/bin/env bash
# Checks the shipped self-extractor: a native x86-64 program that needs nothing but the C
# library (NEEDED only libc, libm and the loader; no RPATH or RUNPATH), stripped, and at
# most 7 MiB.
set -euo pipefail

program=${1:?usage: check_portable.sh <kordel>}
limit=$((7 * 1024 * 1024))
failed=0
fail() { echo "check_portable: $*" >&2; failed=1; }

readelf -h "$program" | grep -q 'Machine:.*X86-64' || fail "not an x86-64 program"

while read -r library; do
  case "$library" in
    libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2) ;;
    *) fail "needs $library" ;;
  esac
done < <(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
readelf -d "$program" | grep -q 'NEEDED.*\[libc\.so\.6\]' || fail "no NEEDED entry for libc"
if readelf -d "$program" | grep -Eq '\((RPATH|RUNPATH)\)'; then fail "has an RPATH or RUNPATH"; fi

if readelf -S "$program" | grep -Eq '\.(symtab|debug_info)'; then fail "not stripped"; fi

size=$(stat -c %s "$program")
[ "$size" -le "$limit" ] || fail "$size bytes, over $limit"

[ "$failed" -eq 0 ] && echo "kordel: $size bytes, stripped, needs only the C library"
exit "$failed"
