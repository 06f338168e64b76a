"""Tests for the deployment environment and the HTTP clients that token authentication uses.

The clients talk to a real key server on 127.0.0.1 (HTTP, and HTTPS with a test
certificate authority), which counts the requests it receives and can be told to
answer with an error status or slowly.
"""

from __future__ import annotations

import asyncio
import contextlib
import gc
import os
import socket
import threading
import time
import warnings
from collections.abc import Callable, Iterator
from typing import Any

import aiohttp
import pytest
import requests
import trustme
from urllib3.exceptions import ReadTimeoutError

from zemko_trelm_utils.joblib.utils import environment, rest_async_util, rest_util
from zemko_trelm_utils.joblib.utils.environment import Environment
from zemko_trelm_utils.joblib.utils.rest_async_util import RestAsyncUtil
from zemko_trelm_utils.joblib.utils.rest_util import RestUtil
from zemko_trelm_utils.testing.key_server import KeyServer

JWKS = {"keys": [{"kid": "k1", "kty": "RSA", "alg": "RS256", "n": "sXch", "e": "AQAB"}]}
PEM = "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----\n"

# Variables of the environment that would otherwise change where requests connects
# or which certificates it trusts.
FOREIGN_VARIABLES = (
    "REQUESTS_CA_BUNDLE",
    "CURL_CA_BUNDLE",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "ALL_PROXY",
    "http_proxy",
    "https_proxy",
    "all_proxy",
)
DEPLOYMENT_VARIABLES = (
    environment.DEPLOYMENT_VARIABLE,
    environment.ZPX_IAM_PUBLIC_KEYS_URL_VARIABLE,
    environment.CLOUD_IAM_PUBLIC_KEYS_URL_VARIABLE,
    environment.HTTP_DEADLINE_VARIABLE,
    environment.HTTP_MAX_BODY_VARIABLE,
)


# ---- fixtures -----------------------------------------------------------------------


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    for name in FOREIGN_VARIABLES + DEPLOYMENT_VARIABLES:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="module")
def ca() -> trustme.CA:
    return trustme.CA()


@pytest.fixture(scope="module")
def bundles(ca: trustme.CA) -> Iterator[dict[str, str]]:
    """PEM files of the authority that issued the HTTPS server's certificate and of another one."""
    with ca.cert_pem.tempfile() as issuer, trustme.CA().cert_pem.tempfile() as other:
        yield {"issuer": issuer, "other": other}


@pytest.fixture(scope="module")
def running_http_server() -> Iterator[KeyServer]:
    with KeyServer(jwks=JWKS, pem=PEM) as server:
        yield server


@pytest.fixture(scope="module")
def running_https_server(ca: trustme.CA) -> Iterator[KeyServer]:
    with KeyServer(jwks=JWKS, pem=PEM, tls=ca) as server:
        yield server


@pytest.fixture
def server(running_http_server: KeyServer) -> KeyServer:
    running_http_server.reset()
    return running_http_server


@pytest.fixture
def https_server(running_https_server: KeyServer) -> KeyServer:
    running_https_server.reset()
    return running_https_server


def connections_to(server: KeyServer) -> int:
    """Sockets of this process connected to ``server`` (its own accepted sockets not counted)."""
    port = int(server.base_url.rsplit(":", 1)[1])
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if not os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                continue
            probe = socket.socket(fileno=os.dup(int(fd)))
        except OSError:
            continue
        with probe:
            try:
                peer = probe.getpeername()
            except OSError:
                continue
            if isinstance(peer, tuple) and peer[1] == port:
                count += 1
    return count


def resource_warnings(caught: list[warnings.WarningMessage]) -> list[str]:
    return [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)]


# ---- environment --------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, False),
        ("", False),
        ("  ", False),
        ("cloud", False),
        ("CLOUD", False),
        ("zpx", True),
        ("ZPX", True),
        (" Zpx\n", True),
    ],
)
def test_is_zpx(monkeypatch: pytest.MonkeyPatch, value: str | None, expected: bool) -> None:
    if value is not None:
        monkeypatch.setenv("ZTU_DEPLOYMENT", value)
    assert Environment.is_zpx() is expected


