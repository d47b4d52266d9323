#!/usr/bin/env bash
# nginx with the chk module, side by side in one run with the same nginx
# (same workers, same CPUs) serving the location unchecked and asking through
# auth_request:
#   static   the location served without any check
#   module   chk on, to the stub daemon
#   auth204  auth_request to a location that answers 204 itself
#   gate     auth_request through chk-gate to the stub daemon
#   cached   chk on with the verdict cache, repeat visitors (1,000 addresses)
#   distinct the same, every request a new visitor (every request a miss)
#   uncached distinct's load (X-Forwarded-For, trusted) without the cache
#   mixed    the cache, nine requests in ten from the repeat visitors
# and, in each round, the CPU time of one raw-syscall exchange: the floor is
# the rate the workers' CPUs give at static's CPU per request plus that
# exchange. The last line prints the ratios. --profile adds system calls per
# request (strace -c -f on the workers) and instructions per request (one
# worker under callgrind).
#
#   bash bench/module_bench.sh [--quick] [--profile]
#
# Environment: BENCH_BUILD_DIR (default build/bench), MODULE_BENCH_WEB_CPUS
# (0-1: one worker per CPU), MODULE_BENCH_WRK_CPUS (2-3), MODULE_BENCH_STUB_CPUS
# (4), MODULE_BENCH_GATE_CPUS (5-8), MODULE_BENCH_GATE_THREADS (3),
# MODULE_BENCH_ROUNDS (5), MODULE_BENCH_SECONDS (8 per run), MODULE_BENCH_CONFIGS
# (static,module,auth204,gate,cached,distinct,uncached,mixed),
# MODULE_BENCH_CACHE_ZONE (the cache's zone size, 16m: one that fits the CPUs'
# caches shows what the zone's memory costs a miss), CMAKE_BUILD_PARALLEL_LEVEL
# (build jobs, 4).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD_DIR:-build/bench}
bash scripts/setup.sh build bench

echo "== build ($build, Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCHK_BENCHMARKS=ON -DCHK_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" \
  --target chk-gate chk-stubd exchange_bench ngx_http_chk_module >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every binary under test runs from a copy in one fresh directory (one just
# written by the linker runs measurably slower than a plain copy).
bin=$work/bin
mkdir "$bin"
cp "$build/cmd/chk-gate/chk-gate" "$build/internal/testing/chk-stubd" \
  "$build/client/exchange_bench" "$build/ngx_http_chk_module/ngx_http_chk_module.so" "$bin/"
for prog in nginx wrk valgrind strace; do
  command -v "$prog" >/dev/null || { echo "module_bench: $prog is not installed" >&2; exit 1; }
done
cp "$(command -v nginx)" "$(command -v wrk)" "$bin/"

python3 bench/module_bench.py --bin "$bin" --work "$work" \
  --snippets cmd/chk-gate/snippets "$@"
