"""The token authentication module as plain Python: the same logic as the native module.

Benchmarks compare against it and property tests check the native module
against it. It is also the module under test when ``AUTH_UNDER_TEST=reference``.

It follows the native module closely where plain Python would differ on its
own:
- parameters declared ``str`` are checked for exactly that type on entry, and
  for the two coroutine functions that happens when they are called, not when
  the coroutine first runs;
- parameters declared ``bool`` are reduced to their truth value on entry;
- a service token is compared with the credentials in constant time, with the
  results of ordinary text equality.
"""

from __future__ import annotations

import ctypes
import functools
import hmac
import inspect
from collections.abc import Callable, Coroutine

# The names the native module binds when it loads, in its order.
import re
from threading import RLock
from typing import Any
import aiofiles
from aiohttp import ClientSession
import jwt
from async_lru import alru_cache
from cachetools import TTLCache, cached
from jwt.api_jwk import PyJWK
from zemko_trelm_utils.joblib.utils.constants import SERVICE_ID
from zemko_trelm_utils.joblib.utils.environment import Environment as Env
from zemko_trelm_utils.joblib.utils.rest_async_util import RestAsyncUtil
from zemko_trelm_utils.joblib.utils.rest_util import RestUtil

ALL_ASYMMETRIC_ALGORITHMS = ["RS256", "RS384", "RS512", "ES256", "ES384", "ES512"]
INTERNAL_SERVICE = "internal-service"
QARO_SERVICE_CREDENTIALS_PATH = "/aoj/.panpurc/byr-rtg"


# ---- argument checks -----------------------------------------------------------------------


# PyTypeObject begins with the variable-size object header: the object header, then ob_size.
_TP_NAME_OFFSET = object.__basicsize__ + ctypes.sizeof(ctypes.c_ssize_t)


def _c_name(cls: type) -> str:
    """The type's name as C code prints it (its tp_name: ``collections.deque``, not ``deque``)."""
    name = ctypes.c_char_p.from_address(id(cls) + _TP_NAME_OFFSET).value
    assert name is not None
    return name.decode("utf-8", "surrogatepass")


def _c_text(text: str) -> str:
    """``%.200s`` of the C formatter: at most 200 bytes of UTF-8, a cut character replaced."""
    return text.encode("utf-8", "surrogatepass")[:200].decode("utf-8", "replace")


def _check_text(name: str, value: object) -> None:
    if type(value) is str:
        return
    error = TypeError(
        "Argument '%s' has incorrect type (expected str, got %s)" % (_c_text(name), _c_text(_c_name(type(value))))
    )
    if isinstance(value, str):
        error.add_note("subclasses of built-in types are refused here; pass an instance of the type itself")
    raise error


def _text_parameters(*names: str) -> Callable[[Callable[..., Coroutine[Any, Any, Any]]], Callable[..., Any]]:
    """Check the named parameters of a coroutine function when it is called, not when it first runs.

    Calling the coroutine function binds the arguments with the interpreter's
    own errors; the bound values are then read from the new coroutine's frame.
    """

    def decorate(function: Callable[..., Coroutine[Any, Any, Any]]) -> Callable[..., Any]:
        @functools.wraps(function)
        def call(*args: Any, **kwargs: Any) -> Coroutine[Any, Any, Any]:
            coroutine = function(*args, **kwargs)
            try:
                for name in names:
                    _check_text(name, coroutine.cr_frame.f_locals[name])
            except TypeError:
                coroutine.close()  # never started, so it does not warn
                raise
            return coroutine

        return inspect.markcoroutinefunction(call)

    return decorate


def _same_text(token: object, expected: str) -> bool:
    """``token == expected`` for text, decided in time independent of where they differ."""
    if type(token) is not str:
        return token == expected
    # UTF-8 with surrogates passed through maps every distinct text to distinct bytes.
    return hmac.compare_digest(token.encode("utf-8", "surrogatepass"), expected.encode("utf-8", "surrogatepass"))


# ---- classes ---------------------------------------------------------------------------------


