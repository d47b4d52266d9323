"""chk-gate restarted under socket activation while clients ask it: the
listening sockets outlive each gate (systemd-socket-activate hands them on, as
systemd does), and no connection that a gate accepted is closed before its
first request is answered. Most clients send `Connection: close` requests, one
per connection, so every connection of theirs that a drain meets is new or
busy. The kept-alive clients' requests that meet an idle connection as the
drain closes it (the one close a proxy must retry) are counted apart.

    python3 restart_test.py CHK_GATE CHK_STUBD [--restarts N] [--clients N]
        [--keepalive N] [--per-restart N]

CI runs a few restarts; the bench figure takes more (e.g. --restarts 20
--clients 8 --keepalive 4 --per-restart 200: some 50,000 requests, seconds).
"""

import argparse
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import harness

GATE = STUBD = None
RESTARTS = 4
CLIENTS = 4
KEEPALIVE = 2  # clients that keep their connections
PER_RESTART = 20  # answers per client that each gate gives before its drain
ACTIVATE = shutil.which("systemd-socket-activate") or "/usr/bin/systemd-socket-activate"
ASK = (b"GET /forward-auth HTTP/1.1\r\nHost: gate\r\nX-Forwarded-For: 192.0.2.1\r\n"
       b"Connection: close\r\n\r\n")


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.answered = 0
        self.unanswered = 0
        self.met_idle_close = 0  # a kept-alive connection's later request
        self.statuses = {}
        self.errors = []

    def add(self, status, error=None, kept=False):
        with self.cond:
            if status is None and kept:
                self.met_idle_close += 1
            elif status is None:
                self.unanswered += 1
                self.errors.append(error)
            else:
                self.answered += 1
                self.statuses[status] = self.statuses.get(status, 0) + 1
            self.cond.notify_all()

    def wait_answered(self, n):
        """Until `n` requests in all have been answered."""
        with self.cond:
            if not self.cond.wait_for(lambda: self.answered >= n, timeout=harness.DEADLINE):
                raise AssertionError("clients made no progress: %d answered" % self.answered)


def ask_once(path):
    """One request on a new connection: its status, or None and why when the
    connection ended before any answer."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(harness.DEADLINE)
    try:
        s.connect(path)
        s.sendall(ASK)
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                return None, "closed unanswered"
            data += chunk
        while s.recv(4096):
            pass
        return int(data.split(b" ", 2)[1]), None
    except OSError as e:
        return None, repr(e)
    finally:
        s.close()


def read_answer(s, buf):
    """One answer (Content-Length framed) from `s`: (status, close, rest of
    buf); status None when the stream ended first."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(4096)
        if not chunk:
            return None, True, b""
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    fields = dict((k.strip().lower(), v.strip()) for k, v in
                  (l.split(":", 1) for l in lines[1:]))
    length = int(fields.get("content-length", "0"))
    while len(buf) < length:
        chunk = s.recv(4096)
        if not chunk:
            return None, True, b""
        buf += chunk
    return int(lines[0].split(" ", 2)[1]), fields.get("connection") == "close", buf[length:]


