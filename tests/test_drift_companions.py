"""Tests for constraint learning and checking, and the drift detection model and its archive."""

from __future__ import annotations

import json
import pickle
import tarfile
from typing import Any

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from service.core.constraints.constraint_set import DataConstraintSet
from service.core.constraints.manager import DataConstraintMgr
from service.core.entity import DriftDetectionModel

FEATURES = ["age", "income", "city", "plan", "customer"]
# A row that respects every constraint learned from the training frame below.
TYPICAL = {
    "age": 30,
    "income": 20.0,
    "city": "paris",
    "plan": "basic",
    "customer": "c-0",
}


@pytest.fixture(scope="module")
def training() -> pd.DataFrame:
    """Ages 18-69, incomes in clusters 10-30 and 80-100, Oslo customers only on the basic plan."""
    rng = np.random.default_rng(7)
    n = 1500
    frame = pd.DataFrame(
        {
            "age": rng.integers(18, 70, n),
            "income": np.where(rng.random(n) < 0.5, rng.uniform(10, 30, n), rng.uniform(80, 100, n)),
            "city": rng.choice(["paris", "rome", "oslo"], n),
            "plan": rng.choice(["basic", "gold"], n),
            "customer": [f"c-{i}" for i in range(n)],
        }
    )
    frame.loc[frame["city"] == "oslo", "plan"] = "basic"
    frame["label"] = np.where((frame["age"] > 40) ^ (frame["city"] == "rome"), "yes", "no")
    return frame


@pytest.fixture(scope="module")
def constraints(training: pd.DataFrame) -> DataConstraintSet:
    return learn(training)


def learn(frame: pd.DataFrame, **options: Any) -> DataConstraintSet:
    settings = {
        "enable_two_col_learner": True,
        "categorical_unique_threshold": 0.8,
        "debug": False,
        "user_overrides": [],
    } | options
    return DataConstraintMgr().learn_constraints(frame, FEATURES, ["city"], False, **settings)


def payload(**changes: Any) -> pd.DataFrame:
    return pd.DataFrame([TYPICAL | changes])


def reported(violations: list[dict[str, Any]]) -> list[tuple[str, str]]:
    """(code, message) of every violation record, in order."""
    return [(r["code"], r["message"]) for row in violations for v in row["violations"] for r in v.values()]


def test_learned_constraints_hold_on_the_training_rows(training: pd.DataFrame, constraints: DataConstraintSet) -> None:
    assert constraints and json.dumps(constraints.to_json())
    assert constraints.check(training) == []
    assert constraints.check(payload()) == []


@pytest.mark.parametrize(
    ("changes", "code", "message"),
    [
        (
            {"age": 200},
            "QRBDD9003E",
            "The age feature values are typically between the range of [18, 69].",
        ),
        (
            {"city": "tokyo"},
            "QRBDD9002E",
            "The city feature value falls outside of the training data distribution.",
        ),
        (
            {"city": "oslo", "plan": "gold"},
            "QRBDD9001E",
            "The values of the city and plan features rarely occur together.",
        ),
        (
            {"age": 200},
            "QRBDD9004E",
            "For the city feature the value of age feature falls outside of the training data distribution.",
        ),
        (
            {"income": 55.0},
            "QRBDD9005E",
            "For the city feature the value of the income feature is outside of its typical value ranges.",
        ),
    ],
)
def test_violations_are_reported_with_code_and_message(
    constraints: DataConstraintSet, changes: dict[str, Any], code: str, message: str
) -> None:
    violations = constraints.check(payload(**changes))
    assert [row["row"] for row in violations] == [0]
    assert (code, message) in reported(violations)


def test_out_of_range_value_names_the_learned_clusters(
    constraints: DataConstraintSet,
) -> None:
    (code, message), *_ = reported(constraints.check(payload(income=55.0)))
    assert code == "QRBDD9003E"
    assert message.startswith("The income feature values are typically between the range of [10.")
    assert "], [80." in message


def test_json_round_trip_keeps_the_checks(constraints: DataConstraintSet) -> None:
    loaded = DataConstraintSet.from_json(json.loads(json.dumps(constraints.to_json())))
    unusual = pd.concat(
        [payload(age=200), payload(city="tokyo"), payload(city="oslo", plan="gold")],
        ignore_index=True,
    )
    assert loaded.to_json() == constraints.to_json()
    assert loaded.check(unusual) == constraints.check(unusual) != []


