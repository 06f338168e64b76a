"""What a drift detection model keeps of its reference rows, and the accuracy estimate it gives.

The reference rows are the labelled rows the drift detection model was trained on. Of them it keeps
what a new batch is compared with: the range of every numeric feature and the categories of every
other one (``ReferenceCoverage``), and the client's confidence, correctness and true class per row
(``ReferenceOutcomes``), from which a batch's accuracy is estimated, its class priors too.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import pandas as pd
from sklearn.isotonic import IsotonicRegression

# Two-sided 95% normal quantile.
Z_95 = 1.959963984540054
# A batch whose rows leave the reference coverage by more than this share beyond what chance
# gives an i.i.d. batch is not one the reference rows describe.
OUTSIDE_TOLERANCE = 0.05
# Class priors are estimated for a batch only when every class has this many reference rows.
MIN_CLASS_ROWS = 30
# Kolmogorov-Smirnov coefficient at 5%: a batch whose scores differ from the reweighted reference
# rows' by more than this (scaled by the sample sizes) did not change its class priors alone.
KS_COEFFICIENT_5 = 1.358
# Quantiles of each numeric feature at which the reference classes' distributions are kept.
PROFILE_POINTS = 19
# Significance of the test that a batch's numeric features are the reference classes' mixed anew.
PROFILE_ALPHA = 0.05


class DriftModelWarning(UserWarning):
    """The drift detection model was trained, but on rows it cannot learn much from."""


@dataclass(frozen=True)
class AccuracyEstimate:
    """The client's estimated accuracy on a batch, with how far it can be trusted.

    ``estimate`` lies in [``lower``, ``upper``], an approximate 95% interval for the batch's actual
    accuracy: the batch's own sampling spread, the drift model's calibration error on its hold-out
    rows, and, for rows outside the reference coverage, any accuracy at all. ``outside_share`` is
    the share of the batch's rows with a numeric value outside the reference range of its column
    or a category the reference rows never held; ``expected_outside_share`` is the share an i.i.d.
    batch shows by chance (its extremes are new ones). ``reliable`` is False, with ``reason``
    saying why, when the estimate cannot be trusted.
    """

    estimate: float
    lower: float
    upper: float
    rows: int
    outside_share: float
    expected_outside_share: float
    outside_columns: tuple[str, ...]
    reliable: bool
    reason: str | None

    @property
    def interval(self) -> tuple[float, float]:
        return (self.lower, self.upper)


@dataclass(frozen=True)
class ReferenceCoverage:
    """Per feature, what the reference rows covered: [min, max] of a numeric column, the
    categories (as text) of an encoded one.
    """

    ranges: dict[str, tuple[float, float]]
    categories: dict[str, frozenset[str]]
    expected_outside_share: float

    @classmethod
    def learn(cls, inputs: pd.DataFrame, numeric: Sequence[str], encoded: Sequence[str]) -> ReferenceCoverage:
        """From the reference rows' model inputs (numeric columns as floats, encoded ones as text)."""
        ranges: dict[str, tuple[float, float]] = {}
        # A reference row that alone holds a column's minimum, maximum or category would be outside
        # the coverage of the other rows: the share of such rows is what chance gives a new row.
        alone = np.zeros(len(inputs), dtype=bool)
        for column in numeric:
            values = inputs[column].to_numpy(dtype=float)
            known = values[~np.isnan(values)]
            if known.size == 0:
                continue
            low, high = float(known.min()), float(known.max())
            ranges[column] = (low, high)
            for end in (low, high):
                hits = values == end
                if hits.sum() == 1:
                    alone |= hits
        categories: dict[str, frozenset[str]] = {}
        for column in encoded:
            series = inputs[column]
            counts = series.value_counts(dropna=True)
            categories[column] = frozenset(str(c) for c in counts.index)
            single = set(counts.index[counts == 1])
            alone |= series.isin(single).to_numpy()
        rows = len(inputs)
        expected = float(alone.sum()) / (rows + 1) if rows else 0.0
        return cls(ranges, categories, expected)

    def outside(self, inputs: pd.DataFrame) -> tuple[np.ndarray, dict[str, int]]:
        """Per row, whether a value lies outside the coverage; per column, how many rows do so."""
        rows = np.zeros(len(inputs), dtype=bool)
        per_column: dict[str, int] = {}
        for column, (low, high) in self.ranges.items():
            values = inputs[column].to_numpy(dtype=float)
            with np.errstate(invalid="ignore"):
                out = (values < low) | (values > high)
            per_column[column] = int(out.sum())
            rows |= out
        for column, seen in self.categories.items():
            series = inputs[column]
            out = (series.notna() & ~series.isin(seen)).to_numpy(dtype=bool)
            per_column[column] = int(out.sum())
            rows |= out
        return rows, {c: n for c, n in per_column.items() if n}


