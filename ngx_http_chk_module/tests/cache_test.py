"""ngx_http_chk_module's verdict cache in the Debian archive's nginx, two
workers on one reuseport listener so that visitors' connections spread over
both, one shared zone. Each stub daemon records every request it answers; the
exchanges for an address are counted once a sentinel request of our own,
asked afterwards, is recorded too. Every wait is for a state; the only times
asserted are ends of ages, exactly: never before (the entry was put after the
first request began) and never after (a served entry was looked up after its
request began).

    python3 cache_test.py MODULE_SO CHK_STUBD FLOOD_COUNT
"""

import http.client
import itertools
import os
import pwd
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "cmd", "chk-gate", "tests"))
import harness  # noqa: E402

MODULE = STUBD = None
FLOOD_COUNT = 1000
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
DEADLINE = harness.DEADLINE
TTL = 1.0    # /ttl/'s time to live, seconds
STALE = 1.5  # /stale/'s stale age, seconds
# nginx's clock is the same monotonic clock as ours, in whole milliseconds.
TICK = 0.002

# Each stub: how it answers. All record; --loop answers one at a time, in order.
STUBS = {
    "pass": ["-d", "PASS", "--loop", "--header", "X-Score=7"],
    "stale": ["-d", "DENY", "--loop"],
    "slow": ["-d", "PASS", "--delay", "300"],
    "slowpage": ["-d", "SPLASH", "--splashscreen", "<h1>wait</h1>", "--delay", "300"],
    "page": ["-d", "SPLASH", "--splashscreen", "<h1>one moment</h1>", "--loop"],
    "captcha": ["-d", "CAPTCHA", "--captchapage", "<form>solve</form>", "--loop"],
    "redirect": ["-d", "SPLASH", "--redirect-location", "https://example.test/splash",
                 "--redirect-cookie", "chk=abc; Path=/", "--loop"],
    "cookie": ["-d", "DENY", "--header", "Set-Cookie=seen=1", "--loop"],
    "fail": ["-d", "PASS", "--status", "FAIL", "--loop"],
}

CONF = """
load_module {module};
user {user};
worker_processes 2;
error_log {prefix}/error.log info;
pid {prefix}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/tmp/body;
  proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;

  # Small, so that a flood of visitors fills it.
  chk_cache_zone chk 64k;
  chk_refusal_memory off;
  chk_trusted_proxies 127.0.0.1;
  chk_timeout 5s;
  chk_cache_actions PASS DENY;
  chk_action CAPTCHA page 429 captchapage;

  server {{
    listen 127.0.0.1:{port} reuseport;
    chk on;
    add_header X-Worker $pid always;

    location = /metrics {{ chk off; chk_metrics; }}
    location /long/ {{ chk_socket {prefix}/pass.sock; chk_cache_ttl_ms 600000;
                       return 200 "ok\\n"; }}
    location /ttl/ {{ chk_socket {prefix}/pass.sock; chk_cache_ttl_ms {ttl_ms};
                      return 200 "ok\\n"; }}
    location /nocache/ {{ chk_socket {prefix}/pass.sock; return 200 "ok\\n"; }}
    location /unlisted/ {{ chk_socket {prefix}/pass.sock; chk_cache_ttl_ms 600000;
                           chk_cache_actions DENY; return 200 "ok\\n"; }}
    location /stale/ {{ chk_socket {prefix}/stale.sock; chk_cache_stale_age_ms {stale_ms};
                        chk_fail open; return 200 "ok\\n"; }}
    location /slow/ {{ chk_socket {prefix}/slow.sock; chk_cache_ttl_ms 600000;
                       return 200 "ok\\n"; }}
    location /slowpage/ {{ chk_socket {prefix}/slowpage.sock; chk_cache_ttl_ms 600000;
                           return 200 "ok\\n"; }}
    location /page/ {{ chk_socket {prefix}/page.sock; chk_cache_ttl_ms 600000;
                       return 200 "ok\\n"; }}
    location /captcha/ {{ chk_socket {prefix}/captcha.sock; chk_cache_ttl_ms 600000;
                          return 200 "ok\\n"; }}
    location /redirect/ {{ chk_socket {prefix}/redirect.sock; chk_cache_ttl_ms 600000;
                           return 200 "ok\\n"; }}
    location /cookie/ {{ chk_socket {prefix}/cookie.sock; chk_cache_ttl_ms 600000;
                         chk_daemon_headers Set-Cookie; chk_daemon_headers_to visitor;
                         return 200 "ok\\n"; }}
    location /fail/ {{ chk_socket {prefix}/fail.sock; chk_cache_ttl_ms 600000;
                       chk_cache_stale_age_ms 600000; return 200 "ok\\n"; }}
  }}
}}
"""

