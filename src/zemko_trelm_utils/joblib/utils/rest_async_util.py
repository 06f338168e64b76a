"""Asynchronous HTTP client for short GETs such as key fetches: retries, a deadline and a body cap.

``RestAsyncUtil.get_retry_client(client_session=...)`` returns an aiohttp-retry
``RetryClient`` that

- retries a GET after a connection error or a time-out and on the statuses 429,
  500, 502, 503 and 504, with a short exponential back-off; when the attempts run
  out on a status, or the deadline leaves no time to wait for another attempt, the
  last response is returned and ``raise_for_status()`` tells;
- gives every request a time-out unless the request names its own, also when it
  runs on the caller's session;
- ends every call within its deadline (``ZTU_HTTP_DEADLINE_SECONDS``, 5 s by
  default): every attempt, the waits between them and the body; a call that runs
  out raises ``DeadlineExceeded``;
- reads the body before the response is handed over, so ``read()``, ``text()`` and
  ``json()`` wait for nothing, and refuses one larger than its cap
  (``ZTU_HTTP_MAX_BODY_BYTES``, 1 MiB by default) with ``ResponseTooLarge``;
- owns a session of its own when given none, which ``await client.close()``
  closes; built on the caller's session, it leaves that session to the caller and
  ``close()`` does nothing.

Both errors are ``aiohttp.ClientError``\\ s, like the other failures of a call, and
``DeadlineExceeded`` is a ``TimeoutError`` as well, as aiohttp's own time-outs are.
"""

from __future__ import annotations

import asyncio
import dataclasses
from typing import Any, Final

from aiohttp import (
    ClientConnectionError,
    ClientPayloadError,
    ClientResponse,
    ClientSession,
    ClientTimeout,
    ServerTimeoutError,
)
from aiohttp_retry import ExponentialRetry, RequestParams, RetryClient, RetryOptionsBase

# The return type of RetryClient's request methods, an awaitable and async context manager.
from aiohttp_retry.client import _RequestContext

from zemko_trelm_utils.joblib.utils.environment import Environment

RETRY_STATUSES: Final = frozenset({429, 500, 502, 503, 504})
RETRY_METHODS: Final = frozenset({"GET"})
# A request that runs out of time raises TimeoutError. Certificate failures are
# ClientConnectionError too, and aiohttp-retry cannot leave out a subclass, so
# they are retried as well.
RETRY_EXCEPTIONS: Final = frozenset({ClientConnectionError, TimeoutError})
DEFAULT_ATTEMPTS: Final = 3
DEFAULT_START_TIMEOUT: Final = 0.1
DEFAULT_TIMEOUT: Final = 10.0


class DeadlineExceeded(ServerTimeoutError):
    """A call, its attempts and its body together, did not end within the client's deadline.

    A ``TimeoutError`` and an ``aiohttp.ClientConnectionError``, as aiohttp's own read
    time-out is; the ``TimeoutError`` of the deadline is its ``__cause__``.
    """


class ResponseTooLarge(ClientPayloadError):
    """A response body, as declared or as read, is larger than the client's cap."""


async def _read_body(response: ClientResponse, max_body: int) -> None:
    """Read the body of ``response`` into it, refusing one larger than ``max_body`` bytes."""
    try:
        declared = response.content_length
        if declared is not None and declared > max_body:
            raise ResponseTooLarge(f"the body of {response.url} is {declared} bytes, more than the {max_body} allowed")
        body = bytearray()
        async for chunk in response.content.iter_any():
            body += chunk
            if len(body) > max_body:
                raise ResponseTooLarge(f"the body of {response.url} is more than the {max_body} bytes allowed")
    except BaseException:
        # Half read, the connection cannot be reused: closing the response closes it.
        response.close()
        raise
    # Where read() keeps the body it has read (checked on aiohttp 3.14): text() and json()
    # take it from there instead of reading the stream, which is now at its end.
    response._body = bytes(body)


