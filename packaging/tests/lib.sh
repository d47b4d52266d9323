# Shared by the install and package tests: argument parsing, a scratch
# directory of each test's own that is removed on exit, a report of the command
# and line where a test stops, and small checks that say what failed.

# A command that fails outside a condition stops the test (set -e); say which
# one, with its status and where, through every function that led there.
set -E
on_err() {
  local rc=$1 cmd=$2 line=$3 i
  local where="${BASH_SOURCE[1]##*/}:$line"
  for ((i = 1; i < ${#FUNCNAME[@]} - 1; i++)); do
    where+=", called from ${BASH_SOURCE[i + 1]##*/}:${BASH_LINENO[i]}"
  done
  echo "FAIL: '$cmd' exited $rc at $where" >&2
}
trap 'on_err $? "$BASH_COMMAND" "$LINENO"' ERR

build="" source="" cmake="cmake" cxx="c++" cc="cc" version="" cpack="cpack" shared=""
generator="" stubd="" python="python3" groff="groff" page="" program="" keys=""
deb_version="" lintian="" maintainer=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2 ;;
    --source) source=$2 ;;
    --cmake) cmake=$2 ;;
    --cxx) cxx=$2 ;;
    --cc) cc=$2 ;;
    --version) version=$2 ;;
    --cpack) cpack=$2 ;;
    --shared) shared=$2 ;;
    --generator) generator=$2 ;;
    --stubd) stubd=$2 ;;
    --python) python=$2 ;;
    --groff) groff=$2 ;;
    --page) page=$2 ;;
    --program) program=$2 ;;
    --keys) keys=$2 ;;
    --deb-version) deb_version=$2 ;;
    --lintian) lintian=$2 ;;
    --maintainer) maintainer=$2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift 2
done

work=$(mktemp -d "${TMPDIR:-/tmp}/chk-pkg-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_file ROOT PATH...: each path exists under ROOT.
expect_file() {
  local root=$1
  shift
  for p in "$@"; do
    [ -e "$root/$p" ] || fail "missing $p under $root"
  done
}

# run_logged LOG CMD...: runs a command with its output in LOG, shown on failure.
run_logged() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "FAIL: $*" >&2
    cat "$log" >&2
    exit 1
  fi
}

# The library directory (the one holding pkgconfig/) of an installed tree.
find_libdir() {
  local pc
  pc=$(find "$1" -name chk-msg.pc -print -quit)
  [ -n "$pc" ] || { echo "FAIL: no chk-msg.pc under $1" >&2; exit 1; }
  dirname "$(dirname "$pc")"
}

# pc_flags ROOT SYSROOT MODULE...: sets `flags` to what the installed modules
# give, read by pkg-config from ROOT only. With SYSROOT (an extracted package,
# whose .pc files name /usr), pkg-config puts SYSROOT before the paths.
pc_flags() {
  local root=$1 sysroot=$2
  shift 2
  local libdir
  libdir=$(find_libdir "$root")
  flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_LIBDIR=/nonexistent \
    PKG_CONFIG_SYSROOT_DIR=$sysroot pkg-config --cflags --libs "$@") ||
    { echo "FAIL: pkg-config cannot read $* under $libdir/pkgconfig" >&2; exit 1; }
  case $flags in
    *"$root"*) ;;
    *) fail "pkg-config flags of $* do not point into $root: $flags" ;;
  esac
}

# expect_ok NAME PROGRAM: PROGRAM runs and prints exactly "ok".
expect_ok() {
  local out
  out=$("$2" 2>&1) || { fail "$1 failed: $out"; return; }
  [ "$out" = ok ] || fail "$1 printed: $out"
}

# build_consumer PREFIX NAME: configures, builds and runs packaging/consumer
# against the installed tree at PREFIX; the build sees nothing of this tree.
build_consumer() {
  local prefix=$1 name=$2
  local dir=$work/consumer-$name
  local gen=()
  [ -n "$generator" ] && gen=(-G "$generator")
  run_logged "$work/$name-configure.log" "$cmake" -S "$source/packaging/consumer" -B "$dir" \
    "${gen[@]}" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
  run_logged "$work/$name-build.log" "$cmake" --build "$dir"
  expect_ok "consumer ($name)" "$dir/answer"
}

# build_consumer_pkgconfig ROOT NAME [SYSROOT]: the same source, compiled by
# hand with the flags that chk-frame.pc (and chk-msg.pc under it) give.
build_consumer_pkgconfig() {
  local root=$1 name=$2 sysroot=${3:-}
  pc_flags "$root" "$sysroot" chk-frame
  # shellcheck disable=SC2086  # the flags are words
  run_logged "$work/$name-pc.log" "$cxx" -std=c++20 -o "$work/answer-$name" \
    "$source/packaging/consumer/answer.cc" $flags -Wl,-rpath,"$(find_libdir "$root")"
  expect_ok "pkg-config consumer ($name)" "$work/answer-$name"
}

# build_examples PREFIX NAME: the client library's examples built through the
# CMake package (packaging/tests/examples); sets `examples_dir`.
build_examples() {
  local prefix=$1 name=$2
  local dir=$work/examples-$name
  local gen=()
  [ -n "$generator" ] && gen=(-G "$generator")
  run_logged "$work/$name-configure.log" "$cmake" -S "$source/packaging/tests/examples" \
    -B "$dir" "${gen[@]}" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCHK_EXAMPLES="$source/client/examples" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
  run_logged "$work/$name-build.log" "$cmake" --build "$dir"
  examples_dir=$dir
}