# The memory of refusals in the zone: a second nginx, since the one above keeps
# the memory off (its stale verdicts are refusals that a remembered refusal
# would outlast).
REFUSAL_STUBS = {
    "deny": ["-d", "DENY", "--loop"],
    "pass": ["-d", "PASS", "--loop"],
}

REFUSAL_CONF = """
load_module {module};
user {user};
worker_processes 2;
error_log {prefix}/error.log info;
pid {prefix}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/tmp/body;
  proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;

  chk_cache_zone chk 64k;
  chk_refusal_memory 10m 4k;
  chk_trusted_proxies 127.0.0.1;
  chk_timeout 5s;
  chk_fail open;

  server {{
    listen 127.0.0.1:{port} reuseport;
    chk on;
    add_header X-Worker $pid always;

    location = /metrics {{ chk off; chk_metrics; }}
    location /deny/ {{ chk_socket {prefix}/deny.sock; return 200 "ok\\n"; }}
    location /pass/ {{ chk_socket {prefix}/pass.sock; return 200 "ok\\n"; }}
    # No daemon at all: every exchange fails at its dial.
    location /down/ {{ chk_socket {prefix}/none.sock; return 200 "ok\\n"; }}
  }}
}}
"""

_addresses = itertools.count(1)


def new_address():
    """A visitor nobody has been yet: every test's own keys."""
    n = next(_addresses)
    return "198.18.%d.%d" % (n // 250, n % 250 + 1)


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if int(fields[1]) == pid and fields[0] != "Z":
            out.append(int(entry))
    return sorted(out)


class ChkCache(unittest.TestCase):
    CONF = CONF
    STUBS = STUBS

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chk-cache-")
        os.makedirs(os.path.join(cls.dir, "tmp"))
        cls.stubs = {}
        cls.nginx = None
        try:
            for name in cls.STUBS:
                cls.start_stub(name)
            cls.port = harness.free_port()
            cls.conf = os.path.join(cls.dir, "nginx.conf")
            with open(cls.conf, "w") as f:
                f.write(cls.CONF.format(module=MODULE, prefix=cls.dir, port=cls.port,
                                    ttl_ms=int(TTL * 1000), stale_ms=int(STALE * 1000),
                                    user=pwd.getpwuid(os.getuid()).pw_name))
            env = dict(os.environ)
            if os.environ.get("CHK_NGX_PRELOAD"):
                env["LD_PRELOAD"] = os.environ["CHK_NGX_PRELOAD"]
            cls.nginx = harness.Process([NGINX, "-p", cls.dir, "-c", cls.conf, "-e",
                                         os.path.join(cls.dir, "error.log"),
                                         "-g", "daemon off;"], env=env)
            harness.wait_accepting(cls.port, cls.nginx)
            cls.master = cls.nginx.proc.pid
            harness.wait_for("two workers", lambda: len(children(cls.master)) == 2)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_stub(cls, name):
        cls.stubs[name] = harness.start_stub(
            STUBD, os.path.join(cls.dir, name + ".sock"),
            cls.STUBS[name] + ["--record", os.path.join(cls.dir, name + ".record")])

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

    def ask(self, path, address, conn=None):
        """(status, the worker's pid, body) of one request from `address`."""
        c = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        try:
            c.request("GET", path, headers={"X-Forwarded-For": address})
            r = c.getresponse()
            body = r.read()
            return r.status, r.getheader("X-Worker"), body
        finally:
            if conn is None:
                c.close()

    def records(self, stub):
        path = os.path.join(self.dir, stub + ".record")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [harness.decode_request(l.strip()) for l in f if l.strip()]

    def exchanges(self, stub, path, address):
        """How many requests about `address` the stub has answered, once it has
        recorded all of those before now: a sentinel visitor's request through
        `path` is answered after them and recorded after them."""
        sentinel = new_address()
        self.ask(path, sentinel)

        def seen():
            got = [r["ip"] for r in self.records(stub)]
            return got if sentinel in got else None

        return harness.wait_for("the sentinel recorded", seen).count(address)

    def test_a_verdict_one_worker_fetched_another_serves(self):
        a = new_address()
        self.assertEqual(self.ask("/long/", a)[0], 200)
        workers = set()
        for _ in range(400):
            status, worker, _ = self.ask("/long/", a)
            self.assertEqual(status, 200)
            workers.add(worker)
            if len(workers) == 2:
                break
        self.assertEqual(len(workers), 2, "reuseport spread no connection to the other worker")
        self.assertEqual(self.exchanges("pass", "/nocache/", a), 1)

    def cache_counters(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        try:
            c.request("GET", "/metrics")
            text = c.getresponse().read().decode()
        finally:
            c.close()
        got = {}
        for line in text.splitlines():
            if line.startswith("chk_nginx_cache_"):
                name, value = line.split()
                got[name[len("chk_nginx_cache_"):]] = int(value)
        return got

    def test_the_zone_counts_in_the_status_handler(self):
        before = self.cache_counters()
        a = new_address()
        for _ in range(3):
            self.assertEqual(self.ask("/long/", a)[0], 200)
        after = self.cache_counters()
        delta = {k: after[k] - before[k] for k in after}
        self.assertEqual((delta["hits_total"], delta["misses_total"]), (2, 1), delta)
        self.assertGreater(after["entries"], 0)
        self.assertGreater(after["bytes"], 0)

    def test_an_entry_is_served_until_its_time_to_live_exactly(self):
        a = new_address()
        t0 = time.monotonic()
        self.assertEqual(self.ask("/ttl/", a)[0], 200)
        e0 = time.monotonic()
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            s = time.monotonic()
            self.assertEqual(self.ask("/ttl/", a)[0], 200)
            e = time.monotonic()
            n = self.exchanges("pass", "/nocache/", a)
            if n == 1:
                # Served from the entry: looked up after s, before e0 + TTL.
                self.assertLess(s, e0 + TTL + TICK, "an entry served past its time to live")
            else:
                self.assertEqual(n, 2)
                # Asked again: looked up before e, at TTL after the put or later.
                self.assertGreaterEqual(e, t0 + TTL - TICK, "asked again before the time to live")
                return
            time.sleep(0.02)  # pacing only: each step's verdict is exact
        self.fail("never asked again")

    def test_a_flood_of_visitors_evicts_the_least_recently_used(self):
        first = new_address()
        self.assertEqual(self.ask("/long/", first)[0], 200)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        last = None
        try:
            for _ in range(FLOOD_COUNT):
                last = new_address()
                status, _, body = self.ask("/long/", last, conn)
                # A full zone never fails a request.
                self.assertEqual((status, body), (200, b"ok\n"))
        finally:
            conn.close()
        # The most recent is kept; the first made room long ago.
        self.assertEqual(self.ask("/long/", last)[0], 200)
        self.assertEqual(self.exchanges("pass", "/nocache/", last), 1)
        self.assertEqual(self.ask("/long/", first)[0], 200)
        self.assertEqual(self.exchanges("pass", "/nocache/", first), 2)

    def test_stale_verdicts_while_the_daemon_is_down_until_the_stale_age(self):
        a = new_address()
        t0 = time.monotonic()
        self.assertEqual(self.ask("/stale/", a)[0], 403)
        e0 = time.monotonic()
        harness.wait_for("the deny recorded", lambda: a in [r["ip"] for r in
                                                            self.records("stale")])
        self.stubs["stale"].stop()
        try:
            served_stale = 0
            end = time.monotonic() + DEADLINE
            while time.monotonic() < end:
                s = time.monotonic()
                status, _, _ = self.ask("/stale/", a)
                e = time.monotonic()
                if status == 403:
                    served_stale += 1
                    self.assertLess(s, e0 + STALE + TICK, "a stale verdict past the stale age")
                else:
                    # Then the failure policy (open), and never before the age.
                    self.assertEqual(status, 200)
                    self.assertGreaterEqual(e, t0 + STALE - TICK, "the policy before the age")
                    break
                time.sleep(0.02)  # pacing only
            else:
                self.fail("the stale verdict never ended")
            # Another visitor, never cached, gets the policy at once.
            self.assertEqual(self.ask("/stale/", new_address())[0], 200)
            # The outage is written: at warn while the stale verdict stood in.
            def logged():
                with open(os.path.join(self.dir, "error.log")) as f:
                    return [ln for ln in f if "stale.sock" in ln and "stands in" in ln]
            lines = harness.wait_for("the stale verdict's line", logged)
            self.assertIn("[warn]", lines[0])
            self.assertIn("a stale verdict stands in", lines[0])
        finally:
            self.start_stub("stale")

    def test_entries_survive_a_reload(self):
        a = new_address()
        self.assertEqual(self.ask("/long/", a)[0], 200)
        old = set(children(self.master))
        os.kill(self.master, signal.SIGHUP)
        harness.wait_for("the old workers gone and two new ones",
                         lambda: len(children(self.master)) == 2
                         and not old & set(children(self.master)))
        status, worker, _ = self.ask("/long/", a)
        self.assertEqual(status, 200)
        self.assertNotIn(int(worker), old)
        self.assertEqual(self.exchanges("pass", "/nocache/", a), 1)

    def test_concurrent_misses_make_one_exchange_per_worker(self):
        clients = 8
        # (location, stub, cacheable): a verdict that may not be cached is
        # asked by each waiting request itself.
        for path, stub, cacheable in [("/slow/", "slow", True), ("/slowpage/", "slowpage", False)]:
            with self.subTest(path):
                a = new_address()
                start = threading.Barrier(clients)
                got = [None] * clients

                def visit(i):
                    start.wait()
                    got[i] = self.ask(path, a)

                threads = [threading.Thread(target=visit, args=(i,)) for i in range(clients)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                statuses = {g[0] for g in got}
                self.assertEqual(statuses, {200} if cacheable else {403})
                n = self.exchanges(stub, path, a)
                if cacheable:
                    self.assertLessEqual(n, len({g[1] for g in got}))
                else:
                    self.assertEqual(n, clients)

    def test_what_is_never_cached_reaches_the_daemon_each_time(self):
        # (location, stub, the status the visitor gets)
        cases = [
            ("/page/", "page", 403),
            ("/captcha/", "captcha", 429),
            ("/redirect/", "redirect", 302),
            ("/cookie/", "cookie", 403),
            ("/unlisted/", "pass", 200),
            ("/fail/", "fail", 200),
        ]
        for path, stub, status in cases:
            with self.subTest(path):
                a = new_address()
                for _ in range(2):
                    self.assertEqual(self.ask(path, a)[0], status)
                self.assertEqual(self.exchanges(stub, path, a), 2)

    def test_z_no_sanitizer_report(self):
        with open(os.path.join(self.dir, "error.log")) as f:
            log = f.read()
        for needle in ("AddressSanitizer", "runtime error", "[alert]", "[emerg]"):
            self.assertNotIn(needle, log)


class ChkZoneRefusals(ChkCache):
    """The memory of refusals kept in the zone, for both workers."""
    CONF = REFUSAL_CONF
    STUBS = REFUSAL_STUBS

    def refusal_counters(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        try:
            c.request("GET", "/metrics")
            text = c.getresponse().read().decode()
        finally:
            c.close()
        got = {}
        for line in text.splitlines():
            if line.startswith("chk_nginx_refusals_"):
                name, value = line.split()
                got[name[len("chk_nginx_refusals_"):]] = int(value)
        return got

    def until_both_workers(self, path, address, want, why):
        """Asks until each worker has answered; every answer is `want`."""
        workers = set()
        for _ in range(400):
            status, worker, _ = self.ask(path, address)
            self.assertEqual(status, want, why)
            workers.add(worker)
            if len(workers) == 2:
                return
        self.fail("reuseport spread no connection to the other worker")

    def test_a_refusal_one_worker_learned_stands_in_on_the_other(self):
        a = new_address()
        before = self.refusal_counters()
        status, learner, _ = self.ask("/deny/", a)
        self.assertEqual(status, 403)
        learned = self.refusal_counters()
        self.assertEqual(learned["entries"], before["entries"] + 1, "one address, for all workers")

        # The daemon gone: on either worker, the refusal stands in, counted.
        served = 0
        for _ in range(400):
            status, worker, _ = self.ask("/down/", a)
            self.assertEqual(status, 403, "the failure policy let a refused visitor in")
            served += 1
            if worker != learner:
                break
        else:
            self.fail("reuseport spread no connection to the other worker")
        after = self.refusal_counters()
        self.assertEqual(after["remembered_total"] - learned["remembered_total"], served)
        # Another visitor gets the policy.
        self.assertEqual(self.ask("/down/", new_address())[0], 200)

        # An allow of the daemon's, on whichever worker, forgets it for both.
        self.assertEqual(self.ask("/pass/", a)[0], 200)
        self.assertEqual(self.refusal_counters()["entries"], before["entries"])
        self.until_both_workers("/down/", a, 200, "a forgotten refusal stood in")


def load_tests(loader, tests, pattern):
    # In the order written, the sanitizer check last.
    suite = unittest.TestSuite()
    for cls in (ChkCache, ChkZoneRefusals):
        names = [n for n in cls.__dict__ if n.startswith("test_")]
        if cls is not ChkCache:
            names.append("test_z_no_sanitizer_report")
        for name in names:
            suite.addTest(cls(name))
    return suite


if __name__ == "__main__":
    MODULE, STUBD = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3:
        FLOOD_COUNT = int(sys.argv[3])
    del sys.argv[1:]
    unittest.main(verbosity=2)
