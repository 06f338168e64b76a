"""Bearer tokens through ``Authenticator`` on the cloud and on the on-premises platform.

A local key server (``zemko_trelm_utils.testing``, HTTP on 127.0.0.1) publishes
the cloud key set (an RSA and an EC key) and the platform's EC public key as
PEM text; the deployment variables of ``zemko_trelm_utils.joblib.utils.environment``
point at it, and the module's ``QARO_SERVICE_CREDENTIALS_PATH`` at a
credentials file in a temporary folder, both put back afterwards. Every
token goes through ``authenticate()`` and, on one event loop,
``authenticate_async()``; each line shows the outcome, and the awaited one
too where it differs (the asynchronous key fetch reports every failure of
the fetch and of the key set as one message).
"""

from __future__ import annotations

import asyncio
import secrets
import time
from collections.abc import Callable
from typing import Any

from zemko_trelm_utils.common.security.authenticator import Authenticator
from zemko_trelm_utils.testing import (
    JWKS_PATH,
    PEM_PATH,
    Identity,
    KeyServer,
    deployment,
    ec_identity,
    forge,
    hmac_token,
    jwk_set,
    rsa_identity,
    service_credentials,
    tamper,
    user_claims,
)

# (label, header, verify_exp): one platform's cases, in the order printed.
Case = tuple[str, str, bool]


def cloud_claims(now: int, expires_in: int = 3600) -> dict[str, Any]:
    """A user's access token from the cloud identity service (a subset of its claims)."""
    return {
        "iss": "https://iam.cloud.example.com/identity",
        "sub": "alice.rivera@example.com",
        "aud": "trelm-model-monitoring",
        "iat": now,
        "exp": now + expires_in,
        "name": "Alice Rivera",
        "email": "alice.rivera@example.com",
        "iam_id": "IAM-5500123456",
        "account": {"bss": "6f1c2b7e9d0a4c35b8e1f2a3d4c5b6a7"},
        "scope": "openid",
    }


def forgeries(issuer: Identity, intruder: Identity, claims: dict[str, Any]) -> list[Case]:
    """The tokens an attacker can make against ``issuer``'s key, each naming its ``kid``."""
    kid = {"kid": issuer.kid}
    return [
        ("signed by another key, right kid", f"Bearer {intruder.token(claims, kid=issuer.kid)}", True),
        ("alg none, no signature", f"Bearer {forge({'alg': 'none', 'typ': 'JWT', **kid}, claims)}", True),
        (
            "HS256, the PEM key as secret",
            f"Bearer {hmac_token({'alg': 'HS256', 'typ': 'JWT', **kid}, claims, issuer.public_pem())}",
            True,
        ),
        ("payload tampered (sub replaced)", f"Bearer {tamper(issuer.token(claims), sub='mallory')}", True),
    ]


def describe(claims: dict[str, Any], now: int) -> str:
    """A few claims: the name, then the service type or the IAM id, and the expiry."""
    shown = [f"name={claims.get('name')!r}"]
    shown.append(f"sub_type={claims['sub_type']!r}" if "sub_type" in claims else f"iam_id={claims.get('iam_id')!r}")
    if claims.get("exp") is not None:
        left = claims["exp"] - now
        shown.append(f"exp in {left} s" if left >= 0 else f"expired {-left} s ago")
    return "claims " + ", ".join(shown)


def outcome(check: Callable[[], Any], now: int) -> str:
    """The claims a check returns, or the type and message of what it raises."""
    try:
        return describe(check(), now)
    except Exception as error:  # noqa: BLE001 - the walk-through shows every failure
        return f"{type(error).__name__}: {error}"


def show(title: str, cases: list[Case], runner: asyncio.Runner, now: int) -> None:
    """The title, then one line per case: the synchronous outcome, and the awaited one where it differs."""
    print(f"  {title}")
    for label, header, verify_exp in cases:
        done = outcome(lambda: Authenticator(header, verify_exp).authenticate(), now)  # noqa: B023 - called at once
        awaited = outcome(
            lambda: runner.run(Authenticator(header, verify_exp).authenticate_async()),  # noqa: B023
            now,
        )
        print(f"    {label:<34} {done}")
        if awaited != done:
            print(f"    {'':<34} awaited: {awaited}")


def main() -> None:
    now = int(time.time())
    cloud, cloud_ec, platform = rsa_identity("cloud-rsa-1"), ec_identity("cloud-ec-1"), ec_identity("zpx-ec")
    intruder, platform_intruder = rsa_identity("intruder"), ec_identity("intruder")
    service_token = "qaro-" + secrets.token_hex(16)

    valid = cloud_claims(now)
    cloud_cases: list[Case] = [
        ("valid RS256 token", f"Bearer {cloud.token(valid)}", True),
        ("expired a minute ago", f"Bearer {cloud.token(cloud_claims(now - 3660))}", True),
        ("... with verify_exp=False", f"Bearer {cloud.token(cloud_claims(now - 3660))}", False),
        *forgeries(cloud, intruder, valid),
        ("kid not in the key set", f"Bearer {cloud.token(valid, kid='retired-1')}", True),
        ("ES256, EC key in the key set", f"Bearer {cloud_ec.token(valid)}", True),
        ("header without the word Bearer", cloud.token(valid), True),
    ]
    user = user_claims(now=now)
    platform_cases: list[Case] = [
        ("valid ES256 user token", f"Bearer {platform.token(user)}", True),
        ("expired a minute ago", f"Bearer {platform.token(user_claims(now=now, expires_in=-60))}", True),
        *forgeries(platform, platform_intruder, user),
        ("service token", f"Bearer {service_token}", True),
        ("service token, another secret", f"Bearer qaro-{secrets.token_hex(16)}", True),
    ]

    with (
        KeyServer(jwks=jwk_set(cloud, cloud_ec), pem=platform.public_pem()) as server,
        service_credentials(service_token) as credentials,
        asyncio.Runner() as runner,
    ):
        print(
            f"  key server on {server.base_url}: {JWKS_PATH} RS256 {cloud.kid!r} and ES256 {cloud_ec.kid!r}, "
            f"{PEM_PATH} the platform's ES256 key"
        )
        with deployment("cloud", server.jwks_url):
            show("cloud: JSON Web Key set", cloud_cases, runner, now)
        with deployment("zpx", server.pem_url):
            show(
                f"on-premises (ZPX): PEM public key, service credentials in {credentials.path.parent.name}/",
                platform_cases,
                runner,
                now,
            )
        print(
            f"  key server requests: key set {server.hits(JWKS_PATH)} (cached per whole token, synchronous and "
            f"awaited apart), PEM {server.hits(PEM_PATH)} (once per cache)"
        )


if __name__ == "__main__":
    main()
