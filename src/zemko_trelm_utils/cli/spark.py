"""The Spark session of the fairness command: any master, by default an embedded local one.

pyspark (the package's ``spark`` extra) is imported only here, when the command runs, so the other
commands work without it (and without Java); without it the command says what is missing and the
command that installs it. A session already running in this process is used as it is and left running.
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
import warnings
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import TYPE_CHECKING, Final

from zemko_trelm_utils.cli.inputs import InputError
from zemko_trelm_utils.extras import spark_missing

if TYPE_CHECKING:
    from pyspark.sql import SparkSession

LOCAL_MASTER: Final = "local[2]"

SETTINGS: Final = {
    "spark.sql.shuffle.partitions": "4",
    "spark.ui.enabled": "false",
    "spark.ui.showConsoleProgress": "false",
    # Arrow would only speed up the conversions of small frames here, at the price of warnings.
    "spark.sql.execution.arrow.pyspark.enabled": "false",
}
# Set for the embedded session only: a remote master has its own network and memory.
LOCAL_SETTINGS: Final = {
    "spark.driver.memory": "1g",
    "spark.driver.host": "127.0.0.1",
    "spark.driver.bindAddress": "127.0.0.1",
}

# Read by the driver JVM at start-up: only Spark's errors reach the console. For PySpark, Spark takes
# the level of its own logger (org.apache) as the console's and announces it when that differs from
# the root level, so both are set.
LOG4J2_PROPERTIES: Final = """\
rootLogger.level = error
rootLogger.appenderRef.console.ref = console
appender.console.type = Console
appender.console.name = console
appender.console.target = SYSTEM_ERR
appender.console.layout.type = PatternLayout
appender.console.layout.pattern = %d{yy/MM/dd HH:mm:ss} %p %c{1}: %m%n%ex
logger.apache.name = org.apache
logger.apache.level = error
"""


def find_java() -> str | None:
    """The java launcher Spark will start (``$JAVA_HOME/bin/java``, else ``java`` on the PATH)."""
    java_home = os.environ.get("JAVA_HOME")
    if java_home:
        launcher = Path(java_home, "bin", "java")
        return str(launcher) if os.access(launcher, os.X_OK) else None
    return shutil.which("java")


@contextmanager
def spark_session(master: str, app_name: str = "ztu fairness") -> Iterator[SparkSession]:
    """A session on ``master`` for the block, stopped after it unless it was running before."""
    try:
        from pyspark.sql import SparkSession
    except ModuleNotFoundError as error:
        if error.name is None or error.name.split(".")[0] != "pyspark":
            raise InputError(f"the fairness command needs pyspark, which failed to import: {error}") from error
        raise InputError(spark_missing("ztu fairness")) from error
    except ImportError as error:
        raise InputError(f"the fairness command needs pyspark, which failed to import: {error}") from error
    running = SparkSession.getActiveSession()
    if running is not None:
        yield running
        return
    local = master.startswith("local")
    if local and find_java() is None:
        raise InputError(
            "Spark needs a Java 17 or 21 runtime; install a JDK (e.g. openjdk-17-jre-headless) "
            "and put java on the PATH or set JAVA_HOME"
        )
    _quiet_pandas_warnings()
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    builder = SparkSession.builder.master(master).appName(app_name)
    for key, value in (SETTINGS | (LOCAL_SETTINGS if local else {})).items():
        builder = builder.config(key, value)
    with tempfile.TemporaryDirectory(prefix="ztu-log4j2-") as folder:
        log_config = Path(folder, "log4j2.properties")
        log_config.write_text(LOG4J2_PROPERTIES)
        builder = builder.config("spark.driver.extraJavaOptions", f"-Dlog4j2.configurationFile={log_config.as_uri()}")
        try:
            session = builder.getOrCreate()
        except Exception as error:
            raise InputError(f"cannot start Spark on {master}: {' '.join(str(error).split())[:300]}") from error
    session.sparkContext.setLogLevel("ERROR")
    try:
        yield session
    finally:
        session.stop()


def _quiet_pandas_warnings() -> None:
    """pyspark 4 warns on every ``toPandas()`` under pandas 3, about its own code."""
    warnings.filterwarnings("ignore", message=r"PySpark does not yet fully support pandas", category=FutureWarning)
    warnings.filterwarnings("ignore", message="The copy keyword is deprecated", category=DeprecationWarning)