@dataclass(frozen=True, eq=False)
class ReferenceOutcomes:
    """The client's outcomes on the reference rows, from which a batch's accuracy is estimated
    without its labels.

    Per reference row: the client's top-class probability (its confidence), whether it was right,
    and the row's true class. Two estimates come from them: the batch's mean confidence after
    isotonic calibration on the reference rows, and the batch's share of rows above the confidence
    threshold at which the reference share above equals the reference accuracy. The estimate is
    the calibrated one: per client model and kind of shift on real data sets, mixing in the
    thresholded share (whose steps are coarse on a few hundred reference rows) erred more than
    the calibrated mean alone about as often as it erred less, and more on every family for
    gradient boosting. The gap between the two still widens the interval.

    When the batch's predicted classes are distributed unlike the reference's beyond chance, the
    batch's class priors are estimated from them through the reference confusion matrix (black-box
    shift estimation) and the reference rows reweighted to those priors before both estimates:
    a batch whose only change is its class priors then gets the accuracy those priors give. The
    correction is kept only when the change looks like one of class priors alone: the reference
    rows reweighted to the estimated priors must reproduce the batch's scores (predicted class and
    confidence) within a Kolmogorov-Smirnov bound, and the reference classes mixed in those
    priors must reproduce the batch's features (``ClassProfiles``). A subpopulation or a
    covariate shift moves the predicted classes too, but not by mixing the classes anew, and
    there the reweighting would make the estimate worse.
    """

    confidence: np.ndarray
    correct: np.ndarray
    classes: np.ndarray
    # confusion[i, j]: share of the reference rows of true class j whose top probability is column i.
    confusion: np.ndarray
    priors: np.ndarray
    class_rows: np.ndarray
    # Per reference row, the column of its top probability, and each class's features
    # (None in models saved without them: their batches keep the reference priors).
    predicted: np.ndarray | None = None
    profiles: ClassProfiles | None = None

    @classmethod
    def learn(
        cls,
        probabilities: np.ndarray,
        labels: np.ndarray,
        correct: np.ndarray,
        inputs: pd.DataFrame | None = None,
        numeric: Sequence[str] = (),
        encoded: Sequence[str] = (),
    ) -> ReferenceOutcomes:
        """From the client's probabilities on the reference rows, their labels and whether the
        client was right; ``inputs`` (the model inputs) give the ``numeric`` and ``encoded``
        features' profiles.
        """
        _, true = np.unique(labels.astype(str), return_inverse=True)
        class_count = int(true.max()) + 1
        confusion = np.zeros((probabilities.shape[1], class_count))
        np.add.at(confusion, (probabilities.argmax(axis=1), true), 1.0)
        counts = confusion.sum(axis=0)
        return cls(
            probabilities.max(axis=1).astype(np.float32),
            correct.astype(bool),
            true.astype(np.int32),
            confusion / counts,
            counts / counts.sum(),
            counts.astype(np.int64),
            probabilities.argmax(axis=1).astype(np.int32),
            None if inputs is None else ClassProfiles.learn(inputs, numeric, encoded, true, class_count),
        )

    @property
    def accuracy(self) -> float:
        return float(self.correct.mean())

    def class_weights(self, probabilities: np.ndarray, inputs: pd.DataFrame | None = None) -> np.ndarray:
        """Per true class, its estimated share in the batch over its share in the reference rows
        (``prior_ratios``), or all ones unless the change looks like one of class priors alone: the
        reweighted reference rows score like the batch and, given the batch's model ``inputs``, the
        classes mixed anew hold its features.
        """
        weights = self.prior_ratios(probabilities)
        if weights is None or not self._explains(weights, probabilities):
            return np.ones_like(self.priors)
        if (
            inputs is not None
            and self.profiles is not None
            and not self.profiles.explain(inputs, weights * self.priors)
        ):
            return np.ones_like(self.priors)
        return weights

    def prior_ratios(self, probabilities: np.ndarray) -> np.ndarray | None:
        """Per true class, its share in the batch solved from the batch's predicted columns through
        the confusion matrix, over its share in the reference rows; None when the predicted columns
        are distributed like the reference's within chance, or some class has fewer than
        ``MIN_CLASS_ROWS`` reference rows (fewer measure the confusion matrix too roughly for its
        inverse to help).
        """
        if self.class_rows.min() < MIN_CLASS_ROWS:
            return None
        columns = self.confusion.shape[0]
        observed = np.bincount(probabilities.argmax(axis=1), minlength=columns).astype(float)
        rows = observed.sum()
        expected = self.confusion @ self.priors * rows
        present = expected > 0
        statistic = float(np.sum((observed[present] - expected[present]) ** 2 / expected[present]))
        if statistic <= _chi_square_critical(max(int(present.sum()) - 1, 1)):
            return None
        solution, *_ = np.linalg.lstsq(self.confusion, observed / rows, rcond=None)
        priors: np.ndarray = np.clip(solution, 0.0, None)
        if priors.sum() <= 0:
            return None
        ratios: np.ndarray = (priors / priors.sum()) / self.priors
        return ratios

    def _explains(self, weights: np.ndarray, probabilities: np.ndarray) -> bool:
        """Whether the reference rows weighted by their class's ``weights`` score like the batch: a
        weighted two-sample Kolmogorov-Smirnov test on the score "predicted column + confidence",
        which orders rows by predicted class, then by confidence within it.
        """
        if self.predicted is None:
            return False
        reference = self.predicted + self.confidence.astype(float)
        batch = probabilities.argmax(axis=1) + probabilities.max(axis=1).astype(float)
        row_weights = weights[self.classes]
        if row_weights.sum() <= 0:
            return False
        points = np.sort(np.concatenate([reference, batch]))
        order = np.argsort(reference, kind="stable")
        reference_cdf = np.cumsum(row_weights[order]) / row_weights.sum()
        at = np.searchsorted(reference[order], points, side="right")
        reference_at = np.where(at > 0, reference_cdf[np.maximum(at - 1, 0)], 0.0)
        batch_at = np.searchsorted(np.sort(batch), points, side="right") / len(batch)
        distance = float(np.max(np.abs(reference_at - batch_at)))
        effective = row_weights.sum() ** 2 / float(np.sum(row_weights**2))
        bound = KS_COEFFICIENT_5 * math.sqrt((effective + len(batch)) / (effective * len(batch)))
        return distance <= bound

    def estimate(
        self, probabilities: np.ndarray, *, label_shift: bool = True, inputs: pd.DataFrame | None = None
    ) -> tuple[float, np.ndarray, float]:
        """(estimate, per-row probability of being right, gap between it and the thresholded share).

        ``label_shift`` false keeps the reference priors: the correction assumes that only the
        class priors changed, which a batch whose values leave the reference coverage belies (its
        predicted classes then move for other reasons, and the solved priors go to extremes).
        """
        weights = (self.class_weights(probabilities, inputs) if label_shift else np.ones_like(self.priors))[
            self.classes
        ]
        calibration = IsotonicRegression(y_min=0.0, y_max=1.0, out_of_bounds="clip", increasing=True)
        calibration.fit(self.confidence, self.correct.astype(float), sample_weight=weights)
        confidence = probabilities.max(axis=1)
        per_row = np.asarray(calibration.predict(confidence), dtype=float)
        calibrated = float(per_row.mean())
        thresholded = _thresholded(self.confidence, self.correct, weights, confidence)
        return calibrated, per_row, abs(calibrated - thresholded)


