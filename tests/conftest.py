"""Fixtures shared by the test files.

The shared tests of each native module take the fixture named after it (``maviel``, ``pindor``, ``tamsel``,
``velquor``, ``auth`` for the authenticator): it is the module itself, once as the native module (test id
``native``) and once as its plain-Python twin (``python``), so every such test runs against both and a
difference between them is a bug in one. Tests of what only the native module has (its exports, reference
leaks, the binding's internals) use the native module alone. The fixtures are module-scoped, so a test
file's fixtures that build something once (a fitted Spark model) build it once per implementation.
"""

from __future__ import annotations

from collections.abc import Iterator
from types import ModuleType

import pytest
from examples.spark_session import find_java, local_session
from pyspark.sql import SparkSession

from modules import BY_NAME, IMPLEMENTATIONS

JAVA_MISSING = (
    "Java 17 or 21 is needed for the Spark tests; install a JDK (e.g. openjdk-17-jre-headless) and put java on the PATH"
)


@pytest.fixture(scope="session")
def spark() -> Iterator[SparkSession]:
    """One local Spark session for the whole run, stopped at its end; skips without Java."""
    if find_java() is None:
        pytest.skip(JAVA_MISSING)
    session = local_session("zemko-trelm-utils tests")
    yield session
    session.stop()


@pytest.fixture(scope="module", params=IMPLEMENTATIONS)
def maviel(request: pytest.FixtureRequest) -> ModuleType:
    """``service.core.constraints.maviel``: native, then its twin."""
    return BY_NAME["maviel"].load(request.param)


@pytest.fixture(scope="module", params=IMPLEMENTATIONS)
def pindor(request: pytest.FixtureRequest) -> ModuleType:
    """``zemko_trelm_utils.drift.batch.constraints.pindor``: native, then its twin."""
    return BY_NAME["pindor"].load(request.param)


@pytest.fixture(scope="module", params=IMPLEMENTATIONS)
def tamsel(request: pytest.FixtureRequest) -> ModuleType:
    """``zemko_trelm_utils.drift.tamsel``: native, then its twin."""
    return BY_NAME["tamsel"].load(request.param)


@pytest.fixture(scope="module", params=IMPLEMENTATIONS)
def velquor(request: pytest.FixtureRequest) -> ModuleType:
    """``zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor``: native, then its twin."""
    return BY_NAME["velquor"].load(request.param)


@pytest.fixture(scope="module", params=IMPLEMENTATIONS)
def auth(request: pytest.FixtureRequest) -> ModuleType:
    """``zemko_trelm_utils.common.security.authenticator``: native, then its twin."""
    return BY_NAME["authenticator"].load(request.param)
