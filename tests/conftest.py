"""Fixtures shared by the test files."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from examples.spark_session import find_java, local_session
from pyspark.sql import SparkSession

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
