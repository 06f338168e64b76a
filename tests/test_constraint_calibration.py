"""Learned constraints: their false-alarm rate, their ranges' shape, batches that lack constrained
columns or values, and the cost of wide frames.
"""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.constraint_set import DataConstraintSet, UncheckedColumnsWarning
from service.core.constraints.manager import DataConstraintMgr
from service.core.constraints.numeric_range import NumericRangeConstraint

Draw = Callable[[np.random.Generator, int], np.ndarray]

DISTRIBUTIONS: dict[str, Draw] = {
    "normal": lambda rng, n: rng.normal(50.0, 10.0, n),
    "skewed": lambda rng, n: rng.lognormal(3.0, 0.8, n),
    "multimodal": lambda rng, n: np.where(rng.random(n) < 0.6, rng.normal(10.0, 1.0, n), rng.normal(40.0, 2.0, n)),
    "integer": lambda rng, n: rng.poisson(6, n),
    "heavy-tailed": lambda rng, n: rng.standard_t(4, n),
}


def learn(frame: pd.DataFrame, categorical: list[str] | None = None, **options: Any) -> DataConstraintSet:
    return DataConstraintMgr().learn_constraints(frame, list(frame.columns), categorical, False, **options)


def flagged(constraints: DataConstraintSet, frame: pd.DataFrame) -> float:
    return len(constraints.check(frame)) / len(frame)


def codes(report: list[dict[str, Any]]) -> list[list[str]]:
    return [[r["code"] for found in row["violations"] for r in found.values()] for row in report]


@pytest.mark.parametrize("rows", [300, 2000])
def test_clean_rows_are_flagged_at_about_the_false_alarm_rate(rows: int) -> None:
    rng = np.random.default_rng(11)
    reference = pd.DataFrame({name: draw(rng, rows) for name, draw in DISTRIBUTIONS.items()})
    held_out = pd.DataFrame({name: draw(rng, 20_000) for name, draw in DISTRIBUTIONS.items()})
    constraints = learn(reference)
    assert flagged(constraints, reference) <= 0.01
    assert flagged(constraints, held_out) <= 0.02


@pytest.mark.parametrize("name", DISTRIBUTIONS)
def test_each_distribution_alone_stays_within_the_rate_and_catches_a_unit_change(name: str) -> None:
    rng = np.random.default_rng(5)
    draw = DISTRIBUTIONS[name]
    constraints = learn(pd.DataFrame({"x": draw(rng, 500)}))
    held_out = pd.DataFrame({"x": draw(rng, 20_000)})
    assert flagged(constraints, held_out) <= 0.02
    # A unit change: nearly every value moves far out (values near 0 stay, hence not all).
    assert flagged(constraints, held_out * 1000.0) >= 0.9


@pytest.mark.parametrize("seed", [0, 4])
def test_many_right_skewed_measurements_from_few_rows_stay_within_the_rate(seed: int) -> None:
    # Thirty positive measurements spread multiplicatively, learned from 170 rows: each upper end
    # must reach far past the sample's largest value, or together they flag several percent.
    rng = np.random.default_rng(seed)
    spreads = np.linspace(0.3, 0.9, 30)
    reference = pd.DataFrame({f"m{i}": rng.lognormal(0.0, s, 170) for i, s in enumerate(spreads)})
    held_out = pd.DataFrame({f"m{i}": rng.lognormal(0.0, s, 20_000) for i, s in enumerate(spreads)})
    assert flagged(learn(reference), held_out) <= 0.02


def test_a_smaller_false_alarm_rate_widens_the_ranges() -> None:
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"x": rng.normal(0.0, 1.0, 400)})
    ends = []
    for rate in (0.2, 0.01, 0.0001):
        (constraint,) = learn(frame, false_alarm_rate=rate)
        assert isinstance(constraint, NumericRangeConstraint)
        ends.append((constraint.ranges[0].min, constraint.ranges[-1].max))
    assert ends[0][0] >= ends[1][0] > ends[2][0]
    assert ends[0][1] <= ends[1][1] < ends[2][1]
    # Ranges never leave out a training value.
    assert ends[0][0] <= frame["x"].min() and ends[0][1] >= frame["x"].max()


@pytest.mark.parametrize("rate", [0, 1, -0.5, 2])
def test_a_false_alarm_rate_outside_0_to_1_is_refused(rate: float) -> None:
    with pytest.raises(ValueError, match="false_alarm_rate"):
        learn(pd.DataFrame({"x": [1.0, 2.0, 3.0]}), false_alarm_rate=rate)


