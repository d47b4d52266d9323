"""ngx_http_chk_module's counters as `chk_metrics` serves them, in the archive's
nginx with two workers: a known mix of verdicts and failures, each request's
answer and worker noted, then the Prometheus text parsed with the Prometheus
client's own parser and every count compared with what was sent, summed over
both workers; then `nginx -s reload` keeps the counts. Every wait is for a
state (a process, a worker seen, a gauge); only the hang bound is a time.

    python3 metrics_test.py MODULE_SO CHK_STUBD
"""

import errno
import http.client
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import threading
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
DEADLINE = harness.DEADLINE
SLOW_MS = 300

# Each stub: its socket's name and how it answers.
STUBS = {
    "pass": ["-d", "PASS"],
    "deny": ["-d", "DENY"],
    "page": ["-d", "SPLASH", "--splashscreen", "<h1>one moment</h1>"],
    "redirect": ["-d", "SPLASH", "--redirect-location", "https://example.test/splash"],
    "slow": ["-d", "PASS", "--delay", "60000"],
    "fail": ["-d", "PASS", "--status", "FAIL"],
    "closing": ["--close-after", "0"],
    "silent": ["--close-after", "0", "--hold"],
    "undecodable": ["--raw", "0003ffffff"],
    "unmapped": ["-d", "77"],
    "badcookie": ["-d", "SPLASH", "--redirect-location", "2f73", "--hex-texts",
                  "--redirect-cookie", "613d310d0a582d45766c3a2031"],
    # X-Score: "7\r\nX: 1", which HTTP forbids in a value.
    "badheader": ["-d", "PASS", "--hex-texts", "--header",
                  "582d53636f7265=370d0a583a2031"],
}

CONF = """
load_module {module};
user {user};
worker_processes 2;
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
  keepalive_requests 100000;
  # Room for a target longer than the daemon's frame.
  large_client_header_buffers 4 128k;

  chk_socket {prefix}/pass.sock;
  chk_timeout 10s;
  chk_trusted_proxies 127.0.0.1;
  chk_daemon_headers X-Score=X-Chk-Score;
  # Two addresses a worker (each costs 128 bytes and its text): a third
  # refusal forgets the oldest.
  chk_refusal_memory 10m 400;

  server {{
    # Each worker its own listening socket: connections spread over both.
    listen 127.0.0.1:{port} reuseport;
    chk on;
    add_header X-Worker $pid always;
    add_header X-Chk-Outcome $chk_outcome always;

    location / {{ return 200 "ok\\n"; }}
    location /deny/ {{ chk_socket {prefix}/deny.sock; return 200 "ok\\n"; }}
    location /page/ {{ chk_socket {prefix}/page.sock; return 200 "ok\\n"; }}
    location /redirect/ {{ chk_socket {prefix}/redirect.sock; return 200 "ok\\n"; }}
    location /down/ {{ chk_socket {prefix}/nobody.sock; return 200 "ok\\n"; }}
    location /down-closed/ {{
      chk_socket {prefix}/nobody.sock;
      chk_fail closed 502;
      return 200 "ok\\n";
    }}
    location /slow/ {{ chk_socket {prefix}/slow.sock; chk_timeout {slow}ms; return 200 "ok\\n"; }}
    location /fail/ {{ chk_socket {prefix}/fail.sock; return 200 "ok\\n"; }}
    location /closing/ {{ chk_socket {prefix}/closing.sock; return 200 "ok\\n"; }}
    location /hold/ {{ chk_socket {prefix}/silent.sock; chk_timeout 60s; return 200 "ok\\n"; }}
    location /undecodable/ {{ chk_socket {prefix}/undecodable.sock; return 200 "ok\\n"; }}
    location /unmapped/ {{ chk_socket {prefix}/unmapped.sock; return 200 "ok\\n"; }}
    location /badcookie/ {{ chk_socket {prefix}/badcookie.sock; return 200 "ok\\n"; }}
    location /badheader/ {{ chk_socket {prefix}/badheader.sock; return 200 "ok\\n"; }}
    location = /metrics {{ chk off; chk_metrics; }}
  }}
}}
"""

