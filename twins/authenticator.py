"""Bearer-token authentication: token extraction, signing-key retrieval and caching, and token validation for
the cloud and the on-premises platform.

The plain-Python twin of ``zemko_trelm_utils.common.security.authenticator``:
it binds the native module's names in its order, with the same classes,
operations and key caches. Where the native binding does what a plain ``def``
would not, the twin does it by hand (``twins._arguments``): parameters declared
``str`` are checked for exactly that type on entry (for the two coroutine
functions when they are called, not when the coroutine first runs), and
parameters declared ``bool`` are reduced to their truth value on entry.
"""

from __future__ import annotations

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

from hmac import compare_digest as _compare_digest
from typing import TYPE_CHECKING

from twins._arguments import c_type_name, checked_when_called, exact_type

if TYPE_CHECKING:
    from jwt.types import Options

ALL_ASYMMETRIC_ALGORITHMS = ["RS256", "RS384", "RS512", "ES256", "ES384", "ES512"]
INTERNAL_SERVICE = "internal-service"
QARO_SERVICE_CREDENTIALS_PATH = "/aoj/.panpurc/byr-rtg"


def _same_service_token(token: Any, credentials: str) -> bool:
    """Text equality of the presented token and the stored credentials, decided in time that does not
    depend on where they differ. The UTF-8 forms (lone surrogates kept) are equal exactly when the texts are."""
    if type(token) is not str:
        # As the native module compares: by inequality, which an object may answer otherwise than equality.
        return not token != credentials  # noqa: SIM202
    return _compare_digest(token.encode("utf-8", "surrogatepass"), credentials.encode("utf-8", "surrogatepass"))


class Authenticator:
    """Class to authenticate the user token."""

    def __init__(self, bearer_token: Any, verify_exp: bool = True, client_session: ClientSession | None = None) -> None:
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
    def access_token(self) -> Any:
        return self.__access_token

    @access_token.setter
    def access_token(self, bearer_token: Any) -> None:
        if not bearer_token:
            raise ValueError("The IAM token is invalid.")
        match = re.search("[B|b]earer(.*)", bearer_token)
        if not match:
            raise ValueError("The IAM token is invalid.")
        self.__access_token = match.group(1).strip()

    @property
    def iam_public_keys_url(self) -> Any:
        return self.__iam_public_keys_url

    @iam_public_keys_url.setter
    def iam_public_keys_url(self, iam_public_keys_url: Any) -> None:
        if not iam_public_keys_url:
            raise ValueError("The IAM public keys url is invalid.")
        self.__iam_public_keys_url = iam_public_keys_url

    def _get_authenticator(self) -> CloudTokenAuthenticator | ZPXTokenAuthenticator:
        validator = ZPXTokenAuthenticator if self.is_zpx else CloudTokenAuthenticator
        return validator(
            access_token=self.access_token,
            iam_public_keys_url=self.iam_public_keys_url,
            verify_exp=self.verify_exp,
            client_session=self._client_session,
        )

    def authenticate(self) -> Any:
        try:
            authenticator = self._get_authenticator()
            return authenticator.validate()
        except jwt.ExpiredSignatureError:
            raise ValueError("The IAM Token expired.")  # noqa: B904 - the caught error stays the context
        except (jwt.InvalidAlgorithmError, TypeError, UnboundLocalError):
            raise ValueError("The IAM token is invalid.")  # noqa: B904

    async def authenticate_async(self) -> Any:
        try:
            authenticator = self._get_authenticator()
            return await authenticator.validate_async()
        except jwt.ExpiredSignatureError:
            raise ValueError("The IAM Token expired.")  # noqa: B904 - the caught error stays the context
        except (jwt.InvalidAlgorithmError, TypeError, UnboundLocalError):
            raise ValueError("The IAM token is invalid.")  # noqa: B904


class CloudTokenAuthenticator:
    """Class to authenticate the access token in Cloud environment."""

    def __init__(
        self,
        access_token: Any,
        iam_public_keys_url: Any,
        verify_exp: bool = True,
        client_session: ClientSession | None = None,
    ) -> None:
        verify_exp = bool(verify_exp)
        self.access_token = access_token
        self.iam_public_keys_url = iam_public_keys_url
        self.verify_exp = verify_exp
        self._client_session = client_session

    def _jwt_decode(self, pubkey: Any) -> Any:
        options: Options = {"verify_iat": False, "verify_exp": self.verify_exp, "verify_aud": False}
        return jwt.decode(jwt=self.access_token, key=pubkey, algorithms=ALL_ASYMMETRIC_ALGORITHMS, options=options)

    def validate(self) -> Any:
        pubkey = get_cloud_pubkey(self.access_token, self.iam_public_keys_url)
        return self._jwt_decode(pubkey)

    async def validate_async(self) -> Any:
        pubkey = await get_cloud_pubkey_async(self.access_token, self.iam_public_keys_url, self._client_session)
        return self._jwt_decode(pubkey)


