"""Tests for constraint learning and checking, and the drift detection model and its archive."""

from __future__ import annotations

import copy
import json
import pickle
import tarfile
from typing import Any

import numpy as np
import pandas as pd
import pytest
import sklearn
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
    # The ends of float clusters are rounded outwards to three digits of the span.
    assert message == "The income feature values are typically between the range of [10, 30], [80, 100]."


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
    # Three scored batches; the search's fits (one per candidate) and the final fit each report,
    # after a "training" start at 0.
    assert [e["stage"] for e in events] == ["scoring"] * 3 + ["training"] * 4 + ["done"]
    assert [(e["completed"], e["total"]) for e in events if e["stage"] == "training"] == [(n, 3) for n in range(4)]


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


VERSION = {"drift_model_version": f"scikit-learn-{sklearn.__version__}"}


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
        # Properties without the version (none, or a dropped model's) gain it after what they hold.
        (False, True, None, ["ddm_properties.json", "data_drift_constraints.json"], VERSION),
        (
            False,
            True,
            {"model_drift_enabled": "false", "message": "m"},
            ["ddm_properties.json", "data_drift_constraints.json"],
            {"model_drift_enabled": "false", "message": "m"} | VERSION,
        ),
        (
            True,
            False,
            "form B",
            ["drift_detection_model.pkl", "ddm_properties.json"],
            VERSION,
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
            VERSION,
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
    given = copy.deepcopy(properties)
    if properties == "form B":
        DriftDetectionModel.create_model_tar(model, constraints_json, str(tmp_path), "ddm.tar.gz")
    else:
        DriftDetectionModel.create_model_tar(model, constraints_json, properties, str(tmp_path), "ddm.tar.gz")
    assert properties == given  # the caller's dict is not changed
    with tarfile.open(tmp_path / "ddm.tar.gz", "r:gz") as archive:
        assert archive.getnames() == members
        content = {name: archive.extractfile(name).read() for name in members}
    assert content["ddm_properties.json"] == json.dumps(stored_properties, indent=4).encode("utf8")
    if with_constraints:
        assert json.loads(content["data_drift_constraints.json"]) == constraints_json
    if with_model:
        assert pickle.loads(content["drift_detection_model.pkl"]).base_client_accuracy == model.base_client_accuracy


# ---- error paths ------------------------------------------------------------------------

OVERRIDE_KEYS = "['constraint_type', 'features', 'learn_distribution_constraint', 'learn_two_column_constraints']"


@pytest.mark.parametrize(
    ("overrides", "message"),
    [
        (["age"], f"A user override needs 'features' and only the keys {OVERRIDE_KEYS}: 'age'"),
        (
            [{"features": ["age"], "type": "numeric"}],
            f"A user override needs 'features' and only the keys {OVERRIDE_KEYS}: "
            "{'features': ['age'], 'type': 'numeric'}",
        ),
        (
            [{"constraint_type": "numeric"}],
            f"A user override needs 'features' and only the keys {OVERRIDE_KEYS}: {{'constraint_type': 'numeric'}}",
        ),
        ([{"features": "age"}], "User override features must list feature columns: 'age'"),
        ([{"features": ("age",)}], "User override features must list feature columns: ('age',)"),
        ([{"features": ["age", "label"]}], "User override features must list feature columns: ['age', 'label']"),
        (
            [{"features": ["age"], "constraint_type": "Numeric"}],
            "constraint_type must be 'categorical' or 'numeric', got 'Numeric'",
        ),
        # A later malformed entry fails the call even after a valid one.
        ([{"features": ["age"]}, {"features": ["zip"]}], "User override features must list feature columns: ['zip']"),
    ],
)
def test_malformed_user_overrides_are_refused_with_the_entry(
    training: pd.DataFrame, overrides: list[Any], message: str
) -> None:
    with pytest.raises(ValueError) as raised:
        learn(training, user_overrides=overrides)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("stored", "message"),
    [
        ({"constraints": [{"name": "range_constraint"}]}, "Unknown constraint name: 'range_constraint'"),
        ({"constraints": [{"columns": ["age"]}]}, "Unknown constraint name: None"),
    ],
)
def test_from_json_refuses_an_unknown_constraint(
    constraints: DataConstraintSet, stored: dict[str, Any], message: str
) -> None:
    known = constraints.to_json()["constraints"][:1]
    with pytest.raises(ValueError) as raised:
        DataConstraintSet.from_json({"constraints": known + stored["constraints"]})
    assert str(raised.value) == message


def test_from_json_of_no_constraints_is_an_empty_set() -> None:
    assert not DataConstraintSet.from_json({})
    assert not DataConstraintSet.from_json({"constraints": []})


def score_half(batch: pd.DataFrame) -> tuple[Any, Any]:
    return np.full((len(batch), 2), 0.5), np.full(len(batch), "yes")


