"""chk-gate(8)'s RUN BY HAND, as written there: its command lines and files are
taken from the manual page and run with the paths moved into a private
directory (and, unless the test runs as root, the caller's own group for
www-data): the socket given to the web server's group, the configuration
checked, and the walkthrough without systemd, where systemd-socket-activate
holds the sockets and a restart of the gate refuses no request.

    python3 run_by_hand_test.py CHK_GATE CHK_STUBD
"""

import ctypes
import grp
import http.client
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness

GATE = STUBD = None
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs",
                    "chk-gate.8")


def unroff(text):
    for escape, plain in (("\\-", "-"), ("\\(dq", '"'), ("\\(aq", "'"), ("\\&", "")):
        text = text.replace(escape, plain)
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\e", "\\")


def examples(section):
    """The .EX blocks of `section` (a .SH title), as plain text, in order."""
    with open(PAGE) as f:
        page = f.read()
    start = page.index("\n.SH " + section + "\n")
    end = page.index("\n.SH ", start + 1)
    return [unroff(b) for b in re.findall(r"\n\.EX\n(.*?)\n\.EE\n", page[start:end], re.S)]


class UnixHTTP(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=harness.DEADLINE)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(harness.DEADLINE)
        self.sock.connect(self.unix_path)


def ask(path):
    c = UnixHTTP(path)
    try:
        c.request("GET", "/forward-auth", headers={"X-Forwarded-For": "192.0.2.1"})
        r = c.getresponse()
        r.read()
        return r.status
    finally:
        c.close()


def gone(pid):
    """No such process, or one that has ended and awaits its reaping."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


class RunByHand(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.blocks = examples("RUN BY HAND")
        # Orphans (the walkthrough's background processes) come to this process,
        # which reaps them.
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="chk-gate-by-hand-")
        self.daemon = os.path.join(self.dir, "daemon.sock")
        self.stub = harness.start_stub(STUBD, self.daemon, ["-d", "DENY"])
        self.group = "www-data" if os.geteuid() == 0 else grp.getgrgid(os.getegid()).gr_name
        self.ops = "127.0.0.1:%d" % harness.free_port()
        self.config = os.path.join(self.dir, "chk-gate.toml")
        self.env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(GATE)) + ":" +
                        os.environ.get("PATH", "/usr/bin:/bin"))
        self.pids = []

    def tearDown(self):
        for pid in reversed(self.pids):
            if not gone(pid):
                os.kill(pid, signal.SIGTERM)
        # Each pid is this test's child (or orphan): reaped here, never reused meanwhile.
        for pid in self.pids:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        self.stub.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def here(self, text):
        """`text` with the page's paths in the private directory."""
        for page, test in (("/run/chk-gate", os.path.join(self.dir, "run")),
                           ("/etc/chk-gate/chk-gate.toml", self.config),
                           ("/usr/local/sbin/chk-gate-loop", os.path.join(self.dir, "loop")),
                           ("127.0.0.1:8182", self.ops), ("www-data", self.group)):
            text = text.replace(page, test)
        return text

    def write_config(self):
        # The page's file, with the stub daemon, a free operations port and an
        # exchange bound that a loaded machine meets (the verdicts are what is
        # tested, never the failure policy).
        with open(self.config, "w") as f:
            f.write(self.here(self.blocks[1]) + '\ndaemon_socket = "%s"\nops_listen = "%s"\n'
                    'exchange_timeout_ms = 5000\n' % (self.daemon, self.ops))

    def socket_is_the_groups(self, path):
        st = os.stat(path)
        self.assertEqual(st.st_gid, grp.getgrnam(self.group).gr_gid)
        self.assertEqual(st.st_mode & 0o777, 0o660)

    def test_the_command_line_gives_the_socket_to_the_group(self):
        mkdir, command = self.here(self.blocks[0]).splitlines()
        subprocess.run(mkdir, shell=True, check=True)
        argv = shlex.split(command)
        self.assertEqual(argv[0], "chk-gate")
        gate, _ = harness.start_gate(GATE, argv[1:] + ["--daemon-socket", self.daemon,
                                                       "--ops-listen", "127.0.0.1:0"])
        try:
            sock = os.path.join(self.dir, "run", "gate.sock")
            self.socket_is_the_groups(sock)
            self.assertEqual(ask(sock), 403)
        finally:
            gate.stop()

    def test_the_file_passes_the_check(self):
        self.write_config()
        os.makedirs(os.path.join(self.dir, "run"))
        check = self.here(self.blocks[2]).splitlines()[0]
        done = subprocess.run(check, shell=True, env=self.env, capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, "chk-gate: configuration OK\n", ""))

    def test_without_systemd_a_restart_refuses_no_request(self):
        self.write_config()
        loop = os.path.join(self.dir, "loop")
        with open(loop, "w") as f:
            f.write(self.here(self.blocks[4]) + "\n")
        os.chmod(loop, 0o755)
        started = os.path.join(self.dir, "activate.pid")
        # The page's start, as written; then the activator's process id, for the end.
        script = self.here(self.blocks[5]) + "\necho $! >%s\n" % started
        subprocess.run(["/bin/sh", "-c", script], env=self.env, check=True)
        with open(started) as f:
            self.pids.append(int(f.read()))
        sock = os.path.join(self.dir, "run", "gate.sock")
        self.socket_is_the_groups(sock)
        # The first connection starts the loop and its gate.
        self.assertEqual(ask(sock), 403)
        pid_file = os.path.join(self.dir, "run", "gate.pid")

        def gate_pid():
            try:
                with open(pid_file) as f:
                    text = f.read().strip()
                return int(text) if text else None
            except FileNotFoundError:
                return None

        first = harness.wait_for("the first gate's pid", gate_pid)
        restart = self.here(self.blocks[6])
        subprocess.run(["/bin/sh", "-c", restart], env=self.env, check=True)
        # Asked while the first gate drains or the next is not yet up: the
        # connection waits in the socket's queue and is answered.
        self.assertEqual(ask(sock), 403)
        second = harness.wait_for("a new gate",
                                  lambda: gate_pid() if gate_pid() not in (None, first) else None)
        self.assertTrue(gone(first))
        self.assertEqual(ask(sock), 403)
        # SIGTERM to the activator's process (now the loop) stops the gate and the loop.
        activator = self.pids[0]
        os.kill(activator, signal.SIGTERM)
        end = time.monotonic() + harness.DEADLINE
        while time.monotonic() < end:
            pid, _ = os.waitpid(-1, os.WNOHANG)
            if pid == activator:
                break
            if pid == 0:
                time.sleep(0.05)
        self.assertTrue(gone(activator))
        harness.wait_for("the gate to end", lambda: gone(second))


if __name__ == "__main__":
    GATE, STUBD = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
