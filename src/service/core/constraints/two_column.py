"""Two-column constraints: categories seen together, and numeric ranges per category."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.range_learning import (
    DEFAULT_TAIL_RATE,
    as_numbers,
    learn_ranges,
    ranges_from_json,
    ranges_to_json,
    within,
)
from service.core.constraints.support import (
    JsonConstraint,
    RowViolations,
    add_violations,
    collect_violations,
    plain,
)
from zemko_trelm_utils.drift.batch.constraints.pindor import Range

RARE_COMBINATION = "QRBDD9001E"
BEYOND_CATEGORY_SPAN = "QRBDD9004E"
BETWEEN_CATEGORY_RANGES = "QRBDD9005E"

# Categories with fewer training rows than this get no per-category ranges.
MIN_ROWS_PER_CATEGORY = 20
# Share of rows from the training distribution that may show a combination the learned
# constraint does not allow, when nothing else is said.
DEFAULT_COMBINATION_RATE = 0.001


class CategoricalCooccurrenceConstraint(JsonConstraint):
    """The value combinations allowed together in two categorical columns.

    Content: {"combinations": [[a, b], ...]}: every combination seen in training, and those never
    seen that were too rare to be missed by chance. A payload row whose two values were each seen
    but never allowed together is reported as QRBDD9001E with [first column, second column].
    """

    def __init__(
        self, first: str | None = None, second: str | None = None, rate: float = DEFAULT_COMBINATION_RATE
    ) -> None:
        """``rate``: the share of rows from the training distribution that may show a combination
        that is not allowed; only learning uses it.
        """
        super().__init__(
            ConstraintName.CATEGORICAL_COOCCURRENCE_CONSTRAINT,
            ConstraintKind.TWO_COLUMN,
        )
        self.columns = [] if first is None or second is None else [first, second]
        self.rate = rate

    # Learns from a frame where the native base takes nothing: see JsonConstraint.learn_constraints.
    def learn_constraints(self, training_df: pd.DataFrame) -> None:  # type: ignore[override]
        """Learn the allowed combinations; learned only when some combination is not allowed.

        A combination never seen is still allowed unless, were the two columns independent, it
        would have been expected at least ``log(1 / rate)`` times: by chance it goes unseen with
        probability below ``rate``, so its absence says something about the data.
        """
        pairs = training_df[self.columns].dropna()
        first_codes, first_values = pd.factorize(pairs.iloc[:, 0], sort=True)
        second_codes, second_values = pd.factorize(pairs.iloc[:, 1], sort=True)
        width = len(second_values)
        flat = np.bincount(first_codes * width + second_codes, minlength=len(first_values) * width)
        counts = flat.reshape(len(first_values), width)
        expected = np.outer(counts.sum(axis=1), counts.sum(axis=0)) / max(len(pairs), 1)
        allowed = (counts > 0) | (expected < np.log(1.0 / self.rate))
        self.content = {
            "combinations": [
                [plain(first_values[i]), plain(second_values[j])] for i, j in zip(*np.nonzero(allowed), strict=True)
            ]
        }
        self.constraint_learned = bool(counts.any()) and not bool(allowed.all())

    def _check_violations(self, payload: pd.DataFrame, result_df: pd.DataFrame | None) -> RowViolations:
        first, second = self.columns
        seen = [tuple(c) for c in self.content["combinations"]]
        known_first, known_second = {a for a, _ in seen}, {b for _, b in seen}
        pairs = pd.MultiIndex.from_arrays([payload[first], payload[second]])
        rare = (
            payload[first].isin(known_first).to_numpy()
            & payload[second].isin(known_second).to_numpy()
            & ~pairs.isin(seen)
        )
        return collect_violations(self, payload, rare, RARE_COMBINATION, [first, second])


class NumericCategoricalRangeConstraint(JsonConstraint):
    """The ranges of a numeric column within each frequent category of a categorical column.

    Content: {"categories": [{"value", "ranges": [{"min", "max", "count"}, ...]}, ...]}. For a known
    category, a numeric value beyond all its ranges is QRBDD9004E, one in a gap between them
    QRBDD9005E, both with [categorical column, numeric column]; other categories are not judged.
    """

    def __init__(
        self, categorical: str | None = None, numeric: str | None = None, tail_rate: float = DEFAULT_TAIL_RATE
    ) -> None:
        """``tail_rate``: as for ``learn_ranges``, per category; only learning uses it."""
        super().__init__(
            ConstraintName.NUMERIC_CATEGORICAL_RANGE_CONSTRAINT,
            ConstraintKind.TWO_COLUMN,
        )
        self.columns = [] if categorical is None or numeric is None else [categorical, numeric]
        self.tail_rate = tail_rate
        self.category_ranges: dict[Any, list[Range]] = {}

    # Learns from a frame where the native base takes nothing: see JsonConstraint.learn_constraints.
    def learn_constraints(self, training_df: pd.DataFrame) -> None:  # type: ignore[override]
        """Learn ranges per category with enough rows; learned when any category has ranges."""
        categorical, numeric = self.columns
        frame = training_df[self.columns].dropna()
        is_integer = pd.api.types.is_integer_dtype(training_df[numeric].dtype)
        self.category_ranges = {}
        for value, group in frame.groupby(categorical, sort=True)[numeric]:
            if len(group) >= MIN_ROWS_PER_CATEGORY and (ranges := learn_ranges(group, is_integer, self.tail_rate)):
                self.category_ranges[plain(value)] = ranges
        self.content = {
            "categories": [{"value": v, "ranges": ranges_to_json(r)} for v, r in self.category_ranges.items()]
        }
        self.constraint_learned = bool(self.category_ranges)

    def from_json(self, json_obj: dict[str, Any]) -> None:
        """Load a stored constraint into this instance and rebuild its ranges."""
        super().from_json(json_obj)
        self.category_ranges = {e["value"]: ranges_from_json(e["ranges"]) for e in self.content["categories"]}

    def _check_violations(self, payload: pd.DataFrame, result_df: pd.DataFrame | None) -> RowViolations:
        categorical, numeric = self.columns
        found: RowViolations = {}
        for value, ranges in self.category_ranges.items():
            rows = payload[payload[categorical] == value]
            if rows.empty:
                continue
            numbers = as_numbers(rows[numeric])
            outside = ~within(rows[numeric], ranges)
            beyond = outside & ~((numbers >= ranges[0].min) & (numbers <= ranges[-1].max))
            between = outside & ~beyond
            add_violations(
                found,
                collect_violations(self, rows, beyond, BEYOND_CATEGORY_SPAN, self.columns),
            )
            add_violations(
                found,
                collect_violations(self, rows, between, BETWEEN_CATEGORY_RANGES, self.columns),
            )
        return found
