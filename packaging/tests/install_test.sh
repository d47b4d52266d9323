#!/usr/bin/env bash
# `cmake --install` of this build into a fresh prefix, then used as a daemon
# author and a script would: the consumer project built through the CMake
# package and through pkg-config, the manual page and the command run from there.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

prefix=$work/prefix
run_logged "$work/install.log" "$cmake" --install "$build" --prefix "$prefix"

expect_file "$prefix" bin/chk share/man/man1/chk.1.gz \
  include/chk/internal/msg/message.pb.h include/chk/internal/msg/message.proto \
  include/chk/internal/base/error.h include/chk/internal/proto/enum_table.h
cmakedir=$(find "$prefix" -path '*/cmake/chk/chkConfig.cmake' -printf '%h\n' -quit)
[ -n "$cmakedir" ] || fail "no chkConfig.cmake"
expect_file "${cmakedir:-/nonexistent}" chkConfigVersion.cmake chkTargets.cmake

# Only the message package and what its headers include are public; the
# command's own layers stay inside the tree.
extra=$(cd "$prefix/include/chk" && find . -type f | grep -Ev '^\./internal/(msg|base|proto)/' || true)
[ -z "$extra" ] || fail "headers that are not part of the library's interface: $extra"
# Every installed header compiles on its own with only the installed tree.
while IFS= read -r h; do
  echo "#include \"${h#./}\"" | "$cxx" -std=c++20 -fsyntax-only -I "$prefix/include/chk" -x c++ - \
    2>"$work/header.log" || fail "$h does not compile on its own: $(cat "$work/header.log")"
done < <(cd "$prefix/include/chk" && find . -name '*.h')

# The installed manual page is the tree's, and it renders.
zcat "$prefix/share/man/man1/chk.1.gz" | cmp -s - "$source/docs/chk.1" ||
  fail "the installed manual page differs from docs/chk.1"
if command -v man >/dev/null; then
  page=$(MANWIDTH=80 man -l "$prefix/share/man/man1/chk.1.gz" 2>"$work/man.log" | col -b || true)
  case $page in
    *NAME*chk*SYNOPSIS*"EXIT STATUS"*) ;;
    *) fail "man -l does not render the manual page: $(cat "$work/man.log")" ;;
  esac
fi

# The command runs from the prefix; help exits 0 and prints only to stderr.
rc=0
out=$("$prefix/bin/chk" --help 2>"$work/help.err") || rc=$?
[ "$rc" -eq 0 ] || fail "chk --help exited $rc"
[ -z "$out" ] || fail "chk --help wrote to stdout: $out"
grep -q '^Usage of ' "$work/help.err" || fail "chk --help did not print the usage text"

build_consumer "$prefix" cmake
build_consumer_pkgconfig "$prefix" pkgconfig

finish
