#!/usr/bin/env bash
# The whole test suite: the normal build, the sanitizer builds, bounded fuzzing, lint.
# Every stage runs even when one before it failed (a stage whose build failed has
# its tests marked "not run"); a table of the stages, each passed, failed or not
# run with its duration, ends the output, and the exit status is 1 when any failed.
#
# Environment: CMAKE_BUILD_PARALLEL_LEVEL (build jobs) and CTEST_PARALLEL_LEVEL (test
# jobs), each $(nproc) when unset; CHK_FUZZ_SECONDS (per fuzz target, default 60);
# CHK_DEBUG_INFO (lines, the default here, or full: see CMakeLists.txt).
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}

stages=()
results=()
durations=()

record() {  # NAME RESULT SECONDS
  stages+=("$1")
  results+=("$2")
  durations+=("$3")
}

# stage NAME COMMAND...: runs it, records passed or failed; returns its status.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  if [ "$status" -eq 0 ]; then
    record "$name" passed $((SECONDS - start))
  else
    echo "== $name: failed (status $status)" >&2
    record "$name" failed $((SECONDS - start))
  fi
  return "$status"
}

not_run() {  # NAME WHY
  echo "== $1: not run ($2)"
  record "$1" "not run" ""
}

# Line tables only (CMakeLists.txt, CHK_DEBUG_INFO): sanitizer reports keep their
# file:line, and the builds skip the variable tracking that -O2 -g pays for.
debug_info=${CHK_DEBUG_INFO:-lines}
export CHK_DEBUG_INFO=$debug_info  # and scripts/fuzz.sh's build

configure_and_build() {  # PRESET
  cmake --preset "$1" -DCHK_DEBUG_INFO="$debug_info" >/dev/null &&
    cmake --build --preset "$1" -j "$jobs"
}

# build_and_test TITLE PRESET: the build stage, then the tests only if it passed.
build_and_test() {
  if stage "$1 build" configure_and_build "$2"; then
    stage "$1 tests" ctest --preset "$2" -j "$test_jobs"
  else
    not_run "$1 tests" "the build failed"
  fi
}

total_start=$SECONDS
if stage "setup" bash scripts/setup.sh build lint; then
  if stage "dev build" configure_and_build dev; then
    dev_built=true
  else
    dev_built=false
  fi
  # Lint needs only the dev build's compile commands; it runs beside the later
  # stages, which leave CPUs idle while tests wait on sockets and fuzzing runs
  # one target at a time, and its output follows theirs.
  lint_log=$(mktemp)
  lint_start=$SECONDS
  lint_end=$(mktemp)
  (
    status=0
    bash scripts/lint.sh || status=$?
    echo "$SECONDS" >"$lint_end"
    exit "$status"
  ) >"$lint_log" 2>&1 &
  lint_pid=$!
  if $dev_built; then
    stage "dev tests" ctest --preset dev -j "$test_jobs"
  else
    not_run "dev tests" "the build failed"
  fi
  build_and_test "asan" asan  # AddressSanitizer + UndefinedBehaviorSanitizer
  build_and_test "tsan" tsan  # ThreadSanitizer: the thread tests
  stage "fuzz" bash scripts/fuzz.sh "${CHK_FUZZ_SECONDS:-60}"
  lint_status=0
  wait "$lint_pid" || lint_status=$?
  echo "== lint"
  cat "$lint_log"
  lint_took=$(($(cat "$lint_end" 2>/dev/null || echo "$SECONDS") - lint_start))
  rm -f "$lint_log" "$lint_end"
  if [ "$lint_status" -eq 0 ]; then
    record lint passed "$lint_took"
  else
    echo "== lint: failed (status $lint_status)" >&2
    record lint failed "$lint_took"
  fi
else
  for s in "dev build" "dev tests" "asan build" "asan tests" "tsan build" "tsan tests" fuzz lint; do
    not_run "$s" "setup failed"
  done
fi

mmss() { [ -n "$1" ] && printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

failed=0
echo
echo "== summary"
printf '%-12s %-8s %8s\n' stage result time
for i in "${!stages[@]}"; do
  printf '%-12s %-8s %8s\n' "${stages[$i]}" "${results[$i]}" "$(mmss "${durations[$i]}")"
  [ "${results[$i]}" = failed ] && failed=1
done
printf '%-12s %-8s %8s\n' total "$([ $failed -eq 0 ] && echo passed || echo failed)" \
  "$(mmss $((SECONDS - total_start)))"
exit $failed
