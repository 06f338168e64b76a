"""Asynchronous HTTP client for short GETs such as key fetches: retries and a default time-out.

``RestAsyncUtil.get_retry_client(client_session=...)`` returns an aiohttp-retry
``RetryClient`` that

- retries a GET after a connection error or a time-out and on the statuses 429,
  500, 502, 503 and 504, with a short exponential back-off; when the attempts run
  out on a status, the last response is returned and ``raise_for_status()`` tells;
- gives every request a time-out unless the request names its own, also when it
  runs on the caller's session;
- owns a session of its own when given none, which ``await client.close()``
  closes; built on the caller's session, it leaves that session to the caller and
  ``close()`` does nothing.
"""

from __future__ import annotations

import dataclasses
from typing import Final

from aiohttp import ClientConnectionError, ClientSession, ClientTimeout
from aiohttp_retry import ExponentialRetry, RequestParams, RetryClient, RetryOptionsBase

# The return type of RetryClient's request methods, an awaitable and async context manager.
from aiohttp_retry.client import _RequestContext

RETRY_STATUSES: Final = frozenset({429, 500, 502, 503, 504})
RETRY_METHODS: Final = frozenset({"GET"})
# A request that runs out of time raises TimeoutError. Certificate failures are
# ClientConnectionError too, and aiohttp-retry cannot leave out a subclass, so
# they are retried as well.
RETRY_EXCEPTIONS: Final = frozenset({ClientConnectionError, TimeoutError})
DEFAULT_ATTEMPTS: Final = 3
DEFAULT_START_TIMEOUT: Final = 0.1
DEFAULT_TIMEOUT: Final = 10.0


class TimeoutRetryClient(RetryClient):
    """A ``RetryClient`` that gives every request a default time-out and closes only its own session."""

    def __init__(
        self,
        client_session: ClientSession | None,
        retry_options: RetryOptionsBase,
        timeout: ClientTimeout,
    ) -> None:
        self._owns_session = client_session is None
        self._timeout = timeout
        if client_session is None:
            super().__init__(retry_options=retry_options, timeout=timeout)
        else:
            super().__init__(client_session=client_session, retry_options=retry_options)

    async def close(self) -> None:
        """Close the session this client created; a session the caller passed in stays open."""
        if self._owns_session:
            await super().close()

    def _make_requests(
        self,
        params_list: list[RequestParams],
        retry_options: RetryOptionsBase | None = None,
        raise_for_status: bool | None = None,
    ) -> _RequestContext:
        # Every request method of RetryClient (checked on aiohttp-retry 2.9) ends
        # here, the one place to add the time-out to each attempt's arguments.
        timed = [
            params
            if params.kwargs is not None and "timeout" in params.kwargs
            else dataclasses.replace(params, kwargs={"timeout": self._timeout, **(params.kwargs or {})})
            for params in params_list
        ]
        return super()._make_requests(timed, retry_options, raise_for_status)


class RestAsyncUtil:
    """Factory of asynchronous HTTP clients; called on the class itself, within a running event loop."""

    @staticmethod
    def get_retry_client(
        client_session: ClientSession | None = None,
        *,
        attempts: int = DEFAULT_ATTEMPTS,
        start_timeout: float = DEFAULT_START_TIMEOUT,
        timeout: float = DEFAULT_TIMEOUT,
    ) -> TimeoutRetryClient:
        """A client making up to ``attempts`` attempts per GET, on ``client_session`` when given.

        The waits between attempts are ``start_timeout`` times 2, 4, 8... seconds;
        ``timeout`` is the total seconds allowed for each attempt that names none.
        """
        retry_options = ExponentialRetry(
            attempts=attempts,
            start_timeout=start_timeout,
            statuses=set(RETRY_STATUSES),
            exceptions=set(RETRY_EXCEPTIONS),
            methods=set(RETRY_METHODS),
            retry_all_server_errors=False,
        )
        return TimeoutRetryClient(client_session, retry_options, ClientTimeout(total=timeout))
