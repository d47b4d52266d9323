#!/usr/bin/env bash
# End-to-end benchmark of one query, whole processes:
#   chk          chk -s SOCK 1.2.3.4
#   cclient      the same exchange in plain C on glibc, static (bench/cclient):
#                the floor of any program on the C library
#   refclient    the same exchange with raw system calls only: no C library, static
#   noop         fork + exec of a static program that only exits
# then one exchange in process (client/bench/exchange_bench): raw system calls,
# the C++ call, the C call and a chk process per exchange, and 64 exchanges in
# flight on one thread through the C interface beside a raw epoll loop;
# then the Python module (client/bench/python_bench.py): one thread, 16 threads,
# asyncio with 100 and 5,000 in flight, beside the C call.
# against the stub daemon in its fast mode on a temporary socket, the daemon
# pinned to one CPU and the clients to another. Every binary is first copied
# into one fresh directory, so that all run from files of the same kind (one
# just written by the linker runs measurably slower than a plain copy). Wall
# times come from hyperfine in several interleaved rounds (medians over all
# runs); then the deterministic figures of each program: instructions
# (callgrind), system calls (strace), resident memory at exit. The last line
# prints the ratios.
#
#   scripts/bench.sh [--quick]
#
# Environment: BENCH_BUILD_DIR (default build/bench), BENCH_ROUNDS, BENCH_RUNS
# (per command and round), BENCH_CLIENT_CPU, BENCH_DAEMON_CPU, CMAKE_BUILD_PARALLEL_LEVEL
# (build jobs; $(nproc), at most 8, when unset).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${BENCH_ROUNDS:-30}
runs=${BENCH_RUNS:-100}
if [ "${1:-}" = "--quick" ]; then
  rounds=${BENCH_ROUNDS:-6}
  runs=${BENCH_RUNS:-50}
fi
build=${BENCH_BUILD_DIR:-build/bench}

bash scripts/setup.sh build bench

# What is built, and where each binary is in the build tree.
declare -A built=(
  [chk]=cmd/chk/chk
  [chk-stubd]=internal/testing/chk-stubd
  [cclient]=bench/cclient
  [refclient]=bench/refclient
  [noop]=bench/noop
  [peakrss]=bench/peakrss
  [exchange_bench]=client/exchange_bench
  [libchk_client.so.0]=client/libchk_client.so.0
)

echo "== build ($build, Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCHK_BENCHMARKS=ON -DCHK_BUILD_TESTS=OFF \
  >/dev/null
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-}
if [ -z "$jobs" ]; then
  jobs=$(nproc)
  [ "$jobs" -gt 8 ] && jobs=8
fi
targets=("${!built[@]}")
targets=("${targets[@]/libchk_client.so.0/chk_client_shared}")
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null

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

# Everything runs from copies in one fresh directory.
bin=$work/bin
mkdir "$bin"
for name in "${!built[@]}"; do
  cp "$build/${built[$name]}" "$bin/$name"
done
# The Python module beside its library, where it looks first (no
# CHK_CLIENT_LIBRARY in the benchmark's environment).
cp client/python/chk_client.py "$bin/"
sock=$work/stub.sock

# The programs timed, in this order: name, whether it must print the verdict
# (DENY, status 2), and its command line. chk comes first; every ratio of the
# last line is of one program to another one of this list. To time another
# program, add it to `built` above and give it a line here.
programs=(
  "chk|verdict|$bin/chk -s $sock 1.2.3.4"
  "cclient|verdict|$bin/cclient $sock 1.2.3.4"
  "refclient|verdict|$bin/refclient $sock 1.2.3.4"
  "noop|-|$bin/noop"
)
names=()
declare -A cmd verdict
for p in "${programs[@]}"; do
  IFS='|' read -r name v c <<<"$p"
  names+=("$name")
  cmd[$name]=$c
  verdict[$name]=$v
done

# Two different CPUs: the last one for the daemon, the one before it for the clients.
ncpu=$(nproc)
if [ "$ncpu" -ge 2 ]; then
  daemon_cpu=${BENCH_DAEMON_CPU:-$((ncpu - 1))}
  client_cpu=${BENCH_CLIENT_CPU:-$((ncpu - 2))}
else
  daemon_cpu=${BENCH_DAEMON_CPU:-0}
  client_cpu=${BENCH_CLIENT_CPU:-0}
fi

# --loop: one thread serves every connection, so that the daemon is not what an
# in-process exchange waits for.
taskset -c "$daemon_cpu" "$bin/chk-stubd" -s "$sock" --fast --loop -v 1.2.3.4=DENY \
  2>"$work/stubd.log" &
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
# The command lines are split into words on purpose (no word holds a space).
for name in "${names[@]}"; do
  # shellcheck disable=SC2086
  if [ "${verdict[$name]}" = verdict ]; then check "$name" ${cmd[$name]}; fi