@pytest.mark.parametrize("value", ["on-prem", "zpx1", "cloud zpx"])
def test_is_zpx_refuses_an_unknown_deployment(monkeypatch: pytest.MonkeyPatch, value: str) -> None:
    monkeypatch.setenv("ZTU_DEPLOYMENT", value)
    with pytest.raises(ValueError, match="ZTU_DEPLOYMENT"):
        Environment.is_zpx()


@pytest.mark.parametrize(
    "value, shown",
    [
        ("on-prem", "'on-prem'"),
        # The message shows the value as it was compared: stripped and in lower case.
        (" On-Prem\n", "'on-prem'"),
        ("ZPX-1", "'zpx-1'"),
        ("zpx,cloud", "'zpx,cloud'"),
    ],
)
def test_unknown_deployment_message_names_both_choices_and_the_value(
    monkeypatch: pytest.MonkeyPatch, value: str, shown: str
) -> None:
    monkeypatch.setenv("ZTU_DEPLOYMENT", value)
    with pytest.raises(ValueError) as raised:
        Environment.is_zpx()
    assert str(raised.value) == f"ZTU_DEPLOYMENT must be 'zpx' or 'cloud', not {shown}"


@pytest.mark.parametrize(
    "getter, variable",
    [
        (Environment.get_zpx_iam_public_keys_url, "ZTU_ZPX_IAM_PUBLIC_KEYS_URL"),
        (Environment.get_cloud_iam_public_keys_url, "ZTU_CLOUD_IAM_PUBLIC_KEYS_URL"),
    ],
)
@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "default"),
        ("", "default"),
        (" \t", "default"),
        ("https://keys.test/v1/keys", "https://keys.test/v1/keys"),
        (" http://127.0.0.1:8080/pem\n", "http://127.0.0.1:8080/pem"),
    ],
)
def test_public_keys_urls(
    monkeypatch: pytest.MonkeyPatch,
    getter: Callable[[], str],
    variable: str,
    value: str | None,
    expected: str,
) -> None:
    if value is not None:
        monkeypatch.setenv(variable, value)
    url = getter()
    if expected == "default":
        assert url.startswith("https://") and len(url) > len("https://")
    else:
        assert url == expected


def test_the_two_default_urls_differ() -> None:
    assert Environment.get_zpx_iam_public_keys_url() != Environment.get_cloud_iam_public_keys_url()


@pytest.mark.parametrize(
    "getter, variable, value, expected",
    [
        (Environment.get_http_deadline, "ZTU_HTTP_DEADLINE_SECONDS", None, 5.0),
        (Environment.get_http_deadline, "ZTU_HTTP_DEADLINE_SECONDS", " ", 5.0),
        (Environment.get_http_deadline, "ZTU_HTTP_DEADLINE_SECONDS", "2", 2.0),
        (Environment.get_http_deadline, "ZTU_HTTP_DEADLINE_SECONDS", " 0.25\n", 0.25),
        (Environment.get_http_deadline, "ZTU_HTTP_DEADLINE_SECONDS", "1e-3", 0.001),
        (Environment.get_http_max_body, "ZTU_HTTP_MAX_BODY_BYTES", None, 1048576),
        (Environment.get_http_max_body, "ZTU_HTTP_MAX_BODY_BYTES", "", 1048576),
        (Environment.get_http_max_body, "ZTU_HTTP_MAX_BODY_BYTES", " 4096 ", 4096),
        (Environment.get_http_max_body, "ZTU_HTTP_MAX_BODY_BYTES", "1", 1),
    ],
)
def test_http_limits(
    monkeypatch: pytest.MonkeyPatch, getter: Callable[[], float], variable: str, value: str | None, expected: float
) -> None:
    if value is not None:
        monkeypatch.setenv(variable, value)
    assert getter() == expected


