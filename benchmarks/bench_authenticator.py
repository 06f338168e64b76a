"""Timings of the native token authentication module against its plain-Python twin.

Run from the repository root::

    python benchmarks/bench_authenticator.py [--repeat N] [--seed S]

A local key server (``zemko_trelm_utils.testing``) publishes the cloud key set and
the on-premises PEM keys; before anything is timed, each module's own key
caches are filled from it once, so every timed check finds its key cached
and makes no request (the benchmark stops if the server sees one). Every
figure is the best of N timed runs (garbage collection paused while a run
is timed, as ``timeit`` does); the runs of the four callables of a line take
turns, so that a slow spell of the machine falls on all of them alike. Each
line gives four times:

* native: ``Authenticator`` from the extension module, one
  ``Authenticator(header).authenticate()`` per check (or one awaited
  ``authenticate_async()``), so every check pays what a request of the
  service pays: taking the token out of the header, asking the environment
  for the deployment and its key endpoint, building the validator, finding
  the key in the cache and decoding;
* python: the same through the module's plain-Python twin,
  ``twins/authenticator.py``, with its own caches filled the same way;
* compiled: the same through that twin compiled by Cython
  (``compiled_twins.py``), with its own caches filled the same way;
* floor: what the job costs at the very least under the same driver. For a
  signed token that is a bare ``jwt.decode(jwt=token, key=key,
  algorithms=ALL_ASYMMETRIC_ALGORITHMS, options={...})`` with the module's
  options, written out in the loop, on the bare token and with the key object
  the module's cache holds (for the on-premises platform that key is the PEM
  text, which the decode parses on every call, in the floor as in the
  module). For a service token it is what has to happen whoever checks it:
  reading the credentials file (``with open(path, "r")`` and ``read()``, since
  the file may change at any time) and the constant-time
  ``hmac.compare_digest`` of the two UTF-8 forms. For construction, building
  an instance of a trivial class whose only method is an empty
  ``__init__(self, bearer_token, verify_exp=True, client_session=None)``,
  called the same way: the cost of calling a Python class at all.

and four ratios: native/floor, the speed-up python/native, the ceiling
python/floor, the largest speed-up any implementation could reach there, and
native/compiled, which every line holds to at most 1.

The cloud token is what the identity service issues: RS256 with a 2048-bit
key and the claims of a user's access token (issuer, subject, audience,
times, name, e-mail, account, IAM id, scopes...), about 1 KB in all. The
cloud path reads keys from a key set whose entries must carry the RSA
members ``n`` and ``e`` (an elliptic-curve entry fails there with
``KeyError``), so the ES256 line runs on the on-premises platform, whose
endpoint serves any PEM public key. The asynchronous lines run in one event
loop: a coroutine making the checks one after another (or, for the floor,
the bare decodes) is timed as a whole. The asynchronous service-token line
reads the file with ``aiofiles``, as the module does, in its floor too. The
seed fixes the identifiers in the claims and the service token; the signing
keys are new on every run.
"""

from __future__ import annotations

import asyncio
import hmac
import os
import random
import sys
import tempfile
import time
import uuid
from collections.abc import Callable, Iterator, Sequence
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from itertools import chain
from pathlib import Path
from types import ModuleType
from typing import Any
from unittest import mock

import aiofiles
import jwt

sys.path.insert(0, str(Path(__file__).resolve().parent))  # harness.py sits next to this file
sys.path.insert(1, str(Path(__file__).resolve().parent.parent))  # the twins
from harness import Row, Target, best_of_each, compiled_twin, drivers, floor_goal, parse_options, report, speedup_goal
from twins import authenticator as twin
from zemko_trelm_utils.common.security import authenticator as native
from zemko_trelm_utils.joblib.utils import environment
from zemko_trelm_utils.testing.deployment import deployment_restored
from zemko_trelm_utils.testing.key_server import KeyServer
from zemko_trelm_utils.testing.tokens import ec_identity, jwk_set, rsa_identity, user_claims

CHECKS = 200  # signed-token checks per timed run
SERVICE_CHECKS = 1_000  # service-token checks per timed run
ASYNC_SERVICE_CHECKS = 100  # awaited service-token checks per timed run (three thread-pool hops each)
BUILD_SIZE = 20_000  # constructions per timed run
# The lines held to within 5% of their floor take this many times --repeat
# runs, each a few tens of milliseconds: many short runs let the best of them
# miss the moments when other work has the machine.
ROUNDS = 8
FLOOR_TARGET = 1.05  # a check may cost at most this many bare decodes (or file reads)
SPEEDUP_TARGET = 1.0  # construction should be no slower than plain Python

