"""Drift of a whole batch, per feature: how far each column's distribution moved from the reference rows'.

The per-row constraints flag rows that look unlike any reference row; a batch can drift without such a
row (every applicant of one sex, a numeric column shifted within its range). This module keeps, per
column, a summary of the reference rows (``ColumnSummary``) that a batch is compared with later, without
the reference rows themselves (``ReferenceSummaries``, stored in the drift archive as
``reference_summaries.json``).

Each column is cut into bins: a numeric one at the deciles of its reference values (open at both ends),
a categorical one by its reference categories, with a bin for categories the reference rows never held;
missing values get a bin of their own. Per column a batch gets:

- the population stability index (PSI) over those bins, sum((b - r) * ln(b / r)) over the batch's and
  the reference's shares, each count smoothed by half a row so that an empty bin stays finite. Below
  ``PSI_MODERATE`` (0.1) a column is stable, from it a moderate shift, from ``PSI_MAJOR`` (0.25) a major
  one (the usual reading of the index in credit scoring);
- the Jensen-Shannon distance (base 2, from 0 for the same shares to 1 for disjoint ones) over the same
  bins, unsmoothed;
- a test of whether the batch could come from the reference distribution: the two-sample
  Kolmogorov-Smirnov test on the values of a numeric column (and a chi-square test on its bins, which
  sees a change in missing values; the smaller p-value of the two counts, doubled), the chi-square
  test of homogeneity on the bins of a categorical one;
- for a numeric column the Kolmogorov-Smirnov statistic and the Wasserstein distance in units of the
  reference's standard deviation; for a categorical one, the categories missing from the batch (that
  it should have held at least ``MIN_EXPECTED_ROWS`` times), the new ones, and those whose share
  changed by ``SHARE_CHANGE`` (5 points) or more.

A column drifts when its test rejects at ``ALPHA`` (1%) shared out over the columns compared
(Bonferroni), and its PSI reaches the threshold (``PSI_MAJOR`` unless the caller sets another). The test
alone would flag trivial shifts in large batches; the index alone, chance in small ones.
"""

from __future__ import annotations

import itertools
import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np
import pandas as pd
from scipy import stats
from scipy.spatial.distance import jensenshannon

PSI_MODERATE = 0.1
PSI_MAJOR = 0.25
ALPHA = 0.01
NUMERIC_BINS = 10
# A numeric column keeps its reference values when it has at most this many, else as many quantiles.
KEPT_POINTS = 1000
# A categorical column keeps this many of its most frequent categories; the rest count as "(other)".
MAX_CATEGORIES = 1000
SMOOTHING = 0.5
SHARE_CHANGE = 0.05
MIN_EXPECTED_ROWS = 5
FORMAT = 1

MISSING = "(missing)"
NEW = "(new)"
OTHER = "(other)"

Kind = Literal["numeric", "categorical"]
# What a summarised column is to the client model: one of its features, its prediction, or the label.
Role = Literal["feature", "prediction", "label"]
Level = Literal["stable", "moderate", "major"]


