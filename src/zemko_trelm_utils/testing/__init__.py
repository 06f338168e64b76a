"""Helpers for testing a service or a job that uses this package.

Token checks (``zemko_trelm_utils.common.security.authenticator``) without the real identity service:

- ``KeyServer`` (``.key_server``): a local HTTP server on 127.0.0.1 that serves a JSON Web Key set on
  ``/keys`` and a PEM public key on ``/pem``, started and stopped by ``with`` (or ``start()`` and
  ``stop()``); it counts requests and can be told to fail, to answer slowly or to trickle.
- ``rsa_identity``, ``ec_identity`` (``.tokens``): signing key pairs that mint tokens: valid
  (``identity.token(claims)``), expired (``identity.expired_token()``) and forged
  (``identity.forged_token()``, signed by another key under the same ``kid``); ``jwk_set`` publishes
  their public keys, ``identity.public_pem()`` gives one as PEM text, ``user_claims`` makes the claims of
  an on-premises user; ``forge``, ``hmac_token`` and ``tamper`` make tokens no honest signer would.
- ``deployment`` (``.deployment``): sets the deployment (``"cloud"`` or ``"zpx"``) and its key endpoint
  for a block; ``service_credentials`` writes a service credentials file for a block and points the
  authenticator at it; ``write_service_credentials`` writes one where you say.

Code that runs on Spark: ``local_session`` (``.spark``), a small local Spark session; it needs the
package's Spark extra (``pip install 'zemko-trelm-utils-core[spark]'``) and Java 17 or 21.

With pytest, the package's plugin (loaded by itself once the package is installed) gives the fixtures
``ztu_key_server`` (a running ``KeyServer``), ``ztu_service_credentials`` (a ``ServiceCredentials``
in place for the test) and ``ztu_spark`` (one local Spark session for the run, skipped without the
Spark extra or without Java).

The names are loaded when first used: importing this package imports neither aiohttp nor pyspark.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from zemko_trelm_utils.testing.deployment import (
        ServiceCredentials as ServiceCredentials,
        deployment as deployment,
        deployment_restored as deployment_restored,
        new_service_token as new_service_token,
        service_credentials as service_credentials,
        write_service_credentials as write_service_credentials,
    )
    from zemko_trelm_utils.testing.key_server import (
        JWKS_PATH as JWKS_PATH,
        PEM_PATH as PEM_PATH,
        KeyServer as KeyServer,
    )
    from zemko_trelm_utils.testing.spark import local_session as local_session
    from zemko_trelm_utils.testing.tokens import (
        Identity as Identity,
        b64url as b64url,
        ec_identity as ec_identity,
        forge as forge,
        hmac_token as hmac_token,
        jwk_set as jwk_set,
        rsa_identity as rsa_identity,
        tamper as tamper,
        user_claims as user_claims,
    )

# Each public name and the module of this package that defines it.
_HOMES = {
    **dict.fromkeys(
        [
            "ServiceCredentials",
            "deployment",
            "deployment_restored",
            "new_service_token",
            "service_credentials",
            "write_service_credentials",
        ],
        "deployment",
    ),
    **dict.fromkeys(["JWKS_PATH", "PEM_PATH", "KeyServer"], "key_server"),
    "local_session": "spark",
    **dict.fromkeys(
        [
            "Identity",
            "b64url",
            "ec_identity",
            "forge",
            "hmac_token",
            "jwk_set",
            "rsa_identity",
            "tamper",
            "user_claims",
        ],
        "tokens",
    ),
}

__all__ = sorted(_HOMES)


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{home}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *_HOMES])
