"""ngx_http_chk_module at the edges of what a worker has: few worker
connections under many HTTP/2 streams (overload, never an allow), the worker's
memory of refusals while the daemon fails, a request padded past the daemon's
frame, and the directives that set them. The archive's nginx on free loopback
ports with a private prefix; h2load (nghttp2-client) speaks HTTP/2 in clear
text. Every wait is for a state; only the hang bound is a time.

    python3 limits_test.py MODULE_SO CHK_STUBD
"""

import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "cmd", "chk-gate", "tests"))
import harness  # noqa: E402

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # an interpreter of its own (pyenv, a venv): the archive's package
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

MODULE = STUBD = None
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
H2LOAD = shutil.which("h2load")
DEADLINE = harness.DEADLINE

# Few connections for the worker (or few descriptors): a visitor's 128 streams
# on one connection start more checks in one read than there are connections
# (descriptors) left to wait on.
CONF = """
load_module {module};
user {user};
worker_processes 1;
{rlimit}
error_log {prefix}/{name}error.log info;
pid {prefix}/{name}nginx.pid;
events {{ worker_connections {connections}; }}
http {{
  log_format chk '$request_uri $status $chk_outcome "$chk_failure" $chk_fields_cut';
  access_log {prefix}/{name}access.log chk;
  client_body_temp_path {prefix}/tmp/body;
  proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;
  large_client_header_buffers 4 32k;
  keepalive_requests 1000000;
  http2_max_concurrent_streams 128;

  chk_timeout 10s;
  # The refusal memory at its defaults.

  server {{
    listen 127.0.0.1:{h2_port} http2;
    listen 127.0.0.1:{port};
    chk on;
    add_header X-Chk-Outcome $chk_outcome always;
    add_header X-Chk-Failure $chk_failure always;
    add_header X-Chk-Fields-Cut $chk_fields_cut always;

    location /deny/ {{ chk_socket {prefix}/deny.sock; return 200 "content\\n"; }}
    location /deny-429/ {{
      chk_socket {prefix}/deny.sock;
      chk_overload_status 429;
      return 200 "content\\n";
    }}
    location /memory/ {{
      chk_socket {prefix}/memory.sock;
      chk_trusted_proxies 127.0.0.1;
      chk_timeout 300ms;
      return 200 "content\\n";
    }}
    location = /metrics {{ chk off; chk_metrics; }}
  }}
}}
"""