@pytest.mark.parametrize(
    "variable, value, message",
    [
        ("ZTU_HTTP_DEADLINE_SECONDS", "0", "ZTU_HTTP_DEADLINE_SECONDS must be a positive number of seconds, not '0'"),
        ("ZTU_HTTP_DEADLINE_SECONDS", "-1", "ZTU_HTTP_DEADLINE_SECONDS must be a positive number of seconds, not '-1'"),
        ("ZTU_HTTP_DEADLINE_SECONDS", "5s", "ZTU_HTTP_DEADLINE_SECONDS must be a positive number of seconds, not '5s'"),
        (
            "ZTU_HTTP_DEADLINE_SECONDS",
            "inf",
            "ZTU_HTTP_DEADLINE_SECONDS must be a positive number of seconds, not 'inf'",
        ),
        (
            "ZTU_HTTP_DEADLINE_SECONDS",
            "nan",
            "ZTU_HTTP_DEADLINE_SECONDS must be a positive number of seconds, not 'nan'",
        ),
        ("ZTU_HTTP_MAX_BODY_BYTES", "0", "ZTU_HTTP_MAX_BODY_BYTES must be a positive whole number of bytes, not '0'"),
        (
            "ZTU_HTTP_MAX_BODY_BYTES",
            "1.5",
            "ZTU_HTTP_MAX_BODY_BYTES must be a positive whole number of bytes, not '1.5'",
        ),
        (
            "ZTU_HTTP_MAX_BODY_BYTES",
            "1MB",
            "ZTU_HTTP_MAX_BODY_BYTES must be a positive whole number of bytes, not '1MB'",
        ),
    ],
)
@pytest.mark.asyncio
async def test_bad_http_limits_stop_both_clients_being_built(
    monkeypatch: pytest.MonkeyPatch, variable: str, value: str, message: str
) -> None:
    monkeypatch.setenv(variable, value)
    with pytest.raises(ValueError) as raised:
        RestUtil.request_with_retry()
    assert str(raised.value) == message
    with pytest.raises(ValueError) as raised:
        RestAsyncUtil.get_retry_client()
    assert str(raised.value) == message


# ---- synchronous client ---------------------------------------------------------------


def test_sync_get_as_the_authenticator_calls_it(server: KeyServer) -> None:
    keys = RestUtil.request_with_retry(verify_ssl=True).get(server.jwks_url)
    pem = RestUtil.request_with_retry(verify_ssl=False).get(server.pem_url)
    assert keys.ok and keys.json() == JWKS
    assert pem.ok and pem.content.decode("utf-8") == PEM
    assert server.hits() == 2


# Three attempts in all: retries=2 for the synchronous client, attempts=3 for the
# asynchronous one.
RETRY_CASES = [
    # method, error status, how many requests get it (None: all), final status, requests made
    pytest.param("GET", 503, 2, 200, 3, id="503-twice-then-ok"),
    pytest.param("GET", 429, 1, 200, 2, id="429"),
    pytest.param("GET", 500, 1, 200, 2, id="500"),
    pytest.param("GET", 502, 1, 200, 2, id="502"),
    pytest.param("GET", 504, 1, 200, 2, id="504"),
    pytest.param("GET", 503, None, 503, 3, id="gives-up-with-the-last-answer"),
    pytest.param("GET", 404, 1, 404, 1, id="404-not-retried"),
    pytest.param("GET", 501, 1, 501, 1, id="501-not-retried"),
    pytest.param("POST", 503, 1, 503, 1, id="post-not-retried"),
]


@pytest.mark.parametrize("method, status, times, final_status, requests_made", RETRY_CASES)
def test_sync_retries(
    server: KeyServer, method: str, status: int, times: int | None, final_status: int, requests_made: int
) -> None:
    server.fail(status, times=times)
    session = RestUtil.request_with_retry(retries=2, backoff_factor=0.01)
    response = session.request(method, server.jwks_url)
    assert (response.status_code, response.ok, server.hits()) == (final_status, final_status == 200, requests_made)


def test_sync_retries_a_refused_connection() -> None:
    with socket.socket() as placeholder:
        placeholder.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{placeholder.getsockname()[1]}/keys"
    session = RestUtil.request_with_retry(retries=3, backoff_factor=0.1)
    start = time.monotonic()
    with pytest.raises(requests.ConnectionError):
        session.get(url)
    # Waits of 0, 0.2 and 0.4 seconds between the four attempts.
    assert time.monotonic() - start >= 0.6


