"""chk-gate under load behind the real nginx: COUNT requests from 64 keep-alive
clients, each request for a visitor address drawn from a table whose addresses
the stub daemon answers with allow, deny, page or redirect. Every answer must be
the one for its address, none may be missing, the gate must have asked the
daemon exactly once per request, and (unless --no-rss) the gate's resident size
after COUNT requests may be at most 16 MiB above its size after a tenth of them.

    python3 load_test.py CHK_GATE CHK_STUBD [--count N] [--no-rss]

nginx takes the visitor's address from X-Visitor (the realip module, trusted
from loopback only), so one loopback client plays many visitors. Sized by
count, never by time: it prints its throughput, and a hung run is ended only by
ctest's bound.
"""

import argparse
import asyncio
import os
import shutil
import sys
import tempfile
import time

import harness

CLIENTS = 64
ADDRESSES = 251  # prime: each client walks every address, in a different order
PAGE = b"<h1>one moment, %s</h1>"
LOCATION = "https://example.test/splash"
COOKIE = "chk=abc; Path=/; HttpOnly"
ALLOWED = b"allowed\n"

CONF = """
user {user};
worker_processes 2;
error_log {prefix}/error.log warn;
pid {prefix}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/tmp/body;
  proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;
  keepalive_requests 1000000;

  upstream chk_gate {{ server unix:{prefix}/gate.sock; keepalive 64; }}

  server {{
    listen 127.0.0.1:{port};
    root {prefix}/html;
    set_real_ip_from 127.0.0.1;
    real_ip_header X-Visitor;

    include {snippets}/nginx-server.conf;

    location / {{
      try_files /allowed.txt =404;
    }}
  }}
}}
"""

# The gate's rules: the stub sends its page and its redirect in every answer, so
# the rule of each action alone decides which one the visitor gets.
GATE_CONF = """
[answer.actions]
PASS = { behaviour = "allow", follow_redirect = false }
DENY = { behaviour = "deny", status = 403, follow_redirect = false }
SPLASH = { behaviour = "page", status = 429, page = "splashscreen", follow_redirect = false }
CAPTCHA = { behaviour = "redirect" }
"""
KINDS = ["PASS", "DENY", "SPLASH", "CAPTCHA"]


