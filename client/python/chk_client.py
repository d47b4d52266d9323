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
    "Can't dial '/run/x.sock': dial unix /run/x.sock: connect: no such file or directory".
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

Threads: the module keeps no mutable state; calls from any number of threads
may run at once, and a blocking call releases the GIL while it waits.

The shared library libchk_client.so.0 is found in this order: the path in the
environment variable CHK_CLIENT_LIBRARY; the file beside this module; the
dynamic loader's search (the installed library).
"""

import asyncio
import ctypes
import dataclasses
import math
import os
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

MAX_REQUEST_SIZE = 65535
DEFAULT_TIMEOUT = 10.0


class _Text(ctypes.Structure):
    _fields_ = [("ptr", ctypes.c_void_p), ("len", ctypes.c_size_t)]


def _load():
    tried = []
    candidates = []
    env = os.environ.get("CHK_CLIENT_LIBRARY")
    if env:
        candidates.append(env)
    else:
        here = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)
        if os.path.exists(here):
            candidates.append(here)
        candidates.append(LIBRARY_NAME)
    for name in candidates:
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            tried.append(f"{name}: {e}")
    raise ImportError("chk_client: cannot load the client library (" + "; ".join(tried) + ")")


def _declare(lib):
    P = ctypes.c_void_p
    S = ctypes.c_size_t
    C = ctypes.c_char_p
    I = ctypes.c_int
    I32 = ctypes.c_int32
    I64 = ctypes.c_int64
    table = {
        "chk_default_socket_path": (_Text, []),
        "chk_request_new": (P, []),
        "chk_request_free": (None, [P]),
        "chk_request_add_header": (I, [P, C, S, C, S]),
        "chk_request_size": (S, [P]),
        "chk_response_status": (I32, [P]),
        "chk_response_action": (I32, [P]),
        "chk_response_has_splashredirect": (I, [P]),
        "chk_response_header_count": (S, [P]),
        "chk_response_header_name": (_Text, [P, S]),
        "chk_response_header_value": (_Text, [P, S]),
        "chk_action_name": (_Text, [I32]),
        "chk_status_name": (_Text, [I32]),
        "chk_exchange_new": (P, []),
        "chk_exchange_free": (None, [P]),
        "chk_exchange_run": (I, [P, C, S, P, I64]),
        "chk_exchange_start": (I, [P, C, S, P, I64]),
        "chk_exchange_fd": (I, [P]),
        "chk_exchange_events": (I, [P]),
        "chk_exchange_timeout_ms": (I64, [P]),
        "chk_exchange_advance": (I, [P]),
        "chk_exchange_cancel": (I, [P]),
        "chk_exchange_outcome": (I, [P]),
        "chk_exchange_error": (_Text, [P]),
        "chk_exchange_response": (P, [P]),
    }
    for field in _REQUEST_TEXTS:
        table["chk_request_set_" + field] = (I, [P, C, S])
    for field in _RESPONSE_TEXTS:
        table["chk_response_" + field] = (_Text, [P])
    for name, (restype, argtypes) in table.items():
        f = getattr(lib, name)
        f.restype = restype
        f.argtypes = argtypes
    return lib


_REQUEST_TEXTS = ("ip", "ua", "url", "uid", "captcha", "host", "locale")
_RESPONSE_TEXTS = (
    "ip",
    "splashscreen",
    "splashredirect_location",
    "splashredirect_cookie",
    "real_ip",
    "captchapage",
)

_lib = _declare(_load())


def _str(t: _Text) -> str:
    if not t.len:
        return ""
    return ctypes.string_at(t.ptr, t.len).decode("utf-8", "surrogateescape")


def _name(t: _Text) -> Optional[str]:
    return _str(t) or None


DEFAULT_SOCKET = _str(_lib.chk_default_socket_path())

# ---- Values ------------------------------------------------------------------


class Error(Exception):
    """An exchange that did not end with an answer."""


class ExchangeFailed(Error):
    """The exchange failed; `text` says why, in the words of chk's reports."""

    def __init__(self, text: str):
        super().__init__(text)
        self.text = text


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
    if isinstance(socket, os.PathLike):
        socket = os.fspath(socket)
    return _bytes("socket", socket)


def _timeout_ms(timeout) -> int:
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout: want seconds as a number, got {type(timeout).__name__}")
    if math.isnan(timeout) or timeout < 0:
        raise ValueError(f"timeout: want 0 or more seconds, got {timeout!r}")
    # Rounded up: a short positive timeout must not become "no time at all".
    ms = math.ceil(timeout * 1000) if math.isfinite(timeout) else _MAX_TIMEOUT_MS + 1
    if ms > _MAX_TIMEOUT_MS:
        raise ValueError(f"timeout: at most {_MAX_TIMEOUT_MS / 1000} seconds, got {timeout!r}")
    return ms


def _check_status(rc: int, what: str) -> None:
    if rc >= 0:
        return
    if rc == _ERANGE:
        raise ValueError(f"{what}: the request would exceed the {MAX_REQUEST_SIZE}-byte frame limit")
    if rc == _ENOMEM:
        raise MemoryError(what)
    raise RuntimeError(f"chk_client: {what}: status {rc}")


