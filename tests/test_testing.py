"""The package's test helpers, ``zemko_trelm_utils.testing``, and its pytest plugin, as a user meets them.

The key server, the identities and the credentials file are also what the authenticator's own tests run
on (``test_authenticator.py``); here is what a user relies on beyond that: the tokens each helper mints
get the outcome its name promises from both implementations, the block helpers put everything back, and
the plugin loads cheaply, is found through its entry point and gives working fixtures in a real run.
"""

from __future__ import annotations

import importlib.metadata
import os
import re
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path
from types import ModuleType

import jwt
import pytest

from zemko_trelm_utils import testing
from zemko_trelm_utils.joblib.utils import environment
from zemko_trelm_utils.testing import (
    Identity,
    KeyServer,
    deployment,
    ec_identity,
    jwk_set,
    rsa_identity,
    service_credentials,
    user_claims,
    write_service_credentials,
)
from zemko_trelm_utils.testing.deployment import DEPLOYMENT_VARIABLES

README = Path(__file__).resolve().parent.parent / "README.md"
HEAVY = ("aiohttp", "jwt", "cryptography", "pyspark", "pandas", "numpy", "requests")


@pytest.fixture(scope="module")
def identities() -> dict[str, Identity]:
    return {"RS256": rsa_identity("rsa-test"), "ES256": ec_identity("ec-test"), "ES384": ec_identity("ec3", "ES384")}


# (token kind, how the helper mints it, what authenticate() gives)
TOKENS: list[tuple[str, Callable[[Identity], str], type[Exception] | None]] = [
    ("valid", lambda identity: identity.token(user_claims()), None),
    ("expired", lambda identity: identity.expired_token(), ValueError),
    ("forged", lambda identity: identity.forged_token(), jwt.InvalidSignatureError),
]


@pytest.mark.parametrize("alg", ["RS256", "ES256", "ES384"])
@pytest.mark.parametrize(("kind", "mint", "raised"), TOKENS, ids=[kind for kind, _, _ in TOKENS])
def test_minted_tokens_get_the_outcome_their_name_says(
    auth: ModuleType,
    identities: dict[str, Identity],
    alg: str,
    kind: str,
    mint: Callable[[Identity], str],
    raised: type[Exception] | None,
) -> None:
    # The platform's PEM key takes RSA and EC keys alike (the cloud key set holds RSA keys only).
    identity = identities[alg]
    with KeyServer(pem=identity.public_pem()) as server, deployment("zpx", server.pem_url):
        check = auth.Authenticator(f"Bearer {mint(identity)}").authenticate
        if raised is None:
            assert check()["sub"] == user_claims()["sub"]
        else:
            with pytest.raises(raised):
                check()


def test_a_forged_token_names_the_identity_and_keeps_the_algorithm(identities: dict[str, Identity]) -> None:
    for identity in identities.values():
        forged = identity.forged_token()
        assert jwt.get_unverified_header(forged) == {"alg": identity.alg, "kid": identity.kid, "typ": "JWT"}
        with pytest.raises(jwt.InvalidSignatureError):
            jwt.decode(forged, identity.public_key, algorithms=[identity.alg])


def test_an_expired_token_expired_when_asked() -> None:
    identity = rsa_identity()
    now = time.time()
    claims = jwt.decode(
        identity.expired_token({"sub": "x"}, seconds_ago=600),
        identity.public_key,
        algorithms=["RS256"],
        options={"verify_exp": False},
    )
    assert claims["sub"] == "x"
    assert now - 602 <= claims["exp"] <= now - 598


def test_cloud_deployment_checks_tokens_against_the_key_set(auth: ModuleType) -> None:
    issuer = rsa_identity("cloud-1")
    with KeyServer(jwks=jwk_set(issuer)) as server, deployment("cloud", server.jwks_url):
        assert auth.Authenticator(f"Bearer {issuer.token({'sub': 'alice'})}").authenticate() == {"sub": "alice"}
        assert server.hits("/keys") == 1


def test_deployment_puts_the_variables_back(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv(environment.DEPLOYMENT_VARIABLE, "cloud")
    monkeypatch.delenv(environment.ZPX_IAM_PUBLIC_KEYS_URL_VARIABLE, raising=False)
    before = {name: os.environ.get(name) for name in DEPLOYMENT_VARIABLES}
    with deployment("zpx", "http://127.0.0.1:9/pem"):
        assert os.environ[environment.DEPLOYMENT_VARIABLE] == "zpx"
        assert os.environ[environment.ZPX_IAM_PUBLIC_KEYS_URL_VARIABLE] == "http://127.0.0.1:9/pem"
    assert {name: os.environ.get(name) for name in DEPLOYMENT_VARIABLES} == before
    with pytest.raises(KeyError), deployment("elsewhere", "http://127.0.0.1:9/"):  # type: ignore[arg-type]
        pass


def test_service_credentials_for_a_block(auth: ModuleType) -> None:
    from zemko_trelm_utils.common.security import authenticator

    fixed = authenticator.QARO_SERVICE_CREDENTIALS_PATH
    with service_credentials() as credentials:
        assert re.fullmatch(r"qaro-[0-9a-f]{32}", credentials.token)
        assert credentials.path.read_bytes() == credentials.token.encode()  # no line break after it
        assert str(credentials.path) == authenticator.QARO_SERVICE_CREDENTIALS_PATH
        with deployment("zpx", "http://127.0.0.1:9/pem"):  # a service token needs no key
            assert (
                authenticator.Authenticator(f"Bearer {credentials.token}").authenticate()["sub"] == "internal-service"
            )
    assert fixed == authenticator.QARO_SERVICE_CREDENTIALS_PATH
    assert not credentials.path.exists()


def test_write_service_credentials_writes_the_token_exactly(tmp_path: Path) -> None:
    path = write_service_credentials(tmp_path / "creds", "qaro-abc")
    assert path == tmp_path / "creds" and path.read_bytes() == b"qaro-abc"


def test_the_package_exports_what_it_documents() -> None:
    for name in testing.__all__:
        assert getattr(testing, name) is not None, name
    assert set(testing.__all__) <= set(dir(testing))
    with pytest.raises(AttributeError, match="has no attribute 'nothing'"):
        testing.nothing  # noqa: B018


# ---- the pytest plugin ---------------------------------------------------------------------------


def test_the_plugin_is_found_through_its_entry_point() -> None:
    (entry,) = [entry for entry in importlib.metadata.entry_points(group="pytest11") if entry.name == "ztu"]
    assert entry.value == "zemko_trelm_utils.testing.plugin"


def test_loading_the_plugin_imports_nothing_heavy() -> None:
    code = (
        "import sys, zemko_trelm_utils.testing, zemko_trelm_utils.testing.plugin\n"
        f"print(sorted(name for name in {HEAVY!r} if name in sys.modules))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]"


def test_the_fixtures_work(ztu_key_server: KeyServer, ztu_service_credentials: testing.ServiceCredentials) -> None:
    ztu_key_server.pem = "text"
    assert ztu_key_server.hits() == 0 and ztu_key_server.pem_url.startswith("http://127.0.0.1:")
    assert ztu_service_credentials.path.read_text() == ztu_service_credentials.token


def readme_test_file() -> str:
    """The README's example test file of a user's service."""
    blocks = re.findall(r"```python\n(# tests/test_service\.py.*?)```", README.read_text(encoding="utf-8"), re.S)
    (block,) = blocks
    return str(block)


def test_the_readme_test_file_passes_with_the_plugin(tmp_path: Path) -> None:
    (tmp_path / "test_service.py").write_text(readme_test_file())
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_service.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "2 passed" in done.stdout
