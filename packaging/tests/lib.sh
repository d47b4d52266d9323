# Shared by the install and package tests: argument parsing, a scratch
# directory that is removed on exit, and small checks that say what failed.

build="" source="" cmake="cmake" cxx="c++" version="" cpack="cpack" shared="" generator=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2 ;;
    --source) source=$2 ;;
    --cmake) cmake=$2 ;;
    --cxx) cxx=$2 ;;
    --version) version=$2 ;;
    --cpack) cpack=$2 ;;
    --shared) shared=$2 ;;
    --generator) generator=$2 ;;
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
  local out
  out=$("$dir/answer" 2>&1) || { fail "consumer ($name) failed: $out"; return; }
  [ "$out" = ok ] || fail "consumer ($name) printed: $out"
}

# build_consumer_pkgconfig PREFIX NAME: the same source, compiled by hand with
# the flags that chk-msg.pc gives.
build_consumer_pkgconfig() {
  local prefix=$1 name=$2
  local pc
  pc=$(find "$prefix" -name chk-msg.pc -print -quit)
  [ -n "$pc" ] || { fail "no chk-msg.pc under $prefix"; return; }
  local flags
  flags=$(PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_LIBDIR=/nonexistent \
    pkg-config --cflags --libs chk-msg) || { fail "pkg-config cannot read $pc"; return; }
  case $flags in
    *"$prefix"*) ;;
    *) fail "pkg-config flags do not point into $prefix: $flags" ;;
  esac
  # shellcheck disable=SC2086  # the flags are words
  run_logged "$work/$name-pc.log" "$cxx" -std=c++20 -o "$work/answer-$name" \
    "$source/packaging/consumer/answer.cc" $flags -Wl,-rpath,"$(dirname "$(dirname "$pc")")"
  local out
  out=$("$work/answer-$name" 2>&1) || { fail "pkg-config consumer ($name) failed: $out"; return; }
  [ "$out" = ok ] || fail "pkg-config consumer ($name) printed: $out"
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