@pytest.mark.parametrize(
    "session_timeout, request_timeout",
    [
        pytest.param(0.3, None, id="session-default"),
        pytest.param(30.0, 0.3, id="request-own"),
    ],
)
def test_sync_timeout(server: KeyServer, session_timeout: float, request_timeout: float | None) -> None:
    server.slow(3.0)
    session = RestUtil.request_with_retry(retries=1, backoff_factor=0.01, timeout=session_timeout)
    start = time.monotonic()
    # Read time-outs are retried, so the last one arrives inside urllib3's
    # MaxRetryError, which requests turns into ConnectionError, not ReadTimeout.
    with pytest.raises(requests.ConnectionError) as raised:
        session.get(server.jwks_url, timeout=request_timeout)
    assert isinstance(raised.value.args[0].reason, ReadTimeoutError)
    assert server.hits() == 2
    assert time.monotonic() - start < 2.0


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
@pytest.mark.parametrize(
    "verify_ssl, bundle, accepted",
    [
        (True, None, False),
        (True, "issuer", True),
        (True, "other", False),
        (False, None, True),
        # requests on its own would let the bundle switch the checks back on.
        (False, "other", True),
        (False, "issuer", True),
    ],
)
def test_sync_certificate_checks(
    monkeypatch: pytest.MonkeyPatch,
    https_server: KeyServer,
    bundles: dict[str, str],
    verify_ssl: bool,
    bundle: str | None,
    accepted: bool,
) -> None:
    if bundle is not None:
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", bundles[bundle])
    session = RestUtil.request_with_retry(verify_ssl=verify_ssl)
    if accepted:
        assert session.get(https_server.jwks_url).json() == JWKS
    else:
        with pytest.raises(requests.exceptions.SSLError):
            session.get(https_server.jwks_url)
        assert https_server.hits() == 0


def test_dropped_sessions_close_their_connections(server: KeyServer) -> None:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # Each response keeps its connection pool alive; the sockets must close
        # with the dropped session all the same.
        kept = [RestUtil.request_with_retry().get(server.jwks_url) for _ in range(300)]
        assert connections_to(server) == 0
        del kept
        gc.collect()
    assert resource_warnings(caught) == []
    assert server.hits() == 300


# ---- asynchronous client --------------------------------------------------------------


@pytest.mark.asyncio
async def test_async_client_with_its_own_session(server: KeyServer, caplog: pytest.LogCaptureFixture) -> None:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        client = RestAsyncUtil.get_retry_client(client_session=None)
        keys = await client.get(server.jwks_url)
        keys.raise_for_status()
        pem = await client.get(server.pem_url, ssl=False)
        pem.raise_for_status()
        assert (await keys.json(), await pem.text()) == (JWKS, PEM)
        await client.close()
        del client, keys, pem
        gc.collect()
    assert resource_warnings(caught) == []
    assert "not closed" not in caplog.text
    assert server.hits() == 2


@pytest.mark.asyncio
async def test_async_client_on_the_callers_session(server: KeyServer) -> None:
    async with aiohttp.ClientSession() as session:
        client = RestAsyncUtil.get_retry_client(client_session=session)
        response = await client.get(server.jwks_url)
        response.raise_for_status()
        assert await response.json() == JWKS
        await client.close()
        assert not session.closed
        async with session.get(server.pem_url) as again:
            assert await again.text() == PEM
    assert server.hits() == 2


@pytest.mark.asyncio
@pytest.mark.parametrize("method, status, times, final_status, requests_made", RETRY_CASES)
async def test_async_retries(
    server: KeyServer, method: str, status: int, times: int | None, final_status: int, requests_made: int
) -> None:
    server.fail(status, times=times)
    client = RestAsyncUtil.get_retry_client(attempts=3, start_timeout=0.001)
    try:
        response = await client.request(method, server.jwks_url)
        assert (response.status, server.hits()) == (final_status, requests_made)
        if final_status >= 400:
            with pytest.raises(aiohttp.ClientResponseError):
                response.raise_for_status()
    finally:
        await client.close()


