"""Ask the local verdict daemon from Python: the chk client library over ctypes.

    import chk_client

    answer = chk_client.check("192.0.2.1")              # just an address
    answer = chk_client.ask(chk_client.Request(          # a whole request
        ip="192.0.2.1", ua="Mozilla/5.0", url="/login",
        headers=[("Accept-Language", "de")]), timeout=2.0)
    print(answer.action_name)                            # "PASS", "DENY", ...

One call is one exchange: connect to the daemon's Unix-domain socket, send the
request, read one answer, close, all within `timeout` seconds. It ends in one
of three ways:
  - the daemon answered: the call returns a Response with every field;
  - the daemon closed the connection before a whole answer: NoAnswer;
  - anything else (no daemon, a timeout, an answer that does not decode):
    ExchangeFailed, whose `text` is the failure text of chk's reports, e.g.
    "Can't dial '/run/x.sock': dial unix /run/x.sock: connect: no such file or directory",
    and whose `step`, `kind`, `timed_out` and `errno` say the same as values
    ("dial", "no_socket", False, errno.ENOENT).
NoAnswer and ExchangeFailed are both chk_client.Error. Bad arguments raise
TypeError (a wrong type) or ValueError (a value out of range, or a request that
would not fit the daemon's 65535-byte frame); nothing is sent then.

Texts: the protocol's texts may hold any byte. Texts that this module returns
are str, decoded from UTF-8 with errors="surrogateescape": valid UTF-8 reads as
usual, and any other byte b becomes the lone surrogate U+DC00+b, so that
text.encode("utf-8", "surrogateescape") gives back the exact bytes. Arguments
may be str (encoded the same way, so returned texts can be sent back unchanged)
or bytes-like.

asyncio: `await ask_async(...)` and `await check_async(...)` run the exchange
on the running event loop (its add_reader/add_writer), never blocking it; the
task may be cancelled, which ends the exchange and closes its socket.

Threads: calls from any number of threads may run at once. Each call crosses
into the library once or twice, and a blocking call releases the GIL only
while it waits. The only state kept is a small pool of ended exchange objects
for reuse.

Signals: a blocking call returns to Python's signal handlers as soon as a
signal interrupts its wait (on the main thread); a handler that raises, as
Ctrl-C's does with KeyboardInterrupt, ends the exchange (its socket closed);
one that returns lets the call wait on to the same deadline.

The shared library libchk_client.so.0 is found in this order: the path in the
environment variable CHK_CLIENT_LIBRARY; the file beside this module; the
dynamic loader's search (the installed library).
"""

import asyncio
import ctypes
import dataclasses
import math
import os
import struct
import types
from typing import List, Optional, Tuple, Union

__all__ = [
    "DEFAULT_SOCKET",
    "DEFAULT_TIMEOUT",
    "MAX_REQUEST_SIZE",
    "Error",
    "ExchangeFailed",
    "NoAnswer",
    "Redirect",
    "Request",
    "Response",
    "ask",
    "ask_async",
    "check",
    "check_async",
]

LIBRARY_NAME = "libchk_client.so.0"

Text = Union[str, bytes, bytearray, memoryview]

# ---- The C API ---------------------------------------------------------------

_OK = 0
_ENULL = -1
_ERANGE = -2
_ENOMEM = -3
_ESTATE = -4
_PENDING = 0
_ANSWERED = 1
_NO_ANSWER = 2
_FAILED = 3
_WANT_READ = 1
_WANT_WRITE = 4
_MAX_TIMEOUT_MS = 2147483647
# Below the longest timeout by more than a float's rounding of it.
_MAX_TIMEOUT_S = 2147483.0
_PACKED_WORDS = 13

MAX_REQUEST_SIZE = 65535
DEFAULT_TIMEOUT = 10.0


class _Text(ctypes.Structure):
    _fields_ = [("ptr", ctypes.c_void_p), ("len", ctypes.c_size_t)]


