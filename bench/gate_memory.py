"""chk-gate's resident memory before, at the peak of and after a burst of large
requests: the stub daemon (--fast --loop) and the gate on private sockets, then
--count requests with a --ua-byte User-Agent over --connections keep-alive
connections at once, then every connection closed. Resident size is read from
/proc/PID/status: before the burst, its peak (VmHWM), and once the gate reports
no connection and no request bytes held and its size has stopped falling.

    python3 bench/gate_memory.py BUILD/cmd/chk-gate/chk-gate \\
        BUILD/internal/testing/chk-stubd [--count 4000] [--ua 65000] [--connections 256]
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not found")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, ok, proc, seconds=30.0):
    deadline = time.monotonic() + seconds
    while not ok():
        if proc.poll() is not None:
            sys.exit("%s exited with %d" % (what, proc.returncode))
        if time.monotonic() > deadline:
            sys.exit("%s did not start" % what)
        time.sleep(0.01)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def metric(port, name):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    for line in data.decode().splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return -1.0


def read_answer(s, buf):
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("closed")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        rest += s.recv(65536)
    return int(head.split(b" ")[1]), rest[length:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("gate")
    ap.add_argument("stub")
    ap.add_argument("--count", type=int, default=4000)
    ap.add_argument("--ua", type=int, default=65000)
    ap.add_argument("--connections", type=int, default=256)
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="chk-gate-mem.")
    stub_sock = os.path.join(work, "stub.sock")
    gate_sock = os.path.join(work, "gate.sock")
    ops = free_port()
    stub = subprocess.Popen([a.stub, "-s", stub_sock, "--fast", "--loop", "-d", "PASS"],
                            stdin=subprocess.DEVNULL)
    gate = None
    try:
        wait_for("chk-stubd", lambda: os.path.exists(stub_sock), stub)
        gate = subprocess.Popen([a.gate, "--listen", "unix:" + gate_sock, "--ops-listen",
                                 "127.0.0.1:%d" % ops, "--daemon-socket", stub_sock,
                                 "--threads", str(a.threads)], stdin=subprocess.DEVNULL)
        wait_for("chk-gate", lambda: os.path.exists(gate_sock) and accepts(ops), gate)

        request = ("GET /forward-auth HTTP/1.1\r\nHost: gate.test\r\n"
                   "X-Forwarded-For: 192.0.2.1\r\nUser-Agent: %s\r\n\r\n" % ("u" * a.ua)).encode()
        # One small request first, so that the loops' own storage is there.
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(gate_sock)
            s.sendall(b"GET /forward-auth HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 192.0.2.1\r\n\r\n")
            read_answer(s, b"")
        before = status_kib(gate.pid, "VmRSS")

        per = [a.count // a.connections + (1 if i < a.count % a.connections else 0)
               for i in range(a.connections)]
        statuses = {}
        lock = threading.Lock()
        start = threading.Barrier(a.connections)

        def client(n):
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(gate_sock)
                start.wait()
                buf = b""
                for _ in range(n):
                    s.sendall(request)
                    status, buf = read_answer(s, buf)
                    with lock:
                        statuses[status] = statuses.get(status, 0) + 1
                start.wait()  # all open at once until every burst request is answered

        threads = [threading.Thread(target=client, args=(n,)) for n in per]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - t0
        peak = status_kib(gate.pid, "VmHWM")

        deadline = time.monotonic() + 30
        # (A gate without the bytes gauge, -1 here, is an older one compared.)
        while (metric(ops, "chk_gate_connections") > 1 or
               metric(ops, "chk_gate_request_bytes") not in (0, -1)):
            if time.monotonic() > deadline:
                sys.exit("the gate still holds connections or request bytes")
            time.sleep(0.01)
        # Settled: the size has not fallen for 1.5 s (the trims run on
        # their own thread once the bytes held are back near nothing, and again a
        # second later).
        after = status_kib(gate.pid, "VmRSS")
        settled = time.monotonic()
        while time.monotonic() - settled < 1.5 and time.monotonic() < deadline:
            time.sleep(0.05)
            now = status_kib(gate.pid, "VmRSS")
            if now < after:
                after = now
                settled = time.monotonic()
        print("statuses %s in %.2f s" % (dict(sorted(statuses.items())), took))
        print("resident MiB: before %.1f  peak %.1f  after %.1f  (%d requests, %d-byte UA, "
              "%d connections)" % (before / 1024, peak / 1024, after / 1024, a.count, a.ua,
                                   a.connections))
    finally:
        for p in (gate, stub):
            if p is not None:
                p.terminate()
                p.wait()


if __name__ == "__main__":
    main()