class Authenticator:
    """Class to authenticate the user token."""

    def __init__(self, bearer_token, verify_exp: bool = True, client_session: ClientSession | None = None):
        verify_exp = bool(verify_exp)
        self.access_token = bearer_token
        self.is_zpx = Env.is_zpx()
        if self.is_zpx:
            self.iam_public_keys_url = Env.get_zpx_iam_public_keys_url()
        else:
            self.iam_public_keys_url = Env.get_cloud_iam_public_keys_url()
        self.verify_exp = verify_exp
        self._client_session = client_session

    @property
    def access_token(self):
        return self.__access_token

    @access_token.setter
    def access_token(self, bearer_token):
        if not bearer_token:
            raise ValueError("The IAM token is invalid.")
        match = re.search("[B|b]earer(.*)", bearer_token)
        if not match:
            raise ValueError("The IAM token is invalid.")
        self.__access_token = match.group(1).strip()

    @property
    def iam_public_keys_url(self):
        return self.__iam_public_keys_url

    @iam_public_keys_url.setter
    def iam_public_keys_url(self, iam_public_keys_url):
        if not iam_public_keys_url:
            raise ValueError("The IAM public keys url is invalid.")
        self.__iam_public_keys_url = iam_public_keys_url

    def _get_authenticator(self):
        validator = ZPXTokenAuthenticator if self.is_zpx else CloudTokenAuthenticator
        return validator(
            access_token=self.access_token,
            iam_public_keys_url=self.iam_public_keys_url,
            verify_exp=self.verify_exp,
            client_session=self._client_session,
        )

    def authenticate(self):
        try:
            authenticator = self._get_authenticator()
            return authenticator.validate()
        except jwt.ExpiredSignatureError:
            raise ValueError("The IAM Token expired.")  # noqa: B904  (the caught error stays the context)
        except (jwt.InvalidAlgorithmError, TypeError, UnboundLocalError):
            raise ValueError("The IAM token is invalid.")  # noqa: B904

    async def authenticate_async(self):
        try:
            authenticator = self._get_authenticator()
            return await authenticator.validate_async()
        except jwt.ExpiredSignatureError:
            raise ValueError("The IAM Token expired.")  # noqa: B904
        except (jwt.InvalidAlgorithmError, TypeError, UnboundLocalError):
            raise ValueError("The IAM token is invalid.")  # noqa: B904


class CloudTokenAuthenticator:
    """Class to authenticate the access token in Cloud environment."""

    def __init__(
        self, access_token, iam_public_keys_url, verify_exp: bool = True, client_session: ClientSession | None = None
    ):
        verify_exp = bool(verify_exp)
        self.access_token = access_token
        self.iam_public_keys_url = iam_public_keys_url
        self.verify_exp = verify_exp
        self._client_session = client_session

    def _jwt_decode(self, pubkey):
        options = {"verify_iat": False, "verify_exp": self.verify_exp, "verify_aud": False}
        return jwt.decode(jwt=self.access_token, key=pubkey, algorithms=ALL_ASYMMETRIC_ALGORITHMS, options=options)

    def validate(self):
        pubkey = get_cloud_pubkey(self.access_token, self.iam_public_keys_url)
        return self._jwt_decode(pubkey)

    async def validate_async(self):
        pubkey = await get_cloud_pubkey_async(self.access_token, self.iam_public_keys_url, self._client_session)
        return self._jwt_decode(pubkey)


class ZPXTokenAuthenticator:
    """Class to authenticate the access token in ZPX environment."""

    def __init__(
        self, access_token, iam_public_keys_url, verify_exp: bool = True, client_session: ClientSession | None = None
    ):
        verify_exp = bool(verify_exp)
        self.access_token = access_token
        self.iam_public_keys_url = iam_public_keys_url
        self.verify_exp = verify_exp
        self._client_session = client_session

    def _validate_service_credentials(self, service_creds: str):
        _check_text("service_creds", service_creds)
        if not _same_text(self.access_token, service_creds):
            raise ValueError("The service access token is invalid.")
        return {
            "name": INTERNAL_SERVICE,
            "email": INTERNAL_SERVICE,
            "sub": INTERNAL_SERVICE,
            "sub_type": SERVICE_ID,
            "iam_id": INTERNAL_SERVICE,
            "account": {"bss": INTERNAL_SERVICE},
        }

    def _validate_jwt_token(self, pubkey: str):
        _check_text("pubkey", pubkey)
        pubkey = get_zpx_pubkey(self.iam_public_keys_url)
        if pubkey is not None and not isinstance(pubkey, str):
            raise TypeError("Expected %s, got %.200s" % ("str", type(pubkey).__name__))
        options = {"verify_iat": False, "verify_aud": False, "verify_exp": self.verify_exp}
        payload = jwt.decode(jwt=self.access_token, key=pubkey, algorithms=ALL_ASYMMETRIC_ALGORITHMS, options=options)
        return {
            "name": payload.get("username"),
            "email": payload.get("email"),
            "sub": payload.get("sub"),
            "iam_id": payload.get("uid"),
            "account": {"bss": payload.get("uid")},
            "iat": payload.get("iat"),
            "exp": payload.get("exp"),
        }

    def validate(self):
        if self.access_token.startswith("qaro-"):
            with open(QARO_SERVICE_CREDENTIALS_PATH, "r") as credentials:
                service_creds = credentials.read()
            return self._validate_service_credentials(service_creds)
        pubkey = get_zpx_pubkey(self.iam_public_keys_url)
        return self._validate_jwt_token(pubkey)

    async def validate_async(self):
        if self.access_token.startswith("qaro-"):
            async with aiofiles.open(QARO_SERVICE_CREDENTIALS_PATH, "r") as credentials:
                service_creds = await credentials.read()
            return self._validate_service_credentials(service_creds)
        pubkey = await get_zpx_pubkey_async(self.iam_public_keys_url, self._client_session)
        return self._validate_jwt_token(pubkey)


