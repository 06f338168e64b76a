"""Tests for the deployment environment and the HTTP clients that token authentication uses.

The clients talk to a real key server on 127.0.0.1 (HTTP, and HTTPS with a test
certificate authority), which counts the requests it receives and can be told to
answer with an error status or slowly.
"""

from __future__ import annotations

import gc
import os
import socket
import time
import warnings
from collections.abc import Callable, Iterator
from typing import Any

import aiohttp
import pytest
import requests
import trustme
from examples.key_server import KeyServer
from urllib3.exceptions import ReadTimeoutError

from zemko_trelm_utils.joblib.utils import environment
from zemko_trelm_utils.joblib.utils.environment import Environment
from zemko_trelm_utils.joblib.utils.rest_async_util import RestAsyncUtil
from zemko_trelm_utils.joblib.utils.rest_util import RestUtil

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
