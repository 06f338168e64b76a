"""Without the Spark extra: the package imports and works, and what needs Spark says what is missing.

Each check runs in a fresh interpreter where pyspark cannot be imported (``sys.modules`` holds None for
it, so an import fails as for a package never installed). The wheel test checks the same from the
installed wheel in an environment that really lacks pyspark.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from zemko_trelm_utils import extras

ROOT = Path(__file__).resolve().parent.parent
SOURCES = ROOT / "src"
MISSING = (
    " needs pyspark, which is not installed; install the package with its Spark extra:"
    " pip install 'zemko-trelm-utils-core[spark]' (Spark also needs a Java 17 or 21 runtime)"
)
WITHOUT_PYSPARK = """\
import sys
sys.modules["pyspark"] = None
"""


def run_without_pyspark(code: str) -> str:
    """Runs ``code`` where pyspark cannot be imported; its standard output."""
    done = subprocess.run(
        [sys.executable, "-c", WITHOUT_PYSPARK + textwrap.dedent(code)], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def python_modules() -> list[str]:
    """Every Python module of the two packages, by its dotted name."""
    names = []
    for path in sorted(SOURCES.rglob("*.py")):
        parts = path.relative_to(SOURCES).with_suffix("").parts
        names.append(".".join(parts[:-1] if parts[-1] == "__init__" else parts))
    return names


def test_the_message_names_what_is_missing_and_the_command() -> None:
    assert extras.spark_missing("ztu fairness") == "ztu fairness" + MISSING
    assert extras.SPARK_INSTALL == "pip install 'zemko-trelm-utils-core[spark]'"
    assert extras.spark_installed()  # the suite runs with the extra


def test_every_module_but_the_spark_check_imports() -> None:
    modules = [name for name in python_modules() if name != "service.core.constraints.spark_check"]
    printed = run_without_pyspark(
        f"""
        import importlib
        for name in {modules!r}:
            importlib.import_module(name)
        import zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor as velquor
        print(velquor.CorrelationUtils.get_aggregate_coefficients([[1.0, -2.0], [0.5, 0.5]]))
        print("pyspark" in sys.modules and sys.modules["pyspark"] is not None)
        """
    )
    assert printed.splitlines() == ["[1.5, 2.5]", "False"]


@pytest.mark.parametrize(
    ("code", "what"),
    [
        (
            "import service.core.constraints.spark_check",
            "The Spark constraint check (service.core.constraints.spark_check)",
        ),
        (
            "from zemko_trelm_utils.fairness.batch.utils.sql_utils import SQLUtils\n"
            "SQLUtils.get_num_filter_query('age', [1])",
            "The indirect-bias module's group filters (zemko_trelm_utils.fairness.batch.utils.sql_utils)",
        ),
        (
            "from zemko_trelm_utils.testing import local_session\nlocal_session('test')",
            "The local Spark session (zemko_trelm_utils.testing.spark)",
        ),
    ],
    ids=["spark-check", "group-filters", "local-session"],
)
def test_spark_code_raises_module_not_found(code: str, what: str) -> None:
    printed = run_without_pyspark(
        f"""
        try:
            exec({code!r})
        except ModuleNotFoundError as error:
            print(error.name)
            print(error)
        """
    )
    assert printed.splitlines() == ["pyspark", what + MISSING]


def test_the_fairness_command_says_what_is_missing() -> None:
    printed = run_without_pyspark(
        """
        from zemko_trelm_utils.cli.inputs import InputError
        from zemko_trelm_utils.cli.spark import spark_session
        try:
            with spark_session("local[2]"):
                pass
        except InputError as error:
            print(error)
        """
    )
    assert printed.splitlines() == ["ztu fairness" + MISSING]


def test_the_spark_drift_check_says_what_is_missing() -> None:
    printed = run_without_pyspark(
        """
        from pathlib import Path
        import pandas as pd
        from service.core.constraints.constraint_set import DataConstraintSet
        from zemko_trelm_utils.cli.drift import check_on_spark
        from zemko_trelm_utils.cli.inputs import InputError
        try:
            check_on_spark(DataConstraintSet([]), Path("batch.csv"), pd.DataFrame(), [], "local[2]")
        except InputError as error:
            print(error)
        """
    )
    assert printed.splitlines() == ["ztu drift check --spark" + MISSING]
