"""chk-gate behind the real Caddy: forward_auth to the gate on a Unix socket,
with admin off, auto_https off and private XDG directories; a recording
backend; the stub daemon restarted with each verdict's answer.

    python3 caddy_test.py CHK_GATE CHK_STUBD
"""

import os
import shutil
import sys
import tempfile
import unittest

import harness

GATE = STUBD = None

FORGED = {"X-Chk-Real-IP": "6.6.6.6", "X-Chk-Fail-Open": "forged", "X-Forwarded-For": "6.6.6.6"}


class CaddyGate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chk-gate-caddy-")
        cls.daemon = os.path.join(cls.dir, "daemon.sock")
        cls.stub = cls.gate = cls.caddy = None
        cls.backend = harness.Recorder()
        try:
            cls.gate, cls.ops = harness.start_gate_on_socket(GATE, cls.dir, cls.daemon)
            cls.port = harness.free_port()
            cls.caddy = harness.start_caddy(cls.dir, cls.port, cls.backend.port)
            harness.wait_accepting(cls.port, cls.caddy)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in (cls.caddy, cls.gate, cls.stub):
            if p is not None:
                p.stop()
        cls.backend.stop()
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

    def ask(self, path="/page", headers=FORGED):
        return harness.get(self.port, path, headers)

    def test_allow_reaches_the_backend_with_the_gates_headers_only(self):
        # Caddy sends its own peer as X-Forwarded-For: the forged one would be denied.
        self.daemon_says("-d", "DENY", "-v", "127.0.0.1=PASS", "--real-ip", "203.0.113.9")
        status, _, body = self.ask()
        self.assertEqual((status, body), (200, b"backend\n"))
        [(path, headers)] = self.backend.take()
        self.assertEqual(path, "/page")
        self.assertEqual(headers.get_all("X-Chk-Real-IP"), ["203.0.113.9"])
        self.assertIsNone(headers.get("X-Chk-Fail-Open"), "a visitor's marker must not pass")

    def test_no_underscore_header_reaches_the_backend(self):
        # CGI-style back ends fold "_" and "-" together: these would read as the gate's.
        self.daemon_says("-d", "PASS")
        forged = {"X_Chk_Real_IP": "6.6.6.6", "X_Chk_Fail_Open": "forged",
                  "x_chk_real_ip": "6.6.6.7", "X-Chk_Fail-Open": "forged", "Visitor_Own": "1"}
        status, _, body = self.ask("/page", forged)
        self.assertEqual((status, body), (200, b"backend\n"))
        [(_, headers)] = self.backend.take()
        self.assertEqual([k for k in headers.keys() if "_" in k], [])
        self.assertIsNone(headers.get("X-Chk-Fail-Open"))

    def test_the_daemon_sees_caddys_values_never_the_visitors(self):
        record = os.path.join(self.dir, "seen.record")
        self.daemon_says("-d", "PASS", "--record", record)
        forged = dict(FORGED, **{"X-Forwarded-Host": "evil.example", "X-Forwarded-Proto": "gopher",
                                 "X-Forwarded-Uri": "/forged", "X-Original-URI": "/forged",
                                 "X-Real-IP": "6.6.6.6"})
        status, _, _ = self.ask("/page?n=1", forged)
        self.assertEqual(status, 200)
        [seen] = harness.recorded(record, 1)
        self.assertEqual((seen["ip"], seen["url"], seen["host"]),
                         ("127.0.0.1", "/page?n=1", "127.0.0.1:%d" % self.port))

    def test_refusals_are_relayed_whole(self):
        cases = [
            ("deny", ("-d", "DENY"), 403, None, b""),
            ("page", ("-d", "CAPTCHA", "--captchapage", "<form>captcha</form>"), 403,
             ("Content-Type", "text/html; charset=utf-8"), b"<form>captcha</form>"),
            ("redirect", ("-d", "SPLASH", "--redirect-location", "https://example.test/s",
                          "--redirect-cookie", "chk=abc; Path=/"), 302,
             ("Set-Cookie", "chk=abc; Path=/"), b""),
        ]
        for name, args, want_status, want_header, want_body in cases:
            with self.subTest(name):
                self.daemon_says(*args)
                status, headers, body = self.ask()
                self.assertEqual((status, body), (want_status, want_body))
                if want_header:
                    self.assertEqual(harness.header(headers, want_header[0]), want_header[1])
                if name == "redirect":
                    self.assertEqual(harness.header(headers, "Location"), "https://example.test/s")
                self.assertEqual(self.backend.take(), [])

    def test_daemon_down_fails_open_marked_and_counted(self):
        self.daemon_says("down")
        label = 'kind="no_socket"'
        before = harness.metric(self.ops, "chk_gate_exchange_failures_total", label) or 0
        status, _, _ = self.ask()
        self.assertEqual(status, 200)
        [(_, headers)] = self.backend.take()
        self.assertEqual(headers.get_all("X-Chk-Fail-Open"), ["no_socket"])
        self.assertEqual(harness.metric(self.ops, "chk_gate_exchange_failures_total", label),
                         before + 1)


if __name__ == "__main__":
    GATE, STUBD = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
