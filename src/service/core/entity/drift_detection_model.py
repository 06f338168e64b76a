"""DriftDetectionModel: learns where a client model's predictions tend to be wrong."""

from __future__ import annotations

import math
import operator
import os
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.dummy import DummyClassifier
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.model_selection import GridSearchCV, train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OrdinalEncoder
from tqdm.auto import tqdm

from service.core.constraints.training_data import check_training_data
from service.core.entity.drift_archive import write_drift_archive

# score(features) -> (class probabilities, shape (rows, classes); predictions, shape (rows,))
ScoreFunction = Callable[[pd.DataFrame], tuple[Any, Any]]
# callback({"stage": "scoring" | "training" | "done", "completed": int, "total": int})
ProgressCallback = Callable[[dict[str, Any]], None]

HOLDOUT_SHARE = 0.25
# One row to learn from and one to test on.
MIN_LABELLED_ROWS = 2
SEARCH_GRID = {
    "classifier__learning_rate": [0.05, 0.1],
    "classifier__max_leaf_nodes": [15, 31],
}
SEARCH_FOLDS = 3
PROBABILITY_PREFIX = "__client_probability_"


class DriftDetectionModel:
    """Predicts whether the client model is right on a row from its features and the client's
    class probabilities; the mean of that prediction estimates the client's accuracy on new
    data, so a drop below ``base_predicted_accuracy`` signals drift. Pickles without the client.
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
        ``optimise`` adds a cross-validated parameter search; ``callback`` receives
        {"stage", "completed", "total"} per scored batch, then stages "training" and "done".
        The data is checked first (``check_training_data``): bad data fails before any scoring.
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
        correct = predictions == frame[self.label_column].to_numpy()
        inputs = self._inputs(frame, probabilities)
        # A stratified split needs each outcome at least twice and room for both in each part.
        holdout = math.ceil(HOLDOUT_SHARE * len(correct))
        both_split = min(holdout, len(correct) - holdout) >= 2
        stratify = correct if both_split and min(correct.sum(), (~correct).sum()) >= 2 else None
        train_x, test_x, train_y, test_y = train_test_split(
            inputs, correct, test_size=HOLDOUT_SHARE, random_state=0, stratify=stratify
        )
        _notify(callback, "training", 0, 1)
        self.estimator = estimator = self._fit(train_x, train_y, optimise)
        self.base_client_accuracy = float(np.mean(test_y))
        self.base_predicted_accuracy = float(np.mean(_probability_correct(estimator, test_x)))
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

    @staticmethod
    def create_model_tar(drift_detection_model: Any | None, constraints_json: Any | None, *location: Any) -> None:
        """Write the drift archive to ``os.path.join(path_prefix, file_name)``. ``location`` is
        (properties or None, path_prefix, file_name) or, with {} as properties, (path_prefix,
        file_name). A None model or constraints JSON leaves its member out. The file is replaced
        whole: when writing fails part way, the file that was there is kept.
        """
        if len(location) == 3:
            properties, path_prefix, file_name = location
        elif len(location) == 2:
            properties, (path_prefix, file_name) = None, location
        else:
            given = len(location) + 2
            raise TypeError(f"create_model_tar() takes 4 or 5 arguments but {given} were given")
        write_drift_archive(
            os.path.join(path_prefix, file_name),
            drift_detection_model,
            properties,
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

    def _fit(self, inputs: pd.DataFrame, correct: np.ndarray, optimise: bool) -> Pipeline:
        """Encoder plus gradient boosting; a constant classifier when only one outcome occurs."""
        codes = OrdinalEncoder(
            handle_unknown="use_encoded_value",
            unknown_value=np.nan,
            encoded_missing_value=np.nan,
        )
        encoded = [str(c) for c in self.encoded_columns]
        encoder = ColumnTransformer([("categories", codes, encoded)], remainder="passthrough")
        both = np.unique(correct).size == 2
        classifier = HistGradientBoostingClassifier(random_state=0) if both else DummyClassifier(strategy="prior")
        pipeline = Pipeline([("encoder", encoder), ("classifier", classifier)])
        if both and optimise and min(correct.sum(), (~correct).sum()) >= SEARCH_FOLDS:
            search = GridSearchCV(pipeline, SEARCH_GRID, cv=SEARCH_FOLDS, scoring="neg_log_loss").fit(inputs, correct)
            self.parameters = dict(search.best_params_)
            return search.best_estimator_
        return pipeline.fit(inputs, correct)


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