def address(i):
    return "10.%d.%d.%d" % (i % 7, i // 7 % 256, i % 250 + 1)


def expected(kind):
    return {"PASS": 200, "DENY": 403, "SPLASH": 429, "CAPTCHA": 302}[kind]


class Wrong(Exception):
    pass


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    headers = {}
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            chunk = await reader.readexactly(size + 2)
            if size == 0:
                break
            body += chunk[:-2]
    else:
        body = await reader.readexactly(int(headers.get("content-length", "0")))
    return status, headers, body


def check(kind, ip, status, headers, body):
    want = expected(kind)
    if status != want:
        raise Wrong("%s (%s): status %d, want %d" % (ip, kind, status, want))
    if kind == "PASS":
        if body != ALLOWED:
            raise Wrong("%s: allowed, but the body is %r" % (ip, body))
    elif kind == "DENY":
        if body or headers.get("cache-control") != "no-store":
            raise Wrong("%s: deny with body %r, headers %r" % (ip, body, headers))
    elif kind == "SPLASH":
        if body != PAGE % b"visitor":
            raise Wrong("%s: page %r" % (ip, body))
    elif headers.get("location") != LOCATION or headers.get("set-cookie") != COOKIE:
        raise Wrong("%s: redirect with headers %r" % (ip, headers))


async def client(port, n, start, count, tally):
    """`count` requests on one keep-alive connection, one at a time."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        for k in range(count):
            i = (start * 37 + k * (n + 1)) % ADDRESSES
            ip = address(i)
            writer.write(("GET /r/%d/%d HTTP/1.1\r\nHost: load.test\r\nX-Visitor: %s\r\n\r\n"
                          % (n, k, ip)).encode())
            status, headers, body = await read_answer(reader)
            if headers.get("connection", "").lower() == "close":
                raise Wrong("nginx closed a keep-alive connection after %s" % ip)
            kind = KINDS[i % len(KINDS)]
            check(kind, ip, status, headers, body)
            tally[kind] += 1
    finally:
        writer.close()


async def run_batch(port, count, first, tally):
    per, extra = divmod(count, CLIENTS)
    await asyncio.gather(*(client(port, n, first + n, per + (1 if n < extra else 0), tally)
                           for n in range(CLIENTS)))


def metric_sum(ops, name):
    """The sum of every series of `name`."""
    _, _, body = harness.get(int(ops.rsplit(":", 1)[1]), "/metrics")
    return sum(float(line.rsplit(" ", 1)[1]) for line in body.decode().splitlines()
               if line.startswith(name + "{") or line.startswith(name + " "))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("gate")
    ap.add_argument("stubd")
    ap.add_argument("--count", type=int, default=100000)
    ap.add_argument("--no-rss", action="store_true")
    args = ap.parse_args()

    prefix = tempfile.mkdtemp(prefix="chk-gate-load-")
    procs = []
    try:
        for d in ("tmp", "html"):
            os.makedirs(os.path.join(prefix, d))
        with open(os.path.join(prefix, "html", "allowed.txt"), "wb") as f:
            f.write(ALLOWED)
        table = os.path.join(prefix, "verdicts")
        with open(table, "w") as f:
            for i in range(ADDRESSES):
                f.write("%s %s\n" % (address(i), KINDS[i % len(KINDS)]))
        daemon = os.path.join(prefix, "daemon.sock")
        procs.append(harness.start_stub(args.stubd, daemon, [
            "-t", table, "--fast", "--loop", "--splashscreen", (PAGE % b"visitor").decode(),
            "--redirect-location", LOCATION, "--redirect-cookie", COOKIE]))
        gate_conf = os.path.join(prefix, "gate.toml")
        with open(gate_conf, "w") as f:
            f.write(GATE_CONF)
        # Exchanges of 800 ms, far above one on a loaded machine: a timeout
        # would show as a fail-open allow for a visitor who is not allowed.
        gate, ops = harness.start_gate_on_socket(args.gate, prefix, daemon,
                                                 ["--config", gate_conf])
        procs.append(gate)
        port = harness.free_port()
        nginx = harness.start_nginx(prefix, CONF, port=port)
        procs.append(nginx)
        harness.wait_accepting(port, nginx)

        exchanges = harness.metric(ops, "chk_gate_exchange_seconds_count") or 0
        tally = dict.fromkeys(KINDS, 0)
        warm = args.count // 10
        t0 = time.monotonic()
        asyncio.run(run_batch(port, warm, 0, tally))
        rss_warm = rss_kib(gate.proc.pid)
        t1 = time.monotonic()
        asyncio.run(run_batch(port, args.count - warm, CLIENTS, tally))
        t2 = time.monotonic()
        rss_end = rss_kib(gate.proc.pid)

        done = sum(tally.values())
        print("%d requests (%s) in %.1f s: %.0f requests/s after the first %d; gate VmRSS "
              "%d KiB after %d, %d KiB after %d" % (
                  done, ", ".join("%s %d" % kv for kv in tally.items()), t2 - t0,
                  (args.count - warm) / (t2 - t1), warm, rss_warm, warm, rss_end, done))
        failures = []
        if done != args.count:
            failures.append("%d answers for %d requests" % (done, args.count))
        if min(tally.values()) == 0:
            failures.append("a verdict kind never came: %r" % tally)
        asked = (harness.metric(ops, "chk_gate_exchange_seconds_count") or 0) - exchanges
        if asked != args.count:
            failures.append("the gate asked the daemon %d times for %d requests" % (
                asked, args.count))
        failed = metric_sum(ops, "chk_gate_exchange_failures_total")
        if failed:
            failures.append("%g exchanges failed" % failed)
        if not args.no_rss and rss_end - rss_warm > 16 * 1024:
            failures.append("the gate grew by %d KiB from request %d to %d" % (
                rss_end - rss_warm, warm, done))
        if failures:
            print("FAIL: " + "; ".join(failures))
            return 1
        return 0
    except Wrong as e:
        print("FAIL: wrong answer: %s" % e)
        return 1
    finally:
        for p in reversed(procs):
            p.stop()
        if os.environ.get("CHK_KEEP"):
            print("kept", prefix, file=sys.stderr)
        else:
            shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
