"""The driver of bench/module_bench.sh (see there): nginx with the chk module
beside the same nginx serving the location unchecked and nginx auth_request
through chk-gate, in interleaved rounds, with the floor of one exchange
measured in each round. The servers, wrk and the CPU readings are
gate_bench.py's."""

import argparse
import http.client
import json
import os
import re
import resource
import subprocess
import sys
import time

from gate_bench import (Bench, SITE, TICK, accepts, children, cpu_ticks, free_port, latency,
                        median, wait_for)

# The address the check requests come from: the stub daemon denies it (and
# 1.2.3.4, exchange_bench's), so a configuration that asks the daemon
# answers it 403 and one that does not, 200.
PROBE = "127.0.0.2"

STATIC = """
    location / { try_files /index.html =404; }
"""
MODULE = """
    chk on;
    location / { try_files /index.html =404; }
"""
# The module with the verdict cache: visitors named by X-Forwarded-For from
# wrk's scripts below, each verdict kept for a minute.
CACHED = """
    chk on;
    chk_trusted_proxies 127.0.0.1;
    chk_cache_ttl_ms 60000;
    chk_cache_stale_age_ms 60000;
    chk_cache_actions PASS DENY;
    location / { try_files /index.html =404; }
"""
# The same visitors' load without the cache: what "distinct" is measured
# against, so that both read X-Forwarded-For.
UNCACHED = """
    chk on;
    chk_trusted_proxies 127.0.0.1;
    location / { try_files /index.html =404; }
"""
# Its size: MODULE_BENCH_CACHE_ZONE (16m).
CACHE_ZONE = "  chk_cache_zone chk %s;" % os.environ.get("MODULE_BENCH_CACHE_ZONE", "16m")
# Repeat visitors: 1,000 addresses in turn, each seen many times within the
# time to live (all but the first 1,000 requests hit).
REPEAT_LUA = """
local n = 0
request = function()
  n = n + 1
  local i = n % 1000
  return wrk.format("GET", "/", {["X-Forwarded-For"] = "10.9." .. math.floor(i / 250) .. "." ..
                                 (i % 250 + 1)})
end
"""
# Distinct visitors: every request a new address (each thread its own range,
# and each run its own: the servers outlive the runs, so a run that began where
# the last did would meet its entries, still fresh, in the cache). A run starts
# 150,000 addresses on for each second, 100 seconds round (past the time to
# live), and makes fewer than that per thread.
DISTINCT_LUA = """
local n, id = 0, 0
local threads = 0
setup = function(thread) threads = threads + 1; thread:set("id", threads) end
init = function() id = wrk.thread:get("id") or 0; n = (os.time() % 100) * 150000 end
request = function()
  n = n + 1
  return wrk.format("GET", "/", {["X-Forwarded-For"] = (10 + id) .. "." ..
                                 math.floor(n / 65536) % 256 .. "." ..
                                 math.floor(n / 256) % 256 .. "." .. n % 256})
end
"""
# A mix: nine requests in ten from the 1,000 repeat visitors (hits), the tenth
# a new visitor (a miss).
MIXED_LUA = """
local n, id = 0, 0
local threads = 0
setup = function(thread) threads = threads + 1; thread:set("id", threads) end
init = function() id = wrk.thread:get("id") or 0; n = (os.time() % 100) * 150000 end
request = function()
  n = n + 1
  local a
  if n % 10 == 0 then
    a = (10 + id) .. "." .. math.floor(n / 65536) % 256 .. "." .. math.floor(n / 256) % 256 ..
        "." .. n % 256
  else
    local i = n % 1000
    a = "10.9." .. math.floor(i / 250) .. "." .. (i % 250 + 1)
  end
  return wrk.format("GET", "/", {["X-Forwarded-For"] = a})
end
"""
# The configurations with the cache, by the load they get.
SCRIPTS = {"cached": REPEAT_LUA, "distinct": DISTINCT_LUA, "uncached": DISTINCT_LUA,
           "mixed": MIXED_LUA}
ZONED = ("cached", "distinct", "mixed")


def cpu_list(cpus):
    out = []
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        out += range(int(lo), int(hi or lo) + 1)
    return out


def cpu_count(cpus):
    return len(cpu_list(cpus))