def _candidates():
    """Where the library is looked for, in order."""
    env = os.environ.get("CHK_CLIENT_LIBRARY")
    if env:
        # A path given on purpose is the only one tried.
        return [env]
    out = []
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)
    if os.path.exists(here):
        out.append(here)
    out.append(LIBRARY_NAME)
    return out


def _load():
    tried = []
    for name in _candidates():
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            tried.append(f"{name}: {e}")
    raise ImportError("chk_client: cannot load the client library (" + "; ".join(tried) + ")")


def _declare(lib):
    """The library's functions, each with its types. Every call through ctypes.CDLL
    drops the GIL and takes it back, which costs far more than a short call itself
    when threads contend for it: only the calls that wait (the _packed waits) go
    through CDLL; the rest are looked up through a PyDLL on the same handle, which
    keeps the GIL."""
    held = ctypes.PyDLL(lib._name, handle=lib._handle)
    P = ctypes.c_void_p
    S = ctypes.c_size_t
    C = ctypes.c_char_p
    I = ctypes.c_int
    I32 = ctypes.c_int32
    I64 = ctypes.c_int64
    SP = ctypes.POINTER(ctypes.c_size_t)
    IP = ctypes.POINTER(ctypes.c_int)
    table = {
        "chk_default_socket_path": (_Text, []),
        "chk_action_name": (_Text, [I32]),
        "chk_status_name": (_Text, [I32]),
        "chk_exchange_new": (P, []),
        "chk_exchange_free": (None, [P]),
        "chk_exchange_fd": (I, [P]),
        "chk_exchange_events": (I, [P]),
        "chk_exchange_advance": (I, [P]),
        "chk_exchange_start_packed": (I, [P, C, S, C, S, I64]),
        "chk_exchange_pack": (S, [P, P, S]),
        "chk_exchange_failure": (I, [P, IP, IP, IP]),
        "chk_step_name": (_Text, [I]),
        "chk_kind_name": (_Text, [I]),
    }
    waiting = {
        "chk_exchange_run_packed": (I, [P, C, S, C, S, I64, P, S, SP]),
        "chk_exchange_wait_packed": (I, [P, P, S, SP]),
    }
    out = {}
    for source, names in ((held, table), (lib, waiting)):
        for name, (restype, argtypes) in names.items():
            f = getattr(source, name)
            f.restype = restype
            f.argtypes = argtypes
            out[name[4:]] = f
    return types.SimpleNamespace(**out)


_lib = _declare(_load())


def _str(t: _Text) -> str:
    if not t.len:
        return ""
    return ctypes.string_at(t.ptr, t.len).decode("utf-8", "surrogateescape")


def _name(t: _Text) -> Optional[str]:
    return _str(t) or None


DEFAULT_SOCKET = _str(_lib.default_socket_path())

# ---- Values ------------------------------------------------------------------


class Error(Exception):
    """An exchange that did not end with an answer."""


class ExchangeFailed(Error):
    """The exchange failed; `text` says why, in the words of chk's reports.

    The same as values, for code that must not parse the text (the table in
    chk_client(3)): `step` the step that failed ("dial", "frame", "write",
    "read", "decode", "cancel"), `kind` what went wrong ("timeout",
    "no_socket", "refused", "permission", "busy", "resources", "invalid_path",
    "reset", "closed_early", "bad_answer", "too_large", "canceled", "other"),
    `timed_out` whether the deadline passed (kind "timeout"), and `errno` the
    system error number, or 0 where there is none."""

    def __init__(self, text: str, step: str = "", kind: str = "", errno: int = 0):
        super().__init__(text)
        self.text = text
        self.step = step
        self.kind = kind
        self.timed_out = kind == "timeout"
        self.errno = errno


class NoAnswer(Error):
    """The daemon closed the connection before a whole answer."""

    def __init__(self, text: str = "the daemon closed the connection without an answer"):
        super().__init__(text)
        self.text = text


@dataclasses.dataclass
class Request:
    """A whole request. Every text is str or bytes-like; empty means unset.
    headers: (name, value) pairs, sent in order."""

    ip: Text = ""
    ua: Text = ""
    url: Text = ""
    uid: Text = ""
    headers: List[Tuple[Text, Text]] = dataclasses.field(default_factory=list)
    captcha: Text = ""
    host: Text = ""
    locale: Text = ""


