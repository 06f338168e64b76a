"""The column-wise constraint check against a plain row-by-row reading of the stored constraints,
on generated batches: same rows, same violations, in the same order.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.constraint_set import DataConstraintSet
from service.core.constraints.manager import DataConstraintMgr
from service.core.constraints.maviel import DataConstraint
from service.core.constraints.numeric_range import NumericRangeConstraint
from service.core.constraints.range_learning import ranges_text

CATEGORICAL = ["city", "plan", "channel"]
NUMERIC = ["age", "amount", "visits"]


def training(rows: int, seed: int) -> pd.DataFrame:
    """Rows where the columns depend on each other, so every kind of constraint is learned."""
    rng = np.random.default_rng(seed)
    city = rng.choice(["paris", "rome", "oslo", "lima"], rows, p=[0.4, 0.3, 0.2, 0.1])
    plan = np.where(city == "oslo", "basic", rng.choice(["basic", "plus", "pro"], rows))
    channel = np.where(plan == "pro", "web", rng.choice(["web", "shop"], rows))
    age = np.where(city == "lima", rng.integers(18, 30, rows), rng.integers(25, 80, rows))
    amount = np.where(
        plan == "pro", rng.normal(900.0, 50.0, rows), np.where(rng.random(rows) < 0.5, rng.normal(50, 5, rows), 300.0)
    )
    visits = rng.poisson(4, rows)
    return pd.DataFrame(
        {"city": city, "plan": plan, "channel": channel, "age": age, "amount": amount.round(2), "visits": visits}
    )


@pytest.fixture(scope="module")
def constraints() -> DataConstraintSet:
    learned = DataConstraintMgr().learn_constraints(training(3000, seed=1), NUMERIC + CATEGORICAL, CATEGORICAL, False)
    names = {c.name.value for c in learned}
    assert names == {
        "numeric_range_constraint",
        "categorical_distribution_constraint",
        "categorical_cooccurrence_constraint",
        "numeric_categorical_range_constraint",
    }, names
    return learned


def batch(rows: int, seed: int, dirt: float) -> pd.DataFrame:
    """Clean rows with a share ``dirt`` of values replaced by what the checks must judge: numbers
    far out or between ranges, fractions in whole-number columns, unseen categories and
    combinations, missing values, and text in a numeric column.
    """
    rng = np.random.default_rng(seed)
    frame = training(rows, seed).astype(object)
    wild: dict[str, list[Any]] = {
        "city": ["tokyo", None, np.nan, "rome"],
        "plan": ["gold", None, "pro"],
        "channel": ["fax", None, "shop"],
        "age": [-5, 200, 40.5, None, "old", 10**18],
        "amount": [150.0, 5000.0, -1.0, None, float("nan"), "n/a", 120],
        "visits": [2.5, 99, None, -3],
    }
    for column, values in wild.items():
        hit = rng.random(rows) < dirt
        frame.loc[hit, column] = pd.Series(
            rng.choice(np.array(values, dtype=object), int(hit.sum())), index=frame.index[hit]
        )
    return frame


def number(value: Any) -> float:
    converted = pd.to_numeric(pd.Series([value], dtype=object), errors="coerce").iloc[0]
    return float(converted)


def missing(value: Any) -> bool:
    return bool(pd.isna(value))


def reference_violations(constraint: DataConstraint, row: dict[Any, Any]) -> list[tuple[str, list[Any]]]:
    """(code, parameters) of one row under one stored constraint, read row by row."""
    content, columns = constraint.content, list(constraint.columns)
    found: list[tuple[str, list[Any]]] = []
    judged = not any(missing(row[c]) for c in columns)
    name = constraint.name.value
    if name == "numeric_range_constraint":
        (column,) = columns
        ranges = content["ranges"]
        if judged:
            x = number(row[column])
            inside = any(r["min"] <= x <= r["max"] for r in ranges)
            if not inside:
                assert isinstance(constraint, NumericRangeConstraint)
                found.append(("QRBDD9003E", [column, ranges_text(constraint.ranges)]))
            elif content.get("whole") and (math.isnan(x) or x % 1 != 0):
                found.append(("QRBDD9006E", [column]))
    elif name == "categorical_distribution_constraint":
        (column,) = columns
        if judged and row[column] not in {c["value"] for c in content["categories"]}:
            found.append(("QRBDD9002E", [column]))
    elif name == "categorical_cooccurrence_constraint":
        first, second = columns
        allowed = {tuple(pair) for pair in content["combinations"]}
        if (
            judged
            and row[first] in {a for a, _ in allowed}
            and row[second] in {b for _, b in allowed}
            and (row[first], row[second]) not in allowed
        ):
            found.append(("QRBDD9001E", columns))
    elif name == "numeric_categorical_range_constraint":
        categorical, numeric = columns
        for entry in content["categories"] if judged else []:
            if row[categorical] == entry["value"]:
                x, ranges = number(row[numeric]), entry["ranges"]
                if not ranges[0]["min"] <= x <= ranges[-1]["max"]:
                    found.append(("QRBDD9004E", columns))
                elif not any(r["min"] <= x <= r["max"] for r in ranges):
                    found.append(("QRBDD9005E", columns))
    single = name in ("numeric_range_constraint", "categorical_distribution_constraint")
    if single and content.get("missing") == 0 and missing(row[columns[0]]):
        found.append(("QRBDD9006E", [columns[0]]))
    return found


def reference_check(constraints: DataConstraintSet, frame: pd.DataFrame) -> list[dict[str, Any]]:
    report = []
    for label, row in zip(frame.index, frame.to_dict("records"), strict=True):
        violations = [
            constraint.get_violation_info(code, parameters)
            for constraint in constraints
            for code, parameters in reference_violations(constraint, row)
        ]
        if violations:
            report.append({"row": label, "violations": violations})
    return report


@pytest.mark.parametrize("dirt", [0.0, 0.01, 0.1, 0.5])
@pytest.mark.parametrize("seed", [3, 4])
def test_column_wise_check_matches_the_row_by_row_reading(
    constraints: DataConstraintSet, dirt: float, seed: int
) -> None:
    frame = batch(2000, seed, dirt)
    assert constraints.check(frame) == reference_check(constraints, frame)


@pytest.mark.parametrize(
    "index",
    [
        pytest.param(lambda n: pd.RangeIndex(100, 100 + 3 * n, 3), id="stepped"),
        pytest.param(lambda n: pd.Index([f"r{i}" for i in range(n)]), id="text"),
        pytest.param(lambda n: pd.Index(np.arange(n)[::-1]), id="descending"),
        pytest.param(lambda n: pd.Index([i // 2 for i in range(n)]), id="duplicated"),
    ],
)
def test_rows_are_reported_by_their_labels_in_batch_order(constraints: DataConstraintSet, index: Any) -> None:
    frame = batch(400, seed=5, dirt=0.1)
    frame.index = index(len(frame))
    found = constraints.check(frame)
    assert [r["row"] for r in found] == [label for label in frame.index if label in {r["row"] for r in found}]
    if frame.index.is_unique:
        assert found == reference_check(constraints, frame)


def test_typed_columns_check_as_their_object_form(constraints: DataConstraintSet) -> None:
    # The same values held as categories, pandas text or plain objects give the same report.
    frame = batch(1000, seed=6, dirt=0.05)
    typed = frame.copy()
    for column in CATEGORICAL:
        typed[column] = typed[column].astype("category")
    clean = training(1000, seed=7)
    as_text = clean.astype(dict.fromkeys(CATEGORICAL, "string"))
    assert constraints.check(typed) == constraints.check(frame)
    assert constraints.check(as_text) == constraints.check(clean)


def test_only_violating_rows_build_records(constraints: DataConstraintSet, monkeypatch: pytest.MonkeyPatch) -> None:
    frame = batch(5000, seed=8, dirt=0.0)
    frame.loc[[10, 4000], "age"] = 500
    built: list[str] = []
    for constraint in constraints:
        original = constraint.get_violation_info

        def counting(code: str, parameters: list[Any], original: Any = original) -> dict[str, Any]:
            built.append(code)
            return dict(original(code, parameters))

        monkeypatch.setattr(constraint, "get_violation_info", counting)
    found = constraints.check(frame)
    rows = [r["row"] for r in found]
    assert {10, 4000} <= set(rows) and len(rows) < 50  # the two, and the odd false alarm
    assert len(built) == sum(len(r["violations"]) for r in found)
