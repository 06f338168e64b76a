"""A local key server: the two public-key endpoints a token check reads.

The cloud deployment reads its JSON Web Key set from ``ZTU_CLOUD_IAM_PUBLIC_KEYS_URL``, the on-premises
one its PEM public key from ``ZTU_ZPX_IAM_PUBLIC_KEYS_URL``; pointed at this server (``deployment`` of
``zemko_trelm_utils.testing``), ``Authenticator`` checks tokens signed with the keys of your choosing.

``GET /keys`` answers with a JSON Web Key set (JSON), the way the cloud
identity service publishes its signing keys; ``GET /pem`` answers with the
on-premises platform's public key as PEM text (``text/plain``).

The server is a real aiohttp application on 127.0.0.1 with a port chosen by
the system, running on its own event loop in a background thread, so that
both synchronous and asynchronous HTTP clients in the calling thread can
reach it. It counts requests per path and can be told to misbehave: answer
with an error status, with a body of the caller's choosing, slowly, or with a
body sent piece by piece, as slowly and for as long as the caller likes.

    with KeyServer(jwks={"keys": [...]}, pem=pem_text) as server:
        requests.get(server.jwks_url)
        server.hits("/keys")            # 1
        server.fail(503, times=1)       # the next request gets 503
        server.stream(b" ", 2.0)        # a byte every 2 s, without end
        server.reset()                  # normal answers, counters at zero

``KeyServer(tls=trustme.CA())`` serves HTTPS with a certificate for
127.0.0.1 and localhost issued by that authority.
"""

from __future__ import annotations

import asyncio
import json
import socket
import ssl
import threading
from collections import Counter
from dataclasses import dataclass
from types import TracebackType
from typing import TYPE_CHECKING, Any, Self

from aiohttp import web

if TYPE_CHECKING:
    import trustme

JWKS_PATH = "/keys"
PEM_PATH = "/pem"


@dataclass
class _Override:
    """A replacement answer, for the next ``remaining`` requests or (None) all of them."""

    status: int
    body: bytes
    content_type: str
    remaining: int | None


@dataclass
class _Stream:
    """A status 200 answer whose body is ``chunk`` sent ``count`` times (None: without end),
    ``interval`` seconds apart, with no Content-Length; for the next ``remaining`` requests
    or (None) all of them."""

    chunk: bytes
    interval: float
    count: int | None
    content_type: str
    remaining: int | None


