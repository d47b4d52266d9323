#!/usr/bin/env bash
# End-to-end benchmark of one query, whole processes:
#   chk          chk -s SOCK 1.2.3.4
#   refclient    the same job with raw system calls only: no C library, static
#   noop         fork + exec of a static program that only exits
# against the stub daemon in its fast mode on a temporary socket, the daemon
# pinned to one CPU and the clients to another. Wall times come from hyperfine
# in several interleaved rounds (medians over all runs); then the deterministic
# figures of one chk query: instructions (callgrind), system calls (strace),
# resident memory at exit. The last line prints the ratios.
#
#   scripts/bench.sh [--quick]
#
# Environment: BENCH_BUILD_DIR (default build/bench), BENCH_ROUNDS, BENCH_RUNS
# (per command and round), BENCH_CLIENT_CPU, BENCH_DAEMON_CPU.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${BENCH_ROUNDS:-30}
runs=${BENCH_RUNS:-100}
if [ "${1:-}" = "--quick" ]; then
  rounds=${BENCH_ROUNDS:-6}
  runs=${BENCH_RUNS:-50}
fi
build=${BENCH_BUILD_DIR:-build/bench}

bash scripts/setup.sh

echo "== build ($build, Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCHK_BENCHMARKS=ON -DCHK_BUILD_TESTS=OFF \
  >/dev/null
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake --build "$build" -j "$jobs" --target chk chk-stubd refclient noop peakrss >/dev/null

chk=$build/cmd/chk/chk
stubd=$build/internal/testing/chk-stubd
refclient=$build/bench/refclient
noop=$build/bench/noop
peakrss=$build/bench/peakrss

# Two different CPUs: the last one for the daemon, the one before it for the clients.
ncpu=$(nproc)
if [ "$ncpu" -ge 2 ]; then
  daemon_cpu=${BENCH_DAEMON_CPU:-$((ncpu - 1))}
  client_cpu=${BENCH_CLIENT_CPU:-$((ncpu - 2))}
else
  daemon_cpu=${BENCH_DAEMON_CPU:-0}
  client_cpu=${BENCH_CLIENT_CPU:-0}
fi

work=$(mktemp -d)
stub_pid=
cleanup() {
  if [ -n "$stub_pid" ]; then
    kill "$stub_pid" 2>/dev/null || true
    wait "$stub_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

sock=$work/stub.sock
taskset -c "$daemon_cpu" "$stubd" -s "$sock" --fast -v 1.2.3.4=DENY 2>"$work/stubd.log" &
stub_pid=$!
for _ in $(seq 100); do
  [ -S "$sock" ] && break
  sleep 0.05
done
if [ ! -S "$sock" ]; then
  echo "bench: the stub daemon did not come up" >&2
  cat "$work/stubd.log" >&2
  exit 1
fi

# Each client must give the verdict before anything is timed.
check() {
  local name=$1 status=0 out
  shift
  out=$("$@") || status=$?
  if [ "$out" != "DENY" ] || [ "$status" -ne 2 ]; then
    echo "bench: $name answered '$out' with status $status, want DENY and 2" >&2
    exit 1
  fi
}
check chk "$chk" -s "$sock" 1.2.3.4
check refclient "$refclient" "$sock" 1.2.3.4
file "$chk" | grep -q 'statically linked' && linkage=static || linkage=dynamic
echo "chk: $linkage, $(stat -c %s "$chk") bytes"

echo "== wall time: $rounds interleaved rounds of $runs runs each (clients on CPU $client_cpu, daemon on CPU $daemon_cpu)"
# Short rounds, the order reversed every other round: the machine's speed drifts,
# and hyperfine runs all of one command before the next.
for r in $(seq "$rounds"); do
  cmds=(-n chk "$chk -s $sock 1.2.3.4" -n refclient "$refclient $sock 1.2.3.4" -n noop "$noop")
  if [ $((r % 2)) -eq 0 ]; then
    cmds=(-n noop "$noop" -n refclient "$refclient $sock 1.2.3.4" -n chk "$chk -s $sock 1.2.3.4")
  fi
  taskset -c "$client_cpu" hyperfine -N -i --style none --warmup 10 --runs "$runs" \
    --export-json "$work/round$r.json" "${cmds[@]}" >/dev/null 2>&1
done
python3 - "$work" >"$work/wall.txt" <<'EOF'
import glob, json, statistics, sys
times = {}
for f in sorted(glob.glob(sys.argv[1] + "/round*.json")):
    for res in json.load(open(f))["results"]:
        times.setdefault(res["command"], []).extend(res["times"])
for name in ("chk", "refclient", "noop"):
    t = times[name]
    q = statistics.quantiles(t, n=20)
    print(f"{name} {statistics.median(t) * 1e6:.1f} {q[0] * 1e6:.1f} {q[-1] * 1e6:.1f} {len(t)}")
EOF
printf '%-10s %12s %12s %12s %7s\n' command "median µs" "p5 µs" "p95 µs" runs
while read -r name med p5 p95 n; do
  printf '%-10s %12s %12s %12s %7s\n' "$name" "$med" "$p5" "$p95" "$n"
done <"$work/wall.txt"
median() { awk -v n="$1" '$1 == n { print $2 }' "$work/wall.txt"; }
t_chk=$(median chk)
t_ref=$(median refclient)
t_noop=$(median noop)

echo "== instructions (valgrind --tool=callgrind, total Ir)"
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.$1" "${@:2}" >/dev/null 2>"$work/cg.$1.log" || true
  awk '/Collected :/ { print $NF }' "$work/cg.$1.log"
}
ir_chk=$(instructions chk "$chk" -s "$sock" 1.2.3.4)
ir_ref=$(instructions refclient "$refclient" "$sock" 1.2.3.4)
ir_noop=$(instructions noop "$noop")
printf '%-10s %10s\n' chk "$ir_chk" refclient "$ir_ref" noop "$ir_noop"
# Half of a static binary's start-up is the C library matching every environment
# variable against its tunables, so the count grows with the environment.
ir_chk_noenv=$({ env -i "$(command -v valgrind)" --tool=callgrind --callgrind-out-file=/dev/null \
  "$chk" -s "$sock" 1.2.3.4 2>&1 >/dev/null || true; } | awk '/Collected :/ { print $NF }')