ALGORITHMS = native.ALL_ASYMMETRIC_ALGORITHMS
AUDIENCE = "trelm-model-monitoring"
ISSUER = "https://iam.cloud.example.com/identity"

FLOOR_GOAL = floor_goal(FLOOR_TARGET)
SPEEDUP_GOAL = speedup_goal(SPEEDUP_TARGET)


# ---- the modules, the environment and the tokens ------------------------------------


@contextmanager
def deployment(kind: str, url: str) -> Iterator[None]:
    """The environment of a ``kind`` deployment (``cloud`` or ``zpx``) whose key endpoint is ``url``;
    the variables are put back as they were on exit."""
    url_variable = (
        environment.ZPX_IAM_PUBLIC_KEYS_URL_VARIABLE
        if kind == environment.ZPX
        else environment.CLOUD_IAM_PUBLIC_KEYS_URL_VARIABLE
    )
    with deployment_restored():
        os.environ[environment.DEPLOYMENT_VARIABLE] = kind
        os.environ[url_variable] = url
        yield


@contextmanager
def credentials_at(path: Path, *modules: ModuleType) -> Iterator[None]:
    """Each module's ``QARO_SERVICE_CREDENTIALS_PATH`` rebound to ``path``, and back on exit."""
    with ExitStack() as stack:
        for module in modules:
            stack.enter_context(mock.patch.object(module, "QARO_SERVICE_CREDENTIALS_PATH", str(path)))
        yield


def cloud_claims(rng: random.Random, now: int) -> dict[str, Any]:
    """The claims of a user's access token from the cloud identity service."""
    identifier = str(rng.randrange(10**9, 10**10))
    iam_id = f"IAM-{identifier}"
    email = "alice.rivera@example.com"
    return {
        "iam_id": iam_id,
        "id": iam_id,
        "realmid": "IAM",
        "jti": str(uuid.UUID(bytes=rng.randbytes(16))),
        "identifier": identifier,
        "given_name": "Alice",
        "family_name": "Rivera",
        "name": "Alice Rivera",
        "email": email,
        "sub": email,
        "account": {"valid": True, "bss": rng.randbytes(16).hex(), "frozen": True},
        "iat": now,
        "exp": now + 3600,
        "iss": ISSUER,
        "aud": AUDIENCE,
        "grant_type": "urn:ietf:params:oauth:grant-type:apikey",
        "scope": "openid",
        "scopes": ["monitoring.read", "monitoring.write", "subscriptions.read"],
        "client_id": "default",
        "acr": 1,
        "amr": ["pwd"],
    }


def platform_claims(rng: random.Random, now: int) -> dict[str, Any]:
    """The claims of a user's token from the on-premises platform."""
    return user_claims(
        now=now,
        uid=str(rng.randrange(10**9, 10**10)),
        display_name="Alice Rivera",
        role="Admin",
        permissions=["monitor_deployments", "manage_catalog"],
        groups=[10000],
        authenticator="default",
    )


@dataclass(frozen=True)
class Case:
    """A token as one deployment meets it, and the key endpoint it is checked against."""

    title: str
    kind: str  # environment.CLOUD or environment.ZPX
    url: str
    token: str

    @property
    def header(self) -> str:
        return f"Bearer {self.token}"

    def key(self) -> Any:
        """The key object the native module's synchronous check decodes with (from its cache)."""
        if self.kind == environment.CLOUD:
            return native.get_cloud_pubkey(self.token, self.url)
        return native.get_zpx_pubkey(self.url)

    def async_key(self, loop: asyncio.AbstractEventLoop) -> Any:
        """The key object the native module's awaited check decodes with: the cloud's from the
        asynchronous cache; on the platform the awaited key is only type-checked and the
        synchronous one is used."""
        if self.kind == environment.CLOUD:
            return loop.run_until_complete(native.get_cloud_pubkey_async(self.token, self.url, None))
        return self.key()


# ---- timed loops ------------------------------------------------------------------------


def check_loop(authenticator: type, headers: list[str]) -> Callable[[], object]:
    """One ``authenticator(header).authenticate()`` per header."""

    def run() -> None:
        for header in headers:
            authenticator(header).authenticate()

    return run


def decode_loop(tokens: list[str], key: Any) -> Callable[[], object]:
    """One bare decode per token, with the module's options."""
    decode = jwt.decode

    def run() -> None:
        for token in tokens:
            decode(
                jwt=token,
                key=key,
                algorithms=ALGORITHMS,
                options={"verify_iat": False, "verify_exp": True, "verify_aud": False},
            )

    return run


def service_loop(tokens: list[str], path: Path) -> Callable[[], object]:
    """Per token: the credentials file read whole, then the constant-time comparison."""
    name, compare_digest = str(path), hmac.compare_digest

    def run() -> None:
        for token in tokens:
            with open(name, "r") as file:  # noqa: UP015 - the mode the module names
                credentials = file.read()
            compare_digest(token.encode(), credentials.encode())

    return run