@pytest.mark.parametrize(
    ("name", "expected_ranges"),
    [("normal", 1), ("skewed", 1), ("multimodal", 2), ("heavy-tailed", 1)],
)
def test_ranges_are_few_and_wide_not_slivers(name: str, expected_ranges: int) -> None:
    rng = np.random.default_rng(17)
    values = DISTRIBUTIONS[name](rng, 400)
    (constraint,) = learn(pd.DataFrame({"x": values}))
    assert isinstance(constraint, NumericRangeConstraint)
    span = constraint.ranges[-1].max - constraint.ranges[0].min
    assert len(constraint.ranges) == expected_ranges
    for low, high in zip(constraint.ranges, constraint.ranges[1:], strict=False):
        assert high.min - low.max >= 0.05 * span
    assert all(r.max - r.min >= 0.05 * span for r in constraint.ranges)
    # Ends read well: at most three significant digits of the span beyond its leading one.
    for r in constraint.ranges:
        for end in (r.min, r.max):
            assert len(f"{end:.12g}".lstrip("-").replace(".", "").strip("0")) <= 5


def test_isolated_training_values_join_a_range_instead_of_being_dropped() -> None:
    values = np.concatenate([np.linspace(0.0, 10.0, 400), [30.0, 31.0]])
    (constraint,) = learn(pd.DataFrame({"x": values}))
    assert isinstance(constraint, NumericRangeConstraint)
    assert len(constraint.ranges) == 1
    assert constraint.check_violations(pd.DataFrame({"x": values}), None) == {}


@pytest.fixture
def two_columns() -> DataConstraintSet:
    frame = pd.DataFrame({"x": np.arange(200) % 50, "y": np.arange(200) % 20})
    return learn(frame, enable_two_col_learner=False)


@pytest.mark.parametrize(
    ("batch", "named"),
    [
        (pd.DataFrame({"x": [1], "z": [1]}), "'y'"),
        (pd.DataFrame({"z": [1]}), "'x', 'y'"),
    ],
)
def test_a_batch_lacking_constrained_columns_is_refused_naming_them(
    two_columns: DataConstraintSet, batch: pd.DataFrame, named: str
) -> None:
    with pytest.raises(ValueError, match=f"The batch lacks the constrained columns {named};"):
        two_columns.check(batch)


def test_lacking_columns_can_be_reported_as_unchecked(two_columns: DataConstraintSet) -> None:
    batch = pd.DataFrame({"x": [1, 900], "extra": ["a", "b"]})
    with pytest.warns(UncheckedColumnsWarning, match="'y'"):
        report = two_columns.check(batch, missing="report")
    assert [row["row"] for row in report] == [1]
    assert two_columns.unchecked_columns == ["y"]
    assert two_columns.lacking_columns(batch) == ["y"]
    # A later complete batch leaves nothing unchecked; extra columns are fine.
    assert two_columns.check(batch.assign(y=[1, 2])) == report
    assert two_columns.unchecked_columns == []


def test_an_unknown_missing_option_is_refused(two_columns: DataConstraintSet) -> None:
    with pytest.raises(ValueError, match="missing"):
        two_columns.check(pd.DataFrame({"x": [1], "y": [1]}), missing="ignore")  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("training_missing", "expected"),
    [(False, [["QRBDD9006E"], ["QRBDD9006E"]]), (True, [])],
)
def test_missing_values_are_reported_when_training_had_none(training_missing: bool, expected: list[list[str]]) -> None:
    rng = np.random.default_rng(2)
    frame = pd.DataFrame({"n": rng.normal(size=300), "c": rng.choice(["a", "b"], 300)})
    if training_missing:
        frame.loc[::10, ["n", "c"]] = None
    constraints = learn(frame, ["c"])
    batch = pd.DataFrame({"n": [0.0, None, 0.0], "c": ["a", "a", None]})
    assert codes(constraints.check(batch)) == expected


@pytest.mark.parametrize(
    ("training", "expected"),
    [
        # Whole numbers stored as floats (counts, months): a fraction in the ranges is unexpected.
        (np.arange(300) % 40 * 1.0, [[], ["QRBDD9006E"], [], ["QRBDD9006E"]]),
        (np.arange(300) % 40 * 1.5, [[], [], [], []]),
    ],
)
def test_fractions_are_reported_where_training_had_whole_numbers_only(
    training: np.ndarray, expected: list[list[str]]
) -> None:
    constraints = learn(pd.DataFrame({"months": training}))
    batch = pd.DataFrame({"months": [3.0, 3.5, 12.0, 20.25]})
    found = {row["row"]: codes([row])[0] for row in constraints.check(batch)}
    assert [found.get(label, []) for label in range(len(batch))] == expected


