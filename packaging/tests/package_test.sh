#!/usr/bin/env bash
# Builds the Debian packages of this build with CPack, checks their metadata and
# contents, extracts them with dpkg-deb (no root needed, nothing installed on the
# machine) and runs chk and the consumer project from the extracted tree.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

out=$work/packages
run_logged "$work/cpack.log" "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$out"

arch=$(dpkg --print-architecture)
deb_chk=$out/chk_${version}_${arch}.deb
deb_dev=$out/chk-dev_${version}_${arch}.deb
for d in "$deb_chk" "$deb_dev"; do
  [ -f "$d" ] || { echo "FAIL: no $d; made: $(ls "$out")" >&2; exit 1; }
done

# field DEB NAME WANT: the control field NAME of DEB is WANT.
field() {
  local got
  got=$(dpkg-deb -f "$1" "$2")
  [ "$got" = "$3" ] || fail "$(basename "$1"): $2 is '$got', want '$3'"
}
field "$deb_chk" Package chk
field "$deb_dev" Package chk-dev
for d in "$deb_chk" "$deb_dev"; do
  field "$d" Version "$version"
  field "$d" Architecture "$arch"
  [ -n "$(dpkg-deb -f "$d" Maintainer)" ] || fail "$(basename "$d") has no maintainer"
  [ -n "$(dpkg-deb -f "$d" Description)" ] || fail "$(basename "$d") has no description"
done
# Each package has a synopsis of its own, not repeated as the first line of its body.
syn_chk=$(dpkg-deb -f "$deb_chk" Description | head -n 1)
syn_dev=$(dpkg-deb -f "$deb_dev" Description | head -n 1)
[ "$syn_chk" != "$syn_dev" ] || fail "both packages have the synopsis '$syn_chk'"
for d in "$deb_chk" "$deb_dev"; do
  desc=$(dpkg-deb -f "$d" Description)
  [ "$(sed -n 2p <<<"$desc" | sed 's/^ //')" != "$(head -n 1 <<<"$desc")" ] ||
    fail "$(basename "$d"): the synopsis is repeated in the description"
done
field "$deb_chk" Section net
field "$deb_dev" Section libdevel

# Contents: the command and its page in chk, the rest in chk-dev, nothing twice.
dpkg-deb -c "$deb_chk" | awk '{print $6}' | sort >"$work/chk.list"
dpkg-deb -c "$deb_dev" | awk '{print $6}' | sort >"$work/dev.list"
grep -qx './usr/bin/chk' "$work/chk.list" || fail "chk lacks /usr/bin/chk"
grep -qx './usr/share/man/man1/chk.1.gz' "$work/chk.list" || fail "chk lacks its manual page"
grep -q '^./usr/include/' "$work/chk.list" && fail "chk carries headers"
grep -q '^./usr/bin/' "$work/dev.list" && fail "chk-dev carries programs"
for p in usr/include/chk/internal/msg/message.pb.h usr/include/chk/internal/msg/message.proto \
  'usr/lib/.*cmake/chk/chkConfig\.cmake' 'usr/lib/.*pkgconfig/chk-msg\.pc' 'usr/lib/.*libchk_msg\.(a|so)'; do
  grep -Eqx "\./$p" "$work/dev.list" || fail "chk-dev lacks $p"
done
both=$(comm -12 <(grep -v '/$' "$work/chk.list") <(grep -v '/$' "$work/dev.list"))
[ -z "$both" ] || fail "files in both packages: $both"

# A shared build adds the run-time library package, which both depend on.
libdebs=("$out"/libchk-msg*_"${version}"_"${arch}".deb)
if [ -e "${libdebs[0]}" ]; then
  lib_pkg=$(dpkg-deb -f "${libdebs[0]}" Package)
  for d in "$deb_chk" "$deb_dev"; do
    dpkg-deb -f "$d" Depends | grep -q "$lib_pkg (= $version)" ||
      fail "$(basename "$d") does not depend on $lib_pkg (= $version)"
  done
else
  libdebs=()
fi

root=$work/root
for d in "$deb_chk" "$deb_dev" "${libdebs[@]}"; do
  dpkg-deb -x "$d" "$root"
done

# The Depends field must cover what the binary needs: nothing when it is static.
needed=$(readelf -d "$root/usr/bin/chk" | grep -c '(NEEDED)' || true)
depends=$(dpkg-deb -f "$deb_chk" Depends)
if [ "$needed" -eq 0 ]; then
  [ -z "$depends" ] || fail "static chk, yet the package depends on: $depends"
else
  [ -n "$depends" ] || fail "chk needs $needed shared libraries, yet the package depends on nothing"
fi

# expect_run WANT_STATUS CMD...: runs CMD with stdout and stderr in files.
expect_run() {
  local want=$1
  shift
  local rc=0
  "$@" >"$work/run.out" 2>"$work/run.err" </dev/null || rc=$?
  [ "$rc" -eq "$want" ] || fail "$* exited $rc, want $want; stderr: $(cat "$work/run.err")"
  [ ! -s "$work/run.out" ] || fail "$* wrote to stdout: $(cat "$work/run.out")"
}
chk=$root/usr/bin/chk
expect_run 0 "$chk" --help
grep -q '^Usage of ' "$work/run.err" || fail "chk --help did not print the usage text"
expect_run 125 "$chk" -s /nonexistent 1.2.3.4
grep -qF "Can't dial '/nonexistent'" "$work/run.err" || fail "no dial failure report: $(cat "$work/run.err")"
[ "$(tail -n 1 "$work/run.err")" = ERROR ] || fail "the failure report does not end with ERROR"

# The -dev package is relocatable: the consumer builds against the extracted tree.
build_consumer "$root/usr" deb
build_consumer_pkgconfig "$root/usr" deb-pkgconfig

finish
