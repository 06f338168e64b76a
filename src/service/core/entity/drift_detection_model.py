"""DriftDetectionModel: learns where a client model's predictions tend to be wrong."""

from __future__ import annotations

import itertools
import math
import operator
import os
import warnings
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import pandas as pd
import sklearn
from sklearn.compose import ColumnTransformer
from sklearn.dummy import DummyClassifier
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.metrics import brier_score_loss, log_loss
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OrdinalEncoder
from tqdm.auto import tqdm

from service.core.constraints.training_data import check_training_data
from service.core.entity.drift_archive import write_drift_archive
from service.core.entity.drift_estimate import (
    AccuracyEstimate,
    DriftModelWarning,
    ReferenceCoverage,
    ReferenceOutcomes,
    interval,
    outside_beyond_chance,
    reliability,
)

# score(features) -> (class probabilities, shape (rows, classes); predictions, shape (rows,))
ScoreFunction = Callable[[pd.DataFrame], tuple[Any, Any]]
# callback({"stage": "scoring" | "training" | "done", "completed": int, "total": int})
ProgressCallback = Callable[[dict[str, Any]], None]

HOLDOUT_SHARE = 0.25
# One row to learn from and one to test on.
MIN_LABELLED_ROWS = 2
# The parameter search (successive halving): every candidate is fitted, with early stopping, on a
# sample of the training rows and compared on rows it did not see; the better half goes on to a
# sample twice as large, until one is left, which is fitted on all training rows. A tree-growing
# step costs nearly the same on a sample as on all rows, so candidates are few and the learning
# rate is left to early stopping.
SEARCH_GRID: dict[str, list[Any]] = {
    "max_leaf_nodes": [15, 31],
}
SEARCH_ROWS = 4000
# Each outcome (right, wrong) needs this many rows for the search to compare candidates on it.
SEARCH_MIN_OUTCOME = 3
# Fewer rows than this of either outcome and the drift model cannot learn where the client errs.
MIN_OUTCOME_ROWS = 10
# From this many training rows on, boosting stops early (see ``_pipeline``).
EARLY_STOPPING_ROWS = 200
PROBABILITY_PREFIX = "__client_probability_"
VERSION_PROPERTY = "drift_model_version"


