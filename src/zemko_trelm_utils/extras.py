"""The package's optional parts and how to install them.

``pip install zemko-trelm-utils-core`` brings everything but Spark; the indirect-bias module
(``zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor``), the Spark constraint check
(``service.core.constraints.spark_check``), ``ztu fairness`` and the local Spark session of
``zemko_trelm_utils.testing`` need the extra ``spark`` as well:
``pip install 'zemko-trelm-utils-core[spark]'``. Without it these say so, naming what is missing and
that command, and the rest of the package works as before.

This module imports nothing heavy: it only asks whether pyspark could be imported.
"""

from __future__ import annotations

import importlib.util
from typing import Final

SPARK_EXTRA: Final = "zemko-trelm-utils-core[spark]"
SPARK_INSTALL: Final = f"pip install '{SPARK_EXTRA}'"


def spark_installed() -> bool:
    """Whether pyspark can be imported (without importing it)."""
    try:
        return importlib.util.find_spec("pyspark") is not None
    except (ImportError, ValueError):  # a broken or half-removed installation
        return False


def spark_missing(what: str) -> str:
    """The message for ``what`` used without pyspark: what is missing and the command that installs it."""
    return (
        f"{what} needs pyspark, which is not installed; install the package with its Spark extra: {SPARK_INSTALL}"
        " (Spark also needs a Java 17 or 21 runtime)"
    )


def require_spark(what: str) -> None:
    """Raise ``ModuleNotFoundError`` (an ``ImportError``) with ``spark_missing(what)`` when pyspark is missing."""
    if not spark_installed():
        raise ModuleNotFoundError(spark_missing(what), name="pyspark")


def note_spark_missing(error: BaseException, what: str) -> None:
    """When pyspark is missing, add ``spark_missing(what)`` to ``error``'s notes (once).

    For failures whose type and message are fixed elsewhere (the indirect-bias module's ``NameError``
    for a Spark name its guarded imports left unbound): the note is shown below the message.
    """
    if spark_installed():
        return
    note = spark_missing(what)
    if note not in getattr(error, "__notes__", ()):
        error.add_note(note)
