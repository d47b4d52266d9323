#!/usr/bin/env bash
# `cmake --install` of this build into a fresh prefix, then used as a daemon
# author, a caller of the client library and a script would: the consumer
# project and the client library's examples built through the CMake package and
# through pkg-config and run against the stub daemon, the Python module
# imported from there, the manual pages read and the command run.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

prefix=$work/prefix
run_logged "$work/install.log" "$cmake" --install "$build" --prefix "$prefix"
libdir=$(find_libdir "$prefix")
pydir=$prefix/lib/python3/dist-packages

expect_file "$prefix" bin/chk share/man/man1/chk.1.gz share/man/man3/chk_client.3.gz \
  include/chk/client.h include/chk/client/client.h include/chk/internal/frame/frame.h \
  include/chk/internal/msg/message.pb.h include/chk/internal/msg/message.proto \
  include/chk/internal/base/error.h include/chk/internal/proto/enum_table.h \
  lib/python3/dist-packages/chk_client.py
expect_file "$libdir" cmake/chk/chkConfig.cmake cmake/chk/chkConfigVersion.cmake \
  cmake/chk/chkTargets.cmake pkgconfig/chk-msg.pc pkgconfig/chk-frame.pc \
  pkgconfig/chk-client.pc pkgconfig/chk-client++.pc libchk_client.a libchk_frame.a
# The shared client library: the real file, its SONAME and the link name.
[ -f "$libdir/libchk_client.so.$version" ] || fail "no libchk_client.so.$version in $libdir"
[ "$(readlink "$libdir/libchk_client.so.0")" = "libchk_client.so.$version" ] ||
  fail "libchk_client.so.0 does not point to libchk_client.so.$version"
[ "$(readlink "$libdir/libchk_client.so")" = libchk_client.so.0 ] ||
  fail "libchk_client.so does not point to libchk_client.so.0"
# Debian's place for libraries (lib/<multiarch>) when the build is on Debian.
if multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null); then
  [ "$libdir" = "$prefix/lib/$multiarch" ] || fail "libraries in $libdir, not lib/$multiarch"
fi

# Only the libraries' interfaces are public: the C header as <chk/client.h>, the
# C++ ones under their repository paths; the command's own layers stay inside
# the tree.
extra=$(cd "$prefix/include/chk" && find . -type f |
  grep -Evx '\./client\.h|\./client/(client|failure)\.h|\./internal/(msg|base|proto|scan|frame)/[a-z_.]+' || true)
[ -z "$extra" ] || fail "headers that are not part of the libraries' interfaces: $extra"
# Every installed header compiles on its own with only the installed tree.
while IFS= read -r h; do
  echo "#include \"${h#./}\"" | "$cxx" -std=c++20 -fsyntax-only -I "$prefix/include/chk" -x c++ - \
    2>"$work/header.log" || fail "$h does not compile on its own: $(cat "$work/header.log")"
done < <(cd "$prefix/include/chk" && find . -name '*.h')
# The C header as C99 too.
echo '#include <chk/client.h>' | "$cc" -std=c99 -Wall -Wextra -Werror -fsyntax-only \
  -I "$prefix/include" -x c - 2>"$work/header.log" ||
  fail "<chk/client.h> does not compile as C99: $(cat "$work/header.log")"

# The .pc files hold plain paths into the prefix, nothing to resolve.
for pc in "$libdir"/pkgconfig/*.pc; do
  grep -q '\.\.\|pcfiledir' "$pc" && fail "$(basename "$pc") holds an unnormalised path: $(cat "$pc")"
  grep -qx "prefix=$prefix" "$pc" || fail "$(basename "$pc") does not name the prefix $prefix"
done

# The installed manual page is the tree's, and it renders.
zcat "$prefix/share/man/man1/chk.1.gz" | cmp -s - "$source/docs/chk.1" ||
  fail "the installed manual page differs from docs/chk.1"
zcat "$prefix/share/man/man3/chk_client.3.gz" | cmp -s - "$source/docs/chk_client.3" ||
  fail "the installed manual page differs from docs/chk_client.3"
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

# The client library's examples, both ways, and the Python module.
build_examples "$prefix" cmake
run_examples cmake "$examples_dir" "$libdir" "$pydir"
build_examples_pkgconfig "$prefix" pkgconfig
run_examples pkgconfig "$examples_dir" "$libdir" "$pydir"
check_python install "$pydir" "$libdir"

finish