@dataclasses.dataclass(frozen=True)
class Redirect:
    """Where the daemon sends the visitor: a URL and a cookie to set."""

    location: str
    cookie: str


@dataclasses.dataclass(frozen=True)
class Response:
    """The daemon's answer.

    status and action are the numbers sent (any 32-bit number may arrive);
    status_name and action_name their names ("OK", "DENY"), or None for a
    number without a name. splashredirect is None when the answer has none.
    """

    ip: str
    status: int
    status_name: Optional[str]
    action: int
    action_name: Optional[str]
    splashscreen: str
    splashredirect: Optional[Redirect]
    real_ip: str
    headers: List[Tuple[str, str]]
    captchapage: str


# ---- Arguments ---------------------------------------------------------------


def _bytes(what: str, value) -> bytes:
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what}: want str or bytes, got {type(value).__name__}")


def _socket(socket) -> bytes:
    if type(socket) is str:
        return socket.encode("utf-8", "surrogateescape")
    if type(socket) is bytes:
        return socket
    if isinstance(socket, os.PathLike):
        socket = os.fspath(socket)
    return _bytes("socket", socket)


def _timeout_ms(timeout) -> int:
    """The timeout in whole milliseconds, rounded up: a short positive timeout
    must not become "no time at all"."""
    if type(timeout) is float and 0 <= timeout <= _MAX_TIMEOUT_S:
        return math.ceil(timeout * 1000)  # the usual case, in short
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout: want seconds as a number, got {type(timeout).__name__}")
    # An int is never converted to a float (10**400 has none); a float is
    # compared before it is rounded (math.ceil has no int for inf).
    if timeout != timeout or timeout < 0:  # NaN, or negative
        raise ValueError(f"timeout: want 0 or more seconds, got {_shown(timeout)}")
    if timeout * 1000 <= _MAX_TIMEOUT_MS:
        ms = timeout * 1000 if isinstance(timeout, int) else math.ceil(timeout * 1000)
        if ms <= _MAX_TIMEOUT_MS:
            return ms
    raise ValueError(f"timeout: at most {_MAX_TIMEOUT_MS / 1000} seconds, got {_shown(timeout)}")


def _shown(number) -> str:
    # An int of thousands of digits has no repr (Python limits the conversion).
    text = repr(number) if not isinstance(number, int) or abs(number) < 10**30 else "a larger int"
    return text


def _check_status(rc: int, what: str) -> None:
    if rc >= 0:
        return
    if rc == _ERANGE:
        raise ValueError(f"{what}: the request would exceed the {MAX_REQUEST_SIZE}-byte frame limit")
    if rc == _ENOMEM:
        raise MemoryError(what)
    raise RuntimeError(f"chk_client: {what}: status {rc}")


# A packed request (chk/client.h): the lengths of the seven fields, the number of
# header entries and their lengths, then the bytes. For check(): the address's
# length, six empty fields and no header.
_REQUEST_FIELDS = ("ip", "ua", "url", "uid", "captcha", "host", "locale")
_IP_ONLY = struct.Struct("<I28x")


def _pack_ip(ip) -> bytes:
    b = ip.encode("utf-8", "surrogateescape") if type(ip) is str else _bytes("ip", ip)
    if len(b) > MAX_REQUEST_SIZE:
        raise ValueError(f"ip: the request would exceed the {MAX_REQUEST_SIZE}-byte frame limit")
    return _IP_ONLY.pack(len(b)) + b


