"""chk-gate behind the real HAProxy as its stream processing agent: the shipped
haproxy.cfg and spoe-chk.conf (paths and ports made private), the gate's agent
and replay listeners on Unix sockets, a recording backend, and the stub daemon
restarted with each verdict's answer.

    python3 haproxy_test.py CHK_GATE CHK_STUBD
"""

import concurrent.futures
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import harness
import spop_wire

GATE = STUBD = None
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"

FORGED = {"X-Chk-Real-IP": "6.6.6.6", "X-Chk-Fail-Open": "forged", "X-Real-IP": "6.6.6.6",
          "X-Forwarded-For": "6.6.6.6", "X_Chk_Real_IP": "6.6.6.6", "X-Request-Id": "forged-id"}


def render(prefix, port, backend, extra=()):
    """The shipped snippets with this test's sockets and ports; HAProxy's own log
    off (nothing reads it), an IPv6 loopback listener beside the IPv4 one.
    `extra`: (text, replacement) pairs, each overriding or adding to these."""
    with open(os.path.join(harness.SNIPPETS, "haproxy.cfg")) as f:
        cfg = f.read()
    spoe = os.path.join(harness.SNIPPETS, "spoe-chk.conf")
    subs = [
        ("    log stderr format short local0 info\n", ""),
        ("/etc/haproxy/spoe-chk.conf", spoe),
        ("unix@/run/chk-gate/spop.sock", "unix@" + os.path.join(prefix, "spop.sock")),
        ("server gate 127.0.0.1:8181", "server gate unix@" + os.path.join(prefix, "gate.sock")),
        ("127.0.0.1:8000", "127.0.0.1:%d" % backend),
        ("bind 127.0.0.1:8080", "bind 127.0.0.1:%d\n    bind [::1]:%d" % (port, port)),
    ]
    subs = dict(subs)
    subs.update(extra)
    for old, new in subs.items():
        if old not in cfg:
            raise AssertionError("the snippet lost %r" % old)
        cfg = cfg.replace(old, new)
    path = os.path.join(prefix, "haproxy.cfg")
    with open(path, "w") as f:
        f.write(cfg)
    return path


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Fixture:
    """HAProxy, the gate, the backend, and a stub daemon per test."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chk-gate-haproxy-")
        cls.daemon = os.path.join(cls.dir, "daemon.sock")
        cls.stub = cls.gate = cls.haproxy = None
        cls.backend = harness.Recorder()
        try:
            cls.start_gate()
            cls.port = harness.free_port()
            cfg = render(cls.dir, cls.port, cls.backend.port, cls.render_extra())
            cls.haproxy = harness.Process([HAPROXY, "-db", "-f", cfg])
            harness.wait_accepting(cls.port, cls.haproxy)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def render_extra(cls):
        return ()

    @classmethod
    def start_gate(cls, *extra):
        conf = os.path.join(cls.dir, "gate.toml")
        with open(conf, "w") as f:
            f.write('spop_listen = ["unix:%s"]\n' % os.path.join(cls.dir, "spop.sock"))
            f.write('answer.daemon_headers = ["X-Chk-Score"]\n')
            f.write('request.exempt_networks = ["127.0.5.0/24"]\n')
        # Exchanges bounded well within the snippet's processing timeout (500 ms).
        cls.gate, cls.ops = harness.start_gate_on_socket(
            GATE, cls.dir, cls.daemon,
            ["--config", conf, "--exchange-timeout-ms", "200"] + list(extra))

    @classmethod
    def tearDownClass(cls):
        for p in (cls.haproxy, cls.gate, cls.stub):
            if p is not None:
                p.stop()
        cls.backend.stop()
        if os.environ.get("CHK_KEEP"):
            print("kept", cls.dir, file=sys.stderr)
        else:
            shutil.rmtree(cls.dir, ignore_errors=True)

    def daemon_says(self, *args):
        if self.stub is not None:
            self.stub.stop()
            type(self).stub = None
        if args != ("down",):
            type(self).stub = harness.start_stub(STUBD, self.daemon, args)
        self.backend.take()

    def tearDown(self):
        if self.stub is not None:
            self.stub.stop()
            type(self).stub = None

    def ask(self, path="/page", headers=FORGED, source="127.0.0.1"):
        return harness_get(self.port, path, headers, source)


class HaproxyGate(Fixture, unittest.TestCase):
    def test_snippets_pass_haproxys_own_check(self):
        # As shipped, only the filter's path made this tree's; and with the
        # optional gate_down line enabled, as an operator would.
        with open(os.path.join(harness.SNIPPETS, "haproxy.cfg")) as f:
            shipped = f.read().replace("/etc/haproxy/spoe-chk.conf",
                                       os.path.join(harness.SNIPPETS, "spoe-chk.conf"))
        line = "    #http-request set-var(txn.chk_gate_down)"
        self.assertIn(line, shipped)
        for name, text in (("shipped", shipped),
                           ("gate_down", shipped.replace(line, line.replace("#", "", 1)))):
            with self.subTest(name):
                cfg = os.path.join(self.dir, name + ".cfg")
                with open(cfg, "w") as f:
                    f.write(text)
                r = subprocess.run([HAPROXY, "-c", "-f", cfg], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("WARNING", r.stdout + r.stderr)

    def test_allow_reaches_the_backend_with_the_gates_headers_only(self):
        # Only HAProxy's own `src` counts: the forged addresses would be denied.
        self.daemon_says("-d", "DENY", "-v", "127.0.0.1=PASS", "--real-ip", "203.0.113.9",
                         "--header", "X-Chk-Score=7", "--header", "X-Other=no")
        status, _, body = self.ask()
        self.assertEqual((status, body), (200, b"backend\n"))
        [(path, headers)] = self.backend.take()
        self.assertEqual(path, "/page")
        self.assertEqual(headers.get_all("X-Chk-Real-IP"), ["203.0.113.9"])
        self.assertIsNone(headers.get("X-Chk-Fail-Open"), "a visitor's marker must not pass")
        self.assertIsNone(headers.get("X-Request-Id"))
        self.assertEqual([k for k in headers.keys() if "_" in k], [])

    def test_an_exempt_visitor_is_let_through_unasked_and_marked(self):
        # The daemon would deny both: the exempt network's visitor is never asked.
        record = os.path.join(self.dir, "exempt.record")
        self.daemon_says("-d", "DENY", "--record", record)
        status, _, body = self.ask(source="127.0.5.1")
        self.assertEqual((status, body), (200, b"backend\n"))
        [(_, headers)] = self.backend.take()
        self.assertEqual(headers.get_all("X-Chk-Fail-Open"), ["exempt"])
        self.assertEqual(self.ask()[0], 403)
        self.assertEqual([r["ip"] for r in harness.recorded(record, 1)], ["127.0.0.1"])
        self.assertEqual(self.backend.take(), [])

    def test_the_daemon_sees_haproxys_values_never_the_visitors(self):
        record = os.path.join(self.dir, "seen.record")
        self.daemon_says("-d", "PASS", "--record", record)
        forged = dict(FORGED, **{"Host": "shop.example", "X-Forwarded-Host": "evil.example",
                                 "X-Original-URI": "/forged", "User-Agent": "probe/1",
                                 "Cookie": "a=b; uid=u42", "Accept-Language": "fr"})
        status, _, _ = self.ask("/page?n=1", forged)
        self.assertEqual(status, 200)
        [seen] = harness.recorded(record, 1)
        self.assertEqual((seen["ip"], seen["url"], seen["host"], seen["ua"], seen["locale"]),
                         ("127.0.0.1", "/page?n=1", "shop.example", "probe/1", "fr"))
        self.assertEqual(seen.get("uid"), "u42")

    def test_every_refusal_shape(self):
        big = "<p>" + "x" * 40000 + "</p>"  # larger than any frame
        cases = [
            # (name, daemon says, status, headers wanted, body)
            ("deny", ["-d", "DENY"], 403, {}, b""),
            ("page", ["-d", "SPLASH", "--splashscreen", "<h1>one moment</h1>"], 403,
             {"Content-Type": "text/html; charset=utf-8"}, b"<h1>one moment</h1>"),
            ("captcha page", ["-d", "CAPTCHA", "--captchapage", "<form>solve</form>"], 403, {},
             b"<form>solve</form>"),
            ("page larger than a frame", ["-d", "SPLASH", "--splashscreen", big], 403, {},
             big.encode()),
            ("redirect with cookie", ["-d", "SPLASH", "--redirect-location", "/check?r=1",
                                      "--redirect-cookie", "chk=abc; Path=/"], 302,
             {"Location": "/check?r=1", "Set-Cookie": "chk=abc; Path=/"}, None),
            # An unknown action takes the failure policy (fail open by default).
            ("unknown action", ["-d", "77"], 200, {}, b"backend\n"),
        ]
        for name, args, want, headers, body in cases:
            with self.subTest(name):
                self.daemon_says(*args)
                status, got, got_body = self.ask()
                self.assertEqual(status, want)
                for k, v in headers.items():
                    self.assertEqual(harness.header(got, k), v)
                if body is not None:
                    self.assertEqual(got_body, body)
                self.assertEqual(len(self.backend.take()), 1 if want == 200 else 0)

    def test_bytes_haproxy_would_send_on_are_left_out(self):
        # A daemon header with CR LF, a NUL in the real address: neither reaches
        # the backend, and the allow stands.
        self.daemon_says("--hex-texts", "-d", "PASS",
                         "--header", "582d43686b2d53636f7265=310d0a582d4576696c3a2031",
                         "--real-ip", "312e322e332e0034")
        status, _, _ = self.ask()
        self.assertEqual(status, 200)
        [(_, headers)] = self.backend.take()
        self.assertIsNone(headers.get("X-Evil"))
        self.assertIsNone(headers.get("X-Chk-Real-IP"))

    FAILURES = [
        ("down", ["down"], "no_socket"),
        ("junk", ["--raw", "00000003ffffff"], "bad_answer"),
        ("closed", ["--close-after", "0"], "no_answer"),
        ("slow", ["--delay", "2000", "--hold"], "timeout"),
    ]

    def test_daemon_failures_fail_open_marked_with_the_cause(self):
        for name, args, cause in self.FAILURES:
            with self.subTest(name):
                self.daemon_says(*args)
                status, _, _ = self.ask()
                self.assertEqual(status, 200)
                [(_, headers)] = self.backend.take()
                self.assertEqual(headers.get_all("X-Chk-Fail-Open"), [cause])

    def test_daemon_failures_fail_closed(self):
        type(self).gate.stop()
        type(self).start_gate("--fail-mode", "closed")
        try:
            for name, args, _ in self.FAILURES:
                with self.subTest(name):
                    self.daemon_says(*args)
                    status, _, _ = self.ask()
                    self.assertEqual(status, 503)
                    self.assertEqual(self.backend.take(), [])
        finally:
            type(self).gate.stop()
            type(self).start_gate()

    def test_the_largest_request_haproxy_takes_is_still_decided(self):
        # As large as HAProxy's buffer lets a visitor send: the message's
        # arguments are cut to fit the frame, and the daemon's refusal stands
        # (never a frame error, which would leave no verdict).
        record = os.path.join(self.dir, "large.record")
        self.daemon_says("-d", "DENY", "--record", record)
        big = {"Cookie": "a=" + "c" * 9000, "User-Agent": "u" * 3000,
               "Accept-Language": "l" * 1000}
        status, _, _ = self.ask("/" + "p" * 1500, big)
        self.assertEqual(status, 403)
        [seen] = harness.recorded(record, 1)
        self.assertEqual((len(seen["ua"]), len(seen["locale"])), (1024, 256))
        self.assertEqual(len(seen["url"]), 1501)

    def test_ipv6_visitor(self):
        if not ipv6_loopback():
            self.skipTest("no IPv6 loopback")
        self.daemon_says("-d", "DENY", "-v", "::1=PASS")
        status, _, _ = harness_get(self.port, "/six", {}, "::1", host="::1")
        self.assertEqual(status, 200)

    def test_small_load_each_answer_for_its_visitor(self):
        # 16 keep-alive clients, each from its own loopback address; odd ones
        # are denied. Every answer must be its own client's, with one daemon
        # exchange for each request.
        record = os.path.join(self.dir, "load.record")
        verdicts = []
        for i in range(16):
            verdicts += ["-v", "127.0.1.%d=%s" % (i + 1, "DENY" if i % 2 else "PASS")]
        # No line per connection: a pipe that no one reads would stop it.
        self.daemon_says("-d", "DENY", "--loop", "--fast", "--record", record, *verdicts)
        per_client = 125

        def client(i):
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=harness.DEADLINE,
                                           source_address=("127.0.1.%d" % (i + 1), 0))
            wrong = 0
            try:
                for n in range(per_client):
                    c.request("GET", "/load/%d/r%d" % (i, n))
                    r = c.getresponse()
                    r.read()
                    if r.status != (403 if i % 2 else 200):
                        wrong += 1
            finally:
                c.close()
            return wrong

        opened = harness.metric(self.ops, "chk_gate_decisions_total", 'outcome="fail_open"')
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            wrong = sum(pool.map(client, range(16)))
        self.assertEqual(wrong, 0)
        self.assertEqual(
            harness.metric(self.ops, "chk_gate_decisions_total", 'outcome="fail_open"'), opened)
        seen = harness.recorded(record, 16 * per_client)
        self.assertEqual(sorted(r["url"] for r in seen),
                         sorted("/load/%d/r%d" % (i, n) for i in range(16) for n in range(per_client)))
        self.assertEqual(len(self.backend.take()), 8 * per_client)


class HaproxyAgentDown(Fixture, unittest.TestCase):
    """The agent stopped and restarted: without it HAProxy gets no verdict and
    refuses (the shipped default), and asks again once it is back."""

    def test_stopped_then_restarted(self):
        self.daemon_says("-d", "PASS")
        self.assertEqual(self.ask("/a")[0], 200)
        self.gate.stop()
        self.assertEqual(self.ask("/b")[0], 503)
        self.assertEqual([p for p, _ in self.backend.take()], ["/a"])
        type(self).start_gate()
        harness.wait_for("an allow after the restart", lambda: self.ask("/c")[0] == 200)

    def test_hung_then_resumed(self):
        # A gate that takes connections and never answers: HAProxy's processing
        # timeout leaves the request without a verdict, and it is refused.
        self.daemon_says("-d", "PASS")
        self.assertEqual(self.ask("/a")[0], 200)
        harness.stop_process(self.gate.proc)
        try:
            self.assertEqual(self.ask("/b")[0], 503)
        finally:
            self.gate.proc.send_signal(signal.SIGCONT)
        harness.wait_for("an allow after the resume", lambda: self.ask("/c")[0] == 200)
        self.assertNotIn("/b", [p for p, _ in self.backend.take()])


# Under the sanitizers the load is smaller (CMake sets this in their builds).
SMALL_LOAD = os.environ.get("CHK_HAPROXY_LOAD") == "small"
# By hand only: 64 clients, 100,000 requests, at twice the agent's maxconn.
FULL_LOAD = os.environ.get("CHK_HAPROXY_LOAD") == "full"

SPOE_LINE = re.compile(r"SPOE: \[(\S+)\] <(\w+):(\S+)> sid=(\d+) st=(\d+) \S+ "
                       r"\d+/\d+ \d+/\d+ (\d+)/(\d+)")


class HaproxyLog:
    """HAProxy's log from a Unix datagram socket of the test's own, read on a
    thread so that HAProxy never finds it full."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(path)
        self.sock.settimeout(0.1)
        self.lines = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.done.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.lines.append(data.decode("utf-8", "replace"))

    def spoe(self):
        """Each SPOE processing line: (agent, group, status, errors, processed)."""
        with self.lock:
            lines = list(self.lines)
        out = []
        for line in lines:
            m = SPOE_LINE.search(line)
            if m:
                out.append((m.group(1), m.group(3), int(m.group(5)), int(m.group(6)),
                            int(m.group(7))))
        return out

    def has(self, needle):
        with self.lock:
            return any(needle in line for line in self.lines)

    def close(self):
        self.done.set()
        self.thread.join()
        self.sock.close()


