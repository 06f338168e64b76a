"""Per-column drift of a batch against the reference rows' summaries: which changes drift, which do
not (chance in small batches, trivial shifts in large ones), what the categories show, and the
summaries' JSON form.
"""

from __future__ import annotations

import json
import math
from collections.abc import Callable

import numpy as np
import pandas as pd
import pytest

from service.core.entity.feature_drift import (
    KEPT_POINTS,
    MISSING,
    NEW,
    PSI_MAJOR,
    ColumnDrift,
    ReferenceSummaries,
    population_stability_index,
)

RNG = np.random.default_rng(4)
REFERENCE_ROWS = 2_000
CITIES = ["paris", "lyon", "nice", "lille"]
CITY_SHARES = [0.4, 0.3, 0.2, 0.1]


def draw(rows: int, rng: np.random.Generator) -> pd.DataFrame:
    return pd.DataFrame(
        {
            "amount": rng.lognormal(7.0, 0.5, rows).round(2),
            "score": rng.normal(0.0, 1.0, rows),
            "city": rng.choice(CITIES, rows, p=CITY_SHARES),
        }
    )


REFERENCE = draw(REFERENCE_ROWS, RNG)
SUMMARIES = ReferenceSummaries.learn(REFERENCE, ["amount", "score", "city"], ["city"])


def drifts(batch: pd.DataFrame) -> dict[str, ColumnDrift]:
    return {d.column: d for d in SUMMARIES.compare(batch)}


def fresh(rows: int = 400, seed: int = 9) -> pd.DataFrame:
    return draw(rows, np.random.default_rng(seed))


Change = Callable[[pd.DataFrame], pd.DataFrame]

# (what changed, the change, the column that drifts); the other columns must stay.
CHANGES: list[tuple[str, Change, str]] = [
    ("amount scaled by 1.5", lambda b: b.assign(amount=b["amount"] * 1.5), "amount"),
    ("amount in cents", lambda b: b.assign(amount=b["amount"] * 100), "amount"),
    ("score offset by one deviation", lambda b: b.assign(score=b["score"] + 1.0), "score"),
    ("score spread twice as wide", lambda b: b.assign(score=b["score"] * 2.0), "score"),
    ("a third of the scores missing", lambda b: b.assign(score=b["score"].where(np.arange(len(b)) % 3 != 0)), "score"),
    ("only one city", lambda b: b.assign(city="paris"), "city"),
    ("the commonest city dropped", lambda b: b.assign(city=b["city"].where(b["city"] != "paris", None)), "city"),
    (
        "a new city in half the rows",
        lambda b: b.assign(city=np.where(np.arange(len(b)) % 2 == 0, "metz", b["city"])),
        "city",
    ),
]


@pytest.mark.parametrize(("change", "column"), [(c, col) for _, c, col in CHANGES], ids=[n for n, _, _ in CHANGES])
def test_a_change_drifts_its_column_alone(change: Change, column: str) -> None:
    found = drifts(change(fresh()))
    assert found[column].drifted, found[column]
    assert found[column].level == "major"
    assert [c for c, d in found.items() if d.drifted] == [column]


@pytest.mark.parametrize("seed", range(10))
def test_clean_batches_do_not_drift(seed: int) -> None:
    # Small batches: the PSI's chance level is highest there, the test keeps it from counting.
    found = drifts(fresh(rows=150, seed=seed))
    assert not any(d.drifted for d in found.values()), {c: (d.psi, d.p_value) for c, d in found.items()}


def test_a_trivial_shift_of_a_large_batch_is_significant_but_not_drift() -> None:
    rng = np.random.default_rng(2)
    summaries = ReferenceSummaries.learn(pd.DataFrame({"score": rng.normal(0.0, 1.0, 100_000)}), ["score"])
    (found,) = summaries.compare(pd.DataFrame({"score": rng.normal(0.05, 1.0, 200_000)}))
    assert found.p_value < 1e-6
    assert found.psi < 0.01
    assert (found.drifted, found.level) == (False, "stable")


