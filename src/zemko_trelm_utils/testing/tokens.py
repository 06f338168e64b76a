"""Test identities: signing key pairs, their public JSON Web Keys, and tokens.

An ``Identity`` is a private key with a key id (``kid``) and a signing
algorithm. It gives its public key as a JSON Web Key (the form a key set
publishes) and as PEM text (the form the on-premises key endpoint serves), and
mints tokens whose header names its ``kid``:

    issuer = rsa_identity("rsa-1")
    key_set = jwk_set(issuer)                  # {"keys": [{"kid": "rsa-1", ...}]}
    token = issuer.token(user_claims(uid="u1"))
    stale = issuer.expired_token()             # expired a minute ago
    fake = issuer.forged_token()               # names "rsa-1", signed by another key

``forge`` builds a token from a header, a payload and a signature of the
caller's choosing, for tokens that no honest signer would produce;
``hmac_token`` and ``tamper`` make the classic attacks on a verifier.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import time
from dataclasses import dataclass
from typing import Any

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from jwt.algorithms import ECAlgorithm, RSAAlgorithm

PrivateKey = rsa.RSAPrivateKey | ec.EllipticCurvePrivateKey
PublicKey = rsa.RSAPublicKey | ec.EllipticCurvePublicKey

_CURVES: dict[str, ec.EllipticCurve] = {
    "ES256": ec.SECP256R1(),
    "ES384": ec.SECP384R1(),
    "ES512": ec.SECP521R1(),
}


@dataclass(frozen=True)
class Identity:
    """A signing key pair known by ``kid``, signing with ``alg``."""

    kid: str
    alg: str
    private_key: PrivateKey

    @property
    def public_key(self) -> PublicKey:
        return self.private_key.public_key()

    @property
    def is_rsa(self) -> bool:
        return isinstance(self.private_key, rsa.RSAPrivateKey)

    def jwk(self) -> dict[str, Any]:
        """The public JSON Web Key: kid, alg, kty and n, e (RSA) or crv, x, y (EC)."""
        key = self.public_key
        names: tuple[str, ...]
        if isinstance(key, rsa.RSAPublicKey):
            members, names = RSAAlgorithm.to_jwk(key, as_dict=True), ("kty", "n", "e")
        else:
            members, names = ECAlgorithm.to_jwk(key, as_dict=True), ("kty", "crv", "x", "y")
        return {"kid": self.kid, "alg": self.alg, **{name: members[name] for name in names}}

    def public_pem(self) -> str:
        """The public key as PEM text (SubjectPublicKeyInfo)."""
        return self.public_key.public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
        ).decode("ascii")

    def token(
        self,
        claims: dict[str, Any] | None = None,
        *,
        alg: str | None = None,
        headers: dict[str, Any] | None = None,
        kid: str | None = None,
    ) -> str:
        """A token over ``claims`` signed with this key; its header names ``kid`` (this identity's by default)."""
        header = {"kid": self.kid if kid is None else kid, **(headers or {})}
        return jwt.encode(
            claims if claims is not None else user_claims(), self.private_key, algorithm=alg or self.alg, headers=header
        )

    def expired_token(self, claims: dict[str, Any] | None = None, *, seconds_ago: int = 60) -> str:
        """A token over ``claims`` (``user_claims()`` by default) whose ``exp`` passed ``seconds_ago`` seconds ago."""
        expired = {**(claims if claims is not None else user_claims()), "exp": int(time.time()) - seconds_ago}
        return self.token(expired)

    def forged_token(self, claims: dict[str, Any] | None = None) -> str:
        """A token that names this identity's ``kid`` but is signed by a new key of the same kind and
        algorithm: its signature does not verify with this identity's public key."""
        intruder = (rsa_identity if self.is_rsa else ec_identity)(self.kid, self.alg)
        return intruder.token(claims)

    def renamed(self, kid: str) -> Identity:
        """The same key pair under another key id."""
        return Identity(kid, self.alg, self.private_key)


def rsa_identity(kid: str = "rsa-1", alg: str = "RS256", bits: int = 2048) -> Identity:
    """A new RSA key pair (RS256, RS384 or RS512)."""
    return Identity(kid, alg, rsa.generate_private_key(public_exponent=65537, key_size=bits))


def ec_identity(kid: str = "ec-1", alg: str = "ES256") -> Identity:
    """A new elliptic-curve key pair on the curve that ``alg`` (ES256, ES384 or ES512) uses."""
    return Identity(kid, alg, ec.generate_private_key(_CURVES[alg]))


def jwk_set(*identities: Identity) -> dict[str, list[dict[str, Any]]]:
    """A key set publishing the public keys of ``identities`` in order."""
    return {"keys": [identity.jwk() for identity in identities]}


def user_claims(*, expires_in: int | None = 3600, now: int | None = None, **claims: Any) -> dict[str, Any]:
    """Claims of a platform user: username, email, sub, uid, iat and (unless ``expires_in`` is None) exp.

    ``expires_in`` is counted from ``now`` (the current time by default) and may
    be negative for a token that has already expired; keywords add or replace
    claims.
    """
    issued = int(time.time()) if now is None else now
    record: dict[str, Any] = {
        "username": "alice",
        "email": "alice@example.com",
        "sub": "user-1234",
        "uid": "1000331001",
        "iat": issued,
    }
    if expires_in is not None:
        record["exp"] = issued + expires_in
    record.update(claims)
    return record


def b64url(data: bytes | str) -> str:
    """Base64url without padding, as token segments are written."""
    raw = data.encode() if isinstance(data, str) else data
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


def forge(header: dict[str, Any], payload: dict[str, Any], signature: bytes = b"") -> str:
    """A token with exactly this header, payload and signature (no signing at all)."""
    return ".".join([b64url(json.dumps(header)), b64url(json.dumps(payload)), b64url(signature)])


def hmac_token(header: dict[str, Any], payload: dict[str, Any], secret: bytes | str) -> str:
    """A token signed with HMAC-SHA256 over ``secret`` whatever the key looks like.

    The JWT library refuses a PEM public key as an HMAC secret when signing, so
    this signs by hand: it makes the classic confusion token whose secret is
    the verifier's own public key.
    """
    signing_input = f"{b64url(json.dumps(header))}.{b64url(json.dumps(payload))}"
    key = secret.encode() if isinstance(secret, str) else secret
    digest = hmac.new(key, signing_input.encode("ascii"), hashlib.sha256).digest()
    return f"{signing_input}.{b64url(digest)}"


def tamper(token: str, **claims: Any) -> str:
    """``token`` with claims added to or replaced in its payload, the signature left as it was."""
    header, payload, signature = token.split(".")
    decoded = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
    decoded.update(claims)
    return ".".join([header, b64url(json.dumps(decoded)), signature])
