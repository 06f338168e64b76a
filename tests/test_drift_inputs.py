"""Training data through DriftTrainer.run: data that cannot be learned from is refused before any
scoring or learning, with the column and the problem named; data that can is learned from.
"""

from __future__ import annotations

import json
import re
import warnings
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import manager
from service.core.constraints.manager import DataConstraintMgr
from zemko_trelm_utils.drift.tamsel import DriftTrainer

FEATURES = ["age", "income", "city", "plan"]
INT64 = np.iinfo(np.int64)


def customers(rows: int = 48) -> pd.DataFrame:
    """Customers with a label and the client's stored prediction, right on three rows in four."""
    i = np.arange(rows)
    frame = pd.DataFrame(
        {
            "age": 20 + i,
            "income": np.where(i % 2 == 0, 10.0, 80.0) + i * 0.4,
            "city": np.array(["paris", "rome", "oslo"])[i % 3],
            "plan": np.array(["basic", "gold"])[i // 3 % 2],
        }
    )
    frame["label"] = np.where(frame["age"] > 40, "yes", "no")
    frame["prediction"] = np.where(i % 4 == 0, np.where(frame["label"] == "yes", "no", "yes"), frame["label"])
    frame["spend"] = frame["income"] * 3
    return frame


@dataclass
class Client:
    """The user's model: the stored predictions of ``frame``, with the batches it was asked to score."""

    frame: pd.DataFrame
    batches: list[int] = field(default_factory=list)

    def __call__(self, batch: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
        self.batches.append(len(batch))
        predictions = self.frame.loc[batch.index, "prediction"].to_numpy()
        yes = np.where(predictions == "yes", 0.8, 0.2)
        return np.column_stack([1 - yes, yes]), predictions


def options(problem_type: str, client: Client, **changes: Any) -> dict[str, Any]:
    model_drift = {"score": client, "batch_size": 16, "optimise": False} | changes.pop("model_drift", {})
    return {
        "problem_type": problem_type,
        "label_column": "spend" if problem_type == "regression" else "label",
        "feature_columns": list(FEATURES),
        "categorical_columns": ["city", "plan"],
        "model_drift": model_drift,
    } | changes


def renamed(frame: pd.DataFrame, name: Callable[[str], Any]) -> pd.DataFrame:
    return frame.set_axis([name(c) for c in frame.columns], axis=1)


def with_column(frame: pd.DataFrame, column: str, values: Any) -> pd.DataFrame:
    return frame.assign(**{column: values})


def with_value(column: str, value: Any) -> Callable[[pd.DataFrame], pd.DataFrame]:
    def change(frame: pd.DataFrame) -> pd.DataFrame:
        frame = frame.copy()
        frame.loc[3, column] = value
        return frame

    return change


JOINED = pd.Timestamp("2024-01-01") + pd.to_timedelta(np.arange(48) % 3, unit="D")
TUPLE_FEATURES = [(c, "x") for c in FEATURES]


@dataclass(frozen=True)
class Bad:
    frame: Callable[[pd.DataFrame], pd.DataFrame]
    message: str  # the start of the message, naming the column and the problem
    changes: dict[str, Any] = field(default_factory=dict)
    problem_types: tuple[str, ...] = ("binary", "regression")


BAD = {
    "inf": Bad(with_value("income", np.inf), "The feature column 'income' holds infinite values (1 found); "),
    "minus-inf": Bad(with_value("income", -np.inf), "The feature column 'income' holds infinite values (1 found); "),
    "inf-in-a-nullable-column": Bad(
        lambda f: with_value("income", np.inf)(f.astype({"income": "Float64"})),
        "The feature column 'income' holds infinite values (1 found); ",
    ),
    "duplicate-feature": Bad(
        lambda f: pd.concat([f, f[["age"]]], axis=1), "The feature column 'age' occurs 2 times in the training data; "
    ),
    "duplicate-label": Bad(
        lambda f: pd.concat([f, f[["label"]]], axis=1),
        "The label column 'label' occurs 2 times in the training data; ",
        problem_types=("binary",),
    ),
    "bytes-categories": Bad(
        lambda f: with_column(f, "city", f["city"].str.encode("ascii")),
        "The feature column 'city' holds bytes values such as b'paris'; categorical values must be str, int, float "
        "or bool",
    ),
    # Every category of a categorical column is written out, the unused ones too.
    "unused-bytes-category": Bad(
        lambda f: with_column(f, "plan", pd.Categorical(f["plan"], categories=["basic", "gold", b"trial"])),
        "The feature column 'plan' holds bytes values such as b'trial'; ",
    ),
    "dates": Bad(
        lambda f: with_column(f, "joined", JOINED),
        "The feature column 'joined' has the type datetime64[",
        {"feature_columns": [*FEATURES, "joined"]},
    ),
    "tuple-label-name": Bad(
        lambda f: renamed(f, lambda c: (c, "x")),
        "The label column ('label', 'x') has a name of type tuple; column names must be str or int.",
        {"feature_columns": TUPLE_FEATURES, "categorical_columns": TUPLE_FEATURES[2:], "label_column": ("label", "x")},
        problem_types=("binary",),
    ),
    "tuple-feature-names": Bad(
        lambda f: renamed(f, lambda c: c if c == "spend" else (c, "x")),
        "The feature column ('age', 'x') has a name of type tuple; column names must be str or int.",
        {"feature_columns": TUPLE_FEATURES, "categorical_columns": TUPLE_FEATURES[2:]},
        problem_types=("regression",),
    ),
    "numpy-int-names": Bad(
        lambda f: renamed(f, lambda c: np.int64(FEATURES.index(c)) if c in FEATURES else c),
        "The feature column np.int64(0) has a name of type int64; ",
        {"feature_columns": [np.int64(i) for i in range(4)], "categorical_columns": [np.int64(2), np.int64(3)]},
    ),
    "one-row": Bad(
        lambda f: f.head(1),
        "The training data has 1 row with a value in the label column 'label'; the drift detection model needs at "
        "least 2",
        problem_types=("binary",),
    ),
    "one-labelled-row": Bad(
        lambda f: with_column(f, "label", [None] * 47 + ["yes"]),
        "The training data has 1 row with a value in the label column 'label'; ",
        problem_types=("binary",),
    ),
    "bool-batch-size": Bad(
        lambda f: f,
        "batch_size must be a positive integer, got True",
        {"model_drift": {"batch_size": True}},
        problem_types=("binary",),
    ),
}


@pytest.mark.parametrize(
    ("name", "problem_type"),
    [pytest.param(name, p, id=f"{name}-{p}") for name, bad in BAD.items() for p in bad.problem_types],
)
def test_bad_training_data_is_refused_before_any_work(
    monkeypatch: pytest.MonkeyPatch, name: str, problem_type: str
) -> None:
    bad = BAD[name]
    learned: list[Any] = []
    monkeypatch.setattr(manager, "_learn", lambda constraint, *_: learned.append(constraint))
    frame = bad.frame(customers())
    client = Client(frame)
    trainer = DriftTrainer(frame, options(problem_type, client, **bad.changes))
    with pytest.raises(ValueError, match=f"^{re.escape(bad.message)}"):
        trainer.run(progress_bar=False)
    # Nothing scored, trained or learned.
    assert client.batches == []
    assert learned == []
    assert trainer.constraints is None
    model = trainer.drift_detection_model
    assert model is None or model.estimator is None


def nullable(frame: pd.DataFrame) -> pd.DataFrame:
    frame = frame.astype({"age": "Int64", "income": "Float64"})
    frame.loc[[3, 7], ["age", "income"]] = pd.NA
    return frame


def two_right_two_wrong(frame: pd.DataFrame) -> pd.DataFrame:
    return frame.iloc[[0, 1, 4, 5]]


ACCEPTED: dict[str, tuple[Callable[[pd.DataFrame], pd.DataFrame], dict[str, Any], list[int]]] = {
    "numpy-int64-batch-size": (lambda f: f, {"model_drift": {"batch_size": np.int64(20)}}, [20, 20, 8]),
    "numpy-uint8-batch-size": (lambda f: f, {"model_drift": {"batch_size": np.uint8(30)}}, [30, 18]),
    "int-column-names": (
        lambda f: renamed(f, lambda c: FEATURES.index(c) if c in FEATURES else c),
        {"feature_columns": [0, 1, 2, 3], "categorical_columns": [2, 3]},
        [16, 16, 16],
    ),
    "missing-values-in-nullable-columns": (nullable, {}, [16, 16, 16]),
    "two-labelled-rows": (lambda f: f.head(2), {}, [2]),
    # The smallest frame whose right and wrong rows could be split in proportion, were the hold-out not a single row.
    "two-right-two-wrong": (two_right_two_wrong, {}, [4]),
    "unused-duplicate-column": (lambda f: pd.concat([f, f[["spend"]]], axis=1), {}, [16, 16, 16]),
    "nan-beside-finite-numbers": (with_value("income", np.nan), {}, [16, 16, 16]),
}


@pytest.mark.parametrize(("frame", "changes", "batches"), list(ACCEPTED.values()), ids=list(ACCEPTED))
def test_data_that_can_be_learned_from_is_accepted(
    frame: Callable[[pd.DataFrame], pd.DataFrame], changes: dict[str, Any], batches: list[int]
) -> None:
    data = frame(customers())
    client = Client(data)
    trainer = DriftTrainer(data, options("binary", client, **changes))
    with warnings.catch_warnings():
        # Tiny frames can fail the quality check; the model was trained all the same.
        warnings.simplefilter("ignore", UserWarning)
        archive = trainer.run(progress_bar=False)
    assert archive is not None
    assert client.batches == batches
    assert trainer.constraints is not None
    assert trainer.ddm_properties is not None or trainer.drift_detection_model.estimator is not None


def test_one_row_is_enough_for_constraints_alone() -> None:
    data = customers().head(1)
    trainer = DriftTrainer(data, options("regression", Client(data)))
    assert trainer.run(progress_bar=False) is not None
    assert trainer.constraints is not None
    assert [c.columns for c in trainer.constraints] == [["age"], ["income"]]


@pytest.mark.parametrize(
    ("values", "ranges", "outside"),
    [
        # Integers so close to the end of int64 that all of them round to one float.
        pytest.param(INT64.max - np.arange(200), [[INT64.max - 199, INT64.max]], [INT64.max - 200], id="int64-max"),
        pytest.param(INT64.min + np.arange(200), [[INT64.min, INT64.min + 199]], [INT64.min + 200], id="int64-min"),
        pytest.param(
            np.uint64(2**64 - 1) - np.arange(200, dtype=np.uint64),
            [[2**64 - 200, 2**64 - 1]],
            [2**64 - 201],
            id="uint64-max",
        ),
        # A span wider than int64 itself.
        pytest.param(
            np.concatenate([INT64.min + np.arange(100), INT64.max - np.arange(100)]),
            [[INT64.min, INT64.min + 99], [INT64.max - 99, INT64.max]],
            [INT64.min + 100, INT64.max - 100, 0],
            id="int64-both-ends",
        ),
    ],
)
def test_integers_near_the_ends_of_their_type_are_binned_and_checked_exactly(
    values: np.ndarray, ranges: list[list[int]], outside: list[int]
) -> None:
    training = pd.DataFrame({"count": values})
    learned = DataConstraintMgr().learn_constraints(training, ["count"], None, False)
    stored = json.loads(json.dumps(learned.to_json()))["constraints"]
    assert [[r["min"], r["max"]] for r in stored[0]["content"]["ranges"]] == ranges
    assert learned.check(training) == []
    payload = pd.DataFrame({"count": np.array(outside, dtype=values.dtype)})
    assert [row["row"] for row in learned.check(payload)] == list(range(len(outside)))


def test_values_near_the_end_of_int64_train_the_drift_model() -> None:
    # More distinct values than the learner starts point ranges from, so they are binned.
    data = with_column(customers(60), "age", INT64.max - np.arange(60))
    client = Client(data)
    trainer = DriftTrainer(data, options("binary", client))
    assert trainer.run(progress_bar=False) is not None
    assert client.batches == [16, 16, 16, 12]
