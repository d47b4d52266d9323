#!/usr/bin/env bash
# Builds the Debian packages of this build with CPack, checks their metadata and
# contents, extracts them with dpkg-deb (no root needed, nothing installed on the
# machine) and uses the extracted tree: chk run, the consumer project and the
# client library's examples built and run, the Python module imported; the
# chk-gate package's conffile, units and maintainer scripts (gate_package.sh);
# each package's copyright and changelog, the library's shlibs and trigger, and
# lintian on every package made, the nginx module's too.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/gate_package.sh"

out=$work/packages
run_logged "$work/cpack.log" "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$out"

arch=$(dpkg --print-architecture)
multiarch=$("$cc" -print-multiarch)
libdir=usr/lib/$multiarch
[ -n "$deb_version" ] || { echo "FAIL: no --deb-version given" >&2; exit 1; }
[ -n "$maintainer" ] || { echo "FAIL: no --maintainer given" >&2; exit 1; }
declare -A deb=(
  [chk]=$out/chk_${deb_version}_${arch}.deb
  [chk-dev]=$out/chk-dev_${deb_version}_${arch}.deb
  [libchk-client0]=$out/libchk-client0_${deb_version}_${arch}.deb
  [python3-chk-client]=$out/python3-chk-client_${deb_version}_all.deb
  [chk-stubd]=$out/chk-stubd_${deb_version}_${arch}.deb
  [chk-gate]=$out/chk-gate_${deb_version}_${arch}.deb
)
declare -A section=([chk]=net [chk-dev]=libdevel [libchk-client0]=libs [python3-chk-client]=python
  [chk-stubd]=devel [chk-gate]=net)
for p in "${!deb[@]}"; do
  [ -f "${deb[$p]}" ] || { echo "FAIL: no ${deb[$p]}; made: $(ls "$out")" >&2; exit 1; }
done
# A shared build adds the run-time package of the packaged libraries.
libdebs=("$out"/libchk-msg*_"${deb_version}"_"${arch}".deb)
if [ -e "${libdebs[0]}" ]; then
  lib_pkg=$(dpkg-deb -f "${libdebs[0]}" Package)
  deb[$lib_pkg]=${libdebs[0]}
  section[$lib_pkg]=libs
else
  lib_pkg=""
fi

# field DEB NAME WANT: the control field NAME of DEB is WANT.
field() {
  local got
  got=$(dpkg-deb -f "$1" "$2")
  [ "$got" = "$3" ] || fail "$(basename "$1"): $2 is '$got', want '$3'"
}
# depends_on PACKAGE DEPENDENCY: the Depends field of PACKAGE lists DEPENDENCY.
depends_on() {
  local got
  got=$(dpkg-deb -f "${deb[$1]}" Depends)
  case ", $got," in
    *", $2,"*) ;;
    *) fail "$1 does not depend on '$2': Depends: $got" ;;
  esac
}