def check_loop_async(loop: asyncio.AbstractEventLoop, authenticator: type, headers: list[str]) -> Callable[[], object]:
    """One coroutine awaiting ``authenticator(header).authenticate_async()`` per header, run on ``loop``."""

    async def checks() -> None:
        for header in headers:
            await authenticator(header).authenticate_async()

    return lambda: loop.run_until_complete(checks())


def decode_loop_async(loop: asyncio.AbstractEventLoop, tokens: list[str], key: Any) -> Callable[[], object]:
    """One coroutine making a bare decode per token, run on ``loop``."""
    decode = jwt.decode

    async def decodes() -> None:
        for token in tokens:
            decode(
                jwt=token,
                key=key,
                algorithms=ALGORITHMS,
                options={"verify_iat": False, "verify_exp": True, "verify_aud": False},
            )

    return lambda: loop.run_until_complete(decodes())


def service_loop_async(loop: asyncio.AbstractEventLoop, tokens: list[str], path: Path) -> Callable[[], object]:
    """One coroutine reading the credentials with ``aiofiles`` and comparing, per token, run on ``loop``."""
    name, compare_digest = str(path), hmac.compare_digest

    async def reads() -> None:
        for token in tokens:
            async with aiofiles.open(name) as file:
                credentials = await file.read()
            compare_digest(token.encode(), credentials.encode())

    return lambda: loop.run_until_complete(reads())


class NoOp:
    """The construction floor: a class with an empty ``__init__`` of the same parameters."""

    def __init__(self, bearer_token: Any, verify_exp: bool = True, client_session: Any = None) -> None:
        pass


# ---- measurements -----------------------------------------------------------------------


