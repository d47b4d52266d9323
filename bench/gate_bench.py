"""The driver of bench/gate_bench.sh (see there): starts the servers from the
copies in --bin, checks each configuration's answer, runs the interleaved
rounds of wrk, reads every process's CPU time from /proc, and counts the
gate's instructions per request under callgrind."""

import argparse
import json
import os
import pwd
import re
import resource
import signal
import socket
import subprocess
import sys
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")
DEADLINE = 30.0

NGINX_CONF = """
{main}
# The workers run as whoever runs the bench, to reach its private directory.
user {user};
worker_processes {workers};
error_log {prefix}/error.log warn;
pid {prefix}/nginx.pid;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/tmp;
  proxy_temp_path {prefix}/tmp;
  fastcgi_temp_path {prefix}/tmp;
  uwsgi_temp_path {prefix}/tmp;
  scgi_temp_path {prefix}/tmp;
  keepalive_requests 1000000;
{http}
  # 64 idle connections to the gate per worker: one per wrk connection, so that
  # no request waits for a connection to be made.
  upstream chk_gate {{ server unix:{gate_sock}; keepalive 64; }}
  server {{
    listen {listen};
    root {html};
{body}
  }}
}}
"""
SITE = """
    include {snippet};
    location / {{ try_files /index.html =404; }}
"""
NO_CONTENT = """
    location / { return 204; }
"""
CADDYFILE = """
{{
  admin off
  auto_https off
}}
import {snippets}/chk-gate.caddy
http://127.0.0.1:{port} {{
  import chk_gate unix/{auth_sock}
  respond "allowed" 200
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, ready, proc):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if proc.poll() is not None:
            sys.exit("gate_bench: %s ended (status %s)" % (what, proc.returncode))
        if ready():
            return
        time.sleep(0.02)
    sys.exit("gate_bench: %s did not come up" % what)


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except OSError:
                pass
    return out


class Bench:
    def __init__(self, args):
        self.a = args
        self.bin = args.bin
        self.work = args.work
        self.procs = []
        self.html = os.path.join(self.work, "html")
        os.makedirs(self.html)
        with open(os.path.join(self.html, "index.html"), "w") as f:
            f.write("allowed\n")
        self.stub_sock = os.path.join(self.work, "stub.sock")
        self.gate_sock = os.path.join(self.work, "gate.sock")

    def spawn(self, name, cpus, argv, env=None, cwd=None):
        log = open(os.path.join(self.work, name + ".log"), "wb")
        p = subprocess.Popen(["taskset", "-c", cpus] + argv, stdin=subprocess.DEVNULL,
                             stdout=log, stderr=subprocess.STDOUT, env=env, cwd=cwd)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=DEADLINE)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def start_stub(self, sock, cpus=None, extra=()):
        p = self.spawn("stub", cpus or self.a.gate_cpus, [
            os.path.join(self.bin, "chk-stubd"), "-s", sock, "--fast", "--loop", "-d", "PASS"] +
            list(extra))
        wait_for("chk-stubd", lambda: os.path.exists(sock), p)
        return p

    def start_gate(self, name, sock, ops, wrapper=()):
        p = self.spawn(name, self.a.gate_cpus, list(wrapper) + [
            os.path.join(self.bin, "chk-gate"), "--listen", "unix:" + sock,
            "--ops-listen", "127.0.0.1:%d" % ops, "--daemon-socket", self.stub_sock,
            "--threads", str(self.a.threads)])
        wait_for(name, lambda: os.path.exists(sock) and accepts(ops), p)
        return p

    def nginx(self, name, cpus, workers, listen, body, gate_sock=None, main="", http="",
              wrapper=()):
        prefix = os.path.join(self.work, name)
        os.makedirs(os.path.join(prefix, "tmp"))
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(prefix=prefix, workers=workers, listen=listen,
                                      html=self.html, body=body, main=main, http=http,
                                      user=pwd.getpwuid(os.getuid()).pw_name,
                                      gate_sock=gate_sock or self.gate_sock))
        p = self.spawn(name, cpus, list(wrapper) + [
                                    os.path.join(self.bin, "nginx"), "-p", prefix, "-c", conf,
                                    "-e", os.path.join(prefix, "error.log"),
                                    "-g", "daemon off;"])
        return p

    def snippet(self, name, auth_204):
        """The shipped server snippet; with auth_204 its auth location answers 204 itself."""
        with open(os.path.join(self.a.snippets, "nginx-server.conf")) as f:
            text = f.read()
        if auth_204:
            text = text.replace("proxy_pass http://chk_gate/auth;", "return 204;", 1)
        path = os.path.join(self.work, name + ".conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def caddy(self, name, port, auth_sock):
        prefix = os.path.join(self.work, name)
        os.makedirs(prefix)
        conf = os.path.join(prefix, "Caddyfile")
        with open(conf, "w") as f:
            f.write(CADDYFILE.format(snippets=os.path.abspath(self.a.snippets), port=port,
                                     auth_sock=auth_sock))
        env = dict(os.environ, HOME=prefix, XDG_DATA_HOME=os.path.join(prefix, "data"),
                   XDG_CONFIG_HOME=os.path.join(prefix, "config"),
                   GOMAXPROCS=str(self.a.web_workers))
        return self.spawn(name, self.a.web_cpus, [os.path.join(self.bin, "caddy"), "run",
                                                  "--config", conf, "--adapter", "caddyfile"],
                          env=env, cwd=prefix)

    def metric(self, ops, name):
        body = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % ops, timeout=10).read()
        return sum(float(line.rsplit(" ", 1)[1]) for line in body.decode().splitlines()
                   if line.startswith(name + "{") or line.startswith(name + " "))

    def wrk(self, port, connections, threads, seconds):
        out = subprocess.run(["taskset", "-c", self.a.wrk_cpus, os.path.join(self.bin, "wrk"),
                              "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds,
                              "--latency", "http://127.0.0.1:%d/" % port],
                             capture_output=True, text=True, check=True).stdout
        return out

    def run(self):
        a = self.a
        self.start_stub(self.stub_sock)
        self.ops = free_port()
        self.gate = self.start_gate("gate", self.gate_sock, self.ops)
        self.stub = self.procs[0]
        ports = {}
        servers = {}
        # The 204 endpoint that Caddy's ceiling asks: one nginx worker on the
        # gate's CPUs, on a Unix socket as the gate is. nginx-up204 is the gate's
        # nginx configuration with this endpoint in the gate's place: what nginx
        # itself pays to proxy the auth request to any upstream.
        endpoint_sock = os.path.join(self.work, "endpoint.sock")
        for name, snippet_204, upstream in (("nginx-204", True, None),
                                            ("nginx-gate", False, None),
                                            ("nginx-up204", False, endpoint_sock)):
            ports[name] = free_port()
            servers[name] = self.nginx(name, a.web_cpus, a.web_workers,
                                       "127.0.0.1:%d" % ports[name],
                                       SITE.format(snippet=self.snippet(name, snippet_204)),
                                       gate_sock=upstream)
        servers["endpoint"] = self.nginx("endpoint", a.gate_cpus, 1, "unix:" + endpoint_sock,
                                         NO_CONTENT)
        for name, sock in (("caddy-204", endpoint_sock), ("caddy-gate", self.gate_sock)):
            ports[name] = free_port()
            servers[name] = self.caddy(name, ports[name], sock)
        for name, port in ports.items():
            wait_for(name, lambda: accepts(port), servers[name])
        wait_for("endpoint", lambda: os.path.exists(endpoint_sock), servers["endpoint"])

        # Each configuration must answer the page, and the gate ones must ask the gate.
        for name, port in ports.items():
            asked = self.metric(self.ops, "chk_gate_exchange_seconds_count")
            try:
                body = urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=10).read()
            except OSError as e:
                sys.exit("gate_bench: %s: %s" % (name, e))
            if body.strip() != b"allowed":
                sys.exit("gate_bench: %s answered %r" % (name, body))
            through = self.metric(self.ops, "chk_gate_exchange_seconds_count") - asked
            if through != (1 if name.endswith("-gate") else 0):
                sys.exit("gate_bench: %s asked the gate %d times" % (name, through))

        # name -> the processes whose CPU time it costs (taskset execs each
        # program, so a spawned pid is the program's own).
        def web(name):
            return [("web", pid) for pid in children(servers[name].pid)] or \
                   [("web", servers[name].pid)]
        involved = {
            "nginx-204": web("nginx-204"),
            "nginx-gate": web("nginx-gate") + [("gate", self.gate.pid), ("stub", self.stub.pid)],
            "nginx-up204": web("nginx-up204") +
                           [("endpoint", p) for p in children(servers["endpoint"].pid)],
            "caddy-204": [("web", servers["caddy-204"].pid)] +
                         [("endpoint", p) for p in children(servers["endpoint"].pid)],
            "caddy-gate": [("web", servers["caddy-gate"].pid), ("gate", self.gate.pid),
                           ("stub", self.stub.pid)],
        }
        configs = [("nginx-204", 64), ("nginx-gate", 64), ("nginx-up204", 64),
                   ("caddy-204", 64), ("caddy-gate", 64),
                   ("nginx-204", 1), ("nginx-gate", 1), ("nginx-up204", 1)]
        results = {}
        print("== %d rounds of %d s per configuration; web server on CPUs %s (%d workers), wrk "
              "on %s, gate (%d loops), stub daemon and 204 endpoint on %s" % (
                  a.rounds, a.seconds, a.web_cpus, a.web_workers, a.wrk_cpus, a.threads,
                  a.gate_cpus))
        for name, _ in configs:  # warm-up
            self.wrk(ports[name], 64, 2, 1)
        for r in range(a.rounds):
            order = configs if r % 2 == 0 else configs[::-1]
            for name, conns in order:
                failed = self.metric(self.ops, "chk_gate_exchange_failures_total")
                x_sum = self.metric(self.ops, "chk_gate_exchange_seconds_sum")
                x_count = self.metric(self.ops, "chk_gate_exchange_seconds_count")
                before = {pid: cpu_ticks(pid) for _, pid in involved[name]}
                wrk_before = resource.getrusage(resource.RUSAGE_CHILDREN)
                out = self.wrk(ports[name], conns, 2 if conns > 1 else 1, a.seconds)
                wrk_after = resource.getrusage(resource.RUSAGE_CHILDREN)
                after = {pid: cpu_ticks(pid) for _, pid in involved[name]}
                failed = self.metric(self.ops, "chk_gate_exchange_failures_total") - failed
                x_count = self.metric(self.ops, "chk_gate_exchange_seconds_count") - x_count
                x_sum = self.metric(self.ops, "chk_gate_exchange_seconds_sum") - x_sum
                m = re.search(r"(\d+) requests in ([\d.]+)s", out)
                n, secs = int(m.group(1)), float(m.group(2))
                if "Non-2xx" in out or "Socket errors" in out:
                    sys.exit("gate_bench: %s: errors in wrk's run:\n%s" % (name, out))
                res = results.setdefault((name, conns), {"rps": [], "p50": [], "p99": [],
                                                         "exchange": [], "cpu": {}, "failed": 0})
                # The gate's mean daemon exchange, from its own histogram.
                res["exchange"].append(x_sum / x_count * 1e6 if x_count else 0)
                res["rps"].append(n / secs)
                res["p50"].append(latency(out, "50%"))
                res["p99"].append(latency(out, "99%"))
                res["failed"] += failed
                ticks = {}
                for kind, pid in involved[name]:
                    ticks[kind] = ticks.get(kind, 0) + after[pid] - before[pid]
                for kind, t in ticks.items():
                    res["cpu"].setdefault(kind, []).append(t / TICK / n * 1e6)
                w = (wrk_after.ru_utime + wrk_after.ru_stime -
                     wrk_before.ru_utime - wrk_before.ru_stime)
                res["cpu"].setdefault("wrk", []).append(w / n * 1e6)
                print("round %d %-11s c=%-2d %8.0f requests/s  p50 %7.0f µs  p99 %7.0f µs%s" % (
                    r + 1, name, conns, n / secs, res["p50"][-1], res["p99"][-1],
                    "  exchange %.0f µs" % res["exchange"][-1] if x_count else ""))
        return results


def latency(out, pct):
    m = re.search(r"^\s*%s\s+([\d.]+)(us|ms|s)\s*$" % re.escape(pct), out, re.M)
    return float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[m.group(2)]


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if len(xs) % 2 else (xs[len(xs) // 2 - 1] + xs[len(xs) // 2]) / 2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--snippets", required=True)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    env = os.environ.get
    args.web_cpus = env("GATE_BENCH_WEB_CPUS", "0-1")
    args.wrk_cpus = env("GATE_BENCH_WRK_CPUS", "2-3")
    args.gate_cpus = env("GATE_BENCH_GATE_CPUS", "4-7")
    args.web_workers = 2
    args.threads = int(env("GATE_BENCH_THREADS", "3"))
    args.rounds = int(env("GATE_BENCH_ROUNDS", "2" if args.quick else "3"))
    args.seconds = int(env("GATE_BENCH_SECONDS", "3" if args.quick else "10"))
    b = Bench(args)
    try:
        results = b.run()
        cost = own_cost(b, args)
    finally:
        b.stop_all()
    report(results, cost)


def own_cost(b, args):
    """The gate's instructions and CPU time per request, and one library exchange's."""
    print("== the gate's own cost: callgrind over two loads through nginx, less one exchange")
    irs = []
    for k, seconds in enumerate((1, 4)):
        sock = os.path.join(b.work, "cg%d.sock" % k)
        ops = free_port()
        out = os.path.join(b.work, "cg%d.out" % k)
        gate = b.start_gate("cg-gate%d" % k, sock, ops, wrapper=(
            "valgrind", "--tool=callgrind", "--callgrind-out-file=" + out))
        port = free_port()
        ng = b.nginx("cg-nginx%d" % k, args.web_cpus, 1, "127.0.0.1:%d" % port,
                     SITE.format(snippet=b.snippet("cg%d" % k, False)), gate_sock=sock)
        wait_for("nginx", lambda: accepts(port), ng)
        b.wrk(port, 8, 1, seconds)
        n = b.metric(ops, "chk_gate_exchange_seconds_count")
        ng.send_signal(signal.SIGTERM)
        ng.wait()
        gate.send_signal(signal.SIGTERM)
        gate.wait()
        with open(out) as f:
            total = next(int(line.split()[1]) for line in f if line.startswith("summary:"))
        irs.append((n, total))
    (n0, i0), (n1, i1) = irs
    gate_ir = (i1 - i0) / (n1 - n0)
    # One exchange of the library (the blocking form of the same Exchange), in
    # instructions and CPU time: N exchanges less none.
    env = dict(os.environ, CHK_BENCH_SOCKET=b.stub_sock)
    xb = os.path.join(b.bin, "exchange_bench")
    ex_ir = []
    for count in (0, 2000):
        r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", xb,
                            "--count=%d" % count, "--mode=cxx"], env=env, capture_output=True,
                           text=True, check=True)
        ex_ir.append(int(re.search(r"Collected : (\d+)", r.stderr).group(1)))
    times = []
    for count in (0, 100000):
        p = subprocess.Popen(["taskset", "-c", args.wrk_cpus, xb, "--count=%d" % count,
                              "--mode=cxx"], env=env)
        _, status, ru = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            sys.exit("gate_bench: exchange_bench failed")
        times.append(ru.ru_utime + ru.ru_stime)
    ex_us = (times[1] - times[0]) / 100000 * 1e6
    return {"gate_ir": gate_ir, "exchange_ir": (ex_ir[1] - ex_ir[0]) / 2000,
            "exchange_cpu_us": ex_us, "requests": (n0, n1)}


def report(results, cost):
    print("== medians (CPU µs per request: utime+stime from /proc, over the requests wrk "
          "counted; exch: the gate's mean daemon exchange)")
    kinds = ["web", "endpoint", "gate", "stub", "wrk"]
    print("%-11s %3s %10s %8s %8s %8s  %s" % (
        "config", "c", "req/s", "p50 µs", "p99 µs", "exch µs",
        "  ".join("%8s" % k for k in kinds)))
    med = {}
    for (name, conns), res in results.items():
        m = {k: median(v) for k, v in res.items() if k in ("rps", "p50", "p99", "exchange")}
        m["cpu"] = {k: median(v) for k, v in res["cpu"].items()}
        med[(name, conns)] = m
        print("%-11s %3d %10.0f %8.0f %8.0f %8s  %s%s" % (
            name, conns, m["rps"], m["p50"], m["p99"],
            "%.0f" % m["exchange"] if m["exchange"] else "-",
            "  ".join("%8s" % ("%.1f" % m["cpu"][k] if k in m["cpu"] else "-") for k in kinds),
            "  (%d exchange failures)" % res["failed"] if res["failed"] else ""))
    # CPUs kept busy: CPU per request times requests per second. The web server
    # has two; the gate's loops, the stub daemon's one thread and the 204
    # endpoint share the gate's set.
    print("CPUs busy (CPU per request x requests/s):")
    for (name, conns), m in med.items():
        print("  %-11s c=%-2d %s" % (name, conns, "  ".join(
            "%s %.2f" % (k, m["cpu"][k] * m["rps"] / 1e6) for k in kinds if k in m["cpu"])))
    g = med[("nginx-gate", 64)]
    own_ir = cost["gate_ir"] - cost["exchange_ir"]
    own_us = g["cpu"]["gate"] - cost["exchange_cpu_us"]
    print("gate per request: %.0f instructions (callgrind, %d less %d requests), %.1f µs CPU; "
          "one library exchange: %.0f instructions, %.1f µs CPU; the gate's own: %.0f "
          "instructions, %.1f µs" % (
              cost["gate_ir"], cost["requests"][1], cost["requests"][0], g["cpu"]["gate"],
              cost["exchange_ir"], cost["exchange_cpu_us"], own_ir, own_us))

    # Each round's ratio (its runs a minute apart at most), then the median over
    # rounds: steadier than a ratio of medians when the machine's load drifts.
    def ratio(a, b):
        return median([x / y for x, y in zip(results[(a, 64)]["rps"], results[(b, 64)]["rps"])])

    def added(pct, c, via="nginx-gate"):
        return med[(via, c)][pct] - med[("nginx-204", c)][pct]

    print("ratios: nginx gate/204 %.2fx (goal 0.75x), nginx upstream-204/204 %.2fx, "
          "caddy gate/204 %.2fx (goal 0.75x); latency added by the gate, c=1: p50 %+.0f µs "
          "p99 %+.0f µs (by a 204 upstream: p50 %+.0f µs p99 %+.0f µs); c=64: p50 %+.0f µs "
          "p99 %+.0f µs; gate's own cost %.0f instructions %.1f µs per request" % (
              ratio("nginx-gate", "nginx-204"), ratio("nginx-up204", "nginx-204"),
              ratio("caddy-gate", "caddy-204"), added("p50", 1), added("p99", 1),
              added("p50", 1, "nginx-up204"), added("p99", 1, "nginx-up204"),
              added("p50", 64), added("p99", 64), own_ir, own_us))
    print(json.dumps({"%s/c%d" % k: v for k, v in med.items()}), file=sys.stderr)


if __name__ == "__main__":
    main()
