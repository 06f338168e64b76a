"""Tests for the token authentication module: token extraction, key retrieval
and caching, cloud and on-premises (ZPX) validation, dispatch, coroutines,
concurrency and leaks.

Everything runs against real parts: a local key server (``zemko_trelm_utils.testing``)
publishing a JSON Web Key set and a PEM key over HTTP or HTTPS, real RSA and EC
keys and tokens (``zemko_trelm_utils.testing``), a credentials file in a temporary
folder, and the deployment chosen through the environment variables read by
the environment component. The module looks its names up when a function
runs, so tests rebind ``QARO_SERVICE_CREDENTIALS_PATH`` or ``RestAsyncUtil`` on
the module itself.

The tests that take the ``auth`` fixture run against the native module and its
plain-Python twin; the fixtures that rebind a module's names rebind them in
both. The leak checks are the native module's alone.
"""

from __future__ import annotations

import asyncio
import collections.abc
import contextlib
import gc
import inspect
import json
import locale
import logging
import re
import ssl
import threading
import time
import types
import typing
import warnings
from collections.abc import Awaitable, Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from types import ModuleType
from typing import Any

import aiofiles
import aiohttp
import async_lru
import cachetools
import jwt
import pytest
import requests
import trustme
from jwt.api_jwk import PyJWK

from leakcheck import assert_no_leaks
from modules import BY_NAME
from zemko_trelm_utils.common.security import authenticator as native
from zemko_trelm_utils.joblib.utils import constants, environment, rest_async_util, rest_util
from zemko_trelm_utils.testing.key_server import JWKS_PATH, PEM_PATH, KeyServer
from zemko_trelm_utils.testing.tokens import (
    Identity,
    ec_identity,
    forge,
    hmac_token,
    jwk_set,
    rsa_identity,
    tamper,
    user_claims,
)

IMPLEMENTATIONS = BY_NAME["authenticator"].both()

pytestmark = pytest.mark.filterwarnings("ignore::async_lru.AlruCacheLoopResetWarning")

INVALID = "The IAM token is invalid."
EXPIRED = "The IAM Token expired."
FETCH_FAILED = "Failed while getting IAM public keys."
BAD_URL = "The IAM public keys url is invalid."
BAD_SERVICE_TOKEN = "The service access token is invalid."
BAD_SIGNATURE = "Signature verification failed"
SERVICE_TOKEN = "qaro-5e3c1f0a-service-credential"
HMAC_SECRET = "a shared secret of at least thirty-two bytes"

SERVICE_CLAIMS = {
    "name": "internal-service",
    "email": "internal-service",
    "sub": "internal-service",
    "sub_type": constants.SERVICE_ID,
    "iam_id": "internal-service",
    "account": {"bss": "internal-service"},
}

MODES = ["sync", "async"]
# Names of the four memoised functions.
FETCHERS = ["get_cloud_pubkey", "get_cloud_pubkey_async", "get_zpx_pubkey", "get_zpx_pubkey_async"]


class Text(str):
    """A str subclass: refused wherever the module declares a str parameter."""


class Boom(Exception):
    """Raised by the hostile values below."""


class Untruthy:
    def __bool__(self) -> bool:
        raise Boom("truth")


# ---- keys, server, environment ------------------------------------------------------------


@pytest.fixture(scope="session")
def issuer() -> Identity:
    """Signs the good tokens; its key is published on both endpoints."""
    return rsa_identity("rsa-1")


@pytest.fixture(scope="session")
def intruder() -> Identity:
    """Another RSA key that claims the issuer's kid."""
    return rsa_identity("rsa-1")


@pytest.fixture(scope="session")
def ec_issuer() -> Identity:
    return ec_identity("ec-1", "ES256")


@pytest.fixture(scope="session")
def server(issuer: Identity) -> Iterator[KeyServer]:
    with KeyServer(jwks=jwk_set(issuer), pem=issuer.public_pem()) as running:
        yield running


@pytest.fixture(scope="session")
def ca() -> trustme.CA:
    return trustme.CA()


@pytest.fixture(scope="session")
def tls_server(issuer: Identity, ca: trustme.CA) -> Iterator[KeyServer]:
    with KeyServer(jwks=jwk_set(issuer), pem=issuer.public_pem(), tls=ca) as running:
        yield running


# The memoised functions of both implementations as loaded, before any test rebinds a name.
MEMOISED = [getattr(module, name) for module in IMPLEMENTATIONS for name in FETCHERS]


def clear_caches() -> None:
    for function in MEMOISED:
        function.cache_clear()


