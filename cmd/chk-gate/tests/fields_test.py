"""Oversized header fields through the real Caddy (the shipped snippet): Caddy
takes a megabyte of a visitor's headers and passes them on, so a field beyond
64 KiB must be answered like any other, and its connection let go. A
thousand such requests from concurrent visitors leave the gate's open
connections and descriptors where they were, while ordinary visitors are
served their own verdicts between and after.

    python3 fields_test.py CHK_GATE CHK_STUBD
"""

import concurrent.futures
import http.client
import os
import shutil
import sys
import tempfile
import threading
import unittest

import harness

# The recording backend is Python's own server, which refuses a header line
# beyond 64 KiB; behind the gate it takes what Caddy takes.
http.client._MAXLINE = 2 << 20

GATE = STUBD = None

# A session left behind by a request would stay this long; the test's waits
# are far shorter, so only a connection truly let go counts as gone.
GATE_CONF = """
header_timeout_ms = 600000
idle_timeout_ms = 600000
"""

REQUESTS = 1000
VISITORS = 16
DENIED = "127.0.0.2"  # a visitor whose own address the daemon refuses


def oversized(i):
    """The i-th request's headers: one field of 64 KiB or more, in its value or its name."""
    kind = i % 4
    if kind == 0:
        return {"X-Big": "v" * 65534}
    if kind == 1:
        return {"X-Big": "v" * 70000}
    if kind == 2:
        return {"N" * 70000: "v"}
    return {"X-Big": "v" * 300000}


class OversizedFields(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chk-gate-fields-")
        cls.daemon = os.path.join(cls.dir, "daemon.sock")
        cls.stub = cls.gate = cls.caddy = None
        cls.backend = harness.Recorder()
        try:
            cls.stub = harness.start_stub(STUBD, cls.daemon, ["-d", "PASS", "-v", DENIED + "=DENY"])
            conf = os.path.join(cls.dir, "gate.toml")
            with open(conf, "w") as f:
                f.write(GATE_CONF)
            cls.gate, cls.ops = harness.start_gate_on_socket(GATE, cls.dir, cls.daemon,
                                                             ["--config", conf])
            # Before any connection: the gate's own descriptors alone.
            cls.fds0 = cls.fds()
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

    @classmethod
    def fds(cls):
        return len(os.listdir("/proc/%d/fd" % cls.gate.proc.pid))

    def connections(self):
        # Counts the asking connection itself.
        return harness.metric(self.ops, "chk_gate_connections")

    def visit(self, source, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=harness.DEADLINE,
                                       source_address=(source, 0))
        try:
            c.request("GET", "/page", headers=headers or {})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def ordinary_visitors(self):
        self.assertEqual(self.visit("127.0.0.1"), (200, b"backend\n"))
        self.assertEqual(self.visit(DENIED)[0], 403)

    def test_oversized_fields_are_answered_and_let_go(self):
        self.ordinary_visitors()
        local = threading.local()
        opened = []

        def one(i):
            # Each visitor keeps its connection to Caddy, as a browser does.
            c = getattr(local, "conn", None)
            if c is None:
                c = local.conn = http.client.HTTPConnection("127.0.0.1", self.port,
                                                            timeout=harness.DEADLINE)
                opened.append(c)
            try:
                c.request("GET", "/page", headers=oversized(i))
                r = c.getresponse()
                r.read()
                return r.status
            except (OSError, http.client.HTTPException):
                c.close()
                local.conn = None
                return None

        statuses = {}
        with concurrent.futures.ThreadPoolExecutor(VISITORS) as pool:
            for half in (range(0, REQUESTS // 2), range(REQUESTS // 2, REQUESTS)):
                for status in pool.map(one, half):
                    statuses[status] = statuses.get(status, 0) + 1
                # Between the halves, and after: visitors as usual get their own verdicts.
                self.ordinary_visitors()
        for c in opened:
            c.close()
        during = self.connections()
        print("statuses %s; gate connections after the burst, Caddy's pool included: %s"
              % (statuses, during), file=sys.stderr)
        self.assertEqual(statuses, {200: REQUESTS}, "every oversized request answered, allowed")

        # With Caddy gone, its kept connections close: the gate is back where
        # it started, the asking connection alone, and its descriptors too.
        self.caddy.stop()
        type(self).caddy = None
        harness.wait_for("connections back to the asking one", lambda: self.connections() == 1)
        harness.wait_for("descriptors back to %d" % self.fds0, lambda: self.fds() == self.fds0)


if __name__ == "__main__":
    GATE, STUBD = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
