"""ngx_http_chk_module in the Debian archive's nginx: load_module of the built
module, a private prefix and configuration on a free loopback port, one stub
daemon per kind of answer (each location asks its own), and a recording
backend. Every wait is for a state (a process, a descriptor count, a log
line); only the hang bound is a time.

    python3 module_test.py MODULE_SO CHK_STUBD LOAD_COUNT
"""

import http.client
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "cmd", "chk-gate", "tests"))
import harness  # noqa: E402

MODULE = STUBD = None
LOAD_COUNT = 100000
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
DEADLINE = harness.DEADLINE

# Each stub: its socket's name and how it answers.
STUBS = {
    "pass": ["-d", "PASS", "--real-ip", "203.0.113.9", "--header", "X-Score=7"],
    "deny": ["-d", "DENY"],
    "page": ["-d", "SPLASH", "--splashscreen", "<h1>one moment</h1>"],
    "captcha": ["-d", "CAPTCHA", "--captchapage", "<form>solve</form>"],
    "redirect": ["-d", "SPLASH", "--redirect-location", "https://example.test/splash",
                 "--redirect-cookie", "chk=abc; Path=/; HttpOnly"],
    "badcookie": ["-d", "SPLASH", "--redirect-location", "2f73", "--hex-texts",
                  "--redirect-cookie", "613d310d0a582d45766c3a2031"],
    "table": ["-d", "DENY", "-v", "192.0.2.44=PASS", "-v", "2001:db8::44=PASS"],
    "slow": ["-d", "PASS", "--delay", "60000"],
    "silent": ["--close-after", "0", "--hold"],
    "undecodable": ["--raw", "0003ffffff"],
    "fail": ["-d", "PASS", "--status", "FAIL"],
    # Three answers by address for the load: PASS, DENY, CAPTCHA_PASS.
    "load": ["--loop", "--fast", "-t", "{prefix}/load.table"],
}

CONF = """
load_module {module};
# The workers run as whoever runs the test (ignored with a warning unless that
# is root), so that they reach the private directory and the stubs' sockets.
user {user};
worker_processes 1;
error_log {prefix}/error.log info;
pid {prefix}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  log_format chk '$request_uri $status $chk_outcome "$chk_action" "$chk_status" '
                 '"$chk_failure" "$chk_real_ip"';
  access_log {prefix}/access.log chk;
  client_body_temp_path {prefix}/tmp/body;
  proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;

  upstream backend {{ server 127.0.0.1:{backend}; }}
  keepalive_requests 1000000;

  chk_socket {prefix}/pass.sock;
  chk_timeout 10s;
  chk_uid_cookie sid;
  chk_forward_headers Referer X-Tenant;
  chk_daemon_headers X-Score=X-Chk-Score;
  # One visitor address asks every location here, each with its own daemon:
  # without the memory, each failure shows its policy even after a deny.
  chk_refusal_memory off;

  server {{
    listen 127.0.0.1:{port};
    listen [::1]:{port};
    root {prefix}/html;
    chk on;
    proxy_set_header X-Visitor $chk_real_ip;
    add_header X-Chk-Outcome $chk_outcome always;
    add_header X-Chk-Action $chk_action always;

    location / {{ proxy_pass http://backend; }}
    location /deny/ {{ chk_socket {prefix}/deny.sock; proxy_pass http://backend; }}
    location /page/ {{ chk_socket {prefix}/page.sock; proxy_pass http://backend; }}
    location /captcha/ {{
      chk_socket {prefix}/captcha.sock;
      chk_action CAPTCHA page 429 captchapage;
      proxy_pass http://backend;
    }}
    location /redirect/ {{ chk_socket {prefix}/redirect.sock; proxy_pass http://backend; }}
    location /badcookie/ {{ chk_socket {prefix}/badcookie.sock; proxy_pass http://backend; }}
    location /direct/ {{ chk_socket {prefix}/table.sock; proxy_pass http://backend; }}
    location /proxied/ {{
      chk_socket {prefix}/table.sock;
      chk_trusted_proxies 127.0.0.0/8 ::1;
      proxy_pass http://backend;
    }}
    location /down/ {{ chk_socket {prefix}/nobody.sock; proxy_pass http://backend; }}
    location /down-closed/ {{
      chk_socket {prefix}/nobody.sock;
      chk_fail closed 502;
      proxy_pass http://backend;
    }}
    location /slow/ {{
      chk_socket {prefix}/slow.sock;
      chk_timeout 300ms;
      proxy_pass http://backend;
    }}
    location /undecodable/ {{ chk_socket {prefix}/undecodable.sock; proxy_pass http://backend; }}
    location /fail/ {{ chk_socket {prefix}/fail.sock; proxy_pass http://backend; }}
    location /hold/ {{ chk_socket {prefix}/silent.sock; chk_timeout 60s; proxy_pass http://backend; }}
    location /reload/ {{ chk_socket {prefix}/silent.sock; chk_timeout 4s; proxy_pass http://backend; }}
    location /moved/ {{ try_files /nothing-here @backend; }}
    location @backend {{ proxy_pass http://backend; }}
    location /denied-page/ {{
      chk_socket {prefix}/deny.sock;
      error_page 403 /sorry.html;
    }}
    location = /sorry.html {{ }}
    location /off/ {{ chk off; proxy_pass http://backend; }}
    # A location's own answers: each comes only to a visitor let go.
    location /answers/ {{
      location /answers/return200 {{ return 200 "returned\n"; }}
      location /answers/return302 {{ return 302 /elsewhere; }}
      location /answers/rewrite {{ rewrite ^ /rewritten redirect; }}
      location /answers/last {{ rewrite ^ /answers/return200 last; }}
    }}
    location /denied-answers/ {{
      chk_socket {prefix}/deny.sock;
      location /denied-answers/return200 {{ return 200 "returned\n"; }}
      location /denied-answers/return302 {{ return 302 /elsewhere; }}
      location /denied-answers/rewrite {{ rewrite ^ /rewritten redirect; }}
      location /denied-answers/last {{ rewrite ^ /answers/return200 last; }}
    }}
    location /load/ {{ chk_socket {prefix}/load.sock; chk_trusted_proxies 127.0.0.1; }}
  }}
}}
"""