@dataclass(frozen=True, eq=False)
class ClassProfiles:
    """Per true class, the distribution of every feature over its reference rows: for a numeric
    feature, the share of the class's rows at or below each of ``PROFILE_POINTS`` quantiles of it
    (pooled over all rows); for an encoded one, the share of its rows in each of its most common
    categories (as a 0/1 feature with the point 0.5). A batch whose classes only changed their
    shares holds the classes' rows mixed in the new shares, so its features follow the profiles
    mixed likewise.
    """

    columns: tuple[str, ...]
    indicators: tuple[tuple[str, str], ...]  # (encoded column, category as text)
    points: np.ndarray  # (features, points)
    below: np.ndarray  # (classes, features, points): share of a class's rows at or below a point
    rows: np.ndarray  # (classes, features): a class's rows with a value of the feature

    @classmethod
    def learn(
        cls, inputs: pd.DataFrame, numeric: Sequence[str], encoded: Sequence[str], true: np.ndarray, class_count: int
    ) -> ClassProfiles:
        columns = tuple(c for c in numeric if inputs[c].notna().any())
        indicators = tuple(
            (column, str(category))
            for column in encoded
            for category in inputs[column].astype(str)[inputs[column].notna()].value_counts().index[:PROFILE_POINTS]
        )
        values = _profile_values(inputs, columns, indicators)
        quantiles = np.linspace(0.0, 1.0, PROFILE_POINTS + 2)[1:-1]
        points = np.full((len(columns) + len(indicators), PROFILE_POINTS), 0.5)
        if columns:
            points[: len(columns)] = np.nanquantile(values[:, : len(columns)], quantiles, axis=0).T
        below = np.zeros((class_count, len(points), PROFILE_POINTS))
        rows = np.zeros((class_count, len(points)))
        for k in range(class_count):
            below[k], rows[k] = _share_below(values[true == k], points)
        return cls(columns, indicators, points, below, rows)

    def explain(self, inputs: pd.DataFrame, priors: np.ndarray) -> bool:
        """Whether the batch's model ``inputs`` follow the class profiles mixed in ``priors``: per
        feature, the largest gap between the mixed and the batch's shares below the points stays
        within the Kolmogorov-Smirnov bound at ``PROFILE_ALPHA``, shared out over the features.
        """
        features = len(self.points)
        if not features:
            return True
        priors = priors / priors.sum()
        batch, batch_rows = _share_below(_profile_values(inputs, self.columns, self.indicators), self.points)
        mixed = np.tensordot(priors, self.below, axes=1)
        gaps = np.max(np.abs(mixed - batch), axis=1)
        coefficient = math.sqrt(-0.5 * math.log(PROFILE_ALPHA / (2.0 * features)))
        with np.errstate(divide="ignore"):
            # The mixture's own sampling spread (sum of prior^2 / class rows) and the batch's.
            spread = np.sum(priors[:, None] ** 2 / self.rows, axis=0) + 1.0 / batch_rows
        return bool(np.all(gaps <= coefficient * np.sqrt(spread)))