# build_examples_pkgconfig ROOT NAME [SYSROOT]: the same examples compiled by
# hand, the C ones with chk-client (the shared library), the C++ one with
# chk-client++ (the static one); sets `examples_dir`.
build_examples_pkgconfig() {
  local root=$1 name=$2 sysroot=${3:-}
  local dir=$work/examples-$name c_flags cxx_flags
  mkdir -p "$dir"
  pc_flags "$root" "$sysroot" chk-client
  c_flags=$flags
  pc_flags "$root" "$sysroot" chk-client++
  cxx_flags=$flags
  # shellcheck disable=SC2086  # the flags are words
  for p in check poll epoll; do
    run_logged "$work/$name-$p.log" "$cc" -std=c99 -Wall -Wextra -Werror -o "$dir/$p" \
      "$source/client/examples/$p.c" $c_flags
  done
  # shellcheck disable=SC2086
  run_logged "$work/$name-check_cxx.log" "$cxx" -std=c++20 -o "$dir/check_cxx" \
    "$source/client/examples/check.cc" $cxx_flags
  examples_dir=$dir
}

# run_examples NAME DIR LIBDIR PYTHONDIR: the examples' own test (every outcome,
# against the stub daemon) with the programs in DIR, the shared library found by
# its SONAME in LIBDIR and the Python module from PYTHONDIR: nothing of the build
# tree on the way.
run_examples() {
  local name=$1 dir=$2 libdir=$3 pydir=$4
  [ -n "$stubd" ] || { fail "no --stubd given"; return; }
  if ! (cd "$source/client/examples" && env -u CHK_CLIENT_LIBRARY \
    LD_LIBRARY_PATH="$libdir" PYTHONPATH="$pydir:$source/client/python/tests" \
    PYTHONDONTWRITEBYTECODE=1 CHK_STUBD="$stubd" CHK_EXAMPLE_CHECK="$dir/check" \
    CHK_EXAMPLE_POLL="$dir/poll" CHK_EXAMPLE_EPOLL="$dir/epoll" \
    CHK_EXAMPLE_CHECK_CXX="$dir/check_cxx" "$python" -m unittest examples_test.Check \
    examples_test.Poll examples_test.Epoll >"$work/$name-run.log" 2>&1); then
    fail "the examples ($name) fail: $(cat "$work/$name-run.log")"
  fi
}

# check_python NAME PYTHONDIR LIBDIR: the module imports from PYTHONDIR, loads
# the library by its SONAME from LIBDIR, and checks one address.
check_python() {
  local name=$1 pydir=$2 libdir=$3 out
  [ -n "$stubd" ] || { fail "no --stubd given"; return; }
  out=$(cd "$work" && env -u CHK_CLIENT_LIBRARY LD_LIBRARY_PATH="$libdir" \
    PYTHONPATH="$pydir:$source/client/python/tests" PYTHONDONTWRITEBYTECODE=1 \
    CHK_STUBD="$stubd" "$python" -c '
import os
import chk_client
from stub import Stub
print(os.path.realpath(chk_client.__file__))
with open("/proc/self/maps") as maps:
    print(sorted({os.path.realpath(l.split()[-1]) for l in maps if "libchk_client" in l}))
with Stub("-v", "192.0.2.1=DENY") as stub:
    print(chk_client.check("192.0.2.1", socket=stub.path).action_name)
' 2>&1) || { fail "python ($name): $out"; return; }
  local want
  want=$(printf "%s\n['%s']\nDENY" "$(realpath "$pydir/chk_client.py")" \
    "$(realpath "$libdir/libchk_client.so.0")")
  [ "$out" = "$want" ] || fail "python ($name) printed: $out; want: $want"
}

# check_debian_docs DEB ROOT SOURCE: DEB carries the copyright file and the
# compressed changelog in its /usr/share/doc/<package>, as ROOT (where it is
# extracted) shows; the changelog is gzip -9n (no name, no time stamp), names
# this package version in its top entry and the package's maintainer.
check_debian_docs() {
  local deb=$1 root=$2 src=$3 p v m doc top
  p=$(dpkg-deb -f "$deb" Package)
  v=$(dpkg-deb -f "$deb" Version)
  m=$(dpkg-deb -f "$deb" Maintainer)
  doc=$root/usr/share/doc/$p
  cmp -s "$doc/copyright" "$src/packaging/debian/copyright" ||
    fail "$p: no copyright file, or another text, in /usr/share/doc/$p"
  [ -f "$doc/changelog.Debian.gz" ] || { fail "$p: no changelog.Debian.gz"; return; }
  # The gzip header: no file name (flag byte 3), no time stamp (bytes 4-7),
  # maximum compression (extra flags byte 8 = 2).
  [ "$(od -An -tx1 -j3 -N6 "$doc/changelog.Debian.gz" | tr -d ' \n')" = 000000000002 ] ||
    fail "$p: changelog.Debian.gz is not compressed with gzip -9n"
  top=$(gzip -dc "$doc/changelog.Debian.gz" | head -n 1)
  [[ $top == "chk ($v) "* ]] || fail "$p: the changelog's top entry is '$top', the package $v"
  gzip -dc "$doc/changelog.Debian.gz" | grep -qF -- " -- $m  " ||
    fail "$p: the changelog is not signed by the maintainer $m"
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