class DriftDetectionModel:
    """Predicts whether the client model is right on a row from its features and the client's
    class probabilities; the mean of that prediction estimates the client's accuracy on new
    data, so a drop below ``base_predicted_accuracy`` signals drift. Pickles without the client.

    The rows it is trained on (the reference rows) must be labelled rows the client model never
    saw in its own training: on its training rows the client is right far more often than on new
    data, and the drift model learns nothing about where it goes wrong.
    """

    def __init__(
        self,
        label_column: str,
        feature_columns: Sequence[str],
        categorical_columns: Sequence[str] | None = None,
    ) -> None:
        self.label_column = label_column
        self.feature_columns = list(feature_columns)
        self.categorical_columns = list(categorical_columns or [])
        self.encoded_columns: list[str] = []
        self.probability_count: int | None = None
        self.parameters: dict[str, Any] = {}
        self.estimator: Pipeline | None = None
        self.base_client_accuracy: float | None = None
        self.base_predicted_accuracy: float | None = None
        self.holdout_rows = 0
        self.coverage: ReferenceCoverage | None = None
        self.outcomes: ReferenceOutcomes | None = None
        # Why estimates of this model cannot be trusted whatever the batch (None: they can).
        self.untrusted: str | None = None

    def __setstate__(self, state: dict[str, Any]) -> None:
        # A model pickled before the reference statistics existed loads without them: it still
        # predicts, and ``estimate_accuracy`` says it needs training again.
        self.__dict__.update({"holdout_rows": 0, "coverage": None, "outcomes": None, "untrusted": None} | state)

    def generate(
        self,
        score: ScoreFunction,
        training_df: pd.DataFrame,
        optimise: bool = True,
        callback: ProgressCallback | None = None,
        progress_bar: bool = True,
        batch_size: int = 5000,
    ) -> None:
        """Score ``training_df`` with ``score`` in batches of ``batch_size`` rows, learn on 75% of
        the labelled rows and set both base accuracies on the other 25%. ``score`` takes a frame of
        the feature columns and returns (class probabilities (rows, classes), predictions (rows,)).
        ``optimise`` adds a parameter search (successive halving on samples); ``callback``
        receives {"stage", "completed", "total"} per scored batch, per fit of the search and the
        final fit (stage "training"), then stage "done". The data is checked first
        (``check_training_data``): bad data fails before any scoring.

        The rows must be labelled rows the client model never saw in training. When the client is
        right (or wrong) on nearly all of them, or the drift model learns nothing beyond the
        client's base rate, the model is still trained but a ``DriftModelWarning`` says so.
        """
        batch_size = _batch_size(batch_size)
        check_training_data(training_df, self.feature_columns, self.label_column)
        frame = training_df.dropna(subset=[self.label_column])
        if frame.empty:
            raise ValueError("The training data has no labelled rows to learn from.")
        if len(frame) < MIN_LABELLED_ROWS:
            raise ValueError(
                f"The training data has {len(frame)} row with a value in the label column {self.label_column!r}; "
                f"the drift detection model needs at least {MIN_LABELLED_ROWS}: one to learn from, one to test on."
            )
        self.encoded_columns = [
            c
            for c in self.feature_columns
            if c in self.categorical_columns or not pd.api.types.is_numeric_dtype(frame[c].dtype)
        ]
        probabilities, predictions = self._score(score, frame, callback, progress_bar, batch_size)
        self.probability_count = probabilities.shape[1]
        labels = frame[self.label_column].to_numpy()
        correct = predictions == labels
        inputs = self._inputs(frame, probabilities)
        numeric = [str(c) for c in self.feature_columns if c not in self.encoded_columns]
        self.coverage = ReferenceCoverage.learn(inputs, numeric, [str(c) for c in self.encoded_columns])
        self.outcomes = ReferenceOutcomes.learn(
            probabilities, labels, correct, inputs, numeric, [str(c) for c in self.encoded_columns]
        )
        self.untrusted = _too_few_outcomes(correct)
        # A stratified split needs each outcome at least twice and room for both in each part.
        holdout = math.ceil(HOLDOUT_SHARE * len(correct))
        both_split = min(holdout, len(correct) - holdout) >= 2
        stratify = correct if both_split and min(correct.sum(), (~correct).sum()) >= 2 else None
        train_x, test_x, train_y, test_y = train_test_split(
            inputs, correct, test_size=HOLDOUT_SHARE, random_state=0, stratify=stratify
        )
        self.estimator = estimator = self._fit(train_x, train_y, optimise, callback, progress_bar)
        self.holdout_rows = len(test_y)
        self.base_client_accuracy = float(np.mean(test_y))
        predicted = _probability_correct(estimator, test_x)
        self.base_predicted_accuracy = float(np.mean(predicted))
        if self.untrusted is None:
            self.untrusted = _no_skill(train_y, test_y, predicted)
        if self.untrusted is not None:
            warnings.warn(self.untrusted, DriftModelWarning, stacklevel=2)
        _notify(callback, "done", 1, 1)

    def predict_correct_probability(self, frame: pd.DataFrame, probabilities: Any) -> np.ndarray:
        """Per row of ``frame``, the probability that the client's prediction is right, given
        the client's class probabilities for those rows. ``RuntimeError`` before ``generate``.
        """
        if self.estimator is None:
            raise RuntimeError("The drift detection model has not been generated.")
        return _probability_correct(self.estimator, self._inputs(frame, _as_probabilities(probabilities, len(frame))))

    def predict_accuracy(self, frame: pd.DataFrame, probabilities: Any) -> float:
        """The client's expected accuracy on ``frame``: mean ``predict_correct_probability``."""
        return float(np.mean(self.predict_correct_probability(frame, probabilities)))

    def estimate_accuracy(self, frame: pd.DataFrame, probabilities: Any) -> AccuracyEstimate:
        """The client's accuracy on the batch ``frame`` (with the client's class probabilities for
        its rows) as an ``AccuracyEstimate``: the estimate, an approximate 95% interval, the share
        of rows outside what the reference rows covered, and whether it can be trusted.

        ``RuntimeError`` before ``generate`` or for a model trained by a version without
        reference statistics; ``ValueError`` for an empty batch or probabilities of another shape.
        """
        if self.estimator is None:
            raise RuntimeError("The drift detection model has not been generated.")
        if self.coverage is None or self.outcomes is None:
            raise RuntimeError(
                "This drift detection model was trained by an earlier version and holds no reference "
                "statistics; train it again to estimate accuracy with an interval (predict_accuracy still works)."
            )
        if len(frame) == 0:
            raise ValueError("Cannot estimate the accuracy on a batch without rows.")
        array = _as_probabilities(probabilities, len(frame))
        inputs = self._inputs(frame, array)
        outside, per_column = self.coverage.outside(inputs)
        share = float(outside.mean())
        expected = self.coverage.expected_outside_share
        # Class priors are re-estimated only for a batch that stays within the reference coverage.
        label_shift = not outside_beyond_chance(len(frame), share, expected)
        estimate, per_row, disagreement = self.outcomes.estimate(array, label_shift=label_shift, inputs=inputs)
        lower, upper = interval(
            estimate, per_row, disagreement / 2.0, len(self.outcomes.correct), self.outcomes.accuracy, share - expected
        )
        reliable, reason = reliability(len(frame), share, expected, per_column, self.untrusted)
        return AccuracyEstimate(
            estimate=estimate,
            lower=min(lower, estimate),
            upper=max(upper, estimate),
            rows=len(frame),
            outside_share=share,
            expected_outside_share=expected,
            outside_columns=tuple(per_column),
            reliable=reliable,
            reason=reason,
        )

    @staticmethod
    def create_model_tar(drift_detection_model: Any | None, constraints_json: Any | None, *location: Any) -> None:
        """Write the drift archive to ``os.path.join(path_prefix, file_name)``. ``location`` is
        (properties or None, path_prefix, file_name) or (path_prefix, file_name). A None model or
        constraints JSON leaves its member out. The properties gain "drift_model_version"
        ("scikit-learn-<version>") when they lack it, as the trainer's in-memory archive has it;
        the given dict is not changed. The file is replaced whole: when writing fails part way,
        the file that was there is kept.
        """
        if len(location) == 3:
            properties, path_prefix, file_name = location
        elif len(location) == 2:
            properties, (path_prefix, file_name) = None, location
        else:
            given = len(location) + 2
            raise TypeError(f"create_model_tar() takes 4 or 5 arguments but {given} were given")
        stored = {} if properties is None else properties
        if VERSION_PROPERTY not in stored:
            stored = {**stored, VERSION_PROPERTY: f"scikit-learn-{sklearn.__version__}"}
        write_drift_archive(
            os.path.join(path_prefix, file_name),
            drift_detection_model,
            stored,
            constraints_json,
        )

    def _score(
        self,
        score: ScoreFunction,
        frame: pd.DataFrame,
        callback: ProgressCallback | None,
        progress_bar: bool,
        batch_size: int,
    ) -> tuple[np.ndarray, np.ndarray]:
        starts = range(0, len(frame), batch_size)
        probabilities, predictions = [], []
        features = frame[self.feature_columns]
        for done, start in enumerate(tqdm(starts, desc="Scoring training data", disable=not progress_bar), 1):
            batch = features.iloc[start : start + batch_size]
            batch_probabilities, batch_predictions = score(batch)
            probabilities.append(_as_probabilities(batch_probabilities, len(batch)))
            batch_predictions = np.asarray(batch_predictions).reshape(-1)
            if len(batch_predictions) != len(batch):
                count = len(batch_predictions)
                raise ValueError(f"score returned {count} predictions for {len(batch)} rows")
            predictions.append(batch_predictions)
            _notify(callback, "scoring", done, len(starts))
        return np.vstack(probabilities), np.concatenate(predictions)

    def _inputs(self, frame: pd.DataFrame, probabilities: np.ndarray) -> pd.DataFrame:
        """Features (encoded ones as text or NaN, the others as floats with NaN for missing values,
        pandas' NA included) and client probabilities, under text names.
        """
        columns: dict[str, pd.Series | np.ndarray] = {
            str(c): frame[c].map(str, na_action="ignore").astype(object)
            if c in self.encoded_columns
            else frame[c].to_numpy(dtype=float, na_value=np.nan)
            for c in self.feature_columns
        }
        classes = probabilities.shape[1]
        if classes != self.probability_count:
            expected = self.probability_count
            raise ValueError(f"Expected {expected} class probabilities per row, got {classes}")
        for i in range(classes):
            columns[f"{PROBABILITY_PREFIX}{i}"] = probabilities[:, i]
        return pd.DataFrame(columns, index=frame.index)

    def _fit(
        self,
        inputs: pd.DataFrame,
        correct: np.ndarray,
        optimise: bool,
        callback: ProgressCallback | None,
        progress_bar: bool,
    ) -> Pipeline:
        """Encoder plus gradient boosting; a constant classifier when only one outcome occurs.

        With ``optimise``, the parameters come from successive halving: every candidate of
        ``SEARCH_GRID`` is fitted (with early stopping) on a sample of at most ``SEARCH_ROWS`` rows
        and compared by log loss on rows it did not see, the better half again on twice as many,
        and the best is fitted on all rows. Progress is reported per fit.
        """
        both = np.unique(correct).size == 2
        searched = both and optimise and min(correct.sum(), (~correct).sum()) >= 2 * SEARCH_MIN_OUTCOME
        candidates = [
            dict(zip(SEARCH_GRID, values, strict=True)) for values in itertools.product(*SEARCH_GRID.values())
        ]
        rounds = _halving_rounds(len(candidates)) if searched else []
        total = sum(rounds) + 1
        with tqdm(total=total, desc="Training drift model", disable=not progress_bar) as bar:
            done = 0

            def fitted() -> None:
                nonlocal done
                done += 1
                bar.update()
                _notify(callback, "training", done, total)

            _notify(callback, "training", 0, total)
            parameters: dict[str, Any] = {}
            if searched:
                parameters = self._search(inputs, correct, candidates, rounds, fitted)
                self.parameters = dict(parameters)
            pipeline = self._pipeline(both, parameters, len(correct)).fit(inputs, correct)
            fitted()
        return pipeline

    def _pipeline(self, both: bool, parameters: dict[str, Any], rows: int) -> Pipeline:
        """The encoder and a classifier for ``rows`` training rows: gradient boosting, which stops
        adding trees once they no longer help on a tenth of the rows held back (from
        ``EARLY_STOPPING_ROWS`` rows on; without it the trees soon learn the training rows' noise),
        or a constant classifier when only one outcome occurs.
        """
        codes = OrdinalEncoder(
            handle_unknown="use_encoded_value",
            unknown_value=np.nan,
            encoded_missing_value=np.nan,
        )
        encoded = [str(c) for c in self.encoded_columns]
        encoder = ColumnTransformer([("categories", codes, encoded)], remainder="passthrough")
        classifier = (
            HistGradientBoostingClassifier(random_state=0, early_stopping=rows >= EARLY_STOPPING_ROWS, **parameters)
            if both
            else DummyClassifier(strategy="prior")
        )
        return Pipeline([("encoder", encoder), ("classifier", classifier)])

    def _search(
        self,
        inputs: pd.DataFrame,
        correct: np.ndarray,
        candidates: list[dict[str, Any]],
        rounds: list[int],
        fitted: Callable[[], None],
    ) -> dict[str, Any]:
        """The candidate with the lowest validation log loss after successive halving."""
        fit_x, valid_x, fit_y, valid_y = train_test_split(
            inputs, correct, test_size=HOLDOUT_SHARE, random_state=1, stratify=correct
        )
        rng = np.random.default_rng(0)
        order = rng.permutation(len(fit_y))
        alive = list(range(len(candidates)))
        for step, count in enumerate(rounds):
            rows = min(len(fit_y), SEARCH_ROWS * 2**step)
            sample = order[:rows]
            losses = {}
            sample_y = fit_y[sample]
            if np.unique(sample_y).size < 2:
                sample, sample_y = np.arange(len(fit_y)), fit_y
            for index in alive[:count]:
                pipeline = self._pipeline(True, candidates[index], len(sample))
                pipeline.fit(fit_x.iloc[sample], sample_y)
                losses[index] = log_loss(valid_y, _probability_correct(pipeline, valid_x), labels=[False, True])
                fitted()
            alive = sorted(losses, key=lambda i: (losses[i], i))
        return candidates[alive[0]]


