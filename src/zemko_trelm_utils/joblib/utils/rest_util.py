"""Synchronous HTTP client for short GETs such as key fetches: retries, a deadline, a body cap, no leaks.

``RestUtil.request_with_retry(verify_ssl=...)`` returns a ``requests`` session that

- retries a GET after a connection error, a read error or time-out, and the statuses
  429, 500, 502, 503 and 504, with a short exponential back-off; when the retries
  run out on a status, or the deadline leaves no time to wait for another attempt,
  the last response is returned (``ok`` false) rather than raised;
- gives every request a time-out unless the request names its own;
- ends every call within its deadline (``ZTU_HTTP_DEADLINE_SECONDS``, 5 s by default):
  every attempt, the waits between them and the body, however slowly the server sends
  its bytes; a call that runs out raises ``DeadlineExceeded``;
- reads the body before the call returns (``stream=True`` gains nothing) and refuses
  one larger than its cap (``ZTU_HTTP_MAX_BODY_BYTES``, 1 MiB by default) with
  ``ResponseTooLarge``;
- checks certificates as ``verify_ssl`` says, also when ``REQUESTS_CA_BUNDLE`` is set
  (without checks urllib3 still warns ``InsecureRequestWarning`` on each request);
- closes its pooled connections when it is garbage-collected, so a caller may drop it
  without closing it, even while keeping a response.

Both errors are ``requests.RequestException``\\ s, like every other failure of a call.
"""

from __future__ import annotations

import contextlib
import socket
import threading
import time
from collections.abc import Mapping, MutableMapping
from contextvars import ContextVar, Token
from types import TracebackType
from typing import TYPE_CHECKING, Any, ClassVar, Final, Self, TypeAlias

import requests
from requests.adapters import HTTPAdapter
from urllib3 import poolmanager
from urllib3.connection import HTTPConnection, HTTPSConnection
from urllib3.connectionpool import HTTPConnectionPool, HTTPSConnectionPool
from urllib3.util.retry import Retry

from zemko_trelm_utils.joblib.utils.environment import Environment

if TYPE_CHECKING:
    from requests.sessions import _Settings

Timeout: TypeAlias = float | tuple[float | None, float | None]  # noqa: UP040 - a plain union callers can reuse
"""Seconds: one value for both connecting and reading, or a (connect, read) pair."""

RETRY_STATUSES: Final = frozenset({429, 500, 502, 503, 504})
RETRY_METHODS: Final = frozenset({"GET"})
DEFAULT_RETRIES: Final = 3
DEFAULT_BACKOFF_FACTOR: Final = 0.2
DEFAULT_TIMEOUT: Final[Timeout] = 10.0
BODY_CHUNK: Final = 64 * 1024


class DeadlineExceeded(requests.ConnectionError, requests.Timeout):
    """A call, its attempts and its body together, did not end within the client's deadline.

    Both a connection error and a time-out, as ``requests.ConnectTimeout`` is; the error that
    cut the call short is its ``__cause__``.
    """


class ResponseTooLarge(requests.RequestException):
    """A response body, as declared or as read, is larger than the client's cap."""


# ---- the deadline of one call ----------------------------------------------------------------


class _Call:
    """The deadline of one call, active in its thread's context while the call runs.

    Time-outs restart with every byte that arrives, so a server that trickles its answer would
    hold a read for as long as it likes; at the deadline a timer shuts down every socket the
    call has sent a request on, and the blocked read ends at once. Connects are bounded by
    the time left, and the retries stop rather than wait past the deadline.
    """

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self._ends = time.monotonic() + seconds
        self._lock = threading.Lock()
        self._sockets: list[socket.socket] = []
        self._cut = False
        self._over = False
        self._timer = threading.Timer(seconds, self._cut_off)
        self._timer.daemon = True
        self._token: Token[_Call | None] | None = None

    def remaining(self) -> float:
        """Seconds left, 0 once the deadline has passed."""
        return 0.0 if self._cut else max(0.0, self._ends - time.monotonic())

    @property
    def expired(self) -> bool:
        """True once the deadline has passed."""
        return self.remaining() == 0.0

    @property
    def cut(self) -> bool:
        """True once the sockets of the call have been shut down."""
        return self._cut

    def exceeded(self, request: requests.PreparedRequest) -> DeadlineExceeded:
        """The error of this call running out of time."""
        return DeadlineExceeded(
            f"{request.method} {request.url} did not end within {self.seconds:g} s", request=request
        )

    def watch(self, sock: socket.socket) -> None:
        """Shut ``sock`` down at the deadline (at once if it has passed)."""
        with self._lock:
            if self._over:
                return
            if self._cut:
                _shut_down(sock)
            else:
                self._sockets.append(sock)

    def _cut_off(self) -> None:
        with self._lock:
            if self._over:
                return
            self._cut = True
            for sock in self._sockets:
                _shut_down(sock)

    def __enter__(self) -> Self:
        self._timer.start()
        self._token = _current_call.set(self)
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        # Once this returns no socket is touched again: the connections go back to the pool whole.
        with self._lock:
            self._over = True
            self._sockets.clear()
        self._timer.cancel()
        if self._token is not None:
            _current_call.reset(self._token)


