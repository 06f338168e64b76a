"""Synchronous HTTP client for short GETs such as key fetches: retries, time-outs, no leaks.

``RestUtil.request_with_retry(verify_ssl=...)`` returns a ``requests`` session that

- retries a GET after a connection error, a read error or time-out, and the statuses
  429, 500, 502, 503 and 504, with a short exponential back-off; when the retries
  run out on a status, the last response is returned (``ok`` false) rather than raised;
- gives every request a time-out unless the request names its own;
- checks certificates as ``verify_ssl`` says, also when ``REQUESTS_CA_BUNDLE`` is set
  (without checks urllib3 still warns ``InsecureRequestWarning`` on each request);
- closes its pooled connections when it is garbage-collected, so a caller may drop it
  without closing it, even while keeping a response.
"""

from __future__ import annotations

from collections.abc import Mapping, MutableMapping
from typing import TYPE_CHECKING, Any, ClassVar, Final, TypeAlias

import requests
from requests.adapters import HTTPAdapter
from urllib3.util.retry import Retry

if TYPE_CHECKING:
    from requests.sessions import _Settings

Timeout: TypeAlias = float | tuple[float | None, float | None]  # noqa: UP040 - a plain union callers can reuse
"""Seconds: one value for both connecting and reading, or a (connect, read) pair."""

RETRY_STATUSES: Final = frozenset({429, 500, 502, 503, 504})
RETRY_METHODS: Final = frozenset({"GET"})
DEFAULT_RETRIES: Final = 3
DEFAULT_BACKOFF_FACTOR: Final = 0.2
DEFAULT_TIMEOUT: Final[Timeout] = 10.0


class TimeoutHTTPAdapter(HTTPAdapter):
    """An ``HTTPAdapter`` that gives every request without a time-out of its own ``timeout``,
    and whose ``close()`` closes the pooled connections at once.
    """

    # requests keeps __attrs__ (the names pickling saves) on the class; types-requests declares
    # it as an instance variable, which a class-level override may not replace.
    __attrs__: ClassVar[list[str]] = [*HTTPAdapter.__attrs__, "timeout"]  # type: ignore[misc]

    def __init__(self, timeout: Timeout, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self.timeout = timeout

    def send(
        self,
        request: requests.PreparedRequest,
        stream: bool = False,
        timeout: Timeout | None = None,
        verify: bool | str = True,
        cert: bytes | str | tuple[bytes | str, bytes | str] | None = None,
        proxies: Mapping[str, str] | None = None,
    ) -> requests.Response:
        return super().send(
            request,
            stream=stream,
            # types-requests types this as float, (float, float) or (float, None), but requests
            # takes any (connect, read) pair, None meaning no limit on that phase.
            timeout=self.timeout if timeout is None else timeout,  # type: ignore[arg-type]
            verify=verify,
            cert=cert,
            proxies=proxies,
        )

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
    """A ``requests.Session`` that keeps its ``verify`` setting and closes itself when dropped."""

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
    ) -> RetrySession:
        """A new session whose GETs are retried up to ``retries`` times.

        The waits between attempts are 0, 2, 4... times ``backoff_factor`` seconds;
        ``timeout`` applies to every request that does not pass its own;
        ``verify_ssl`` false turns certificate checks off.
        """
        retry = Retry(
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
        adapter = TimeoutHTTPAdapter(timeout, max_retries=retry)
        session = RetrySession()
        session.verify = bool(verify_ssl)
        session.mount("https://", adapter)
        session.mount("http://", adapter)
        return session