@pytest.mark.parametrize(
    ("options", "column", "names"),
    [
        ({}, "customer", []),  # identifier-like: every value distinct
        (
            {"categorical_unique_threshold": 1.0},
            "customer",
            ["categorical_distribution_constraint"],
        ),
        (
            {"user_overrides": [{"features": ["city"], "learn_distribution_constraint": False}]},
            "city",
            ["categorical_cooccurrence_constraint"] + ["numeric_categorical_range_constraint"] * 2,
        ),
        (
            {
                "user_overrides": [{"features": ["age"], "constraint_type": "categorical"}],
                "enable_two_col_learner": False,
            },
            "age",
            ["categorical_distribution_constraint"],
        ),
        (
            {"enable_two_col_learner": False},
            "plan",
            ["categorical_distribution_constraint"],
        ),
    ],
)
def test_options_decide_which_constraints_are_learned(
    training: pd.DataFrame, options: dict[str, Any], column: str, names: list[str]
) -> None:
    learned = learn(training, **options)
    assert [c.name.value for c in learned if c.columns[0] == column] == names


def test_malformed_user_override_is_refused(training: pd.DataFrame) -> None:
    with pytest.raises(ValueError, match="constraint_type"):
        learn(training, user_overrides=[{"features": ["age"], "constraint_type": "text"}])


@pytest.fixture(scope="module")
def drift_model(
    training: pd.DataFrame,
) -> tuple[DriftDetectionModel, list[dict[str, Any]]]:
    features = ["age", "income"]
    client = LogisticRegression().fit(training[features], training["label"])
    events: list[dict[str, Any]] = []
    model = DriftDetectionModel("label", ["age", "income", "city", "plan"], ["city"])
    model.generate(
        lambda df: (client.predict_proba(df[features]), client.predict(df[features])),
        training.copy(),
        True,
        events.append,
        False,
        500,
    )
    return model, events


def test_drift_model_learns_accuracies(
    drift_model: tuple[DriftDetectionModel, list[dict[str, Any]]],
) -> None:
    model, events = drift_model
    for accuracy in (model.base_client_accuracy, model.base_predicted_accuracy):
        assert type(accuracy) is float and 0.0 <= accuracy <= 1.0
    assert abs(model.base_client_accuracy - model.base_predicted_accuracy) < 0.1
    assert [e["stage"] for e in events] == ["scoring"] * 3 + ["training", "done"]


def test_drift_model_pickles_and_predicts(
    training: pd.DataFrame,
    drift_model: tuple[DriftDetectionModel, list[dict[str, Any]]],
) -> None:
    model, _ = drift_model
    restored = pickle.loads(pickle.dumps(model))
    new = training.head(50)
    probabilities = np.tile([0.5, 0.5], (len(new), 1))
    assert restored.predict_accuracy(new, probabilities) == model.predict_accuracy(new, probabilities)
    assert 0.0 <= restored.predict_accuracy(new, probabilities) <= 1.0


@pytest.mark.parametrize(
    ("with_model", "with_constraints", "properties", "members", "stored_properties"),
    [
        (
            True,
            True,
            {"drift_model_version": "x"},
            [
                "drift_detection_model.pkl",
                "ddm_properties.json",
                "data_drift_constraints.json",
            ],
            {"drift_model_version": "x"},
        ),
        (False, True, None, ["ddm_properties.json", "data_drift_constraints.json"], {}),
        (
            True,
            False,
            "form B",
            ["drift_detection_model.pkl", "ddm_properties.json"],
            {},
        ),
        (
            True,
            True,
            "form B",
            [
                "drift_detection_model.pkl",
                "ddm_properties.json",
                "data_drift_constraints.json",
            ],
            {},
        ),
    ],
)
def test_model_archive_members(
    tmp_path: Any,
    drift_model: tuple[DriftDetectionModel, list[dict[str, Any]]],
    constraints: DataConstraintSet,
    with_model: bool,
    with_constraints: bool,
    properties: Any,
    members: list[str],
    stored_properties: dict[str, Any],
) -> None:
    model = drift_model[0] if with_model else None
    constraints_json = constraints.to_json() if with_constraints else None
    if properties == "form B":
        DriftDetectionModel.create_model_tar(model, constraints_json, str(tmp_path), "ddm.tar.gz")
    else:
        DriftDetectionModel.create_model_tar(model, constraints_json, properties, str(tmp_path), "ddm.tar.gz")
    with tarfile.open(tmp_path / "ddm.tar.gz", "r:gz") as archive:
        assert archive.getnames() == members
        content = {name: archive.extractfile(name).read() for name in members}
    assert content["ddm_properties.json"] == json.dumps(stored_properties, indent=4).encode("utf8")
    if with_constraints:
        assert json.loads(content["data_drift_constraints.json"]) == constraints_json
    if with_model:
        assert pickle.loads(content["drift_detection_model.pkl"]).base_client_accuracy == model.base_client_accuracy
