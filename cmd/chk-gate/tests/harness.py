"""Processes for chk-gate's end-to-end tests: the stub daemon, the gate, a
recording backend, and a web server, each started with a private prefix and
stopped by its PID on every path. Every wait is for a state (a log line, a
port that accepts), bounded by a generous deadline that only a hung process
reaches."""

import http.client
import http.server
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import threading
import time

DEADLINE = 30.0  # seconds; only a hung process gets near it
# The shipped snippets, as an operator includes or imports them.
SNIPPETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "snippets")
CADDY = shutil.which("caddy") or "/usr/bin/caddy"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

# Caddy in front of the gate on PREFIX/gate.sock, with the shipped snippet.
CADDY_CONF = """
{{
  admin off
  auto_https off
}}
import {snippets}/chk-gate.caddy
http://127.0.0.1:{port} {{
  import chk_gate unix/{prefix}/gate.sock
  reverse_proxy 127.0.0.1:{backend}
}}
"""


def free_port():
    # Bound then closed: the port is free now, and nothing else on this
    # machine picks ports from the ephemeral range by name.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_accepting(port, proc=None):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if proc is not None and proc.proc.poll() is not None:
            raise RuntimeError("%s ended before it listened: %s" % (
                proc.argv[0], proc.proc.stderr.read().decode("utf-8", "replace")[-2000:]))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError("nothing accepts on port %d" % port)


class Process:
    """A child process whose standard error is read line by line."""

    def __init__(self, argv, env=None, cwd=None, pass_fds=()):
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env, cwd=cwd,
                                     pass_fds=pass_fds)
        self.lines = []
        self._buf = b""

    def wait_line(self, needle):
        """The first standard error line holding `needle`, waiting for it."""
        end = time.monotonic() + DEADLINE
        for line in self.lines:
            if needle in line:
                return line
        fd = self.proc.stderr.fileno()
        while time.monotonic() < end:
            ready, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            self._buf += chunk
            while b"\n" in self._buf:
                raw, self._buf = self._buf.split(b"\n", 1)
                line = raw.decode("utf-8", "replace")
                self.lines.append(line)
                if needle in line:
                    return line
        raise RuntimeError("%s: no line with %r; got %r" % (self.argv[0], needle, self.lines))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()


def wait_for(what, predicate):
    """predicate()'s first true value, asking until the deadline."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("never happened: " + what)


def stop_process(proc):
    """SIGSTOP to `proc` (a Popen), returning once every thread of it is
    stopped: kill() returns before the last one has noticed."""
    proc.send_signal(signal.SIGSTOP)
    tasks = "/proc/%d/task" % proc.pid

    def stopped():
        for tid in os.listdir(tasks):
            try:
                with open(os.path.join(tasks, tid, "stat")) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except FileNotFoundError:
                continue
            if state not in ("T", "t"):
                return False
        return True

    wait_for("every thread of %d stopped" % proc.pid, stopped)


def _fields(data):
    # The (number, bytes) fields of a message whose fields are all
    # length-delimited, as the daemon's Request and Header are.
    out, pos = [], 0
    while pos < len(data):
        key, pos = _varint(data, pos)
        assert key & 7 == 2, "a field that is not length-delimited"
        n, pos = _varint(data, pos)
        out.append((key >> 3, data[pos:pos + n]))
        pos += n
    return out


def _varint(data, pos):
    v, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, pos


def decode_request(frame_hex):
    """A request frame as the stub records it → its texts by name, headers as a list."""
    names = {1: "ip", 2: "ua", 3: "url", 4: "uid", 6: "captcha", 7: "host", 8: "locale"}
    req = {"header": []}
    for number, value in _fields(bytes.fromhex(frame_hex)[2:]):
        if number == 5:
            h = dict(_fields(value))
            req["header"].append((h.get(1, b"").decode(), h.get(2, b"").decode()))
        else:
            req[names[number]] = value.decode("latin-1")
    return req


def recorded(path, count):
    """The first `count` requests a stub started with --record path received,
    decoded, once it has recorded them (it records each after answering it)."""
    def lines():
        if not os.path.exists(path):
            return None
        with open(path) as f:
            got = [l.strip() for l in f if l.strip()]
        return got if len(got) >= count else None
    return [decode_request(l) for l in wait_for("%d requests recorded" % count, lines)[:count]]


def start_stub(stubd, path, args):
    p = Process([stubd, "-s", path] + list(args))
    p.wait_line("listening on")
    return p


def start_gate(gate, args):
    p = Process([gate] + list(args))
    line = p.wait_line("chk-gate: verdicts on")
    ops = line.rsplit("operations on ", 1)[1]
    return p, ops


def start_gate_on_socket(gate, prefix, daemon, extra=()):
    """The gate on PREFIX/gate.sock asking `daemon`, its operations on a free
    loopback port: two threads, exchanges of 800 ms (generous for a loaded
    machine, within the snippets' 1 s). `extra` options come last and win."""
    return start_gate(gate, [
        "--listen", "unix:" + os.path.join(prefix, "gate.sock"),
        "--ops-listen", "127.0.0.1:0", "--daemon-socket", daemon,
        "--threads", "2", "--exchange-timeout-ms", "800"] + list(extra))


def start_caddy(prefix, port, backend):
    """Caddy (CADDY_CONF) on `port` in front of the gate and `backend`'s port, with
    its home and XDG directories under `prefix`; the caller waits for its port."""
    conf = os.path.join(prefix, "Caddyfile")
    with open(conf, "w") as f:
        f.write(CADDY_CONF.format(prefix=prefix, port=port, backend=backend, snippets=SNIPPETS))
    env = dict(os.environ, HOME=prefix, XDG_DATA_HOME=os.path.join(prefix, "data"),
               XDG_CONFIG_HOME=os.path.join(prefix, "config"))
    return Process([CADDY, "run", "--config", conf, "--adapter", "caddyfile"], env=env, cwd=prefix)


def start_nginx(prefix, template, **values):
    """nginx with `template` filled in (prefix, snippets, the user running the
    test, and `values`) as PREFIX/nginx.conf, in the foreground; the caller
    waits for its port."""
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(template.format(prefix=prefix, snippets=SNIPPETS,
                                user=pwd.getpwuid(os.getuid()).pw_name, **values))
    return Process([NGINX, "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "error.log"),
                    "-g", "daemon off;"])


class Recorder(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        self.seen = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), RecordingHandler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    def take(self):
        with self.lock:
            seen, self.seen = self.seen, []
        return seen

    def stop(self):
        self.shutdown()
        self.server_close()


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with self.server.lock:
            self.server.seen.append((self.path, self.headers))
        body = b"backend\n"
        # A path ending in /401 is the site's own login prompt.
        if self.path.endswith("/401"):
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="site"')
        elif self.path.endswith("/500"):
            # ... and one ending in /500 its own failure.
            body = b"site failure\n"
            self.send_response(500)
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def get(port, path, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    try:
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        return r.status, r.getheaders(), r.read()
    finally:
        c.close()


def header(headers, name):
    values = [v for k, v in headers if k.lower() == name.lower()]
    return values[0] if values else None


def metric(ops, name, *labels):
    """The sum of the series of `name` whose labels hold all of `labels` (a kind
    is a series per step); None if none."""
    host, port = ops.rsplit(":", 1)
    _, _, body = get(int(port), "/metrics")
    total = None
    for line in body.decode().splitlines():
        if not line.startswith(name) or line[len(name):len(name) + 1] not in ("{", " "):
            continue
        if all(l in line for l in labels):
            total = (total or 0) + float(line.rsplit(" ", 1)[1])
    return total
