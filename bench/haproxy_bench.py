#!/usr/bin/env python3
"""HAProxy with chk-gate's agent against HAProxy alone, run by hand (CI does not):
the same small answer served by HAProxy itself (`http-request return`), once
with the shipped SPOE filter and message in front of it and once without, wrk
flat out from its own CPUs, rounds interleaved. Reported: the rates, HAProxy's
and the gate's CPU per request (from /proc, over the round), and the verdicts
counted by the gate.

    python3 bench/haproxy_bench.py --bin build/release [--rounds 3] [--seconds 5]
        [--connections 64] [--haproxy-cpus 0-1] [--gate-cpus 2-3] [--daemon-cpus 4]
        [--load-cpus 5-6]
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
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def render(work, port, checked):
    """The shipped haproxy.cfg, its app a small answer of HAProxy's own; without
    `checked`, the same frontend with the filter and its rules left out."""
    with open(os.path.join(SNIPPETS, "haproxy.cfg")) as f:
        cfg = f.read()
    cfg = cfg.replace("    log stderr format short local0 info\n", "    nbthread 2\n")
    cfg = cfg.replace("    log global\n    option httplog\n", "")
    cfg = cfg.replace("/etc/haproxy/spoe-chk.conf", os.path.join(SNIPPETS, "spoe-chk.conf"))
    cfg = cfg.replace("unix@/run/chk-gate/spop.sock", "unix@" + os.path.join(work, "spop.sock"))
    cfg = cfg.replace("server gate 127.0.0.1:8181",
                      "server gate unix@" + os.path.join(work, "gate.sock"))
    cfg = cfg.replace("bind 127.0.0.1:8080", "bind 127.0.0.1:%d" % port)
    cfg = cfg.replace("backend app\n    server app 127.0.0.1:8000\n",
                      "backend app\n    http-request return status 200 content-type text/plain "
                      "string ok\n")
    if not checked:
        keep = []
        for line in cfg.splitlines():
            if "chk" in line and ("http-request" in line or "filter spoe" in line or
                                  "http-after-response" in line or "use_backend" in line or
                                  line.strip().startswith("acl ")):
                continue
            keep.append(line)
        cfg = "\n".join(keep) + "\n"
    path = os.path.join(work, "haproxy-%s.cfg" % ("checked" if checked else "alone"))
    with open(path, "w") as f:
        f.write(cfg)
    return path


def wrk(cpus, port, connections, seconds):
    out = subprocess.run(["taskset", "-c", cpus, "wrk", "-t", "2", "-c", str(connections),
                          "-d", "%ds" % seconds, "--latency", "http://127.0.0.1:%d/" % port],
                         capture_output=True, text=True, check=True).stdout
    reqs = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    p50 = re.search(r"50%\s+(\S+)", out).group(1)
    p99 = re.search(r"99%\s+(\S+)", out).group(1)
    return reqs, int(non2xx.group(1)) if non2xx else 0, p50, p99


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="build directory")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--haproxy-cpus", default="0-1")
    ap.add_argument("--gate-cpus", default="2-3")
    ap.add_argument("--daemon-cpus", default="4")
    ap.add_argument("--load-cpus", default="5-6")
    args = ap.parse_args()
    haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
    work = tempfile.mkdtemp(prefix="chk-haproxy-bench-")
    procs = []

    def spawn(cpus, argv):
        p = subprocess.Popen(["taskset", "-c", cpus] + argv, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(p)
        return p

    try:
        daemon = os.path.join(work, "daemon.sock")
        spawn(args.daemon_cpus, [os.path.join(args.bin, "internal/testing/chk-stubd"), "-s",
                                 daemon, "-d", "PASS", "--loop", "--fast"])
        wait_for("the daemon", lambda: os.path.exists(daemon))
        conf = os.path.join(work, "gate.toml")
        with open(conf, "w") as f:
            f.write('spop_listen = ["unix:%s"]\n' % os.path.join(work, "spop.sock"))
        ops = free_port()
        gate = spawn(args.gate_cpus, [os.path.join(args.bin, "cmd/chk-gate/chk-gate"), "--config",
                                      conf, "--listen", "unix:" + os.path.join(work, "gate.sock"),
                                      "--ops-listen", "127.0.0.1:%d" % ops, "--daemon-socket",
                                      daemon, "--threads", "2", "--log-level", "error"])
        wait_for("the gate", lambda: accepts(ops))
        results = {"alone": [], "checked": []}
        for r in range(args.rounds):
            for kind in ("alone", "checked"):
                port = free_port()
                h = spawn(args.haproxy_cpus, [haproxy, "-db", "-f",
                                              render(work, port, kind == "checked")])
                wait_for("haproxy", lambda: accepts(port))
                wrk(args.load_cpus, port, args.connections, 1)  # warm: agent connections open
                h0, g0 = cpu_seconds(h.pid), cpu_seconds(gate.pid)
                reqs, bad, p50, p99 = wrk(args.load_cpus, port, args.connections, args.seconds)
                h1, g1 = cpu_seconds(h.pid), cpu_seconds(gate.pid)
                h.send_signal(signal.SIGTERM)
                h.wait()
                procs.remove(h)
                results[kind].append((reqs / args.seconds, (h1 - h0) / reqs * 1e6,
                                      (g1 - g0) / reqs * 1e6, bad, p50, p99))
                print("round %d %-7s %9.0f req/s  haproxy %6.1f us/req  gate %6.1f us/req  "
                      "non-2xx %d  p50 %s p99 %s" % ((r + 1, kind) + results[kind][-1]))
        med = {k: sorted(v)[len(v) // 2] for k, v in results.items()}
        print("median: checked/alone rate %.2f; haproxy CPU per request %.1f us alone, "
              "%.1f us checked; gate %.1f us per NOTIFY" % (
                  med["checked"][0] / med["alone"][0], med["alone"][1], med["checked"][1],
                  med["checked"][2]))
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
