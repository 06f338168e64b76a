"""Two-column constraints: categories seen together, and numeric ranges per category."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.findings import BatchColumns, Finding
from service.core.constraints.range_learning import (
    DEFAULT_TAIL_RATE,
    learn_ranges,
    ranges_from_json,
    ranges_to_json,
    within_numbers,
)
from service.core.constraints.support import JsonConstraint, plain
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

    def findings(self, batch: BatchColumns) -> list[Finding]:
        first, second = self.columns
        combinations = self.content["combinations"]
        known_first = list(dict.fromkeys(a for a, _ in combinations))
        known_second = list(dict.fromkeys(b for _, b in combinations))
        allowed = np.zeros((len(known_first) + 1, len(known_second) + 1), dtype=bool)
        first_at, second_at = pd.Index(known_first), pd.Index(known_second)
        allowed[
            first_at.get_indexer([a for a, _ in combinations]), second_at.get_indexer([b for _, b in combinations])
        ] = True
        # Rows with a value that was never seen in its column are another constraint's to report.
        allowed[-1, :] = allowed[:, -1] = True
        rare = ~allowed[batch.positions_of(first, known_first), batch.positions_of(second, known_second)]
        return [Finding(rare, RARE_COMBINATION, [first, second])]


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

    def findings(self, batch: BatchColumns) -> list[Finding]:
        categorical, numeric = self.columns
        codes, _ = batch.codes(categorical)
        position = batch.lookup(categorical, list(self.category_ranges))
        numbers = batch.numbers(numeric)
        low, high = _spans(list(self.category_ranges.values()), position, numbers.dtype)
        beyond = (numbers < low[codes]) | (numbers > high[codes])
        several = [index for index, ranges in enumerate(self.category_ranges.values()) if len(ranges) > 1]
        if batch.any_nan(numeric) or several:
            category = position[codes]
            if batch.any_nan(numeric):
                # A value that is not a number is beyond every span of a known category.
                beyond |= np.isnan(numbers) & (category >= 0)
        # Within its span but in no range: possible only for a category with several ranges.
        between = np.zeros(len(batch), dtype=bool)
        ranges_of = list(self.category_ranges.values())
        for index in several:
            rows = np.flatnonzero((category == index) & ~beyond)
            between[rows] = ~within_numbers(numbers[rows], ranges_of[index])
        return [
            Finding(beyond, BEYOND_CATEGORY_SPAN, list(self.columns)),
            Finding(between, BETWEEN_CATEGORY_RANGES, list(self.columns)),
        ]


def _spans(
    per_category: list[list[Range]], position: np.ndarray, dtype: np.dtype[Any]
) -> tuple[np.ndarray, np.ndarray]:
    """Per entry of ``position`` (a category's index in ``per_category``, or -1), the low and high
    end of that category's span (its first range's start to its last range's end); -1 gets a span
    that holds every number, so that its rows are never beyond.

    Integer numbers against whole-number ends compare as integers, exactly, as they do against
    each range; anything else compares as floats.
    """
    ends = [(ranges[0].min, ranges[-1].max) for ranges in per_category]
    whole = all(isinstance(e, int) for pair in ends for e in pair)
    if dtype.kind in "iu" and whole:
        info = np.iinfo(dtype)
        if all(info.min <= e <= info.max for pair in ends for e in pair):
            lows = np.array([e[0] for e in ends] + [info.min], dtype=dtype)
            highs = np.array([e[1] for e in ends] + [info.max], dtype=dtype)
            return lows[position], highs[position]
    lows = np.array([float(e[0]) for e in ends] + [-np.inf])
    highs = np.array([float(e[1]) for e in ends] + [np.inf])
    return lows[position], highs[position]