class KeyServer:
    """Serves a JSON Web Key set on ``/keys`` and a PEM public key on ``/pem``."""

    def __init__(self, jwks: Any = None, pem: str = "", *, tls: trustme.CA | None = None) -> None:
        self._lock = threading.Lock()
        self._jwks: Any = {"keys": []} if jwks is None else jwks
        self._pem = pem
        self._hits: Counter[str] = Counter()
        self._override: _Override | _Stream | None = None
        self._delay = 0.0
        self._ssl = self._server_context(tls) if tls is not None else None
        self._scheme = "https" if tls is not None else "http"
        self._port: int | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._runner: web.AppRunner | None = None
        self._thread: threading.Thread | None = None

    # ---- lifecycle --------------------------------------------------------------------

    def start(self) -> Self:
        """Bind a free port on 127.0.0.1 and start serving; returns the server."""
        if self._thread is not None:
            raise RuntimeError("the key server is already running")
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        sock.listen(128)
        self._port = sock.getsockname()[1]

        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", self._handle)
        # In-flight slow answers are cut off quickly when the server stops.
        self._runner = web.AppRunner(app, handle_signals=False, shutdown_timeout=0.2, access_log=None)
        self._loop = asyncio.new_event_loop()
        self._loop.run_until_complete(self._runner.setup())
        site = web.SockSite(self._runner, sock, ssl_context=self._ssl)
        self._loop.run_until_complete(site.start())
        self._thread = threading.Thread(target=self._loop.run_forever, name="key-server", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        """Stop serving and release the port and the event loop; a stopped server may be started again."""
        if self._thread is None or self._loop is None or self._runner is None:
            return
        asyncio.run_coroutine_threadsafe(self._shutdown(self._runner), self._loop).result(timeout=10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=10)
        self._loop.close()
        self._thread = self._loop = self._runner = None
        self._port = None

    def __enter__(self) -> Self:
        return self.start()

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.stop()

    # ---- addresses --------------------------------------------------------------------

    @property
    def base_url(self) -> str:
        """``http://127.0.0.1:<port>`` (or https), without a trailing slash."""
        if self._port is None:
            raise RuntimeError("the key server is not running")
        return f"{self._scheme}://127.0.0.1:{self._port}"

    @property
    def jwks_url(self) -> str:
        """URL of the JSON Web Key set."""
        return self.base_url + JWKS_PATH

    @property
    def pem_url(self) -> str:
        """URL of the PEM public key."""
        return self.base_url + PEM_PATH

    def url(self, path: str) -> str:
        """URL of any path on this server (paths other than the two endpoints answer 404)."""
        return self.base_url + path

    # ---- content ----------------------------------------------------------------------

    @property
    def jwks(self) -> Any:
        """The object served as JSON on ``/keys`` (any value ``json.dumps`` can write)."""
        with self._lock:
            return self._jwks

    @jwks.setter
    def jwks(self, value: Any) -> None:
        with self._lock:
            self._jwks = value

    @property
    def pem(self) -> str:
        """The text served on ``/pem``."""
        with self._lock:
            return self._pem

    @pem.setter
    def pem(self, value: str) -> None:
        with self._lock:
            self._pem = value

    # ---- counters ----------------------------------------------------------------------

    def hits(self, path: str | None = None) -> int:
        """Requests received for ``path`` (any method), or for all paths when None."""
        with self._lock:
            return self._hits.total() if path is None else self._hits[path]

    # ---- misbehaviour ------------------------------------------------------------------

    def fail(self, status: int, times: int | None = None) -> None:
        """Answer the next ``times`` requests (all when None) with ``status`` and an empty body."""
        self._set_override(_Override(status, b"", "text/plain", times))

    def bad_body(self, body: bytes, content_type: str = "text/plain", times: int | None = None) -> None:
        """Answer the next ``times`` requests (all when None) with status 200, ``body`` and ``content_type``."""
        self._set_override(_Override(200, body, content_type, times))

    def stream(
        self,
        chunk: bytes,
        interval: float,
        count: int | None = None,
        content_type: str = "application/json",
        times: int | None = None,
    ) -> None:
        """Answer the next ``times`` requests (all when None) with status 200 and a body sent in
        pieces: ``chunk``, ``count`` times (None: without end), ``interval`` seconds apart.

        A trickle is ``stream(b" ", 2.0)``; an endless body ``stream(bytes(65536), 0)``.
        """
        self._set_override(_Stream(chunk, interval, count, content_type, times))

    def slow(self, seconds: float) -> None:
        """Wait ``seconds`` before every answer (0 for none)."""
        with self._lock:
            self._delay = seconds

    def reset(self) -> None:
        """Normal answers again, no delay, every counter at zero; the content is kept."""
        with self._lock:
            self._override = None
            self._delay = 0.0
            self._hits.clear()

    # ---- internals ----------------------------------------------------------------------

    def _set_override(self, override: _Override | _Stream) -> None:
        if override.remaining is not None and override.remaining < 1:
            raise ValueError("times must be at least 1, or None for every request")
        with self._lock:
            self._override = override

    @staticmethod
    async def _shutdown(runner: web.AppRunner) -> None:
        await runner.cleanup()
        # Answers still waiting out a delay for a client that has gone would
        # otherwise be destroyed pending when the loop closes.
        current = asyncio.current_task()
        pending = [task for task in asyncio.all_tasks() if task is not current]
        for task in pending:
            task.cancel()
        await asyncio.gather(*pending, return_exceptions=True)

    @staticmethod
    def _server_context(ca: trustme.CA) -> ssl.SSLContext:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert("127.0.0.1", "localhost").configure_cert(context)
        return context

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        # Everything about the answer is decided on arrival, under the lock, so
        # that a change made while a slow answer waits does not affect it.
        with self._lock:
            self._hits[request.path] += 1
            delay = self._delay
            override = self._override
            if override is not None and override.remaining is not None:
                override.remaining -= 1
                if override.remaining == 0:
                    self._override = None
            jwks, pem = self._jwks, self._pem
        if delay:
            await asyncio.sleep(delay)
        if isinstance(override, _Stream):
            return await self._stream(request, override)
        if override is not None:
            return web.Response(
                status=override.status, body=override.body, headers={"Content-Type": override.content_type}
            )
        if request.method != "GET":
            return web.Response(status=405)
        if request.path == JWKS_PATH:
            return web.Response(body=json.dumps(jwks).encode(), content_type="application/json")
        if request.path == PEM_PATH:
            return web.Response(text=pem, content_type="text/plain")
        return web.Response(status=404)

    @staticmethod
    async def _stream(request: web.Request, stream: _Stream) -> web.StreamResponse:
        response = web.StreamResponse(headers={"Content-Type": stream.content_type})
        await response.prepare(request)
        sent = 0
        try:
            while stream.count is None or sent < stream.count:
                await response.write(stream.chunk)
                sent += 1
                await asyncio.sleep(stream.interval)
            await response.write_eof()
        except ConnectionError:
            pass  # the client has had enough and gone
        return response