_current_call: ContextVar[_Call | None] = ContextVar("_current_call", default=None)


def _shut_down(sock: socket.socket) -> None:
    # The plain socket's shutdown, also for a TLS socket: ssl.SSLSocket.shutdown would first
    # drop the TLS layer, so that the reading thread's next read took whatever raw bytes
    # remain for the answer; under a TLS layer left in place the cut is a TLS error.
    with contextlib.suppress(OSError):
        socket.socket.shutdown(sock, socket.SHUT_RDWR)


class _WatchedConnection(HTTPConnection):
    """An HTTP connection that obeys the deadline of the call using it: a connect waits at most
    the time left, and the socket of every request is shut down at the deadline."""

    def connect(self) -> None:
        call = _current_call.get()
        if call is not None:
            # At least a millisecond: a zero time-out would make the socket non-blocking.
            left = max(call.remaining(), 0.001)
            self.timeout = min(self.timeout, left) if isinstance(self.timeout, int | float) else left
        super().connect()

    def request(self, *args: Any, **kwargs: Any) -> None:
        super().request(*args, **kwargs)
        call = _current_call.get()
        # A TLS-in-TLS socket (an HTTPS proxy to an HTTPS server) is not a socket.socket and
        # is left to its time-outs.
        if call is not None and isinstance(self.sock, socket.socket):
            call.watch(self.sock)


class _WatchedHTTPSConnection(_WatchedConnection, HTTPSConnection):
    """The HTTPS twin of ``_WatchedConnection``."""


class _WatchedHTTPConnectionPool(HTTPConnectionPool):
    ConnectionCls = _WatchedConnection


class _WatchedHTTPSConnectionPool(HTTPSConnectionPool):
    ConnectionCls = _WatchedHTTPSConnection


_WATCHED_POOLS: Final[dict[str, type[HTTPConnectionPool]]] = {
    "http": _WatchedHTTPConnectionPool,
    "https": _WatchedHTTPSConnectionPool,
}


def _watch_pools(manager: poolmanager.PoolManager) -> None:
    # Managers with pools of their own (SOCKS proxies) keep them, and their time-outs.
    if manager.pool_classes_by_scheme is poolmanager.pool_classes_by_scheme:
        manager.pool_classes_by_scheme = _WATCHED_POOLS


class DeadlineRetry(Retry):
    """urllib3's ``Retry``, which gives up when the current call's deadline leaves no time to
    wait and try again: with the last answer after a retried status, as when the retries run
    out, and with the last error otherwise."""

    def is_exhausted(self) -> bool:
        # urllib3 asks this of the Retry that would make the next attempt, whose back-off
        # is the wait before that attempt.
        call = _current_call.get()
        return super().is_exhausted() or (call is not None and call.remaining() <= self.get_backoff_time())


# ---- the client ------------------------------------------------------------------------------------


def _read_body(response: requests.Response, max_body: int) -> None:
    """Read the body of a streamed ``response`` into it, refusing one larger than ``max_body`` bytes."""
    declared = response.headers.get("Content-Length", "")
    try:
        if declared.isdigit() and int(declared) > max_body:
            raise ResponseTooLarge(
                f"the body of {response.url} is {declared} bytes, more than the {max_body} allowed", response=response
            )
        body = bytearray()
        for chunk in response.iter_content(BODY_CHUNK):
            body += chunk
            if len(body) > max_body:
                raise ResponseTooLarge(
                    f"the body of {response.url} is more than the {max_body} bytes allowed", response=response
                )
    except BaseException:
        # Half read, the connection cannot be reused: closing the response closes it.
        response.close()
        raise
    # Where requests keeps a body it has read (checked on requests 2.34): .content, .text and
    # .json() take it from there instead of reading the stream, which is now at its end.
    response._content = bytes(body)