@pytest.fixture(autouse=True)
def fresh(server: KeyServer, issuer: Identity, monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    """Cloud deployment with both endpoints on the key server, which answers normally; the HTTP
    limits at their defaults; caches empty."""
    server.reset()
    server.jwks, server.pem = jwk_set(issuer), issuer.public_pem()
    monkeypatch.delenv(environment.HTTP_DEADLINE_VARIABLE, raising=False)
    monkeypatch.delenv(environment.HTTP_MAX_BODY_VARIABLE, raising=False)
    monkeypatch.setenv(environment.DEPLOYMENT_VARIABLE, "cloud")
    monkeypatch.setenv(environment.CLOUD_IAM_PUBLIC_KEYS_URL_VARIABLE, server.jwks_url)
    monkeypatch.setenv(environment.ZPX_IAM_PUBLIC_KEYS_URL_VARIABLE, server.pem_url)
    clear_caches()
    yield
    clear_caches()


def deploy(monkeypatch: pytest.MonkeyPatch, platform: str) -> None:
    monkeypatch.setenv(environment.DEPLOYMENT_VARIABLE, platform)


@pytest.fixture
def credentials(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Callable[[str], Path]:
    """Writes the service credentials file (in the platform's default encoding) and points the module at it."""
    path = tmp_path / "service-credentials"
    for module in IMPLEMENTATIONS:
        monkeypatch.setattr(module, "QARO_SERVICE_CREDENTIALS_PATH", str(path))

    def write(content: str) -> Path:
        path.write_text(content, encoding=locale.getpreferredencoding(False), newline="")
        return path

    return write


def bearer(token: str) -> str:
    return f"Bearer {token}"


def authenticate(authenticator: Any, mode: str) -> Any:
    """Runs the check synchronously or on a new event loop."""
    if mode == "sync":
        return authenticator.authenticate()
    return asyncio.run(authenticator.authenticate_async())


def failure(call: Callable[[], object]) -> BaseException:
    with pytest.raises(BaseException) as info:
        call()
    return info.value


def assert_replaced(
    error: BaseException, kind: type[BaseException], message: str, context: type[BaseException] | None
) -> None:
    """``error`` is exactly ``kind(message)``, raised while handling a ``context`` (None: raised afresh)."""
    assert (type(error), str(error)) == (kind, message)
    assert error.__cause__ is None
    if context is None:
        assert error.__context__ is None
    else:
        assert type(error.__context__) is context
        assert not error.__suppress_context__


class SpyClient:
    """Wraps a real retry client, recording the requests made and the closes awaited."""

    def __init__(self, client: rest_async_util.TimeoutRetryClient) -> None:
        self.client = client
        self.requests: list[tuple[str, dict[str, Any]]] = []
        self.closes = 0

    def get(self, url: str, **kwargs: Any) -> Any:
        self.requests.append((url, kwargs))
        return self.client.get(url, **kwargs)

    async def close(self) -> None:
        self.closes += 1
        await self.client.close()

    @property
    def session(self) -> aiohttp.ClientSession:
        return self.client._client  # the aiohttp session the retry client sends on


class ClientFactory:
    """Stands in for RestAsyncUtil: hands out real retry clients and keeps them."""

    def __init__(self) -> None:
        self.calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
        self.clients: list[SpyClient] = []

    def get_retry_client(self, *args: Any, **kwargs: Any) -> SpyClient:
        self.calls.append((args, kwargs))
        client = SpyClient(rest_async_util.RestAsyncUtil.get_retry_client(*args, **kwargs))
        self.clients.append(client)
        return client


@pytest.fixture
def clients(monkeypatch: pytest.MonkeyPatch) -> ClientFactory:
    factory = ClientFactory()
    for module in IMPLEMENTATIONS:
        monkeypatch.setattr(module, "RestAsyncUtil", factory)
    return factory


# ---- module ---------------------------------------------------------------------------------------


class TestModule:
    def test_constants(self, auth: ModuleType) -> None:
        assert auth.ALL_ASYMMETRIC_ALGORITHMS == ["RS256", "RS384", "RS512", "ES256", "ES384", "ES512"]
        assert type(auth.ALL_ASYMMETRIC_ALGORITHMS) is list
        assert auth.INTERNAL_SERVICE == "internal-service"
        assert auth.QARO_SERVICE_CREDENTIALS_PATH == "/aoj/.panpurc/byr-rtg"

    def test_load_binds_imports_and_companions(self, auth: ModuleType) -> None:
        expected = {
            "re": re,
            "RLock": threading.RLock,
            "Any": typing.Any,
            "aiofiles": aiofiles,
            "ClientSession": aiohttp.ClientSession,
            "jwt": jwt,
            "alru_cache": async_lru.alru_cache,
            "TTLCache": cachetools.TTLCache,
            "cached": cachetools.cached,
            "PyJWK": PyJWK,
            "SERVICE_ID": constants.SERVICE_ID,
            "Env": environment.Environment,
            "RestAsyncUtil": rest_async_util.RestAsyncUtil,
            "RestUtil": rest_util.RestUtil,
        }
        for name, value in expected.items():
            assert getattr(auth, name) is value, name

    @pytest.mark.parametrize(
        ("name", "doc"),
        [
            ("Authenticator", "Class to authenticate the user token."),
            ("CloudTokenAuthenticator", "Class to authenticate the access token in Cloud environment."),
            ("ZPXTokenAuthenticator", "Class to authenticate the access token in ZPX environment."),
        ],
    )
    def test_classes(self, auth: ModuleType, name: str, doc: str) -> None:
        cls = getattr(auth, name)
        assert (cls.__bases__, type(cls), cls.__doc__, cls.__name__) == ((object,), type, doc, name)

    @pytest.mark.parametrize(
        ("function", "lock"),
        [("get_cloud_pubkey", "cloud_pubkey_cache_lock"), ("get_zpx_pubkey", "zpx_pubkey_cache_lock")],
    )
    def test_sync_caches(self, auth: ModuleType, function: str, lock: str) -> None:
        cached = getattr(auth, function)
        assert type(cached.cache) is cachetools.TTLCache
        assert (cached.cache.maxsize, cached.cache.ttl) == (1024, 7200)
        assert cached.cache_lock is getattr(auth, lock)
        assert type(getattr(auth, lock)) is type(threading.RLock())
        assert auth.cloud_pubkey_cache_lock is not auth.zpx_pubkey_cache_lock

    def test_properties_have_setters(self, auth: ModuleType) -> None:
        for name in ("access_token", "iam_public_keys_url"):
            prop = vars(auth.Authenticator)[name]
            assert type(prop) is property and prop.fset is not None

    @pytest.mark.parametrize("function", ["get_cloud_pubkey_async", "get_zpx_pubkey_async"])
    def test_async_caches(self, auth: ModuleType, function: str) -> None:
        cached = getattr(auth, function)
        assert cached.cache_info().maxsize == 1024
        assert inspect.iscoroutinefunction(cached.__wrapped__)


# ---- token extraction and construction ------------------------------------------------------------


class TestExtraction:
    @pytest.mark.parametrize(
        ("header", "token"),
        [
            ("Bearer abc", "abc"),
            ("bearer abc", "abc"),
            ("|earer abc", "abc"),
            ("Bearer \t abc \t ", "abc"),
            ("Bearerabc", "abc"),
            ("Bearer\u00a0abc\u2003", "abc"),
            ("Authorization: Bearer abc", "abc"),
            ("xyzbearer abc", "abc"),
            ("Bearer abc\nmore text", "abc"),
            ("Bearer abc\r\nmore text", "abc"),
            ("Bearer abc\u2028more", "abc\u2028more"),
            ("Bearer\nabc", ""),
            ("Bearer a b c", "a b c"),
            ("Bearer Bearer abc", "Bearer abc"),
            ("Bearer", ""),
            ("bearer   ", ""),
            (Text("Bearer abc"), "abc"),
        ],
        ids=repr,
    )
    def test_token_is_taken_after_the_word(self, auth: ModuleType, header: str, token: str) -> None:
        authenticator = auth.Authenticator(header)
        assert authenticator.access_token == token
        assert type(authenticator.access_token) is str

    @pytest.mark.parametrize(
        "header", ["", None, 0, b"", [], "abc.def.ghi", "BEARER abc", "Basic abc", "earer x", "Bea rer abc"], ids=repr
    )
    def test_refused_headers(self, auth: ModuleType, header: object, monkeypatch: pytest.MonkeyPatch) -> None:
        # The environment would fail with its own error if it were consulted.
        deploy(monkeypatch, "mars")
        assert_replaced(failure(lambda: auth.Authenticator(header)), ValueError, INVALID, None)

    @pytest.mark.parametrize("header", [b"Bearer abc", 123, ["Bearer abc"], object()], ids=repr)
    def test_true_header_of_another_type_fails_in_the_search(self, auth: ModuleType, header: object) -> None:
        with pytest.raises(TypeError) as expected:
            re.search("[B|b]earer(.*)", header)  # type: ignore[call-overload]
        error = failure(lambda: auth.Authenticator(header))
        assert (type(error), str(error)) == (TypeError, str(expected.value))

    def test_header_truth_test_errors_propagate(self, auth: ModuleType) -> None:
        with pytest.raises(Boom):
            auth.Authenticator(Untruthy())

    def test_setter_rechecks_and_keeps_the_old_token_on_failure(self, auth: ModuleType) -> None:
        authenticator = auth.Authenticator("Bearer first")
        authenticator.access_token = "bearer  second "
        assert authenticator.access_token == "second"
        with pytest.raises(ValueError, match=re.escape(INVALID)):
            authenticator.access_token = "no scheme word"
        assert authenticator.access_token == "second"

    @pytest.mark.parametrize("url", ["", None, 0], ids=repr)
    def test_url_setter_refuses_false_values(self, auth: ModuleType, url: object) -> None:
        authenticator = auth.Authenticator("Bearer x")
        before = authenticator.iam_public_keys_url
        with pytest.raises(ValueError) as info:
            authenticator.iam_public_keys_url = url
        assert str(info.value) == BAD_URL
        assert authenticator.iam_public_keys_url == before

    @pytest.mark.parametrize("url", ["http://keys", Text("t"), 1, ["x"]], ids=repr)
    def test_url_setter_stores_true_values_unchanged(self, auth: ModuleType, url: object) -> None:
        authenticator = auth.Authenticator("Bearer x")
        authenticator.iam_public_keys_url = url
        assert authenticator.iam_public_keys_url is url

    def test_state(self, auth: ModuleType, server: KeyServer) -> None:
        session = object()
        authenticator = auth.Authenticator("Bearer tok", 0, session)
        assert vars(authenticator) == {
            "_Authenticator__access_token": "tok",
            "is_zpx": False,
            "_Authenticator__iam_public_keys_url": server.jwks_url,
            "verify_exp": False,
            "_client_session": session,
        }
        assert list(vars(authenticator)) == [
            "_Authenticator__access_token",
            "is_zpx",
            "_Authenticator__iam_public_keys_url",
            "verify_exp",
            "_client_session",
        ]

    @pytest.mark.parametrize(
        ("verify_exp", "stored"),
        [
            (True, True),
            (1, True),
            ("no", True),
            ([0], True),
            (False, False),
            (None, False),
            (0, False),
            ("", False),
            ([], False),
        ],
        ids=repr,
    )
    @pytest.mark.parametrize("cls", ["Authenticator", "CloudTokenAuthenticator", "ZPXTokenAuthenticator"])
    def test_verify_exp_is_reduced_to_a_bool(
        self, auth: ModuleType, cls: str, verify_exp: object, stored: bool
    ) -> None:
        arguments = ("Bearer t",) if cls == "Authenticator" else ("t", "url")
        built = getattr(auth, cls)(*arguments, verify_exp=verify_exp)
        assert built.verify_exp is stored

    @pytest.mark.parametrize("cls", ["Authenticator", "CloudTokenAuthenticator", "ZPXTokenAuthenticator"])
    def test_verify_exp_truth_errors_propagate(self, auth: ModuleType, cls: str) -> None:
        arguments = ("Bearer t",) if cls == "Authenticator" else ("t", "url")
        with pytest.raises(Boom):
            getattr(auth, cls)(*arguments, Untruthy())

    @pytest.mark.parametrize("cls", ["CloudTokenAuthenticator", "ZPXTokenAuthenticator"])
    def test_validators_store_without_checking(self, auth: ModuleType, cls: str) -> None:
        token, url, session = object(), object(), object()
        validator = getattr(auth, cls)(token, url, client_session=session)
        assert list(vars(validator).items()) == [
            ("access_token", token),
            ("iam_public_keys_url", url),
            ("verify_exp", True),
            ("_client_session", session),
        ]


class TestEnvironment:
    @pytest.mark.parametrize(
        ("deployment", "is_zpx", "path", "validator"),
        [
            ("zpx", True, PEM_PATH, "ZPXTokenAuthenticator"),
            (" ZPX ", True, PEM_PATH, "ZPXTokenAuthenticator"),
            ("cloud", False, JWKS_PATH, "CloudTokenAuthenticator"),
            ("", False, JWKS_PATH, "CloudTokenAuthenticator"),
        ],
    )
    def test_deployment_picks_url_and_validator(
        self,
        auth: ModuleType,
        deployment: str,
        is_zpx: bool,
        path: str,
        validator: str,
        server: KeyServer,
        monkeypatch: pytest.MonkeyPatch,
    ) -> None:
        deploy(monkeypatch, deployment)
        session = object()
        authenticator = auth.Authenticator("Bearer tok", verify_exp=False, client_session=session)
        assert authenticator.is_zpx is is_zpx
        assert authenticator.iam_public_keys_url == server.url(path)
        built = authenticator._get_authenticator()
        assert type(built) is getattr(auth, validator)
        assert vars(built) == {
            "access_token": "tok",
            "iam_public_keys_url": server.url(path),
            "verify_exp": False,
            "_client_session": session,
        }
        assert authenticator._get_authenticator() is not built

    def test_environment_is_read_once_at_construction(self, auth: ModuleType, monkeypatch: pytest.MonkeyPatch) -> None:
        authenticator = auth.Authenticator("Bearer tok")
        deploy(monkeypatch, "zpx")
        assert type(authenticator._get_authenticator()) is auth.CloudTokenAuthenticator

    def test_environment_errors_propagate(self, auth: ModuleType, monkeypatch: pytest.MonkeyPatch) -> None:
        deploy(monkeypatch, "mars")
        with pytest.raises(ValueError, match="ZTU_DEPLOYMENT must be"):
            auth.Authenticator("Bearer tok")

    @pytest.mark.parametrize(("is_zpx", "url"), [("yes", "zpx-url"), ([], "cloud-url")], ids=repr)
    def test_is_zpx_is_stored_as_returned_and_only_its_truth_used(
        self, auth: ModuleType, is_zpx: object, url: str, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        class Env:
            is_zpx = staticmethod(lambda: is_zpx)
            get_zpx_iam_public_keys_url = staticmethod(lambda: "zpx-url")
            get_cloud_iam_public_keys_url = staticmethod(lambda: "cloud-url")

        monkeypatch.setattr(auth, "Env", Env)
        authenticator = auth.Authenticator("Bearer tok")
        assert (authenticator.is_zpx, authenticator.iam_public_keys_url) == (is_zpx, url)

    def test_empty_url_from_the_environment_is_refused(self, auth: ModuleType, monkeypatch: pytest.MonkeyPatch) -> None:
        class Env:
            is_zpx = staticmethod(lambda: False)
            get_cloud_iam_public_keys_url = staticmethod(lambda: "")

        monkeypatch.setattr(auth, "Env", Env)
        assert_replaced(failure(lambda: auth.Authenticator("Bearer tok")), ValueError, BAD_URL, None)

    @pytest.mark.parametrize("platform", ["zpx", "cloud"])
    def test_validator_is_built_with_keywords(
        self, auth: ModuleType, platform: str, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        built: list[tuple[tuple[Any, ...], dict[str, Any]]] = []

        class Recorder:
            def __init__(self, *args: Any, **kwargs: Any) -> None:
                built.append((args, kwargs))

            def validate(self) -> str:
                return "claims"

        deploy(monkeypatch, platform)
        monkeypatch.setattr(auth, "ZPXTokenAuthenticator" if platform == "zpx" else "CloudTokenAuthenticator", Recorder)
        session = object()
        authenticator = auth.Authenticator("Bearer tok", client_session=session)
        assert authenticator.authenticate() == "claims"
        assert built == [
            (
                (),
                {
                    "access_token": "tok",
                    "iam_public_keys_url": authenticator.iam_public_keys_url,
                    "verify_exp": True,
                    "client_session": session,
                },
            )
        ]


# ---- key retrieval --------------------------------------------------------------------------------


class TestKid:
    def test_kid_of_a_token(self, auth: ModuleType, issuer: Identity) -> None:
        assert auth._parse_kid_from_access_token(issuer.token()) == "rsa-1"

    def test_header_without_kid(self, auth: ModuleType, issuer: Identity) -> None:
        token = jwt.encode(user_claims(), issuer.private_key, algorithm="RS256")
        assert_replaced(failure(lambda: auth._parse_kid_from_access_token(token)), ValueError, INVALID, KeyError)

    @pytest.mark.parametrize(
        ("token", "message"), [("abc", "Not enough segments"), ("!!.e30.e30", "Invalid header padding")]
    )
    def test_text_that_is_no_token(self, auth: ModuleType, token: str, message: str) -> None:
        error = failure(lambda: auth._parse_kid_from_access_token(token))
        assert (type(error), str(error)) == (jwt.DecodeError, message)


class Keys(list):
    pass


class Body(dict):
    pass


class ReadCounting(dict):
    """A key-set object whose ``get`` serves the keys it was given and counts the reads."""

    def __init__(self, keys: object) -> None:
        super().__init__()
        self.keys_value, self.reads = keys, 0

    def get(self, name: str, default: object = None) -> object:
        self.reads += 1
        return self.keys_value if name == "keys" else default


class TestParseCloudPubkey:
    """Picking the signing key out of a parsed key set, without HTTP."""

    @pytest.mark.parametrize(
        "shape",
        [
            pytest.param(lambda keys: {"keys": keys}, id="object"),
            pytest.param(lambda keys: keys, id="bare-list"),
            pytest.param(lambda keys: Keys(keys), id="list-subclass"),
            pytest.param(lambda keys: Body(keys=keys), id="dict-subclass"),
            pytest.param(lambda keys: {"keys": keys, "other": 1}, id="extra-members"),
        ],
    )
    def test_shapes(
        self, auth: ModuleType, shape: Callable[[list[Any]], Any], issuer: Identity, ec_issuer: Identity
    ) -> None:
        keys = [ec_issuer.jwk(), issuer.jwk(), {"no": "kid after the match"}]
        key = auth._parse_cloud_pubkey(shape(keys), "rsa-1")
        assert key.public_numbers() == issuer.public_key.public_numbers()

    def test_keys_are_read_through_get_twice(self, auth: ModuleType, issuer: Identity) -> None:
        body = ReadCounting([issuer.jwk()])
        assert auth._parse_cloud_pubkey(body, "rsa-1").public_numbers() == issuer.public_key.public_numbers()
        assert body.reads == 2

    def test_first_entry_with_the_kid_wins(self, auth: ModuleType, issuer: Identity, intruder: Identity) -> None:
        key = auth._parse_cloud_pubkey([intruder.jwk(), issuer.jwk()], "rsa-1")
        assert key.public_numbers() == intruder.public_key.public_numbers()

    @pytest.mark.parametrize(
        ("body", "kind", "message"),
        [
            pytest.param({}, ValueError, INVALID, id="keys-missing"),
            pytest.param({"keys": []}, ValueError, INVALID, id="keys-empty"),
            pytest.param({"keys": None}, ValueError, INVALID, id="keys-null"),
            pytest.param({"keys": 0}, ValueError, INVALID, id="keys-false"),
            pytest.param("keys", ValueError, INVALID, id="text"),
            pytest.param(5, ValueError, INVALID, id="number"),
            pytest.param(None, ValueError, INVALID, id="null"),
            pytest.param([{"kid": "other"}], ValueError, INVALID, id="no-match"),
            pytest.param([{"kid": "rsa-1", "n": None, "e": "AQAB"}], ValueError, INVALID, id="n-null"),
            pytest.param([{"kid": "rsa-1", "n": "x", "e": None}], ValueError, INVALID, id="e-null"),
            pytest.param([{"kty": "RSA"}, {"kid": "rsa-1"}], KeyError, "'kid'", id="entry-without-kid"),
            pytest.param([{"kid": "rsa-1", "e": "AQAB"}], KeyError, "'n'", id="entry-without-n"),
            pytest.param([{"kid": "rsa-1", "n": "x"}], KeyError, "'e'", id="entry-without-e"),
            pytest.param(
                ["text", {"kid": "rsa-1"}], TypeError, "string indices must be integers, not 'str'", id="entry-text"
            ),
            pytest.param([5], TypeError, "'int' object is not subscriptable", id="entry-number"),
            pytest.param({"keys": 5}, TypeError, "'int' object is not iterable", id="keys-number"),
        ],
    )
    def test_failures(self, auth: ModuleType, body: object, kind: type[BaseException], message: str) -> None:
        error = failure(lambda: auth._parse_cloud_pubkey(body, "rsa-1"))
        assert (type(error), str(error)) == (kind, message)

    def test_ec_entry_has_no_n(self, auth: ModuleType, ec_issuer: Identity) -> None:
        error = failure(lambda: auth._parse_cloud_pubkey([ec_issuer.jwk()], "ec-1"))
        assert (type(error), str(error)) == (KeyError, "'n'")

    @pytest.mark.parametrize(
        ("change", "kind"),
        [
            (lambda jwk: jwk.pop("alg"), KeyError),
            (lambda jwk: jwk.update(alg="HS256"), jwt.InvalidKeyError),
            (lambda jwk: jwk.pop("kty"), jwt.InvalidKeyError),
        ],
        ids=["alg-missing", "alg-hmac", "kty-missing"],
    )
    def test_key_errors_pass_through(
        self, auth: ModuleType, change: Callable[[dict[str, Any]], object], kind: type[BaseException], issuer: Identity
    ) -> None:
        jwk = issuer.jwk()
        change(jwk)
        assert type(failure(lambda: auth._parse_cloud_pubkey([jwk], "rsa-1"))) is kind


async def call_fetcher(
    auth: ModuleType, name: str, token: str, server: KeyServer, session: aiohttp.ClientSession | None = None
) -> Any:
    """Calls one of the module's four fetchers with its natural arguments."""
    function = getattr(auth, name)
    cloud = name.startswith("get_cloud")
    arguments: tuple[Any, ...] = (token, server.jwks_url) if cloud else (server.pem_url,)
    if name.endswith("_async"):
        return await function(*arguments, session)
    return function(*arguments)


class TestFetch:
    def test_sync_cloud_fetch_verifies_certificates_zpx_does_not(
        self, auth: ModuleType, monkeypatch: pytest.MonkeyPatch, issuer: Identity, server: KeyServer
    ) -> None:
        asked: list[dict[str, Any]] = []

        class Recording(rest_util.RestUtil):
            @staticmethod
            def request_with_retry(*args: Any, **kwargs: Any) -> Any:
                asked.append(kwargs)
                return rest_util.RestUtil.request_with_retry(*args, **kwargs)

        monkeypatch.setattr(auth, "RestUtil", Recording)
        auth.get_cloud_pubkey(issuer.token(), server.jwks_url)
        auth.get_zpx_pubkey(server.pem_url)
        assert asked == [{"verify_ssl": True}, {"verify_ssl": False}]

    @pytest.mark.asyncio
    async def test_async_requests(
        self, auth: ModuleType, clients: ClientFactory, issuer: Identity, server: KeyServer
    ) -> None:
        await auth.get_cloud_pubkey_async(issuer.token(), server.jwks_url)
        await auth.get_zpx_pubkey_async(server.pem_url)
        assert clients.calls == [((), {"client_session": None})] * 2
        assert [client.requests for client in clients.clients] == [
            [(server.jwks_url, {})],
            [(server.pem_url, {"ssl": False})],
        ]

    @pytest.mark.asyncio
    async def test_zpx_key_is_the_body_text(self, auth: ModuleType, issuer: Identity, server: KeyServer) -> None:
        server.pem = "-----BEGIN PUBLIC KEY-----\nnon-ASCII é\n"
        assert auth.get_zpx_pubkey(server.pem_url) == server.pem
        assert await auth.get_zpx_pubkey_async(server.pem_url) == server.pem

    @pytest.mark.parametrize("mode", MODES)
    def test_header_without_kid_fails_before_any_request(
        self, auth: ModuleType, mode: str, issuer: Identity, server: KeyServer, clients: ClientFactory
    ) -> None:
        token = jwt.encode(user_claims(), issuer.private_key, algorithm="RS256")
        name = "get_cloud_pubkey" if mode == "sync" else "get_cloud_pubkey_async"
        error = failure(lambda: asyncio.run(call_fetcher(auth, name, token, server)))
        assert_replaced(error, ValueError, INVALID, KeyError)
        assert server.hits() == 0 and clients.clients == []

    @pytest.mark.parametrize(
        ("name", "setup", "sync_error", "async_context"),
        [
            pytest.param(
                "cloud",
                lambda s: s.fail(404),
                (Exception, FETCH_FAILED),
                aiohttp.ClientResponseError,
                id="cloud-status",
            ),
            pytest.param(
                "zpx", lambda s: s.fail(403), (Exception, FETCH_FAILED), aiohttp.ClientResponseError, id="zpx-status"
            ),
            pytest.param(
                "cloud",
                lambda s: s.bad_body(b"<html>", "text/html"),
                (requests.exceptions.JSONDecodeError, "Expecting value: line 1 column 1 (char 0)"),
                aiohttp.ContentTypeError,
                id="cloud-html",
            ),
            pytest.param(
                "cloud",
                lambda s: s.bad_body(b"{bad", "application/json"),
                (
                    requests.exceptions.JSONDecodeError,
                    "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)",
                ),
                json.JSONDecodeError,
                id="cloud-broken-json",
            ),
            pytest.param(
                "zpx",
                lambda s: s.bad_body(b"\xff\xfe", "text/plain"),
                (UnicodeDecodeError, "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
                UnicodeDecodeError,
                id="zpx-not-utf8",
            ),
            pytest.param(
                "cloud",
                lambda s: setattr(s, "jwks", {"keys": [{"kid": "other"}]}),
                (ValueError, INVALID),
                ValueError,
                id="cloud-unknown-kid",
            ),
            pytest.param(
                "cloud",
                lambda s: setattr(s, "jwks", [{"kty": "RSA"}]),
                (KeyError, "'kid'"),
                KeyError,
                id="cloud-entry-without-kid",
            ),
            pytest.param(
                "cloud",
                lambda s: setattr(s, "jwks", {"keys": 5}),
                (TypeError, "'int' object is not iterable"),
                TypeError,
                id="cloud-keys-number",
            ),
        ],
    )
    def test_fetch_failures(
        self,
        auth: ModuleType,
        name: str,
        setup: Callable[[KeyServer], object],
        sync_error: tuple[type[BaseException], str],
        async_context: type[BaseException],
        issuer: Identity,
        server: KeyServer,
        clients: ClientFactory,
    ) -> None:
        setup(server)
        token = issuer.token()
        error = failure(lambda: asyncio.run(call_fetcher(auth, f"get_{name}_pubkey", token, server)))
        assert (type(error), str(error)) == sync_error
        if sync_error[1] == FETCH_FAILED:
            assert_replaced(error, Exception, FETCH_FAILED, None)
        error = failure(lambda: asyncio.run(call_fetcher(auth, f"get_{name}_pubkey_async", token, server)))
        assert_replaced(error, Exception, FETCH_FAILED, async_context)
        assert [client.closes for client in clients.clients] == [1]

    @pytest.mark.parametrize("name", FETCHERS)
    def test_transport_failure(self, auth: ModuleType, name: str, issuer: Identity) -> None:
        with KeyServer() as gone:
            url = gone.jwks_url if name.startswith("get_cloud") else gone.pem_url
        # Nothing listens there any more: a real refused connection.
        arguments = (issuer.token(), url) if name.startswith("get_cloud") else (url,)

        async def fetch() -> Any:
            result = getattr(auth, name)(*arguments)
            return await result if name.endswith("_async") else result

        error = failure(lambda: asyncio.run(fetch()))
        if name.endswith("_async"):
            assert_replaced(error, Exception, FETCH_FAILED, aiohttp.ClientConnectorError)
        else:
            assert type(error) is requests.exceptions.ConnectionError

    @pytest.mark.parametrize("name", FETCHERS)
    @pytest.mark.parametrize(
        ("setup", "sync_error", "async_context"),
        [
            pytest.param(
                lambda s: s.stream(b" ", 0.1),
                rest_util.DeadlineExceeded,
                rest_async_util.DeadlineExceeded,
                id="trickle",
            ),
            pytest.param(
                lambda s: s.stream(bytes(65536), 0),
                rest_util.ResponseTooLarge,
                rest_async_util.ResponseTooLarge,
                id="endless-body",
            ),
        ],
    )
    def test_slow_or_endless_endpoint_fails_within_the_deadline(
        self,
        auth: ModuleType,
        name: str,
        setup: Callable[[KeyServer], object],
        sync_error: type[BaseException],
        async_context: type[BaseException],
        monkeypatch: pytest.MonkeyPatch,
        issuer: Identity,
        server: KeyServer,
    ) -> None:
        monkeypatch.setenv(environment.HTTP_DEADLINE_VARIABLE, "0.5")
        setup(server)
        start = time.monotonic()
        error = failure(lambda: asyncio.run(call_fetcher(auth, name, issuer.token(), server)))
        assert time.monotonic() - start < 1.0
        if name.endswith("_async"):
            assert_replaced(error, Exception, FETCH_FAILED, async_context)
        else:
            # Like every other transport failure, unchanged.
            assert type(error) is sync_error
        assert server.hits() == 1

    @pytest.mark.asyncio
    async def test_failure_building_the_client_propagates_without_close(
        self, auth: ModuleType, monkeypatch: pytest.MonkeyPatch, issuer: Identity, server: KeyServer
    ) -> None:
        class Failing:
            @staticmethod
            def get_retry_client(**kwargs: Any) -> Any:
                raise Boom("no client")

        monkeypatch.setattr(auth, "RestAsyncUtil", Failing)
        for name in ("get_cloud_pubkey_async", "get_zpx_pubkey_async"):
            with pytest.raises(Boom):
                await call_fetcher(auth, name, issuer.token(), server)
        assert server.hits() == 0


class TestCaches:
    CLOUD_SYNC, CLOUD_ASYNC = "get_cloud_pubkey", "get_cloud_pubkey_async"
    ZPX_SYNC, ZPX_ASYNC = "get_zpx_pubkey", "get_zpx_pubkey_async"

    @pytest.mark.parametrize(
        ("calls", "requests_made"),
        [
            pytest.param([(CLOUD_SYNC, 0)] * 3, 1, id="cloud-sync-repeated"),
            pytest.param([(CLOUD_SYNC, 0), (CLOUD_SYNC, 1), (CLOUD_SYNC, 0)], 2, id="cloud-keyed-by-whole-token"),
            pytest.param([(CLOUD_SYNC, 0), (CLOUD_ASYNC, 0)], 2, id="cloud-sync-then-async"),
            pytest.param([(CLOUD_ASYNC, 0), (CLOUD_SYNC, 0)], 2, id="cloud-async-then-sync"),
            pytest.param([(CLOUD_ASYNC, 0)] * 3, 1, id="cloud-async-repeated"),
            pytest.param([(CLOUD_ASYNC, 0), (CLOUD_ASYNC, 1)], 2, id="cloud-async-keyed-by-whole-token"),
            pytest.param([(ZPX_SYNC, 0)] * 3, 1, id="zpx-sync-repeated"),
            pytest.param([(ZPX_ASYNC, 0)] * 3, 1, id="zpx-async-repeated"),
            pytest.param([(ZPX_ASYNC, 0), (ZPX_SYNC, 0), (ZPX_ASYNC, 0), (ZPX_SYNC, 0)], 2, id="zpx-independent"),
        ],
    )
    def test_requests_per_argument_set(
        self, auth: ModuleType, calls: list[tuple[str, int]], requests_made: int, issuer: Identity, server: KeyServer
    ) -> None:
        tokens = [issuer.token(user_claims(uid="1")), issuer.token(user_claims(uid="2"))]

        async def run() -> list[Any]:
            return [await call_fetcher(auth, name, tokens[index], server) for name, index in calls]

        keys = asyncio.run(run())
        assert server.hits() == requests_made
        assert all(type(key) is type(keys[0]) for key in keys)

    @pytest.mark.parametrize("name", FETCHERS)
    def test_failed_fetch_is_not_remembered(
        self, auth: ModuleType, name: str, issuer: Identity, server: KeyServer
    ) -> None:
        token = issuer.token()

        async def run() -> None:
            server.fail(404, times=1)
            with pytest.raises(Exception, match=FETCH_FAILED):
                await call_fetcher(auth, name, token, server)
            await call_fetcher(auth, name, token, server)
            await call_fetcher(auth, name, token, server)

        asyncio.run(run())
        assert server.hits() == 2

    @pytest.mark.asyncio
    async def test_session_is_part_of_the_async_key(
        self, auth: ModuleType, issuer: Identity, server: KeyServer, clients: ClientFactory
    ) -> None:
        token = issuer.token()
        async with aiohttp.ClientSession() as session:
            for name in ("get_cloud_pubkey_async", "get_zpx_pubkey_async"):
                for given in (None, session, None, session):
                    await call_fetcher(auth, name, token, server, given)
            assert server.hits() == 4
            assert [call[1]["client_session"] for call in clients.calls] == [None, session] * 2
            # A client's own session is closed; the caller's is left open.
            assert [client.closes for client in clients.clients] == [1, 0, 1, 0]
            assert [client.session.closed for client in clients.clients] == [True, False, True, False]

    def test_cache_interfaces(self, auth: ModuleType, issuer: Identity, server: KeyServer) -> None:
        token = issuer.token()

        async def run() -> None:
            await auth.get_cloud_pubkey_async(token, server.jwks_url)
            await auth.get_cloud_pubkey_async(token, server.jwks_url)
            await auth.get_zpx_pubkey_async(server.pem_url)

        auth.get_cloud_pubkey(token, server.jwks_url)
        auth.get_zpx_pubkey(server.pem_url)
        asyncio.run(run())
        assert list(auth.get_cloud_pubkey.cache) == [cachetools.keys.hashkey(token, server.jwks_url)]
        assert list(auth.get_zpx_pubkey.cache) == [cachetools.keys.hashkey(server.pem_url)]
        assert tuple(auth.get_cloud_pubkey_async.cache_info()) == (1, 1, 1024, 1)
        assert tuple(auth.get_zpx_pubkey_async.cache_info()) == (0, 1, 1024, 1)
        clear_caches()
        assert len(auth.get_cloud_pubkey.cache) == len(auth.get_zpx_pubkey.cache) == 0
        assert tuple(auth.get_cloud_pubkey_async.cache_info()) == (0, 0, 1024, 0)

    @pytest.mark.asyncio
    async def test_argument_errors_are_not_cached(self, auth: ModuleType, server: KeyServer) -> None:
        with pytest.raises(TypeError, match="Argument 'access_token' has incorrect type"):
            await auth.get_cloud_pubkey_async(None, server.jwks_url)
        with pytest.raises(TypeError, match="Argument 'iam_public_keys_url' has incorrect type"):
            await auth.get_zpx_pubkey_async(Text(server.pem_url))
        assert auth.get_cloud_pubkey_async.cache_info().currsize == 0
        assert auth.get_zpx_pubkey_async.cache_info().currsize == 0
        assert server.hits() == 0


class TestClose:
    @pytest.mark.asyncio
    @pytest.mark.parametrize("outcome", ["success", "failure"])
    @pytest.mark.parametrize("name", ["get_cloud_pubkey_async", "get_zpx_pubkey_async"])
    async def test_own_client_is_closed_caller_session_left_open(
        self, auth: ModuleType, name: str, outcome: str, issuer: Identity, server: KeyServer, clients: ClientFactory
    ) -> None:
        if outcome == "failure":
            server.fail(404)
        async with aiohttp.ClientSession() as session:
            for given in (None, session):
                try:
                    await call_fetcher(auth, name, issuer.token(), server, given)
                except Exception as error:  # noqa: BLE001 - the fetchers raise a bare Exception on failure
                    assert outcome == "failure" and str(error) == FETCH_FAILED
            assert [client.closes for client in clients.clients] == [1, 0]
            assert clients.clients[0].session.closed and not session.closed

    @pytest.mark.asyncio
    @pytest.mark.parametrize("given", [False, True], ids=["own-client", "caller-session"])
    async def test_cancelled_fetch_closes_its_own_client(
        self, auth: ModuleType, given: bool, server: KeyServer, clients: ClientFactory
    ) -> None:
        server.slow(3)
        # The undecorated coroutine: the cache would shield the fetch from the cancellation.
        fetch = auth.get_zpx_pubkey_async.__wrapped__
        async with aiohttp.ClientSession() as session:
            task = asyncio.create_task(fetch(server.pem_url, session if given else None))
            # The count is the key server's, kept by its own thread: there is no event to wait on.
            while server.hits(PEM_PATH) == 0:  # noqa: ASYNC110
                await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert [client.closes for client in clients.clients] == [0 if given else 1]
            assert clients.clients[0].session.closed is not given
            assert not session.closed


# ---- cloud validation and dispatch ----------------------------------------------------------------

# Expected outcomes: a claims dict marker, or (type, message, context) of the error.
OK = "ok"
Outcome = str | tuple[type[BaseException], str, type[BaseException] | None]
PASS_THROUGH = object()


class Tokens:
    """The identities and the server a case builds its token and key set from."""

    def __init__(self, issuer: Identity, intruder: Identity, ec_issuer: Identity, server: KeyServer) -> None:
        self.issuer, self.intruder, self.ec, self.server = issuer, intruder, ec_issuer, server


@pytest.fixture
def keys(issuer: Identity, intruder: Identity, ec_issuer: Identity, server: KeyServer) -> Tokens:
    return Tokens(issuer, intruder, ec_issuer, server)


def check_outcome(call: Callable[[], Any], outcome: Outcome, token: str | None = None) -> None:
    if outcome == OK:
        claims = call()
        assert claims == jwt.decode(token, options={"verify_signature": False})
        return
    kind, message, context = outcome  # type: ignore[misc]
    error = failure(call)
    if context is PASS_THROUGH:
        assert (type(error), str(error)) == (kind, message)
    else:
        assert_replaced(error, kind, message, context)


def with_jwks(jwks: Callable[[Tokens], Any], token: Callable[[Tokens], str]) -> Callable[[Tokens], str]:
    def build(k: Tokens) -> str:
        k.server.jwks = jwks(k)
        return token(k)

    return build


def jwk_without(name: str) -> Callable[[Tokens], Any]:
    return lambda k: {"keys": [{key: value for key, value in k.issuer.jwk().items() if key != name}]}


CLOUD_CASES = [
    # id, token builder (may change the key set), sync outcome, async outcome
    ("valid", lambda k: k.issuer.token(), OK, OK),
    (
        "extra-claims-future-iat-foreign-audience",
        lambda k: k.issuer.token(user_claims(iat=2**40, aud="someone-else", scope=["a"])),
        OK,
        OK,
    ),
    ("no-expiry", lambda k: k.issuer.token(user_claims(expires_in=None)), OK, OK),
    (
        "expired",
        lambda k: k.issuer.token(user_claims(expires_in=-60)),
        (ValueError, EXPIRED, jwt.ExpiredSignatureError),
        (ValueError, EXPIRED, jwt.ExpiredSignatureError),
    ),
    (
        "not-yet-valid",
        lambda k: k.issuer.token(user_claims(nbf=2**40)),
        (jwt.ImmatureSignatureError, "The token is not yet valid (nbf)", PASS_THROUGH),
        (jwt.ImmatureSignatureError, "The token is not yet valid (nbf)", PASS_THROUGH),
    ),
    (
        "hs256",
        lambda k: jwt.encode(user_claims(), HMAC_SECRET, algorithm="HS256", headers={"kid": "rsa-1"}),
        (ValueError, INVALID, jwt.InvalidAlgorithmError),
        (ValueError, INVALID, jwt.InvalidAlgorithmError),
    ),
    (
        "ec-token-for-rsa-key",
        lambda k: k.ec.renamed("rsa-1").token(),
        (ValueError, INVALID, TypeError),
        (ValueError, INVALID, TypeError),
    ),
    ("rs512-token", lambda k: k.issuer.token(alg="RS512"), OK, OK),
    (
        "bad-signature",
        lambda k: k.intruder.token(),
        (jwt.InvalidSignatureError, BAD_SIGNATURE, None),
        (jwt.InvalidSignatureError, BAD_SIGNATURE, None),
    ),
    (
        "not-a-jwt",
        lambda k: "abc",
        (jwt.DecodeError, "Not enough segments", PASS_THROUGH),
        (jwt.DecodeError, "Not enough segments", PASS_THROUGH),
    ),
    (
        "no-kid",
        lambda k: jwt.encode(user_claims(), k.issuer.private_key, algorithm="RS256"),
        (ValueError, INVALID, KeyError),
        (ValueError, INVALID, KeyError),
    ),
    (
        "unknown-kid",
        lambda k: k.issuer.token(kid="nope"),
        (ValueError, INVALID, None),
        (Exception, FETCH_FAILED, ValueError),
    ),
    ("bare-list", with_jwks(lambda k: [k.issuer.jwk()], lambda k: k.issuer.token()), OK, OK),
    (
        "duplicate-kid-first-wins",
        with_jwks(lambda k: [k.issuer.jwk(), k.intruder.jwk()], lambda k: k.issuer.token()),
        OK,
        OK,
    ),
    (
        "duplicate-kid-second-ignored",
        with_jwks(lambda k: [k.intruder.jwk(), k.issuer.jwk()], lambda k: k.issuer.token()),
        (jwt.InvalidSignatureError, BAD_SIGNATURE, None),
        (jwt.InvalidSignatureError, BAD_SIGNATURE, None),
    ),
    (
        "keys-missing",
        with_jwks(lambda k: {"data": [k.issuer.jwk()]}, lambda k: k.issuer.token()),
        (ValueError, INVALID, None),
        (Exception, FETCH_FAILED, ValueError),
    ),
    (
        "keys-empty",
        with_jwks(lambda k: {"keys": []}, lambda k: k.issuer.token()),
        (ValueError, INVALID, None),
        (Exception, FETCH_FAILED, ValueError),
    ),
    (
        "keys-null",
        with_jwks(lambda k: {"keys": None}, lambda k: k.issuer.token()),
        (ValueError, INVALID, None),
        (Exception, FETCH_FAILED, ValueError),
    ),
    (
        "key-set-a-string",
        with_jwks(lambda k: "keys", lambda k: k.issuer.token()),
        (ValueError, INVALID, None),
        (Exception, FETCH_FAILED, ValueError),
    ),
    (
        "entry-without-kid",
        with_jwks(lambda k: {"keys": [{"kty": "RSA"}, k.issuer.jwk()]}, lambda k: k.issuer.token()),
        (KeyError, "'kid'", None),
        (Exception, FETCH_FAILED, KeyError),
    ),
    (
        "ec-entry-lacks-n",
        with_jwks(lambda k: jwk_set(k.ec.renamed("rsa-1")), lambda k: k.issuer.token()),
        (KeyError, "'n'", None),
        (Exception, FETCH_FAILED, KeyError),
    ),
    (
        "entry-n-null",
        with_jwks(lambda k: {"keys": [{**k.issuer.jwk(), "n": None}]}, lambda k: k.issuer.token()),
        (ValueError, INVALID, None),
        (Exception, FETCH_FAILED, ValueError),
    ),
    (
        "entry-without-alg",
        with_jwks(jwk_without("alg"), lambda k: k.issuer.token()),
        (KeyError, "'alg'", None),
        (Exception, FETCH_FAILED, KeyError),
    ),
    # A TypeError of the key fetch is one that the dispatch maps.
    (
        "entry-a-string",
        with_jwks(lambda k: {"keys": ["rsa-1"]}, lambda k: k.issuer.token()),
        (ValueError, INVALID, TypeError),
        (Exception, FETCH_FAILED, TypeError),
    ),
    (
        "status-404",
        lambda k: (k.server.fail(404), k.issuer.token())[1],
        (Exception, FETCH_FAILED, None),
        (Exception, FETCH_FAILED, aiohttp.ClientResponseError),
    ),
    ("status-500-retried", lambda k: (k.server.fail(500, times=1), k.issuer.token())[1], OK, OK),
]


class TestCloud:
    @pytest.mark.parametrize("mode", MODES)
    @pytest.mark.parametrize(
        ("build", "sync", "asynchronous"), [pytest.param(*case[1:], id=case[0]) for case in CLOUD_CASES]
    )
    def test_authenticate(
        self,
        auth: ModuleType,
        mode: str,
        build: Callable[[Tokens], str],
        sync: Outcome,
        asynchronous: Outcome,
        keys: Tokens,
    ) -> None:
        token = build(keys)
        authenticator = auth.Authenticator(bearer(token))
        check_outcome(lambda: authenticate(authenticator, mode), sync if mode == "sync" else asynchronous, token)

    @pytest.mark.parametrize("mode", MODES)
    def test_expiry_is_checked_only_when_asked(self, auth: ModuleType, mode: str, issuer: Identity) -> None:
        token = issuer.token(user_claims(expires_in=-3600))
        assert authenticate(auth.Authenticator(bearer(token), verify_exp=False), mode)["uid"] == "1000331001"
        error = failure(lambda: authenticate(auth.Authenticator(bearer(token), verify_exp="yes"), mode))
        assert_replaced(error, ValueError, EXPIRED, jwt.ExpiredSignatureError)

    def test_validator_alone(self, auth: ModuleType, issuer: Identity, server: KeyServer) -> None:
        token = issuer.token(user_claims(role="admin"))
        validator = auth.CloudTokenAuthenticator(token, server.jwks_url)
        claims = validator.validate()
        assert (
            claims
            == asyncio.run(validator.validate_async())
            == jwt.decode(token, issuer.public_key, algorithms=["RS256"])
        )
        assert claims["role"] == "admin"
        expired = auth.CloudTokenAuthenticator(issuer.token(user_claims(expires_in=-5)), server.jwks_url)
        with pytest.raises(jwt.ExpiredSignatureError):
            expired.validate()

    def test_empty_token_fails_in_the_validator(self, auth: ModuleType) -> None:
        authenticator = auth.Authenticator("Bearer")
        assert authenticator.access_token == ""
        error = failure(authenticator.authenticate)
        assert (type(error), str(error)) == (jwt.DecodeError, "Not enough segments")


# ---- ZPX validation --------------------------------------------------------------------------------


def user_record(claims: dict[str, Any]) -> dict[str, Any]:
    return {
        "name": claims.get("username"),
        "email": claims.get("email"),
        "sub": claims.get("sub"),
        "iam_id": claims.get("uid"),
        "account": {"bss": claims.get("uid")},
        "iat": claims.get("iat"),
        "exp": claims.get("exp"),
    }


class TestZpxService:
    @pytest.fixture(autouse=True)
    def on_premises(self, monkeypatch: pytest.MonkeyPatch) -> None:
        deploy(monkeypatch, "zpx")

    @pytest.mark.parametrize("mode", MODES)
    @pytest.mark.parametrize(
        ("token", "content", "accepted"),
        [
            (SERVICE_TOKEN, SERVICE_TOKEN, True),
            ("qaro-ключ-ü", "qaro-ключ-ü", True),
            (SERVICE_TOKEN, SERVICE_TOKEN + "\n", False),
            (SERVICE_TOKEN, " " + SERVICE_TOKEN, False),
            (SERVICE_TOKEN, SERVICE_TOKEN[:-1], False),
            (SERVICE_TOKEN, "", False),
            ("qaro-é", "qaro-e\u0301", False),
        ],
        ids=repr,
    )
    def test_service_token_against_the_file(
        self,
        auth: ModuleType,
        mode: str,
        token: str,
        content: str,
        accepted: bool,
        credentials: Callable[[str], Path],
        server: KeyServer,
    ) -> None:
        credentials(content)
        authenticator = auth.Authenticator(bearer(token), verify_exp=False)
        if accepted:
            claims = authenticate(authenticator, mode)
            assert claims == SERVICE_CLAIMS and list(claims) == list(SERVICE_CLAIMS)
            assert authenticate(authenticator, mode) is not claims
        else:
            assert_replaced(failure(lambda: authenticate(authenticator, mode)), ValueError, BAD_SERVICE_TOKEN, None)
        assert server.hits() == 0

    @pytest.mark.parametrize(
        ("token", "content", "accepted"),
        [
            ("qaro-\ud800", "qaro-\ud800", True),
            ("qaro-\ud800", "qaro-\udc00", False),
            ("qaro-\ud83d\ude00", "qaro-\U0001f600", False),
            ("qaro-\U0001f600", "qaro-\U0001f600", True),
            ("qaro-x\x00", "qaro-x", False),
            ("qaro-x", "qaro-x\x00", False),
            ("qaro-\xe9", "qaro-\xe9", True),
            ("qaro-\xe9", "qaro-\u00c3\u00a9", False),
            ("", "", True),
        ],
        ids=repr,
    )
    def test_comparison_is_text_equality(self, auth: ModuleType, token: str, content: str, accepted: bool) -> None:
        validator = auth.ZPXTokenAuthenticator(token, "url")
        assert (token == content) is accepted
        if accepted:
            assert validator._validate_service_credentials(content) == SERVICE_CLAIMS
        else:
            assert_replaced(
                failure(lambda: validator._validate_service_credentials(content)), ValueError, BAD_SERVICE_TOKEN, None
            )

    @pytest.mark.parametrize("mode", MODES)
    def test_file_errors_pass_through(
        self,
        auth: ModuleType,
        mode: str,
        credentials: Callable[[str], Path],
        tmp_path: Path,
        monkeypatch: pytest.MonkeyPatch,
    ) -> None:
        authenticator = auth.Authenticator(bearer(SERVICE_TOKEN))
        missing = str(tmp_path / "missing")
        monkeypatch.setattr(auth, "QARO_SERVICE_CREDENTIALS_PATH", missing)
        error = failure(lambda: authenticate(authenticator, mode))
        assert (type(error), error.filename) == (FileNotFoundError, missing)
        monkeypatch.setattr(auth, "QARO_SERVICE_CREDENTIALS_PATH", str(tmp_path))
        assert type(failure(lambda: authenticate(authenticator, mode))) is IsADirectoryError

    @pytest.mark.parametrize("mode", MODES)
    def test_manager_that_swallows_the_failed_read(
        self, auth: ModuleType, mode: str, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        # As `with` and `async with` do: both methods looked up before entering, one exit;
        # the credentials are then unbound, which authenticate() reports as a bad token.
        calls: list[Any] = []

        class Swallowing:
            def __init__(self, path: str, file_mode: str) -> None:
                calls.append(("open", path, file_mode))

            def read(self) -> Any:
                calls.append("read")
                raise OSError("unreadable")

            def _exit(self, kind: object, error: object, traceback: object) -> bool:
                calls.append(("exit", kind, type(traceback).__name__))
                return True

            def _replaced(self, *exc: object) -> bool:
                raise AssertionError("the exit looked up after entering was called")

            def __enter__(self) -> typing.Self:
                calls.append("enter")
                type(self).__exit__ = type(self).__aexit__ = Swallowing._replaced  # type: ignore[method-assign]
                return self

            async def __aenter__(self) -> Any:
                async def read() -> Any:
                    return self.read()

                self.__enter__()
                return types.SimpleNamespace(read=read)

            __exit__ = _exit

            async def __aexit__(self, kind: object, error: object, traceback: object) -> bool:
                return self._exit(kind, error, traceback)

        if mode == "sync":
            monkeypatch.setattr(auth, "open", Swallowing, raising=False)
        else:
            monkeypatch.setattr(auth, "aiofiles", types.SimpleNamespace(open=Swallowing))
        monkeypatch.setattr(auth, "QARO_SERVICE_CREDENTIALS_PATH", "credentials")
        validator = auth.ZPXTokenAuthenticator(SERVICE_TOKEN, "url")
        run = validator.validate if mode == "sync" else lambda: asyncio.run(validator.validate_async())
        error = failure(run)
        assert type(error) is UnboundLocalError and error.__context__ is None
        assert calls == [("open", "credentials", "r"), "enter", "read", ("exit", OSError, "traceback")]

    @pytest.mark.parametrize("mode", MODES)
    def test_capitalised_prefix_is_a_jwt(
        self, auth: ModuleType, mode: str, credentials: Callable[[str], Path], server: KeyServer
    ) -> None:
        credentials("QARO-x")
        error = failure(lambda: authenticate(auth.Authenticator("Bearer QARO-x"), mode))
        assert (type(error), str(error)) == (jwt.DecodeError, "Not enough segments")
        assert server.hits(PEM_PATH) == (1 if mode == "sync" else 2)


ZPX_CASES = [
    # id, token builder (may change the served key), sync outcome, async outcome
    ("valid", lambda k: k.issuer.token(), OK, OK),
    ("ec-key", lambda k: (setattr(k.server, "pem", k.ec.public_pem()), k.ec.token())[1], OK, OK),
    ("kid-ignored", lambda k: k.issuer.token(kid="anything"), OK, OK),
    ("no-kid", lambda k: jwt.encode(user_claims(), k.issuer.private_key, algorithm="RS384"), OK, OK),
    (
        "expired",
        lambda k: k.issuer.token(user_claims(expires_in=-60)),
        (ValueError, EXPIRED, jwt.ExpiredSignatureError),
        (ValueError, EXPIRED, jwt.ExpiredSignatureError),
    ),
    (
        "hs256",
        lambda k: jwt.encode(user_claims(), HMAC_SECRET, algorithm="HS256"),
        (ValueError, INVALID, jwt.InvalidAlgorithmError),
        (ValueError, INVALID, jwt.InvalidAlgorithmError),
    ),
    (
        "bad-signature",
        lambda k: k.intruder.token(),
        (jwt.InvalidSignatureError, BAD_SIGNATURE, None),
        (jwt.InvalidSignatureError, BAD_SIGNATURE, None),
    ),
    (
        "not-a-key",
        lambda k: (setattr(k.server, "pem", "not a key"), k.issuer.token())[1],
        (jwt.InvalidKeyError, "Could not parse the provided public key.", PASS_THROUGH),
        (jwt.InvalidKeyError, "Could not parse the provided public key.", PASS_THROUGH),
    ),
    (
        "status-404",
        lambda k: (k.server.fail(404), k.issuer.token())[1],
        (Exception, FETCH_FAILED, None),
        (Exception, FETCH_FAILED, aiohttp.ClientResponseError),
    ),
    (
        "not-utf8",
        lambda k: (k.server.bad_body(b"\xff"), k.issuer.token())[1],
        (UnicodeDecodeError, "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte", PASS_THROUGH),
        (Exception, FETCH_FAILED, UnicodeDecodeError),
    ),
]


class TestZpxUser:
    @pytest.fixture(autouse=True)
    def on_premises(self, monkeypatch: pytest.MonkeyPatch) -> None:
        deploy(monkeypatch, "zpx")

    @pytest.mark.parametrize("mode", MODES)
    @pytest.mark.parametrize(
        ("build", "sync", "asynchronous"), [pytest.param(*case[1:], id=case[0]) for case in ZPX_CASES]
    )
    def test_authenticate(
        self,
        auth: ModuleType,
        mode: str,
        build: Callable[[Tokens], str],
        sync: Outcome,
        asynchronous: Outcome,
        keys: Tokens,
    ) -> None:
        token = build(keys)
        outcome = sync if mode == "sync" else asynchronous
        call = lambda: authenticate(auth.Authenticator(bearer(token)), mode)  # noqa: E731
        if outcome == OK:
            claims = call()
            assert claims == user_record(jwt.decode(token, options={"verify_signature": False}))
        else:
            check_outcome(call, outcome)

    @pytest.mark.parametrize("mode", MODES)
    @pytest.mark.parametrize(
        ("claims", "record"),
        [
            (
                {"sub": "s"},
                {
                    "name": None,
                    "email": None,
                    "sub": "s",
                    "iam_id": None,
                    "account": {"bss": None},
                    "iat": None,
                    "exp": None,
                },
            ),
            (
                {
                    "username": "u",
                    "email": "e",
                    "sub": "s",
                    "uid": "7",
                    "iat": 1,
                    "exp": 2**40,
                    "aud": "x",
                    "role": "admin",
                    "sub_type": "service",
                },
                {"name": "u", "email": "e", "sub": "s", "iam_id": "7", "account": {"bss": "7"}, "iat": 1, "exp": 2**40},
            ),
        ],
        ids=["claims-missing", "claims-extra"],
    )
    def test_user_record(
        self, auth: ModuleType, mode: str, claims: dict[str, Any], record: dict[str, Any], issuer: Identity
    ) -> None:
        result = authenticate(auth.Authenticator(bearer(issuer.token(claims))), mode)
        assert result == record and list(result) == list(record)

    def test_async_check_fetches_async_then_sync(self, auth: ModuleType, issuer: Identity, server: KeyServer) -> None:
        authenticator = auth.Authenticator(bearer(issuer.token()))
        server.fail(404, times=1)  # the first request fails, so nothing else may be requested
        with pytest.raises(Exception, match=FETCH_FAILED):
            asyncio.run(authenticator.authenticate_async())
        assert server.hits(PEM_PATH) == 1

        async def run() -> None:
            await authenticator.authenticate_async()
            assert server.hits(PEM_PATH) == 3
            await authenticator.authenticate_async()
            assert server.hits(PEM_PATH) == 3
            auth.get_zpx_pubkey.cache_clear()
            await authenticator.authenticate_async()
            assert server.hits(PEM_PATH) == 4

        asyncio.run(run())

    def test_async_check_blocks_its_loop_at_most_one_deadline(
        self, auth: ModuleType, monkeypatch: pytest.MonkeyPatch, issuer: Identity, server: KeyServer
    ) -> None:
        # The asynchronous key is cached, the synchronous one is not: the check fetches the key
        # synchronously, on the loop's thread, from a server that trickles it.
        monkeypatch.setenv(environment.HTTP_DEADLINE_VARIABLE, "0.5")
        authenticator = auth.Authenticator(bearer(issuer.token()))

        async def run() -> float:
            await auth.get_zpx_pubkey_async(server.pem_url, None)
            server.stream(b" ", 0.1)
            stalls = []

            async def tick() -> None:
                while True:
                    before = time.monotonic()
                    await asyncio.sleep(0.01)
                    stalls.append(time.monotonic() - before)

            ticker = asyncio.create_task(tick())
            await asyncio.sleep(0.05)
            with pytest.raises(rest_util.DeadlineExceeded):
                await authenticator.authenticate_async()
            await asyncio.sleep(0.05)  # the ticker's turn, to note how long it waited
            ticker.cancel()
            return max(stalls)

        longest = asyncio.run(run())
        assert 0.4 < longest < 1.0
        assert server.hits(PEM_PATH) == 2

    def test_sync_check_makes_one_request(self, auth: ModuleType, issuer: Identity, server: KeyServer) -> None:
        authenticator = auth.Authenticator(bearer(issuer.token()))
        authenticator.authenticate()
        authenticator.authenticate()
        assert server.hits(PEM_PATH) == 1

    def test_passed_key_is_not_the_key_used(self, auth: ModuleType, issuer: Identity, server: KeyServer) -> None:
        claims = user_claims()
        validator = auth.ZPXTokenAuthenticator(issuer.token(claims), server.pem_url)
        assert validator._validate_jwt_token("not the key") == user_record(claims)

    @pytest.mark.parametrize(
        ("fetched", "outcome"),
        [
            (b"key", (TypeError, "Expected str, got bytes")),
            ({"key": "x"}, (TypeError, "Expected str, got dict")),
            (None, (TypeError, "Expecting a PEM-formatted key.")),
        ],
        ids=repr,
    )
    def test_fetched_key_must_be_text(
        self,
        auth: ModuleType,
        fetched: object,
        outcome: tuple[type[BaseException], str],
        issuer: Identity,
        monkeypatch: pytest.MonkeyPatch,
    ) -> None:
        monkeypatch.setattr(auth, "get_zpx_pubkey", lambda url: fetched)
        validator = auth.ZPXTokenAuthenticator(issuer.token(), "url")
        error = failure(lambda: validator._validate_jwt_token("x"))
        assert (type(error), str(error)) == outcome
        mapped = failure(auth.Authenticator(bearer(issuer.token())).authenticate)
        assert_replaced(mapped, ValueError, INVALID, TypeError)


# ---- TLS -----------------------------------------------------------------------------------------------


class TestTls:
    @pytest.fixture(autouse=True)
    def https(self, tls_server: KeyServer, monkeypatch: pytest.MonkeyPatch) -> None:
        tls_server.reset()
        monkeypatch.setenv(environment.CLOUD_IAM_PUBLIC_KEYS_URL_VARIABLE, tls_server.jwks_url)
        monkeypatch.setenv(environment.ZPX_IAM_PUBLIC_KEYS_URL_VARIABLE, tls_server.pem_url)

    @pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
    @pytest.mark.parametrize(
        ("platform", "mode", "trusted", "outcome"),
        [
            ("cloud", "sync", False, requests.exceptions.SSLError),
            ("cloud", "sync", True, OK),
            ("cloud", "async", False, Exception),
            ("zpx", "sync", False, OK),
            ("zpx", "async", False, OK),
        ],
    )
    def test_certificate_checks(
        self,
        auth: ModuleType,
        platform: str,
        mode: str,
        trusted: bool,
        outcome: object,
        ca: trustme.CA,
        issuer: Identity,
        tls_server: KeyServer,
        monkeypatch: pytest.MonkeyPatch,
    ) -> None:
        deploy(monkeypatch, platform)
        authenticator = auth.Authenticator(bearer(issuer.token()))
        with ca.cert_pem.tempfile() as ca_file:
            if trusted:
                monkeypatch.setenv("REQUESTS_CA_BUNDLE", ca_file)
            if outcome == OK:
                claims = authenticate(authenticator, mode)
                assert claims[("uid" if platform == "cloud" else "iam_id")] == "1000331001"
                return
            error = failure(lambda: authenticate(authenticator, mode))
        assert type(error) is outcome
        if mode == "async":
            assert_replaced(error, Exception, FETCH_FAILED, aiohttp.ClientConnectorCertificateError)

    @pytest.mark.asyncio
    async def test_cloud_async_trusts_what_the_callers_session_trusts(
        self, auth: ModuleType, ca: trustme.CA, issuer: Identity
    ) -> None:
        context = ssl.create_default_context()
        ca.configure_trust(context)
        async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(ssl=context)) as session:
            authenticator = auth.Authenticator(bearer(issuer.token()), client_session=session)
            assert (await authenticator.authenticate_async())["uid"] == "1000331001"


# ---- attacks ---------------------------------------------------------------------------------------


def _attacks(issuer: Identity, intruder: Identity) -> dict[str, str]:
    claims = user_claims(uid="0", username="root")
    token = issuer.token(claims)
    header, payload, signature = token.split(".")
    return {
        "alg-none": forge({"alg": "none", "kid": "rsa-1", "typ": "JWT"}, claims),
        "alg-missing": forge({"kid": "rsa-1", "typ": "JWT"}, claims, b"x" * 256),
        "hs256-with-public-pem": hmac_token(
            {"alg": "HS256", "kid": "rsa-1", "typ": "JWT"}, claims, issuer.public_pem()
        ),
        "expired": issuer.token(user_claims(expires_in=-1)),
        "tampered-payload": tamper(token, uid="1", username="admin"),
        "foreign-key-right-kid": intruder.token(claims),
        "unknown-kid": intruder.token(claims, kid="rsa-999"),
        "kid-1mb": intruder.token(claims, kid="k" * 1_000_000),
        "broken-header": f"{header}!.{payload}.{signature}",
        "broken-payload": f"{header}.{payload}!.{signature}",
        "broken-signature": f"{header}.{payload}.{signature[:-1]}!",
        "token-10mb": intruder.token(user_claims(padding="x" * 10_000_000)),
    }


@pytest.fixture(scope="session")
def attacks(issuer: Identity, intruder: Identity) -> dict[str, str]:
    return _attacks(issuer, intruder)


_INVALID_ALG = (ValueError, INVALID, jwt.InvalidAlgorithmError)
_FORGED = (jwt.InvalidSignatureError, BAD_SIGNATURE, None)
ATTACKS = [
    # id, cloud sync, cloud async, zpx (both modes)
    ("alg-none", _INVALID_ALG, _INVALID_ALG, _INVALID_ALG),
    ("alg-missing", _INVALID_ALG, _INVALID_ALG, _INVALID_ALG),
    ("hs256-with-public-pem", _INVALID_ALG, _INVALID_ALG, _INVALID_ALG),
    (
        "expired",
        (ValueError, EXPIRED, jwt.ExpiredSignatureError),
        (ValueError, EXPIRED, jwt.ExpiredSignatureError),
        (ValueError, EXPIRED, jwt.ExpiredSignatureError),
    ),
    ("tampered-payload", _FORGED, _FORGED, _FORGED),
    ("foreign-key-right-kid", _FORGED, _FORGED, _FORGED),
    ("unknown-kid", (ValueError, INVALID, None), (Exception, FETCH_FAILED, ValueError), _FORGED),
    ("kid-1mb", (ValueError, INVALID, None), (Exception, FETCH_FAILED, ValueError), _FORGED),
    ("broken-header", *[(jwt.DecodeError, "Invalid header padding", PASS_THROUGH)] * 3),
    ("broken-payload", *[(jwt.DecodeError, "Invalid payload padding", PASS_THROUGH)] * 3),
    ("broken-signature", *[(jwt.DecodeError, "Invalid crypto padding", PASS_THROUGH)] * 3),
    ("token-10mb", _FORGED, _FORGED, _FORGED),
]


class TestAttacks:
    @pytest.mark.parametrize("mode", MODES)
    @pytest.mark.parametrize("platform", ["cloud", "zpx"])
    @pytest.mark.parametrize(
        ("name", "cloud_sync", "cloud_async", "zpx"), [pytest.param(*case, id=case[0]) for case in ATTACKS]
    )
    def test_rejected(
        self,
        auth: ModuleType,
        name: str,
        cloud_sync: Outcome,
        cloud_async: Outcome,
        zpx: Outcome,
        platform: str,
        mode: str,
        attacks: dict[str, str],
        monkeypatch: pytest.MonkeyPatch,
    ) -> None:
        deploy(monkeypatch, platform)
        expected = zpx if platform == "zpx" else cloud_sync if mode == "sync" else cloud_async
        authenticator = auth.Authenticator(bearer(attacks[name]))
        assert authenticator.access_token == attacks[name]
        check_outcome(lambda: authenticate(authenticator, mode), expected)

    def test_failed_fetches_for_unknown_kids_are_not_cached(
        self, auth: ModuleType, attacks: dict[str, str], server: KeyServer
    ) -> None:
        authenticator = auth.Authenticator(bearer(attacks["kid-1mb"]))
        for _ in range(3):
            with pytest.raises(ValueError):
                authenticator.authenticate()
        assert server.hits(JWKS_PATH) == 3
        assert len(auth.get_cloud_pubkey.cache) == 0


# ---- argument types and coroutines ------------------------------------------------------------------


def _text_argument(
    call: Callable[[ModuleType], object],
    parameter: str,
    got: str,
    *,
    id: str,  # noqa: A002 - as pytest.param names it
) -> Any:
    """A call refused for a text parameter given another type; a str subclass gets a note as well."""
    return pytest.param(call, parameter, got, id=id)


ARGUMENT_TYPES = [
    _text_argument(lambda auth: auth._parse_kid_from_access_token(None), "access_token", "NoneType", id="kid-none"),
    _text_argument(lambda auth: auth._parse_kid_from_access_token(b"a.b.c"), "access_token", "bytes", id="kid-bytes"),
    _text_argument(lambda auth: auth._parse_kid_from_access_token(1), "access_token", "int", id="kid-int"),
    _text_argument(
        lambda auth: auth._parse_kid_from_access_token(Text("a.b.c")), "access_token", "Text", id="kid-subclass"
    ),
    _text_argument(lambda auth: auth.get_cloud_pubkey(None, "u"), "access_token", "NoneType", id="cloud-fetch-token"),
    _text_argument(
        lambda auth: auth.get_cloud_pubkey_async.__wrapped__(None, "u"),
        "access_token",
        "NoneType",
        id="cloud-async-token",
    ),
    _text_argument(
        lambda auth: auth.get_cloud_pubkey_async.__wrapped__("t", None),
        "iam_public_keys_url",
        "NoneType",
        id="cloud-async-url",
    ),
    _text_argument(
        lambda auth: auth.get_zpx_pubkey_async.__wrapped__(None), "iam_public_keys_url", "NoneType", id="zpx-async-url"
    ),
    _text_argument(
        lambda auth: auth.get_zpx_pubkey_async.__wrapped__(Text("u")),
        "iam_public_keys_url",
        "Text",
        id="zpx-async-url-subclass",
    ),
    _text_argument(
        lambda auth: auth.ZPXTokenAuthenticator("qaro-x", "url")._validate_service_credentials(None),
        "service_creds",
        "NoneType",
        id="service-credentials-none",
    ),
    _text_argument(
        lambda auth: auth.ZPXTokenAuthenticator("qaro-x", "url")._validate_service_credentials(b"qaro-x"),
        "service_creds",
        "bytes",
        id="service-credentials-bytes",
    ),
    _text_argument(
        lambda auth: auth.ZPXTokenAuthenticator("qaro-x", "url")._validate_service_credentials(Text("qaro-x")),
        "service_creds",
        "Text",
        id="service-credentials-subclass",
    ),
    _text_argument(
        lambda auth: auth.ZPXTokenAuthenticator("t", "url")._validate_jwt_token(None),
        "pubkey",
        "NoneType",
        id="pubkey-none",
    ),
    _text_argument(
        lambda auth: auth.ZPXTokenAuthenticator("t", "url")._validate_jwt_token(Text("key")),
        "pubkey",
        "Text",
        id="pubkey-subclass",
    ),
]


class TestArgumentTypes:
    @pytest.mark.parametrize(("call", "parameter", "got"), ARGUMENT_TYPES)
    def test_text_parameter_must_be_exactly_str(
        self, auth: ModuleType, call: Callable[[ModuleType], object], parameter: str, got: str, server: KeyServer
    ) -> None:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            error = failure(lambda: call(auth))
            gc.collect()
        assert caught == []  # no coroutine was made and left unawaited
        assert (type(error), str(error)) == (
            TypeError,
            f"Argument '{parameter}' has incorrect type (expected str, got {got})",
        )
        assert len(getattr(error, "__notes__", [])) == (1 if got == "Text" else 0)
        assert server.hits() == 0


class TestCoroutines:
    @pytest.mark.parametrize(
        ("path", "expected"),
        [
            ("Authenticator.authenticate_async", True),
            ("CloudTokenAuthenticator.validate_async", True),
            ("ZPXTokenAuthenticator.validate_async", True),
            ("get_cloud_pubkey_async.__wrapped__", True),
            ("get_zpx_pubkey_async.__wrapped__", True),
            ("Authenticator.authenticate", False),
            ("ZPXTokenAuthenticator.validate", False),
            ("get_zpx_pubkey", False),
        ],
    )
    def test_coroutine_functions(self, auth: ModuleType, path: str, expected: bool) -> None:
        target: Any = auth
        for part in path.split("."):
            target = getattr(target, part)
        assert inspect.iscoroutinefunction(target) is expected

    @pytest.mark.parametrize(
        ("make", "qualname"),
        [
            (lambda m: m.Authenticator("Bearer x").authenticate_async(), "Authenticator.authenticate_async"),
            (lambda m: m.CloudTokenAuthenticator("x", "u").validate_async(), "CloudTokenAuthenticator.validate_async"),
            (lambda m: m.ZPXTokenAuthenticator("x", "u").validate_async(), "ZPXTokenAuthenticator.validate_async"),
            (lambda m: m.get_zpx_pubkey_async.__wrapped__("u"), "get_zpx_pubkey_async"),
        ],
    )
    def test_never_awaited_coroutine_warns(
        self, auth: ModuleType, make: Callable[[ModuleType], Any], qualname: str
    ) -> None:
        coroutine = make(auth)
        assert isinstance(coroutine, collections.abc.Coroutine)
        assert coroutine.__qualname__ == qualname
        with pytest.warns(RuntimeWarning, match=re.escape(f"coroutine '{qualname}' was never awaited")):
            del coroutine
            gc.collect()

    def test_closed_before_start_does_not_warn(self, auth: ModuleType) -> None:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            auth.Authenticator("Bearer x").authenticate_async().close()
            gc.collect()
        assert caught == []

    def test_asyncio_run(self, auth: ModuleType, issuer: Identity) -> None:
        claims = asyncio.run(auth.Authenticator(bearer(issuer.token())).authenticate_async())
        assert claims["uid"] == "1000331001"

    def test_awaits_exactly_the_validation(
        self, auth: ModuleType, issuer: Identity, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        loop = asyncio.new_event_loop()
        future = loop.create_future()
        reached: list[str] = []

        async def fetch(token: str, url: str, session: object) -> Any:
            reached.append("fetch")
            try:
                return await future
            finally:
                reached.append("finally")

        monkeypatch.setattr(auth, "get_cloud_pubkey_async", fetch)
        coroutine = auth.Authenticator(bearer(issuer.token())).authenticate_async()
        assert coroutine.send(None) is future
        future._asyncio_future_blocking = False
        coroutine.close()
        assert reached == ["fetch", "finally"]
        with pytest.raises(RuntimeError):
            coroutine.send(None)
        future.cancel()
        loop.close()

    def test_result_arrives_through_send(
        self, auth: ModuleType, issuer: Identity, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.setattr(auth, "get_cloud_pubkey_async", instant(issuer.public_key))
        with pytest.raises(StopIteration) as info:
            auth.Authenticator(bearer(issuer.token())).authenticate_async().send(None)
        assert info.value.value["uid"] == "1000331001"

    def test_throw_reentered_by_the_exceptions_constructor(self, auth: ModuleType) -> None:
        # Building the thrown exception runs user code while the coroutine is
        # suspended; here it finishes the coroutine, which throw() must notice.
        class Step:  # awaitable without throw()
            done = False

            def __await__(self) -> Step:
                return self

            def __next__(self) -> str:
                if self.done:
                    raise StopIteration({})
                self.done = True
                return "y"

        class Validator:
            def validate_async(self) -> Step:
                return Step()

        class Patched(auth.Authenticator):  # type: ignore[misc]
            def _get_authenticator(self) -> Validator:
                return Validator()

        coroutine = Patched("Bearer x").authenticate_async()

        class Boom(Exception):
            def __init__(self, *args: object) -> None:
                with contextlib.suppress(BaseException):
                    coroutine.send(None)

        assert coroutine.send(None) == "y"
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coroutine.throw(Boom)


def instant(value: object) -> Callable[..., Awaitable[object]]:
    """A key fetch that returns ``value`` without suspending."""

    async def fetch(*args: object) -> object:
        return value

    return fetch


def drive(coroutine: collections.abc.Coroutine[Any, Any, Any]) -> Any:
    """Runs a coroutine that never suspends to its end."""
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


# ---- load -------------------------------------------------------------------------------------------


class TestLoad:
    @pytest.mark.parametrize("platform", ["cloud", "zpx"])
    def test_threads_share_the_sync_caches(
        self, auth: ModuleType, platform: str, issuer: Identity, server: KeyServer, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        deploy(monkeypatch, platform)
        tokens = [issuer.token(user_claims(uid=str(index))) for index in range(8)]
        start = threading.Barrier(32)

        def work(index: int) -> tuple[str, Any]:
            if index < 32:
                start.wait(timeout=30)
            token = tokens[index % len(tokens)]
            return token, auth.Authenticator(bearer(token)).authenticate()

        def run_all() -> None:
            with ThreadPoolExecutor(32) as pool:
                futures = [pool.submit(work, i) for i in range(32 * 8)]
                for token, claims in (future.result(timeout=60) for future in futures):
                    expected = jwt.decode(token, issuer.public_key, algorithms=["RS256"])
                    assert claims == (expected if platform == "cloud" else user_record(expected))

        # Concurrent misses of one key may each fetch (the lock guards only the
        # cache); once the keys are in, no thread fetches again.
        run_all()
        cache = auth.get_cloud_pubkey.cache if platform == "cloud" else auth.get_zpx_pubkey.cache
        assert len(cache) == (8 if platform == "cloud" else 1)
        server.reset()
        start.reset()
        run_all()
        assert server.hits() == 0

    @pytest.mark.parametrize("platform", ["cloud", "zpx"])
    def test_thousand_concurrent_checks_close_every_client(
        self,
        auth: ModuleType,
        platform: str,
        issuer: Identity,
        intruder: Identity,
        server: KeyServer,
        clients: ClientFactory,
        monkeypatch: pytest.MonkeyPatch,
        caplog: pytest.LogCaptureFixture,
    ) -> None:
        deploy(monkeypatch, platform)
        good = [issuer.token(user_claims(uid=str(index))) for index in range(40)]
        forged = [intruder.token(user_claims(uid=str(index)), kid="rsa-1") for index in range(10)]
        tokens = [(good + forged)[index % 50] for index in range(1000)]

        async def check(token: str) -> Any:
            try:
                return await auth.Authenticator(bearer(token)).authenticate_async()
            except jwt.InvalidSignatureError:
                return None

        async def run() -> list[Any]:
            return await asyncio.gather(*[check(token) for token in tokens])

        with warnings.catch_warnings(record=True) as caught, caplog.at_level(logging.WARNING):
            warnings.simplefilter("always")
            warnings.filterwarnings("ignore", category=async_lru.AlruCacheLoopResetWarning)
            results = asyncio.run(run())
            gc.collect()
        for token, claims in zip(tokens, results, strict=True):
            if token in forged:
                assert claims is None
            else:
                expected = jwt.decode(token, issuer.public_key, algorithms=["RS256"])
                assert claims == (expected if platform == "cloud" else user_record(expected))
        assert caught == []
        assert not [
            record
            for record in caplog.records
            if "nclosed" in record.getMessage() or "not closed" in record.getMessage()
        ]
        assert clients.clients and all(client.closes == 1 and client.session.closed for client in clients.clients)
        assert len(clients.clients) == (50 if platform == "cloud" else 1)


# ---- leaks ------------------------------------------------------------------------------------------

# An operation and the objects whose reference counts it must leave as they were.
Leak = tuple[Callable[[], object], tuple[object, ...]]


class LeakKit:
    """What a leak row builds its operation from: the keys, the key server and the test's patches."""

    def __init__(
        self,
        issuer: Identity,
        server: KeyServer,
        monkeypatch: pytest.MonkeyPatch,
        credentials: Callable[[str], Path],
        request: pytest.FixtureRequest,
    ) -> None:
        self.issuer, self.server, self.monkeypatch, self.credentials = issuer, server, monkeypatch, credentials
        self._request = request

    def authenticator(self, platform: str, token: Callable[[Identity], str]) -> Any:
        deploy(self.monkeypatch, platform)
        return native.Authenticator(bearer(token(self.issuer)))

    def loop(self) -> asyncio.AbstractEventLoop:
        loop = asyncio.new_event_loop()
        self.on_teardown(loop.close)
        return loop

    def on_teardown(self, action: Callable[[], object]) -> None:
        self._request.addfinalizer(action)


@pytest.fixture
def kit(
    issuer: Identity,
    server: KeyServer,
    monkeypatch: pytest.MonkeyPatch,
    credentials: Callable[[str], Path],
    request: pytest.FixtureRequest,
) -> LeakKit:
    return LeakKit(issuer, server, monkeypatch, credentials, request)


def leak(
    make: Callable[[LeakKit], Leak],
    raises: type[BaseException] | None = None,
    *,
    iterations: int = 3000,
    warmup: int = 300,
    id: str,  # noqa: A002 - as pytest.param names it
) -> Any:
    return pytest.param(make, raises, iterations, warmup, id=id)


def plain(operation: Callable[[], object], *watch: object) -> Callable[[LeakKit], Leak]:
    return lambda _: (operation, watch)


def good(issuer: Identity) -> str:
    return issuer.token()


def expired(issuer: Identity) -> str:
    return issuer.token(user_claims(expires_in=-5))


def without_kid(issuer: Identity) -> str:
    return jwt.encode(user_claims(), issuer.private_key, algorithm="RS256")


def forged(issuer: Identity) -> str:
    return tamper(issuer.token(), uid="0")


def hmac_signed(issuer: Identity) -> str:
    return jwt.encode(user_claims(), HMAC_SECRET, algorithm="HS256")


def checking(platform: str, token: Callable[[Identity], str]) -> Callable[[LeakKit], Leak]:
    """authenticate() of one token."""

    def make(kit: LeakKit) -> Leak:
        authenticator = kit.authenticator(platform, token)
        return authenticator.authenticate, (authenticator,)

    return make


def checking_on_a_loop(platform: str) -> Callable[[LeakKit], Leak]:
    """authenticate_async() of a good token on one event loop; the warm-up fills the caches."""

    def make(kit: LeakKit) -> Leak:
        authenticator, loop = kit.authenticator(platform, good), kit.loop()
        return (lambda: loop.run_until_complete(authenticator.authenticate_async())), (authenticator,)

    return make


def checking_by_send(platform: str, token: Callable[[Identity], str]) -> Callable[[LeakKit], Leak]:
    """authenticate_async() driven by send, with key fetches that do not suspend.

    Failures are checked without a loop: on one, the garbage of every failed
    task is collected at times that make traced memory wander by kilobytes.
    """

    def make(kit: LeakKit) -> Leak:
        if platform == "cloud":
            kit.monkeypatch.setattr(native, "get_cloud_pubkey_async", instant(kit.issuer.public_key))
        else:
            kit.monkeypatch.setattr(native, "get_zpx_pubkey_async", instant(kit.issuer.public_pem()))
            native.get_zpx_pubkey(kit.server.pem_url)
        authenticator = kit.authenticator(platform, token)
        return (lambda: drive(authenticator.authenticate_async())), (authenticator,)

    return make


def service_token(token: str) -> Callable[[LeakKit], Leak]:
    def make(kit: LeakKit) -> Leak:
        kit.credentials(SERVICE_TOKEN)
        authenticator = kit.authenticator("zpx", lambda _: token)
        return authenticator.authenticate, (authenticator,)

    return make


class SwallowingFile:
    """A credentials file whose read fails and whose manager swallows the failure."""

    def __init__(self, path: str, mode: str) -> None:
        pass

    def __enter__(self) -> typing.Self:
        return self

    def read(self) -> str:
        raise OSError("unreadable")

    def __exit__(self, kind: object, error: object, traceback: object) -> bool:
        return True


def swallowed_read(kit: LeakKit) -> Leak:
    kit.monkeypatch.setattr(native, "open", SwallowingFile, raising=False)
    return VALIDATOR.validate, (VALIDATOR,)


def closing_fresh(kit: LeakKit) -> Leak:
    authenticator = kit.authenticator("cloud", good)
    return (lambda: authenticator.authenticate_async().close()), (authenticator,)


def closing_while_suspended(kit: LeakKit) -> Leak:
    loop = kit.loop()
    future = loop.create_future()
    kit.on_teardown(future.cancel)

    async def fetch(*args: object) -> object:
        return await future

    kit.monkeypatch.setattr(native, "get_cloud_pubkey_async", fetch)
    authenticator = kit.authenticator("cloud", good)

    def suspend_then_close() -> None:
        coroutine = authenticator.authenticate_async()
        assert coroutine.send(None) is future
        future._asyncio_future_blocking = False  # what a task does when it takes the future
        coroutine.close()

    return suspend_then_close, (authenticator, future)


HEADER, SESSION, TOKEN_SUBCLASS = "Bearer abc", object(), Text("abc")
VALIDATOR = native.ZPXTokenAuthenticator(SERVICE_TOKEN, "url")


def per_platform(platform: str) -> list[Any]:
    return [
        leak(checking(platform, good), id=f"{platform}-authenticate"),
        leak(checking(platform, expired), ValueError, id=f"{platform}-authenticate-expired"),
        leak(checking_on_a_loop(platform), id=f"{platform}-authenticate-async-on-a-loop"),
        leak(checking_by_send(platform, good), id=f"{platform}-authenticate-async"),
        leak(checking_by_send(platform, expired), ValueError, id=f"{platform}-authenticate-async-expired"),
        leak(checking_by_send(platform, forged), jwt.InvalidSignatureError, id=f"{platform}-authenticate-async-forged"),
        leak(checking_by_send(platform, hmac_signed), ValueError, id=f"{platform}-authenticate-async-hmac"),
    ]


# The helper's full default counts also for signature checks: they are fast, and
# the crypto library keeps a few kilobytes of its own allocations in flight,
# which fewer calls would not pay off.
LEAKS = [
    leak(plain(lambda: native.Authenticator(HEADER, 0, SESSION), HEADER, SESSION), id="construct"),
    leak(plain(lambda: native.Authenticator("no word")), ValueError, id="construct-no-word"),
    leak(plain(lambda: native.Authenticator(b"Bearer x")), TypeError, id="construct-bytes-header"),
    leak(
        plain(lambda: native.CloudTokenAuthenticator(HEADER, HEADER, [], SESSION), HEADER, SESSION),
        id="construct-validator",
    ),
    leak(
        plain(lambda: native._parse_kid_from_access_token(TOKEN_SUBCLASS), TOKEN_SUBCLASS),
        TypeError,
        id="kid-token-subclass",
    ),
    leak(plain(lambda: native._parse_kid_from_access_token(None)), TypeError, id="kid-token-none"),
    leak(
        plain(lambda: native.get_zpx_pubkey_async.__wrapped__(TOKEN_SUBCLASS), TOKEN_SUBCLASS),
        TypeError,
        id="zpx-fetch-async-url-subclass",
    ),
    leak(plain(lambda: native.Authenticator("Bearer x").authenticate_async(1)), TypeError, id="authenticate-binding"),
    *per_platform("cloud"),
    *per_platform("zpx"),
    leak(checking("cloud", without_kid), ValueError, id="cloud-authenticate-no-kid"),
    leak(service_token(SERVICE_TOKEN), iterations=1000, warmup=100, id="service-token"),
    leak(service_token(SERVICE_TOKEN + "x"), ValueError, iterations=1000, warmup=100, id="service-token-refused"),
    leak(
        plain(lambda: VALIDATOR._validate_service_credentials(SERVICE_TOKEN), VALIDATOR),
        id="service-credentials",
    ),
    leak(
        plain(lambda: VALIDATOR._validate_service_credentials("qaro-\ud800")),
        ValueError,
        id="service-credentials-refused",
    ),
    leak(swallowed_read, UnboundLocalError, id="service-token-read-swallowed"),
    leak(closing_fresh, id="authenticate-async-closed-fresh"),
    leak(plain(lambda: native.get_zpx_pubkey_async.__wrapped__("u").close()), id="zpx-fetch-async-closed-fresh"),
    leak(closing_while_suspended, id="authenticate-async-closed-suspended"),
]


@pytest.mark.parametrize(("make", "raises", "iterations", "warmup"), LEAKS)
def test_operations_do_not_leak(
    make: Callable[[LeakKit], Leak],
    raises: type[BaseException] | None,
    iterations: int,
    warmup: int,
    kit: LeakKit,
) -> None:
    operation, watch = make(kit)
    assert_no_leaks(operation, raises=raises, watch=watch, iterations=iterations, warmup=warmup)