FORGED = {"X-Chk-Real-IP": "6.6.6.6", "X-Chk-Fail-Open": "forged", "X-Chk-Score": "99",
          "X-Forwarded-For": "6.6.6.6"}


LOAD_ADDRESSES = 3 * 256  # in the load stub's table


def load_address(i):
    i %= LOAD_ADDRESSES
    return "10.77.%d.%d" % (i // 256, i % 256)


def load_want(i):
    """What the load stub's table says for the address, as nginx answers it."""
    return [(200, "PASS"), (403, "DENY"), (200, "CAPTCHA_PASS")][i % 3]


def fields(data):
    """The (number, bytes) fields of a proto2 message whose fields are all
    length-delimited, as Request's and Header's are."""
    out, pos = [], 0
    while pos < len(data):
        key, pos = varint(data, pos)
        assert key & 7 == 2, "a field that is not length-delimited"
        n, pos = varint(data, pos)
        out.append((key >> 3, data[pos:pos + n]))
        pos += n
    return out


def varint(data, pos):
    v, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, pos


def decode_request(frame_hex):
    """A recorded request frame → its texts by name, headers as a list."""
    names = {1: "ip", 2: "ua", 3: "url", 4: "uid", 6: "captcha", 7: "host", 8: "locale"}
    payload = bytes.fromhex(frame_hex)[2:]
    req = {"header": []}
    for number, value in fields(payload):
        if number == 5:
            h = dict(fields(value))
            req["header"].append((h.get(1, b"").decode(), h.get(2, b"").decode()))
        else:
            req[names[number]] = value.decode("latin-1")
    return req


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def visitor_sockets(pid, port):
    """The worker's TCP connections on nginx's port (listening sockets aside)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == port and fields[3] != "0A" and fields[9] in inodes:
                    count += 1
    return count


def children(pid):
    """The worker processes of the master `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            out.append(int(entry))
    return sorted(out)


def wait_for(what, predicate):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("never happened: " + what)


class ChkModule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chk-ngx-")
        os.makedirs(os.path.join(cls.dir, "tmp"))
        os.makedirs(os.path.join(cls.dir, "html", "load"))
        with open(os.path.join(cls.dir, "html", "sorry.html"), "w") as f:
            f.write("sorry\n")
        with open(os.path.join(cls.dir, "html", "load", "index.html"), "w") as f:
            f.write("static\n")
        with open(os.path.join(cls.dir, "load.table"), "w") as f:
            for i in range(LOAD_ADDRESSES):
                f.write("%s %s\n" % (load_address(i), load_want(i)[1]))
        cls.stubs = {}
        cls.nginx = None
        cls.backend = harness.Recorder()
        try:
            for name, args in STUBS.items():
                args = [a.format(prefix=cls.dir) for a in args]
                if name == "pass":
                    args += ["--record", os.path.join(cls.dir, "pass.record")]
                cls.stubs[name] = harness.start_stub(
                    STUBD, os.path.join(cls.dir, name + ".sock"), args)
            cls.port = harness.free_port()
            cls.conf = os.path.join(cls.dir, "nginx.conf")
            with open(cls.conf, "w") as f:
                f.write(CONF.format(module=MODULE, prefix=cls.dir, port=cls.port,
                                    backend=cls.backend.port,
                                    user=pwd.getpwuid(os.getuid()).pw_name))
            env = dict(os.environ)
            if os.environ.get("CHK_NGX_PRELOAD"):
                # A module built with the sanitizers needs their run-time first.
                env["LD_PRELOAD"] = os.environ["CHK_NGX_PRELOAD"]
            cls.nginx = harness.Process([NGINX, "-p", cls.dir, "-c", cls.conf, "-e",
                                         os.path.join(cls.dir, "error.log"),
                                         "-g", "daemon off;"], env=env)
            harness.wait_accepting(cls.port, cls.nginx)
            cls.master = cls.nginx.proc.pid
            wait_for("a worker", lambda: children(cls.master))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.nginx is not None:
            cls.nginx.stop()
        for p in cls.stubs.values():
            p.stop()
        cls.backend.stop()
        if os.environ.get("CHK_KEEP"):
            print("kept", cls.dir, file=sys.stderr)
        else:
            shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.backend.take()

    def ask(self, path, headers=FORGED, host="127.0.0.1"):
        c = http.client.HTTPConnection(host, self.port, timeout=DEADLINE)
        try:
            c.request("GET", path, headers=headers)
            r = c.getresponse()
            return r.status, r.getheaders(), r.read()
        finally:
            c.close()

    def worker(self):
        [pid] = wait_for("one worker", lambda: children(self.master)
                         if len(children(self.master)) == 1 else None)
        return pid

    def settled_fds(self, pid):
        """The worker's descriptors once it holds no visitor's connection: the
        earlier tests' connections close on nginx's side in their own time."""
        wait_for("no visitor connected", lambda: visitor_sockets(pid, self.port) == 0)
        return open_fds(pid)

    def recorded(self):
        path = os.path.join(self.dir, "pass.record")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [l.strip() for l in f]

    def asked_about(self, url):
        """How many exchanges the pass daemon had for `url`, once it has recorded
        every one before now: it records each after its answer, so a request of
        our own asked afterwards marks the point."""
        sentinel = "/sentinel-%d" % len(self.recorded())
        self.assertEqual(self.ask(sentinel)[0], 200)
        self.backend.take()

        def urls():
            seen = [decode_request(r)["url"] for r in self.recorded()]
            return seen if sentinel in seen else None

        return wait_for("the sentinel recorded", urls).count(url)

    def error_log(self):
        with open(os.path.join(self.dir, "error.log")) as f:
            return f.read()

    def test_allow_reaches_the_backend_with_the_verdicts_headers_only(self):
        status, headers, body = self.ask("/a?x=1")
        self.assertEqual((status, body), (200, b"backend\n"))
        self.assertEqual(harness.header(headers, "X-Chk-Outcome"), "allow")
        [(path, seen)] = self.backend.take()
        self.assertEqual(path, "/a?x=1")
        self.assertEqual(seen.get_all("X-Chk-Real-IP"), ["203.0.113.9"])
        self.assertEqual(seen.get_all("X-Chk-Score"), ["7"])
        self.assertIsNone(seen.get("X-Chk-Fail-Open"), "a visitor's marker must not pass")
        # The connection's address, never the visitor's own X-Forwarded-For.
        self.assertEqual(seen.get_all("X-Visitor"), ["127.0.0.1"])
        self.assertEqual(self.asked_about("/a?x=1"), 1)

    def test_the_request_as_the_daemon_sees_it(self):
        before = len(self.recorded())
        status, _, _ = self.ask("/seen?captcha=c1&x=2", {
            "User-Agent": "probe/1", "Cookie": "a=b; sid=s1", "Accept-Language": "de, en",
            "Referer": "https://example.test/r", "X-Tenant": "t1", "X-Other": "no",
            "Host": "site.test"})
        self.assertEqual(status, 200)
        # The stub records the request once it has answered it.
        req = decode_request(wait_for("the request recorded",
                                      lambda: self.recorded()[before:])[0])
        self.assertEqual(
            {k: req.get(k) for k in ("ip", "ua", "url", "uid", "captcha", "host", "locale")},
            {"ip": "127.0.0.1", "ua": "probe/1", "url": "/seen?captcha=c1&x=2", "uid": "s1",
             "captcha": "c1", "host": "site.test", "locale": "de, en"})
        self.assertEqual(req["header"], [("Referer", "https://example.test/r"),
                                         ("X-Tenant", "t1")])

    def test_each_refusal_as_the_visitor_sees_it(self):
        cases = [
            ("deny", "/deny/x", 403, None, None, "deny"),
            ("page", "/page/x", 403, b"<h1>one moment</h1>", "text/html; charset=utf-8", "page"),
            ("captcha by the operator's rule", "/captcha/x", 429, b"<form>solve</form>",
             "text/html; charset=utf-8", "page"),
            ("redirect", "/redirect/x", 302, b"", None, "redirect"),
            ("fail-closed", "/down-closed/x", 502, None, None, "fail_closed"),
        ]
        for name, path, want_status, want_body, want_type, outcome in cases:
            with self.subTest(name):
                status, headers, body = self.ask(path)
                self.assertEqual(status, want_status)
                self.assertEqual(harness.header(headers, "X-Chk-Outcome"), outcome)
                if want_body is not None:
                    self.assertEqual(body, want_body)
                if want_type is not None:
                    self.assertEqual(harness.header(headers, "Content-Type"), want_type)
                if outcome != "fail_closed":
                    self.assertEqual(harness.header(headers, "Cache-Control"), "no-store")
                self.assertEqual(self.backend.take(), [])

    def test_redirect_carries_location_and_cookie_as_given(self):
        status, headers, _ = self.ask("/redirect/x")
        self.assertEqual(status, 302)
        self.assertEqual(harness.header(headers, "Location"), "https://example.test/splash")
        self.assertEqual(harness.header(headers, "Set-Cookie"), "chk=abc; Path=/; HttpOnly")

    def test_a_cookie_with_cr_lf_is_a_failure_not_a_header(self):
        status, headers, _ = self.ask("/badcookie/x")
        self.assertEqual(status, 200)
        self.assertIsNone(harness.header(headers, "X-Evil"))
        [(_, seen)] = self.backend.take()
        self.assertEqual(seen.get_all("X-Chk-Fail-Open"), ["bad_field"])

    def test_real_address_through_trusted_proxies_only(self):
        cases = [
            ("untrusted peer: its own address", "/direct/x", "127.0.0.1", 403, None),
            ("trusted peer, IPv4", "/proxied/x", "127.0.0.1", 200, "192.0.2.44"),
            ("trusted peer, IPv6", "/proxied/x", "::1", 200, "2001:db8::44"),
        ]
        for name, path, host, want_status, want_visitor in cases:
            with self.subTest(name):
                xff = "6.6.6.6, " + (want_visitor or "192.0.2.44")
                status, _, _ = self.ask(path, {"X-Forwarded-For": xff}, host=host)
                self.assertEqual(status, want_status)
                seen = self.backend.take()
                if want_visitor:
                    self.assertEqual(seen[0][1].get_all("X-Visitor"), [want_visitor])

    def test_daemon_failures_follow_the_policy(self):
        cases = [
            ("down", "/down/x", "no_socket"),
            ("slow", "/slow/x", "timeout"),
            ("undecodable", "/undecodable/x", "bad_answer"),
            ("status FAIL", "/fail/x", "daemon_fail"),
        ]
        for name, path, failure in cases:
            with self.subTest(name):
                start = time.monotonic()
                status, headers, body = self.ask(path)
                self.assertEqual((status, body), (200, b"backend\n"))
                self.assertEqual(harness.header(headers, "X-Chk-Outcome"), "fail_open")
                [(_, seen)] = self.backend.take()
                self.assertEqual(seen.get_all("X-Chk-Fail-Open"), [failure])
                if name == "slow":
                    self.assertGreaterEqual(time.monotonic() - start, 0.3, "never early")

    def test_variables_in_the_access_log(self):
        self.ask("/deny/logged")
        def logged():
            with open(os.path.join(self.dir, "access.log")) as f:
                return [l for l in f if l.startswith("/deny/logged ")]

        line = wait_for("the log line", logged)
        self.assertEqual(line[0].strip(),
                         '/deny/logged 403 deny "DENY" "403" "" "127.0.0.1"')

    def test_an_internal_redirect_is_checked_once(self):
        status, _, _ = self.ask("/moved/x")
        self.assertEqual(status, 200)
        self.assertEqual([p for p, _ in self.backend.take()], ["/moved/x"])
        self.assertEqual(self.asked_about("/moved/x"), 1)

    def test_a_deny_leads_to_its_error_page_unchecked(self):
        status, _, body = self.ask("/denied-page/x")
        self.assertEqual((status, body), (403, b"sorry\n"))

    def test_a_locations_own_answer_comes_after_the_check(self):
        cases = [
            ("return 200", "return200", 200, b"returned\n", None),
            ("return 302", "return302", 302, None, "/elsewhere"),
            ("rewrite redirect", "rewrite", 302, None, "/rewritten"),
            ("rewrite last", "last", 200, b"returned\n", None),
        ]
        for name, leaf, want_status, want_body, want_location in cases:
            with self.subTest(name + ", allowed"):
                status, headers, body = self.ask("/answers/" + leaf)
                self.assertEqual(status, want_status)
                self.assertEqual(harness.header(headers, "X-Chk-Outcome"), "allow")
                if want_body is not None:
                    self.assertEqual(body, want_body)
                if want_location is not None:
                    self.assertTrue(harness.header(headers, "Location").endswith(want_location))
                self.assertEqual(self.asked_about("/answers/" + leaf), 1)
            with self.subTest(name + ", denied"):
                status, headers, body = self.ask("/denied-answers/" + leaf)
                self.assertEqual(status, 403)
                self.assertEqual(harness.header(headers, "X-Chk-Outcome"), "deny")
                self.assertIsNone(harness.header(headers, "Location"))
                self.assertNotIn(b"returned", body)

    def test_off_asks_nobody(self):
        status, headers, _ = self.ask("/off/x")
        self.assertEqual(status, 200)
        self.assertIsNone(harness.header(headers, "X-Chk-Outcome"))
        self.assertEqual(self.asked_about("/off/x"), 0)

    def test_a_visitor_leaving_mid_exchange_leaks_nothing(self):
        pid = self.worker()
        base = self.settled_fds(pid)
        visitors = []
        for _ in range(5):
            s = socket.create_connection(("127.0.0.1", self.port))
            s.sendall(b"GET /hold/x HTTP/1.1\r\nHost: t\r\n\r\n")
            visitors.append(s)
        # Each visitor holds its connection and one exchange with the silent daemon.
        wait_for("the exchanges in flight", lambda: open_fds(pid) == base + 2 * len(visitors))
        for s in visitors:
            s.close()
        wait_for("every descriptor given back", lambda: open_fds(pid) == base)
        self.assertEqual(self.ask("/x")[0], 200, "the worker goes on serving")
        self.assertNotIn("open socket", self.error_log())

    def test_last_reload_load_and_no_sanitizer_report(self):
        # One test, run after every other (load_tests below), its steps in order:
        # the reload replaces the worker, the load then runs on the new one, and
        # the sanitizers' report is read once everything else has run.
        for step in (self.reload_with_exchanges_in_flight, self.load_every_answer_correct,
                     self.no_sanitizer_report):
            with self.subTest(step.__name__):
                step()

    def reload_with_exchanges_in_flight(self):
        old = self.worker()
        base = self.settled_fds(old)
        results = []

        def visit():
            results.append(self.ask("/reload/x"))

        threads = [threading.Thread(target=visit) for _ in range(4)]
        start = time.monotonic()
        for t in threads:
            t.start()
        wait_for("the exchanges in flight", lambda: open_fds(old) >= base + 2 * len(threads))
        os.kill(self.master, signal.SIGHUP)
        wait_for("a new worker", lambda: [p for p in children(self.master) if p != old])
        for t in threads:
            t.join(DEADLINE)
        # The old worker finished each exchange at its deadline: the silent
        # daemon never answers, so each ends failing open, never early.
        self.assertGreaterEqual(time.monotonic() - start, 4.0)
        self.assertEqual([r[0] for r in results], [200] * len(threads))
        self.assertEqual([harness.header(r[1], "X-Chk-Outcome") for r in results],
                         ["fail_open"] * len(threads))
        wait_for("the old worker gone", lambda: old not in children(self.master))
        new = self.worker()
        new_base = self.settled_fds(new)
        self.assertEqual(self.ask("/x")[0], 200)
        wait_for("the new worker's descriptors back", lambda: open_fds(new) == new_base)
        self.assertNotIn("open socket", self.error_log())
        self.assertNotIn("[alert]", self.error_log())

    def load_every_answer_correct(self):
        # 64 keep-alive clients on one thread and one poll loop: Python threads
        # would spend the run handing the interpreter's lock to each other.
        count, clients = LOAD_COUNT, 64
        wrong, done, next_i = [], 0, 0
        poller = select.poll()
        conns = {}

        def send(conn):
            nonlocal next_i
            conn["i"] = next_i
            next_i += 1
            conn["sock"].sendall(
                b"GET /load/ HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: %s\r\n\r\n"
                % load_address(conn["i"]).encode())

        for _ in range(min(clients, count)):
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE)
            conn = {"sock": sock, "buf": b""}
            conns[sock.fileno()] = conn
            poller.register(sock, select.POLLIN)
            send(conn)

        while done < count:
            events = poller.poll(DEADLINE * 1000)
            self.assertTrue(events, "no answer within the hang bound")
            for fd, _ in events:
                conn = conns[fd]
                chunk = conn["sock"].recv(65536)
                self.assertTrue(chunk, "nginx closed a connection")
                conn["buf"] += chunk
                while b"\r\n\r\n" in conn["buf"]:
                    head, rest = conn["buf"].split(b"\r\n\r\n", 1)
                    lines = head.decode("latin-1").split("\r\n")
                    fields = dict(l.split(": ", 1) for l in lines[1:])
                    length = int(fields["Content-Length"])
                    if len(rest) < length:
                        break
                    conn["buf"] = rest[length:]
                    i = conn["i"]
                    got = (int(lines[0].split()[1]), fields.get("X-Chk-Action"))
                    if got != load_want(i):
                        wrong.append((load_address(i), got, load_want(i)))
                    done += 1
                    if next_i < count:
                        send(conn)
        for conn in conns.values():
            conn["sock"].close()
        self.assertEqual(wrong[:5], [])
        self.assertEqual(done, count)
        self.assertNotIn("[alert]", self.error_log())

    def no_sanitizer_report(self):
        # Under the asan preset the module is instrumented and the sanitizers'
        # run-time is preloaded; nginx's stderr goes to its error log.
        if os.environ.get("CHK_NGX_PRELOAD"):
            with open("/proc/%d/maps" % self.worker()) as f:
                self.assertIn("libasan", f.read())
        log = self.error_log()
        self.assertNotIn("AddressSanitizer", log)
        self.assertNotIn("runtime error:", log)


def load_tests(loader, tests, pattern):
    """The quick tests, then the last one, whatever the order of their names."""
    last = "test_last_reload_load_and_no_sanitizer_report"
    names = [n for n in loader.getTestCaseNames(ChkModule) if n != last]
    return unittest.TestSuite([ChkModule(n) for n in names + [last]])


if __name__ == "__main__":
    MODULE, STUBD, LOAD_COUNT = os.path.abspath(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    unittest.main(argv=sys.argv[:1], verbosity=2)