def score_short_predictions(batch: pd.DataFrame) -> tuple[Any, Any]:
    return np.full((len(batch), 2), 0.5), np.full(len(batch) - 1, "yes")


def score_flat_probabilities(batch: pd.DataFrame) -> tuple[Any, Any]:
    return np.full(len(batch), 0.5), np.full(len(batch), "yes")


def score_short_probabilities(batch: pd.DataFrame) -> tuple[Any, Any]:
    return np.full((len(batch) - 1, 2), 0.5), np.full(len(batch), "yes")


@pytest.mark.parametrize(
    ("batch_size", "score", "labelled", "message"),
    [
        (0, score_half, True, "batch_size must be a positive integer, got 0"),
        (-4, score_half, True, "batch_size must be a positive integer, got -4"),
        (2.5, score_half, True, "batch_size must be a positive integer, got 2.5"),
        ("10", score_half, True, "batch_size must be a positive integer, got '10'"),
        (None, score_half, True, "batch_size must be a positive integer, got None"),
        (True, score_half, True, "batch_size must be a positive integer, got True"),
        (np.int64(0), score_half, True, "batch_size must be a positive integer, got np.int64(0)"),
        (np.float64(16.0), score_half, True, "batch_size must be a positive integer, got np.float64(16.0)"),
        (5000, score_half, False, "The training data has no labelled rows to learn from."),
        (5000, score_short_predictions, True, "score returned 9 predictions for 10 rows"),
        # Checked against each batch, not the whole frame.
        (6, score_short_predictions, True, "score returned 5 predictions for 6 rows"),
        (5000, score_flat_probabilities, True, "Expected probabilities of shape (10, classes), got (10,)"),
        (5000, score_short_probabilities, True, "Expected probabilities of shape (10, classes), got (9, 2)"),
    ],
)
def test_generate_refuses_bad_input(
    training: pd.DataFrame, batch_size: Any, score: Any, labelled: bool, message: str
) -> None:
    frame = training.head(10).copy()
    if not labelled:
        frame["label"] = None
    model = DriftDetectionModel("label", ["age", "city"], ["city"])
    with pytest.raises(ValueError) as raised:
        model.generate(score, frame, False, None, False, batch_size)
    assert str(raised.value) == message
    assert model.estimator is None


@pytest.mark.parametrize(
    ("probabilities", "message"),
    [
        (np.full((5, 3), 1 / 3), "Expected 2 class probabilities per row, got 3"),
        (np.full((4, 2), 0.5), "Expected probabilities of shape (5, classes), got (4, 2)"),
        (np.full(5, 0.5), "Expected probabilities of shape (5, classes), got (5,)"),
        ([[0.5, 0.5]] * 6, "Expected probabilities of shape (5, classes), got (6, 2)"),
    ],
)
def test_prediction_refuses_probabilities_of_another_shape(
    training: pd.DataFrame,
    drift_model: tuple[DriftDetectionModel, list[dict[str, Any]]],
    probabilities: Any,
    message: str,
) -> None:
    model, _ = drift_model
    for predict in (model.predict_correct_probability, model.predict_accuracy):
        with pytest.raises(ValueError) as raised:
            predict(training.head(5), probabilities)
        assert str(raised.value) == message


@pytest.mark.parametrize("operation", ["predict_correct_probability", "predict_accuracy"])
def test_prediction_before_generate_is_refused(training: pd.DataFrame, operation: str) -> None:
    model = DriftDetectionModel("label", ["age"])
    with pytest.raises(RuntimeError, match=r"^The drift detection model has not been generated\.$"):
        getattr(model, operation)(training.head(5), np.full((5, 2), 0.5))


@pytest.mark.parametrize(
    ("location", "given"),
    [
        ((), 2),
        (("ddm.tar.gz",), 3),
        (({}, ".", "ddm.tar.gz", "extra"), 6),
    ],
)
def test_create_model_tar_refuses_other_argument_counts(location: tuple[Any, ...], given: int) -> None:
    with pytest.raises(TypeError) as raised:
        DriftDetectionModel.create_model_tar(None, None, *location)
    assert str(raised.value) == f"create_model_tar() takes 4 or 5 arguments but {given} were given"


@pytest.mark.parametrize(
    ("call", "column"),
    [
        (lambda frame: learn(frame.drop(columns="plan")), "plan"),
        (
            lambda frame: DriftDetectionModel("churned", ["age"]).generate(score_half, frame, False, None, False, 100),
            "churned",
        ),
        (
            lambda frame: DriftDetectionModel("label", ["age", "zip"]).generate(
                score_half, frame, False, None, False, 100
            ),
            "zip",
        ),
    ],
    ids=["manager-feature", "model-label", "model-feature"],
)
def test_missing_columns_are_not_skipped(training: pd.DataFrame, call: Any, column: str) -> None:
    with pytest.raises(KeyError, match=column):
        call(training.head(20))