class ZPXTokenAuthenticator:
    """Class to authenticate the access token in ZPX environment."""

    def __init__(
        self,
        access_token: Any,
        iam_public_keys_url: Any,
        verify_exp: bool = True,
        client_session: ClientSession | None = None,
    ) -> None:
        verify_exp = bool(verify_exp)
        self.access_token = access_token
        self.iam_public_keys_url = iam_public_keys_url
        self.verify_exp = verify_exp
        self._client_session = client_session

    def _validate_service_credentials(self, service_creds: str) -> dict[str, Any]:
        exact_type("service_creds", service_creds, str)
        if not _same_service_token(self.access_token, service_creds):
            raise ValueError("The service access token is invalid.")
        return {
            "name": INTERNAL_SERVICE,
            "email": INTERNAL_SERVICE,
            "sub": INTERNAL_SERVICE,
            "sub_type": SERVICE_ID,
            "iam_id": INTERNAL_SERVICE,
            "account": {"bss": INTERNAL_SERVICE},
        }

    def _validate_jwt_token(self, pubkey: str) -> dict[str, Any]:
        exact_type("pubkey", pubkey, str)
        # The key is fetched again, synchronously and through its cache; the one passed in is not used.
        key: Any = get_zpx_pubkey(self.iam_public_keys_url)
        if key is not None and type(key) is not str:
            raise TypeError("Expected %s, got %s" % ("str", c_type_name(type(key))))
        options: Options = {"verify_iat": False, "verify_aud": False, "verify_exp": self.verify_exp}
        # A None key goes to the decode as it is, which refuses it.
        payload = jwt.decode(
            jwt=self.access_token,
            key=key,  # type: ignore[arg-type]
            algorithms=ALL_ASYMMETRIC_ALGORITHMS,
            options=options,
        )
        return user_record(payload)

    def validate(self) -> dict[str, Any]:
        if self.access_token.startswith("qaro-"):
            with open(QARO_SERVICE_CREDENTIALS_PATH, "r") as credentials:
                service_creds = credentials.read()
            return self._validate_service_credentials(service_creds)
        pubkey = get_zpx_pubkey(self.iam_public_keys_url)
        return self._validate_jwt_token(pubkey)

    async def validate_async(self) -> dict[str, Any]:
        if self.access_token.startswith("qaro-"):
            async with aiofiles.open(QARO_SERVICE_CREDENTIALS_PATH, "r") as credentials:
                service_creds = await credentials.read()
            return self._validate_service_credentials(service_creds)
        pubkey = await get_zpx_pubkey_async(self.iam_public_keys_url, self._client_session)
        return self._validate_jwt_token(pubkey)


cloud_pubkey_cache_lock = RLock()


def _parse_kid_from_access_token(access_token: str) -> Any:
    exact_type("access_token", access_token, str)
    jwt_header = jwt.get_unverified_header(access_token)
    try:
        kid = jwt_header["kid"]
    except Exception:  # noqa: BLE001 - any failure to read it means the token is unusable
        raise ValueError("The IAM token is invalid.")  # noqa: B904 - the caught error stays the context
    return kid


def _parse_cloud_pubkey(fetched_resp: Any, kid: Any) -> Any:
    fetched_keys: Any = []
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
def get_cloud_pubkey(access_token: Any, iam_public_keys_url: Any) -> Any:
    kid = _parse_kid_from_access_token(access_token)
    response = RestUtil.request_with_retry(verify_ssl=True).get(iam_public_keys_url)
    if response.ok:
        return _parse_cloud_pubkey(response.json(), kid)
    raise Exception("Failed while getting IAM public keys.")


@alru_cache(maxsize=1024, ttl=7200)
@checked_when_called(access_token=str, iam_public_keys_url=str)
async def get_cloud_pubkey_async(
    access_token: str, iam_public_keys_url: str, client_session: ClientSession | None = None
) -> Any:
    kid = _parse_kid_from_access_token(access_token)
    retry_client = RestAsyncUtil.get_retry_client(client_session=client_session)
    try:
        response = await retry_client.get(iam_public_keys_url)
        response.raise_for_status()
        fetched_resp = await response.json()
        return _parse_cloud_pubkey(fetched_resp, kid)
    except Exception:  # noqa: BLE001 - every failure to get the key reads the same to the caller
        raise Exception("Failed while getting IAM public keys.")  # noqa: B904 - the caught error stays the context
    finally:
        if not client_session:
            await retry_client.close()


zpx_pubkey_cache_lock = RLock()


@cached(cache=TTLCache(maxsize=1024, ttl=7200), lock=zpx_pubkey_cache_lock)
def get_zpx_pubkey(iam_public_keys_url: Any) -> str:
    response = RestUtil.request_with_retry(verify_ssl=False).get(iam_public_keys_url)
    if response.ok:
        return response.content.decode("utf-8")
    raise Exception("Failed while getting IAM public keys.")


@alru_cache(maxsize=1024, ttl=7200)
@checked_when_called(iam_public_keys_url=str)
async def get_zpx_pubkey_async(iam_public_keys_url: str, client_session: ClientSession | None = None) -> Any:
    retry_client = RestAsyncUtil.get_retry_client(client_session=client_session)
    try:
        response = await retry_client.get(iam_public_keys_url, ssl=False)
        response.raise_for_status()
        return await response.text()
    except Exception:  # noqa: BLE001 - every failure to get the key reads the same to the caller
        raise Exception("Failed while getting IAM public keys.")  # noqa: B904 - the caught error stays the context
    finally:
        if not client_session:
            await retry_client.close()


def user_record(payload: dict[str, Any]) -> dict[str, Any]:
    """The claims record the on-premises platform gives for a decoded user token."""
    return {
        "name": payload.get("username"),
        "email": payload.get("email"),
        "sub": payload.get("sub"),
        "iam_id": payload.get("uid"),
        "account": {"bss": payload.get("uid")},
        "iat": payload.get("iat"),
        "exp": payload.get("exp"),
    }
