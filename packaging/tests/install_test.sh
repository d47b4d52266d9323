#!/usr/bin/env bash
# `cmake --install` of this build into a fresh prefix, then used as a daemon
# author, a caller of the client library and a script would: the consumer
# project and the client library's examples built through the CMake package and
# through pkg-config and run against the installed stub daemon, the Python
# module imported from there, the manual pages read and the command run. The
# libraries and headers are exactly what callers need.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

prefix=$work/prefix
run_logged "$work/install.log" "$cmake" --install "$build" --prefix "$prefix"
libdir=$(find_libdir "$prefix")
pydir=$prefix/lib/python3/dist-packages

expect_file "$prefix" bin/chk bin/chk-stubd share/man/man1/chk.1.gz \
  share/man/man1/chk-stubd.1.gz share/man/man3/chk_client.3.gz \
  share/man/man3/chk_client++.3.gz include/chk/client.h include/chk/client/client.h \
  include/chk/client/failure.h include/chk/internal/frame/frame.h \
  include/chk/internal/msg/message.pb.h include/chk/internal/msg/message.proto \
  include/chk/internal/base/error.h include/chk/internal/proto/enum_table.h \
  lib/python3/dist-packages/chk_client.py
# The gateway: the configuration and the units stay inside a prefix that is not
# /usr, and nothing at all is installed outside the prefix.
expect_file "$prefix" sbin/chk-gate etc/chk-gate/chk-gate.toml lib/systemd/system/chk-gate.service \
  lib/systemd/system/chk-gate.socket lib/systemd/system/chk-gate-ops.socket \
  share/man/man8/chk-gate.8.gz share/man/man5/chk-gate.toml.5.gz \
  share/doc/chk-gate/examples/nginx-server.conf share/doc/chk-gate/examples/chk-gate.caddy
outside=$(grep -v "^$prefix/" "$build/install_manifest.txt" || true)
[ -z "$outside" ] || fail "installed outside the prefix $prefix: $outside"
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

# The libraries that callers link and nothing more: frame and client are whole
# archives, holding the layers of the tree that they link; beside them only the
# packaged ones (msg with proto and base).
extra=$(cd "$libdir" && find . -maxdepth 1 -name 'lib*' |
  grep -Evx '\./libchk_(base|proto|msg)\.(a|so(\.[0-9.]+)?)|\./libchk_(frame|client)\.a|\./libchk_client\.so(\.[0-9.]+)?' ||
  true)
[ -z "$extra" ] || fail "libraries that are no caller's to link: $extra"
for lib in frame client; do
  # grep -c reads to the end: nm is not cut off by a pipe closed early.
  [ "$(nm -C --defined-only "$libdir/libchk_$lib.a" | grep -c ' T frame::WriteFrame(')" -gt 0 ] ||
    fail "libchk_$lib.a does not hold the frame layer"
done
# chk-client++ stands beside chk-msg alone.
requires=$(PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_LIBDIR=/nonexistent \
  pkg-config --print-requires chk-client++ chk-frame | sort -u)
[ "$requires" = "chk-msg = $version" ] ||
  fail "chk-client++ and chk-frame require more than chk-msg: $requires"

# The headers are the public ones and exactly what they include: the C header
# as <chk/client.h>, the C++ ones under their repository paths. A header under
# internal/ that no installed header includes is one too many; one included but
# missing fails to compile below.
entries="./client.h ./client/client.h ./client/failure.h ./internal/frame/frame.h ./internal/msg/message.pb.h"
reached=$entries todo=$entries
while [ -n "$todo" ]; do
  next=""
  for h in $todo; do
    [ -f "$prefix/include/chk/$h" ] || continue
    for inc in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' \
      "$prefix/include/chk/$h"); do
      case " $reached " in
        *" ./$inc "*) ;;
        *) reached="$reached ./$inc" next="$next ./$inc" ;;
      esac
    done
  done
  todo=$next
done
extra=$(cd "$prefix/include/chk" && find . -type f ! -name '*.proto' | sort |
  grep -Fvx -f <(tr ' ' '\n' <<<"$reached") || true)
[ -z "$extra" ] || fail "headers that no public header includes: $extra"
[ "$(cd "$prefix/include/chk" && find . -type f | grep -c '\.proto$')" -eq 1 ] ||
  fail "another schema than internal/msg/message.proto under include/chk"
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

# The installed manual pages are the tree's, and they render.
for page in man1/chk.1 man1/chk-stubd.1 man3/chk_client.3 man3/chk_client++.3 man8/chk-gate.8 \
  man5/chk-gate.toml.5; do
  zcat "$prefix/share/man/$page.gz" | cmp -s - "$source/docs/${page#*/}" ||
    fail "the installed manual page $page differs from docs/${page#*/}"
done
if command -v man >/dev/null; then
  for page in man1/chk.1 man1/chk-stubd.1 man8/chk-gate.8; do
    name=${page#*/}
    text=$(MANWIDTH=80 man -l "$prefix/share/man/$page.gz" 2>"$work/man.log" | col -b || true)
    case $text in
      *NAME*"${name%.*}"*SYNOPSIS*"EXIT STATUS"*) ;;
      *) fail "man -l does not render $page: $(cat "$work/man.log")" ;;
    esac
  done
fi

# The command runs from the prefix; help exits 0 and prints only to stderr.
rc=0
out=$("$prefix/bin/chk" --help 2>"$work/help.err") || rc=$?
[ "$rc" -eq 0 ] || fail "chk --help exited $rc"
[ -z "$out" ] || fail "chk --help wrote to stdout: $out"
grep -q '^Usage of ' "$work/help.err" || fail "chk --help did not print the usage text"

# The stub daemon runs from the prefix, and the examples and the module below are
# tried against it.
"$prefix/bin/chk-stubd" --help >"$work/stubd-help.out" 2>&1 || fail "chk-stubd --help failed"
grep -q '^Usage: chk-stubd ' "$work/stubd-help.out" || fail "chk-stubd --help: $(cat "$work/stubd-help.out")"
stubd=$prefix/bin/chk-stubd

build_consumer "$prefix" cmake
build_consumer_pkgconfig "$prefix" pkgconfig

# The client library's examples, both ways, and the Python module.
build_examples "$prefix" cmake
run_examples cmake "$examples_dir" "$libdir" "$pydir"
build_examples_pkgconfig "$prefix" pkgconfig
run_examples pkgconfig "$examples_dir" "$libdir" "$pydir"
check_python install "$pydir" "$libdir"

finish