class BoundedRequest(_RequestContext):
    """What the client's request methods return: awaited, or entered with ``async with``, it
    gives the response with its body read, the attempts and the body within the deadline."""

    def __init__(self, *args: Any, deadline: float, max_body: int, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._deadline = deadline
        self._max_body = max_body
        self._ends: asyncio.Timeout | None = None

    async def _is_skip_retry(self, current_attempt: int, response: ClientResponse) -> bool:
        if await super()._is_skip_retry(current_attempt, response):
            return True
        # No time left to wait and try again: give up now with this answer, as when the
        # attempts run out, rather than at the deadline with none.
        wait = self._retry_options.get_timeout(attempt=current_attempt, response=response)
        ends = None if self._ends is None else self._ends.when()
        return ends is not None and asyncio.get_running_loop().time() + wait >= ends

    async def _do_request(self) -> ClientResponse:
        # Awaiting the context and entering it both end here (checked on aiohttp-retry 2.9).
        deadline = self._ends = asyncio.timeout(self._deadline)
        try:
            async with deadline:
                response = await super()._do_request()
                await _read_body(response, self._max_body)
                return response
        except TimeoutError as error:
            # An attempt's own time-out, once the retries are spent, is not the deadline's.
            if not deadline.expired():
                raise
            params = self._params_list[0]
            raise DeadlineExceeded(f"{params.method} {params.url} did not end within {self._deadline:g} s") from error


class TimeoutRetryClient(RetryClient):
    """A ``RetryClient`` that gives every request a default time-out, ends every call within
    ``deadline`` seconds, reads at most ``max_body`` bytes of body and closes only its own session."""

    def __init__(
        self,
        client_session: ClientSession | None,
        retry_options: RetryOptionsBase,
        timeout: ClientTimeout,
        deadline: float,
        max_body: int,
    ) -> None:
        self._owns_session = client_session is None
        self._timeout = timeout
        self._deadline = deadline
        self._max_body = max_body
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
    ) -> BoundedRequest:
        # Every request method of RetryClient (checked on aiohttp-retry 2.9) ends
        # here, the one place to add the time-out to each attempt's arguments and
        # the deadline and the body cap to the call.
        timed = [
            params
            if params.kwargs is not None and "timeout" in params.kwargs
            else dataclasses.replace(params, kwargs={"timeout": self._timeout, **(params.kwargs or {})})
            for params in params_list
        ]
        # As RetryClient._make_requests builds its context, with the deadline and the cap added.
        return BoundedRequest(
            request_func=self._client.request,
            params_list=timed,
            logger=self._logger,
            retry_options=self._retry_options if retry_options is None else retry_options,
            raise_for_status=self._raise_for_status if raise_for_status is None else raise_for_status,
            deadline=self._deadline,
            max_body=self._max_body,
        )


class RestAsyncUtil:
    """Factory of asynchronous HTTP clients; called on the class itself, within a running event loop."""

    @staticmethod
    def get_retry_client(
        client_session: ClientSession | None = None,
        *,
        attempts: int = DEFAULT_ATTEMPTS,
        start_timeout: float = DEFAULT_START_TIMEOUT,
        timeout: float = DEFAULT_TIMEOUT,
        deadline: float | None = None,
        max_body: int | None = None,
    ) -> TimeoutRetryClient:
        """A client making up to ``attempts`` attempts per GET, on ``client_session`` when given.

        The waits between attempts are ``start_timeout`` times 2, 4, 8... seconds;
        ``timeout`` is the total seconds allowed for each attempt that names none; each
        call ends within ``deadline`` seconds and reads at most ``max_body`` bytes of body
        (None: ``ZTU_HTTP_DEADLINE_SECONDS`` and ``ZTU_HTTP_MAX_BODY_BYTES``, read now).
        """
        deadline, max_body = Environment.http_limits(deadline, max_body)
        retry_options = ExponentialRetry(
            attempts=attempts,
            start_timeout=start_timeout,
            statuses=set(RETRY_STATUSES),
            exceptions=set(RETRY_EXCEPTIONS),
            methods=set(RETRY_METHODS),
            retry_all_server_errors=False,
        )
        return TimeoutRetryClient(client_session, retry_options, ClientTimeout(total=timeout), deadline, max_body)