done
chk=$bin/chk
case $(file "$chk") in *'statically linked'*) linkage=static ;; *) linkage=dynamic ;; esac
echo "chk: $linkage, $(stat -c %s "$chk") bytes"

echo "== wall time: $rounds interleaved rounds of $runs runs each (clients on CPU $client_cpu, daemon on CPU $daemon_cpu)"
# Short rounds, the order reversed every other round: the machine's speed drifts,
# and hyperfine runs all of one command before the next.
for r in $(seq "$rounds"); do
  order=("${names[@]}")
  if [ $((r % 2)) -eq 0 ]; then
    order=()
    for ((i = ${#names[@]} - 1; i >= 0; i--)); do order+=("${names[$i]}"); done
  fi
  cmds=()
  for name in "${order[@]}"; do cmds+=(-n "$name" "${cmd[$name]}"); done
  taskset -c "$client_cpu" hyperfine -N -i --style none --warmup 10 --runs "$runs" \
    --export-json "$work/round$r.json" "${cmds[@]}" >/dev/null 2>&1
done
python3 - "$work" "${names[@]}" >"$work/wall.txt" <<'EOF2'
import glob, json, statistics, sys
times = {}
for f in sorted(glob.glob(sys.argv[1] + "/round*.json")):
    for res in json.load(open(f))["results"]:
        times.setdefault(res["command"], []).extend(res["times"])
for name in sys.argv[2:]:
    t = times[name]
    q = statistics.quantiles(t, n=20)
    print(f"{name} {statistics.median(t) * 1e6:.1f} {q[0] * 1e6:.1f} {q[-1] * 1e6:.1f} {len(t)}")
EOF2
printf '%-10s %12s %12s %12s %7s\n' command "median µs" "p5 µs" "p95 µs" runs
while read -r name med p5 p95 n; do
  printf '%-10s %12s %12s %12s %7s\n' "$name" "$med" "$p5" "$p95" "$n"
done <"$work/wall.txt"

echo "== instructions (valgrind --tool=callgrind, total Ir)"
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.$1" "${@:2}" >/dev/null 2>"$work/cg.$1.log" || true
  awk '/Collected :/ { print $NF }' "$work/cg.$1.log"
}
declare -A ir
for name in "${names[@]}"; do
  # shellcheck disable=SC2086
  ir[$name]=$(instructions "$name" ${cmd[$name]})
  printf '%-10s %10s\n' "$name" "${ir[$name]}"
done
# Half of a static binary's start-up is the C library matching every environment
# variable against its tunables, so the count grows with the environment.
ir_chk_noenv=$({ env -i "$(command -v valgrind)" --tool=callgrind --callgrind-out-file=/dev/null \
  "$chk" -s "$sock" 1.2.3.4 2>&1 >/dev/null || true; } | awk '/Collected :/ { print $NF }')
echo "chk with an empty environment: $ir_chk_noenv (here: $(env | wc -l) variables)"
echo "(inclusive per function: callgrind_annotate --inclusive=yes $work/cg.chk, kept only for this run)"

echo "== system calls of one query (strace -f)"
strace -f -o "$work/strace.list" "$chk" -s "$sock" 1.2.3.4 >/dev/null || true
sed 's/^[0-9]* *//' "$work/strace.list"
strace -f -c -o "$work/strace.count" "$chk" -s "$sock" 1.2.3.4 >/dev/null || true
cat "$work/strace.count"
declare -A sc
for name in "${names[@]}"; do
  [ "${verdict[$name]}" = verdict ] || continue
  # shellcheck disable=SC2086
  strace -f -c -o "$work/strace.$name" ${cmd[$name]} >/dev/null || true
  sc[$name]=$(awk '$NF == "total" { print $4 }' "$work/strace.$name")
  printf '%-10s %4s system calls\n' "$name" "${sc[$name]}"
done

echo "== resident memory at exit (page-table walk; bench/peakrss.c)"
rss() { "$bin/peakrss" "$@" 2>&1 >/dev/null | sed -n 's/.*rss_kib=\([0-9]*\).*/\1/p'; }
declare -A kib
for name in "${names[@]}"; do
  # shellcheck disable=SC2086
  kib[$name]=$(rss ${cmd[$name]})
  printf '%-10s %6s KiB\n' "$name" "${kib[$name]}"
done
if [ -x /usr/bin/time ]; then
  # For comparison only: GNU time's figure includes its own forked child's pages.
  gt() { { /usr/bin/time -f %M "$@" 2>&1 >/dev/null || true; } | tail -1; }
  echo "(GNU time max RSS, which counts its own fork's pages too: chk $(gt "$chk" -s "$sock" 1.2.3.4) KiB, noop $(gt "$bin/noop") KiB)"
fi

echo "== in-process exchanges (exchange_bench; clients on CPU $client_cpu, daemon on CPU $daemon_cpu)"
reps=9
min_time=0.3
if [ "${1:-}" = "--quick" ]; then
  reps=3
  min_time=0.1
fi
export CHK_BENCH_SOCKET=$sock CHK_BENCH_CHK=$bin/chk
taskset -c "$client_cpu" "$bin/exchange_bench" --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_min_time="$min_time" --benchmark_out="$work/exchange.json" \
  --benchmark_out_format=json | grep -E '_median|^Run|^---|^Benchmark'
# Instructions and system calls per exchange: N exchanges less none, over N.
per_exchange=2000
: >"$work/exchange.counts"
for mode in raw cxx c loop64 rawloop64; do
  counts=()
  for n in 0 "$per_exchange"; do
    i=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin/exchange_bench" \
      --count="$n" --mode="$mode" 2>&1 >/dev/null | awk '/Collected :/ { print $NF }')
    strace -f -c -o "$work/strace.x" "$bin/exchange_bench" --count="$n" --mode="$mode" >/dev/null
    s=$(awk '$NF == "total" { print $4 }' "$work/strace.x")
    counts+=("$i" "$s")
  done
  echo "$mode ${counts[*]}" >>"$work/exchange.counts"
done
python3 - "$work/exchange.json" "$work/exchange.counts" "$per_exchange" >"$work/exchange.txt" <<'EOF2'
import json, sys
med = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"].split("/")[0].removeprefix("BM_").lower()
    med[name] = b.get("items_per_second") or 1e9 / b["real_time"]  # exchanges per second
n = int(sys.argv[3])
print(f"{'way':<10} {'µs per exchange':>16} {'instructions':>13} {'system calls':>13}")
counts = {}
for line in open(sys.argv[2]):
    mode, i0, s0, i1, s1 = line.split()
    counts[mode] = ((int(i1) - int(i0)) / n, (int(s1) - int(s0)) / n)
for way in ["raw", "cxx", "c", "process", "loop64", "rawloop64"]:
    ins, sc = counts.get(way, (float("nan"), float("nan")))
    print(f"{way:<10} {1e6 / med[way]:>16.1f} {ins:>13.0f} {sc:>13.1f}")
# Ratios of times per exchange: the library to the floor, the process to the library,
# and the event loop's rate to the raw loop's.
t = {k: 1 / v for k, v in med.items()}
print(f"RATIOS cxx/raw {t['cxx'] / t['raw']:.2f}x, c/raw {t['c'] / t['raw']:.2f}x, "
      f"process/cxx {t['process'] / t['cxx']:.1f}x, process/c {t['process'] / t['c']:.1f}x, "
      f"loop64/rawloop64 {med['loop64'] / med['rawloop64']:.2f}x")
EOF2
grep -v '^RATIOS' "$work/exchange.txt"
exchange_ratios=$(sed -n 's/^RATIOS //p' "$work/exchange.txt")

echo "== Python (client/bench/python_bench.py: the module and library from $bin; daemon on CPU $daemon_cpu)"
# The clients' CPUs: up to four beside the daemon's, for the runs with threads.
if [ "$ncpu" -ge 6 ]; then
  python_cpus=$((ncpu - 5))-$((ncpu - 2))
else
  python_cpus=$client_cpu
fi
py_rounds=5
py_seconds=2
if [ "${1:-}" = "--quick" ]; then
  py_rounds=2
  py_seconds=1
fi
env -u CHK_CLIENT_LIBRARY taskset -c "$python_cpus" python3 client/bench/python_bench.py \
  --socket "$sock" --c-bench "$bin/exchange_bench" --variant python="$bin" \
  --rounds "$py_rounds" --seconds "$py_seconds" | grep -v '^round' | tee "$work/python.txt"
python_ratios=$(sed -n 's/^ratios: //p' "$work/python.txt")

# The ratio line: chk to each other program, then each client to the no-op.
python3 - "$work/wall.txt" "${ir[chk]}" "${sc[chk]}" "${kib[chk]}" "$linkage" \
  "$exchange_ratios" "$python_ratios" <<'EOF2'
import sys
med = {}
order = []
for line in open(sys.argv[1]):
    name, m = line.split()[:2]
    med[name] = float(m)
    order.append(name)
ir, sc, rss, linkage, exchange, python = sys.argv[2:8]
first, last = order[0], order[-1]
parts = [f"{first}/{o} {med[first] / med[o]:.2f}x" for o in order[1:]]
parts += [f"{o}/{last} {med[o] / med[last]:.2f}x" for o in order[1:-1]]
medians = "/".join(f"{med[o]:.0f}" for o in order)
print(f"ratios: {', '.join(parts)} (medians {medians} µs, {'/'.join(order)}); chk ({linkage}): "
      f"{ir} instructions, {sc} system calls, {rss} KiB resident at exit; in process: {exchange}; "
      f"{python}")
EOF2
