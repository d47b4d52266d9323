#!/usr/bin/env bash
# Bounded fuzzing of every libFuzzer target: builds preset `fuzz` (clang, libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs each target for N seconds
# (argument 1, default 60) on a copy of its committed seed corpus, so the tree is never
# written. Fails on the first finding; the crashing input is kept under build/fuzz/findings/.
#
# Environment: CMAKE_BUILD_PARALLEL_LEVEL (build jobs, $(nproc) when unset),
# CHK_FUZZ_BUILD_DIR (default build/fuzz), CHK_FUZZ_PARALLEL (targets at once, default
# 2), CHK_DEBUG_INFO (full unless set: see CMakeLists.txt; scripts/test.sh sets lines).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build

seconds="${1:-60}"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
build="${CHK_FUZZ_BUILD_DIR:-build/fuzz}"  # another directory keeps parallel runs apart

cmake --preset fuzz -B "$build" -DCHK_DEBUG_INFO="${CHK_DEBUG_INFO:-full}" >/dev/null
cmake --build "$build" -j "$jobs" --target fuzzers

shopt -s nullglob
lists=("$build"/fuzz_targets/*.txt)
if [ ${#lists[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets in $build/fuzz_targets" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$build/findings"
mkdir -p "$findings"

# run_target LIST: one target for $seconds on a copy of its corpus; its log and
# exit status are left for report_target.
run_target() {
  local binary corpus max_len name rc=0
  { read -r binary; read -r corpus; read -r max_len; } <"$1"
  name=$(basename "$binary")
  mkdir -p "$work/$name"
  if [ -d "$corpus" ]; then
    cp -R "$corpus"/. "$work/$name"/
  fi
  "$binary" "$work/$name" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$name-" >"$work/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$name.status"
}

report_target() {  # LIST
  local binary name
  read -r binary <"$1"
  name=$(basename "$binary")
  echo "== fuzz $name for ${seconds}s"
  if [ "$(cat "$work/$name.status")" != 0 ]; then
    tail -n 60 "$work/$name.log" >&2
    echo "fuzz: $name found a failure; input in $findings/" >&2
    status=1
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' \
      "$work/$name.log" || true
  fi
}

# Targets run $parallel at a time (default 2): each is one process and the bound
# is wall time, so pairs halve the stage on a machine with a CPU to spare.
parallel=${CHK_FUZZ_PARALLEL:-2}
status=0
for ((i = 0; i < ${#lists[@]}; i += parallel)); do
  batch=("${lists[@]:i:parallel}")
  for list in "${batch[@]}"; do run_target "$list" & done
  wait
  for list in "${batch[@]}"; do report_target "$list"; done
done
exit "$status"
