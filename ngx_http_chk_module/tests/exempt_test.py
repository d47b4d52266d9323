"""ngx_http_chk_module's exempt visitors and its switch decided per request, in
the Debian archive's nginx: a daemon that denies everyone, so that a 403 shows
a request was checked and a 200 that it was not; visitors at several loopback
addresses (127.0.0.0/8 is all this machine's), one of them the trusted proxy.

    python3 exempt_test.py MODULE_SO CHK_STUBD
"""

import http.client
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "cmd", "chk-gate", "tests"))
import harness  # noqa: E402

MODULE = STUBD = None
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
DEADLINE = harness.DEADLINE

PROXY = "127.0.0.1"     # the trusted proxy in front
LISTED = "127.0.0.2"    # a visitor in the exempt list
VISITOR = "127.0.0.3"   # a visitor outside it

CONF = """
load_module {module};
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

  upstream backend {{ server 127.0.0.1:{backend}; }}

  chk_socket {prefix}/deny.sock;
  chk_timeout 10s;
  chk_refusal_memory off;

  map $arg_switch $chk_switch {{ default $arg_switch; }}
  geo $chk_geo {{ default on; {listed}/32 off; }}

  server {{
    listen 127.0.0.1:{port};
    add_header X-Chk-Outcome $chk_outcome always;

    location /exempt/ {{
      chk on;
      chk_trusted_proxies {proxy};
      chk_exempt_networks {listed} 192.0.2.0/24;
      proxy_pass http://backend;
    }}
    # The trusted proxy itself listed: its visitors are still checked.
    location /listed-proxy/ {{
      chk on;
      chk_trusted_proxies {proxy};
      chk_exempt_networks {proxy};
      chk_fail closed 503;
      proxy_pass http://backend;
    }}
    location /map/ {{ chk $chk_switch; proxy_pass http://backend; }}
    location /geo/ {{ chk $chk_geo; proxy_pass http://backend; }}
    # The switch and its value are inherited together, and replaced together.
    location /inherit/ {{
      chk $chk_switch;
      location /inherit/inner/ {{ proxy_pass http://backend; }}
      location /inherit/on/ {{ chk on; proxy_pass http://backend; }}
    }}
  }}
}}
"""


