"""The deployment this process runs in, the identity endpoints that go with it, and the
limits of the HTTP calls that reach them.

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
``ZTU_HTTP_DEADLINE_SECONDS``
    Seconds one call of the HTTP clients (``rest_util``, ``rest_async_util``) may take
    in all: every attempt, the waits between them and the body. Default ``5``. A value
    that is not a positive number is a configuration error (``ValueError``).
``ZTU_HTTP_MAX_BODY_BYTES``
    The largest response body those clients read, in bytes; a larger one fails the
    call. Default ``1048576`` (1 MiB): key sets and keys are a few kilobytes. A value
    that is not a positive whole number is a configuration error (``ValueError``).
"""

from __future__ import annotations

import math
import os
from typing import Final

DEPLOYMENT_VARIABLE: Final = "ZTU_DEPLOYMENT"
ZPX_IAM_PUBLIC_KEYS_URL_VARIABLE: Final = "ZTU_ZPX_IAM_PUBLIC_KEYS_URL"
CLOUD_IAM_PUBLIC_KEYS_URL_VARIABLE: Final = "ZTU_CLOUD_IAM_PUBLIC_KEYS_URL"
HTTP_DEADLINE_VARIABLE: Final = "ZTU_HTTP_DEADLINE_SECONDS"
HTTP_MAX_BODY_VARIABLE: Final = "ZTU_HTTP_MAX_BODY_BYTES"

ZPX: Final = "zpx"
CLOUD: Final = "cloud"

DEFAULT_DEPLOYMENT: Final = CLOUD
DEFAULT_ZPX_IAM_PUBLIC_KEYS_URL: Final = "https://iam.zpx.svc.cluster.local/api/v1/public-key"
DEFAULT_CLOUD_IAM_PUBLIC_KEYS_URL: Final = "https://iam.cloud.example.com/identity/keys"
DEFAULT_HTTP_DEADLINE: Final = 5.0
DEFAULT_HTTP_MAX_BODY: Final = 1 << 20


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

    @staticmethod
    def get_http_deadline() -> float:
        """Seconds one HTTP call may take in all, every attempt and the body included.

        Raises ``ValueError`` when ``ZTU_HTTP_DEADLINE_SECONDS`` is not a positive number.
        """
        text = _read(HTTP_DEADLINE_VARIABLE, str(DEFAULT_HTTP_DEADLINE))
        try:
            seconds = float(text)
        except ValueError:
            seconds = math.nan
        if not 0 < seconds < math.inf:
            raise ValueError(f"{HTTP_DEADLINE_VARIABLE} must be a positive number of seconds, not {text!r}")
        return seconds

    @staticmethod
    def get_http_max_body() -> int:
        """The largest response body, in bytes, that an HTTP call reads.

        Raises ``ValueError`` when ``ZTU_HTTP_MAX_BODY_BYTES`` is not a positive whole number.
        """
        text = _read(HTTP_MAX_BODY_VARIABLE, str(DEFAULT_HTTP_MAX_BODY))
        try:
            size = int(text)
        except ValueError:
            size = 0
        if size < 1:
            raise ValueError(f"{HTTP_MAX_BODY_VARIABLE} must be a positive whole number of bytes, not {text!r}")
        return size

    @staticmethod
    def http_limits(deadline: float | None, max_body: int | None) -> tuple[float, int]:
        """The deadline and the body cap of an HTTP client: those given, else those of the
        environment. Raises ``ValueError`` when either is not positive.
        """
        if deadline is None:
            deadline = Environment.get_http_deadline()
        if max_body is None:
            max_body = Environment.get_http_max_body()
        if not deadline > 0 or max_body < 1:
            raise ValueError(f"the deadline and the body cap must be positive, not {deadline!r} and {max_body!r}")
        return deadline, max_body