class Bench:
    """The key servers, the two modules and one event loop, with both modules' caches filled."""

    def __init__(self, stack: ExitStack, rng: random.Random, repeat: int) -> None:
        self.repeat = repeat
        self.python = twin
        self.compiled = compiled_twin("authenticator")
        self.loop = asyncio.new_event_loop()
        stack.callback(self.close_loop)

        now = int(time.time())
        cloud_rsa, zpx_rsa, zpx_ec = rsa_identity("cloud-rsa-1"), rsa_identity("zpx-rsa"), ec_identity("zpx-ec")
        decoy = rsa_identity("cloud-rsa-0")  # a key set publishes more than one key
        self.rsa_server = stack.enter_context(KeyServer(jwks=jwk_set(decoy, cloud_rsa), pem=zpx_rsa.public_pem()))
        self.ec_server = stack.enter_context(KeyServer(pem=zpx_ec.public_pem()))
        cloud_token = cloud_rsa.token(cloud_claims(rng, now))
        self.cloud = Case(
            f"cloud RS256 {len(cloud_token):,} B", environment.CLOUD, self.rsa_server.jwks_url, cloud_token
        )
        self.zpx_rsa = Case(
            "ZPX RS256", environment.ZPX, self.rsa_server.pem_url, zpx_rsa.token(platform_claims(rng, now))
        )
        self.zpx_ec = Case(
            "ZPX ES256", environment.ZPX, self.ec_server.pem_url, zpx_ec.token(platform_claims(rng, now))
        )

        folder = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="bench-authenticator-")))
        self.credentials = folder / "service-credentials"
        service_token = "qaro-" + rng.randbytes(32).hex()
        self.credentials.write_text(service_token)
        stack.enter_context(credentials_at(self.credentials, native, self.python, self.compiled))
        self.service = Case("ZPX service token", environment.ZPX, self.rsa_server.pem_url, service_token)

        for case in (self.cloud, self.zpx_rsa, self.zpx_ec, self.service):
            self.fill_caches(case)
        self.requests = self.rsa_server.hits() + self.ec_server.hits()

    def close_loop(self) -> None:
        self.loop.run_until_complete(self.loop.shutdown_default_executor())
        self.loop.close()

    def fill_caches(self, case: Case) -> None:
        """One synchronous and one awaited check per module (native, twin, compiled twin), compared with each
        other and with the floor."""
        checks: list[Callable[[Any], object]] = [
            lambda a: a.authenticate(),
            lambda a: self.loop.run_until_complete(a.authenticate_async()),
        ]
        with deployment(case.kind, case.url):
            results = [
                check(module.Authenticator(case.header))
                for check in checks
                for module in (native, self.python, self.compiled)
            ]
        if any(result != results[0] for result in results):
            raise SystemExit(f"{case.title}: the native, Python and compiled twin's checks differ")
        if case.token.startswith("qaro-"):
            if not hmac.compare_digest(case.token.encode(), self.credentials.read_text().encode()):
                raise SystemExit(f"{case.title}: the floor refuses the token")
            return
        payload = jwt.decode(
            jwt=case.token,
            key=case.key(),
            algorithms=ALGORITHMS,
            options={"verify_iat": False, "verify_exp": True, "verify_aud": False},
        )
        if results[0] != (payload if case.kind == environment.CLOUD else twin.user_record(payload)):
            raise SystemExit(f"{case.title}: the module's claims differ from the bare decode")

    def timed(self, name: str, case: Case, runs: list[Callable[[], object]], goal: Target) -> Row:
        """One row: the four runs (native, Python, compiled twin, floor) taking turns in ``case``'s
        environment; no run may fetch a key."""
        with deployment(case.kind, case.url):
            native_time, python_time, compiled_time, floor_time = best_of_each(runs, ROUNDS * self.repeat)
        if self.rsa_server.hits() + self.ec_server.hits() != self.requests:
            raise SystemExit(f"{name}: a timed check fetched a key, so the caches were not warm")
        return Row(name, native_time, python_time, compiled_time, floor_time, goal)

    def bench_sync(self) -> Iterator[Row]:
        for case in (self.cloud, self.zpx_rsa, self.zpx_ec):
            headers, tokens = [case.header] * CHECKS, [case.token] * CHECKS
            yield self.timed(
                f"authenticate {case.title} x{CHECKS:,}",
                case,
                [
                    check_loop(native.Authenticator, headers),
                    check_loop(self.python.Authenticator, headers),
                    check_loop(self.compiled.Authenticator, headers),
                    decode_loop(tokens, case.key()),
                ],
                FLOOR_GOAL,
            )
        case = self.service
        headers, tokens = [case.header] * SERVICE_CHECKS, [case.token] * SERVICE_CHECKS
        yield self.timed(
            f"authenticate {case.title} x{SERVICE_CHECKS:,}",
            case,
            [
                check_loop(native.Authenticator, headers),
                check_loop(self.python.Authenticator, headers),
                check_loop(self.compiled.Authenticator, headers),
                service_loop(tokens, self.credentials),
            ],
            FLOOR_GOAL,
        )

    def bench_async(self) -> Iterator[Row]:
        loop = self.loop
        for case in (self.cloud, self.zpx_rsa):
            headers, tokens = [case.header] * CHECKS, [case.token] * CHECKS
            yield self.timed(
                f"authenticate_async {case.title} x{CHECKS:,}",
                case,
                [
                    check_loop_async(loop, native.Authenticator, headers),
                    check_loop_async(loop, self.python.Authenticator, headers),
                    check_loop_async(loop, self.compiled.Authenticator, headers),
                    decode_loop_async(loop, tokens, case.async_key(loop)),
                ],
                FLOOR_GOAL,
            )
        case = self.service
        headers, tokens = [case.header] * ASYNC_SERVICE_CHECKS, [case.token] * ASYNC_SERVICE_CHECKS
        yield self.timed(
            f"authenticate_async {case.title} x{ASYNC_SERVICE_CHECKS:,}",
            case,
            [
                check_loop_async(loop, native.Authenticator, headers),
                check_loop_async(loop, self.python.Authenticator, headers),
                check_loop_async(loop, self.compiled.Authenticator, headers),
                service_loop_async(loop, tokens, self.credentials),
            ],
            FLOOR_GOAL,
        )

    def bench_build(self) -> Iterator[Row]:
        case = self.cloud
        with deployment(case.kind, case.url):
            expected = vars(native.Authenticator(case.header))
            if expected != vars(self.python.Authenticator(case.header)):
                raise SystemExit("Authenticator: the native and Python instances differ")
            if expected != vars(self.compiled.Authenticator(case.header)):
                raise SystemExit("Authenticator: the native and compiled twin's instances differ")
            yield from drivers(
                f"Authenticator(header) x{BUILD_SIZE:,}",
                native.Authenticator,
                self.python.Authenticator,
                self.compiled.Authenticator,
                NoOp,
                [[case.header] * BUILD_SIZE],
                self.repeat,
                SPEEDUP_GOAL,
                take_turns=True,
            )


def rows(seed: int, repeat: int) -> Iterator[Row]:
    """Every line, with the servers, the environment and the module constants set up around them."""
    with ExitStack() as stack:
        bench = Bench(stack, random.Random(seed), repeat)
        yield from chain(bench.bench_sync(), bench.bench_async(), bench.bench_build())


def main(argv: Sequence[str] | None = None) -> int:
    options = parse_options(__doc__.splitlines()[0], argv)
    return report("authenticator", options.repeat, rows(options.seed, options.repeat))


if __name__ == "__main__":
    raise SystemExit(main())