class Exempt(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chk-ngx-exempt-")
        os.makedirs(os.path.join(cls.dir, "tmp"))
        cls.stub = cls.nginx = None
        cls.backend = harness.Recorder()
        try:
            cls.stub = harness.start_stub(STUBD, os.path.join(cls.dir, "deny.sock"), ["-d", "DENY"])
            cls.port = harness.free_port()
            conf = os.path.join(cls.dir, "nginx.conf")
            with open(conf, "w") as f:
                f.write(CONF.format(module=MODULE, prefix=cls.dir, port=cls.port,
                                    backend=cls.backend.port, proxy=PROXY, listed=LISTED,
                                    user=pwd.getpwuid(os.getuid()).pw_name))
            env = dict(os.environ)
            if os.environ.get("CHK_NGX_PRELOAD"):
                # A module built with the sanitizers needs their run-time first.
                env["LD_PRELOAD"] = os.environ["CHK_NGX_PRELOAD"]
            cls.nginx = harness.Process([NGINX, "-p", cls.dir, "-c", conf, "-e",
                                         os.path.join(cls.dir, "error.log"),
                                         "-g", "daemon off;"], env=env)
            harness.wait_accepting(cls.port, cls.nginx)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in (cls.nginx, cls.stub):
            if p is not None:
                p.stop()
        cls.backend.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.backend.take()

    def ask(self, path, source, headers=None):
        """(status, X-Chk-Outcome, the fail-open marker the backend got or None)."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE,
                                       source_address=(source, 0))
        try:
            c.request("GET", path, headers=headers or {})
            r = c.getresponse()
            r.read()
            status, outcome = r.status, r.getheader("X-Chk-Outcome")
        finally:
            c.close()
        seen = self.backend.take()
        marker = None
        if seen:
            self.assertEqual(len(seen), 1)
            marker = seen[0][1].get_all("X-Chk-Fail-Open")
        return status, outcome, marker

    def test_only_the_visitor_as_resolved_is_exempt(self):
        # (name, path, source, headers, status, outcome, the upstream's markers)
        forged = {"X-Chk-Fail-Open": "forged"}
        cases = [
            ("a listed visitor", "/exempt/a", LISTED, {}, 200, "exempt", ["exempt"]),
            ("its own marker is replaced", "/exempt/a", LISTED, forged, 200, "exempt",
             ["exempt"]),
            ("a listed visitor behind the proxy", "/exempt/a", PROXY,
             {"X-Forwarded-For": "192.0.2.7"}, 200, "exempt", ["exempt"]),
            ("a forged address from an untrusted peer", "/exempt/a", VISITOR,
             {"X-Forwarded-For": "192.0.2.7"}, 403, "deny", None),
            ("the proxy's visitor outside the list", "/exempt/a", PROXY,
             {"X-Forwarded-For": "198.51.100.1"}, 403, "deny", None),
            ("a listed proxy's visitor", "/listed-proxy/a", PROXY,
             {"X-Forwarded-For": "198.51.100.1"}, 403, "deny", None),
            ("a listed proxy's visitor behind a forged listed address", "/listed-proxy/a",
             PROXY, {"X-Forwarded-For": "127.0.0.1, 198.51.100.1"}, 403, "deny", None),
            ("a listed proxy without the header: no address", "/listed-proxy/a", PROXY, {},
             503, "fail_closed", None),
        ]
        for name, path, source, headers, status, outcome, marker in cases:
            with self.subTest(name):
                self.assertEqual(self.ask(path, source, headers), (status, outcome, marker))

    def test_the_switch_decided_per_request(self):
        # (path, source, status): 403 checked, 200 skipped (no outcome then).
        cases = [
            ("/map/?switch=on", VISITOR, 403),
            ("/map/?switch=1", VISITOR, 403),
            ("/map/?switch=yes", VISITOR, 403),
            ("/map/?switch=ON", VISITOR, 403),
            ("/map/?switch=off", VISITOR, 200),
            ("/map/?switch=0", VISITOR, 200),
            ("/map/?switch=no", VISITOR, 200),
            ("/map/?switch=", VISITOR, 200),
            ("/map/", VISITOR, 200),
            ("/geo/", VISITOR, 403),
            ("/geo/", LISTED, 200),
            ("/inherit/inner/?switch=off", VISITOR, 200),
            ("/inherit/inner/?switch=on", VISITOR, 403),
            ("/inherit/on/?switch=off", VISITOR, 403),
        ]
        for path, source, status in cases:
            with self.subTest(path=path, source=source):
                got, outcome, _ = self.ask(path, source)
                self.assertEqual(got, status)
                self.assertEqual(outcome, "deny" if status == 403 else None)

    def test_a_value_that_is_neither_checks_and_is_written_once(self):
        for value in ("maybe", "of%0d%0aforged", "maybe"):
            with self.subTest(value):
                status, outcome, _ = self.ask("/map/?switch=" + value, VISITOR)
                self.assertEqual((status, outcome), (403, "deny"))
        # Each line is written before its answer is sent: all are there now.
        with open(os.path.join(self.dir, "error.log"), errors="replace") as f:
            lines = [l for l in f if "switch's value" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn('"maybe"', lines[0])


class SwitchDirective(unittest.TestCase):
    """`chk` as `nginx -t` reads it: on and off as ever, values with
    variables, and a fixed text that is neither refused at its line."""

    def check(self, directive):
        d = tempfile.mkdtemp(prefix="chk-ngx-switch-")
        try:
            conf = os.path.join(d, "probe.conf")
            with open(conf, "w") as f:
                f.write("load_module %s;\npid %s/probe.pid;\nevents {}\nhttp { server {\n"
                        "  listen 127.0.0.1:%d; location / {\n  %s\n} } }\n"
                        % (MODULE, d, harness.free_port(), directive))
            env = dict(os.environ)
            if os.environ.get("CHK_NGX_PRELOAD"):
                env["LD_PRELOAD"] = os.environ["CHK_NGX_PRELOAD"]
            run = subprocess.run([NGINX, "-p", d, "-c", conf, "-e", os.path.join(d, "error.log"),
                                  "-t", "-q"], capture_output=True, text=True,
                                 timeout=DEADLINE, env=env)
            return conf, run
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_values(self):
        for directive in ["chk on;", "chk off;", "chk On;", "chk $arg_chk;", 'chk "x${arg_chk}";',
                          "chk_exempt_networks 192.0.2.0/24 2001:db8::/32 203.0.113.9;"]:
            with self.subTest(directive):
                _, run = self.check(directive)
                self.assertEqual(run.returncode, 0, run.stderr)
        for directive, error in [
                ("chk maybe;", 'invalid value "maybe" in "chk" directive'),
                ("chk on; chk $arg_chk;", '"chk" directive is duplicate'),
                ("chk_exempt_networks 192.0.2.1/24;",
                 '"chk_exempt_networks" directive is invalid: network "192.0.2.1/24": the '
                 'address has bits set past the prefix'),
                ("chk_exempt_networks unix:;",
                 '"chk_exempt_networks" directive is invalid: network "unix:"')]:
            with self.subTest(directive):
                conf, run = self.check(directive)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(error, run.stderr)
                self.assertIn("in %s:6" % conf, run.stderr)  # the directive's own line


if __name__ == "__main__":
    MODULE = sys.argv.pop(1)
    STUBD = sys.argv.pop(1)
    unittest.main()
