"""One real call into each native module, run by an interpreter that has only the installed wheel.

Prints each module's file, so the caller can check that the wheel's copy was the one loaded. The modules
are the suite's list, ``modules.py`` beside this file, read by its path (the interpreter runs isolated,
without this folder on its path); each of them needs its call in ``CALLS``.

``--spark`` or ``--no-spark`` says whether the environment has the Spark extra's pyspark. Without it the
calls above work all the same (none of them needs Spark), and ``WITHOUT_SPARK`` checks that what needs
Spark says what is missing and the command that installs it.
"""

from __future__ import annotations

import ast
import asyncio
import importlib.util
import os
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path
from types import ModuleType
from typing import Any

import numpy as np
import pandas as pd

from service.core.constraints.constants import ConstraintKind, ConstraintName
from zemko_trelm_utils.joblib.utils import environment


def ranges(pindor: ModuleType) -> None:
    merged = pindor.merge_ranges([pindor.Range([1, 3], 2), pindor.Range([2, 5], 4)])
    assert [(r.min, r.max, r.count) for r in merged] == [(1, 5, 6)], [r.to_json() for r in merged]
    assert pindor.Range([1, 3], 2).has(2.5)


def violation_message(maviel: ModuleType) -> None:
    constraint = maviel.DataConstraint(ConstraintName.CATEGORICAL_DISTRIBUTION_CONSTRAINT, ConstraintKind.SINGLE_COLUMN)
    info = constraint.get_violation_info("QRBDD9006E", ["city"])
    assert info[constraint.id]["message"] == "The city feature value is unexpected.", info


def drift_trainer(tamsel: ModuleType) -> None:
    frame = pd.DataFrame({"age": [20, 30, 40, 50] * 5, "city": ["a", "b"] * 10, "label": ["y", "n"] * 10})
    options = {
        "problem_type": "binary",
        "label_column": "label",
        "feature_columns": ["age", "city"],
        "categorical_columns": ["city"],
    }
    trainer = tamsel.DriftTrainer(frame, options)
    trainer.learn_constraints(progress_bar=False)
    assert len(trainer.constraints) > 0


def correlation(velquor: ModuleType) -> None:
    coefficients = velquor.CorrelationUtils.get_aggregate_coefficients(np.array([[1.0, -3.0], [1.0, 1.0]]))
    assert coefficients == [2.0, 4.0], coefficients


def service_token(authenticator: ModuleType) -> None:
    token = "qaro-wheel-smoke"
    with tempfile.TemporaryDirectory() as folder:
        credentials = Path(folder) / "service-credentials"
        credentials.write_text(token)
        authenticator.QARO_SERVICE_CREDENTIALS_PATH = str(credentials)
        os.environ[environment.DEPLOYMENT_VARIABLE] = environment.ZPX
        claims = authenticator.Authenticator(f"Bearer {token}").authenticate()
        awaited = asyncio.run(authenticator.Authenticator(f"Bearer {token}").authenticate_async())
    assert claims == awaited, (claims, awaited)


# One real call per native module, by the module's name.
CALLS: dict[str, Callable[[ModuleType], None]] = {
    "pindor": ranges,
    "maviel": violation_message,
    "tamsel": drift_trainer,
    "velquor": correlation,
    "authenticator": service_token,
}


def spark_calls_say_what_is_missing() -> None:
    from zemko_trelm_utils import extras
    from zemko_trelm_utils.fairness.batch.utils.indirect_bias import velquor

    # An indirect-bias call keeps the module's own failure and gains a note.
    try:
        velquor.CorrelationUtils.find_correlated_attributes(
            object(), {"feature_columns": ["age"], "categorical_columns": []}, "sex"
        )
    except Exception as error:  # noqa: BLE001 - whichever failure comes first, it carries the note
        notes = getattr(error, "__notes__", [])
        assert any(extras.SPARK_INSTALL in note for note in notes), (error, notes)
    else:
        raise AssertionError("the indirect-bias call worked without pyspark")


def spark_check_says_what_is_missing() -> None:
    from zemko_trelm_utils import extras

    try:
        import service.core.constraints.spark_check  # noqa: F401
    except ModuleNotFoundError as error:
        assert error.name == "pyspark" and extras.SPARK_INSTALL in str(error), error
    else:
        raise AssertionError("the Spark constraint check imported without pyspark")


# Run without pyspark: what needs Spark says so.
WITHOUT_SPARK: list[Callable[[], None]] = [spark_calls_say_what_is_missing, spark_check_says_what_is_missing]


def docstrings_are_the_stubs(native: ModuleType) -> None:
    """The module and what its installed stub documents carry the stub's docstrings (``help()`` shows them)."""
    name = native.__name__.rpartition(".")[2]
    tree = ast.parse(Path(native.__file__ or "").with_name(f"{name}.pyi").read_text(encoding="utf-8"))
    assert native.__doc__ == ast.get_docstring(tree, clean=False), name
    documented = 0
    for node in ast.walk(tree):
        if isinstance(node, ast.ClassDef) and hasattr(native, node.name):
            cls = getattr(native, node.name)
            members = [cls, *(getattr(cls, item.name) for item in node.body if isinstance(item, ast.FunctionDef))]
            docs = [ast.get_docstring(node, clean=False)]
            docs += [ast.get_docstring(item, clean=False) for item in node.body if isinstance(item, ast.FunctionDef)]
            for member, doc in zip(members, docs, strict=True):
                if doc is not None and not isinstance(member, property):
                    assert member.__doc__ == doc, (name, member)
                    documented += 1
    assert documented, name


def native_modules() -> Any:
    """The suite's list of native modules, read from ``modules.py`` beside this file."""
    spec = importlib.util.spec_from_file_location("modules", Path(__file__).with_name("modules.py"))
    assert spec is not None and spec.loader is not None
    listing = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = listing  # its dataclass looks the module up while the class is made
    spec.loader.exec_module(listing)
    return listing.MODULES


def main() -> None:
    (mode,) = sys.argv[1:] or ["--spark"]
    assert mode in {"--spark", "--no-spark"}, mode
    has_pyspark = importlib.util.find_spec("pyspark") is not None
    assert has_pyspark == (mode == "--spark"), f"pyspark {'missing' if mode == '--spark' else 'installed'}"
    modules = native_modules()
    assert sorted(CALLS) == sorted(module.name for module in modules), "every native module needs its call"
    loaded = [module.load() for module in modules]
    for module, native in zip(modules, loaded, strict=True):
        CALLS[module.name](native)
        docstrings_are_the_stubs(native)
    if not has_pyspark:
        for check in WITHOUT_SPARK:
            check()
    for native in loaded:
        print(native.__file__)


if __name__ == "__main__":
    main()
