#!/usr/bin/env bash
# chk-gate behind the real web servers, side by side with the ceiling of each:
#   nginx-204    nginx auth_request to a location that answers 204 itself
#   nginx-gate   the same configuration, the auth location proxied to chk-gate
#   caddy-204    Caddy forward_auth to a tiny 204 endpoint (nginx on a Unix socket)
#   caddy-gate   Caddy forward_auth to chk-gate
# chk-gate asks the stub daemon (one epoll loop, --fast). wrk drives 64
# keep-alive connections; the web server, wrk and the gate with its daemon (and
# the 204 endpoint) run on three disjoint CPU sets, the same for every
# configuration, which are interleaved in one run. Then the gate's own cost per
# request above one library exchange (callgrind instructions, CPU time). The
# last line prints the ratios.
#
#   bash bench/gate_bench.sh [--quick]
#
# Environment: BENCH_BUILD_DIR (default build/bench), GATE_BENCH_WEB_CPUS (0-1),
# GATE_BENCH_WRK_CPUS (2-3), GATE_BENCH_GATE_CPUS (4-7), GATE_BENCH_THREADS (gate
# loops, 2), GATE_BENCH_ROUNDS (3), GATE_BENCH_SECONDS (10 per run),
# CMAKE_BUILD_PARALLEL_LEVEL (build jobs, 4 when unset).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD_DIR:-build/bench}
bash scripts/setup.sh build bench

echo "== build ($build, Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCHK_BENCHMARKS=ON -DCHK_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" \
  --target chk-gate chk-stubd exchange_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every binary under test runs from a copy in one fresh directory (one just
# written by the linker runs measurably slower than a plain copy).
bin=$work/bin
mkdir "$bin"
cp "$build/cmd/chk-gate/chk-gate" "$build/internal/testing/chk-stubd" \
  "$build/client/exchange_bench" "$bin/"
for prog in nginx caddy wrk valgrind; do
  command -v "$prog" >/dev/null || { echo "gate_bench: $prog is not installed" >&2; exit 1; }
done
cp "$(command -v nginx)" "$(command -v caddy)" "$(command -v wrk)" "$bin/"

python3 bench/gate_bench.py --bin "$bin" --work "$work" \
  --snippets cmd/chk-gate/snippets "$@"