declare -A synopsis=()
for p in "${!deb[@]}"; do
  d=${deb[$p]}
  field "$d" Package "$p"
  field "$d" Version "$deb_version"
  [ "$p" = python3-chk-client ] && want_arch=all || want_arch=$arch
  field "$d" Architecture "$want_arch"
  field "$d" Section "${section[$p]}"
  # The configured maintainer, in every package.
  field "$d" Maintainer "$maintainer"
  desc=$(dpkg-deb -f "$d" Description)
  [ -n "$desc" ] || fail "$p has no description"
  # Each package has a synopsis of its own, not repeated as the first line of its body.
  syn=${desc%%$'\n'*}
  body=${desc#*$'\n'}
  body=${body%%$'\n'*}
  [ "${body# }" != "$syn" ] || fail "$p: the synopsis is repeated in the description"
  for q in "${!synopsis[@]}"; do
    [ "${synopsis[$q]}" != "$syn" ] || fail "$p and $q have the synopsis '$syn'"
  done
  synopsis[$p]=$syn
  dpkg-deb -c "$d" | awk '{print $6}' | sort >"$work/$p.list"
done

# Contents: each file in the package that users look for it in, nothing twice.
# has PACKAGE REGEX...: PACKAGE holds a file matching each REGEX (whole path).
has() {
  local p=$1
  shift
  for re in "$@"; do
    grep -Eqx "\./$re" "$work/$p.list" || fail "$p lacks $re"
  done
}
has chk usr/bin/chk usr/share/man/man1/chk\\.1\\.gz
has libchk-client0 "$libdir/libchk_client\\.so\\.0" "$libdir/libchk_client\\.so\\.$version"
has python3-chk-client usr/lib/python3/dist-packages/chk_client\\.py
has chk-stubd usr/bin/chk-stubd usr/share/man/man1/chk-stubd\\.1\\.gz
has chk-dev usr/include/chk/client\\.h usr/include/chk/client/client\\.h \
  usr/include/chk/internal/msg/message\\.pb\\.h usr/include/chk/internal/msg/message\\.proto \
  usr/include/chk/internal/frame/frame\\.h usr/include/chk/client/failure\\.h \
  usr/share/man/man3/chk_client\\.3\\.gz "usr/share/man/man3/chk_client\\+\\+\\.3\\.gz" \
  "$libdir/cmake/chk/chkConfig\\.cmake" "$libdir/libchk_client\\.so" \
  "$libdir/libchk_client\\.a" "$libdir/libchk_frame\\.a" "$libdir/libchk_msg\\.(a|so)"
has chk-gate usr/sbin/chk-gate etc/chk-gate/chk-gate\\.toml \
  lib/systemd/system/chk-gate\\.service lib/systemd/system/chk-gate\\.socket \
  lib/systemd/system/chk-gate-ops\\.socket usr/share/man/man8/chk-gate\\.8\\.gz \
  usr/share/man/man5/chk-gate\\.toml\\.5\\.gz usr/share/doc/chk-gate/examples/nginx-server\\.conf \
  usr/share/doc/chk-gate/examples/nginx-upstream\\.conf usr/share/doc/chk-gate/examples/chk-gate\\.caddy
for pc in chk-msg chk-frame chk-client chk-client++; do
  has chk-dev "$libdir/pkgconfig/${pc//+/\\+}\\.pc"
done
# Nothing but the shared library's files in its run-time package, no library
# outside the multiarch directory anywhere.
stray=$(grep -Ev '/$|/usr/share/doc/' "$work/libchk-client0.list" |
  grep -Evx "\./$libdir/libchk_client\\.so\\.(0|$version)" || true)
[ -z "$stray" ] || fail "libchk-client0 holds more than the library: $stray"
for p in "${!deb[@]}"; do
  outside=$(grep -E '\.(a|so)(\.[0-9.]+)?$' "$work/$p.list" | grep -Ev "^\./$libdir/" || true)
  [ -z "$outside" ] || fail "$p has libraries outside $libdir: $outside"
done
grep -q '^./usr/include/' "$work/chk.list" && fail "chk carries headers"
grep -q '^./usr/bin/' "$work/chk-dev.list" && fail "chk-dev carries programs"
# The archives hold the layers they link: no library of those layers ships.
grep -E 'libchk_(scan|unixsock)' "$work/chk-dev.list" && fail "chk-dev carries internal layers"
stray=$(grep -Ev '/$|/usr/share/doc/' "$work/chk-stubd.list" |
  grep -Evx '\./usr/bin/chk-stubd|\./usr/share/man/man1/chk-stubd\.1\.gz' || true)
[ -z "$stray" ] || fail "chk-stubd holds more than the daemon and its page: $stray"
all=()
for p in "${!deb[@]}"; do
  all+=("$work/$p.list")
done
both=$(cat "${all[@]}" | grep -v '/$' | sort | uniq -d)
[ -z "$both" ] || fail "files in more than one package: $both"

# Dependencies: the development files and the module need the run-time library
# of this very version; the library needs the C and C++ run-times.
depends_on chk-dev "libchk-client0 (= $deb_version)"
depends_on python3-chk-client "libchk-client0 (= $deb_version)"
depends_on python3-chk-client python3
if command -v dpkg-shlibdeps >/dev/null; then
  for lib in libc6 libstdc++6; do
    case $(dpkg-deb -f "${deb[libchk-client0]}" Depends) in
      *"$lib "* | *"$lib,"* | *"$lib") ;;
      *) fail "libchk-client0 does not depend on $lib" ;;
    esac
  done
fi
# The stub daemon is linked dynamically: dpkg-shlibdeps names the run-times.
if command -v dpkg-shlibdeps >/dev/null; then
  case ", $(dpkg-deb -f "${deb[chk-stubd]}" Depends)" in
    *", libc6 "* | *", libc6,"*) ;;
    *) fail "chk-stubd does not depend on libc6: $(dpkg-deb -f "${deb[chk-stubd]}" Depends)" ;;
  esac
fi
# The gateway is linked dynamically too; its maintainer scripts need
# deb-systemd-helper.
depends_on chk-gate "init-system-helpers (>= 1.54~)"
if command -v dpkg-shlibdeps >/dev/null; then
  case ", $(dpkg-deb -f "${deb[chk-gate]}" Depends)" in
    *", libc6 "* | *", libc6,"*) ;;
    *) fail "chk-gate does not depend on libc6: $(dpkg-deb -f "${deb[chk-gate]}" Depends)" ;;
  esac
fi
if [ -n "$lib_pkg" ]; then
  for p in chk chk-dev libchk-client0 chk-stubd chk-gate; do
    depends_on "$p" "$lib_pkg (= $deb_version)"
  done
fi

root=$work/root
for p in "${!deb[@]}"; do
  dpkg-deb -x "${deb[$p]}" "$root"
done

# The Depends field must cover what the binary needs: nothing when it is static.
needed=$(readelf -d "$root/usr/bin/chk" | grep -c '(NEEDED)' || true)
depends=$(dpkg-deb -f "${deb[chk]}" Depends)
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

