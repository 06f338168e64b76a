"""The deployment this process runs in and the identity endpoints that go with it.

Read from environment variables each time a method is called, so a process (or a
test) can switch them at run time. A variable that is unset, empty or only white
space takes its default.

``ZTU_DEPLOYMENT``
    ``zpx`` for the on-premises platform, ``cloud`` for the cloud; case and
    surrounding white space are ignored. Default ``cloud``. Any other value is a
    configuration error (``ValueError``).
``ZTU_ZPX_IAM_PUBLIC_KEYS_URL``
    The on-premises platform's public-key endpoint, which answers with the
    platform's public key as PEM text. Default
    ``https://iam.zpx.svc.cluster.local/api/v1/public-key``.
``ZTU_CLOUD_IAM_PUBLIC_KEYS_URL``
    The cloud identity service's JSON Web Key set. Default
    ``https://iam.cloud.example.com/identity/keys``.
"""

from __future__ import annotations

import os
from typing import Final

DEPLOYMENT_VARIABLE: Final = "ZTU_DEPLOYMENT"
ZPX_IAM_PUBLIC_KEYS_URL_VARIABLE: Final = "ZTU_ZPX_IAM_PUBLIC_KEYS_URL"
CLOUD_IAM_PUBLIC_KEYS_URL_VARIABLE: Final = "ZTU_CLOUD_IAM_PUBLIC_KEYS_URL"

ZPX: Final = "zpx"
CLOUD: Final = "cloud"

DEFAULT_DEPLOYMENT: Final = CLOUD
DEFAULT_ZPX_IAM_PUBLIC_KEYS_URL: Final = "https://iam.zpx.svc.cluster.local/api/v1/public-key"
DEFAULT_CLOUD_IAM_PUBLIC_KEYS_URL: Final = "https://iam.cloud.example.com/identity/keys"


def _read(variable: str, default: str) -> str:
    """The variable's value without surrounding white space, or ``default`` when that is empty."""
    return os.environ.get(variable, "").strip() or default


class Environment:
    """Where this process is deployed; every method is called on the class itself."""

    @staticmethod
    def is_zpx() -> bool:
        """True on the on-premises platform, False in the cloud.

        Raises ``ValueError`` when ``ZTU_DEPLOYMENT`` names neither.
        """
        deployment = _read(DEPLOYMENT_VARIABLE, DEFAULT_DEPLOYMENT).lower()
        if deployment not in (ZPX, CLOUD):
            raise ValueError(f"{DEPLOYMENT_VARIABLE} must be {ZPX!r} or {CLOUD!r}, not {deployment!r}")
        return deployment == ZPX

    @staticmethod
    def get_zpx_iam_public_keys_url() -> str:
        """URL of the on-premises public-key endpoint (a PEM text body); never empty."""
        return _read(ZPX_IAM_PUBLIC_KEYS_URL_VARIABLE, DEFAULT_ZPX_IAM_PUBLIC_KEYS_URL)

    @staticmethod
    def get_cloud_iam_public_keys_url() -> str:
        """URL of the cloud identity service's JSON Web Key set; never empty."""
        return _read(CLOUD_IAM_PUBLIC_KEYS_URL_VARIABLE, DEFAULT_CLOUD_IAM_PUBLIC_KEYS_URL)
