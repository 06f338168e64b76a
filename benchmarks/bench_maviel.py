"""Timings of the native constraint base module against pure-Python baselines.

Run from the repository root::

    python benchmarks/bench_maviel.py [--repeat N] [--seed S]

Every figure is the best of N timed runs (garbage collection paused while a
run is timed, as ``timeit`` does). Each line gives three times:

* native: ``DataConstraint`` from the extension module, through a small
  concrete subclass (``BenchConstraint`` below);
* python: the same operation in plain Python (``PyConstraint`` below), on the
  same data;
* floor: what the job costs at the very least under the same driver. For
  ``get_violation_info`` that is one call of a trivial two-argument built-in
  (``slice``) per element; for ``check_violations`` it is the drop of rows
  with missing values that checking has to do anyway,
  ``payload.dropna(subset=columns)``.

and three ratios: native/floor, the speed-up python/native, and the ceiling
python/floor, the largest speed-up any implementation could reach there.
``get_violation_info`` runs 1,000,000 times, once driven by a ``for`` loop
and once by ``deque(map(...), maxlen=0)``, which leaves the loop itself to C.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Callable, Iterator, Sequence
from itertools import chain
from typing import Any, cast

import numpy as np
import pandas as pd

from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.maviel import DataConstraint

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # harness.py sits next to this file
from harness import Row, best_of, drivers, floor_goal, parse_options, report, speedup_goal

CALL_SIZE = 1_000_000
FRAME_ROWS = 100_000
MISSING_SHARE = 0.05  # share of missing values in each column of the frame
CHECK_CALLS = 10  # check_violations calls per timed run, to steady the figure
CHECK_TARGET = 1.05  # check_violations may cost at most this many bare drops
SPEEDUP_TARGET = 5.0  # native calls should be at least this much faster

CODE = "QRBDD9007E"  # the longest template that uses both placeholders, each twice
PARAMETERS = ["age", "income"]
CONSTRAINT_COLUMNS = ["age", "income", "tenure"]


# ---- the constraints ----------------------------------------------------------


class BenchConstraint(DataConstraint):
    """A concrete constraint whose own check does nothing, so that timing
    ``check_violations`` measures the base's checking frame alone."""

    def learn_constraints(self) -> None:
        self.constraint_learned = True

    def to_json(self) -> dict[str, Any]:
        return {"id": self.id, "kind": self.kind.value, "columns": self.columns, "content": self.content}

    def from_json(self, json_obj: Any) -> None:
        super().from_json(json_obj)

    def _check_violations(self, payload: pd.DataFrame, result_df: pd.DataFrame | None) -> Any:
        # The frame it is given, not the violations: check_violations then hands back the
        # base's checking frame, which the benchmark compares.
        return payload


class PyConstraint:
    """Plain Python equivalent of the native ``DataConstraint`` checking frame
    and violation record, with the same concrete check as ``BenchConstraint``."""

    def __init__(self, name: ConstraintName | None = None, kind: ConstraintKind | None = None) -> None:
        self.name = name
        self.id = ""
        self.kind = kind
        self.columns: list[Any] = []
        self.content: dict[str, Any] = {}
        self.constraint_learned = False

    def __preprocess(self, payload: pd.DataFrame) -> pd.DataFrame:
        return payload.dropna(subset=self.columns)

    def _check_violations(self, payload: pd.DataFrame, result_df: pd.DataFrame) -> Any:
        return payload

    def check_violations(self, payload: pd.DataFrame, result_df: pd.DataFrame) -> Any:
        payload_df = self.__preprocess(payload)
        if len(payload_df) == 0:
            return {}
        return self._check_violations(payload_df, result_df)

    def get_violation_info(self, code: str, parameters: list[Any]) -> dict[str, Any]:
        if type(code) is not str:
            raise TypeError(f"Argument 'code' has incorrect type (expected str, got {type(code).__name__})")
        if type(parameters) is not list:
            raise TypeError(
                f"Argument 'parameters' has incorrect type (expected list, got {type(parameters).__name__})"
            )
        messages = {
            "QRBDD9001E": "The values of the {0} and {1} features rarely occur together.",
            "QRBDD9002E": "The {0} feature value falls outside of the training data distribution.",
            "QRBDD9003E": "The {0} feature values are typically between the range of {1}.",
            "QRBDD9004E": "For the {0} feature the value of {1} feature falls outside of the training data "
            "distribution.",
            "QRBDD9005E": "For the {0} feature the value of the {1} feature is outside of its typical value ranges.",
            "QRBDD9006E": "The {0} feature value is unexpected.",
            "QRBDD9007E": "The {0} and {1} feature values are causing a drop in accuracy. The {0} feature has a large "
            "impact on drift. The {1} feature has some impact on drift. The feature values are similar "
            "to those in the training data, but the model is known to provide incorrect predictions "
            "for similar transactions in the training data.",
            "QRBDD9008E": "Review the {0} and {1} feature values to determine why the model may be providing "
            "incorrect predictions. Supplement the training data with similar records with corrected "
            "predictions and retrain the model.",
            "QRBDD9009E": "The {0} and {1} feature values are unexpected compared to the training data. The feature "
            "values exhibit the following inconsistencies.",
            "QRBDD9010E": "These transactions are not causing drift so no action may be needed. Review the {0} and "
            "{1} features to determine why their values are not consistent with the training data. If "
            "a value is unexpected, a data entry or data processing problem may exist or the type of "
            "data the model is processing may be slowly changing.",
        }
        constraint_id = self.id
        name = self.name.value  # type: ignore[union-attr]
        return {
            constraint_id: {
                "name": name,
                "code": code,
                "parameters": parameters,
                "columns": self.columns,
                "message": messages.get(code).format(*parameters),  # type: ignore[union-attr]
            }
        }