@dataclass(frozen=True)
class ColumnSummary:
    """What a batch's column is compared with: the reference rows' bins and, for a numeric column,
    its values (or ``KEPT_POINTS`` quantiles of them) and moments.

    Numeric: ``edges`` are the inner bin edges (distinct deciles), ``counts`` the non-missing values per
    bin (one more than the edges). Categorical: ``categories`` are the category texts by falling count,
    ``counts`` their counts, ``other`` the rows of categories beyond ``MAX_CATEGORIES``.
    """

    column: str
    kind: Kind
    role: Role
    rows: int
    missing: int
    counts: list[int]
    edges: list[float] = field(default_factory=list)
    points: list[float] = field(default_factory=list)
    minimum: float = math.nan
    maximum: float = math.nan
    mean: float = math.nan
    std: float = math.nan
    categories: list[str] = field(default_factory=list)
    other: int = 0

    @classmethod
    def learn(cls, column: str, values: pd.Series, kind: Kind, role: Role = "feature") -> ColumnSummary:
        missing = int(values.isna().sum())
        if kind == "categorical":
            counts = category_texts(values).value_counts(dropna=True)
            kept = counts.iloc[:MAX_CATEGORIES]
            return cls(
                column,
                kind,
                role,
                len(values),
                missing,
                [int(c) for c in kept],
                categories=[str(c) for c in kept.index],
                other=int(counts.iloc[MAX_CATEGORIES:].sum()),
            )
        numbers = numeric_values(values)
        known = np.sort(numbers[~np.isnan(numbers)])
        if known.size == 0:
            return cls(column, kind, role, len(values), missing, [0])
        edges = np.unique(np.quantile(known, np.linspace(0, 1, NUMERIC_BINS + 1)[1:-1]))
        levels = (np.arange(KEPT_POINTS) + 0.5) / KEPT_POINTS
        points = np.quantile(known, levels) if known.size > KEPT_POINTS else known
        return cls(
            column,
            kind,
            role,
            len(values),
            missing,
            np.bincount(np.searchsorted(edges, known, side="left"), minlength=edges.size + 1).tolist(),
            edges=edges.tolist(),
            points=points.tolist(),
            minimum=float(known[0]),
            maximum=float(known[-1]),
            mean=float(known.mean()),
            std=float(known.std()),
        )

    @property
    def known(self) -> int:
        """Reference rows with a value."""
        return self.rows - self.missing

    def bin_labels(self) -> list[str]:
        """The bins' names, in the order of ``counts``."""
        if self.kind == "categorical":
            return list(self.categories)
        if not self.edges:
            return ["all values"]
        ends = [f"{e:.4g}" for e in self.edges]
        return [f"≤ {ends[0]}", *(f"({a}, {b}]" for a, b in itertools.pairwise(ends)), f"> {ends[-1]}"]

    def to_json(self) -> dict[str, Any]:
        stored: dict[str, Any] = {
            "column": self.column,
            "kind": self.kind,
            "role": self.role,
            "rows": self.rows,
            "missing": self.missing,
            "counts": self.counts,
        }
        if self.kind == "categorical":
            stored |= {"categories": self.categories, "other": self.other}
        else:
            stored |= {
                "edges": self.edges,
                "points": self.points,
                **{k: _finite_or_none(getattr(self, k)) for k in ("minimum", "maximum", "mean", "std")},
            }
        return stored

    @classmethod
    def from_json(cls, stored: dict[str, Any]) -> ColumnSummary:
        moments = {
            k: math.nan if stored.get(k) is None else float(stored[k]) for k in ("minimum", "maximum", "mean", "std")
        }
        return cls(
            column=stored["column"],
            kind=stored["kind"],
            role=stored.get("role", "feature"),
            rows=int(stored["rows"]),
            missing=int(stored["missing"]),
            counts=[int(c) for c in stored["counts"]],
            edges=[float(e) for e in stored.get("edges", [])],
            points=[float(p) for p in stored.get("points", [])],
            categories=[str(c) for c in stored.get("categories", [])],
            other=int(stored.get("other", 0)),
            **moments,
        )


@dataclass(frozen=True)
class ColumnDrift:
    """How far a batch's column moved from its reference summary (see the module's description).

    ``bins``, ``reference_shares`` and ``batch_shares`` are the bins compared and each side's share of
    its rows in them (missing values, new categories and "(other)" included when either side has any).
    ``drifted``: the test rejects at the shared-out level and the PSI reaches the threshold.
    """

    column: str
    kind: Kind
    role: Role
    rows: int
    psi: float
    js_distance: float
    p_value: float
    test: str
    level: Level
    drifted: bool
    bins: list[str]
    reference_shares: list[float]
    batch_shares: list[float]
    ks_statistic: float | None = None
    wasserstein: float | None = None
    outside_share: float | None = None
    missing_categories: list[str] = field(default_factory=list)
    new_categories: dict[str, int] = field(default_factory=dict)
    changed_categories: dict[str, tuple[float, float]] = field(default_factory=dict)

    def to_json(self) -> dict[str, Any]:
        return {
            "column": self.column,
            "kind": self.kind,
            "role": self.role,
            "rows": self.rows,
            "psi": _finite_or_none(self.psi),
            "js_distance": _finite_or_none(self.js_distance),
            "p_value": _finite_or_none(self.p_value),
            "test": self.test,
            "level": self.level,
            "drifted": self.drifted,
            "ks_statistic": _finite_or_none(self.ks_statistic),
            "wasserstein": _finite_or_none(self.wasserstein),
            "outside_share": _finite_or_none(self.outside_share),
            "missing_categories": self.missing_categories,
            "new_categories": self.new_categories,
            "changed_categories": {k: list(v) for k, v in self.changed_categories.items()},
            "bins": [
                {"bin": b, "reference": r, "batch": s}
                for b, r, s in zip(self.bins, self.reference_shares, self.batch_shares, strict=True)
            ],
        }