def get(port, source):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(source, 0))
    try:
        c.request("GET", "/")
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


class ModuleBench(Bench):
    def wrk(self, port, connections, threads, seconds, script=None):
        args = ["taskset", "-c", self.a.wrk_cpus, os.path.join(self.bin, "wrk"),
                "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds, "--latency"]
        if script is not None:
            path = os.path.join(self.work, "wrk-%d.lua" % (list(SCRIPTS.values()).index(script)))
            with open(path, "w") as f:
                f.write(script)
            args += ["-s", path]
        return subprocess.run(args + ["http://127.0.0.1:%d/" % port], capture_output=True,
                              text=True, check=True).stdout

    def exchange_cpu(self, mode, count, parallel):
        """CPU µs of one exchange of exchange_bench's MODE: COUNT exchanges less
        none, from the children's resource usage; with parallel, one process on
        each worker CPU at once, as the workers share the one daemon."""
        env = dict(os.environ, CHK_BENCH_SOCKET=self.stub_sock)
        cpus = self.web_cpu_list[:len(self.web_cpu_list) if parallel else 1]
        times = []
        for n in (0, count):
            procs = [subprocess.Popen(["taskset", "-c", str(cpu),
                                       os.path.join(self.bin, "exchange_bench"),
                                       "--count=%d" % n, "--mode=" + mode], env=env)
                     for cpu in cpus]
            t = 0.0
            for p in procs:
                _, status, ru = os.wait4(p.pid, 0)
                if os.waitstatus_to_exitcode(status) != 0:
                    sys.exit("module_bench: exchange_bench --mode=%s failed" % mode)
                t += ru.ru_utime + ru.ru_stime
            times.append(t)
        return (times[1] - times[0]) / (count * len(cpus)) * 1e6

    def run(self):
        a = self.a
        self.web_cpu_list = a.web_cpu_list
        self.stub = self.start_stub(self.stub_sock, cpus=a.stub_cpus,
                                    extra=["-v", PROBE + "=DENY", "-v", "1.2.3.4=DENY"])
        self.ops = free_port()
        self.gate = self.start_gate("gate", self.gate_sock, self.ops)
        main = "load_module %s;" % os.path.join(self.bin, "ngx_http_chk_module.so")
        http_conf = "  chk_socket %s;" % self.stub_sock
        bodies = {
            "static": STATIC,
            "module": MODULE,
            "auth204": SITE.format(snippet=self.snippet("auth204", True)),
            "gate": SITE.format(snippet=self.snippet("gate", False)),
            "cached": CACHED,
            "distinct": CACHED,
            "uncached": UNCACHED,
            "mixed": CACHED,
        }
        names = [n for n in ("static", "module", "auth204", "gate", "cached", "distinct",
                             "uncached", "mixed") if n in a.configs]
        ports, servers = {}, {}
        for name in names:
            ports[name] = free_port()
            # The module is loaded in every configuration (chk off where it
            # does not check), so that each runs the same nginx.
            zone = "\n" + CACHE_ZONE if name in ZONED else ""
            servers[name] = self.nginx(name, a.web_cpus, a.workers, "127.0.0.1:%d" % ports[name],
                                       bodies[name], main=main, http=http_conf + zone)
        for name in names:
            wait_for(name, lambda: accepts(ports[name]), servers[name])

        # The page for a visitor the daemon lets by; a 403 for the one it denies
        # exactly where the daemon is asked.
        for name in names:
            asks = name in ("module", "gate", "cached", "distinct", "uncached", "mixed")
            for source, want in (("127.0.0.1", 200), (PROBE, 403 if asks else 200)):
                status, body = get(ports[name], source)
                if status != want or (want == 200 and body.strip() != b"allowed"):
                    sys.exit("module_bench: %s answered %s %d %r (want %d)" % (
                        name, source, status, body, want))

        involved = {}
        for name in names:
            involved[name] = [("nginx", p) for p in children(servers[name].pid)]
            if len(involved[name]) != a.workers:
                sys.exit("module_bench: %s has %d workers" % (name, len(involved[name])))
        for name in ("module", "cached", "distinct", "uncached", "mixed"):
            if name in involved:
                involved[name] = involved[name] + [("stub", self.stub.pid)]
        if "gate" in involved:
            involved["gate"] += [("chk-gate", self.gate.pid), ("stub", self.stub.pid)]
        self.workers = {name: [p for k, p in involved[name] if k == "nginx"] for name in names}
        self.ports = ports

        configs = [(n, 64) for n in names] + [(n, 1) for n in names]
        print("== %d rounds of %d s per configuration; nginx on CPUs %s (%d workers), wrk on %s, "
              "stub daemon (one epoll loop) on %s, chk-gate (%d loops) on %s; load %s" % (
                  a.rounds, a.seconds, a.web_cpus, a.workers, a.wrk_cpus, a.stub_cpus,
                  a.threads, a.gate_cpus, " ".join("%.1f" % x for x in os.getloadavg())))
        for name, _ in configs:  # warm-up
            self.wrk(ports[name], 64, 2, 1, SCRIPTS.get(name))
        results = {}
        # raw: the blocking raw exchange, one process; loop: 64 in flight on
        # one raw epoll loop (its registrations too), one process; loops: that
        # loop on every worker CPU at once, the workers' own condition.
        floor = {"raw": [], "loop": [], "loops": []}
        for r in range(a.rounds):
            order = configs if r % 2 == 0 else configs[::-1]
            for name, conns in order:
                before = {pid: cpu_ticks(pid) for _, pid in involved[name]}
                wrk_before = resource.getrusage(resource.RUSAGE_CHILDREN)
                out = self.wrk(ports[name], conns, 2 if conns > 1 else 1, a.seconds,
                               SCRIPTS.get(name))
                wrk_after = resource.getrusage(resource.RUSAGE_CHILDREN)
                after = {pid: cpu_ticks(pid) for _, pid in involved[name]}
                m = re.search(r"(\d+) requests in ([\d.]+)s", out)
                n, secs = int(m.group(1)), float(m.group(2))
                if "Non-2xx" in out or "Socket errors" in out:
                    sys.exit("module_bench: %s: errors in wrk's run:\n%s" % (name, out))
                res = results.setdefault((name, conns), {"rps": [], "p50": [], "p99": [],
                                                         "cpu": {}})
                res["rps"].append(n / secs)
                res["p50"].append(latency(out, "50%"))
                res["p99"].append(latency(out, "99%"))
                ticks = {}
                for kind, pid in involved[name]:
                    ticks[kind] = ticks.get(kind, 0) + after[pid] - before[pid]
                for kind, t in ticks.items():
                    res["cpu"].setdefault(kind, []).append(t / TICK / n * 1e6)
                w = (wrk_after.ru_utime + wrk_after.ru_stime -
                     wrk_before.ru_utime - wrk_before.ru_stime)
                res["cpu"].setdefault("wrk", []).append(w / n * 1e6)
                print("round %d %-8s c=%-2d %8.0f requests/s  p50 %7.0f µs  p99 %7.0f µs  %s" % (
                    r + 1, name, conns, n / secs, res["p50"][-1], res["p99"][-1], "  ".join(
                        "%s %.1f µs" % (k, v[-1]) for k, v in res["cpu"].items())))
            # The floor's exchange, in the same round.
            floor["raw"].append(self.exchange_cpu("raw", a.exchanges, False))
            floor["loop"].append(self.exchange_cpu("rawloop64", a.exchanges, False))
            floor["loops"].append(self.exchange_cpu("rawloop64", a.exchanges, True))
            print("round %d exchange CPU: raw %.1f µs, raw epoll loop %.1f µs, %d loops at once "
                  "%.1f µs" % (r + 1, floor["raw"][-1], floor["loop"][-1], a.workers,
                               floor["loops"][-1]))
        return results, floor


def syscalls(b, name, seconds):
    """strace -c -f on the configuration's workers over one wrk run at 64
    connections: system calls per request, by name."""
    out = os.path.join(b.work, "strace-%s.txt" % name)
    st = subprocess.Popen(["strace", "-c", "-f", "-o", out] +
                          sum((["-p", str(p)] for p in b.workers[name]), []),
                          stderr=subprocess.DEVNULL)
    time.sleep(1)  # strace attaches to every thread first
    text = b.wrk(b.ports[name], 64, 2, seconds)
    st.send_signal(2)
    st.wait()
    n = int(re.search(r"(\d+) requests in", text).group(1))
    calls = {}
    with open(out) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
            if m and m.group(2) != "total":
                calls[m.group(2)] = int(m.group(1)) / n
    return n, calls


def callgrind(b, name, body, main, http_conf):
    """Instructions per request in one worker (master_process off, under
    callgrind): two loads, the difference of instructions over the difference
    of requests, so that start-up and exit cancel."""
    irs = []
    for k, seconds in enumerate((1, 4)):
        prefix = "cg-%s%d" % (name, k)
        port = free_port()
        out = os.path.join(b.work, prefix + ".out")
        ng = b.nginx(prefix, str(b.a.web_cpu_list[0]), 1,
                     "127.0.0.1:%d" % port, body, main=main + "\nmaster_process off;",
                     http=http_conf,
                     wrapper=("valgrind", "--tool=callgrind", "--callgrind-out-file=" + out))
        wait_for(prefix, lambda: accepts(port), ng)
        text = b.wrk(port, 8, 1, seconds)
        n = int(re.search(r"(\d+) requests in", text).group(1))
        ng.terminate()
        # Under valgrind the signal does not end nginx's wait for events: a
        # connection does.
        while ng.poll() is None:
            accepts(port)
            time.sleep(0.1)
        with open(out) as f:
            total = next(int(line.split()[1]) for line in f if line.startswith("summary:"))
        irs.append((n, total))
    (n0, i0), (n1, i1) = irs
    return (i1 - i0) / (n1 - n0)


def report(a, results, floor, extra):
    print("== medians (CPU µs per request: utime+stime from /proc over the requests wrk counted)")
    kinds = ["nginx", "chk-gate", "stub", "wrk"]
    print("%-8s %3s %10s %8s %8s  %s" % ("config", "c", "req/s", "p50 µs", "p99 µs",
                                         "  ".join("%8s" % k for k in kinds)))
    med = {}
    for (name, conns), res in results.items():
        m = {k: median(res[k]) for k in ("rps", "p50", "p99")}
        m["cpu"] = {k: median(v) for k, v in res["cpu"].items()}
        med[(name, conns)] = m
        print("%-8s %3d %10.0f %8.0f %8.0f  %s" % (
            name, conns, m["rps"], m["p50"], m["p99"],
            "  ".join("%8s" % ("%.1f" % m["cpu"][k] if k in m["cpu"] else "-") for k in kinds)))
    print("CPUs busy (CPU per request x requests/s):")
    for (name, conns), m in med.items():
        print("  %-8s c=%-2d %s" % (name, conns, "  ".join(
            "%s %.2f" % (k, m["cpu"][k] * m["rps"] / 1e6) for k in kinds if k in m["cpu"])))
    ncpu = cpu_count(a.web_cpus)
    rounds = range(a.rounds)
    st = results[("static", 64)]
    mo = results[("module", 64)]
    ex = floor["loops"]
    # The floor each round predicts for the workers' CPUs, and the same with
    # the CPU share static really got in that round (the machine is shared).
    fl = [ncpu * 1e6 / (st["cpu"]["nginx"][r] + ex[r]) for r in rounds]
    fl_got = [st["rps"][r] * st["cpu"]["nginx"][r] / (st["cpu"]["nginx"][r] + ex[r])
              for r in rounds]
    print("exchange CPU per exchange (median): raw %.1f µs, raw epoll loop %.1f µs, %d loops "
          "at once %.1f µs; floor (%d CPUs / (static %.1f µs + %.1f µs)) %.0f requests/s; with "
          "static's CPU share %.0f requests/s" % (
              median(floor["raw"]), median(floor["loop"]), ncpu, median(ex), ncpu,
                               median(st["cpu"]["nginx"]), median(ex), median(fl),
                               median(fl_got)))

    def ratio(xs, ys):
        rs = [x / y for x, y in zip(xs, ys)]
        return median(rs), rs

    pairs = [("module/floor", mo["rps"], fl),
             ("module/floor at static's CPU share", mo["rps"], fl_got),
             ("module/static", mo["rps"], st["rps"])]
    for other in ("gate", "auth204"):
        if (other, 64) in results:
            pairs.append(("module/" + other, mo["rps"], results[(other, 64)]["rps"]))
    # The cache: repeat visitors against static (goal >= 0.9x), every request a
    # miss against the module without it (goal >= 0.97x).
    if ("cached", 64) in results:
        pairs.append(("cached repeat/static", results[("cached", 64)]["rps"], st["rps"]))
    if ("distinct", 64) in results:
        pairs.append(("cached distinct/module", results[("distinct", 64)]["rps"], mo["rps"]))
        if ("uncached", 64) in results:
            pairs.append(("cached distinct/uncached (the same load)",
                          results[("distinct", 64)]["rps"], results[("uncached", 64)]["rps"]))
    if ("mixed", 64) in results:
        pairs.append(("cached 90% hits/static", results[("mixed", 64)]["rps"], st["rps"]))
        pairs.append(("cached 90% hits/module", results[("mixed", 64)]["rps"], mo["rps"]))
    line = []
    for label, xs, ys in pairs:
        v, rs = ratio(xs, ys)
        line.append("%s %.2fx (%s)" % (label, v, " ".join("%.2f" % x for x in rs)))
    for c in (64, 1):
        if ("module", c) in med:
            line.append("added by the module c=%d: p50 %+.0f µs p99 %+.0f µs" % (
                c, med[("module", c)]["p50"] - med[("static", c)]["p50"],
                med[("module", c)]["p99"] - med[("static", c)]["p99"]))
    for name in ("cached", "distinct", "mixed"):
        if (name, 64) in med and "stub" in med[(name, 64)]["cpu"]:
            line.append("daemon CPU per request %s/module %.2fx" % (
                name, med[(name, 64)]["cpu"]["stub"] / med[("module", 64)]["cpu"]["stub"]))
    for k, v in extra.items():
        line.append("%s %s" % (k, v))
    print("ratios (medians of the rounds' ratios; goal module/floor >= 0.9x): " + "; ".join(line))
    print(json.dumps({"%s/c%d" % k: v for k, v in med.items()}), file=sys.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--snippets", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--profile", action="store_true",
                    help="also strace -c the workers and count instructions under callgrind")
    args = ap.parse_args()
    env = os.environ.get
    args.web_cpus = env("MODULE_BENCH_WEB_CPUS", "0-1")
    args.wrk_cpus = env("MODULE_BENCH_WRK_CPUS", "2-3")
    args.stub_cpus = env("MODULE_BENCH_STUB_CPUS", "4")
    args.gate_cpus = env("MODULE_BENCH_GATE_CPUS", "5-8")
    args.workers = cpu_count(args.web_cpus)
    args.web_cpu_list = cpu_list(args.web_cpus)
    args.web_workers = args.workers
    args.threads = int(env("MODULE_BENCH_GATE_THREADS", "3"))
    args.rounds = int(env("MODULE_BENCH_ROUNDS", "2" if args.quick else "5"))
    args.seconds = int(env("MODULE_BENCH_SECONDS", "3" if args.quick else "8"))
    args.exchanges = 20000 if args.quick else 100000
    args.configs = env("MODULE_BENCH_CONFIGS",
                       "static,module,auth204,gate,cached,distinct,uncached,mixed").split(",")
    if not {"static", "module"} <= set(args.configs):
        sys.exit("module_bench: static and module are always run")
    b = ModuleBench(args)
    extra = {}
    try:
        results, floor = b.run()
        if args.profile:
            for name in ("static", "module"):
                n, calls = syscalls(b, name, 3)
                extra["syscalls/request %s" % name] = "%.2f (%s)" % (
                    sum(calls.values()), " ".join(
                        "%s %.2f" % (k, v) for k, v in sorted(calls.items(),
                                                              key=lambda kv: -kv[1])
                        if v >= 0.01))
            main_conf = "load_module %s;" % os.path.join(b.bin, "ngx_http_chk_module.so")
            http_conf = "  chk_socket %s;" % b.stub_sock
            ir = {name: callgrind(b, name, body, main_conf, http_conf)
                  for name, body in (("static", STATIC), ("module", MODULE))}
            extra["instructions/request (one worker, callgrind)"] = \
                "static %.0f module %.0f: the module's %.0f" % (
                    ir["static"], ir["module"], ir["module"] - ir["static"])
    finally:
        b.stop_all()
    report(args, results, floor, extra)


if __name__ == "__main__":
    main()