@pytest.mark.asyncio
async def test_async_retries_a_refused_connection() -> None:
    with socket.socket() as placeholder:
        placeholder.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{placeholder.getsockname()[1]}/keys"
    client = RestAsyncUtil.get_retry_client(attempts=3, start_timeout=0.1)
    start = time.monotonic()
    try:
        with pytest.raises(aiohttp.ClientConnectionError):
            await client.get(url)
    finally:
        await client.close()
    # Waits of 0.2 and 0.4 seconds between the three attempts.
    assert time.monotonic() - start >= 0.6


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "callers_session, client_timeout, request_timeout",
    [
        pytest.param(False, 0.3, None, id="own-session"),
        pytest.param(True, 0.3, None, id="callers-session"),
        pytest.param(True, 30.0, 0.3, id="request-own"),
    ],
)
async def test_async_timeout(
    server: KeyServer, callers_session: bool, client_timeout: float, request_timeout: float | None
) -> None:
    server.slow(3.0)
    # A caller's session left at aiohttp's default allows five minutes.
    session = aiohttp.ClientSession() if callers_session else None
    client = RestAsyncUtil.get_retry_client(
        client_session=session, attempts=2, start_timeout=0.001, timeout=client_timeout
    )
    extra: dict[str, Any] = {}
    if request_timeout is not None:
        extra["timeout"] = aiohttp.ClientTimeout(total=request_timeout)
    start = time.monotonic()
    try:
        with pytest.raises(TimeoutError):
            await client.get(server.jwks_url, **extra)
    finally:
        await client.close()
        if session is not None:
            await session.close()
    assert server.hits() == 2
    assert time.monotonic() - start < 2.0


@pytest.mark.asyncio
async def test_async_certificate_checks(https_server: KeyServer) -> None:
    client = RestAsyncUtil.get_retry_client(start_timeout=0.001)
    try:
        response = await client.get(https_server.jwks_url, ssl=False)
        response.raise_for_status()
        assert await response.json() == JWKS
        with pytest.raises(aiohttp.ClientConnectorCertificateError):
            await client.get(https_server.jwks_url)
    finally:
        await client.close()
    assert https_server.hits() == 1


# ---- deadlines and body caps ----------------------------------------------------------

# The deadline of every call below, set through the environment as a deployment sets it.
DEADLINE = 1.0
# What a loaded machine may add to it: the timer's thread, a turn of the event loop, closing sockets.
SLACK = 0.5

# A misbehaving server, and what stops a call to it: the deadline or the body cap (1 MiB).
BAD_SERVERS = [
    # A byte every 0.1 s without end: every read gets a byte long before its time-out.
    pytest.param(lambda s: s.stream(b" ", 0.1), "deadline", id="trickle"),
    pytest.param(lambda s: s.slow(60), "deadline", id="hang"),
    pytest.param(lambda s: s.stream(bytes(64 * 1024), 0), "cap", id="endless-body"),
    pytest.param(lambda s: s.bad_body(bytes(2 << 20)), "cap", id="huge-body"),
    pytest.param(lambda s: s.stream(bytes(64 * 1024), 0, count=32), "cap", id="huge-body-without-length"),
]
SYNC_ERRORS: dict[str, type[requests.RequestException]] = {
    "deadline": rest_util.DeadlineExceeded,
    "cap": rest_util.ResponseTooLarge,
}
ASYNC_ERRORS: dict[str, type[aiohttp.ClientError]] = {
    "deadline": rest_async_util.DeadlineExceeded,
    "cap": rest_async_util.ResponseTooLarge,
}


def leaks_fail[T](test: T) -> T:
    """A socket left open, or an aiohttp session left unclosed, warns when it is collected; in
    ``test`` that fails (a warning in a finaliser reaches pytest as an unraisable exception)."""
    test = pytest.mark.filterwarnings("error::ResourceWarning")(test)
    return pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")(test)


