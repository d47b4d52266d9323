#!/usr/bin/env bash
# The whole test suite: the normal build, the sanitizer builds, bounded fuzzing, lint.
#
# Environment: CMAKE_BUILD_PARALLEL_LEVEL (build jobs) and CTEST_PARALLEL_LEVEL (test
# jobs), each $(nproc) when unset; CHK_FUZZ_SECONDS (per fuzz target, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build lint

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}

echo "== dev build and tests"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$test_jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$test_jobs"

echo "== ThreadSanitizer build and the thread tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$test_jobs"

echo "== fuzzing (bounded)"
bash scripts/fuzz.sh "${CHK_FUZZ_SECONDS:-60}"

echo "== format and lint"
bash scripts/lint.sh