def ask_kept(path, tally, stop):
    """Requests on one connection until the gate closes it or `stop`; each
    after the first that finds it closed has met an idle close."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(harness.DEADLINE)
    answered, buf = 0, b""
    try:
        s.connect(path)
        while not stop.is_set():
            s.sendall(ASK.replace(b"Connection: close\r\n", b""))
            status, close, buf = read_answer(s, buf)
            if status is None:
                tally.add(None, "closed unanswered", kept=answered > 0)
                return
            tally.add(status)
            answered += 1
            if close:
                return
    except OSError as e:
        tally.add(None, repr(e), kept=answered > 0)
    finally:
        s.close()


# nginx in front of the socket-activated gate, with the shipped snippets.
NGINX_CONF = """
user {user};
worker_processes 1;
error_log {prefix}/error.log info;
pid {prefix}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/tmp/body;
  proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;
  upstream chk_gate {{ server unix:{prefix}/gate.sock; keepalive 16; }}
  server {{
    listen 127.0.0.1:{port};
    include {snippets}/nginx-server.conf;
    location / {{
      proxy_pass http://127.0.0.1:{backend};
      include {snippets}/nginx-upstream.conf;
    }}
  }}
}}
"""


class Restart(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="chk-gate-restart-")
        self.procs = []
        self.verdict_path = os.path.join(self.dir, "gate.sock")
        self.verdict = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.verdict.bind(self.verdict_path)
        self.verdict.listen(128)
        self.ops = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.ops.bind(("127.0.0.1", 0))
        self.ops.listen(64)
        self.daemon = os.path.join(self.dir, "daemon.sock")
        # --fast: no line per connection, whose unread lines would fill the pipe.
        self.procs.append(harness.start_stub(STUBD, self.daemon, ["-d", "DENY", "--fast", "--loop"]))

    def tearDown(self):
        for p in reversed(self.procs):
            p.stop()
        self.verdict.close()
        self.ops.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_gate(self):
        v, o = self.verdict.fileno(), self.ops.fileno()
        # The shell puts the held sockets at 3 and 4 under its own process id;
        # systemd-socket-activate passes them through to the gate it execs.
        argv = ["/bin/sh", "-c", 'exec 3<&%d 4<&%d; LISTEN_PID=$$ exec "$@"' % (v, o), "sh",
                ACTIVATE, GATE, "--daemon-socket", self.daemon, "--threads", "2",
                "--exchange-timeout-ms", "5000",
                "--listen", "127.0.0.1:1", "--ops-listen", "127.0.0.1:2"]
        env = dict(os.environ, LISTEN_FDS="2", LISTEN_FDNAMES="verdict:ops")
        p = harness.Process(argv, env=env, pass_fds=(v, o))
        self.procs.append(p)
        p.wait_line("chk-gate: verdicts on")
        return p

    def restart_while(self, tally):
        """RESTARTS restarts, each after the clients' next PER_RESTART answers
        apiece; the first gate starts once a connection waits."""
        each = PER_RESTART * (CLIENTS + KEEPALIVE)
        gate = self.start_gate()
        for _ in range(RESTARTS):
            tally.wait_answered(tally.answered + each)
            gate.stop()
            self.assertEqual(gate.proc.returncode, 0, gate.lines)
            self.procs.remove(gate)
            # Meanwhile the clients' connections wait in the socket's queue.
            gate = self.start_gate()
        tally.wait_answered(tally.answered + each)

    def test_behind_nginx_no_visitor_sees_a_restart(self):
        # Allowed: a refusal's page is replayed from the gate that answered
        # the check, which a restart between the two may have replaced.
        self.procs[0].stop()
        self.procs[0] = harness.start_stub(STUBD, self.daemon, ["-d", "PASS", "--fast", "--loop"])
        os.makedirs(os.path.join(self.dir, "tmp"))
        backend = harness.Recorder()
        port = harness.free_port()
        nginx = harness.start_nginx(self.dir, NGINX_CONF, port=port, backend=backend.port)
        self.procs.append(nginx)
        tally = Tally()
        stop = threading.Event()

        def visitor():
            # Kept-alive, as a browser: nginx's own connections to the gate
            # meet the drains, never the visitor's.
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=harness.DEADLINE)
            try:
                while not stop.is_set():
                    try:
                        c.request("GET", "/page")
                        r = c.getresponse()
                        r.read()
                        tally.add(r.status)
                    except (OSError, http.client.HTTPException) as e:
                        tally.add(None, repr(e))
                        c.close()
            finally:
                c.close()

        try:
            harness.wait_accepting(port, nginx)
            threads = [threading.Thread(target=visitor, daemon=True) for _ in range(CLIENTS)]
            for t in threads:
                t.start()
            try:
                self.restart_while(tally)
            finally:
                stop.set()
                for t in threads:
                    t.join(harness.DEADLINE)
        finally:
            backend.stop()
        print("behind nginx, restarts %d, visitors %d: %d answered, %d errors" % (
            RESTARTS, CLIENTS, tally.answered, tally.unanswered), file=sys.stderr)
        self.assertEqual(tally.unanswered, 0, tally.errors[:10])
        self.assertEqual(tally.statuses, {200: tally.answered})

    def test_no_accepted_connection_is_closed_unanswered_across_restarts(self):
        tally = Tally()
        stop = threading.Event()

        def client():
            while not stop.is_set():
                tally.add(*ask_once(self.verdict_path))

        def kept_client():
            while not stop.is_set():
                ask_kept(self.verdict_path, tally, stop)

        threads = [threading.Thread(target=client, daemon=True) for _ in range(CLIENTS)]
        threads += [threading.Thread(target=kept_client, daemon=True) for _ in range(KEEPALIVE)]
        for t in threads:
            t.start()
        try:
            self.restart_while(tally)
        finally:
            stop.set()
            for t in threads:
                t.join(harness.DEADLINE)
        print("restarts %d, clients %d + %d kept-alive: %d answered, %d closed unanswered, "
              "%d met an idle close" % (RESTARTS, CLIENTS, KEEPALIVE, tally.answered,
                                        tally.unanswered, tally.met_idle_close),
              file=sys.stderr)
        self.assertEqual(tally.unanswered, 0, tally.errors[:10])
        self.assertEqual(tally.statuses, {403: tally.answered})


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("gate")
    parser.add_argument("stubd")
    parser.add_argument("--restarts", type=int, default=RESTARTS)
    parser.add_argument("--clients", type=int, default=CLIENTS)
    parser.add_argument("--keepalive", type=int, default=KEEPALIVE)
    parser.add_argument("--per-restart", type=int, default=PER_RESTART)
    args = parser.parse_args()
    GATE, STUBD = args.gate, args.stubd
    RESTARTS, CLIENTS, PER_RESTART = args.restarts, args.clients, args.per_restart
    KEEPALIVE = args.keepalive
    unittest.main(argv=sys.argv[:1], verbosity=2)
