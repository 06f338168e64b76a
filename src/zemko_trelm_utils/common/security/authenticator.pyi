"""Bearer-token authentication: token extraction, signing-key retrieval and caching, and token
validation for the cloud and the on-premises platform.
"""

import re as re
from collections.abc import Coroutine
from functools import _CacheInfo
from threading import RLock as RLock
from typing import Any as Any, Final, Protocol, type_check_only

import aiofiles as aiofiles
import jwt as jwt
from aiohttp import ClientSession as ClientSession
from async_lru import _CacheParameters, alru_cache as alru_cache
from cachetools import TTLCache as TTLCache, _cached_wrapper, cached as cached
from cryptography.hazmat.primitives.asymmetric.ec import EllipticCurvePublicKey
from cryptography.hazmat.primitives.asymmetric.rsa import RSAPublicKey
from jwt.api_jwk import PyJWK as PyJWK

from zemko_trelm_utils.joblib.utils.constants import SERVICE_ID as SERVICE_ID
from zemko_trelm_utils.joblib.utils.environment import Environment as Env  # noqa: F401 - the module binds it
from zemko_trelm_utils.joblib.utils.rest_async_util import RestAsyncUtil as RestAsyncUtil
from zemko_trelm_utils.joblib.utils.rest_util import RestUtil as RestUtil

# A signing key of the cloud identity service, as PyJWK builds it from the key set.
type _CloudKey = RSAPublicKey | EllipticCurvePublicKey
# The caller's claims.
type _Claims = dict[str, Any]

ALL_ASYMMETRIC_ALGORITHMS: Final[list[str]]
INTERNAL_SERVICE: Final = "internal-service"
QARO_SERVICE_CREDENTIALS_PATH: Final = "/aoj/.panpurc/byr-rtg"

cloud_pubkey_cache_lock: RLock
zpx_pubkey_cache_lock: RLock

class Authenticator:
    """Class to authenticate the user token."""

    is_zpx: bool
    verify_exp: bool
    _client_session: ClientSession | None
    def __init__(
        self,
        bearer_token: str,
        verify_exp: bool = True,
        client_session: ClientSession | None = None,
    ) -> None:
        """Take the token out of the ``Authorization`` header value and pick the deployment's
        key endpoint; raises ``ValueError`` when the header holds no bearer token.
        """

    @property
    def access_token(self) -> str:
        """The bearer token, without the ``Bearer`` word and surrounding white space."""

    @access_token.setter
    def access_token(self, bearer_token: str) -> None: ...
    @property
    def iam_public_keys_url(self) -> str:
        """The key endpoint; setting an empty one raises ``ValueError``."""

    @iam_public_keys_url.setter
    def iam_public_keys_url(self, iam_public_keys_url: str) -> None: ...
    def _get_authenticator(self) -> CloudTokenAuthenticator | ZPXTokenAuthenticator: ...
    def authenticate(self) -> _Claims:
        """The caller's claims; an expired or unusable token raises ``ValueError``."""

    async def authenticate_async(self) -> _Claims:
        """``authenticate`` on an asyncio event loop, the keys fetched with aiohttp."""

class CloudTokenAuthenticator:
    """Class to authenticate the access token in Cloud environment."""

    access_token: str
    iam_public_keys_url: str
    verify_exp: bool
    _client_session: ClientSession | None
    def __init__(
        self,
        access_token: str,
        iam_public_keys_url: str,
        verify_exp: bool = True,
        client_session: ClientSession | None = None,
    ) -> None: ...
    def _jwt_decode(self, pubkey: _CloudKey) -> _Claims: ...
    def validate(self) -> _Claims:
        """The token's claims, its signature checked with the key its ``kid`` names."""

    async def validate_async(self) -> _Claims: ...

class ZPXTokenAuthenticator:
    """Class to authenticate the access token in ZPX environment."""

    access_token: str
    iam_public_keys_url: str
    verify_exp: bool
    _client_session: ClientSession | None
    def __init__(
        self,
        access_token: str,
        iam_public_keys_url: str,
        verify_exp: bool = True,
        client_session: ClientSession | None = None,
    ) -> None: ...
    def _validate_service_credentials(self, service_creds: str) -> _Claims: ...
    def _validate_jwt_token(self, pubkey: str) -> _Claims: ...
    def validate(self) -> _Claims:
        """A service token against the credentials file, else a JSON Web Token against the
        platform's public key; the claims in the platform's shape.
        """

    async def validate_async(self) -> _Claims: ...

def _parse_kid_from_access_token(access_token: str) -> Any: ...
def _parse_cloud_pubkey(fetched_resp: Any, kid: Any) -> _CloudKey: ...

# The key caches: TTLCache(maxsize=1024, ttl=7200) behind a lock for the synchronous fetches,
# alru_cache(maxsize=1024, ttl=7200) for the asynchronous ones.
get_cloud_pubkey: _cached_wrapper[[str, str], _CloudKey]
get_zpx_pubkey: _cached_wrapper[[str], str]

@type_check_only
class _AsyncKeyCache(Protocol):
    def cache_info(self) -> _CacheInfo: ...
    def cache_clear(self) -> None: ...
    def cache_parameters(self) -> _CacheParameters: ...
    async def cache_close(self, *, wait: bool = False) -> None: ...

@type_check_only
class _AsyncCloudKeyCache(_AsyncKeyCache, Protocol):
    def __call__(
        self,
        access_token: str,
        iam_public_keys_url: str,
        client_session: ClientSession | None = None,
    ) -> Coroutine[Any, Any, _CloudKey]: ...

@type_check_only
class _AsyncZPXKeyCache(_AsyncKeyCache, Protocol):
    def __call__(
        self, iam_public_keys_url: str, client_session: ClientSession | None = None
    ) -> Coroutine[Any, Any, str]: ...

get_cloud_pubkey_async: _AsyncCloudKeyCache
get_zpx_pubkey_async: _AsyncZPXKeyCache
