"""chk-gate behind the real nginx: auth_request with keep-alive to the gate on a
Unix socket, error_page 401 = @chk replaying the stored verdict, a recording
backend, and the stub daemon restarted with each verdict's answer.

    python3 nginx_test.py CHK_GATE CHK_STUBD
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

GATE = STUBD = None

CONF = """
# The workers run as whoever runs the test (ignored with a warning unless that
# is root), so that they reach the private directory and the gate's socket.
user {user};
worker_processes 1;
error_log {prefix}/error.log info;
pid {prefix}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  access_log {prefix}/access.log;
  client_body_temp_path {prefix}/tmp/body;
  proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;

  upstream chk_gate {{ server unix:{prefix}/gate.sock; keepalive 16; }}
  upstream backend {{ server 127.0.0.1:{backend}; }}

  server {{
    listen 127.0.0.1:{port};
    root {prefix}/html;

    include {snippets}/nginx-server.conf;

    location / {{
      proxy_pass http://backend;
      include {snippets}/nginx-upstream.conf;
    }}
    location /moved/ {{
      try_files /nothing-here @backend;
    }}
    location @backend {{
      proxy_pass http://backend;
      include {snippets}/nginx-upstream.conf;
    }}
    # The site's own 401s: auth_basic (ahead of the check) and the backend's
    # (after an allow, through proxy_intercept_errors).
    location /members/ {{
      auth_basic "members";
      auth_basic_user_file {prefix}/htpasswd;
      proxy_pass http://backend;
      include {snippets}/nginx-upstream.conf;
    }}
    location /intercepted/ {{
      proxy_intercept_errors on;
      proxy_pass http://backend;
      include {snippets}/nginx-upstream.conf;
    }}
    # error_page of its own: the server's is not inherited, so the snippet's
    # line is repeated here ...
    location /own-errors/ {{
      error_page 404 /missing.html;
      error_page 401 = @chk;
      proxy_pass http://backend;
      include {snippets}/nginx-upstream.conf;
    }}
    # ... and where it is not, a refusal is still nginx's plain 401.
    location /bare-errors/ {{
      error_page 404 /missing.html;
      proxy_pass http://backend;
      include {snippets}/nginx-upstream.conf;
    }}
  }}
}}
"""

FORGED = {"X-Chk-Real-IP": "6.6.6.6", "X-Chk-Fail-Open": "forged", "X-Real-IP": "6.6.6.6",
          "X-Forwarded-For": "6.6.6.6", "X_Chk_Real_IP": "6.6.6.6", "X_Chk_Fail_Open": "forged"}


class NginxGate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chk-gate-nginx-")
        os.makedirs(os.path.join(cls.dir, "tmp"))
        os.makedirs(os.path.join(cls.dir, "html"))
        cls.daemon = os.path.join(cls.dir, "daemon.sock")
        cls.stub = None
        cls.gate = None
        cls.nginx = None
        cls.backend = harness.Recorder()
        try:
            cls.start_gate()
            cls.port = harness.free_port()
            with open(os.path.join(cls.dir, "htpasswd"), "w") as f:
                f.write("member:{PLAIN}secret\n")
            cls.nginx = harness.start_nginx(cls.dir, CONF, port=cls.port,
                                            backend=cls.backend.port)
            harness.wait_accepting(cls.port, cls.nginx)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_gate(cls, *extra):
        # The slow daemon below waits far longer than the gate's exchanges.
        cls.gate, cls.ops = harness.start_gate_on_socket(GATE, cls.dir, cls.daemon, extra)

    @classmethod
    def tearDownClass(cls):
        for p in (cls.nginx, cls.gate, cls.stub):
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

    def ask(self, path="/page", headers=FORGED):
        return harness.get(self.port, path, headers)

    def test_allow_reaches_the_backend_with_the_gates_headers_only(self):
        # Only nginx's own peer address passes: the forged X-Real-IP would be denied.
        self.daemon_says("-d", "DENY", "-v", "127.0.0.1=PASS", "--real-ip", "203.0.113.9")
        status, _, body = self.ask()
        self.assertEqual((status, body), (200, b"backend\n"))
        [(path, headers)] = self.backend.take()
        self.assertEqual(path, "/page")
        self.assertEqual(headers.get_all("X-Chk-Real-IP"), ["203.0.113.9"])
        self.assertIsNone(headers.get("X-Chk-Fail-Open"), "a visitor's marker must not pass")
        # nginx drops names with underscores (underscores_in_headers off).
        self.assertEqual([k for k in headers.keys() if "_" in k], [])

    def test_the_daemon_sees_nginxs_values_never_the_visitors(self):
        record = os.path.join(self.dir, "seen.record")
        self.daemon_says("-d", "PASS", "--record", record)
        forged = dict(FORGED, **{"Host": "shop.example", "X-Forwarded-Host": "evil.example",
                                 "X-Forwarded-Proto": "gopher", "X-Original-URI": "/forged",
                                 "X-Request-Id": "forged-id"})
        # The same forged request id twice: each is asked, neither answered
        # from the store under the visitor's key.
        for n in (1, 2):
            status, _, _ = self.ask("/page?n=%d" % n, forged)
            self.assertEqual(status, 200)
        seen = harness.recorded(record, 2)
        self.assertEqual([(r["ip"], r["url"], r["host"]) for r in seen],
                         [("127.0.0.1", "/page?n=1", "shop.example"),
                          ("127.0.0.1", "/page?n=2", "shop.example")])
        self.assertEqual(len(self.backend.take()), 2)

    def test_a_sites_own_401_goes_on_as_the_site_meant_it(self):
        members = {"Authorization": "Basic bWVtYmVyOnNlY3JldA=="}  # member:secret
        cases = [
            # (name, daemon says, path, headers, status, WWW-Authenticate, reaches backend)
            ("login prompt, allowed", "PASS", "/members/x", {}, 401, 'Basic realm="members"',
             False),
            ("login prompt, denied", "DENY", "/members/x", {}, 401, 'Basic realm="members"',
             False),
            ("member, allowed", "PASS", "/members/x", members, 200, None, True),
            ("member, denied", "DENY", "/members/x", members, 403, None, False),
            ("backend's prompt, allowed", "PASS", "/intercepted/401", {}, 401,
             'Basic realm="site"', True),
            ("backend's prompt, denied", "DENY", "/intercepted/401", {}, 403, None, False),
        ]
        for name, action, path, headers, want, challenge, reached in cases:
            with self.subTest(name):
                self.daemon_says("-d", action)
                status, got, _ = self.ask(path, headers)
                self.assertEqual(status, want)
                self.assertEqual(harness.header(got, "WWW-Authenticate"), challenge)
                self.assertEqual([p for p, _ in self.backend.take()], [path] if reached else [])

    def test_a_location_with_its_own_error_page(self):
        self.daemon_says("-d", "SPLASH", "--splashscreen", "<h1>one moment</h1>")
        status, _, body = self.ask("/own-errors/x")
        self.assertEqual((status, body), (403, b"<h1>one moment</h1>"))
        # Without the repeated line the page is lost, never the refusal.
        status, _, body = self.ask("/bare-errors/x")
        self.assertEqual(status, 401)
        self.assertNotIn(b"one moment", body)
        self.assertEqual(self.backend.take(), [])
        self.daemon_says("-d", "PASS")
        status, _, body = self.ask("/own-errors/x")
        self.assertEqual((status, body), (200, b"backend\n"))

    def test_deny_gives_its_status(self):
        self.daemon_says("-d", "DENY")
        status, headers, _ = self.ask()
        self.assertEqual(status, 403)
        self.assertEqual(harness.header(headers, "Cache-Control"), "no-store")
        self.assertEqual(self.backend.take(), [])

    def test_page_arrives_with_status_and_body(self):
        self.daemon_says("-d", "SPLASH", "--splashscreen", "<h1>one moment</h1>")
        status, headers, body = self.ask()
        self.assertEqual((status, body), (403, b"<h1>one moment</h1>"))
        self.assertEqual(harness.header(headers, "Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(self.backend.take(), [])

    def test_redirect_arrives_with_location_and_cookie(self):
        self.daemon_says("-d", "SPLASH", "--redirect-location", "https://example.test/splash",
                         "--redirect-cookie", "chk=abc; Path=/; HttpOnly")
        status, headers, _ = self.ask()
        self.assertEqual(status, 302)
        self.assertEqual(harness.header(headers, "Location"), "https://example.test/splash")
        self.assertEqual(harness.header(headers, "Set-Cookie"), "chk=abc; Path=/; HttpOnly")

    def test_an_internal_redirect_asks_the_daemon_once(self):
        self.daemon_says("-d", "PASS")
        before = harness.metric(self.ops, "chk_gate_exchange_seconds_count")
        repeats = harness.metric(self.ops, "chk_gate_store_repeats_total")
        status, _, _ = self.ask("/moved/x")
        self.assertEqual(status, 200)
        self.assertEqual([p for p, _ in self.backend.take()], ["/moved/x"])
        self.assertEqual(harness.metric(self.ops, "chk_gate_exchange_seconds_count"), before + 1)
        self.assertEqual(harness.metric(self.ops, "chk_gate_store_repeats_total"), repeats + 1)

    def test_daemon_failures_fail_open_marked_and_counted(self):
        cases = [
            ("down", ("down",), 'kind="no_socket"'),
            ("slow", ("--delay", "60000"), 'kind="timeout"'),
            ("undecodable", ("--raw", "0003ffffff"), 'kind="bad_answer"'),
        ]
        for name, args, label in cases:
            with self.subTest(name):
                if name == "slow":
                    # Its answer must come well before nginx's own 1 s.
                    type(self).gate.stop()
                    self.start_gate("--exchange-timeout-ms", "200")
                self.daemon_says(*args)
                before = harness.metric(self.ops, "chk_gate_exchange_failures_total", label) or 0
                status, _, body = self.ask()
                self.assertEqual((status, body), (200, b"backend\n"))
                [(_, headers)] = self.backend.take()
                self.assertEqual(headers.get_all("X-Chk-Fail-Open"),
                                 [label.split('"')[1]])
                self.assertEqual(
                    harness.metric(self.ops, "chk_gate_exchange_failures_total", label),
                    before + 1)
                if name == "slow":
                    type(self).gate.stop()
                    self.start_gate()

    def test_exempt_visitors_pass_unasked_and_marked_and_only_as_nginx_says(self):
        # The daemon denies everyone: a 200 is an exemption. nginx sets
        # X-Real-IP from its own peer (127.0.0.1), over the visitor's copy.
        self.daemon_says("-d", "DENY")
        conf = os.path.join(self.dir, "exempt.toml")
        cases = [
            # (exempt_networks, visitor headers, status, the upstream's marker)
            ('"192.0.2.0/24"', dict(FORGED, **{"X-Real-IP": "192.0.2.7"}), 403, None),
            ('"127.0.0.1"', FORGED, 200, ["exempt"]),
        ]
        try:
            for networks, headers, status, marker in cases:
                with self.subTest(networks):
                    with open(conf, "w") as f:
                        f.write("[request]\nexempt_networks = [%s]\n" % networks)
                    type(self).gate.stop()
                    self.start_gate("--config", conf)
                    got, _, _ = self.ask("/page", headers)
                    self.assertEqual(got, status)
                    seen = self.backend.take()
                    self.assertEqual([h.get_all("X-Chk-Fail-Open") for _, h in seen],
                                     [marker] if marker else [])
                    self.assertEqual(
                        harness.metric(self.ops, "chk_gate_decisions_total", 'outcome="exempt"'),
                        1 if marker else 0)
                    self.assertEqual(
                        harness.metric(self.ops, "chk_gate_exchange_seconds_count"),
                        0 if marker else 1, "an exempt visitor is never asked")
        finally:
            type(self).gate.stop()
            self.start_gate()

    def test_zz_fail_closed_and_gate_down(self):
        # Runs last: it restarts the gate.
        type(self).gate.stop()
        self.start_gate("--fail-mode", "closed")
        self.daemon_says("down")
        status, _, _ = self.ask()
        self.assertEqual(status, 503)
        self.assertEqual(self.backend.take(), [])
        # The gate itself down behind a Unix socket: the snippet's own
        # fallback refuses, since nginx cannot tell a missing gate there from
        # a full queue (outage_test has the rest, and TCP's gate_down).
        type(self).gate.stop()
        status, _, _ = self.ask()
        self.assertEqual(status, 503)
        self.assertEqual(self.backend.take(), [])
        self.start_gate()


if __name__ == "__main__":
    GATE, STUBD = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