@dataclass(frozen=True)
class ReferenceSummaries:
    """The summaries of the reference rows' columns, with the columns' roles, and what the reference
    rows were: their label and feature columns, row count and the client's accuracy on them (None when
    it was not measured).
    """

    label_column: str | None
    feature_columns: list[str]
    categorical_columns: list[str]
    rows: int
    client_accuracy: float | None
    columns: list[ColumnSummary]

    @classmethod
    def learn(
        cls,
        frame: pd.DataFrame,
        feature_columns: Sequence[str],
        categorical_columns: Sequence[str] = (),
        *,
        label_column: str | None = None,
        predictions: Any | None = None,
        client_accuracy: float | None = None,
    ) -> ReferenceSummaries:
        """Summarise the features of ``frame``; its label column and the client's ``predictions``
        on its rows too when given (both as categorical columns).
        """
        summaries = [
            ColumnSummary.learn(str(c), frame[c], column_kind(frame[c], c in categorical_columns))
            for c in feature_columns
        ]
        if predictions is not None:
            summaries.append(
                ColumnSummary.learn("prediction", pd.Series(np.asarray(predictions)), "categorical", "prediction")
            )
        if label_column is not None and label_column in frame:
            summaries.append(ColumnSummary.learn(label_column, frame[label_column], "categorical", "label"))
        return cls(
            label_column,
            [str(c) for c in feature_columns],
            [str(c) for c in categorical_columns],
            len(frame),
            client_accuracy,
            summaries,
        )

    def compare(
        self,
        batch: pd.DataFrame,
        *,
        predictions: Any | None = None,
        labels: pd.Series | None = None,
        alpha: float = ALPHA,
        psi_threshold: float = PSI_MAJOR,
    ) -> list[ColumnDrift]:
        """Per summarised column that the batch has (the prediction when ``predictions`` are given,
        the label when ``labels`` are), how far it moved; in the summaries' order.
        """
        pairs: list[tuple[ColumnSummary, pd.Series]] = []
        for summary in self.columns:
            if summary.role == "feature" and summary.column in batch:
                pairs.append((summary, batch[summary.column]))
            elif summary.role == "prediction" and predictions is not None:
                pairs.append((summary, pd.Series(np.asarray(predictions))))
            elif summary.role == "label" and labels is not None:
                pairs.append((summary, labels))
        level = alpha / max(len(pairs), 1)
        return [compare_column(summary, values, level, psi_threshold) for summary, values in pairs]

    def to_json(self) -> dict[str, Any]:
        return {
            "format": FORMAT,
            "label_column": self.label_column,
            "feature_columns": self.feature_columns,
            "categorical_columns": self.categorical_columns,
            "rows": self.rows,
            "client_accuracy": self.client_accuracy,
            "columns": [summary.to_json() for summary in self.columns],
        }

    @classmethod
    def from_json(cls, stored: dict[str, Any]) -> ReferenceSummaries:
        if stored.get("format") != FORMAT:
            raise ValueError(f"Unknown format of the reference summaries: {stored.get('format')!r}")
        accuracy = stored.get("client_accuracy")
        return cls(
            stored.get("label_column"),
            list(stored["feature_columns"]),
            list(stored.get("categorical_columns", [])),
            int(stored["rows"]),
            None if accuracy is None else float(accuracy),
            [ColumnSummary.from_json(c) for c in stored["columns"]],
        )


def column_kind(values: pd.Series, declared_categorical: bool) -> Kind:
    """Categorical when declared so or when the values are not numbers (booleans count as categories)."""
    numeric = pd.api.types.is_numeric_dtype(values.dtype) and not pd.api.types.is_bool_dtype(values.dtype)
    return "categorical" if declared_categorical or not numeric else "numeric"


def category_texts(values: pd.Series) -> pd.Series:
    """Categories as text (as the drift detection model encodes them), missing values kept missing."""
    return values.map(str, na_action="ignore").astype(object)


def numeric_values(values: pd.Series) -> np.ndarray:
    """Values as floats, NaN for missing ones and for anything that is not a number."""
    return pd.to_numeric(values, errors="coerce").to_numpy(dtype=float, na_value=np.nan)


