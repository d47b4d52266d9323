"""chk-gate's deny page through the real nginx and Caddy with the shipped
snippets: a browser's request that the daemon denies gets the operator's page
with its content type (nginx through the replay of its @chk location), and an
action's own page in place of the one for every deny. nginx's workers run as
Debian's www-data when the test runs as root, with the gate's socket given to
that group (unix_group), as chk-gate(8) runs it by hand beside Debian's nginx;
without the group they cannot connect and nginx refuses every visitor.

    python3 deny_page_test.py CHK_GATE CHK_STUBD
"""

import grp
import os
import pwd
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
  access_log {prefix}/access.log;
  client_body_temp_path {prefix}/tmp/body;
  proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;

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

BROWSER = {"User-Agent": "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0",
           "Accept": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
           "Accept-Language": "en-GB,en;q=0.5"}

PAGE = b"<!doctype html>\n<title>Refused</title>\n<h1>This visit was refused</h1>\n"
COUNTRY_PAGE = b"<!doctype html>\n<h1>Not from here</h1>\n"


class DenyPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chk-gate-deny-page-")
        # nginx's workers (www-data, as root) must reach the socket inside it.
        os.chmod(cls.dir, 0o755)
        os.makedirs(os.path.join(cls.dir, "tmp"))
        cls.daemon = os.path.join(cls.dir, "daemon.sock")
        cls.stub = cls.gate = cls.nginx = cls.caddy = None
        cls.backend = harness.Recorder()
        cls.as_root = os.geteuid() == 0
        cls.worker = "www-data" if cls.as_root else pwd.getpwuid(os.getuid()).pw_name
        cls.group = "www-data" if cls.as_root else grp.getgrgid(os.getegid()).gr_name
        for name, text in (("deny.html", PAGE), ("country.html", COUNTRY_PAGE)):
            with open(os.path.join(cls.dir, name), "wb") as f:
                f.write(text)
        cls.conf = os.path.join(cls.dir, "gate.toml")
        with open(cls.conf, "w") as f:
            f.write('unix_group = "%s"\n\n[answer]\ndeny_page = "%s"\n\n'
                    '[answer.actions]\nCOUNTRY_BLACK_DENY = { deny_page = "%s" }\n'
                    % (cls.group, os.path.join(cls.dir, "deny.html"),
                       os.path.join(cls.dir, "country.html")))
        try:
            cls.start_gate("--config", cls.conf)
            cls.nginx_port = harness.free_port()
            cls.nginx = harness.start_nginx(cls.dir, NGINX_CONF.replace("{user}", cls.worker),
                                            port=cls.nginx_port, backend=cls.backend.port)
            harness.wait_accepting(cls.nginx_port, cls.nginx)
            cls.caddy_port = harness.free_port()
            cls.caddy = harness.start_caddy(cls.dir, cls.caddy_port, cls.backend.port)
            harness.wait_accepting(cls.caddy_port, cls.caddy)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_gate(cls, *extra):
        cls.gate, cls.ops = harness.start_gate_on_socket(GATE, cls.dir, cls.daemon, extra)

    @classmethod
    def tearDownClass(cls):
        for p in (cls.nginx, cls.caddy, cls.gate, cls.stub):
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
        type(self).stub = harness.start_stub(STUBD, self.daemon, args)
        self.backend.take()

    def tearDown(self):
        if self.stub is not None:
            self.stub.stop()
            type(self).stub = None

    def test_a_browser_gets_the_page_with_its_content_type(self):
        cases = [
            ("deny", "DENY", 403, PAGE),
            ("the action's own", "COUNTRY_BLACK_DENY", 403, COUNTRY_PAGE),
            ("notfound, a deny too", "NOTFOUND", 404, PAGE),
        ]
        for proxy, port in (("nginx", self.nginx_port), ("caddy", self.caddy_port)):
            for name, action, want_status, want_body in cases:
                with self.subTest(proxy=proxy, verdict=name):
                    self.daemon_says("-d", action)
                    status, headers, body = harness.get(port, "/shop", BROWSER)
                    self.assertEqual((status, body), (want_status, want_body))
                    self.assertEqual(harness.header(headers, "Content-Type"),
                                     "text/html; charset=utf-8")
                    self.assertEqual(harness.header(headers, "Cache-Control"), "no-store")
                    self.assertEqual(self.backend.take(), [])

    def test_a_daemon_page_and_an_allow_are_unchanged(self):
        for proxy, port in (("nginx", self.nginx_port), ("caddy", self.caddy_port)):
            with self.subTest(proxy=proxy, verdict="page"):
                self.daemon_says("-d", "SPLASH", "--splashscreen", "<h1>one moment</h1>")
                status, _, body = harness.get(port, "/shop", BROWSER)
                self.assertEqual((status, body), (403, b"<h1>one moment</h1>"))
            with self.subTest(proxy=proxy, verdict="allow"):
                self.daemon_says("-d", "PASS")
                status, _, body = harness.get(port, "/shop", BROWSER)
                self.assertEqual((status, body), (200, b"backend\n"))

    @unittest.skipUnless(os.geteuid() == 0, "nginx's workers are www-data only as root")
    def test_zz_without_the_group_debians_nginx_cannot_connect(self):
        # Runs last: it restarts the gate. The socket root's, mode 0660: the
        # www-data workers are refused, and the snippet's fallback answers
        # 503 to every visitor.
        self.daemon_says("-d", "DENY")
        type(self).gate.stop()
        self.start_gate()
        st = os.stat(os.path.join(self.dir, "gate.sock"))
        self.assertEqual(st.st_gid, 0)
        status, _, _ = harness.get(self.nginx_port, "/shop", BROWSER)
        self.assertEqual(status, 503)
        type(self).gate.stop()
        self.start_gate("--config", self.conf)
        st = os.stat(os.path.join(self.dir, "gate.sock"))
        self.assertEqual(st.st_gid, grp.getgrnam("www-data").gr_gid)
        self.assertEqual(st.st_mode & 0o777, 0o660)
        status, _, body = harness.get(self.nginx_port, "/shop", BROWSER)
        self.assertEqual((status, body), (403, PAGE))


if __name__ == "__main__":
    GATE, STUBD = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
