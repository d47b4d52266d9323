"""The stub verdict daemon (chk-stubd, path in $CHK_STUBD) for the Python tests
and the examples' runs, and the wire format written and read by hand, so that
what the library sends and decodes is checked against an independent reading."""

import itertools
import os
import signal
import subprocess
import tempfile
import time

_names = itertools.count()


class Stub:
    """A chk-stubd serving on a fresh abstract socket name; stop() ends it."""

    def __init__(self, *args: str):
        self._dir = tempfile.TemporaryDirectory(prefix="chk-py-")
        self.path = f"@chk-py-{os.getpid()}-{next(_names)}"
        self.record = os.path.join(self._dir.name, "record")
        log = os.path.join(self._dir.name, "log")
        self._proc = subprocess.Popen(
            [os.environ["CHK_STUBD"], "-s", self.path, "--log", log, "--record", self.record,
             *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        # It logs this line once it serves.
        deadline = time.monotonic() + 30
        while True:
            try:
                with open(log) as f:
                    if "chk-stubd: listening on" in f.read():
                        break
            except FileNotFoundError:
                pass
            if self._proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"chk-stubd {' '.join(args)} did not start")
            time.sleep(0.005)

    def stop(self) -> None:
        if self._proc.poll() is None:
            self._proc.send_signal(signal.SIGTERM)
            self._proc.wait(timeout=30)
        self._dir.cleanup()

    def requests(self, want: int, wait: float = 60.0) -> list:
        """The request frames received, as bytes, once there are `want` of them
        (the daemon records a request after its connection has ended)."""
        deadline = time.monotonic() + wait
        while True:
            try:
                with open(self.record) as f:
                    text = f.read()
            except FileNotFoundError:
                text = ""
            # Whole lines only: the daemon may be writing the last one.
            lines = [bytes.fromhex(line) for line in text.split("\n")[:-1]]
            if len(lines) >= want or time.monotonic() > deadline:
                return lines
            time.sleep(0.01)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# ---- The wire format ---------------------------------------------------------


def varint(n: int) -> bytes:
    n &= (1 << 64) - 1  # negative int32 values travel as ten-byte varints
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_bytes(number: int, value: bytes) -> bytes:
    return varint(number << 3 | 2) + varint(len(value)) + value


def field_varint(number: int, value: int) -> bytes:
    return varint(number << 3) + varint(value)


def frame(payload: bytes) -> bytes:
    return len(payload).to_bytes(2, "big") + payload


def parse(data: bytes) -> list:
    """The fields of one message as (number, value) in order: int for varints,
    bytes for length-delimited fields."""
    fields = []
    i = 0

    def read_varint():
        nonlocal i
        n = shift = 0
        while True:
            b = data[i]
            i += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return n

    while i < len(data):
        key = read_varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            fields.append((number, read_varint()))
        elif wire == 2:
            n = read_varint()
            fields.append((number, data[i:i + n]))
            i += n
        else:
            raise ValueError(f"wire type {wire}")
    return fields