def _pack(request: Request) -> bytes:
    if not isinstance(request, Request):
        raise TypeError(f"request: want chk_client.Request, got {type(request).__name__}")
    texts = [_bytes(field, getattr(request, field)) for field in _REQUEST_FIELDS]
    headers = request.headers
    if isinstance(headers, (str, bytes, bytearray, memoryview)) or not hasattr(headers, "__iter__"):
        raise TypeError("headers: want a list of (name, value) pairs")
    n = 0
    for i, entry in enumerate(headers):
        if not isinstance(entry, (tuple, list)) or len(entry) != 2:
            raise TypeError(f"headers[{i}]: want a (name, value) pair, got {entry!r:.60}")
        texts.append(_bytes(f"headers[{i}] name", entry[0]))
        texts.append(_bytes(f"headers[{i}] value", entry[1]))
        n += 1
    # Longer than a frame in total is refused here: the lengths then fit the
    # packed form's 32-bit words.
    if sum(map(len, texts)) > MAX_REQUEST_SIZE:
        raise ValueError(f"request: the request would exceed the {MAX_REQUEST_SIZE}-byte frame limit")
    lengths = [len(t) for t in texts]
    lengths.insert(len(_REQUEST_FIELDS), n)
    return struct.pack(f"<{len(lengths)}I", *lengths) + b"".join(texts)


# A packed result: size, outcome, status, action, has a redirect, header count,
# the lengths of ip, splashscreen, redirect location and cookie, real_ip,
# captchapage and the failure text; then the header entries' lengths; then bytes.
_RESULT = struct.Struct("<IIiiII7I")
assert _RESULT.size == 4 * _PACKED_WORDS
# Results up to this size fit a pooled exchange's buffer; a bigger one gets a
# buffer of its own for that call.
_BUFFER_SIZE = 2048

_ACTION_NAMES = {}
_STATUS_NAMES = {}
for _n in range(256):
    if _lib.action_name(_n).len:
        _ACTION_NAMES[_n] = _str(_lib.action_name(_n))
    if _lib.status_name(_n).len:
        _STATUS_NAMES[_n] = _str(_lib.status_name(_n))
del _n


def _action_name(n: int) -> Optional[str]:
    name = _ACTION_NAMES.get(n)
    if name is None and not 0 <= n < 256:
        name = _name(_lib.action_name(n))
    return name


def _status_name(n: int) -> Optional[str]:
    name = _STATUS_NAMES.get(n)
    if name is None and not 0 <= n < 256:
        name = _name(_lib.status_name(n))
    return name


def _decode(buf, at: int, n: int) -> str:
    return buf[at:at + n].decode("utf-8", "surrogateescape") if n else ""


_new_response = object.__new__


def _failure(x) -> tuple:
    """The failure of the ended exchange `x`: (step, kind, errno)."""
    step, kind, errnum = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    if _lib.exchange_failure(x, ctypes.byref(step), ctypes.byref(kind), ctypes.byref(errnum)) < 0:
        return ("", "", 0)
    return (_str(_lib.step_name(step.value)), _str(_lib.kind_name(kind.value)), errnum.value)


def _unpack(buf, failure=("", "", 0)) -> Response:
    """The Response of a packed result, or the exception of the other outcomes
    (`failure`: the exchange's, for ExchangeFailed)."""
    (_, outcome, status, action, has_redirect, nh, n_ip, n_splash, n_loc, n_cookie, n_real,
     n_captcha, n_err) = _RESULT.unpack_from(buf)
    at = _RESULT.size
    if outcome != _ANSWERED:
        if outcome == _NO_ANSWER:
            raise NoAnswer()
        if outcome == _FAILED:
            at += n_ip + n_splash + n_loc + n_cookie + n_real + n_captcha
            raise ExchangeFailed(_decode(buf, at, n_err), *failure)
        raise RuntimeError(f"chk_client: exchange outcome {outcome}")
    r = _new_response(Response)
    # Response is frozen: its fields are set as its __init__ would, without the
    # cost of a frozen class's checked assignments.
    if not (nh or n_splash or has_redirect or n_real or n_captcha):
        # The usual answer: the address and the verdict.
        r.__dict__.update(
            ip=buf[at:at + n_ip].decode("utf-8", "surrogateescape") if n_ip else "",
            status=status,
            status_name=_STATUS_NAMES.get(status) or _status_name(status),
            action=action,
            action_name=_ACTION_NAMES.get(action) or _action_name(action),
            splashscreen="", splashredirect=None, real_ip="", headers=[], captchapage="")
        return r
    lengths = struct.unpack_from(f"<{2 * nh}I", buf, at) if nh else ()
    at += 8 * nh
    texts = []
    for n in (n_ip, n_splash, n_loc, n_cookie, n_real, n_captcha):
        texts.append(_decode(buf, at, n))
        at += n
    at += n_err
    headers = []
    for i in range(0, 2 * nh, 2):
        name = _decode(buf, at, lengths[i])
        at += lengths[i]
        headers.append((name, _decode(buf, at, lengths[i + 1])))
        at += lengths[i + 1]
    r.__dict__.update(
        ip=texts[0],
        status=status,
        status_name=_status_name(status),
        action=action,
        action_name=_action_name(action),
        splashscreen=texts[1],
        splashredirect=Redirect(texts[2], texts[3]) if has_redirect else None,
        real_ip=texts[4],
        headers=headers,
        captchapage=texts[5],
    )
    return r


