#!/usr/bin/env bash
# The library in the other linkage than this build's: configures the tree in a
# build directory of its own with BUILD_SHARED_LIBS flipped, builds only the
# library, installs the "dev" component (and "lib" for the shared objects), and
# builds and runs the consumer project against it.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

gen=()
[ -n "$generator" ] && gen=(-G "$generator")
lib_build=$work/build
run_logged "$work/configure.log" "$cmake" -S "$source" -B "$lib_build" "${gen[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" -DBUILD_SHARED_LIBS="$shared" \
  -DCHK_BUILD_TESTS=OFF
run_logged "$work/build.log" "$cmake" --build "$lib_build" --target chk_msg -j 4

prefix=$work/prefix
for component in dev lib; do
  run_logged "$work/install-$component.log" \
    "$cmake" --install "$lib_build" --prefix "$prefix" --component "$component"
done
if [ "$shared" = ON ]; then
  [ -n "$(find "$prefix" -name 'libchk_msg.so.*')" ] || fail "no shared libchk_msg"
  [ -z "$(find "$prefix" -name '*.a')" ] || fail "static archives in a shared install"
else
  [ -n "$(find "$prefix" -name 'libchk_msg.a')" ] || fail "no static libchk_msg"
  [ -z "$(find "$prefix" -name '*.so*')" ] || fail "shared objects in a static install"
fi

build_consumer "$prefix" "shared-$shared"
if [ "$shared" = ON ]; then
  ldd "$work/consumer-shared-$shared/answer" | grep -q "$prefix/.*libchk_msg\.so" ||
    fail "the consumer does not load libchk_msg.so from the install: $(ldd "$work/consumer-shared-$shared/answer")"
fi
build_consumer_pkgconfig "$prefix" "pkgconfig-shared-$shared"

finish
