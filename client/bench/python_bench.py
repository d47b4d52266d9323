"""The Python module's checks per second against one daemon, several ways:

  threads:N   N threads calling the blocking check() in a loop
  async:K     K coroutines on one asyncio loop, each awaiting check_async() in a loop
              (K exchanges in flight)
  c           the C call (exchange_bench --mode=c: chk_exchange_run, one request and
              exchange object reused) on one thread, for the floor the module is held to

Every measurement runs in a fresh process, for a fixed time after a warm-up; the ways
(and the variants of the module, when comparing builds) are run in interleaved rounds,
the order reversed every other round, and the medians over rounds reported. Every
answer is checked (the daemon answers DENY for 1.2.3.4); a failed or wrong check
while measuring is counted, and any makes the run fail.

  python_bench.py --socket SOCK [--c-bench EXCHANGE_BENCH] [--variant NAME=DIR]...
                  [--ways threads:1,threads:16,async:100,async:5000,c]
                  [--rounds R] [--seconds S]

A variant's DIR holds chk_client.py with libchk_client.so.0 beside it (the module
finds it there); without --variant, the chk_client that the interpreter imports.
scripts/bench.sh runs it against chk-stubd --fast --loop; the last line gives the
ratios that the module is held to: 16 threads / 1 thread, async 5000 / async 100,
and 1 thread / the C call.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

IP = "1.2.3.4"
DENY = 2


def worker(way: str, socket: str, seconds: float, warmup: float) -> None:
    import chk_client

    kind, _, n = way.partition(":")
    n = int(n)
    counts = [0] * n
    errors = [0] * n
    stop = False

    if kind == "threads":
        import threading

        def run(i):
            check = chk_client.check
            while not stop:
                try:
                    if check(IP, socket=socket).action != DENY:
                        errors[i] += 1
                    else:
                        counts[i] += 1
                except chk_client.Error:
                    errors[i] += 1

        threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        time.sleep(warmup)
        c0, e0, t0 = sum(counts), sum(errors), time.perf_counter()
        time.sleep(seconds)
        c1, e1, t1 = sum(counts), sum(errors), time.perf_counter()
        stop = True
        for t in threads:
            t.join()
    elif kind == "async":
        import asyncio

        async def run(i):
            check = chk_client.check_async
            while not stop:
                try:
                    if (await check(IP, socket=socket)).action != DENY:
                        errors[i] += 1
                    else:
                        counts[i] += 1
                except chk_client.Error:
                    errors[i] += 1

        async def main():
            nonlocal stop
            tasks = [asyncio.ensure_future(run(i)) for i in range(n)]
            await asyncio.sleep(warmup)
            c0, e0, t0 = sum(counts), sum(errors), time.perf_counter()
            await asyncio.sleep(seconds)
            c1, e1, t1 = sum(counts), sum(errors), time.perf_counter()
            stop = True
            await asyncio.gather(*tasks)
            return c0, e0, t0, c1, e1, t1

        c0, e0, t0, c1, e1, t1 = asyncio.run(main())
    else:
        raise SystemExit(f"python_bench: unknown way {way!r}")
    # Failures while the K exchanges first connect (a listen queue overrun by
    # thousands at once) are part of the warm-up; any while measuring count.
    print(f"{(c1 - c0) / (t1 - t0):.1f} {e1 - e0}")


def measure_c(c_bench: str, socket: str, seconds: float) -> tuple:
    # Count the calls that take about `seconds`, from a short calibration run.
    env = dict(os.environ, CHK_BENCH_SOCKET=socket)

    def timed(n):
        t0 = time.perf_counter()
        subprocess.run([c_bench, f"--count={n}", "--mode=c"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        return time.perf_counter() - t0

    n = 2000
    rate = n / timed(n)
    n = max(2000, int(rate * seconds))
    return n / timed(n), 0


def measure(variant_dir, way, socket, seconds, warmup, c_bench) -> tuple:
    if way == "c":
        return measure_c(c_bench, socket, seconds)
    env = dict(os.environ)
    if variant_dir is not None:
        env.pop("CHK_CLIENT_LIBRARY", None)
        env["PYTHONPATH"] = variant_dir
    p = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--worker", way, "--socket", socket,
         "--seconds", str(seconds), "--warmup", str(warmup)],
        env=env, capture_output=True, text=True, check=False)
    if p.returncode != 0:
        raise SystemExit(f"python_bench: {way} failed:\n{p.stderr}")
    rate, errors = p.stdout.split()
    return float(rate), int(errors)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True)
    ap.add_argument("--c-bench")
    ap.add_argument("--variant", action="append", default=[])
    ap.add_argument("--ways", default="threads:1,threads:16,async:100,async:5000,c")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--warmup", type=float, default=0.5)
    ap.add_argument("--worker")
    a = ap.parse_args()
    if a.worker:
        return worker(a.worker, a.socket, a.seconds, a.warmup)

    variants = [tuple(v.split("=", 1)) for v in a.variant] or [("module", None)]
    ways = a.ways.split(",")
    if "c" in ways and not a.c_bench:
        raise SystemExit("python_bench: the way c needs --c-bench")
    # The C call does not depend on the variant: measured once per round.
    runs = [(name, d, w) for name, d in variants for w in ways if w != "c"]
    if "c" in ways:
        runs.append(("C", None, "c"))
    rates = {(name, w): [] for name, _, w in runs}
    failed = 0
    for r in range(a.rounds):
        order = runs if r % 2 == 0 else runs[::-1]
        for name, d, w in order:
            rate, errors = measure(d, w, a.socket, a.seconds, a.warmup, a.c_bench)
            rates[(name, w)].append(rate)
            failed += errors
            print(f"round {r + 1}: {name:<10} {w:<12} {rate:10.0f} checks/s"
                  + (f"  ({errors} failed)" if errors else ""), flush=True)

    med = {k: statistics.median(v) for k, v in rates.items()}
    print(f"{'variant':<10} {'way':<12} {'median checks/s':>16} {'min':>9} {'max':>9}")
    for (name, w), v in rates.items():
        print(f"{name:<10} {w:<12} {med[(name, w)]:16.0f} {min(v):9.0f} {max(v):9.0f}")
    parts = []
    for name, _ in variants:
        def ratio(x, y, label):
            if (name, x) in med and y in med:
                parts.append(f"{name} {label} {med[(name, x)] / med[y]:.2f}x")
        ratio("threads:16", (name, "threads:1"), "threads16/threads1")
        ratio("async:5000", (name, "async:100"), "async5000/async100")
        ratio("threads:1", ("C", "c"), "threads1/c")
    print("ratios: " + ", ".join(parts))
    if failed:
        raise SystemExit(f"python_bench: {failed} checks failed or answered wrong")


if __name__ == "__main__":
    main()