STATUS_CLASSES = re.compile(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx")


class Limits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chk-ngx-limits-")
        os.makedirs(os.path.join(cls.dir, "tmp"))
        cls.stubs = []
        cls.nginx = cls.fd_nginx = None
        try:
            cls.stubs.append(harness.start_stub(
                STUBD, os.path.join(cls.dir, "deny.sock"), ["-d", "DENY", "--loop", "--fast"]))
            ports = set()
            while len(ports) < 4:
                ports.add(harness.free_port())
            cls.port, cls.h2_port, cls.fd_port, cls.fd_h2_port = sorted(ports)
            # The one the tests ask, and one whose worker has connections enough
            # but few descriptors.
            cls.nginx = cls.start_nginx("", 64, "", cls.port, cls.h2_port)
            cls.fd_nginx = cls.start_nginx("fd-", 1024, "worker_rlimit_nofile 64;", cls.fd_port,
                                           cls.fd_h2_port)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_nginx(cls, name, connections, rlimit, port, h2_port):
        conf = os.path.join(cls.dir, name + "nginx.conf")
        with open(conf, "w") as f:
            f.write(CONF.format(module=MODULE, prefix=cls.dir, port=port, h2_port=h2_port,
                                name=name, connections=connections, rlimit=rlimit,
                                user=pwd.getpwuid(os.getuid()).pw_name))
        nginx = harness.Process(cls.nginx_argv(conf, name), env=cls.env())
        harness.wait_accepting(port, nginx)
        harness.wait_accepting(h2_port, nginx)
        return nginx

    @classmethod
    def tearDownClass(cls):
        for nginx in (cls.nginx, cls.fd_nginx):
            if nginx is not None:
                nginx.stop()
        for p in cls.stubs:
            p.stop()
        if os.environ.get("CHK_KEEP"):
            print("kept", cls.dir, file=sys.stderr)
        else:
            shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def nginx_argv(cls, conf, name="", *extra):
        return [NGINX, "-p", cls.dir, "-c", conf, "-e",
                os.path.join(cls.dir, name + "error.log"), *extra, "-g", "daemon off;"]

    @staticmethod
    def env():
        env = dict(os.environ)
        if os.environ.get("CHK_NGX_PRELOAD"):
            env["LD_PRELOAD"] = os.environ["CHK_NGX_PRELOAD"]
        return env

    def ask(self, path, headers=None):
        return harness.get(self.port, path, headers)

    def logged(self, target, name=""):
        """The access log's lines for requests of `target`: (status, outcome, failure)."""
        out = []
        with open(os.path.join(self.dir, name + "access.log")) as f:
            for line in f:
                uri, status, outcome, failure, _ = line.split(" ", 4)
                if uri == target:
                    out.append((int(status), outcome, failure.strip('"')))
        return out

    def counted(self, port):
        """The module's verdicts by outcome and its overloads by reason, as
        chk_metrics serves them."""
        status, _, body = harness.get(port, "/metrics")
        self.assertEqual(status, 200)
        out = {}
        for family in text_string_to_metric_families(body.decode()):
            for s in family.samples:
                if s.name == "chk_nginx_decisions_total":
                    out[s.labels["outcome"]] = s.value
                elif s.name == "chk_nginx_overload_total":
                    out["overload/" + s.labels["reason"]] = s.value
        return out

    def error_log(self, name=""):
        with open(os.path.join(self.dir, name + "error.log")) as f:
            return f.read()

    def test_streams_past_the_workers_connections_are_refused_never_allowed(self):
        self.assertIsNotNone(H2LOAD, "h2load (nghttp2-client, scripts/setup.sh) is missing")
        clients, streams = 8, 128
        began, overloads = time.monotonic(), 0
        cases = [
            ("no free connection", "", self.h2_port, "/deny/", 503),
            ("no free connection, own status", "", self.h2_port, "/deny-429/", 429),
            ("no free descriptor", "fd-", self.fd_h2_port, "/deny/", 503),
        ]
        for what, name, port, path, overload_status in cases:
            with self.subTest(what):
                plain_port = self.port if name == "" else self.fd_port
                before = self.counted(plain_port)
                total = clients * streams * 2
                run = subprocess.run(
                    [H2LOAD, "-n", str(total), "-c", str(clients), "-m", str(streams),
                     "http://127.0.0.1:%d%sh2" % (port, path)],
                    capture_output=True, text=True, timeout=DEADLINE)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                ok2, ok3, c4, c5 = map(int, STATUS_CLASSES.search(run.stdout).groups())
                self.assertEqual((ok2, ok3), (0, 0), run.stdout)
                # Each answer is logged before the stream ends: all of them are in.
                lines = harness.wait_for("every answer logged",
                                         lambda: (lambda l: l if len(l) >= c4 + c5 else None)(
                                             self.logged(path + "h2", name)))
                by_status = {}
                for status, outcome, failure in lines:
                    by_status.setdefault((status, outcome, failure), 0)
                    by_status[(status, outcome, failure)] += 1
                allowed = {k: n for k, n in by_status.items() if k[0] < 400}
                self.assertEqual(allowed, {})
                # The fault is there to be shown: some streams found no connection
                # (no descriptor: the core names it so too).
                self.assertGreater(by_status.get((overload_status, "overload", "no_connection"),
                                                 0), 0, by_status)
                overloads += by_status[(overload_status, "overload", "no_connection")]
                self.assertEqual(set(by_status) - {(403, "deny", ""),
                                                   (overload_status, "overload",
                                                    "no_connection")}, set(), by_status)
                # Each answer counted once, as what it was.
                after = self.counted(plain_port)
                refused = by_status[(overload_status, "overload", "no_connection")]
                self.assertEqual(
                    {k: after[k] - before[k] for k in after if after[k] != before[k]},
                    {k: v for k, v in [("deny", by_status.get((403, "deny", ""), 0)),
                                       ("overload", refused),
                                       ("overload/no_connection", refused)] if v})
        self.assertTrue("no free connection to wait for the daemon's answer" in self.error_log())
        # Counted, not a line per stream: per worker (one each), a line when
        # it begins and at most one per 10 s after.
        lines = [l for l in (self.error_log() + self.error_log("fd-")).splitlines()
                 if "overload; " in l]
        self.assertLessEqual(len(lines), 2 * (1 + int(time.monotonic() - began) // 10), lines)
        self.assertLess(len(lines) * 10, overloads, lines)
        # The worker short of descriptors says so too.
        self.assertIn("no descriptor or memory for the daemon's exchange: overload",
                      self.error_log("fd-"))

    def test_a_refused_visitor_stays_refused_while_the_daemon_fails(self):
        sock = os.path.join(self.dir, "memory.sock")
        stub = harness.start_stub(STUBD, sock, ["-d", "PASS", "-v", "10.9.0.1=DENY"])
        self.stubs.append(stub)

        def visit(address):
            status, headers, _ = self.ask("/memory/x", {"X-Forwarded-For": address})
            return (status, harness.header(headers, "X-Chk-Outcome"),
                    harness.header(headers, "X-Chk-Failure") or "")

        self.assertEqual(visit("10.9.0.1"), (403, "deny", ""))
        self.assertEqual(visit("10.9.0.2"), (200, "allow", ""))

        # The daemon gone, then silent on its socket: the refused visitor gets
        # the refusal again; the others the failure policy (fail-open).
        stub.stop()
        silent = None
        for failing, failure in [("stopped", "no_socket"), ("silent", "timeout")]:
            if failing == "silent":
                silent = harness.start_stub(STUBD, sock, ["--close-after", "0", "--hold"])
                self.stubs.append(silent)
            with self.subTest(failing):
                self.assertEqual(visit("10.9.0.1"), (403, "deny", failure))
                self.assertEqual(visit("10.9.0.2"), (200, "fail_open", failure))
                self.assertEqual(visit("10.9.0.3"), (200, "fail_open", failure))
        silent.stop()

    def test_a_failing_daemon_is_written_once_per_interval_and_its_return_once(self):
        # An nginx of its own: the worker's count of failures is its own.
        port, h2_port = harness.free_port(), harness.free_port()
        conf = os.path.join(self.dir, "logs-nginx.conf")
        with open(conf, "w") as f:
            f.write(CONF.format(module=MODULE, prefix=self.dir, port=port, h2_port=h2_port,
                                name="logs-", connections=64, rlimit="",
                                user=pwd.getpwuid(os.getuid()).pw_name)
                    .replace("chk_timeout 10s;", "chk_timeout 300ms;")
                    .replace("memory.sock", "logs.sock"))
        nginx = harness.Process(self.nginx_argv(conf, "logs-"), env=self.env())
        try:
            harness.wait_accepting(port, nginx)
            self.check_failure_lines(port)
        finally:
            nginx.stop()

    def check_failure_lines(self, port):
        sock = os.path.join(self.dir, "logs.sock")
        log = os.path.join(self.dir, "logs-error.log")
        refused = "10.9.1.250"
        here = 0  # where the lines of the step under test begin

        def chk_lines():
            with open(log) as f:
                f.seek(here)
                return [l for l in f.read().splitlines() if "chk: " in l]

        def visit(address):
            status, headers, _ = harness.get(port, "/memory/x", {"X-Forwarded-For": address})
            return status, harness.header(headers, "X-Chk-Outcome")

        def visit_many(n):
            began = time.monotonic()
            for i in range(n):
                self.assertEqual(visit("10.9.1.%d" % (i % 200))[0], 200)
            return time.monotonic() - began

        # A refusal to remember, then nothing at the socket, then a daemon that
        # never answers: a line for each kind's beginning (at `warn` where the
        # remembered refusal stood in, at `error` where the policy let in), and
        # the count since it only once the interval is over. Each line is
        # written before its request is answered.
        stub = harness.start_stub(STUBD, sock, ["-d", "PASS", "-v", refused + "=DENY"])
        self.stubs.append(stub)
        self.assertEqual(visit(refused), (403, "deny"))
        stub.stop()
        cases = [
            ("daemon down", None, 20, "step dial, kind no_socket (no such socket)",
             [("[warn]", "a remembered refusal stands in"), ("[error]", "failing open")]),
            ("daemon silent", ["--close-after", "0", "--hold"], 4,
             "step read, kind timeout (no answer within the timeout)",
             [("[error]", "failing open")]),
        ]
        for what, stub_args, n, text, want in cases:
            with self.subTest(what):
                stub = None
                if stub_args is not None:
                    stub = harness.start_stub(STUBD, sock, stub_args)
                    self.stubs.append(stub)
                here = os.path.getsize(log)
                if len(want) > 1:
                    self.assertEqual(visit(refused), (403, "deny"))
                took = visit_many(n)
                self.assertEqual(visit("10.9.1.251"), (200, "fail_open"))
                lines = chk_lines()
                for line, (level, did) in zip(lines, want):
                    self.assertIn(level, line)
                    self.assertIn('chk: exchange with the daemon at "%s" failed at %s: %s; '
                                  "1 failed since the last line" % (sock, text, did), line)
                if took < 10:
                    self.assertEqual(len(lines), len(want), lines)
                else:
                    self.assertLessEqual(len(lines), len(want) * (1 + int(took) // 10), lines)
                if stub is not None:
                    stub.stop()

        # The daemon back: one line at its first verdict, none for the next.
        stub = harness.start_stub(STUBD, sock, ["-d", "PASS"])
        self.stubs.append(stub)
        here = os.path.getsize(log)
        visit_many(3)
        lines = chk_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("[notice]", lines[0])
        self.assertIn('chk: the daemon at "%s" answers again after 27 failed exchanges' % sock,
                      lines[0])
        stub.stop()

    def test_a_request_padded_past_the_frame_is_still_asked_about(self):
        # A long target, User-Agent and Host, each within nginx's 32k buffers,
        # more than the daemon's frame together: the denied visitor is asked
        # about and refused, with the texts cut to fit.
        pad = "p" * 31000
        status, headers, _ = self.ask("/deny/" + pad, {"User-Agent": "ua-" + pad,
                                                       "Host": "h" * 20000 + ".test"})
        self.assertEqual(status, 403)
        self.assertEqual(harness.header(headers, "X-Chk-Outcome"), "deny")
        self.assertGreater(int(harness.header(headers, "X-Chk-Fields-Cut")), 0)

    def test_directives_checked_at_start(self):
        cases = [
            ("chk_refusal_memory off;", None),
            ("chk_refusal_memory 30s 64k;", None),
            ("chk_refusal_memory 0 64k;", "invalid"),
            ("chk_refusal_memory 1m 0;", "invalid"),
            ("chk_refusal_memory 1m;", "takes an age and a size"),
            ("chk_refusal_memory off; chk_refusal_memory 1m 1m;", "duplicate"),
            ("chk_overload_status 429;", None),
            ("chk_overload_status 200;", "invalid"),
            ("chk_overload_status 600;", "invalid"),
        ]
        for directives, error in cases:
            with self.subTest(directives):
                conf = os.path.join(self.dir, "probe.conf")
                with open(conf, "w") as f:
                    f.write("load_module %s;\npid %s/probe.pid;\nevents {}\n"
                            "http { %s server { listen 127.0.0.1:%d; chk on; } }\n"
                            % (MODULE, self.dir, directives, harness.free_port()))
                run = subprocess.run(self.nginx_argv(conf, "", "-t", "-q"), capture_output=True,
                                     text=True, timeout=DEADLINE, env=self.env())
                if error is None:
                    self.assertEqual(run.returncode, 0, run.stderr)
                else:
                    self.assertNotEqual(run.returncode, 0)
                    self.assertIn(error, run.stderr)

    def test_zz_no_sanitizer_report(self):
        log = self.error_log() + self.error_log("fd-")
        self.assertNotIn("AddressSanitizer", log)
        self.assertNotIn("runtime error:", log)
        # nginx's own alert for each connection it could not give is expected.
        alerts = [l for l in log.splitlines()
                  if "[alert]" in l and "worker_connections are not enough" not in l]
        self.assertEqual(alerts, [])


if __name__ == "__main__":
    MODULE, STUBD = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
