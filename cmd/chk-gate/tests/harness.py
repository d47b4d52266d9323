"""Processes for chk-gate's end-to-end tests: the stub daemon, the gate, a
recording backend, and a web server, each started with a private prefix and
stopped by its PID on every path. Every wait is for a state (a log line, a
port that accepts), bounded by a generous deadline that only a hung process
reaches."""

import http.client
import http.server
import os
import select
import signal
import socket
import subprocess
import threading
import time

DEADLINE = 30.0  # seconds; only a hung process gets near it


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


def start_stub(stubd, path, args):
    p = Process([stubd, "-s", path] + list(args))
    p.wait_line("listening on")
    return p


def start_gate(gate, args):
    p = Process([gate] + list(args))
    line = p.wait_line("chk-gate: verdicts on")
    ops = line.rsplit("operations on ", 1)[1]
    return p, ops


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
    """The value of the series `name` whose labels hold all of `labels`; None if none."""
    host, port = ops.rsplit(":", 1)
    _, _, body = get(int(port), "/metrics")
    for line in body.decode().splitlines():
        if not line.startswith(name) or line[len(name):len(name) + 1] not in ("{", " "):
            continue
        if all(l in line for l in labels):
            return float(line.rsplit(" ", 1)[1])
    return None