class _Slot:
    """A C exchange object with a buffer for its packed result. Exchanges that
    ended are kept in a small pool for the next call (any thread's), so that a
    call allocates nothing in C; one in flight is never pooled."""

    __slots__ = ("x", "buf", "cbuf", "size", "size_p")

    def __init__(self):
        self.x = _lib.exchange_new()
        if not self.x:
            raise MemoryError("chk_client: out of memory")
        self.buf = bytearray(_BUFFER_SIZE)
        self.cbuf = (ctypes.c_char * _BUFFER_SIZE).from_buffer(self.buf)
        self.size = ctypes.c_size_t()
        self.size_p = ctypes.pointer(self.size)

    def result(self):
        """The packed result of the ended exchange, read again into a buffer of
        its size when it did not fit the slot's."""
        n = self.size.value
        if n <= _BUFFER_SIZE:
            return self.buf
        big = bytearray(n)
        if _lib.exchange_pack(self.x, (ctypes.c_char * n).from_buffer(big), n) != n:
            raise RuntimeError("chk_client: packed result changed size")
        return big

    def __del__(self):
        # Frees the C object (at exit too, while the module's globals remain).
        if self.x and _lib is not None:
            _lib.exchange_free(self.x)
            self.x = None


_pool: List[_Slot] = []
_POOL_MAX = 32


def _take() -> _Slot:
    # list.pop and list.append are atomic under the GIL: no lock is needed.
    try:
        return _pool.pop()
    except IndexError:
        return _Slot()


def _give(slot: _Slot) -> None:
    if len(_pool) < _POOL_MAX:
        _pool.append(slot)


try:
    # Runs the Python signal handlers of signals that arrived while a wait ran
    # (on the main thread; elsewhere it does nothing), raising what they raise.
    _check_signals = ctypes.pythonapi.PyErr_CheckSignals
    _check_signals.restype = ctypes.c_int
    _check_signals.argtypes = []
except AttributeError:  # an interpreter without its C API exposed
    def _check_signals():
        return 0


def _run(path: bytes, packed: bytes, ms: int) -> Response:
    # The hot path, in few Python calls: each costs about what the C call adds
    # to the exchange's own system calls.
    try:
        slot = _pool.pop()  # list.pop and append are atomic under the GIL
    except IndexError:
        slot = _Slot()
    # A wait interrupted by a signal returns with the exchange in flight; the
    # handlers run, and unless one raises (KeyboardInterrupt), the wait goes on
    # to the same deadline. On an exception the exchange is freed, which cancels
    # it and closes its socket at once.
    try:
        rc = _run_packed(slot.x, path, len(path), packed, len(packed), ms, slot.cbuf,
                         _BUFFER_SIZE, slot.size_p)
        while rc == _PENDING:
            # The handlers may run at any instruction from the call's return on;
            # this runs them (main thread only) if none has yet.
            _check_signals()
            rc = _lib.exchange_wait_packed(slot.x, slot.cbuf, _BUFFER_SIZE, slot.size_p)
    except BaseException:
        _lib.exchange_free(slot.x)
        slot.x = None
        raise
    if rc < 0:
        _check_status(rc, "exchange")
    buf = slot.buf if slot.size.value <= _BUFFER_SIZE else slot.result()
    failure = _failure(slot.x) if rc == _FAILED else None
    if len(_pool) < _POOL_MAX:
        _pool.append(slot)
    return _unpack(buf) if failure is None else _unpack(buf, failure)


