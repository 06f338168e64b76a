"""The deployment a token check sees, set for a test and put back after; the service credentials file.

``Authenticator`` reads the deployment and its key endpoint from the environment at each construction
(``zemko_trelm_utils.joblib.utils.environment``) and, on the on-premises platform, compares a service
token (``qaro-...``) with the service credentials file at the module global
``QARO_SERVICE_CREDENTIALS_PATH``. These helpers set both for the length of a block:

    with KeyServer(jwks=jwk_set(issuer)) as server, deployment("cloud", server.jwks_url):
        Authenticator(f"Bearer {issuer.token()}").authenticate()

    with service_credentials() as credentials, deployment("zpx", server.pem_url):
        Authenticator(f"Bearer {credentials.token}").authenticate()
"""

from __future__ import annotations

import locale
import os
import secrets
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Final, Literal
from unittest import mock

from zemko_trelm_utils.joblib.utils import environment

DEPLOYMENT_VARIABLES: Final = (
    environment.DEPLOYMENT_VARIABLE,
    environment.CLOUD_IAM_PUBLIC_KEYS_URL_VARIABLE,
    environment.ZPX_IAM_PUBLIC_KEYS_URL_VARIABLE,
)
SERVICE_TOKEN_PREFIX: Final = "qaro-"


@contextmanager
def deployment_restored() -> Iterator[None]:
    """The deployment variables (``ZTU_DEPLOYMENT`` and the two key URLs) are put back as they were on exit."""
    saved = {name: os.environ.get(name) for name in DEPLOYMENT_VARIABLES}
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


@contextmanager
def deployment(name: Literal["cloud", "zpx"], keys_url: str) -> Iterator[None]:
    """For the block: ``ZTU_DEPLOYMENT`` is ``name`` and that deployment's key endpoint is ``keys_url``
    (a key server's ``jwks_url`` for the cloud, its ``pem_url`` for the on-premises platform)."""
    url_variable = {
        environment.CLOUD: environment.CLOUD_IAM_PUBLIC_KEYS_URL_VARIABLE,
        environment.ZPX: environment.ZPX_IAM_PUBLIC_KEYS_URL_VARIABLE,
    }[name]
    with deployment_restored():
        os.environ[environment.DEPLOYMENT_VARIABLE] = name
        os.environ[url_variable] = keys_url
        yield


def new_service_token() -> str:
    """A new random service token, ``qaro-`` and 32 hexadecimal digits."""
    return SERVICE_TOKEN_PREFIX + secrets.token_hex(16)


def write_service_credentials(path: str | os.PathLike[str], token: str) -> Path:
    """Write the service credentials file at ``path``: the service token exactly, with no line break after it
    (the token is compared with the file's text as read, so a trailing line break would refuse it), in the
    platform's default encoding, which the authenticator reads it in."""
    written = Path(path)
    written.write_text(token, encoding=locale.getpreferredencoding(False), newline="")
    return written


@dataclass(frozen=True)
class ServiceCredentials:
    """A service token and the credentials file that holds it."""

    token: str
    path: Path


@contextmanager
def service_credentials(token: str | None = None) -> Iterator[ServiceCredentials]:
    """For the block, a credentials file holding ``token`` (a new random one by default) in a new
    temporary folder, which the authenticator reads in place of its fixed path; the path is put back
    and the folder removed on exit."""
    from zemko_trelm_utils.common.security import authenticator

    token = new_service_token() if token is None else token
    with tempfile.TemporaryDirectory(prefix="ztu-service-credentials-") as folder:
        path = write_service_credentials(Path(folder) / "service-credentials", token)
        # A module global, read at each check: rebound, and put back on exit.
        with mock.patch.object(authenticator, "QARO_SERVICE_CREDENTIALS_PATH", str(path)):
            yield ServiceCredentials(token, path)
