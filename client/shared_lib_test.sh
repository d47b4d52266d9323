#!/bin/sh
# shared_lib_test.sh LIBRARY HEADER NM READELF SONAME [shared]: the shared
# client library exports every function that HEADER declares CHK_API and nothing
# else, is named SONAME, and needs no library of ours (unless "shared": a
# BUILD_SHARED_LIBS build links the packaged libraries as they are).
set -eu
lib=$1 header=$2 nm=$3 readelf=$4 soname=$5 linkage=${6:-}
fail=0

api=$(grep '^CHK_API' "$header" | grep -o 'chk_[a-z0-9_]*(' | tr -d '(' | sort -u)
if [ -z "$api" ]; then
  echo "no CHK_API declarations in $header"
  exit 1
fi
# Defined dynamic symbols: the API's functions in the version node CHK_CLIENT_0,
# and the node itself (an absolute symbol).
exported=$("$nm" -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sort)
stray=$(printf '%s\n' "$exported" | sed -n 's/@@CHK_CLIENT_0$//p;t;p' |
  grep -vxF "$api" || true)
if [ -n "$stray" ]; then
  echo "exported beyond the C API:"
  printf '%s\n' "$stray"
  fail=1
fi
# Whole-text matches, not `printf | grep -q`: grep -q may stop reading early,
# and the writer then dies of SIGPIPE.
nl='
'
for f in $api; do
  case "$nl$exported$nl" in
    *"$nl$f@@CHK_CLIENT_0$nl"*) found=1 ;;
    *) found=0 ;;
  esac
  if [ "$found" -eq 0 ]; then
    echo "not exported as $f@@CHK_CLIENT_0: $f"
    fail=1
  fi
done

dynamic=$("$readelf" -d "$lib")
soname_line=$(printf '%s\n' "$dynamic" | grep '(SONAME)' || true)
case "$soname_line" in
  *"[$soname]"*) found=1 ;;
  *) found=0 ;;
esac
if [ "$found" -eq 0 ]; then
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
