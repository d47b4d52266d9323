#!/usr/bin/env bash
# HAProxy with chk-gate's agent against HAProxy alone, a bench agent that only
# ACKs, and a Lua action asking the gate's forward-auth endpoint (see
# bench/haproxy_bench.py), and nginx alone and in front of the gate
# (auth_request). Builds the Release tree, copies every binary under
# test into one fresh directory (one just written by the linker runs measurably
# slower than a plain copy), and runs the rounds. By hand; CI does not.
#
#   bash bench/haproxy_bench.sh [haproxy_bench.py options]
#
# Environment: BENCH_BUILD_DIR (default build/bench), CMAKE_BUILD_PARALLEL_LEVEL
# (build jobs, 4 when unset).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD_DIR:-build/bench}
echo "== build ($build, Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCHK_BENCHMARKS=ON -DCHK_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" \
  --target chk-gate chk-stubd exchange_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir "$bin"
cp "$build/cmd/chk-gate/chk-gate" "$build/internal/testing/chk-stubd" \
  "$build/client/exchange_bench" "$bin/"
for prog in haproxy nginx wrk; do
  command -v "$prog" >/dev/null || { echo "haproxy_bench: $prog is not installed" >&2; exit 1; }
done
cp "$(command -v haproxy)" "$(command -v nginx)" "$(command -v wrk)" "$bin/"

python3 bench/haproxy_bench.py --bin "$bin" "$@"