def test_archives_of_the_earlier_format_still_load_and_check() -> None:
    stored = {
        "constraints": [
            {
                "name": "numeric_range_constraint",
                "id": "1",
                "kind": "single_column",
                "columns": ["age"],
                "content": {"is_integer": True, "ranges": [{"min": 18, "max": 40, "count": 9}]},
            },
            {
                "name": "categorical_distribution_constraint",
                "id": "2",
                "kind": "single_column",
                "columns": ["plan"],
                "content": {"total": 9, "categories": [{"value": "basic", "count": 9, "frequency": 1.0}]},
            },
        ]
    }
    constraints = DataConstraintSet.from_json(json.loads(json.dumps(stored)))
    # Without the newer content, neither missing values nor fractions are reported.
    batch = pd.DataFrame({"age": [20.5, 41, None], "plan": ["basic", "basic", "gold"]})
    assert codes(constraints.check(batch)) == [["QRBDD9003E"], ["QRBDD9002E"]]


def wide_frame(columns: int, rows: int = 2000) -> pd.DataFrame:
    """Categorical columns; every odd column follows the one before it (two of its values per value)."""
    rng = np.random.default_rng(23)
    data: dict[str, np.ndarray] = {}
    for i in range(columns):
        follows = i % 2 == 1
        data[f"c{i}"] = (data[f"c{i - 1}"] + rng.integers(0, 2, rows)) % 6 if follows else rng.integers(0, 6, rows)
    return pd.DataFrame({name: np.char.add("v", values.astype(str)) for name, values in data.items()})


def test_column_pairs_are_capped_keeping_the_most_dependent() -> None:
    frame = wide_frame(12)
    capped = learn(frame, list(frame.columns), max_column_pairs=6)
    pairs = [c.columns for c in capped if len(c.columns) == 2]
    assert sorted(pairs) == sorted([f"c{i}", f"c{i + 1}"] for i in range(0, 12, 2))
    everything = learn(frame, list(frame.columns), max_column_pairs=None)
    assert len([c for c in everything if len(c.columns) == 2]) >= len(pairs)


def test_independent_columns_forbid_no_combination() -> None:
    rng = np.random.default_rng(29)
    frame = pd.DataFrame({"a": rng.choice(list("pqrs"), 3000), "b": rng.choice(list("xyz"), 3000)})
    assert [c.columns for c in learn(frame, ["a", "b"])] == [["a"], ["b"]]


def test_a_wide_frame_gets_at_most_the_cap_of_pairs() -> None:
    frame = wide_frame(40, rows=500)
    learned = learn(frame, list(frame.columns))
    assert len([c for c in learned if len(c.columns) == 2]) <= 100
    assert codes(learned.check(frame)) == []


def heaped(counts: dict[int, int]) -> pd.DataFrame:
    """Whole numbers heaped on a few values, ``counts`` of each."""
    return pd.DataFrame({"x": np.repeat(list(counts), list(counts.values()))})


# A tail rate as small as the one each constraint gets when a frame has many column pairs.
MANY_CHECKS_TAIL_RATE = 2.5e-5


@pytest.mark.parametrize(
    ("training", "next_out"),
    [
        # A count seen only as 1 and 2: its margin is well below one whole number.
        pytest.param({1: 120, 2: 43}, 3, id="count on two values"),
        # Months heaped on multiples of 6, the longest a heap of its own (a cluster of one value).
        pytest.param({6: 28, 12: 57, 18: 38, 24: 45, 30: 12, 36: 19, 48: 15}, 54, id="heap at the top"),
    ],
)
def test_whole_numbers_heaped_at_an_end_admit_the_next_value_out(training: dict[int, int], next_out: int) -> None:
    constraint = NumericRangeConstraint("x", MANY_CHECKS_TAIL_RATE)
    constraint.learn_constraints(heaped(training))
    # An end left at the sample's largest value flags about 1 / (n + 1) of new values, far above
    # the tail rate: the margin must move it out by a whole number at least.
    assert constraint.ranges[-1].max >= next_out
    assert constraint.check_violations(pd.DataFrame({"x": [next_out]}), None) == {}
    assert constraint.check_violations(pd.DataFrame({"x": [next_out * 1000]}), None) != {}