def compare_column(summary: ColumnSummary, values: pd.Series, level: float, psi_threshold: float) -> ColumnDrift:
    """``values`` of a batch against the column's reference summary; the test rejects below ``level``."""
    rows = len(values)
    missing = int(values.isna().sum())
    extra: dict[str, Any] = {}
    if summary.kind == "categorical":
        texts = category_texts(values).dropna()
        known = set(summary.categories)
        batch_counts = [int((texts == c).sum()) for c in summary.categories]
        beyond = texts[~texts.isin(known)]
        labels = list(summary.categories)
        reference_counts = list(summary.counts)
        # Without the reference's rarest categories, a category not kept may be one of them.
        beyond_bin = OTHER if summary.other else NEW
        if summary.other or len(beyond):
            labels.append(beyond_bin)
            reference_counts.append(summary.other)
            batch_counts.append(len(beyond))
        test = "chi-square"
        if not summary.other:
            extra["new_categories"] = {str(k): int(v) for k, v in beyond.value_counts().iloc[:20].items()}
    else:
        numbers = numeric_values(values)
        present = numbers[~np.isnan(numbers)]
        edges = np.asarray(summary.edges)
        batch_counts = np.bincount(np.searchsorted(edges, present, side="left"), minlength=edges.size + 1).tolist()
        reference_counts = list(summary.counts)
        labels = summary.bin_labels()
        test = "Kolmogorov-Smirnov"
        if present.size and summary.points:
            ks = stats.ks_2samp(summary.points, present)
            extra["ks_statistic"] = float(ks.statistic)
            effective = round(summary.known * present.size / (summary.known + present.size))
            extra["ks_p"] = float(stats.kstwo.sf(ks.statistic, max(effective, 1)))
            distance = float(stats.wasserstein_distance(summary.points, present))
            extra["wasserstein"] = distance / summary.std if summary.std > 0 else distance
            extra["outside_share"] = float(np.mean((present < summary.minimum) | (present > summary.maximum)))
    if summary.missing or missing:
        labels.append(MISSING)
        reference_counts.append(summary.missing)
        batch_counts.append(missing)

    reference = np.asarray(reference_counts, dtype=float)
    batch = np.asarray(batch_counts, dtype=float)
    psi = population_stability_index(reference, batch)
    js = _js_distance(reference, batch)
    p_value = _homogeneity_p(reference, batch)
    if summary.kind == "numeric" and "ks_p" in extra:
        p_value = min(1.0, 2.0 * min(p_value, extra.pop("ks_p")))
    extra.pop("ks_p", None)
    reference_shares = (reference / reference.sum()).tolist() if reference.sum() else [0.0] * len(reference)
    batch_shares = (batch / batch.sum()).tolist() if batch.sum() else [0.0] * len(batch)
    if summary.kind == "categorical":
        # Absent categories that the batch, drawn like the reference rows, would have held a few times.
        extra["missing_categories"] = [
            category
            for category, seen, count in zip(summary.categories, summary.counts, batch_counts, strict=False)
            if count == 0 and rows * seen / max(summary.rows, 1) >= MIN_EXPECTED_ROWS
        ]
        extra["changed_categories"] = {
            label: (r, b)
            for label, r, b in zip(labels, reference_shares, batch_shares, strict=True)
            if abs(b - r) >= SHARE_CHANGE
        }
    significant = p_value < level
    return ColumnDrift(
        column=summary.column,
        kind=summary.kind,
        role=summary.role,
        rows=rows,
        psi=psi,
        js_distance=js,
        p_value=p_value,
        test=test,
        level=drift_level(psi, significant),
        drifted=significant and psi >= psi_threshold,
        bins=labels,
        reference_shares=reference_shares,
        batch_shares=batch_shares,
        **extra,
    )


def drift_level(psi: float, significant: bool) -> Level:
    """The usual reading of the PSI, for a shift the test found beyond chance."""
    if not significant or psi < PSI_MODERATE:
        return "stable"
    return "major" if psi >= PSI_MAJOR else "moderate"


def population_stability_index(reference: np.ndarray, batch: np.ndarray) -> float:
    """PSI of two count vectors over the same bins, each count smoothed by ``SMOOTHING`` rows."""
    if reference.sum() == 0 or batch.sum() == 0:
        return math.nan
    r = (reference + SMOOTHING) / (reference.sum() + SMOOTHING * reference.size)
    b = (batch + SMOOTHING) / (batch.sum() + SMOOTHING * batch.size)
    return float(np.sum((b - r) * np.log(b / r)))


def _js_distance(reference: np.ndarray, batch: np.ndarray) -> float:
    if reference.sum() == 0 or batch.sum() == 0:
        return math.nan
    return float(jensenshannon(reference / reference.sum(), batch / batch.sum(), base=2))


def _homogeneity_p(reference: np.ndarray, batch: np.ndarray) -> float:
    """p-value of the chi-square test that both count vectors come from one distribution."""
    used = (reference + batch) > 0
    if used.sum() < 2 or reference.sum() == 0 or batch.sum() == 0:
        return 1.0
    table = np.vstack([reference[used], batch[used]])
    return float(stats.chi2_contingency(table, correction=False).pvalue)


def _finite_or_none(value: float | None) -> float | None:
    """JSON has no NaN: a missing statistic is null."""
    return None if value is None or not math.isfinite(value) else float(value)