def _profile_values(
    inputs: pd.DataFrame, columns: tuple[str, ...], indicators: tuple[tuple[str, str], ...]
) -> np.ndarray:
    """The numeric ``columns`` of ``inputs`` as floats, then a 0/1 column per indicator (NaN where
    the encoded column has no value)."""
    numbers = inputs[list(columns)].to_numpy(dtype=float).reshape(len(inputs), len(columns))
    flags = np.empty((len(inputs), len(indicators)))
    for i, (column, category) in enumerate(indicators):
        series = inputs[column]
        flags[:, i] = np.where(series.notna(), (series.astype(str) == category).astype(float), np.nan)
    return np.hstack([numbers, flags])


def _share_below(values: np.ndarray, points: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per feature (column of ``values``), the share of its known values at or below each of its
    ``points``, and how many values were known (shares 0 where none were).
    """
    shares = np.zeros(points.shape)
    counts = np.zeros(len(points))
    for feature, column in enumerate(values.T):
        known = np.sort(column[~np.isnan(column)])
        counts[feature] = known.size
        if known.size:
            shares[feature] = np.searchsorted(known, points[feature], side="right") / known.size
    return shares, counts


def _thresholded(reference: np.ndarray, correct: np.ndarray, weights: np.ndarray, batch: np.ndarray) -> float:
    """The batch's share above the threshold at which the (weighted) reference share above equals
    the (weighted) reference accuracy; rows at the threshold count by the fraction that makes the
    reference shares equal.
    """
    total = weights.sum()
    accuracy = float(weights @ correct) / total
    order = np.argsort(-reference, kind="stable")
    ranked, cumulative = reference[order], np.cumsum(weights[order]) / total
    # The largest confidence t with (weighted) share at or above t reaching the accuracy.
    index = min(int(np.searchsorted(cumulative, accuracy)), len(ranked) - 1)
    threshold = float(ranked[index])
    above = float(weights[reference > threshold].sum()) / total
    tied = float(weights[reference == threshold].sum()) / total
    fraction = 0.0 if tied == 0.0 else min(1.0, max(0.0, (accuracy - above) / tied))
    batch = batch.astype(np.float32)
    return float(np.mean(batch > threshold)) + fraction * float(np.mean(batch == threshold))


def _chi_square_critical(degrees: int) -> float:
    """The chi-square quantile at 0.99 for ``degrees`` degrees of freedom (Wilson-Hilferty)."""
    z = 2.326347874040841
    ratio = 2.0 / (9.0 * degrees)
    return float(degrees * (1.0 - ratio + z * math.sqrt(ratio)) ** 3)


def interval(
    estimate: float,
    per_row: np.ndarray,
    model_error: float,
    reference_rows: int,
    reference_accuracy: float,
    outside_excess: float,
) -> tuple[float, float]:
    """An approximate 95% interval for the batch's accuracy around ``estimate``.

    The batch's accuracy is a sum of independent right-or-wrong outcomes with the per-row
    probabilities ``per_row`` (its variance); the reference rows measured the client's accuracy
    with a binomial error of their own; the estimate may be off by ``model_error`` (half the gap
    between its two estimates); and a share ``outside_excess`` of rows beyond the reference
    coverage (more than chance gives) may have any accuracy at all.
    """
    rows = len(per_row)
    batch_variance = float(np.sum(per_row * (1.0 - per_row))) / rows**2
    reference_variance = reference_accuracy * (1.0 - reference_accuracy) / max(reference_rows, 1)
    half = Z_95 * math.sqrt(batch_variance + reference_variance) + model_error
    low, high = max(0.0, estimate - half), min(1.0, estimate + half)
    excess = min(1.0, max(0.0, outside_excess))
    return (1.0 - excess) * low, (1.0 - excess) * high + excess


def outside_beyond_chance(rows: int, outside_share: float, expected_outside_share: float) -> bool:
    """Whether more of a batch's rows leave the reference coverage than chance explains: more than
    the tolerance over chance, and more rows than chance's binomial spread explains."""
    chance = rows * expected_outside_share
    spread = Z_95 * math.sqrt(chance * (1.0 - expected_outside_share)) + 1.0
    return outside_share > expected_outside_share + OUTSIDE_TOLERANCE and outside_share * rows > chance + spread


def reliability(
    rows: int,
    outside_share: float,
    expected_outside_share: float,
    outside_columns: dict[str, int],
    untrusted: str | None,
) -> tuple[bool, str | None]:
    """Whether an estimate can be trusted and, when not, why."""
    if untrusted is not None:
        return False, untrusted
    if outside_beyond_chance(rows, outside_share, expected_outside_share):
        columns = ", ".join(f"{c!r} ({n})" for c, n in sorted(outside_columns.items(), key=lambda cn: -cn[1]))
        return False, (
            f"{outside_share:.1%} of the batch's {rows} rows hold values outside what the reference rows "
            f"covered (by chance about {expected_outside_share:.1%}): rows outside per column {columns}. "
            "The client model's accuracy there cannot be estimated from its confidence."
        )
    return True, None
