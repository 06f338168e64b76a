"""The drift detection model's accuracy estimate: its record, interval and reliability, the
reference statistics it keeps, and its warning when the reference rows teach it nothing.
"""

from __future__ import annotations

import dataclasses
import io
import pickle
import tarfile
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from service.core.entity import DriftDetectionModel
from service.core.entity.drift_estimate import AccuracyEstimate, DriftModelWarning
from zemko_trelm_utils.drift.tamsel import DriftTrainer

FEATURES = ["x", "z", "city"]
Score = Callable[[pd.DataFrame], tuple[Any, Any]]


def rows(count: int, seed: int, positive_share: float = 0.5) -> pd.DataFrame:
    """Labelled rows: class 1 lies around x = 1, class 0 around x = -1, with z as noise.

    The classes overlap more on class 1's side (its spread is wider), so a linear client model is
    right on class 0 more often than on class 1.
    """
    rng = np.random.default_rng(seed)
    label = (rng.random(count) < positive_share).astype(int)
    x = np.where(label == 1, rng.normal(1.0, 1.6, count), rng.normal(-1.0, 0.6, count))
    return pd.DataFrame(
        {
            "x": x,
            "z": rng.normal(0.0, 1.0, count),
            "city": rng.choice(["paris", "rome", "oslo"], count),
            "label": label,
        }
    )


@pytest.fixture(scope="module")
def client() -> Score:
    """A client model trained on rows of its own, never on the reference rows."""
    seen = rows(1000, seed=1)
    model = LogisticRegression().fit(seen[["x", "z"]], seen["label"])

    def score(frame: pd.DataFrame) -> tuple[Any, Any]:
        return model.predict_proba(frame[["x", "z"]]), model.predict(frame[["x", "z"]])

    return score


def trained(score: Score, reference: pd.DataFrame, optimise: bool = False) -> DriftDetectionModel:
    model = DriftDetectionModel("label", FEATURES, ["city"])
    model.generate(score, reference.copy(), optimise, None, False, 5000)
    return model


@pytest.fixture(scope="module")
def model(client: Score) -> DriftDetectionModel:
    with warnings.catch_warnings():
        warnings.simplefilter("error", DriftModelWarning)
        return trained(client, rows(2000, seed=2))


def actual_accuracy(score: Score, batch: pd.DataFrame) -> float:
    _, predictions = score(batch)
    return float(np.mean(predictions == batch["label"].to_numpy()))


def estimate(model: DriftDetectionModel, score: Score, batch: pd.DataFrame) -> AccuracyEstimate:
    probabilities, _ = score(batch)
    return model.estimate_accuracy(batch[FEATURES], probabilities)


def test_estimate_of_an_iid_batch_is_close_and_reliable(model: DriftDetectionModel, client: Score) -> None:
    batch = rows(1500, seed=3)
    result = estimate(model, client, batch)
    actual = actual_accuracy(client, batch)
    assert type(result.estimate) is float
    assert 0.0 <= result.lower <= result.estimate <= result.upper <= 1.0
    assert result.interval == (result.lower, result.upper)
    assert result.lower <= actual <= result.upper
    assert abs(result.estimate - actual) < 0.03
    # Wide enough for the batch's own sampling spread, narrow enough to say something.
    assert 0.02 < result.upper - result.lower < 0.2
    assert result.rows == 1500
    # A new extreme now and then, as chance gives.
    assert result.outside_share < 0.01
    assert (result.reliable, result.reason) == (True, None)
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.estimate = 0.5  # type: ignore[misc]


def test_smaller_batches_get_wider_intervals(model: DriftDetectionModel, client: Score) -> None:
    small, large = (estimate(model, client, rows(count, seed=4)) for count in (60, 1500))
    assert small.upper - small.lower > large.upper - large.lower


