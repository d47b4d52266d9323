"""chk-gate under socket activation: it serves the listening sockets it is
given (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES from descriptor 3), the one named
"ops" as the operations listener; and a restart refuses no connection, since
the sockets outlive each gate.

    python3 activation_test.py CHK_GATE CHK_STUBD
"""

import http.client
import os
import shutil
import socket
import sys
import tempfile
import unittest

import harness

GATE = STUBD = None


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=harness.DEADLINE)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(harness.DEADLINE)
        self.sock.connect(self.path)


class Activation(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="chk-gate-activation-")
        self.procs = []
        self.verdict_path = os.path.join(self.dir, "gate.sock")
        self.verdict = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.verdict.bind(self.verdict_path)
        self.verdict.listen(64)
        self.ops = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.ops.bind(("127.0.0.1", 0))
        self.ops.listen(64)
        self.daemon = os.path.join(self.dir, "daemon.sock")
        self.procs.append(harness.start_stub(STUBD, self.daemon, ["-d", "DENY"]))

    def tearDown(self):
        for p in reversed(self.procs):
            p.stop()
        self.verdict.close()
        self.ops.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_gate(self):
        v, o = self.verdict.fileno(), self.ops.fileno()
        # The shell puts the sockets at 3 and 4 and execs the gate with its own
        # process id in LISTEN_PID, as systemd does.
        argv = ["/bin/sh", "-c", 'exec 3<&%d 4<&%d; LISTEN_PID=$$ exec "$@"' % (v, o), "sh",
                GATE, "--daemon-socket", self.daemon, "--threads", "1",
                "--exchange-timeout-ms", "5000",
                # Ignored under activation: nothing may bind here.
                "--listen", "127.0.0.1:1", "--ops-listen", "127.0.0.1:2"]
        env = dict(os.environ, LISTEN_FDS="2", LISTEN_FDNAMES="verdict:ops")
        p = harness.Process(argv, env=env, pass_fds=(v, o))
        self.procs.append(p)
        line = p.wait_line("chk-gate: verdicts on")
        return p, line

    def forward_auth(self, conn):
        conn.request("GET", "/forward-auth", headers={"X-Forwarded-For": "192.0.2.1"})
        r = conn.getresponse()
        r.read()
        return r.status

    def test_serves_the_sockets_it_is_given_and_restarts_without_refusing(self):
        gate, line = self.start_gate()
        self.assertIn("unix:" + self.verdict_path, line)
        self.assertIn("operations on 127.0.0.1:%d" % self.ops.getsockname()[1], line)
        first = UnixConnection(self.verdict_path)
        self.assertEqual(self.forward_auth(first), 403)
        first.close()
        _, _, body = harness.get(self.ops.getsockname()[1], "/livez")
        self.assertEqual(body, b"ok\n")

        gate.stop()
        # No gate now: the connection waits in the socket's queue, not refused.
        waiting = UnixConnection(self.verdict_path)
        waiting.connect()
        self.start_gate()
        self.assertEqual(self.forward_auth(waiting), 403)
        waiting.close()

    def test_a_socket_named_spop_is_haproxys_agent(self):
        path = os.path.join(self.dir, "spop.sock")
        spop = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        spop.bind(path)
        spop.listen(16)
        self.addCleanup(spop.close)
        v, o, s = self.verdict.fileno(), self.ops.fileno(), spop.fileno()
        argv = ["/bin/sh", "-c", 'exec 3<&%d 4<&%d 5<&%d; LISTEN_PID=$$ exec "$@"' % (v, o, s),
                "sh", GATE, "--daemon-socket", self.daemon, "--threads", "1"]
        env = dict(os.environ, LISTEN_FDS="3", LISTEN_FDNAMES="verdict:ops:spop")
        p = harness.Process(argv, env=env, pass_fds=(v, o, s))
        self.procs.append(p)
        self.assertIn("unix:" + path, p.wait_line("chk-gate: HAProxy agents on"))
        # A HAProxy HELLO (version 2.0, max-frame-size 1024, no capabilities)
        # gets the agent's HELLO (type 101).
        items = (b"\x12supported-versions\x08\x032.0" + b"\x0emax-frame-size\x03\xf0\x31" +
                 b"\x0ccapabilities\x08\x00")
        body = b"\x01\x00\x00\x00\x01\x00\x00" + items
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
            c.settimeout(harness.DEADLINE)
            c.connect(path)
            c.sendall(len(body).to_bytes(4, "big") + body)
            head = c.recv(5)
            while len(head) < 5:
                more = c.recv(5 - len(head))
                self.assertTrue(more, "closed before its HELLO")
                head += more
            self.assertEqual(head[4], 101)


if __name__ == "__main__":
    GATE, STUBD = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
