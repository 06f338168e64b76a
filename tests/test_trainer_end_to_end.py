"""DriftTrainer end to end: the real drift detection model and constraint manager on a small
scored frame, the archive written to disk and read back, and the archived constraints checking
new rows.
"""

from __future__ import annotations

import copy
import io
import json
import pathlib
import pickle
import tarfile
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
import pytest
import sklearn

from service.core.constraints.constraint_set import DataConstraintSet
from service.core.entity import DriftDetectionModel
from service.core.entity.drift_estimate import DriftModelWarning
from zemko_trelm_utils.drift.tamsel import DriftTrainer

FEATURES = ["age", "income", "city", "plan"]
CATEGORICAL = ["city", "plan"]
ARCHIVE = "churn-drift.tar.gz"
MODEL_MEMBER = "drift_detection_model.pkl"
PROPERTIES_MEMBER = "ddm_properties.json"
CONSTRAINTS_MEMBER = "data_drift_constraints.json"
VERSION = f"scikit-learn-{sklearn.__version__}"
QUALITY_MESSAGE = (
    "The trained drift detection model did not meet quality standards . Drop in accuracy cannot be detected."
)
# A row unlike any training row that still lies within every learned range and combination.
TYPICAL = {"age": 45, "income": 95.5, "city": "rome", "plan": "basic"}