class TimeoutHTTPAdapter(HTTPAdapter):
    """An ``HTTPAdapter`` that gives every request without a time-out of its own ``timeout``,
    reads every body (at most ``max_body`` bytes) before it returns, sends on connections that
    obey the current call's deadline, and whose ``close()`` closes the pooled connections at once.
    """

    # requests keeps __attrs__ (the names pickling saves) on the class; types-requests declares
    # it as an instance variable, which a class-level override may not replace.
    __attrs__: ClassVar[list[str]] = [*HTTPAdapter.__attrs__, "timeout", "max_body"]  # type: ignore[misc]

    def __init__(self, timeout: Timeout, max_body: int, **kwargs: Any) -> None:
        self.timeout = timeout
        self.max_body = max_body
        super().__init__(**kwargs)

    def init_poolmanager(self, *args: Any, **kwargs: Any) -> None:
        super().init_poolmanager(*args, **kwargs)
        _watch_pools(self.poolmanager)

    def proxy_manager_for(self, proxy: str, **proxy_kwargs: Any) -> poolmanager.PoolManager:
        manager: poolmanager.PoolManager = super().proxy_manager_for(proxy, **proxy_kwargs)
        _watch_pools(manager)
        return manager

    def send(
        self,
        request: requests.PreparedRequest,
        stream: bool = False,
        timeout: Timeout | None = None,
        verify: bool | str = True,
        cert: bytes | str | tuple[bytes | str, bytes | str] | None = None,
        proxies: Mapping[str, str] | None = None,
    ) -> requests.Response:
        # Every response of a call, those of redirects included, comes through here: the body
        # is read now, while the deadline holds, and never beyond the cap.
        response = super().send(
            request,
            stream=True,
            # types-requests types this as float, (float, float) or (float, None), but requests
            # takes any (connect, read) pair, None meaning no limit on that phase.
            timeout=self.timeout if timeout is None else timeout,  # type: ignore[arg-type]
            verify=verify,
            cert=cert,
            proxies=proxies,
        )
        _read_body(response, self.max_body)
        return response

    def close(self) -> None:
        # Since urllib3 2.0 a pool manager's clear() only forgets its pools, each of
        # which closes its connections when it is garbage-collected; every response
        # keeps its pool alive, so a kept response would keep the socket open.
        for manager in (self.poolmanager, *self.proxy_manager.values()):
            for key in manager.pools.keys():  # noqa: SIM118 - the pool container refuses plain iteration
                pool = manager.pools.get(key)
                if pool is not None:
                    pool.close()
        super().close()


class RetrySession(requests.Session):
    """A ``requests.Session`` whose calls end within ``deadline`` seconds, that keeps its
    ``verify`` setting and closes itself when dropped."""

    __attrs__: ClassVar[list[str]] = [*requests.Session.__attrs__, "deadline"]  # type: ignore[misc]

    def __init__(self, deadline: float) -> None:
        super().__init__()
        self.deadline = deadline

    def send(self, request: requests.PreparedRequest, **kwargs: Any) -> requests.Response:
        if _current_call.get() is not None:
            # A redirect followed within a call: the call's deadline covers it.
            return super().send(request, **kwargs)
        with _Call(self.deadline) as call:
            try:
                response = super().send(request, **kwargs)
            except ResponseTooLarge:
                raise
            except OSError as error:
                # requests' errors are OSErrors too. Once the deadline has passed, whatever
                # broke the call (a socket shut down, a retry given up) was the deadline.
                if not call.expired:
                    raise
                raise call.exceeded(request) from error
            if call.cut:
                # A body that ends where the connection does looks whole when its socket
                # is shut down.
                response.close()
                raise call.exceeded(request)
            return response

    def merge_environment_settings(
        self,
        url: str | bytes | None,
        proxies: MutableMapping[str, str] | None,
        stream: bool | None,
        verify: bool | str | None,
        cert: str | tuple[str, str] | None,
    ) -> _Settings:
        # requests lets REQUESTS_CA_BUNDLE (or CURL_CA_BUNDLE) replace the session's
        # verify=False whenever the request itself names no verify, silently turning
        # certificate checks back on. Taking the session's value first keeps False
        # false; True still picks up the bundle from the environment.
        if verify is None:
            verify = self.verify
        return super().merge_environment_settings(url, proxies, stream, verify, cert)

    def __del__(self) -> None:
        # A response keeps its adapter and connection pool alive, so without this a
        # dropped session's sockets would stay open for as long as its responses.
        self.close()


class RestUtil:
    """Factory of synchronous HTTP clients; called on the class itself."""

    @staticmethod
    def request_with_retry(
        verify_ssl: bool = True,
        *,
        retries: int = DEFAULT_RETRIES,
        backoff_factor: float = DEFAULT_BACKOFF_FACTOR,
        timeout: Timeout = DEFAULT_TIMEOUT,
        deadline: float | None = None,
        max_body: int | None = None,
    ) -> RetrySession:
        """A new session whose GETs are retried up to ``retries`` times.

        The waits between attempts are 0, 2, 4... times ``backoff_factor`` seconds;
        ``timeout`` applies to every request that does not pass its own; each call ends
        within ``deadline`` seconds and reads at most ``max_body`` bytes of body (None:
        ``ZTU_HTTP_DEADLINE_SECONDS`` and ``ZTU_HTTP_MAX_BODY_BYTES``, read now);
        ``verify_ssl`` false turns certificate checks off.
        """
        retry = DeadlineRetry(
            total=retries,
            # Errors neither of connecting nor of reading, such as a certificate
            # refused, will not go away on a retry.
            other=0,
            backoff_factor=backoff_factor,
            status_forcelist=RETRY_STATUSES,
            allowed_methods=RETRY_METHODS,
            raise_on_status=False,
            # A key fetch sits in the path of a caller's request: a server asking to
            # come back in minutes gets the short back-off instead.
            respect_retry_after_header=False,
        )
        deadline, max_body = Environment.http_limits(deadline, max_body)
        adapter = TimeoutHTTPAdapter(timeout, max_body, max_retries=retry)
        session = RetrySession(deadline)
        session.verify = bool(verify_ssl)
        session.mount("https://", adapter)
        session.mount("http://", adapter)
        return session
