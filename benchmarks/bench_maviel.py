"""Timings of the native constraint base module against pure-Python baselines.

Run from the repository root::

    python benchmarks/bench_maviel.py [--repeat N] [--seed S]

Every figure is the best of N timed runs (garbage collection paused while a
run is timed, as ``timeit`` does). Each line gives four times:

* native: ``DataConstraint`` from the extension module, through a small
  concrete subclass (``BenchConstraint`` below);
* python: the same subclass of the module's plain-Python twin
  (``twins/maviel.py``; ``PyConstraint`` below), on the same data;
* compiled: the same subclass of that twin compiled by Cython
  (``compiled_twins.py``; ``CyConstraint`` below);
* floor: what the job costs at the very least under the same driver. For
  ``get_violation_info`` that is one call of a trivial two-argument built-in
  (``slice``) per element; for ``check_violations`` it is the drop of rows
  with missing values that checking has to do anyway,
  ``payload.dropna(subset=columns)``.

and four ratios: native/floor, the speed-up python/native, the ceiling
python/floor, the largest speed-up any implementation could reach there, and
native/compiled, which every line holds to at most 1.
``get_violation_info`` runs 1,000,000 times, once driven by a ``for`` loop
and once by ``deque(map(...), maxlen=0)``, which leaves the loop itself to C.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Callable, Iterator, Sequence
from itertools import chain
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import pandas as pd

from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.maviel import DataConstraint

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # harness.py sits next to this file
from harness import Row, best_of, compiled_twin, drivers, floor_goal, parse_options, report, speedup_goal
from twins.maviel import DataConstraint as TwinDataConstraint

if TYPE_CHECKING:
    CompiledDataConstraint = TwinDataConstraint  # the compiled twin is the twin, compiled
else:
    CompiledDataConstraint = compiled_twin("maviel").DataConstraint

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


class BenchOperations:
    """The operations a concrete constraint supplies, for a constraint on the native base and one on the
    twin's: its own check hands back the frame it is given, so that timing ``check_violations`` measures the
    base's checking frame alone. The others are not timed."""

    def learn_constraints(self) -> None:
        pass

    def to_json(self) -> dict[str, Any]:
        return {}

    def from_json(self, json_obj: Any) -> None:
        pass

    def _check_violations(self, payload: pd.DataFrame, result_df: pd.DataFrame | None) -> Any:
        # The frame it is given, not the violations: check_violations then hands back the
        # base's checking frame, which the benchmark compares.
        return payload


class BenchConstraint(BenchOperations, DataConstraint):
    """The benchmark's constraint on the native ``DataConstraint``."""


class PyConstraint(BenchOperations, TwinDataConstraint):
    """The same constraint on the twin's ``DataConstraint``."""


class CyConstraint(BenchOperations, CompiledDataConstraint):
    """The same constraint on the compiled twin's ``DataConstraint``."""


def make_constraints(columns: list[Any]) -> tuple[BenchConstraint, PyConstraint, CyConstraint]:
    """A native, a Python and a compiled-twin constraint with the same name, kind, id and columns."""
    name, kind = ConstraintName.CATEGORICAL_COOCCURRENCE_CONSTRAINT, ConstraintKind.TWO_COLUMN
    native = BenchConstraint(name, kind)
    native.columns = list(columns)
    python = PyConstraint(name, kind)
    python.id = native.id
    python.columns = list(columns)
    compiled = CyConstraint(name, kind)
    compiled.id = native.id
    compiled.columns = list(columns)
    return native, python, compiled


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
    native, python, compiled = make_constraints(PARAMETERS)
    record = native.get_violation_info(CODE, PARAMETERS)
    if record != python.get_violation_info(CODE, PARAMETERS) or record != compiled.get_violation_info(CODE, PARAMETERS):
        raise SystemExit("get_violation_info: native, Python and compiled twin's records differ")
    for bad_code, bad_parameters in ((None, PARAMETERS), (CODE, tuple(PARAMETERS))):
        for constraint in (native, python, compiled):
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
        compiled.get_violation_info,
        slice,
        [codes, parameters],
        repeat,
        SPEEDUP_GOAL,
    )


def bench_check(rng: np.random.Generator, repeat: int) -> Iterator[Row]:
    payload = payload_frame(rng)
    result_df = pd.DataFrame(index=payload.index)
    native, python, compiled = make_constraints(CONSTRAINT_COLUMNS)
    columns = native.columns

    # BenchConstraint's own check returns the checking frame in place of the violations.
    checked = cast(pd.DataFrame, native.check_violations(payload, result_df))
    if not (
        checked.equals(payload.dropna(subset=columns))
        and checked.equals(cast(pd.DataFrame, python.check_violations(payload, result_df)))
        and checked.equals(cast(pd.DataFrame, compiled.check_violations(payload, result_df)))
    ):
        raise SystemExit("check_violations: native, Python and compiled twin's frames differ")

    def times(f: Callable[[], object]) -> Callable[[], None]:
        def run() -> None:
            for _ in range(CHECK_CALLS):
                f()

        return run

    yield Row(
        f"check_violations {len(payload):,} rows, {len(columns)} cols -> {len(checked):,}",
        best_of(times(lambda: native.check_violations(payload, result_df)), repeat) / CHECK_CALLS,
        best_of(times(lambda: python.check_violations(payload, result_df)), repeat) / CHECK_CALLS,
        best_of(times(lambda: compiled.check_violations(payload, result_df)), repeat) / CHECK_CALLS,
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