class HaproxyAgentLoad(Fixture, unittest.TestCase):
    """More visitors at once than the agent backend's maxconn: HAProxy shares
    its agent connections among them (pipelined, answered out of order), and
    none of the processings may end in an SPOE error, which would leave its
    request without a verdict."""

    MAXCONN = 32 if FULL_LOAD else 4

    @classmethod
    def render_extra(cls):
        cls.log = HaproxyLog(os.path.join(cls.dir, "log.sock"))
        return [
            # Two threads (the machine's process limit is shared), every log
            # line to the test's socket, the agent server at a small maxconn.
            ("    log stderr format short local0 info\n",
             "    nbthread 2\n    log %s local0 info\n" % os.path.join(cls.dir, "log.sock")),
            ("check inter 2s", "check inter 2s maxconn %d" % cls.MAXCONN),
        ]

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if getattr(cls, "log", None) is not None:
            cls.log.close()

    def test_clients_past_maxconn_without_an_spoe_error(self):
        clients = (2 if FULL_LOAD else 4) * self.MAXCONN
        per_client = 1563 if FULL_LOAD else 25 if SMALL_LOAD else 150
        record = os.path.join(self.dir, "load.record")
        verdicts = []
        for i in range(clients):
            verdicts += ["-v", "127.0.2.%d=%s" % (i + 1, "DENY" if i % 2 else "PASS")]
        self.daemon_says("-d", "DENY", "--loop", "--fast", "--record", record, *verdicts)
        start = threading.Barrier(clients)

        def client(i):
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=harness.DEADLINE,
                                           source_address=("127.0.2.%d" % (i + 1), 0))
            wrong = []
            try:
                start.wait()
                for n in range(per_client):
                    c.request("GET", "/load/%d/r%d" % (i, n))
                    r = c.getresponse()
                    r.read()
                    if r.status != (403 if i % 2 else 200):
                        wrong.append((i, n, r.status))
            finally:
                c.close()
            return wrong

        with concurrent.futures.ThreadPoolExecutor(clients) as pool:
            wrong = [w for ws in pool.map(client, range(clients)) for w in ws]
        self.assertEqual(wrong, [])
        total = clients * per_client
        seen = harness.recorded(record, total)
        self.assertEqual(len(seen), total, "one daemon exchange for each request")
        self.assertEqual(len(self.backend.take()), clients // 2 * per_client)
        # A last request once all the others are done: its log line comes after
        # theirs, and the agent's counts on it cover the whole load.
        self.daemon_says("-d", "PASS")
        self.assertEqual(self.ask("/load/last", {})[0], 200)
        harness.wait_for("the last request's log line", lambda: self.log.has("/load/last"))
        lines = self.log.spoe()
        self.assertTrue(lines, "no SPOE processing logged")
        self.assertEqual([ln for ln in lines if ln[2] != 0], [], "processings with an error")
        # A datagram log may drop lines under load; the agent's counts do not.
        self.assertEqual(max(ln[3] for ln in lines), 0, "SPOE errors counted")
        self.assertGreaterEqual(max(ln[4] for ln in lines), total + 1, "processings counted")


def haproxy_stat(path):
    """`show stat` from HAProxy's stats socket: {(proxy, server): status}."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(harness.DEADLINE)
        s.connect(path)
        s.sendall(b"show stat\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    out = {}
    for line in data.decode().splitlines():
        if line and not line.startswith("#"):
            f = line.split(",")
            out[(f[0], f[1])] = f[17]
    return out


class FakeAgent:
    """An agent on the gate's socket that is there but answers no verdict:
    `close` shuts each connection at once; `disconnect` answers HAProxy's
    HELLO (its checks pass) and each NOTIFY with an error DISCONNECT."""

    def __init__(self, path, mode):
        if os.path.exists(path):
            os.unlink(path)
        self.mode = mode
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._talk, args=(conn,), daemon=True).start()

    def _talk(self, conn):
        with conn:
            if self.mode == "close":
                return
            conn.settimeout(harness.DEADLINE)
            buf = b""
            try:
                while not self.done.is_set():
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                    while len(buf) >= 4 and len(buf) >= 4 + int.from_bytes(buf[:4], "big"):
                        n = int.from_bytes(buf[:4], "big")
                        body, buf = buf[4:4 + n], buf[4 + n:]
                        if body[0] == 1:
                            conn.sendall(_frame(101, _kv([
                                ("version", _str("2.0")),
                                ("max-frame-size", b"\x03" + spop_wire.varint(16380)),
                                ("capabilities", _str(""))])))
                            if b"healthcheck" in body:
                                return
                        else:
                            status = ("status-code", b"\x03" + spop_wire.varint(99))
                            conn.sendall(_frame(102, _kv([status, ("message", _str("broken"))])))
                            return
            except OSError:
                return

    def close(self):
        self.done.set()
        self.thread.join()
        self.sock.close()


class HaproxyGateDown(Fixture, unittest.TestCase):
    """The snippet's fail-open line enabled: a request may pass without a
    verdict, marked gate_down, only when no agent is there at all; an agent
    that is there but hung or erroring never lets one through."""

    @classmethod
    def render_extra(cls):
        cls.stats = os.path.join(cls.dir, "stats.sock")
        return [
            ("    log stderr format short local0 info\n",
             "    nbthread 2\n    stats socket %s\n" % cls.stats),
            ("    #http-request set-var(txn.chk_gate_down)", "    http-request set-var(txn.chk_gate_down)"),
            # Checked often, so that each state below comes soon.
            ("check inter 2s", "check inter 100ms"),
        ]

    def servers(self, status):
        """Wait until every checked agent server has `status`, or a set of them."""
        def reached():
            got = {k: v for k, v in haproxy_stat(self.stats).items()
                   if k[0].startswith("chk_agents") and k[1] == "gate"}
            want = status if isinstance(status, dict) else {k: status for k in got}
            return all(got.get(k, "").startswith(v) for k, v in want.items())
        harness.wait_for("agent servers %r" % (status,), reached)

    def restart_gate(self):
        if self.gate.proc.poll() is None:
            self.gate.stop()
        type(self).start_gate()
        self.servers("UP")

    def test_stopped_agent_passes_marked_gate_down(self):
        self.daemon_says("-d", "PASS")
        self.servers("UP")
        self.addCleanup(self.restart_gate)
        self.gate.stop()
        self.servers("DOWN")
        status, _, _ = self.ask("/down")
        self.assertEqual(status, 200)
        [(path, headers)] = self.backend.take()
        self.assertEqual(path, "/down")
        self.assertEqual(headers.get_all("X-Chk-Fail-Open"), ["gate_down"])
        self.assertIsNone(headers.get("X-Chk-Real-IP"))
        # Back: the verdict again, no marker.
        type(self).start_gate()
        self.servers("UP")
        harness.wait_for("a verdict after the restart", lambda: self.ask("/back")[0] == 200)
        self.assertEqual([h.get("X-Chk-Fail-Open") for _, h in self.backend.take()], [None])

    def test_hung_agent_never_allows(self):
        # Stopped, the gate still holds its socket: HAProxy's agent check times
        # out, and no request may pass.
        self.daemon_says("-d", "PASS")
        self.servers("UP")
        harness.stop_process(self.gate.proc)
        try:
            self.servers({("chk_agents", "gate"): "DOWN"})
            for n in range(3):
                self.assertEqual(self.ask("/hung/%d" % n)[0], 503)
        finally:
            self.gate.proc.send_signal(signal.SIGCONT)
        self.assertEqual(self.backend.take(), [])
        self.servers("UP")

    def test_erroring_agent_never_allows(self):
        for mode in ("close", "disconnect"):
            with self.subTest(mode):
                self.backend.take()
                self.gate.stop()
                fake = FakeAgent(os.path.join(self.dir, "spop.sock"), mode)
                try:
                    if mode == "close":
                        self.servers({("chk_agents", "gate"): "DOWN"})
                    for n in range(3):
                        self.assertEqual(self.ask("/err/%s/%d" % (mode, n))[0], 503)
                    self.assertEqual(self.backend.take(), [])
                finally:
                    fake.close()
                    self.restart_gate()


# ---- The protocol itself, from a client of our own in HAProxy's place ----------


def _frame(ftype, payload, stream=0, frame=0, flags=1):
    body = (bytes([ftype]) + flags.to_bytes(4, "big") + spop_wire.varint(stream) +
            spop_wire.varint(frame) + payload)
    return len(body).to_bytes(4, "big") + body


def _kv(items):
    out = b""
    for name, data in items:
        out += spop_wire.text(name) + data
    return out


def _str(t):
    return b"\x08" + spop_wire.text(t)


def hello(versions="2.0", size=16380, caps="pipelining,async", healthcheck=False):
    items = [("supported-versions", _str(versions)),
             ("max-frame-size", b"\x03" + spop_wire.varint(size)),
             ("capabilities", _str(caps))]
    if healthcheck:
        items.append(("healthcheck", b"\x11"))
    return _frame(1, _kv(items))


def notify(stream, frame, args):
    payload = spop_wire.text("chk-check") + bytes([len(args)]) + _kv(args)
    return _frame(3, payload, stream, frame)


class Agent:
    """One connection to the gate's agent socket, frames read whole."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(harness.DEADLINE)
        self.sock.connect(path)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            self.buf += chunk
        return True

    def frame(self):
        """(type, stream, frame, payload), or None once the gate has closed."""
        if not self._need(4):
            return None
        n = int.from_bytes(self.buf[:4], "big")
        if not self._need(4 + n):
            raise AssertionError("a frame cut short")
        body, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
        stream, pos = spop_wire.read_varint(body, 5)
        frame, pos = spop_wire.read_varint(body, pos)
        return body[0], stream, frame, body[pos:]

    def closed(self):
        return not self._need(1)

    def close(self):
        self.sock.close()


def _value(payload, pos):
    t = payload[pos] & 0x0F
    pos += 1
    if t in (8, 9):
        n, pos = spop_wire.read_varint(payload, pos)
        return payload[pos:pos + n].decode("latin-1"), pos + n
    return spop_wire.read_varint(payload, pos)


def kv_items(payload):
    """A KV-LIST's strings and integers by name."""
    out, pos = {}, 0
    while pos < len(payload):
        n, pos = spop_wire.read_varint(payload, pos)
        name = payload[pos:pos + n].decode()
        out[name], pos = _value(payload, pos + n)
    return out


def ack_vars(payload):
    """An ACK's set-var actions by variable name."""
    out, pos = {}, 0
    while pos < len(payload):
        assert payload[pos:pos + 3] == b"\x01\x03\x02", "not a txn set-var"
        n, pos = spop_wire.read_varint(payload, pos + 3)
        name = payload[pos:pos + n].decode()
        out[name], pos = _value(payload, pos + n)
    return out


class AgentProtocol(unittest.TestCase):
    """The gate's agent without HAProxy: negotiation, errors, health checks,
    answers out of order."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chk-gate-spop-")
        cls.daemon = os.path.join(cls.dir, "daemon.sock")
        cls.spop = os.path.join(cls.dir, "spop.sock")
        conf = os.path.join(cls.dir, "gate.toml")
        with open(conf, "w") as f:
            f.write('spop_listen = ["unix:%s"]\n' % cls.spop)
        cls.stub = harness.start_stub(STUBD, cls.daemon, ["-d", "DENY", "--delay", "300"])
        cls.gate, cls.ops = harness.start_gate_on_socket(
            GATE, cls.dir, cls.daemon, ["--config", conf, "--exchange-timeout-ms", "5000"])

    @classmethod
    def tearDownClass(cls):
        for p in (cls.gate, cls.stub):
            p.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def restore_stub(cls):
        cls.stub.stop()
        cls.stub = harness.start_stub(STUBD, cls.daemon, ["-d", "DENY", "--delay", "300"])

    def connect(self):
        a = Agent(self.spop)
        self.addCleanup(a.close)
        return a

    def test_hello_negotiates_size_and_capabilities(self):
        cases = [
            # (offered, size, capabilities, size agreed, capabilities answered)
            ("2.0", 16380, "pipelining,async", 16380, "pipelining,async"),
            ("2.0", 1 << 20, "pipelining", 16380, "pipelining"),
            (" 2.1, 1.0", 1024, "", 1024, ""),
        ]
        for versions, size, caps, want_size, want_caps in cases:
            with self.subTest(versions=versions, size=size, caps=caps):
                a = self.connect()
                a.send(hello(versions, size, caps))
                ftype, stream, frame, payload = a.frame()
                self.assertEqual((ftype, stream, frame), (101, 0, 0))
                self.assertEqual(kv_items(payload), {"version": "2.0",
                                                     "max-frame-size": want_size,
                                                     "capabilities": want_caps})

    def test_health_check_is_answered_and_closed(self):
        a = self.connect()
        a.send(hello(healthcheck=True))
        self.assertEqual(a.frame()[0], 101)
        self.assertTrue(a.closed())

    def test_each_error_has_its_status(self):
        no_caps = _frame(1, _kv([("supported-versions", _str("2.0")),
                                 ("max-frame-size", b"\x03" + spop_wire.varint(4096))]))
        cut = _frame(3, spop_wire.text("m") + b"\x01" + spop_wire.text("ip") + b"\x08\x05ab", 1, 1)
        cases = [
            # (name, bytes, after a HELLO, status)
            ("bad version", hello("1.0"), False, 8),
            ("frame size too small", hello(size=255), False, 9),
            ("no capabilities", no_caps, False, 7),
            ("NOTIFY before HELLO", notify(1, 1, []), False, 4),
            # Refused from its length alone: the 1 MiB never has to arrive.
            ("frame too big", (1 << 20).to_bytes(4, "big"), True, 3),
            ("fragment", _frame(3, b"", 1, 1, flags=0), True, 10),
            ("bad metadata", (3).to_bytes(4, "big") + b"\x03\x00\x00", True, 4),
            ("argument cut", cut, True, 4),
        ]
        for name, data, after_hello, status in cases:
            with self.subTest(name):
                before = harness.metric(self.ops, "chk_gate_spop_disconnects_total") or 0
                a = self.connect()
                if after_hello:
                    a.send(hello())
                    self.assertEqual(a.frame()[0], 101)
                a.send(data)
                ftype, _, _, payload = a.frame()
                self.assertEqual(ftype, 102)
                self.assertEqual(kv_items(payload)["status-code"], status)
                self.assertTrue(a.closed())
                self.assertEqual(harness.metric(self.ops, "chk_gate_spop_disconnects_total"),
                                 before + 1)

    def test_haproxys_disconnect_is_answered_normally(self):
        a = self.connect()
        a.send(hello())
        a.frame()
        a.send(_frame(2, _kv([("status-code", b"\x03\x00"), ("message", _str(""))])))
        ftype, _, _, payload = a.frame()
        self.assertEqual((ftype, kv_items(payload)["status-code"]), (102, 0))
        self.assertTrue(a.closed())

    def test_answers_in_the_order_their_exchanges_end(self):
        # The first NOTIFY waits on the slow daemon; the second names no
        # visitor and is answered at once, before it, with its own ids.
        a = self.connect()
        a.send(hello())
        a.frame()
        a.send(notify(300, 1, [("ip", b"\x06\xc0\x00\x02\x01"), ("unique_id", _str("u-1"))])
               + notify(301, 7, [("ua", _str("x"))]))
        first = a.frame()
        second = a.frame()
        self.assertEqual(first[:3], (103, 301, 7))
        self.assertEqual(ack_vars(first[3])["outcome"], "fail_open")  # no address: the policy
        self.assertEqual(second[:3], (103, 300, 1))
        got = ack_vars(second[3])
        self.assertEqual((got["outcome"], got["token"], got["status"]), ("deny", "u-1", 403))

    def test_beyond_the_connections_bound_in_flight_is_overload(self):
        # 256 NOTIFYs wait on a silent daemon (until the exchange bound, 5 s);
        # the next is refused at once as overload, never let through, and the
        # others are still answered.
        type(self).stub.stop()
        type(self).stub = harness.start_stub(STUBD, self.daemon, ["--close-after", "0", "--hold"])
        self.addCleanup(self.restore_stub)
        a = self.connect()
        a.send(hello())
        a.frame()
        ip = ("ip", b"\x06\xc0\x00\x02\x01")
        a.send(b"".join(notify(1000 + i, 1, [ip]) for i in range(257)))
        first = a.frame()
        self.assertEqual(first[1], 1256)
        got = ack_vars(first[3])
        self.assertEqual((got["outcome"], got["status"]), ("overload", 503))
        rest = sorted(a.frame()[1] for _ in range(256))
        self.assertEqual(rest, list(range(1000, 1256)))


def harness_get(port, path, headers, source="127.0.0.1", host="127.0.0.1"):
    c = http.client.HTTPConnection(host, port, timeout=harness.DEADLINE,
                                   source_address=(source, 0))
    try:
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        return r.status, r.getheaders(), r.read()
    finally:
        c.close()


if __name__ == "__main__":
    GATE, STUBD = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main()