def _batch_size(value: Any) -> int:
    """``value`` as a plain int when it is an integer of any kind (numpy's too, not a bool) above 0;
    else ``ValueError``.
    """
    try:
        count = operator.index(value)
    except TypeError:
        count = 0
    if isinstance(value, bool) or count < 1:
        raise ValueError(f"batch_size must be a positive integer, got {value!r}")
    return count


def _probability_correct(estimator: Pipeline, inputs: pd.DataFrame) -> np.ndarray:
    """Per row of ``inputs``, the probability ``estimator`` gives the client's prediction being right."""
    classes = list(estimator.classes_)
    if True not in classes:
        return np.zeros(len(inputs))
    probabilities: np.ndarray = estimator.predict_proba(inputs)
    return probabilities[:, classes.index(True)]


def _as_probabilities(values: Any, rows: int) -> np.ndarray:
    """Class probabilities as a float array of shape (rows, classes); else ``ValueError``."""
    array = np.asarray(values, dtype=float)
    if array.ndim != 2 or array.shape[0] != rows:
        shape = array.shape
        raise ValueError(f"Expected probabilities of shape ({rows}, classes), got {shape}")
    return array


def _notify(callback: ProgressCallback | None, stage: str, completed: int, total: int) -> None:
    if callback is not None:
        callback({"stage": stage, "completed": completed, "total": total})


