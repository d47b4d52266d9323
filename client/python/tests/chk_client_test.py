"""chk_client against the stub daemon: the three outcomes, every field both
ways, bad arguments, threads, asyncio, and where the library is found."""

import asyncio
import errno
import os
import re
import select
import signal
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import chk_client
from stub import Stub, field_bytes, field_varint, frame, parse

# Texts that are not plain ASCII: UTF-8, a NUL, bytes that are not UTF-8 at all.
ODD = "caf\u00e9 \u2603\x00 \udcff\udc80"  # as str: the surrogates stand for bytes 0xff 0x80
ODD_BYTES = ODD.encode("utf-8", "surrogateescape")
# The same kinds of bytes, but fit for the stub daemon's command line (no NUL, no space).
ODD_IP = "\u00e9\u2603\udcff\udc80"

# The timeout of exchanges meant to end well: only a hang reaches it.
HANG = 60.0

REQUEST_FIELDS = {"ip": 1, "ua": 2, "url": 3, "uid": 4, "captcha": 6, "host": 7, "locale": 8}


def decode_request(frame_bytes: bytes) -> dict:
    """A recorded request frame as {field: bytes} plus "headers": [(name, value)]."""
    length = int.from_bytes(frame_bytes[:2], "big")
    payload = frame_bytes[2:]
    assert len(payload) == length, (len(payload), length)
    by_number = {n: f for f, n in REQUEST_FIELDS.items()}
    got = {f: b"" for f in REQUEST_FIELDS}
    got["headers"] = []
    for number, value in parse(payload):
        if number == 5:
            entry = dict(parse(value))
            got["headers"].append((entry.get(1, b""), entry.get(2, b"")))
        else:
            got[by_number[number]] = value
    return got


def encode_response(ip=b"", status=0, action=None, splashscreen=None, redirect=None,
                    real_ip=None, headers=(), captchapage=None) -> str:
    """An answer frame as the hex that chk-stubd --raw sends."""
    p = field_bytes(1, ip) + field_varint(2, status)
    if action is not None:
        p += field_varint(3, action)
    if splashscreen is not None:
        p += field_bytes(4, splashscreen)
    if redirect is not None:
        p += field_bytes(5, field_bytes(1, redirect[0]) + field_bytes(2, redirect[1]))
    if real_ip is not None:
        p += field_bytes(6, real_ip)
    for name, value in headers:
        p += field_bytes(7, field_bytes(1, name) + field_bytes(2, value))
    if captchapage is not None:
        p += field_bytes(8, captchapage)
    return frame(p).hex()


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


