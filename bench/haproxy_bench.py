#!/usr/bin/env python3
"""HAProxy with chk-gate's agent, run by hand (CI does not), through
bench/haproxy_bench.sh, which builds the Release tree and copies every binary
under test into one directory first. Each round, interleaved, HAProxy serves the
same small answer of its own (`http-request return`) as:

    alone    no check
    checked  the shipped SPOE filter and rules, chk-gate as the agent
    ack      the same filter against bench/haproxy_ack_agent.py, which ACKs every
             NOTIFY at once with an allow: HAProxy's own cost of the filter
    lua      a Lua action (bench/haproxy_auth.lua) asking the gate's forward-auth
             endpoint, what a user would write without the agent

and, on HAProxy's CPUs, nginx (2 workers) serving the same small answer (a
static file, so that the check's phase runs before it) as:

    nginx       no check
    nginx-gate  auth_request with the shipped nginx-server.conf and
                nginx-upstream.conf, the same gate on its Unix socket

wrk flat out from its own CPUs; then the latency of alone and checked at one
connection and at a paced load of half the round's saturated checked rate (wrk
with a Lua `delay()` of 2 ms before each request, on as many connections as make
that rate); nginx alone and nginx-gate the same, paced at half the round's
saturated nginx-gate rate. Each round also times one raw
daemon exchange (client/exchange_bench, N exchanges less none). CPU time of
every process from /proc and wait4, per request.

    python3 bench/haproxy_bench.py --bin DIR [--rounds 3] [--seconds 5]
        [--connections 64] [--haproxy-cpus 0-1] [--gate-cpus 2-3] [--daemon-cpus 4]
        [--load-cpus 5-6] [--no-lua]
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SNIPPETS = os.path.join(HERE, "..", "cmd", "chk-gate", "snippets")
TICK = os.sysconf("SC_CLK_TCK")
KINDS = ("alone", "checked", "ack", "lua", "nginx", "nginx-gate")
# Each checked path against its own unchecked twin.
PAIRS = (("alone", "checked"), ("nginx", "nginx-gate"))
PACED_DELAY_MS = 2


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, ready, deadline=30.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if ready():
            return
        time.sleep(0.02)
    raise RuntimeError("never ready: " + what)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def cpu_seconds(pid):
    """CPU of pid and its live children (nginx's workers)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    total = (int(fields[11]) + int(fields[12])) / TICK
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = [int(k) for k in f.read().split()]
    except OSError:
        kids = []
    for kid in kids:
        try:
            total += cpu_seconds(kid)
        except OSError:
            pass
    return total


def ncpus(cpu_list):
    n = 0
    for part in cpu_list.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n


def render(work, port, kind):
    """The shipped haproxy.cfg, its app a small answer of HAProxy's own; for
    `alone` and `lua` the same frontend with the filter and its rules left out."""
    with open(os.path.join(SNIPPETS, "haproxy.cfg")) as f:
        cfg = f.read()
    glob = "    nbthread 2\n"
    if kind == "lua":
        glob += "    lua-load-per-thread %s\n" % os.path.join(HERE, "haproxy_auth.lua")
    agent = "ack.sock" if kind == "ack" else "spop.sock"
    cfg = cfg.replace("    log stderr format short local0 info\n", glob)
    cfg = cfg.replace("    log global\n    option httplog\n", "")
    cfg = cfg.replace("/etc/haproxy/spoe-chk.conf", os.path.join(SNIPPETS, "spoe-chk.conf"))
    cfg = cfg.replace("unix@/run/chk-gate/spop.sock", "unix@" + os.path.join(work, agent))
    cfg = cfg.replace("server gate 127.0.0.1:8181",
                      "server gate unix@" + os.path.join(work, "gate.sock"))
    cfg = cfg.replace("bind 127.0.0.1:8080", "bind 127.0.0.1:%d" % port)
    cfg = cfg.replace("backend app\n    server app 127.0.0.1:8000\n",
                      "backend app\n    http-request return status 200 content-type text/plain "
                      "string ok\n")
    if kind in ("alone", "lua"):
        keep = []
        for line in cfg.splitlines():
            if "chk" in line and ("http-request" in line or "filter spoe" in line or
                                  "http-after-response" in line or "use_backend" in line or
                                  line.strip().startswith("acl ")):
                continue
            keep.append(line)
            if kind == "lua" and line.strip().startswith("unique-id-format"):
                keep += ["    http-request lua.chk_auth",
                         "    http-request deny deny_status 403 "
                         "unless { var(txn.chk_lua_status) -m int 200:299 }"]
        cfg = "\n".join(keep) + "\n"
    path = os.path.join(work, "haproxy-%s.cfg" % kind)
    with open(path, "w") as f:
        f.write(cfg)
    return path


def render_nginx(work, port, kind):
    """nginx (2 workers) answering a static two-byte file; for nginx-gate the
    shipped snippets in front of it, the gate's forward-auth on its Unix socket."""
    prefix = os.path.join(work, "nginx-" + kind)
    www = os.path.join(prefix, "www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "ok.txt"), "w") as f:
        f.write("ok")
    gate = kind == "nginx-gate"
    temps = "".join("    %s_temp_path %s;\n" % (t, os.path.join(prefix, t))
                    for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    # As root, workers would drop to nobody and read neither the 0700 work
    # directory nor the gate's socket.
    cfg = "user root;\n" if os.geteuid() == 0 else ""
    cfg += ("worker_processes 2;\ndaemon off;\npid %s;\nerror_log %s error;\n"
           "events { worker_connections 4096; }\nhttp {\n    access_log off;\n%s"
           "    default_type text/plain;\n" % (
               os.path.join(prefix, "nginx.pid"), os.path.join(prefix, "error.log"), temps))
    if gate:
        cfg += "    upstream chk_gate { server unix:%s; keepalive 16; }\n" % (
            os.path.join(work, "gate.sock"))
    cfg += "    server {\n        listen 127.0.0.1:%d;\n" % port
    if gate:
        cfg += "        include %s;\n" % os.path.join(SNIPPETS, "nginx-server.conf")
    # try_files, not return: return runs before the check's access phase.
    cfg += "        location / {\n            root %s;\n            try_files /ok.txt =404;\n" % www
    if gate:
        cfg += "            include %s;\n" % os.path.join(SNIPPETS, "nginx-upstream.conf")
    cfg += "        }\n    }\n}\n"
    path = os.path.join(prefix, "nginx.conf")
    with open(path, "w") as f:
        f.write(cfg)
    return ["-p", prefix, "-e", os.path.join(prefix, "error.log"), "-c", path]


def micros(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    if not m:
        raise RuntimeError("wrk printed a latency of %r" % text)
    return float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6, "m": 60e6}[m.group(2)]


def wrk(bindir, cpus, port, connections, seconds, script=None):
    """(requests, non-2xx, p50 us, p99 us, wrk's CPU seconds)."""
    argv = ["taskset", "-c", cpus, os.path.join(bindir, "wrk"), "-t",
            str(min(2, connections)), "-c", str(connections), "-d", "%ds" % seconds, "--latency"]
    if script:
        argv += ["-s", script]
    p = subprocess.Popen(argv + ["http://127.0.0.1:%d/" % port], stdout=subprocess.PIPE,
                         text=True)
    out = p.stdout.read()
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise RuntimeError("wrk failed")
    reqs = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    p50 = micros(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = micros(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    return reqs, int(non2xx.group(1)) if non2xx else 0, p50, p99, ru.ru_utime + ru.ru_stime


def exchange_cpu(bindir, cpus, daemon, count=20000):
    """CPU seconds of one raw daemon exchange: `count` exchanges less none."""
    env = dict(os.environ, CHK_BENCH_SOCKET=daemon)
    times = []
    for n in (0, count):
        p = subprocess.Popen(["taskset", "-c", cpus, os.path.join(bindir, "exchange_bench"),
                              "--count=%d" % n, "--mode=cxx"], env=env,
                             stdout=subprocess.DEVNULL)
        _, status, ru = os.wait4(p.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError("exchange_bench failed")
        times.append(ru.ru_utime + ru.ru_stime)
    return (times[1] - times[0]) / count


def kinds(args):
    return tuple(k for k in KINDS if not (args.no_lua and k == "lua"))


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="the directory of copies (haproxy_bench.sh)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--haproxy-cpus", default="0-1")
    ap.add_argument("--gate-cpus", default="2-3")
    ap.add_argument("--daemon-cpus", default="4")
    ap.add_argument("--load-cpus", default="5-6")
    ap.add_argument("--no-lua", action="store_true",
                    help="leave the Lua configuration out (its own figures only)")
    args = ap.parse_args()
    b = args.bin
    work = tempfile.mkdtemp(prefix="chk-haproxy-bench-")
    procs = []

    def spawn(cpus, argv, env=None):
        p = subprocess.Popen(["taskset", "-c", cpus] + argv, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        procs.append(p)
        return p

    try:
        daemon = os.path.join(work, "daemon.sock")
        stub = spawn(args.daemon_cpus, [os.path.join(b, "chk-stubd"), "-s", daemon, "-d", "PASS",
                                        "--loop", "--fast"])
        wait_for("the daemon", lambda: os.path.exists(daemon))
        conf = os.path.join(work, "gate.toml")
        with open(conf, "w") as f:
            f.write('spop_listen = ["unix:%s"]\n' % os.path.join(work, "spop.sock"))
            f.write('listen = ["unix:%s"]\n' % os.path.join(work, "gate.sock"))
        ops = free_port()
        gate = spawn(args.gate_cpus, [os.path.join(b, "chk-gate"), "--config", conf,
                                      "--ops-listen", "127.0.0.1:%d" % ops, "--daemon-socket",
                                      daemon, "--threads", "2", "--log-level", "error"])
        wait_for("the gate", lambda: accepts(ops))
        ack = spawn(args.gate_cpus, [sys.executable, os.path.join(HERE, "haproxy_ack_agent.py"),
                                     os.path.join(work, "ack.sock")])
        wait_for("the ack agent", lambda: os.path.exists(os.path.join(work, "ack.sock")))
        henv = dict(os.environ, CHK_GATE_ADDRESS="unix@" + os.path.join(work, "gate.sock"))
        watched = {"haproxy": None, "gate": gate.pid, "daemon": stub.pid, "ack": ack.pid}
        rows = []
        for r in range(args.rounds):
            row = {"exchange": exchange_cpu(b, args.load_cpus, daemon)}
            for kind in kinds(args):
                port = free_port()
                if kind.startswith("nginx"):
                    h = spawn(args.haproxy_cpus, [os.path.join(b, "nginx")] +
                              render_nginx(work, port, kind))
                else:
                    h = spawn(args.haproxy_cpus, [os.path.join(b, "haproxy"), "-db", "-f",
                                                  render(work, port, kind)], env=henv)
                wait_for(kind, lambda: accepts(port))
                watched["haproxy"] = h.pid
                wrk(b, args.load_cpus, port, args.connections, 1)  # warm: agent connections open
                before = {k: cpu_seconds(p) for k, p in watched.items()}
                reqs, bad, p50, p99, wrk_cpu = wrk(b, args.load_cpus, port, args.connections,
                                                   args.seconds)
                cpu = {k: (cpu_seconds(p) - before[k]) / reqs for k, p in watched.items()}
                cpu["wrk"] = wrk_cpu / reqs
                if bad:
                    raise RuntimeError("%s: %d answers were not the allow" % (kind, bad))
                res = {"rate": reqs / args.seconds, "bad": bad, "p50": p50, "p99": p99, "cpu": cpu}
                if kind in ("alone", "checked", "nginx", "nginx-gate"):
                    res["one"] = wrk(b, args.load_cpus, port, 1, args.seconds)
                    res["port"] = port
                    res["proc"] = h
                else:
                    h.send_signal(signal.SIGTERM)
                    h.wait()
                    procs.remove(h)
                row[kind] = res
                print("round %d %-10s %8.0f req/s non-2xx %d  CPU us/req: proxy %.1f gate %.1f "
                      "daemon %.1f ack %.1f wrk %.1f" % (
                          r + 1, kind, res["rate"], bad, cpu["haproxy"] * 1e6, cpu["gate"] * 1e6,
                          cpu["daemon"] * 1e6, cpu["ack"] * 1e6, cpu["wrk"] * 1e6), flush=True)
            # Paced: half each path's checked saturated rate, each
            # connection waiting PACED_DELAY_MS before each request (wrk's
            # delay() has whole milliseconds), as many connections as make
            # the rate; the rate reached is reported.
            script = os.path.join(work, "paced.lua")
            with open(script, "w") as f:
                f.write("function delay()\n  return %d\nend\n" % PACED_DELAY_MS)
            for bare, checked in PAIRS:
                target = row[checked]["rate"] / 2
                conns = max(1, round(target * PACED_DELAY_MS / 1000))
                for kind in (bare, checked):
                    res = row[kind]
                    res["paced"] = wrk(b, args.load_cpus, res["port"], conns, args.seconds,
                                       script)
                    res["proc"].send_signal(signal.SIGTERM)
                    res["proc"].wait()
                    procs.remove(res["proc"])
                    del res["proc"]
                row["paced_rate", checked] = row[checked]["paced"][0] / args.seconds
            row["paced_rate"] = row["paced_rate", "checked"]
            for kind in ("alone", "checked", "nginx", "nginx-gate"):
                one, paced = row[kind]["one"], row[kind]["paced"]
                print("round %d %-10s latency us: 1 connection p50 %.0f p99 %.0f; paced %.0f req/s "
                      "p50 %.0f p99 %.0f; flat out p50 %.0f p99 %.0f" % (
                          r + 1, kind, one[2], one[3], paced[0] / args.seconds, paced[2],
                          paced[3], row[kind]["p50"], row[kind]["p99"]), flush=True)
            rows.append(row)
        report(args, rows)
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


def report(args, rows):
    cpus = ncpus(args.haproxy_cpus) + ncpus(args.gate_cpus)
    med = lambda f: median([f(r) for r in rows])  # noqa: E731
    floor = med(lambda r: cpus / (r["ack"]["cpu"]["haproxy"] + r["exchange"]))
    whole = lambda k: lambda r: sum(r[k]["cpu"].values())  # noqa: E731
    print("== medians over %d rounds; CPUs: haproxy %s, gate %s, daemon %s, load %s" % (
        len(rows), args.haproxy_cpus, args.gate_cpus, args.daemon_cpus, args.load_cpus))
    for kind in kinds(args):
        print("%-10s %8.0f req/s; CPU us/req proxy %.1f gate %.1f daemon %.1f; whole bench "
              "%.1f" % (kind, med(lambda r: r[kind]["rate"]),
                        med(lambda r: r[kind]["cpu"]["haproxy"]) * 1e6,
                        med(lambda r: r[kind]["cpu"]["gate"]) * 1e6,
                        med(lambda r: r[kind]["cpu"]["daemon"]) * 1e6,
                        med(whole(kind)) * 1e6))
    print("one raw daemon exchange: %.1f us CPU; floor F = %d CPUs / (haproxy with the filter "
          "%.1f us + exchange) = %.0f req/s" % (
              med(lambda r: r["exchange"]) * 1e6, cpus,
              med(lambda r: r["ack"]["cpu"]["haproxy"]) * 1e6, floor))
    added = {}
    for what, idx in (("1 connection", "one"), ("paced", "paced")):
        for pct, i in (("p50", 2), ("p99", 3)):
            added[(what, pct)] = med(lambda r: r["checked"][idx][i] - r["alone"][idx][i])
    print("latency added over alone (median of the rounds' differences): 1 connection p50 %.0f us "
          "p99 %.0f us; paced at %.0f req/s p50 %.0f us p99 %.0f us; flat out p99 %.0f us "
          "(queueing)" % (added[("1 connection", "p50")], added[("1 connection", "p99")],
                          med(lambda r: r["paced_rate"]), added[("paced", "p50")],
                          added[("paced", "p99")],
                          med(lambda r: r["checked"]["p99"] - r["alone"]["p99"])))
    if args.no_lua:
        print("checked/alone rate %.2f; checked/F %.2f (goal >= 0.8)" % (
            med(lambda r: r["checked"]["rate"] / r["alone"]["rate"]),
            med(lambda r: r["checked"]["rate"]) / floor))
    else:
        print("ratios: checked/alone rate %.2f; checked/F %.2f (goal >= 0.8); checked/lua rate %.2f "
              "(goal >= 2); whole-bench CPU per request lua/checked %.2f; gate CPU per NOTIFY %.1f us "
              "vs per forward-auth request %.1f us" % (
                  med(lambda r: r["checked"]["rate"] / r["alone"]["rate"]),
                  med(lambda r: r["checked"]["rate"]) / floor,
                  med(lambda r: r["checked"]["rate"] / r["lua"]["rate"]),
                  med(lambda r: whole("lua")(r) / whole("checked")(r)),
                  med(lambda r: r["checked"]["cpu"]["gate"]) * 1e6,
                  med(lambda r: r["lua"]["cpu"]["gate"]) * 1e6))
    for bare, checked in PAIRS:
        d = lambda idx, i: med(lambda r: r[checked][idx][i] - r[bare][idx][i])  # noqa: E731
        print("%s over %s (median of the rounds' differences): 1 connection p50 %.0f us p99 "
              "%.0f us; paced at %.0f req/s p50 %.0f us p99 %.0f us; proxy CPU/req added %.1f "
              "us, gate %.1f us, whole bench %.1f us" % (
                  checked, bare, d("one", 2), d("one", 3),
                  med(lambda r: r["paced_rate", checked]), d("paced", 2), d("paced", 3),
                  med(lambda r: r[checked]["cpu"]["haproxy"] - r[bare]["cpu"]["haproxy"]) * 1e6,
                  med(lambda r: r[checked]["cpu"]["gate"]) * 1e6,
                  med(lambda r: whole(checked)(r) - whole(bare)(r)) * 1e6))
    print("p99 added, agent / nginx-gate: 1 connection %.0f / %.0f us, paced %.0f / %.0f us" % (
        med(lambda r: r["checked"]["one"][3] - r["alone"]["one"][3]),
        med(lambda r: r["nginx-gate"]["one"][3] - r["nginx"]["one"][3]),
        med(lambda r: r["checked"]["paced"][3] - r["alone"]["paced"][3]),
        med(lambda r: r["nginx-gate"]["paced"][3] - r["nginx"]["paced"][3])))


if __name__ == "__main__":
    sys.exit(main())
