"""The gate itself down, hung or restarted behind the real nginx and Caddy,
each with the shipped snippet under both failure policies (the snippet's one
policy line changed for closed): a gate that is not there (no socket, or
nothing listening on it) meets the policy; one that took the connection and
then answered late or not at all is overload, refused whatever the policy;
the site's own 500 and 401 go to the visitor as the site sent them.

    python3 outage_test.py CHK_GATE CHK_STUBD
"""

import os
import shutil
import socket
import sys
import tempfile
import threading
import unittest

import harness

GATE = STUBD = None

NGINX_CONF = """
user {user};
worker_processes 1;
error_log {prefix}/error.log info;
pid {prefix}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  access_log {prefix}/access.log;
  client_body_temp_path {prefix}/tmp/body;
  proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;

  upstream chk_gate {{ server {gate}; keepalive 16; }}
  upstream backend {{ server 127.0.0.1:{backend}; }}
{servers}
}}
"""

# One server per policy, each including its own copy of the snippet.
NGINX_SERVER = """
  server {{
    listen 127.0.0.1:{port};
    include {snippet};
    location / {{
      proxy_pass http://backend;
      include {snippets}/nginx-upstream.conf;
    }}
    location /intercepted/ {{
      proxy_intercept_errors on;
      proxy_pass http://backend;
      include {snippets}/nginx-upstream.conf;
    }}
  }}
"""

NGINX_POLICY_LINE = "set $chk_gate_down_policy open;"


def policy_copy(source, line, policy, prefix, name):
    """The shipped snippet `source` with its one policy `line` set to
    `policy`, written under `prefix`."""
    with open(os.path.join(harness.SNIPPETS, source)) as f:
        text = f.read()
    assert text.count(line) == 1, "the policy is not one line in " + source
    path = os.path.join(prefix, name)
    with open(path, "w") as f:
        f.write(text.replace(line, line.replace("open", policy)))
    return path