# The .pc files name /usr; pkg-config reads the extracted tree with a sysroot.
for pc in "$root/$libdir"/pkgconfig/*.pc; do
  grep -qx 'prefix=/usr' "$pc" || fail "$(basename "$pc") does not name the prefix /usr"
done

# The stub daemon from its package runs, and the examples below ask it.
stubd=$root/usr/bin/chk-stubd
"$stubd" --help >"$work/stubd-help.out" 2>&1 || fail "chk-stubd --help failed"
grep -q '^Usage: chk-stubd ' "$work/stubd-help.out" || fail "chk-stubd --help: $(cat "$work/stubd-help.out")"

check_gate_package "${deb[chk-gate]}" "$root"

# Each package's copyright and changelog.
for p in "${!deb[@]}"; do
  check_debian_docs "${deb[$p]}" "$root" "$source"
done

# The client library: a shlibs file naming its package, so that what is built
# against it depends on it; the loader's cache renewed by dpkg's ldconfig
# trigger, and no maintainer script of its own.
dpkg-deb -e "${deb[libchk-client0]}" "$work/client-control"
shlibs_want="libchk_client 0 libchk-client0 (>= $version)"
[ "$(cat "$work/client-control/shlibs" 2>/dev/null)" = "$shlibs_want" ] ||
  fail "libchk-client0: shlibs is '$(cat "$work/client-control/shlibs" 2>&1)', want '$shlibs_want'"
[ "$(cat "$work/client-control/triggers" 2>/dev/null)" = "activate-noawait ldconfig" ] ||
  fail "libchk-client0: no ldconfig trigger: $(cat "$work/client-control/triggers" 2>&1)"
for s in preinst postinst prerm postrm; do
  [ ! -e "$work/client-control/$s" ] || fail "libchk-client0 has a $s: $(cat "$work/client-control/$s")"
done
# The shlibs entry is what dpkg-shlibdeps finds: a program linked against the
# unpacked library depends on libchk-client0 through it.
if command -v dpkg-shlibdeps >/dev/null; then
  mkdir -p "$work/shlibs/debian/libchk-client0/DEBIAN"
  cp "$work/client-control/shlibs" "$work/shlibs/debian/libchk-client0/DEBIAN/shlibs"
  printf 'Source: x\n\nPackage: x\nArchitecture: any\n' >"$work/shlibs/debian/control"
  run_logged "$work/shlibs-cc.log" "$cc" -o "$work/shlibs/prog" "$source/client/examples/check.c" \
    -I"$root/usr/include" -L"$root/$libdir" -lchk_client
  (cd "$work/shlibs" && dpkg-shlibdeps -O -l"$root/$libdir" prog \
    >"$work/shlibs/out" 2>"$work/shlibs/err") ||
    fail "dpkg-shlibdeps on a program of the library: $(cat "$work/shlibs/err")"
  grep -q "libchk-client0 (>= $version)" "$work/shlibs/out" ||
    fail "a program of the library does not depend on libchk-client0: $(cat "$work/shlibs/out")"
fi

# lintian on every package made (the nginx module's too, when this build makes
# it): no error or warning. Agreed: chk is static on purpose, which its package
# says in its own override file (shown here as an O: line, so a stale override
# would be seen), and initial-upload-closes-no-bugs, which asks a first upload
# to Debian's archive to close its bug there and does not apply to packages
# built from this tree.
if [ -n "$lintian" ]; then
  # shellcheck disable=SC2046  # the package files are words
  rc=0
  # --fail-on none: the tags are told apart below; a status is lintian's own failure.
  "$lintian" --no-cfg --fail-on none --show-overrides \
    --suppress-tags initial-upload-closes-no-bugs \
    $(ls "$out"/*.deb) >"$work/lintian.out" 2>"$work/lintian.err" || rc=$?
  [ "$rc" -eq 0 ] || fail "lintian exited $rc: $(cat "$work/lintian.err")"
  tags=$(grep -E '^[EWO]: ' "$work/lintian.out" || true)
  want_tags=""
  needed=$(readelf -d "$root/usr/bin/chk" | grep -c '(NEEDED)' || true)
  [ "$needed" -ne 0 ] || want_tags="O: chk: statically-linked-binary [usr/bin/chk]"
  [ "$tags" = "$want_tags" ] ||
    fail "lintian: $(printf '%s\n' "$tags" | grep -vxF "$want_tags" || true)$(cat "$work/lintian.err")"
  grep -q '^[EW]: ' "$work/lintian.err" && fail "lintian: $(cat "$work/lintian.err")"
else
  fail "no --lintian given"
fi

# The CMake package is relocatable: the consumer and the examples build against
# the extracted tree.
build_consumer "$root/usr" deb
build_consumer_pkgconfig "$root/usr" deb-pkgconfig "$root"
pydir=$root/usr/lib/python3/dist-packages
build_examples "$root/usr" deb
run_examples deb "$examples_dir" "$root/$libdir" "$pydir"
build_examples_pkgconfig "$root/usr" deb-pkgconfig "$root"
run_examples deb-pkgconfig "$examples_dir" "$root/$libdir" "$pydir"
check_python deb "$pydir" "$root/$libdir"

finish