class _Objects:
    """A C request and exchange for one call, freed on every path."""

    __slots__ = ("req", "x")

    def __init__(self):
        self.req = _lib.chk_request_new()
        self.x = _lib.chk_exchange_new()
        if not self.req or not self.x:
            self.close()
            raise MemoryError("chk_client: out of memory")

    def close(self):
        # chk_exchange_free cancels an exchange in flight, closing its socket.
        _lib.chk_exchange_free(self.x)
        _lib.chk_request_free(self.req)
        self.x = self.req = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _fill(req, request: Request) -> None:
    if not isinstance(request, Request):
        raise TypeError(f"request: want chk_client.Request, got {type(request).__name__}")
    for field in _REQUEST_TEXTS:
        value = _bytes(field, getattr(request, field))
        if value:
            _check_status(getattr(_lib, "chk_request_set_" + field)(req, value, len(value)), field)
    headers = request.headers
    if isinstance(headers, (str, bytes, bytearray, memoryview)) or not hasattr(headers, "__iter__"):
        raise TypeError("headers: want a list of (name, value) pairs")
    for i, entry in enumerate(headers):
        if not isinstance(entry, (tuple, list)) or len(entry) != 2:
            raise TypeError(f"headers[{i}]: want a (name, value) pair, got {entry!r:.60}")
        name = _bytes(f"headers[{i}] name", entry[0])
        value = _bytes(f"headers[{i}] value", entry[1])
        _check_status(_lib.chk_request_add_header(req, name, len(name), value, len(value)),
                      f"headers[{i}]")


def _result(x) -> Response:
    outcome = _lib.chk_exchange_outcome(x)
    if outcome == _ANSWERED:
        return _response(_lib.chk_exchange_response(x))
    if outcome == _NO_ANSWER:
        raise NoAnswer()
    if outcome == _FAILED:
        raise ExchangeFailed(_str(_lib.chk_exchange_error(x)))
    raise RuntimeError(f"chk_client: exchange outcome {outcome}")


def _response(r) -> Response:
    redirect = None
    if _lib.chk_response_has_splashredirect(r):
        redirect = Redirect(
            location=_str(_lib.chk_response_splashredirect_location(r)),
            cookie=_str(_lib.chk_response_splashredirect_cookie(r)),
        )
    status = _lib.chk_response_status(r)
    action = _lib.chk_response_action(r)
    headers = [
        (_str(_lib.chk_response_header_name(r, i)), _str(_lib.chk_response_header_value(r, i)))
        for i in range(_lib.chk_response_header_count(r))
    ]
    return Response(
        ip=_str(_lib.chk_response_ip(r)),
        status=status,
        status_name=_name(_lib.chk_status_name(status)),
        action=action,
        action_name=_name(_lib.chk_action_name(action)),
        splashscreen=_str(_lib.chk_response_splashscreen(r)),
        splashredirect=redirect,
        real_ip=_str(_lib.chk_response_real_ip(r)),
        headers=headers,
        captchapage=_str(_lib.chk_response_captchapage(r)),
    )


# ---- Exchanges ---------------------------------------------------------------


def ask(request: Request, socket=DEFAULT_SOCKET, timeout: float = DEFAULT_TIMEOUT) -> Response:
    """Sends `request` to the daemon at `socket` ("@name" for the abstract
    namespace) and returns its answer, within `timeout` seconds. Raises
    NoAnswer or ExchangeFailed (see the module's text)."""
    path = _socket(socket)
    ms = _timeout_ms(timeout)
    with _Objects() as o:
        _fill(o.req, request)
        # ctypes releases the GIL for the call: other threads run meanwhile.
        _check_status(_lib.chk_exchange_run(o.x, path, len(path), o.req, ms), "exchange")
        return _result(o.x)


def check(ip: Text, socket=DEFAULT_SOCKET, timeout: float = DEFAULT_TIMEOUT) -> Response:
    """ask() with a request that holds only the address `ip`, as chk sends it."""
    return ask(Request(ip=ip), socket=socket, timeout=timeout)


async def ask_async(request: Request, socket=DEFAULT_SOCKET,
                    timeout: float = DEFAULT_TIMEOUT) -> Response:
    """ask() on the running asyncio loop: waits for the socket with the loop's
    add_reader/add_writer and never blocks it. Cancelling the task ends the
    exchange (its socket closed) and raises CancelledError as usual."""
    path = _socket(socket)
    ms = _timeout_ms(timeout)
    loop = asyncio.get_running_loop()
    with _Objects() as o:
        _fill(o.req, request)
        rc = _lib.chk_exchange_start(o.x, path, len(path), o.req, ms)
        _check_status(rc, "exchange")
        while rc == _PENDING:
            await _ready(loop, o.x)
            rc = _lib.chk_exchange_advance(o.x)
            _check_status(rc, "exchange")
        return _result(o.x)


async def check_async(ip: Text, socket=DEFAULT_SOCKET,
                      timeout: float = DEFAULT_TIMEOUT) -> Response:
    """check() on the running asyncio loop (see ask_async)."""
    return await ask_async(Request(ip=ip), socket=socket, timeout=timeout)


async def _ready(loop, x) -> None:
    """Until the exchange's socket is ready for what it waits for, or its deadline."""
    fd = _lib.chk_exchange_fd(x)
    reading = _lib.chk_exchange_events(x) & _WANT_READ
    ready = loop.create_future()

    def wake():
        if not ready.done():
            ready.set_result(None)

    # The deadline, rounded up by the library; at it, advancing ends the exchange
    # with "i/o timeout" unless the socket has become ready.
    timer = loop.call_later(_lib.chk_exchange_timeout_ms(x) / 1000, wake)
    if reading:
        loop.add_reader(fd, wake)
    else:
        loop.add_writer(fd, wake)
    try:
        await ready
    finally:
        # Before the exchange advances: it may close the descriptor.
        timer.cancel()
        if reading:
            loop.remove_reader(fd)
        else:
            loop.remove_writer(fd)