def scored_frame() -> pd.DataFrame:
    """48 customers with the client model's prediction and probability of "yes" beside the label.

    Ages 20-67; incomes in two clusters, 10-30 and 80-100; Oslo customers only on the basic plan,
    which has 32 rows (enough for ranges of its own), gold 16; the prediction is wrong on every
    fourth row. "spend" is the label of a regression problem.
    """
    i = np.arange(48)
    frame = pd.DataFrame(
        {
            "age": 20 + i,
            "income": np.where(i % 2 == 0, 10.0, 80.0) + (i // 2) * 20 / 23,
            "city": np.array(["paris", "rome", "oslo"])[i % 3],
            "plan": np.where(i % 3 == 2, "basic", np.array(["basic", "gold"])[(i // 3) % 2]),
        }
    )
    frame["label"] = np.where(frame["age"] > 40, "yes", "no")
    flipped = np.where(frame["label"] == "yes", "no", "yes")
    frame["prediction"] = np.where(i % 4 == 0, flipped, frame["label"])
    frame["probability"] = np.where(frame["prediction"] == "yes", 0.8, 0.2)
    frame["spend"] = frame["income"] * 3
    return frame


def client_scores(frame: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
    """The client's (class probabilities, predictions) stored for the rows of ``frame``."""
    yes = frame["probability"].to_numpy()
    return np.column_stack([1 - yes, yes]), frame["prediction"].to_numpy()


def drift_options(problem_type: str, **model_drift: Any) -> dict[str, Any]:
    """Options for ``scored_frame``: scored from the stored columns, three batches of 16 rows."""
    training = scored_frame()

    def score(batch: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
        return client_scores(training.loc[batch.index])

    return {
        "problem_type": problem_type,
        "label_column": "spend" if problem_type == "regression" else "label",
        "feature_columns": list(FEATURES),
        "categorical_columns": list(CATEGORICAL),
        "model_drift": {"score": score, "batch_size": 16} | model_drift,
    }


def persisted_run(folder: pathlib.Path, options: dict[str, Any]) -> DriftTrainer:
    """A trainer after ``run`` wrote its archive as ``folder / ARCHIVE``."""
    trainer = DriftTrainer(scored_frame(), options)
    assert trainer.run(persist_archive=True, path_prefix=str(folder), file_name=ARCHIVE, progress_bar=False) is None
    return trainer


def members(archive: tarfile.TarFile) -> dict[str, bytes]:
    """Every member's content by name, in archive order."""
    contents = {}
    for info in archive.getmembers():
        handle = archive.extractfile(info)
        assert handle is not None, info.name
        contents[info.name] = handle.read()
    return contents


def read_file(path: pathlib.Path) -> dict[str, bytes]:
    with tarfile.open(path, mode="r:gz") as archive:
        return members(archive)


def read_bytes(archive: bytes) -> dict[str, bytes]:
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as opened:
        return members(opened)


@dataclass(frozen=True)
class Scenario:
    problem_type: str
    model_drift: dict[str, Any]
    keeps_model: bool
    # The trainer's drift model properties after run, before any get_archive.
    properties: list[str]


SCENARIOS = {
    "binary": Scenario("binary", {}, True, []),
    "binary-model-dropped": Scenario(
        # No model passes a negative threshold: the archive carries the constraints and the
        # dropped model's accuracies. Without the parameter search, as the model is dropped anyway.
        "binary",
        {"ddm_quality_check_threshold": -1.0, "optimise": False},
        False,
        ["model_drift_enabled", "base_model_accuracy", "base_predicted_accuracy", "message"],
    ),
    "regression-constraints-only": Scenario("regression", {}, False, []),
}


@dataclass(frozen=True)
class Run:
    trainer: DriftTrainer
    folder: pathlib.Path
    warnings: list[str]
    # The drift model's own warnings (DriftModelWarning), apart from the trainer's.
    drift_model_warnings: list[str]
    properties: dict[str, Any] | None


@pytest.fixture(scope="module")
def run(tmp_path_factory: pytest.TempPathFactory) -> Callable[[str], Run]:
    """The persisted run of a scenario, trained once per module (training takes seconds)."""
    done: dict[str, Run] = {}

    def scenario_run(name: str) -> Run:
        if name not in done:
            scenario = SCENARIOS[name]
            folder = tmp_path_factory.mktemp(name)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                trainer = persisted_run(folder, drift_options(scenario.problem_type, **scenario.model_drift))
            ours = [str(w.message) for w in caught if issubclass(w.category, DriftModelWarning)]
            others = [str(w.message) for w in caught if not issubclass(w.category, DriftModelWarning)]
            done[name] = Run(trainer, folder, others, ours, copy.deepcopy(trainer.ddm_properties))
        return done[name]

    return scenario_run


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_run_persists_the_archive_where_configured(run: Callable[[str], Run], name: str) -> None:
    scenario, done = SCENARIOS[name], run(name)
    # Only a dropped model warns; a regression trainer trains none.
    assert done.warnings == ([QUALITY_MESSAGE] if scenario.properties else [])
    # The client errs on every fourth row, which no feature explains: the drift model learns nothing
    # beyond the base rate and says so.
    expected = ["no better than its base rate"] if scenario.problem_type == "binary" else []
    assert [m for m in expected for w in done.drift_model_warnings if m in w] == expected
    assert len(done.drift_model_warnings) == len(expected)
    assert [p.name for p in done.folder.iterdir()] == [ARCHIVE]
    stored = read_file(done.folder / ARCHIVE)
    model_member = [MODEL_MEMBER] if scenario.keeps_model else []
    assert list(stored) == [*model_member, PROPERTIES_MEMBER, CONSTRAINTS_MEMBER]
    assert (done.trainer.drift_detection_model is not None) is scenario.keeps_model

    # Persisting hands over the trainer's properties as they are (none unless the model was
    # dropped), with the drift model version added as the in-memory archive adds it.
    properties = json.loads(stored[PROPERTIES_MEMBER])
    assert list(properties) == [*scenario.properties, "drift_model_version"]
    assert properties == (done.properties or {}) | {"drift_model_version": VERSION}
    if scenario.properties:
        assert properties["model_drift_enabled"] == "false"
        assert properties["message"] == QUALITY_MESSAGE
        assert all(0.0 <= properties[k] <= 1.0 for k in ("base_model_accuracy", "base_predicted_accuracy"))

    constraints = done.trainer.constraints
    assert constraints is not None
    learned = constraints.to_json()
    stored_constraints = json.loads(stored[CONSTRAINTS_MEMBER])
    assert stored_constraints == learned
    assert DataConstraintSet.from_json(stored_constraints).to_json() == learned
    assert {c["columns"][0] for c in learned["constraints"]} == set(FEATURES)

    # The in-memory archive of the same trainer: the same members and properties.
    in_memory = done.trainer.get_archive()
    assert in_memory is not None
    again = read_bytes(in_memory)
    assert list(again) == list(stored)
    assert again[PROPERTIES_MEMBER] == stored[PROPERTIES_MEMBER]
    assert again[CONSTRAINTS_MEMBER] == stored[CONSTRAINTS_MEMBER]


def test_archived_drift_model_loads_and_predicts(run: Callable[[str], Run]) -> None:
    done = run("binary")
    model = done.trainer.drift_detection_model
    assert model is not None
    loaded = pickle.loads(read_file(done.folder / ARCHIVE)[MODEL_MEMBER])
    assert isinstance(loaded, DriftDetectionModel)
    assert (loaded.base_client_accuracy, loaded.base_predicted_accuracy) == (
        model.base_client_accuracy,
        model.base_predicted_accuracy,
    )
    # The client is right on three rows in four; the drift model's estimate must be close.
    assert loaded.base_client_accuracy == 0.75
    assert loaded.base_predicted_accuracy is not None
    assert abs(loaded.base_client_accuracy - loaded.base_predicted_accuracy) <= 0.3
    new = scored_frame().iloc[::5]
    probabilities, _ = client_scores(new)
    estimate = loaded.predict_accuracy(new[FEATURES], probabilities)
    assert estimate == model.predict_accuracy(new[FEATURES], probabilities)
    assert 0.0 <= estimate <= 1.0


@pytest.fixture(scope="module")
def archived_constraints(run: Callable[[str], Run]) -> DataConstraintSet:
    """The constraints read back from the archive of the binary run."""
    stored = read_file(run("binary").folder / ARCHIVE)
    return DataConstraintSet.from_json(json.loads(stored[CONSTRAINTS_MEMBER]))


def reported(violations: list[dict[str, Any]]) -> list[tuple[str, str]]:
    """(code, message) of every violation record, in order."""
    return [(r["code"], r["message"]) for row in violations for v in row["violations"] for r in v.values()]


def test_archived_constraints_accept_the_training_rows(archived_constraints: DataConstraintSet) -> None:
    assert archived_constraints.check(scored_frame()) == []


@pytest.mark.parametrize(
    ("changes", "expected"),
    [
        pytest.param({}, [], id="within-every-range"),
        pytest.param({"age": 20, "income": 10.0}, [], id="range-ends-included"),
        pytest.param({"plan": "gold", "income": 29.5}, [], id="gold-has-too-few-rows-for-own-ranges"),
        # 48 rows are a small sample: the learned ranges reach well beyond the ages and incomes seen.
        pytest.param(
            {"age": 200},
            [
                ("QRBDD9003E", "The age feature values are typically between the range of [0, 87]."),
                (
                    "QRBDD9004E",
                    "For the plan feature the value of age feature falls outside of the training data distribution.",
                ),
            ],
            id="age-beyond-range",
        ),
        pytest.param(
            {"income": 55.0},
            [
                (
                    "QRBDD9003E",
                    "The income feature values are typically between the range of [0, 41.5], [68.5, 111.5].",
                ),
                (
                    "QRBDD9005E",
                    "For the plan feature the value of the income feature is outside of its typical value ranges.",
                ),
            ],
            id="income-between-clusters",
        ),
        pytest.param(
            # Beyond the incomes seen on the basic plan, but within the margin 32 rows leave.
            {"income": 29.5},
            [],
            id="income-within-the-basic-plan-margin",
        ),
        pytest.param(
            {"city": "tokyo"},
            [("QRBDD9002E", "The city feature value falls outside of the training data distribution.")],
            id="unseen-city",
        ),
        pytest.param(
            # Never seen, but 48 rows would miss it by chance too often (about 5 expected).
            {"city": "oslo", "plan": "gold"},
            [],
            id="unseen-combination-too-rare-to-forbid",
        ),
    ],
)
def test_archived_constraints_check_new_rows(
    archived_constraints: DataConstraintSet, changes: dict[str, Any], expected: list[tuple[str, str]]
) -> None:
    violations = archived_constraints.check(pd.DataFrame([TYPICAL | changes], index=[7]))
    assert reported(violations) == expected
    assert [row["row"] for row in violations] == ([7] if expected else [])


def test_run_with_drift_disabled_writes_nothing(tmp_path: pathlib.Path) -> None:
    trainer = persisted_run(tmp_path, drift_options("binary") | {"enable_drift": False})
    assert list(tmp_path.iterdir()) == []
    assert not hasattr(trainer, "constraints")