class FakeGate:
    """What may sit on the gate's socket instead of a gate: `refused` a socket
    file that nothing listens on; `hung` one whose connections wait in the
    queue, never answered; `full` one whose queue is full, so that the kernel
    refuses each new connection at once, as it does a socket nothing listens
    on; `closes` one that takes each connection and closes it unanswered, as a
    gate does beyond its connection limit."""

    def __init__(self, path, kind):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.path = path
        self.thread = None
        self.waiting = []
        if kind == "full":
            self.sock.listen(0)
            while True:
                c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                c.setblocking(False)
                try:
                    c.connect(path)
                except BlockingIOError:
                    c.close()
                    break
                self.waiting.append(c)
        elif kind != "refused":
            self.sock.listen(64)
        if kind == "closes":
            self.thread = threading.Thread(target=self._close_each, daemon=True)
            self.thread.start()

    def _close_each(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            c.close()

    def stop(self):
        if self.thread:
            # Wakes the accept (Linux), which then ends the thread.
            self.sock.shutdown(socket.SHUT_RDWR)
            self.thread.join(harness.DEADLINE)
        for c in self.waiting:
            c.close()
        self.sock.close()
        os.unlink(self.path)


class Outage:
    """The cases, shared by both front ends; a subclass starts its server per
    policy on self.ports[policy] and says what an overload answers."""

    OVERLOAD_STATUS = 503
    # Whether the front end can tell a gate that is not there from one whose
    # queue is full: where it cannot, every refusal is overload.
    TELLS_ABSENCE = True

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chk-gate-outage-")
        os.makedirs(os.path.join(cls.dir, "tmp"))
        cls.daemon = os.path.join(cls.dir, "daemon.sock")
        cls.gate_sock = os.path.join(cls.dir, "gate.sock")
        cls.procs = []
        cls.gate = None
        cls.backend = harness.Recorder()
        try:
            cls.procs.append(harness.start_stub(STUBD, cls.daemon, ["-d", "DENY"]))
            cls.ports = {"open": harness.free_port(), "closed": harness.free_port()}
            cls.start_servers()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.gate is not None:
            cls.gate.stop()
        for p in reversed(cls.procs):
            p.stop()
        cls.backend.stop()
        if os.environ.get("CHK_KEEP"):
            print("kept", cls.dir, file=sys.stderr)
        else:
            shutil.rmtree(cls.dir, ignore_errors=True)

    def start_gate(self):
        self.stop_gate()
        type(self).gate, type(self).ops = harness.start_gate_on_socket(
            GATE, self.dir, self.daemon)

    def stop_gate(self):
        if self.gate is not None:
            self.gate.stop()
            type(self).gate = None

    def ask(self, policy, path="/page"):
        # The visitor's forgeries of what the fallback sets: never passed on.
        return harness.get(self.ports[policy], path,
                           {"X-Chk-Fail-Open": "forged", "X-Chk-Real-IP": "6.6.6.6"})

    def expect(self, policy, path, status, marker, reached=True):
        got, _, _ = self.ask(policy, path)
        self.assertEqual(got, status)
        seen = self.backend.take()
        if not reached:
            self.assertEqual(seen, [])
            return
        self.assertEqual([p for p, _ in seen], [path])
        self.assertEqual(seen[0][1].get_all("X-Chk-Fail-Open"), marker)
        if marker == ["gate_down"]:
            # No address from a gate that never answered (nor a placeholder's text).
            self.assertIsNone(seen[0][1].get("X-Chk-Real-IP"))

    def test_a_gate_that_is_not_there_meets_the_policy(self):
        # (name, what sits on the gate's socket)
        cases = [("no socket", None), ("nothing listens", "refused")]
        for name, kind in cases if self.TELLS_ABSENCE else []:
            self.stop_gate()
            fake = FakeGate(self.gate_sock, kind) if kind else None
            try:
                with self.subTest(name):
                    self.backend.take()
                    self.expect("open", "/page", 200, ["gate_down"])
                    self.expect("closed", "/page", 503, None, reached=False)
                    # Let through, the site's own answers stay its own.
                    self.expect("open", "/500", 500, ["gate_down"])
                    self.expect("open", "/intercepted/401", 401, ["gate_down"])
            finally:
                if fake:
                    fake.stop()

    def test_a_gate_that_took_the_connection_is_overload_never_an_allow(self):
        cases = [("hung", "hung"), ("queue full", "full"), ("closes unanswered", "closes")]
        if not self.TELLS_ABSENCE:
            cases += [("no socket", None), ("nothing listens", "refused")]
        for name, kind in cases:
            self.stop_gate()
            fake = FakeGate(self.gate_sock, kind) if kind else None
            try:
                with self.subTest(name):
                    self.backend.take()
                    for policy in ("open", "closed"):
                        got, _, _ = self.ask(policy)
                        self.assertEqual(got, self.OVERLOAD_STATUS, policy)
                    self.assertEqual(self.backend.take(), [])
            finally:
                if fake:
                    fake.stop()

    def test_a_restarted_gate_answers_again_and_the_sites_errors_pass(self):
        self.stop_gate()
        if self.TELLS_ABSENCE:
            self.expect("open", "/page", 200, ["gate_down"])
        else:
            self.expect("open", "/page", self.OVERLOAD_STATUS, None, reached=False)
        self.start_gate()
        for policy in ("open", "closed"):
            with self.subTest(policy):
                # The daemon denies /page; /500 and /401 are the site's own,
                # here refused by the daemon too ...
                self.expect(policy, "/page", 403, None, reached=False)
        # ... and let through by it, unchanged.
        self.procs[0].stop()
        self.procs[0] = harness.start_stub(STUBD, self.daemon, ["-d", "PASS"])
        try:
            for policy in ("open", "closed"):
                with self.subTest(policy):
                    self.expect(policy, "/500", 500, None)
                    self.expect(policy, "/intercepted/401", 401, None)
        finally:
            self.procs[0].stop()
            self.procs[0] = harness.start_stub(STUBD, self.daemon, ["-d", "DENY"])


class NginxOutage(Outage, unittest.TestCase):
    # nginx reports a Unix socket's full queue as it does one nothing listens
    # on, or none at all.
    TELLS_ABSENCE = False

    @classmethod
    def start_servers(cls):
        servers = ""
        for policy, port in cls.ports.items():
            snippet = policy_copy("nginx-server.conf", NGINX_POLICY_LINE, policy, cls.dir,
                                  "nginx-server-%s.conf" % policy)
            servers += NGINX_SERVER.format(port=port, snippet=snippet,
                                           snippets=harness.SNIPPETS)
        nginx = harness.start_nginx(cls.dir, NGINX_CONF, backend=cls.backend.port,
                                    servers=servers, gate="unix:" + cls.gate_sock)
        cls.procs.append(nginx)
        for port in cls.ports.values():
            harness.wait_accepting(port, nginx)


class NginxOverTcp(unittest.TestCase):
    """The gate on loopback TCP: a refused connection is a gate that is not
    there and meets the policy; one that connected and then waited is
    overload, never an allow."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chk-gate-outage-tcp-")
        os.makedirs(os.path.join(cls.dir, "tmp"))
        cls.backend = harness.Recorder()
        cls.gate_port = harness.free_port()
        cls.ports = {"open": harness.free_port(), "closed": harness.free_port()}
        cls.nginx = None
        try:
            servers = ""
            for policy, port in cls.ports.items():
                snippet = policy_copy("nginx-server.conf", NGINX_POLICY_LINE, policy, cls.dir,
                                      "nginx-server-%s.conf" % policy)
                servers += NGINX_SERVER.format(port=port, snippet=snippet,
                                               snippets=harness.SNIPPETS)
            cls.nginx = harness.start_nginx(cls.dir, NGINX_CONF, backend=cls.backend.port,
                                            servers=servers,
                                            gate="127.0.0.1:%d" % cls.gate_port)
            for port in cls.ports.values():
                harness.wait_accepting(port, cls.nginx)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.nginx is not None:
            cls.nginx.stop()
        cls.backend.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def ask(self, policy):
        return harness.get(self.ports[policy], "/page", {"X-Chk-Fail-Open": "forged"})[0]

    def test_refused_is_absence_and_a_wait_is_overload(self):
        self.backend.take()
        self.assertEqual(self.ask("open"), 200)
        [(_, seen)] = self.backend.take()
        self.assertEqual(seen.get_all("X-Chk-Fail-Open"), ["gate_down"])
        self.assertEqual(self.ask("closed"), 503)
        self.assertEqual(self.backend.take(), [])
        # Connected, never answered: nginx's read timeout, refused.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as hung:
            hung.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            hung.bind(("127.0.0.1", self.gate_port))
            hung.listen(64)
            for policy in ("open", "closed"):
                self.assertEqual(self.ask(policy), 503, policy)
            self.assertEqual(self.backend.take(), [])


CADDY_CONF = """
{{
  admin off
  auto_https off
}}
import {snippet}
import chk_gate_fallback unix/{prefix}/gate.sock {hop}
http://127.0.0.1:{port} {{
  import chk_gate 127.0.0.1:{hop}
  reverse_proxy 127.0.0.1:{backend}
}}
"""

CADDY_POLICY_LINE = "vars chk_gate_down_policy open"


class CaddyOutage(Outage, unittest.TestCase):
    @classmethod
    def start_servers(cls):
        # One Caddy per policy: the snippet's names are defined once per file.
        for policy, port in cls.ports.items():
            home = os.path.join(cls.dir, "caddy-" + policy)
            os.makedirs(home)
            snippet = policy_copy("chk-gate.caddy", CADDY_POLICY_LINE, policy, home,
                                  "chk-gate.caddy")
            hop = harness.free_port()
            conf = os.path.join(home, "Caddyfile")
            with open(conf, "w") as f:
                f.write(CADDY_CONF.format(snippet=snippet, prefix=cls.dir, hop=hop, port=port,
                                          backend=cls.backend.port))
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                       XDG_CONFIG_HOME=os.path.join(home, "config"))
            caddy = harness.Process([harness.CADDY, "run", "--config", conf, "--adapter",
                                     "caddyfile"], env=env, cwd=home)
            cls.procs.append(caddy)
            harness.wait_accepting(port, caddy)
            harness.wait_accepting(hop, caddy)

    def test_the_gate_sees_the_visitor_through_the_fallback(self):
        self.start_gate()
        record = os.path.join(self.dir, "seen.record")
        self.procs[0].stop()
        self.procs[0] = harness.start_stub(STUBD, self.daemon, ["-d", "PASS", "--record", record])
        try:
            status, _, _ = self.ask("open", "/page?n=1")
            self.assertEqual(status, 200)
            [seen] = harness.recorded(record, 1)
            self.assertEqual((seen["ip"], seen["url"], seen["host"]),
                             ("127.0.0.1", "/page?n=1", "127.0.0.1:%d" % self.ports["open"]))
            self.backend.take()
        finally:
            self.procs[0].stop()
            self.procs[0] = harness.start_stub(STUBD, self.daemon, ["-d", "DENY"])


if __name__ == "__main__":
    GATE, STUBD = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