_run_packed = _lib.exchange_run_packed


# ---- Exchanges ---------------------------------------------------------------


def ask(request: Request, socket=DEFAULT_SOCKET, timeout: float = DEFAULT_TIMEOUT) -> Response:
    """Sends `request` to the daemon at `socket` ("@name" for the abstract
    namespace) and returns its answer, within `timeout` seconds. Raises
    NoAnswer or ExchangeFailed (see the module's text)."""
    path = _socket(socket)
    ms = _timeout_ms(timeout)
    return _run(path, _pack(request), ms)


def check(ip: Text, socket=DEFAULT_SOCKET, timeout: float = DEFAULT_TIMEOUT) -> Response:
    """ask() with a request that holds only the address `ip`, as chk sends it."""
    return _run(_socket(socket), _pack_ip(ip), _timeout_ms(timeout))


async def ask_async(request: Request, socket=DEFAULT_SOCKET,
                    timeout: float = DEFAULT_TIMEOUT) -> Response:
    """ask() on the running asyncio loop: waits for the socket with the loop's
    add_reader/add_writer and never blocks it. Cancelling the task ends the
    exchange (its socket closed) and raises CancelledError as usual."""
    path = _socket(socket)
    ms = _timeout_ms(timeout)
    return await _run_async(path, _pack(request), ms)


async def check_async(ip: Text, socket=DEFAULT_SOCKET,
                      timeout: float = DEFAULT_TIMEOUT) -> Response:
    """check() on the running asyncio loop (see ask_async)."""
    path = _socket(socket)
    ms = _timeout_ms(timeout)
    return await _run_async(path, _pack_ip(ip), ms)


async def _run_async(path: bytes, packed: bytes, ms: int) -> Response:
    slot = _take()
    x = slot.x
    rc = _lib.exchange_start_packed(x, path, len(path), packed, len(packed), ms)
    if rc == _PENDING:
        try:
            rc = await _wait(x, ms)
        except BaseException:
            # Cancelled (or worse) in flight: freeing cancels, closing the socket.
            _lib.exchange_free(x)
            slot.x = None
            raise
    _check_status(rc, "exchange")
    slot.size.value = _lib.exchange_pack(x, slot.cbuf, _BUFFER_SIZE)
    buf = slot.result()
    failure = _failure(x) if rc == _FAILED else None
    _give(slot)
    return _unpack(buf) if failure is None else _unpack(buf, failure)


async def _wait(x, ms: int) -> int:
    """Advances the exchange each time its socket is ready for what it waits
    for, until it ends; the outcome."""
    loop = asyncio.get_running_loop()
    fd = _lib.exchange_fd(x)  # the same for the whole exchange
    # One timer for the whole exchange, at its deadline, waking whichever wait
    # runs then; advancing then ends the exchange with "i/o timeout" unless the
    # socket has become ready.
    current = [None]
    timer = loop.call_later(ms / 1000, _wake_current, current)
    try:
        while True:
            ready = current[0] = loop.create_future()
            reading = _lib.exchange_events(x) & _WANT_READ
            if reading:
                loop.add_reader(fd, _wake, ready)
            else:
                loop.add_writer(fd, _wake, ready)
            try:
                await ready
            finally:
                # Before the exchange advances: it may close the descriptor.
                if reading:
                    loop.remove_reader(fd)
                else:
                    loop.remove_writer(fd)
            rc = _lib.exchange_advance(x)
            if rc != _PENDING:
                return rc
    finally:
        timer.cancel()


def _wake(ready) -> None:
    if not ready.done():
        ready.set_result(None)


def _wake_current(current) -> None:
    _wake(current[0])