LONG_TARGET = "/cut/" + "a" * 70000  # beyond the daemon's frame: cut to fit


class Case:
    """One kind of request and everything it must count."""

    def __init__(self, name, path, status, outcome, action=None, cause=None, step_kind=None,
                 dropped=0, cut=0, refusal=False, remembered=False):
        self.name, self.path, self.status, self.outcome = name, path, status, outcome
        self.action, self.cause, self.step_kind = action, cause, step_kind
        self.dropped, self.cut, self.refusal, self.remembered = dropped, cut, refusal, remembered


# The mix, in the order each worker's connection sends it. "remembered" comes
# right after a deny of its own address, on the same worker, so the memory
# (two addresses a worker) still holds that address.
MIX = [
    Case("allow", "/a", 200, "allow", action="PASS"),
    Case("deny", "/deny/x", 403, "deny", action="DENY", refusal=True),
    Case("a refusal remembered while the daemon is down", "/down/x", 403, "deny",
         cause="exchange", step_kind=("dial", "no_socket"), remembered=True),
    Case("page", "/page/x", 403, "page", action="SPLASH", refusal=True),
    Case("redirect", "/redirect/x", 302, "redirect", action="SPLASH", refusal=True),
    Case("daemon down, fail open", "/down/x", 200, "fail_open", cause="exchange",
         step_kind=("dial", "no_socket")),
    Case("daemon down, fail closed", "/down-closed/x", 502, "fail_closed", cause="exchange",
         step_kind=("dial", "no_socket")),
    Case("daemon slow", "/slow/x", 200, "fail_open", cause="exchange",
         step_kind=("read", "timeout")),
    Case("daemon FAIL", "/fail/x", 200, "fail_open", cause="daemon_fail"),
    Case("closed without an answer", "/closing/x", 200, "fail_open", cause="no_answer"),
    Case("undecodable answer", "/undecodable/x", 200, "fail_open", cause="exchange",
         step_kind=("decode", "bad_answer")),
    Case("an action without a rule", "/unmapped/x", 200, "fail_open", cause="unmapped_action"),
    # The redirect was acted on, then refused for its bytes.
    Case("a cookie with CR LF", "/badcookie/x", 200, "fail_open", action="SPLASH",
         cause="bad_field"),
    Case("a daemon header with CR LF left out", "/badheader/x", 200, "allow", action="PASS",
         dropped=1),
    Case("a target cut to fit the frame", LONG_TARGET, 200, "allow", action="PASS", cut=1),
]
MEMORY_ADDRESSES = 2  # per worker, as chk_refusal_memory above holds

COUNTERS = ("chk_nginx_decisions_total", "chk_nginx_actions_total",
            "chk_nginx_failures_total", "chk_nginx_exchange_failures_total",
            "chk_nginx_overload_total", "chk_nginx_refusals_remembered_total",
            "chk_nginx_refusals_evictions_total", "chk_nginx_refusals_entries",
            "chk_nginx_dropped_fields_total", "chk_nginx_request_fields_cut_total",
            "chk_nginx_request_fields_dropped_total", "chk_nginx_exchanges_in_flight",
            "chk_nginx_exchange_seconds_count")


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


def key(name, **labels):
    return (name, tuple(sorted(labels.items())))


class ChkMetrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chk-ngx-metrics-")
        os.makedirs(os.path.join(cls.dir, "tmp"))
        cls.stubs = {}
        cls.nginx = None
        try:
            for name, args in STUBS.items():
                cls.stubs[name] = harness.start_stub(
                    STUBD, os.path.join(cls.dir, name + ".sock"), args)
            cls.port = harness.free_port()
            cls.conf = os.path.join(cls.dir, "nginx.conf")
            with open(cls.conf, "w") as f:
                f.write(CONF.format(module=MODULE, prefix=cls.dir, port=cls.port, slow=SLOW_MS,
                                    user=pwd.getpwuid(os.getuid()).pw_name))
            cls.env = dict(os.environ)
            if os.environ.get("CHK_NGX_PRELOAD"):
                # A module built with the sanitizers needs their run-time first.
                cls.env["LD_PRELOAD"] = os.environ["CHK_NGX_PRELOAD"]
            cls.nginx = harness.Process([NGINX, "-p", cls.dir, "-c", cls.conf, "-e",
                                         os.path.join(cls.dir, "error.log"),
                                         "-g", "daemon off;"], env=cls.env)
            harness.wait_accepting(cls.port, cls.nginx)
            cls.master = cls.nginx.proc.pid
            harness.wait_for("two workers", lambda: len(children(cls.master)) == 2)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.nginx is not None:
            cls.nginx.stop()
        for p in cls.stubs.values():
            p.stop()
        if os.environ.get("CHK_KEEP"):
            print("kept", cls.dir, file=sys.stderr)
        else:
            shutil.rmtree(cls.dir, ignore_errors=True)

    def connect(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)

    def ask(self, conn, path, address, method="GET"):
        conn.request(method, path, headers={"X-Forwarded-For": address})
        r = conn.getresponse()
        body = r.read()
        return r.status, r.getheader("X-Worker"), r.getheader("X-Chk-Outcome"), body

    def scrape(self):
        """Every sample of the text as {(name, labels): value}, and the text."""
        conn = self.connect()
        try:
            conn.request("GET", "/metrics")
            r = conn.getresponse()
            text = r.read().decode()
            self.assertEqual(r.status, 200, text)
            self.assertEqual(r.getheader("Content-Type"), "text/plain; version=0.0.4")
        finally:
            conn.close()
        samples = {}
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                k = key(s.name, **s.labels)
                self.assertNotIn(k, samples, "a series twice")
                samples[k] = s.value
        return samples, text

    def one_connection_per_worker(self):
        """A keep-alive connection to each worker: new connections until both
        workers have answered one (the kernel spreads them by their ports)."""
        conns, spare = {}, []

        def another():
            conn = self.connect()
            status, worker, _, _ = self.ask(conn, "/", "192.0.2.1")
            self.assertEqual(status, 200)
            if worker in conns:
                spare.append(conn)
            else:
                conns[worker] = conn
            return len(conns) == 2

        harness.wait_for("a connection to each worker", another)
        for conn in spare:
            conn.close()
        return conns, len(spare) + 2

    def test_every_count_summed_over_the_workers_and_kept_across_a_reload(self):
        # From the counts of the tests before (0 when it runs alone).
        before, _ = self.scrape()
        want = {k: v for k, v in before.items() if k[0] in COUNTERS}

        def add(k, v=1):
            want[k] = want.get(k, 0) + v

        conns, probes = self.one_connection_per_worker()
        # The probes were allows from one address, each on its own worker.
        add(key("chk_nginx_decisions_total", outcome="allow"), probes)
        add(key("chk_nginx_actions_total", action="PASS"), probes)
        add(key("chk_nginx_exchange_seconds_count"), probes)
        exchanges, slow, n = 0, 0, 0

        refusals = {}  # per worker
        # Worker 1 sends the mix once, worker 2 twice: the sum shows both.
        for times, (worker, conn) in zip((1, 2), sorted(conns.items())):
            for _ in range(times):
                for case in MIX:
                    if not case.remembered:
                        n += 1
                    address = "198.51.100.%d" % n  # its own, but for "remembered"
                    with self.subTest(case.name, worker=worker):
                        status, answered_by, outcome, _ = self.ask(conn, case.path, address)
                        self.assertEqual((status, outcome), (case.status, case.outcome))
                        self.assertEqual(answered_by, worker, "the connection kept its worker")
                    exchanges += 1
                    slow += case.step_kind == ("read", "timeout")
                    add(key("chk_nginx_decisions_total", outcome=case.outcome))
                    if case.action:
                        add(key("chk_nginx_actions_total", action=case.action))
                    if case.cause:
                        add(key("chk_nginx_failures_total", cause=case.cause))
                    if case.step_kind:
                        add(key("chk_nginx_exchange_failures_total", step=case.step_kind[0],
                                kind=case.step_kind[1]))
                    add(key("chk_nginx_dropped_fields_total"), case.dropped)
                    add(key("chk_nginx_request_fields_cut_total"), case.cut)
                    add(key("chk_nginx_refusals_remembered_total"), case.remembered)
                    refusals[worker] = refusals.get(worker, 0) + case.refusal
        for conn in conns.values():
            conn.close()
        add(key("chk_nginx_refusals_entries"),
            sum(min(r, MEMORY_ADDRESSES) for r in refusals.values()))
        add(key("chk_nginx_refusals_evictions_total"),
            sum(max(0, r - MEMORY_ADDRESSES) for r in refusals.values()))
        add(key("chk_nginx_exchange_seconds_count"), exchanges)

        got, text = self.scrape()
        counts = {k: v for k, v in got.items() if k[0] in COUNTERS}
        # Every series of those families, each as sent; any other is 0.
        self.assertEqual({k: v for k, v in counts.items() if v != 0},
                         {k: v for k, v in want.items() if v != 0}, text)
        for k in want:
            self.assertIn(k, counts, "no series for " + repr(k))
        # Every outcome, cause, reason and step × kind of the core has its series.
        for name, label, values in [
                ("chk_nginx_decisions_total", "outcome",
                 ["allow", "deny", "page", "redirect", "fail_open", "fail_closed", "overload"]),
                ("chk_nginx_failures_total", "cause",
                 ["exchange", "no_answer", "daemon_fail", "unmapped_action", "bad_field",
                  "no_address", "store_miss"]),
                ("chk_nginx_overload_total", "reason",
                 ["in_flight", "request_bytes", "no_connection", "no_memory"]),
                ("chk_nginx_actions_total", "action", ["PASS", "DENY", "SPLASH", "other"])]:
            for v in values:
                self.assertIn(key(name, **{label: v}), counts)
        self.assertNotIn(key("chk_nginx_failures_total", cause="overload"), counts,
                         "overload is counted by reason, never as a failure")
        pairs = {(dict(k[1])["step"], dict(k[1])["kind"]) for k in counts
                 if k[0] == "chk_nginx_exchange_failures_total"}
        steps, kinds = {s for s, _ in pairs}, {k for _, k in pairs}
        self.assertEqual(len(pairs), len(steps) * len(kinds), "every step × kind")
        self.assertLessEqual({"dial", "frame", "write", "read", "decode", "cancel"}, steps)
        self.assertLessEqual({"timeout", "no_socket", "refused", "permission", "busy",
                              "resources", "invalid_path", "reset", "closed_early", "bad_answer",
                              "too_large", "canceled", "other"}, kinds)

        # The histogram: cumulative, the gate's buckets, every exchange in +Inf;
        # the slow exchanges took their whole timeout, never less.
        buckets = sorted((float(dict(k[1])["le"]), v) for k, v in got.items()
                         if k[0] == "chk_nginx_exchange_seconds_bucket")
        self.assertEqual([b for b, _ in buckets],
                         [0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                          0.25, 0.5, 1, float("inf")])
        self.assertEqual([v for _, v in buckets], sorted(v for _, v in buckets))
        count = want[key("chk_nginx_exchange_seconds_count")]
        self.assertEqual(buckets[-1][1], count)
        self.assertLessEqual(dict(buckets)[0.25], count - slow)
        self.assertGreaterEqual(got[key("chk_nginx_exchange_seconds_sum")] -
                                before[key("chk_nginx_exchange_seconds_sum")],
                                slow * SLOW_MS / 1000.0)
        self.assertEqual(got[key("chk_nginx_build_info", version="0.1.0")], 1)

        # A reload: new workers, the counters as they were. The refusal memory
        # is each worker's own and goes with it.
        old = children(self.master)
        subprocess.run([NGINX, "-p", self.dir, "-c", self.conf, "-s", "reload"], check=True,
                       env=self.env, timeout=DEADLINE, capture_output=True)
        harness.wait_for("two new workers", lambda: len(children(self.master)) == 2 and
                         not set(children(self.master)) & set(old))
        after, text = self.scrape()
        want[key("chk_nginx_refusals_entries")] = 0
        self.assertEqual({k: v for k, v in after.items() if k[0] in COUNTERS and v != 0},
                         {k: v for k, v in want.items() if v != 0}, text)
        # The new workers count on from there.
        conn = self.connect()
        try:
            self.assertEqual(self.ask(conn, "/deny/x", "203.0.113.1")[0], 403)
        finally:
            conn.close()
        again, _ = self.scrape()
        self.assertEqual(again[key("chk_nginx_decisions_total", outcome="deny")],
                         want[key("chk_nginx_decisions_total", outcome="deny")] + 1)
        self.assertEqual(again[key("chk_nginx_refusals_entries")], 1, "the new worker's")
        log = self.error_log()
        self.assertNotIn("[alert]", log)
        # A failed exchange's line ends with the system's error, as nginx's own do.
        self.assertIn("kind no_socket (no such socket): failing open; 1 failed since the last "
                      "line (%d: %s)" % (errno.ENOENT, os.strerror(errno.ENOENT)), log)
        # Under the asan preset the module is instrumented and the sanitizers'
        # run-time preloaded; nginx's stderr goes to its error log.
        if os.environ.get("CHK_NGX_PRELOAD"):
            with open("/proc/%d/maps" % children(self.master)[0]) as f:
                self.assertIn("libasan", f.read())
        self.assertNotIn("AddressSanitizer", log)
        self.assertNotIn("runtime error:", log)

    def test_in_flight_and_ready_follow_the_exchanges(self):
        result = []
        conn = self.connect()

        def visit():
            try:
                result.append(self.ask(conn, "/hold/x", "192.0.2.77"))
            except OSError as e:
                result.append(e)

        base, _ = self.scrape()
        in_flight = key("chk_nginx_exchanges_in_flight")
        t = threading.Thread(target=visit)
        t.start()
        harness.wait_for("the exchange in flight",
                         lambda: self.scrape()[0][in_flight] == base[in_flight] + 1)
        # The visitor leaves: the exchange is canceled, no verdict counted.
        conn.sock.shutdown(2)
        t.join(DEADLINE)
        harness.wait_for("no exchange in flight",
                         lambda: self.scrape()[0][in_flight] == base[in_flight])
        got, _ = self.scrape()
        decisions = {k: v for k, v in got.items() if k[0] == "chk_nginx_decisions_total"}
        self.assertEqual(decisions, {k: v for k, v in base.items()
                                     if k[0] == "chk_nginx_decisions_total"})

        ready = key("chk_nginx_ready")
        for path, want in [("/down/x", 0), ("/a", 1), ("/closing/x", 0), ("/fail/x", 1)]:
            with self.subTest(path):
                conn = self.connect()
                try:
                    self.ask(conn, path, "192.0.2.78")
                finally:
                    conn.close()
                self.assertEqual(self.scrape()[0][ready], want)

    def test_the_status_handler_serves_get_and_head_only(self):
        for method, want in [("HEAD", 200), ("POST", 405), ("DELETE", 405)]:
            with self.subTest(method):
                conn = self.connect()
                try:
                    conn.request(method, "/metrics")
                    r = conn.getresponse()
                    body = r.read()
                    self.assertEqual(r.status, want)
                    if method == "HEAD":
                        self.assertEqual(body, b"")
                        self.assertEqual(r.getheader("Content-Type"),
                                         "text/plain; version=0.0.4")
                finally:
                    conn.close()

    def error_log(self):
        with open(os.path.join(self.dir, "error.log")) as f:
            return f.read()


def load_tests(loader, tests, pattern):
    """The reload's test last: it replaces the workers."""
    last = "test_every_count_summed_over_the_workers_and_kept_across_a_reload"
    names = [n for n in loader.getTestCaseNames(ChkMetrics) if n != last]
    return unittest.TestSuite([ChkMetrics(n) for n in names + [last]])


if __name__ == "__main__":
    MODULE, STUBD = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