@pytest.mark.parametrize(
    ("reference", "batch", "psi"),
    [
        # Same shares: 0 whatever the counts.
        ([100, 100], [10, 10], 0.0),
        # Shares 0.5/0.5 against 0.9/0.1, each count with half a row added: 900.5/1001 and 100.5/1001.
        ([500, 500], [900, 100], sum((b - 0.5) * math.log(b / 0.5) for b in (900.5 / 1001, 100.5 / 1001))),
        # An empty bin stays finite: 0 rows in the reference, 100 in the batch.
        (
            [1000, 0],
            [900, 100],
            sum((b - r) * math.log(b / r) for r, b in ((1000.5 / 1001, 900.5 / 1001), (0.5 / 1001, 100.5 / 1001))),
        ),
    ],
)
def test_population_stability_index(reference: list[int], batch: list[int], psi: float) -> None:
    assert population_stability_index(np.array(reference, float), np.array(batch, float)) == pytest.approx(psi)


def test_categories_missing_new_and_changed() -> None:
    batch = fresh()
    batch["city"] = np.where(batch["city"] == "lille", "metz", batch["city"])
    batch.loc[batch.index[:40], "city"] = None
    found = drifts(batch)["city"]
    assert found.missing_categories == ["lille"]
    assert found.new_categories == {"metz": int((batch["city"] == "metz").sum())}
    assert found.bins == [*CITIES, NEW, MISSING]
    assert set(found.changed_categories) >= {"lille", NEW, MISSING}
    assert sum(found.batch_shares) == pytest.approx(1.0)


def test_numeric_statistics() -> None:
    batch = fresh()
    batch["score"] += 1.0
    found = drifts(batch)["score"]
    assert found.test == "Kolmogorov-Smirnov"
    assert found.ks_statistic == pytest.approx(0.38, abs=0.06)
    # Moved by one reference deviation.
    assert found.wasserstein == pytest.approx(1.0, abs=0.15)
    assert 0.0 < found.outside_share < 0.1
    assert found.drifted and found.psi > PSI_MAJOR


def test_prediction_and_label_are_compared_when_given() -> None:
    labels = pd.Series(RNG.choice(["yes", "no"], REFERENCE_ROWS))
    frame = REFERENCE.assign(label=labels)
    summaries = ReferenceSummaries.learn(frame, ["amount"], label_column="label", predictions=labels.to_numpy())
    batch = fresh(300).assign(label="yes")
    compared = summaries.compare(batch, predictions=np.full(300, "yes"), labels=batch["label"])
    assert [(d.column, d.role, d.drifted) for d in compared] == [
        ("amount", "feature", False),
        ("prediction", "prediction", True),
        ("label", "label", True),
    ]
    # Without predictions or labels only the features are compared.
    assert [d.column for d in summaries.compare(batch)] == ["amount"]


def test_summaries_round_trip_through_json() -> None:
    stored = json.loads(json.dumps(SUMMARIES.to_json()))
    loaded = ReferenceSummaries.from_json(stored)
    assert loaded.to_json() == SUMMARIES.to_json()
    assert len(loaded.columns[0].points) == KEPT_POINTS
    batch = fresh()
    assert [d.to_json() for d in loaded.compare(batch)] == [d.to_json() for d in SUMMARIES.compare(batch)]


def test_a_column_without_values_compares_without_failing() -> None:
    frame = pd.DataFrame({"empty": [np.nan] * 50, "x": range(50)})
    summaries = ReferenceSummaries.learn(frame, ["empty", "x"])
    found = summaries.compare(pd.DataFrame({"empty": [1.0, 2.0] * 10, "x": range(20)}))
    assert [d.column for d in found] == ["empty", "x"]
    assert json.dumps([d.to_json() for d in found], allow_nan=False)