# ---- key retrieval ---------------------------------------------------------------------------

cloud_pubkey_cache_lock = RLock()


def _parse_kid_from_access_token(access_token: str):
    _check_text("access_token", access_token)
    jwt_header = jwt.get_unverified_header(access_token)
    try:
        kid = jwt_header["kid"]
    except Exception:  # noqa: BLE001 - any failure becomes the module's one error, as in the native module
        raise ValueError("The IAM token is invalid.")  # noqa: B904
    return kid


def _parse_cloud_pubkey(fetched_resp, kid):
    fetched_keys = []
    if isinstance(fetched_resp, list):
        fetched_keys = fetched_resp
    if isinstance(fetched_resp, dict) and fetched_resp.get("keys"):
        fetched_keys = fetched_resp.get("keys")
    signing_key = next((key for key in fetched_keys if key["kid"] == kid), None)
    if signing_key is None or signing_key["n"] is None or signing_key["e"] is None:
        raise ValueError("The IAM token is invalid.")
    py_signing_key = PyJWK(signing_key, algorithm=signing_key["alg"])
    return py_signing_key.key


@cached(cache=TTLCache(maxsize=1024, ttl=7200), lock=cloud_pubkey_cache_lock)
def get_cloud_pubkey(access_token, iam_public_keys_url):
    kid = _parse_kid_from_access_token(access_token)
    response = RestUtil.request_with_retry(verify_ssl=True).get(iam_public_keys_url)
    if response.ok:
        return _parse_cloud_pubkey(response.json(), kid)
    raise Exception("Failed while getting IAM public keys.")


@alru_cache(maxsize=1024, ttl=7200)
@_text_parameters("access_token", "iam_public_keys_url")
async def get_cloud_pubkey_async(
    access_token: str, iam_public_keys_url: str, client_session: ClientSession | None = None
):
    kid = _parse_kid_from_access_token(access_token)
    retry_client = RestAsyncUtil.get_retry_client(client_session=client_session)
    try:
        response = await retry_client.get(iam_public_keys_url)
        response.raise_for_status()
        fetched_resp = await response.json()
        return _parse_cloud_pubkey(fetched_resp, kid)
    except Exception:  # noqa: BLE001 - any failure becomes the module's one error, as in the native module
        raise Exception("Failed while getting IAM public keys.")  # noqa: B904
    finally:
        if not client_session:
            await retry_client.close()


zpx_pubkey_cache_lock = RLock()


@cached(cache=TTLCache(maxsize=1024, ttl=7200), lock=zpx_pubkey_cache_lock)
def get_zpx_pubkey(iam_public_keys_url):
    response = RestUtil.request_with_retry(verify_ssl=False).get(iam_public_keys_url)
    if response.ok:
        return response.content.decode("utf-8")
    raise Exception("Failed while getting IAM public keys.")


@alru_cache(maxsize=1024, ttl=7200)
@_text_parameters("iam_public_keys_url")
async def get_zpx_pubkey_async(iam_public_keys_url: str, client_session: ClientSession | None = None):
    retry_client = RestAsyncUtil.get_retry_client(client_session=client_session)
    try:
        response = await retry_client.get(iam_public_keys_url, ssl=False)
        response.raise_for_status()
        return await response.text()
    except Exception:  # noqa: BLE001 - any failure becomes the module's one error, as in the native module
        raise Exception("Failed while getting IAM public keys.")  # noqa: B904
    finally:
        if not client_session:
            await retry_client.close()