def _halving_rounds(candidates: int) -> list[int]:
    """How many candidates each round of successive halving fits: all, then half, down to two
    (the last round picks one).
    """
    rounds = [candidates]
    while rounds[-1] > 2:
        rounds.append(math.ceil(rounds[-1] / 2))
    return rounds


def _too_few_outcomes(correct: np.ndarray) -> str | None:
    """Why a drift model cannot learn where the client errs from these outcomes, or None."""
    rows, right = len(correct), int(correct.sum())
    wrong = rows - right
    if min(right, wrong) >= MIN_OUTCOME_ROWS:
        return None
    if wrong < right:
        seen = f"right on {right} of the {rows} labelled rows"
        need = "that it gets wrong"
    else:
        seen = f"wrong on {wrong} of the {rows} labelled rows"
        need = "that it gets right"
    return (
        f"The client model is {seen}, so the drift detection model cannot learn where it errs and "
        f"estimates about {right / rows:.3f} on any data. Train it on labelled rows the client model never saw "
        f"in its own training (a hold-out set), with at least {MIN_OUTCOME_ROWS} rows {need}."
    )


def _no_skill(train_y: np.ndarray, test_y: np.ndarray, predicted: np.ndarray) -> str | None:
    """Why the drift model is no better than the client's base rate on its hold-out rows, or None."""
    base_rate = np.full(len(test_y), float(np.mean(train_y)))
    model_loss = brier_score_loss(test_y, predicted, pos_label=True)
    base_loss = brier_score_loss(test_y, base_rate, pos_label=True)
    if model_loss < base_loss:
        return None
    return (
        "The drift detection model predicts the client model's errors no better than its base rate on "
        f"{len(test_y)} hold-out rows (Brier score {model_loss:.4f}, base rate {base_loss:.4f}): its estimates "
        "will hardly move with the data. Train it on more labelled rows the client model never saw in its own "
        "training, with features that explain where the client errs."
    )