class Answered(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stub = Stub("-v", "192.0.2.1=DENY", "-v", "192.0.2.9=COUNTRY_BLACK_DENY",
                        "-v", ODD_IP + "=CAPTCHA")

    @classmethod
    def tearDownClass(cls):
        cls.stub.stop()

    def test_check(self):
        cases = [
            ("str", "192.0.2.1", "192.0.2.1", 2, "DENY"),
            ("bytes", b"192.0.2.9", "192.0.2.9", 9, "COUNTRY_BLACK_DENY"),
            ("bytearray", bytearray(b"198.51.100.7"), "198.51.100.7", 0, "PASS"),
            ("not UTF-8", ODD_IP, ODD_IP, 7, "CAPTCHA"),
            ("NUL and not UTF-8, echoed", ODD, ODD, 0, "PASS"),
            ("empty", "", "", 0, "PASS"),
        ]
        for name, ip, want_ip, want_action, want_name in cases:
            with self.subTest(name):
                r = chk_client.check(ip, socket=self.stub.path, timeout=HANG)
                self.assertEqual(r.ip, want_ip)
                self.assertEqual((r.status, r.status_name), (0, "OK"))
                self.assertEqual((r.action, r.action_name), (want_action, want_name))
                self.assertIsNone(r.splashredirect)
                self.assertEqual(r.headers, [])
                self.assertEqual((r.splashscreen, r.real_ip, r.captchapage), ("", "", ""))

    def test_socket_as_bytes_and_path(self):
        for socket in (self.stub.path.encode(), self.stub.path):
            self.assertEqual(chk_client.check("192.0.2.1", socket=socket).action, 2)

    def test_threads_each_get_their_own_answer(self):
        wrong = []

        def worker(t):
            for i in range(40):
                ip = "192.0.2.1" if (t + i) % 2 else f"10.{t}.0.{i}"
                want = "192.0.2.1" if (t + i) % 2 else ip
                r = chk_client.check(ip, socket=self.stub.path, timeout=HANG)
                if r.ip != want or r.action != (2 if want == "192.0.2.1" else 0):
                    wrong.append((ip, r))

        threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(wrong, [])


class Fields(unittest.TestCase):
    def test_every_request_field_reaches_the_daemon(self):
        cases = [
            ("every field, str",
             chk_client.Request(ip="192.0.2.1", ua="Mozilla/5.0 " + ODD, url="/login?x=1",
                                uid="u-42", headers=[("Accept", "*/*"), ("X-Odd", ODD),
                                                     ("Empty", ""), ("Accept", "again")],
                                captcha="c4ptch4", host="example.test", locale="de_CH"),
             {"ip": b"192.0.2.1", "ua": b"Mozilla/5.0 " + ODD_BYTES, "url": b"/login?x=1",
              "uid": b"u-42", "captcha": b"c4ptch4", "host": b"example.test", "locale": b"de_CH",
              "headers": [(b"Accept", b"*/*"), (b"X-Odd", ODD_BYTES), (b"Empty", b""),
                          (b"Accept", b"again")]}),
            ("every field, bytes",
             chk_client.Request(ip=b"\xff\x00", ua=b"u", url=b"/", uid=b"i",
                                headers=[(b"\x00", bytearray(b"\xfe"))], captcha=b"c",
                                host=memoryview(b"h"), locale=b"l"),
             {"ip": b"\xff\x00", "ua": b"u", "url": b"/", "uid": b"i", "captcha": b"c",
              "host": b"h", "locale": b"l", "headers": [(b"\x00", b"\xfe")]}),
            ("address only",
             chk_client.Request(ip="192.0.2.1"),
             {"ip": b"192.0.2.1", "ua": b"", "url": b"", "uid": b"", "captcha": b"",
              "host": b"", "locale": b"", "headers": []}),
            ("header tuple from a list", chk_client.Request(headers=[["a", "b"]]),
             {**{f: b"" for f in REQUEST_FIELDS}, "headers": [(b"a", b"b")]}),
        ]
        for name, request, want in cases:
            with self.subTest(name), Stub() as stub:
                chk_client.ask(request, socket=stub.path, timeout=HANG)
                got = stub.requests(1)
                self.assertEqual(len(got), 1)
                self.assertEqual(decode_request(got[0]), want)

    def test_every_response_field_comes_back(self):
        full = dict(ip=b"192.0.2.1", status=1, action=1, splashscreen=b"<html>" + ODD_BYTES,
                    redirect=(b"https://example.test/splash", b"sid=\x00\xff"),
                    real_ip=b"203.0.113.5",
                    headers=[(b"Set-Cookie", b"a=1"), (b"X-\xff", b""), (b"Set-Cookie", b"b=2")],
                    captchapage=b"<form>")
        cases = [
            ("every field", full,
             chk_client.Response(
                 ip="192.0.2.1", status=1, status_name="FAIL", action=1, action_name="SPLASH",
                 splashscreen="<html>" + ODD,
                 splashredirect=chk_client.Redirect("https://example.test/splash",
                                                    "sid=\x00\udcff"),
                 real_ip="203.0.113.5",
                 headers=[("Set-Cookie", "a=1"), ("X-\udcff", ""), ("Set-Cookie", "b=2")],
                 captchapage="<form>")),
            ("required fields only", dict(ip=b"192.0.2.1"),
             chk_client.Response(ip="192.0.2.1", status=0, status_name="OK", action=0,
                                 action_name="PASS", splashscreen="", splashredirect=None,
                                 real_ip="", headers=[], captchapage="")),
            ("an empty redirect is still a redirect", dict(ip=b"x", redirect=(b"", b"")),
             chk_client.Response(ip="x", status=0, status_name="OK", action=0,
                                 action_name="PASS", splashscreen="",
                                 splashredirect=chk_client.Redirect("", ""), real_ip="",
                                 headers=[], captchapage="")),
            ("numbers without a name", dict(ip=b"x", status=-7, action=1000),
             chk_client.Response(ip="x", status=-7, status_name=None, action=1000,
                                 action_name=None, splashscreen="", splashredirect=None,
                                 real_ip="", headers=[], captchapage="")),
        ]
        for name, fields, want in cases:
            with self.subTest(name), Stub("--raw", encode_response(**fields)) as stub:
                self.assertEqual(chk_client.check("192.0.2.1", socket=stub.path, timeout=HANG), want)

    def test_texts_round_trip(self):
        # A text the library returned can be sent back as it is.
        with Stub() as stub:
            r = chk_client.check(ODD, socket=stub.path)
            self.assertEqual(r.ip, ODD)
            chk_client.check(r.ip, socket=stub.path)
            got = stub.requests(2)
            self.assertEqual([decode_request(g)["ip"] for g in got], [ODD_BYTES, ODD_BYTES])


class Outcomes(unittest.TestCase):
    def test_no_answer(self):
        for name, args in [("closed at once", ("--close-after", "0")),
                           ("half a frame", ("--close-after", "3"))]:
            with self.subTest(name), Stub(*args) as stub:
                with self.assertRaises(chk_client.NoAnswer) as cm:
                    chk_client.check("192.0.2.1", socket=stub.path, timeout=HANG)
                self.assertIsInstance(cm.exception, chk_client.Error)
                self.assertNotIsInstance(cm.exception, chk_client.ExchangeFailed)

    def test_failures_carry_the_failure_text_and_values(self):
        cases = [
            ("no daemon", None, "/nonexistent/chk.sock",
             "Can't dial '/nonexistent/chk.sock': dial unix /nonexistent/chk.sock: connect: "
             "no such file or directory", HANG, ("dial", "no_socket", errno.ENOENT)),
            ("nobody on the abstract name", None, "@chk-py-nobody-here",
             "Can't dial '@chk-py-nobody-here': dial unix @chk-py-nobody-here: connect: "
             "connection refused", HANG, ("dial", "refused", errno.ECONNREFUSED)),
            ("answer without ip", ("--raw", frame(field_varint(2, 0)).hex()), None,
             'Can\'t unmarshal answer: proto: required field "ip" not set', 10,
             ("decode", "bad_answer", 0)),
            ("answer cut inside a field", ("--raw", frame(b"\x0a\x05ab").hex()), None,
             "Can't unmarshal answer: unexpected EOF", HANG, ("decode", "bad_answer", 0)),
            ("silence until the deadline", ("--close-after", "0", "--hold"), None,
             "Can't read answer: read unix @->{path}: i/o timeout", 0.3,
             ("read", "timeout", 0)),
        ]
        for name, args, path, want, timeout, (step, kind, errnum) in cases:
            for way in ("blocking", "asyncio"):
                with self.subTest(name, way=way):
                    stub = Stub(*args) if args else None
                    try:
                        socket = path or stub.path
                        with self.assertRaises(chk_client.ExchangeFailed) as cm:
                            if way == "blocking":
                                chk_client.check("192.0.2.1", socket=socket, timeout=timeout)
                            else:
                                asyncio.run(chk_client.check_async("192.0.2.1", socket=socket,
                                                                   timeout=timeout))
                        e = cm.exception
                        text = want.format(path=socket)
                        self.assertEqual(e.text, text)
                        self.assertEqual(str(e), text)
                        self.assertEqual((e.step, e.kind, e.errno), (step, kind, errnum))
                        self.assertEqual(e.timed_out, kind == "timeout")
                        self.assertIsInstance(e, chk_client.Error)
                    finally:
                        if stub:
                            stub.stop()

    def test_no_descriptor_left_behind(self):
        with Stub("-v", "192.0.2.1=DENY") as ok, Stub("--close-after", "0") as closed:
            before = open_fds()
            for _ in range(100):
                chk_client.check("192.0.2.1", socket=ok.path)
                with self.assertRaises(chk_client.NoAnswer):
                    chk_client.check("192.0.2.1", socket=closed.path)
                with self.assertRaises(chk_client.ExchangeFailed):
                    chk_client.check("192.0.2.1", socket="/nonexistent/chk.sock")
            self.assertEqual(open_fds(), before)


class BadArguments(unittest.TestCase):
    def test_refused_before_anything_is_sent(self):
        R = chk_client.Request
        big = "x" * 70000
        cases = [
            ("ip not a text", lambda s: chk_client.check(5, socket=s), TypeError),
            ("ip None", lambda s: chk_client.check(None, socket=s), TypeError),
            ("request not a Request", lambda s: chk_client.ask({"ip": "x"}, socket=s), TypeError),
            ("field not a text", lambda s: chk_client.ask(R(ua=1.5), socket=s), TypeError),
            ("headers a text", lambda s: chk_client.ask(R(headers="ab"), socket=s), TypeError),
            ("header not a pair", lambda s: chk_client.ask(R(headers=[("a",)]), socket=s),
             TypeError),
            ("header value not a text",
             lambda s: chk_client.ask(R(headers=[("a", 1)]), socket=s), TypeError),
            ("socket not a path", lambda s: chk_client.check("x", socket=3), TypeError),
            ("timeout a text", lambda s: chk_client.check("x", socket=s, timeout="1"), TypeError),
            ("timeout a bool", lambda s: chk_client.check("x", socket=s, timeout=True), TypeError),
            ("timeout negative", lambda s: chk_client.check("x", socket=s, timeout=-1),
             ValueError),
            ("timeout NaN", lambda s: chk_client.check("x", socket=s, timeout=float("nan")),
             ValueError),
            ("timeout infinite", lambda s: chk_client.check("x", socket=s, timeout=float("inf")),
             ValueError),
            ("timeout over 24 days", lambda s: chk_client.check("x", socket=s, timeout=3e6),
             ValueError),
            ("request over the frame", lambda s: chk_client.ask(R(ip="x", ua=big), socket=s),
             ValueError),
            ("headers over the frame",
             lambda s: chk_client.ask(R(headers=[("h", "v" * 100)] * 1000), socket=s), ValueError),
            ("async, over the frame",
             lambda s: asyncio.run(chk_client.ask_async(R(ua=big), socket=s)), ValueError),
        ]
        with Stub() as stub:
            for name, call, want in cases:
                with self.subTest(name), self.assertRaises(want):
                    call(stub.path)
            # Nothing reached the daemon; a good call still works after them.
            chk_client.check("192.0.2.1", socket=stub.path)
            self.assertEqual([decode_request(r)["ip"] for r in stub.requests(1)],
                             [b"192.0.2.1"])

    def test_bad_timeouts(self):
        # Every number that is not a timeout is a ValueError, whatever its size
        # (an int too large for a float included); other types a TypeError.
        cases = [
            ("huge int", 10**400, ValueError),
            ("huge negative int", -10**400, ValueError),
            ("int with thousands of digits", 10**5000, ValueError),
            ("float beyond the longest by a millisecond", 2147483.648, ValueError),
            ("int beyond the longest", 2147484, ValueError),
            ("largest float", 1.7976931348623157e308, ValueError),
            ("minus infinity", float("-inf"), ValueError),
            ("negative zero point five", -0.5, ValueError),
            ("None", None, TypeError),
            ("a complex number", 1j, TypeError),
        ]
        for name, timeout, want in cases:
            for call in (lambda t: chk_client.check("x", socket="@chk-py-unused", timeout=t),
                         lambda t: asyncio.run(chk_client.check_async(
                             "x", socket="@chk-py-unused", timeout=t))):
                with self.subTest(name), self.assertRaises(want):
                    call(timeout)

    def test_longest_timeouts_are_accepted(self):
        with Stub() as stub:
            for timeout in (2147483.647, 2147483):
                with self.subTest(timeout=timeout):
                    self.assertEqual(chk_client.check("y", socket=stub.path, timeout=timeout).ip,
                                     "y")

    def test_largest_request_that_fits(self):
        with Stub() as stub:
            chk_client.check("x", socket=stub.path)
            # What the other (empty) fields take; the ip field then has a tag, a
            # three-byte length and the text.
            rest = len(stub.requests(1)[0]) - 2 - 3
            n = 65535 - rest - 4
            chk_client.check("x" * n, socket=stub.path)
            self.assertEqual(len(stub.requests(2)[1]), 2 + 65535)
            with self.assertRaises(ValueError):
                chk_client.check("x" * (n + 1), socket=stub.path)


class Async(unittest.TestCase):
    def test_many_in_flight_each_get_their_own_answer(self):
        with Stub("-v", "192.0.2.1=DENY") as stub:
            ips = [f"10.0.{i // 256}.{i % 256}" for i in range(300)] + ["192.0.2.1"]

            async def main():
                return await asyncio.gather(
                    *(chk_client.check_async(ip, socket=stub.path, timeout=HANG) for ip in ips))

            got = asyncio.run(main())
            self.assertEqual([r.ip for r in got], ips)
            self.assertEqual([r.action for r in got], [0] * 300 + [2])

    def test_outcomes(self):
        with Stub("--close-after", "0") as closed, Stub("--close-after", "0", "--hold") as silent:
            async def main():
                with self.assertRaises(chk_client.NoAnswer):
                    await chk_client.check_async("x", socket=closed.path)
                with self.assertRaises(chk_client.ExchangeFailed) as cm:
                    await chk_client.check_async("x", socket="/nonexistent/chk.sock")
                self.assertTrue(cm.exception.text.startswith("Can't dial"), cm.exception.text)
                # The loop keeps running while an exchange waits for its deadline.
                ticks = 0

                async def tick():
                    nonlocal ticks
                    while True:
                        await asyncio.sleep(0.01)
                        ticks += 1

                ticker = asyncio.ensure_future(tick())
                await asyncio.sleep(0)  # the ticker's first timer before the exchange's
                with self.assertRaises(chk_client.ExchangeFailed) as cm:
                    await chk_client.check_async("x", socket=silent.path, timeout=0.3)
                ticker.cancel()
                self.assertEqual(cm.exception.text,
                                 f"Can't read answer: read unix @->{silent.path}: i/o timeout")
                # The ticker's first wake is due long before the deadline, and the
                # loop runs timers in order: a loop that was never blocked has
                # ticked at least once, however slow the machine.
                self.assertGreater(ticks, 0)

            asyncio.run(main())

    def test_cancelled_task_closes_its_socket(self):
        with Stub("--close-after", "0", "--hold") as silent, Stub() as ok:
            async def main():
                before = open_fds()
                tasks = [asyncio.ensure_future(chk_client.check_async("x", socket=silent.path))
                         for _ in range(20)]
                await asyncio.sleep(0.2)
                self.assertGreater(open_fds(), before)
                for t in tasks:
                    t.cancel()
                for t in tasks:
                    with self.assertRaises(asyncio.CancelledError):
                        await t
                self.assertEqual(open_fds(), before)
                # The loop is still fine.
                self.assertEqual((await chk_client.check_async("y", socket=ok.path)).ip, "y")

            asyncio.run(main())


# A child blocked in check() against a silent daemon with a 60 s timeout: its
# SIGUSR1 handler reports and returns (the wait must go on), its SIGINT handler
# raises KeyboardInterrupt once. It reports the seconds the call took and the
# sockets it still holds.
BLOCKED_CHILD = r"""
import os, signal, sys, time
import chk_client

def usr1(sig, frame):
    os.write(1, b"usr1\n")

def interrupt(sig, frame):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt

signal.signal(signal.SIGUSR1, usr1)
signal.signal(signal.SIGINT, interrupt)

def sockets():
    out = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                out.append(fd)
        except OSError:
            pass  # listdir's own descriptor, closed by now
    return out

os.write(1, b"calling\n")
start = time.monotonic()
try:
    chk_client.%s("192.0.2.1", socket=sys.argv[1], timeout=60)
    print("returned")
except KeyboardInterrupt:
    print(f"interrupted {time.monotonic() - start:.3f} sockets={sockets()}")
"""


class Signals(unittest.TestCase):
    def child_is_waiting(self, pid: int) -> bool:
        """The child sleeps with a socket open: it waits for the answer."""
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            fds = os.listdir(f"/proc/{pid}/fd")
            links = []
            for fd in fds:
                try:
                    links.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
                except OSError:
                    pass
        except OSError:
            return False
        return state == "S" and any(link.startswith("socket:") for link in links)

    def signal_until(self, proc, sig, want: bytes, out: bytearray) -> None:
        """Sends `sig` until the child has written `want`: one signal may land
        between the library's last look and its wait, which it then sleeps
        through, as any blocking call does."""
        deadline = time.monotonic() + 30
        while want not in out:
            self.assertLess(time.monotonic(), deadline, f"no {want!r} from the child: {out!r}")
            proc.send_signal(sig)
            r, _, _ = select.select([proc.stdout], [], [], 0.05)
            if r:
                chunk = os.read(proc.stdout.fileno(), 4096)
                self.assertTrue(chunk, f"the child ended: {out!r}")
                out += chunk

    def test_handlers_run_during_a_blocking_call(self):
        for call in ("check", "ask"):
            with self.subTest(call), Stub("--close-after", "0", "--hold") as silent:
                code = BLOCKED_CHILD % "check"
                if call == "ask":
                    # The same through ask(), the general request.
                    code = code.replace('chk_client.check("192.0.2.1",',
                                        'chk_client.ask(chk_client.Request(ip="192.0.2.1"),')
                proc = subprocess.Popen([sys.executable, "-c", code, silent.path],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    out = bytearray()
                    self.signal_until(proc, 0, b"calling\n", out)  # signal 0: only waits
                    deadline = time.monotonic() + 30
                    while not self.child_is_waiting(proc.pid):
                        self.assertLess(time.monotonic(), deadline, "the child never waited")
                        time.sleep(0.01)
                    # A handler that returns: it runs, and the call goes on waiting.
                    self.signal_until(proc, signal.SIGUSR1, b"usr1\n", out)
                    self.assertNotIn(b"returned", out)
                    self.assertNotIn(b"interrupted", out)
                    # Ctrl-C: KeyboardInterrupt out of the call, its socket closed.
                    self.signal_until(proc, signal.SIGINT, b"interrupted", out)
                    rest, err = proc.communicate(timeout=60)
                    out += rest
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                m = re.search(rb"interrupted ([0-9.]+) sockets=\[\]", out)
                self.assertIsNotNone(m, (out, err))
                # Far from the 60 s that the exchange would otherwise have waited.
                self.assertLess(float(m.group(1)), 30.0)
                self.assertEqual(proc.returncode, 0, err)


class Constants(unittest.TestCase):
    def test_copied_constants_match_the_header(self):
        header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include",
                              "chk", "client.h")
        with open(header) as f:
            defines = dict(re.findall(r"^#define CHK_(\w+) \(?(-?\d+)\)?", f.read(), re.M))
        copied = {
            "OK": chk_client._OK, "ENULL": chk_client._ENULL, "ERANGE": chk_client._ERANGE,
            "ENOMEM": chk_client._ENOMEM, "ESTATE": chk_client._ESTATE,
            "PENDING": chk_client._PENDING, "ANSWERED": chk_client._ANSWERED,
            "NO_ANSWER": chk_client._NO_ANSWER, "FAILED": chk_client._FAILED,
            "WANT_READ": chk_client._WANT_READ, "WANT_WRITE": chk_client._WANT_WRITE,
            "MAX_REQUEST_SIZE": chk_client.MAX_REQUEST_SIZE,
            "MAX_TIMEOUT_MS": chk_client._MAX_TIMEOUT_MS,
            "PACKED_WORDS": chk_client._PACKED_WORDS,
        }
        for name, value in copied.items():
            with self.subTest(name):
                self.assertIn(name, defines)
                self.assertEqual(value, int(defines[name]))
        self.assertLessEqual(chk_client._MAX_TIMEOUT_S, chk_client._MAX_TIMEOUT_MS / 1000)


class Loading(unittest.TestCase):
    def run_python(self, code, env):
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, timeout=60)

    def test_where_the_library_is_found(self):
        # In order: $CHK_CLIENT_LIBRARY, the file beside the module, the loader's
        # search by soname (here LD_LIBRARY_PATH). Each case offers the later
        # places too, with copies of the library that tell them apart.
        lib = os.environ["CHK_CLIENT_LIBRARY"]
        name = chk_client.LIBRARY_NAME
        cases = [
            ("the environment variable first", True, True, "env"),
            ("beside the module next", False, True, "beside"),
            ("by soname last", False, False, "loader"),
        ]
        for case, use_env, beside, want in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as d:
                dirs = {k: os.path.join(d, k) for k in ("env", "beside", "loader")}
                for k in dirs.values():
                    os.mkdir(k)
                shutil.copy(chk_client.__file__, dirs["beside"])
                shutil.copy(lib, os.path.join(dirs["loader"], name))
                shutil.copy(lib, os.path.join(dirs["env"], name))
                if beside:
                    shutil.copy(lib, os.path.join(dirs["beside"], name))
                env = {k: v for k, v in os.environ.items()
                       if k not in ("CHK_CLIENT_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
                env["PYTHONPATH"] = dirs["beside"]
                env["LD_LIBRARY_PATH"] = dirs["loader"]
                if use_env:
                    env["CHK_CLIENT_LIBRARY"] = os.path.join(dirs["env"], name)
                code = ("import chk_client; print(chk_client.__file__); "
                        "print([l.split()[-1] for l in open('/proc/self/maps') "
                        "if 'libchk_client' in l][0])")
                p = self.run_python(code, env)
                self.assertEqual(p.returncode, 0, p.stderr)
                module, loaded = p.stdout.split()
                self.assertEqual(os.path.realpath(os.path.dirname(module)),
                                 os.path.realpath(dirs["beside"]))
                self.assertEqual(os.path.realpath(loaded),
                                 os.path.join(os.path.realpath(dirs[want]), name))

    def test_missing_library_is_an_import_error(self):
        env = dict(os.environ, CHK_CLIENT_LIBRARY="/nonexistent/libchk_client.so.0")
        p = self.run_python("import chk_client", env)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("ImportError: chk_client: cannot load the client library", p.stderr)
        self.assertIn("/nonexistent/libchk_client.so.0", p.stderr)

    def test_default_socket(self):
        self.assertEqual(chk_client.DEFAULT_SOCKET, "/var/run/corvane/vantor-daemon.sock")


if __name__ == "__main__":
    unittest.main()
