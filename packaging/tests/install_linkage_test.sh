#!/usr/bin/env bash
# The libraries in the other linkage than this build's: configures the tree in a
# build directory of its own with BUILD_SHARED_LIBS flipped, builds only the
# libraries, installs the components "dev", "lib" (the packaged libraries'
# shared objects), "client" and "python", and builds and runs the consumer
# project and the client library's examples against them.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

gen=()
[ -n "$generator" ] && gen=(-G "$generator")
lib_build=$work/build
run_logged "$work/configure.log" "$cmake" -S "$source" -B "$lib_build" "${gen[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DBUILD_SHARED_LIBS="$shared" \
  -DCHK_BUILD_TESTS=OFF
run_logged "$work/build.log" "$cmake" --build "$lib_build" -j 4 \
  --target chk_frame_archive chk_client_archive chk_client_shared chk_client_3_manpage \
  chk_client++_3_manpage chk_debian_changelog

prefix=$work/prefix
for component in dev lib client python; do
  run_logged "$work/install-$component.log" \
    "$cmake" --install "$lib_build" --prefix "$prefix" --component "$component"
done
libdir=$(find_libdir "$prefix")
# The packaged libraries follow the linkage; the client library has both forms
# either way.
if [ "$shared" = ON ]; then
  [ -n "$(find "$prefix" -name 'libchk_msg.so.*')" ] || fail "no shared libchk_msg"
  [ -z "$(find "$prefix" -name 'libchk_msg.a')" ] || fail "a static libchk_msg in a shared install"
else
  [ -n "$(find "$prefix" -name 'libchk_msg.a')" ] || fail "no static libchk_msg"
  [ -z "$(find "$prefix" -name 'libchk_msg.so*')" ] || fail "a shared libchk_msg in a static install"
fi
expect_file "$libdir" libchk_client.a libchk_client.so.0

build_consumer "$prefix" "shared-$shared"
if [ "$shared" = ON ]; then
  loads=$(ldd "$work/consumer-shared-$shared/answer")
  [[ $loads == *"$libdir/libchk_msg.so"* ]] ||
    fail "the consumer does not load libchk_msg.so from the install: $loads"
fi
build_consumer_pkgconfig "$prefix" "pkgconfig-shared-$shared" ""

# The client library over these libraries: the examples and the Python module.
pydir=$prefix/lib/python3/dist-packages
build_examples "$prefix" "examples-shared-$shared"
run_examples "examples-shared-$shared" "$examples_dir" "$libdir" "$pydir"
check_python "shared-$shared" "$pydir" "$libdir"

finish