def make_constraints(columns: list[Any]) -> tuple[BenchConstraint, PyConstraint]:
    """A native and a Python constraint with the same name, kind, id and columns."""
    name, kind = ConstraintName.CATEGORICAL_COOCCURRENCE_CONSTRAINT, ConstraintKind.TWO_COLUMN
    native = BenchConstraint(name, kind)
    native.columns = list(columns)
    python = PyConstraint(name, kind)
    python.id = native.id
    python.columns = list(columns)
    return native, python


CHECK_GOAL = floor_goal(CHECK_TARGET)
SPEEDUP_GOAL = speedup_goal(SPEEDUP_TARGET)


# ---- data -------------------------------------------------------------------------


def payload_frame(rng: np.random.Generator, rows: int = FRAME_ROWS) -> pd.DataFrame:
    """Transactions with the three constraint columns and two others; every
    column misses ``MISSING_SHARE`` of its values at random rows."""
    columns: dict[str, Any] = {
        "age": rng.integers(18, 90, rows).astype(float),
        "income": rng.lognormal(10.5, 0.6, rows),
        "tenure": rng.exponential(6.0, rows),
        "score": rng.random(rows),
        "region": rng.choice(np.array(["north", "south", "east", "west"], dtype=object), rows),
    }
    frame = pd.DataFrame(columns)
    for column in frame.columns:
        missing = rng.random(rows) < MISSING_SHARE
        frame.loc[missing, column] = None if frame[column].dtype == object else np.nan
    return frame


# ---- measurements -----------------------------------------------------------------


def bench_violation_info(repeat: int) -> Iterator[Row]:
    native, python = make_constraints(PARAMETERS)
    if native.get_violation_info(CODE, PARAMETERS) != python.get_violation_info(CODE, PARAMETERS):
        raise SystemExit("get_violation_info: native and Python records differ")
    for bad_code, bad_parameters in ((None, PARAMETERS), (CODE, tuple(PARAMETERS))):
        for constraint in (native, python):
            try:
                constraint.get_violation_info(bad_code, bad_parameters)  # type: ignore[arg-type]
            except TypeError:
                continue
            raise SystemExit(f"get_violation_info: {type(constraint).__name__} accepted wrong argument types")

    codes = [CODE] * CALL_SIZE
    parameters = [PARAMETERS] * CALL_SIZE
    # slice(a, b) is about the cheapest built-in call taking two arguments.
    yield from drivers(
        f"get_violation_info x{CALL_SIZE:,}",
        native.get_violation_info,
        python.get_violation_info,
        slice,
        [codes, parameters],
        repeat,
        SPEEDUP_GOAL,
    )


def bench_check(rng: np.random.Generator, repeat: int) -> Iterator[Row]:
    payload = payload_frame(rng)
    result_df = pd.DataFrame(index=payload.index)
    native, python = make_constraints(CONSTRAINT_COLUMNS)
    columns = native.columns

    # BenchConstraint's own check returns the checking frame in place of the violations.
    checked = cast(pd.DataFrame, native.check_violations(payload, result_df))
    if not (
        checked.equals(payload.dropna(subset=columns)) and checked.equals(python.check_violations(payload, result_df))
    ):
        raise SystemExit("check_violations: native and Python frames differ")

    def times(f: Callable[[], object]) -> Callable[[], None]:
        def run() -> None:
            for _ in range(CHECK_CALLS):
                f()

        return run

    yield Row(
        f"check_violations {len(payload):,} rows, {len(columns)} cols -> {len(checked):,}",
        best_of(times(lambda: native.check_violations(payload, result_df)), repeat) / CHECK_CALLS,
        best_of(times(lambda: python.check_violations(payload, result_df)), repeat) / CHECK_CALLS,
        best_of(times(lambda: payload.dropna(subset=columns)), repeat) / CHECK_CALLS,
        CHECK_GOAL,
    )


def main(argv: Sequence[str] | None = None) -> int:
    options = parse_options(__doc__.splitlines()[0], argv)
    repeat = options.repeat
    rng = np.random.default_rng(options.seed)
    return report("maviel", repeat, chain(bench_check(rng, repeat), bench_violation_info(repeat)))


if __name__ == "__main__":
    raise SystemExit(main())
