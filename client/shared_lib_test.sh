#!/bin/sh
# shared_lib_test.sh LIBRARY NM READELF SONAME [shared]: the shared client
# library exports the C API and nothing else, is named SONAME, and needs no
# library of ours (unless "shared": a BUILD_SHARED_LIBS build links the packaged
# libraries as they are).
set -eu
lib=$1 nm=$2 readelf=$3 soname=$4 linkage=${5:-}
fail=0

# Defined dynamic symbols: chk_* functions, plus the version node itself (an
# absolute symbol).
exported=$("$nm" -D --defined-only "$lib")
stray=$(printf '%s\n' "$exported" | awk '$2 != "A" && $3 !~ /^chk_/')
if [ -n "$stray" ]; then
  echo "exported beyond the C API:"
  printf '%s\n' "$stray"
  fail=1
fi
for f in chk_request_new chk_exchange_run chk_exchange_start chk_response_ip; do
  if ! printf '%s\n' "$exported" | awk -v f="$f" '$3 == f || $3 == f "@@CHK_CLIENT_0" {found=1} END {exit !found}'; then
    echo "not exported: $f"
    fail=1
  fi
done

dynamic=$("$readelf" -d "$lib")
if ! printf '%s\n' "$dynamic" | grep -q "(SONAME).*\[$soname\]"; then
  echo "SONAME is not $soname:"
  printf '%s\n' "$dynamic" | grep SONAME || true
  fail=1
fi
# Run-time needs: the C and C++ run-times (and a sanitizer's), never one of ours.
ours=$(printf '%s\n' "$dynamic" | grep '(NEEDED)' | grep 'libchk' || true)
if [ -n "$ours" ] && [ "$linkage" != shared ]; then
  echo "needs a library of this project:"
  printf '%s\n' "$ours"
  fail=1
fi
exit $fail
