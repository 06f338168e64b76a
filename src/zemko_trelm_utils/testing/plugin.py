"""The package's pytest plugin: fixtures for tests of code that uses the package.

pytest loads it by itself wherever the package is installed (the entry point ``ztu`` of the group
``pytest11``; ``pytest -p no:ztu`` leaves it out). Loading it imports nothing but pytest: each fixture
imports what it needs when a test asks for it, so the plugin costs nothing in a run that uses none of
them and loads in an environment without the optional parts (pyspark).

- ``ztu_key_server``: a running ``KeyServer`` on 127.0.0.1 with an empty key set and no PEM key,
  stopped after the test; set ``jwks`` and ``pem`` on it.
- ``ztu_service_credentials``: a ``ServiceCredentials`` (``token``, ``path``): a credentials file with a
  new service token, which the authenticator reads during the test.
- ``ztu_spark``: one local Spark session for the whole run, stopped at its end; the test is skipped,
  saying why, without the Spark extra or without Java 17 or 21.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING

import pytest

if TYPE_CHECKING:
    from pyspark.sql import SparkSession

    from zemko_trelm_utils.testing.deployment import ServiceCredentials
    from zemko_trelm_utils.testing.key_server import KeyServer


@pytest.fixture
def ztu_key_server() -> Iterator[KeyServer]:
    """A running local key server, stopped after the test."""
    from zemko_trelm_utils.testing.key_server import KeyServer

    with KeyServer() as server:
        yield server


@pytest.fixture
def ztu_service_credentials() -> Iterator[ServiceCredentials]:
    """A service credentials file with a new token, read by the authenticator during the test."""
    from zemko_trelm_utils.testing.deployment import service_credentials

    with service_credentials() as credentials:
        yield credentials


@pytest.fixture(scope="session")
def ztu_spark() -> Iterator[SparkSession]:
    """One local Spark session for the run, stopped at its end; skips without pyspark or Java."""
    from zemko_trelm_utils.extras import spark_installed, spark_missing

    if not spark_installed():
        pytest.skip(spark_missing("The ztu_spark fixture"))
    from zemko_trelm_utils.testing.spark import JAVA_MISSING, find_java, local_session

    if find_java() is None:
        pytest.skip(JAVA_MISSING)
    session = local_session("zemko-trelm-utils tests")
    yield session
    session.stop()