@pytest.mark.parametrize(
    ("change", "column"),
    [
        pytest.param(lambda b: b.assign(z=b["z"] + 10.0), "z", id="numeric-beyond-range"),
        pytest.param(lambda b: b.assign(city="tokyo"), "city", id="unseen-category"),
    ],
)
def test_batch_outside_the_reference_is_not_reliable(
    model: DriftDetectionModel, client: Score, change: Callable[[pd.DataFrame], pd.DataFrame], column: str
) -> None:
    batch = change(rows(400, seed=5))
    result = estimate(model, client, batch)
    assert result.outside_share == 1.0
    assert result.outside_columns == (column,)
    assert not result.reliable
    assert result.reason is not None
    assert "100.0% of the batch's 400 rows hold values outside what the reference rows covered" in result.reason
    assert f"{column!r} (400)" in result.reason
    # Rows beyond the reference may have any accuracy: the interval says so.
    assert result.lower < 0.01 and result.upper > 0.99


def test_few_rows_outside_by_chance_keep_the_estimate_reliable(model: DriftDetectionModel, client: Score) -> None:
    batch = rows(400, seed=6)
    batch.loc[:3, "z"] = 10.0  # 1% of the rows
    result = estimate(model, client, batch)
    assert 0.01 <= result.outside_share < 0.02
    assert result.reliable


def test_label_shift_is_estimated_from_the_predicted_classes(model: DriftDetectionModel, client: Score) -> None:
    # Class 1, on which the client errs more, makes up 95% of the batch instead of half.
    batch = rows(3000, seed=7, positive_share=0.95)
    actual = actual_accuracy(client, batch)
    reference = model.outcomes.accuracy if model.outcomes else 0.0
    result = estimate(model, client, batch)
    assert actual < reference - 0.03
    assert abs(result.estimate - actual) < abs(reference - actual) / 2
    assert result.lower <= actual <= result.upper


def test_class_priors_stay_for_a_subpopulation_within_the_reference(model: DriftDetectionModel, client: Score) -> None:
    # Rows with x between 0 and 2 hold more of class 1 than the reference rows, but not as the two
    # classes' rows mixed anew (each class's x is cut to that interval): reweighting the reference
    # rows to solved priors would describe other rows than the batch's.
    batch = rows(4000, seed=12).query("0.0 < x < 2.0").reset_index(drop=True)
    probabilities, _ = client(batch)
    assert model.outcomes is not None
    ratios = model.outcomes.prior_ratios(probabilities)
    assert ratios is not None and ratios.max() > 1.5
    inputs = batch[FEATURES]
    assert np.array_equal(model.outcomes.class_weights(probabilities, inputs), np.ones(2))
    result = model.estimate_accuracy(inputs, probabilities)
    assert result.estimate == model.outcomes.estimate(probabilities, label_shift=False)[0]
    assert result.lower <= actual_accuracy(client, batch) <= result.upper


def test_class_priors_stay_for_a_batch_outside_the_reference(model: DriftDetectionModel, client: Score) -> None:
    # Moved far along x, the batch's predicted classes all turn to 1: not a change of priors, which
    # its values outside the reference rows show. Solving for priors there would say every row is
    # of class 1; the estimate keeps the reference priors instead.
    batch = rows(1000, seed=10).assign(x=lambda b: b["x"] + 6.0)
    probabilities, _ = client(batch)
    result = model.estimate_accuracy(batch[FEATURES], probabilities)
    assert model.outcomes is not None
    ratios = model.outcomes.prior_ratios(probabilities)
    assert ratios is not None and ratios.max() > 1.5  # what the correction would do
    assert result.estimate == model.outcomes.estimate(probabilities, label_shift=False)[0]
    assert not result.reliable


