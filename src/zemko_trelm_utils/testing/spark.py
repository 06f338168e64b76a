"""A small local Spark session, for tests of code that runs on Spark and for the example job.

    spark = local_session("indirect-bias tests")
    ...
    spark.stop()

It needs the package's Spark extra (``pip install 'zemko-trelm-utils-core[spark]'``); without it
``local_session`` raises ``ModuleNotFoundError`` saying so. The module itself imports without pyspark.

Two worker threads on this machine, four shuffle partitions (the frames here
are small), no web UI or progress bar, a 1 GiB driver, no Arrow, and a quiet
JVM: only errors of Spark's logging reach the console. Spark runs on a Java 17
or 21 runtime, found as pyspark finds it: ``$JAVA_HOME/bin/java`` when
``JAVA_HOME`` is set, else ``java`` on the ``PATH``.
"""

from __future__ import annotations

import os
import sys
import tempfile
import warnings
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import TYPE_CHECKING, Final

# The quiet JVM logging (only Spark's errors reach the console) and the java launcher lookup are the
# ztu fairness command's.
from zemko_trelm_utils.cli.spark import LOG4J2_PROPERTIES, find_java
from zemko_trelm_utils.extras import require_spark

if TYPE_CHECKING:
    from pyspark.sql import SparkSession

__all__ = ["JAVA_MISSING", "SETTINGS", "find_java", "local_session", "quiet_pandas_warnings"]

SETTINGS: Final = {
    "spark.sql.shuffle.partitions": "4",
    "spark.ui.enabled": "false",
    "spark.ui.showConsoleProgress": "false",
    "spark.driver.memory": "1g",
    "spark.driver.host": "127.0.0.1",
    "spark.driver.bindAddress": "127.0.0.1",
    # Spark 4 turns Arrow on by default; without pyarrow every toPandas() would
    # warn before falling back to the plain conversion, which is what we use.
    "spark.sql.execution.arrow.pyspark.enabled": "false",
}

JAVA_MISSING: Final = (
    "Spark needs a Java 17 or 21 runtime; install a JDK (e.g. openjdk-17-jre-headless) "
    "and put java on the PATH or set JAVA_HOME"
)


@contextmanager
def _jvm_environment() -> Iterator[None]:
    """The environment the driver JVM inherits, for as long as it is being started.

    The sanitizer test run preloads the AddressSanitizer runtime into the
    interpreter through ``LD_PRELOAD``; a JVM started with it hangs at start-up,
    so the variable is left out of the JVM's environment and restored after.
    """
    preload = os.environ.pop("LD_PRELOAD", None)
    try:
        yield
    finally:
        if preload is not None:
            os.environ["LD_PRELOAD"] = preload


def quiet_pandas_warnings() -> None:
    """Hide the notices pyspark 4 gives on every ``toPandas()`` under pandas 3.

    Both are about pyspark's own code and say nothing about the caller's.
    """
    warnings.filterwarnings(
        "ignore",
        message=r"PySpark does not yet fully support pandas >= 3\.0\.0",
        category=FutureWarning,
        module=r"pyspark\.",
    )
    warnings.filterwarnings(
        "ignore",
        message="The copy keyword is deprecated",
        category=DeprecationWarning,
        module=r"pyspark\.sql\.pandas\.types",
    )


def local_session(app_name: str) -> SparkSession:
    """Start (or return the running) local Spark session with the settings above.

    The Python workers run this interpreter and pyspark's pandas-3 notices are
    hidden. Raises ``ModuleNotFoundError`` without pyspark and ``RuntimeError``
    when no java launcher is found. The caller stops the session.
    """
    require_spark("The local Spark session (zemko_trelm_utils.testing.spark)")
    from pyspark.sql import SparkSession

    if find_java() is None:
        raise RuntimeError(JAVA_MISSING)
    quiet_pandas_warnings()  # the session's start already gives the first one
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    builder = SparkSession.builder.master("local[2]").appName(app_name)
    for key, value in SETTINGS.items():
        builder = builder.config(key, value)
    with tempfile.TemporaryDirectory(prefix="spark-log4j2-") as folder, _jvm_environment():
        log_config = Path(folder, "log4j2.properties")
        log_config.write_text(LOG4J2_PROPERTIES)
        session = builder.config(
            "spark.driver.extraJavaOptions", f"-Dlog4j2.configurationFile={log_config.as_uri()}"
        ).getOrCreate()
    session.sparkContext.setLogLevel("ERROR")
    return session