echo "chk with an empty environment: $ir_chk_noenv (here: $(env | wc -l) variables)"
echo "(inclusive per function: callgrind_annotate --inclusive=yes $work/cg.chk, kept only for this run)"

echo "== system calls of one chk query (strace -f)"
strace -f -o "$work/strace.list" "$chk" -s "$sock" 1.2.3.4 >/dev/null || true
sed 's/^[0-9]* *//' "$work/strace.list"
strace -f -c -o "$work/strace.count" "$chk" -s "$sock" 1.2.3.4 >/dev/null || true
cat "$work/strace.count"
sc_chk=$(awk '$NF == "total" { print $4 }' "$work/strace.count")
strace -f -c -o "$work/strace.ref" "$refclient" "$sock" 1.2.3.4 >/dev/null || true
sc_ref=$(awk '$NF == "total" { print $4 }' "$work/strace.ref")

echo "== resident memory at exit (page-table walk; bench/peakrss.c)"
rss() { "$peakrss" "$@" 2>&1 >/dev/null | sed -n 's/.*rss_kib=\([0-9]*\).*/\1/p'; }
rss_chk=$(rss "$chk" -s "$sock" 1.2.3.4)
rss_ref=$(rss "$refclient" "$sock" 1.2.3.4)
rss_noop=$(rss "$noop")
printf '%-10s %6s KiB\n' chk "$rss_chk" refclient "$rss_ref" noop "$rss_noop"
if [ -x /usr/bin/time ]; then
  # For comparison only: GNU time's figure includes its own forked child's pages.
  gt() { { /usr/bin/time -f %M "$@" 2>&1 >/dev/null || true; } | tail -1; }
  echo "(GNU time max RSS, which counts its own fork's pages too: chk $(gt "$chk" -s "$sock" 1.2.3.4) KiB, noop $(gt "$noop") KiB)"
fi

python3 - "$t_chk" "$t_ref" "$t_noop" "$ir_chk" "$sc_chk" "$rss_chk" "$linkage" <<'EOF'
import sys
chk, ref, noop = map(float, sys.argv[1:4])
ir, sc, rss, linkage = sys.argv[4:8]
print(f"ratios: chk/refclient {chk / ref:.2f}x, chk/noop {chk / noop:.2f}x, refclient/noop "
      f"{ref / noop:.2f}x (medians {chk:.0f}/{ref:.0f}/{noop:.0f} µs); chk ({linkage}): "
      f"{ir} instructions, {sc} system calls, {rss} KiB resident at exit")
EOF