def test_estimate_is_the_calibrated_mean_and_the_thresholded_share_only_widens(
    model: DriftDetectionModel, client: Score
) -> None:
    # Moved along x within the reference range, the batch's confidence leaves the reference's, so
    # the thresholded share and the calibrated mean part; the estimate stays the calibrated mean.
    batch = rows(1000, seed=11).assign(x=lambda b: b["x"].clip(-1.0, 1.0) * 0.5)
    probabilities, _ = client(batch)
    assert model.outcomes is not None
    estimated, per_row, gap = model.outcomes.estimate(np.asarray(probabilities), label_shift=False)
    assert estimated == pytest.approx(float(per_row.mean()))
    assert gap > 0.01
    result = model.estimate_accuracy(batch[FEATURES], probabilities)
    assert result.lower <= result.estimate <= result.upper


def test_estimate_survives_pickling(model: DriftDetectionModel, client: Score) -> None:
    batch = rows(200, seed=8)
    restored = pickle.loads(pickle.dumps(model))
    assert estimate(restored, client, batch) == estimate(model, client, batch)


def test_model_pickled_before_reference_statistics_fails_clearly(model: DriftDetectionModel, client: Score) -> None:
    old = pickle.loads(pickle.dumps(model))
    for name in ("coverage", "outcomes", "untrusted", "holdout_rows"):
        del old.__dict__[name]
    restored = pickle.loads(pickle.dumps(old))
    batch = rows(50, seed=9)
    probabilities, _ = client(batch)
    assert restored.predict_accuracy(batch[FEATURES], probabilities) == model.predict_accuracy(
        batch[FEATURES], probabilities
    )
    with pytest.raises(RuntimeError, match="trained by an earlier version and holds no reference statistics"):
        restored.estimate_accuracy(batch[FEATURES], probabilities)


@pytest.mark.parametrize(
    ("batch", "error", "message"),
    [
        (rows(0, seed=0), ValueError, "Cannot estimate the accuracy on a batch without rows."),
    ],
)
def test_estimate_refuses_an_empty_batch(
    model: DriftDetectionModel, batch: pd.DataFrame, error: type[Exception], message: str
) -> None:
    with pytest.raises(error, match=message):
        model.estimate_accuracy(batch[FEATURES], np.zeros((0, 2)))


def test_estimate_before_generate_is_refused() -> None:
    with pytest.raises(RuntimeError, match="has not been generated"):
        DriftDetectionModel("label", FEATURES).estimate_accuracy(rows(5, seed=0)[FEATURES], np.full((5, 2), 0.5))


def knows_the_labels(frame: pd.DataFrame) -> tuple[Any, Any]:
    """A client model on its own training rows: right on every one, and sure of it."""
    label = LABELS.loc[frame.index].to_numpy()
    return np.column_stack([1.0 - label, label]).astype(float), label


LABELS = rows(400, seed=10)["label"]


def test_client_right_on_every_reference_row_warns_and_still_trains() -> None:
    reference = rows(400, seed=10)
    with pytest.warns(DriftModelWarning) as caught:
        model = trained(knows_the_labels, reference, optimise=True)
    message = str(caught[0].message)
    assert len(caught) == 1
    assert "The client model is right on 400 of the 400 labelled rows" in message
    assert "labelled rows the client model never saw in its own training" in message
    assert issubclass(DriftModelWarning, UserWarning)
    # Trained as the trainer expects, but every estimate says it cannot be trusted.
    assert (model.base_client_accuracy, model.base_predicted_accuracy) == (1.0, 1.0)
    result = model.estimate_accuracy(reference[FEATURES], knows_the_labels(reference)[0])
    assert (result.reliable, result.reason) == (False, message)


def test_trainer_completes_on_rows_the_client_trained_on() -> None:
    reference = rows(400, seed=10)
    options = {
        "problem_type": "binary",
        "label_column": "label",
        "feature_columns": FEATURES,
        "categorical_columns": ["city"],
        "model_drift": {"score": knows_the_labels},
    }
    trainer = DriftTrainer(reference, options)
    with pytest.warns(DriftModelWarning, match="right on 400 of the 400"):
        archive = trainer.run(progress_bar=False)
    assert archive is not None
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as opened:
        assert "drift_detection_model.pkl" in opened.getnames()