@pytest.fixture
def short_deadline(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ZTU_HTTP_DEADLINE_SECONDS", str(DEADLINE))


def sync_failure(url: str) -> tuple[type[BaseException], float]:
    """GETs ``url`` as the authenticator does: the type of the error and the seconds the call took.

    Only the type leaves: the error's traceback would keep the session alive past the leak checks.
    """
    start = time.monotonic()
    try:
        RestUtil.request_with_retry(verify_ssl=False).get(url)
    except requests.RequestException as error:
        return type(error), time.monotonic() - start
    pytest.fail(f"{url} answered")


async def async_failure(url: str, session: aiohttp.ClientSession | None) -> tuple[type[BaseException], float]:
    """The asynchronous twin of ``sync_failure``, on the caller's ``session`` when given."""
    client = RestAsyncUtil.get_retry_client(client_session=session)
    start = time.monotonic()
    try:
        response = await client.get(url, ssl=False)
        await response.text()
    except aiohttp.ClientError as error:
        return type(error), time.monotonic() - start
    finally:
        await client.close()
    pytest.fail(f"{url} answered")


# Every bad server over HTTP; over TLS those that hold the call, whose socket is shut down under
# its TLS layer, which must end the read in progress too.
SYNC_BAD_SERVERS = [pytest.param("server", *case.values, id=f"http-{case.id}") for case in BAD_SERVERS] + [
    pytest.param("https_server", *case.values, id=f"https-{case.id}")
    for case in BAD_SERVERS
    if case.values[1] == "deadline"
]


@pytest.mark.usefixtures("short_deadline")
@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
@pytest.mark.parametrize(("server_fixture", "setup", "limit"), SYNC_BAD_SERVERS)
@leaks_fail
def test_sync_bad_servers_fail_within_the_deadline(
    request: pytest.FixtureRequest, server_fixture: str, setup: Callable[[KeyServer], object], limit: str
) -> None:
    server: KeyServer = request.getfixturevalue(server_fixture)
    setup(server)
    kind, took = sync_failure(server.pem_url)
    gc.collect()
    assert (kind, server.hits()) == (SYNC_ERRORS[limit], 1)
    assert took < DEADLINE + SLACK
    assert connections_to(server) == 0


@pytest.mark.asyncio
@pytest.mark.usefixtures("short_deadline")
@pytest.mark.parametrize("callers_session", [False, True], ids=["own-session", "callers-session"])
@pytest.mark.parametrize("setup, limit", BAD_SERVERS)
@leaks_fail
async def test_async_bad_servers_fail_within_the_deadline(
    server: KeyServer,
    caplog: pytest.LogCaptureFixture,
    setup: Callable[[KeyServer], object],
    limit: str,
    callers_session: bool,
) -> None:
    setup(server)
    async with contextlib.AsyncExitStack() as stack:
        session = await stack.enter_async_context(aiohttp.ClientSession()) if callers_session else None
        kind, took = await async_failure(server.pem_url, session)
        # A transport closes its socket on the loop's next turn.
        await asyncio.sleep(0)
        # Nothing half read goes back to the caller's pool either.
        assert connections_to(server) == 0
    gc.collect()
    assert (kind, server.hits()) == (ASYNC_ERRORS[limit], 1)
    assert took < DEADLINE + SLACK
    assert "nclosed" not in caplog.text


# The body cap, set to 1000 bytes: a body as long as the cap is read whole, one byte more is
# refused, whether the server declares the length first or streams the body without one.
CAP_CASES = [
    pytest.param(lambda s, body: s.bad_body(body), 1000, True, id="declared-at-the-cap"),
    pytest.param(lambda s, body: s.bad_body(body), 1001, False, id="declared-over-the-cap"),
    pytest.param(lambda s, body: s.stream(body[:1], 0, count=len(body)), 1000, True, id="streamed-to-the-cap"),
    pytest.param(lambda s, body: s.stream(body[:1], 0, count=len(body)), 1001, False, id="streamed-over-the-cap"),
]


@pytest.mark.parametrize("serve, size, accepted", CAP_CASES)
def test_sync_body_cap(
    monkeypatch: pytest.MonkeyPatch,
    server: KeyServer,
    serve: Callable[[KeyServer, bytes], object],
    size: int,
    accepted: bool,
) -> None:
    monkeypatch.setenv("ZTU_HTTP_MAX_BODY_BYTES", "1000")
    serve(server, b"k" * size)
    session = RestUtil.request_with_retry()
    if accepted:
        response = session.get(server.pem_url)
        assert (response.content, response.text) == (b"k" * size, "k" * size)
    else:
        with pytest.raises(rest_util.ResponseTooLarge):
            session.get(server.pem_url)


@pytest.mark.asyncio
@pytest.mark.parametrize("serve, size, accepted", CAP_CASES)
async def test_async_body_cap(
    monkeypatch: pytest.MonkeyPatch,
    server: KeyServer,
    serve: Callable[[KeyServer, bytes], object],
    size: int,
    accepted: bool,
) -> None:
    monkeypatch.setenv("ZTU_HTTP_MAX_BODY_BYTES", "1000")
    serve(server, b"k" * size)
    client = RestAsyncUtil.get_retry_client()
    try:
        if accepted:
            response = await client.get(server.pem_url)
            assert (await response.read(), await response.text()) == (b"k" * size, "k" * size)
        else:
            with pytest.raises(rest_async_util.ResponseTooLarge):
                await client.get(server.pem_url)
    finally:
        await client.close()


@pytest.mark.asyncio
async def test_async_body_is_read_when_entered_too(server: KeyServer) -> None:
    client = RestAsyncUtil.get_retry_client(deadline=DEADLINE)
    try:
        async with client.get(server.jwks_url) as response:
            assert await response.json() == JWKS
        server.stream(b" ", 0.1)
        start = time.monotonic()
        with pytest.raises(rest_async_util.DeadlineExceeded):
            async with client.get(server.jwks_url):
                pytest.fail("entered before the body was read")
        assert time.monotonic() - start < DEADLINE + SLACK
    finally:
        await client.close()


# A server that answers 503 to everything, and a back-off whose next wait would pass the
# deadline: the client gives up at once with the last answer, as when its retries run out,
# having made more than one attempt and with time to spare.
def test_sync_retries_stop_when_the_next_wait_would_pass_the_deadline(server: KeyServer) -> None:
    server.fail(503)
    # Waits of 0, 0.5, then 1 s: the third attempt at 0.5 s is the last.
    session = RestUtil.request_with_retry(retries=10, backoff_factor=0.25, deadline=DEADLINE)
    start = time.monotonic()
    response = session.get(server.jwks_url)
    assert time.monotonic() - start < DEADLINE
    assert (response.status_code, server.hits()) == (503, 3)


@pytest.mark.asyncio
async def test_async_retries_stop_when_the_next_wait_would_pass_the_deadline(server: KeyServer) -> None:
    server.fail(503)
    # Waits of 0.5, then 1 s: the second attempt at 0.5 s is the last.
    client = RestAsyncUtil.get_retry_client(attempts=10, start_timeout=0.25, deadline=DEADLINE)
    start = time.monotonic()
    try:
        response = await client.get(server.jwks_url)
    finally:
        await client.close()
    assert time.monotonic() - start < DEADLINE
    assert (response.status, server.hits()) == (503, 2)


@contextlib.contextmanager
def close_delimited_trickle() -> Iterator[str]:
    """A server on 127.0.0.1 whose answer has neither a length nor chunks, so that its body ends
    where the connection does, and which sends that body a byte every 0.1 s until the client
    goes; yields its URL."""
    listener = socket.create_server(("127.0.0.1", 0))
    stop = threading.Event()

    def serve() -> None:
        with contextlib.suppress(OSError):
            connection, _ = listener.accept()
            with connection:
                connection.recv(65536)
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n")
                while not stop.wait(0.1):
                    connection.sendall(b" ")

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}/pem"
    finally:
        stop.set()
        listener.close()
        thread.join(timeout=10)


@pytest.mark.usefixtures("short_deadline")
@leaks_fail
def test_sync_body_cut_at_the_deadline_is_not_taken_for_the_whole() -> None:
    # Shutting the socket down at the deadline ends such a body as its server closing would.
    with close_delimited_trickle() as url:
        kind, took = sync_failure(url)
    assert kind is rest_util.DeadlineExceeded
    assert took < DEADLINE + SLACK


@pytest.mark.asyncio
@pytest.mark.usefixtures("short_deadline")
@leaks_fail
async def test_async_body_without_length_fails_at_the_deadline() -> None:
    with close_delimited_trickle() as url:
        kind, took = await async_failure(url, None)
    assert kind is rest_async_util.DeadlineExceeded
    assert took < DEADLINE + SLACK
