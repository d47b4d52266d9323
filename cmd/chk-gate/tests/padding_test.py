"""A denied visitor padding its request, behind the real Caddy (the shipped
snippet) and the real nginx (the shipped snippets, large_client_header_buffers
4 32k): whatever the size, up to what each proxy takes, the visitor gets the
refusal and the backend sees nothing. Beyond what a proxy takes, the proxy's
own error, never a 2xx either.

    python3 padding_test.py CHK_GATE CHK_STUBD
"""

import os
import shutil
import sys
import tempfile
import unittest

import harness

GATE = STUBD = None

NGINX_CONF = """
user {user};
worker_processes 1;
error_log {prefix}/error.log info;
pid {prefix}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/tmp/body;
  proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;
  large_client_header_buffers 4 32k;

  upstream chk_gate {{ server unix:{prefix}/gate.sock; keepalive 4; }}
  upstream backend {{ server 127.0.0.1:{backend}; }}

  server {{
    listen 127.0.0.1:{port};
    include {snippets}/nginx-server.conf;
    location / {{
      proxy_pass http://backend;
      include {snippets}/nginx-upstream.conf;
    }}
  }}
}}
"""


def pad(n, c="a"):
    return c * n


class Padded:
    """The shared checks; a subclass starts its proxy in front of the gate."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chk-gate-padding-")
        os.makedirs(os.path.join(cls.dir, "tmp"))
        daemon = os.path.join(cls.dir, "daemon.sock")
        cls.stub = cls.gate = cls.proxy = None
        cls.backend = harness.Recorder()
        try:
            # Every visitor is denied.
            cls.stub = harness.start_stub(STUBD, daemon, ["-d", "DENY"])
            cls.gate, cls.ops = harness.start_gate_on_socket(GATE, cls.dir, daemon)
            cls.port = harness.free_port()
            cls.proxy = cls.start_proxy()
            harness.wait_accepting(cls.port, cls.proxy)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in (cls.proxy, cls.gate, cls.stub):
            if p is not None:
                p.stop()
        cls.backend.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def refused(self, cases):
        for name, path, headers in cases:
            with self.subTest(name):
                status, _, _ = harness.get(self.port, path, headers)
                self.assertEqual(status, 403, "the refusal, never the failure policy")
        self.assertEqual(self.backend.take(), [])
        for outcome in ("allow", "fail_open"):
            self.assertIn(harness.metric(self.ops, "chk_gate_decisions_total",
                                         'outcome="%s"' % outcome), (None, 0.0), outcome)

    def beyond_the_proxy(self, cases):
        for name, path, headers in cases:
            with self.subTest(name):
                status, _, _ = harness.get(self.port, path, headers)
                self.assertGreaterEqual(status, 400, "a proxy's own error, never an allow")
        self.assertEqual(self.backend.take(), [])


class CaddyPadding(Padded, unittest.TestCase):
    @classmethod
    def start_proxy(cls):
        return harness.start_caddy(cls.dir, cls.port, cls.backend.port)

    def test_a_padded_request_is_refused(self):
        self.refused([
            # Caddy sends the URI twice (its own request line and X-Forwarded-Uri)
            # and the captcha is read from it again: 22,000 bytes each way.
            ("22,000 bytes in the query and the user agent",
             "/page?captcha=" + pad(22000, "c"), {"User-Agent": pad(22000, "u")}),
            ("a 65,532-byte user agent", "/page", {"User-Agent": pad(65532, "u")}),
            ("a 66,000-byte target", "/" + pad(65999, "p"), {}),
            # (Not the Host: this site block is for 127.0.0.1 only, and Caddy
            # answers another host itself, without the gate or the backend.)
            ("a huge uid cookie", "/page", {"Cookie": "uid=" + pad(70000, "i")}),
            # Go's servers take a megabyte of headers.
            ("a megabyte of user agent", "/page", {"User-Agent": pad(1000000, "u")}),
        ])

    def test_beyond_what_caddy_takes(self):
        self.beyond_the_proxy([("two megabytes of headers", "/page",
                                {"User-Agent": pad(2 << 20, "u")})])


class NginxPadding(Padded, unittest.TestCase):
    @classmethod
    def start_proxy(cls):
        return harness.start_nginx(cls.dir, NGINX_CONF, port=cls.port, backend=cls.backend.port)

    def test_a_padded_request_is_refused(self):
        # Each line within nginx's 32k buffers; together past the frame.
        line = 32000
        self.refused([
            ("22,000 bytes in the query, the user agent and a cookie",
             "/page?captcha=" + pad(22000, "c"),
             {"User-Agent": pad(22000, "u"), "Cookie": "uid=" + pad(22000, "i")}),
            ("every line as long as nginx takes", "/page?captcha=" + pad(line, "c"),
             {"User-Agent": pad(line, "u"), "Cookie": "uid=" + pad(line, "i"),
              "Accept-Language": pad(line, "l")}),
        ])

    def test_beyond_what_nginx_takes(self):
        self.beyond_the_proxy([
            ("a 40,000-byte user agent", "/page", {"User-Agent": pad(40000, "u")}),
            ("a 40,000-byte target", "/" + pad(40000, "p"), {}),
        ])


if __name__ == "__main__":
    GATE, STUBD = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
