"""Numeric range constraint: the value clusters of one numeric column."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.findings import BatchColumns, Finding
from service.core.constraints.range_learning import (
    DEFAULT_TAIL_RATE,
    as_numbers,
    learn_ranges,
    ranges_from_json,
    ranges_text,
    ranges_to_json,
    within_numbers,
)
from service.core.constraints.support import MISSING_VALUE, SingleColumnConstraint
from zemko_trelm_utils.drift.batch.constraints.pindor import Range

OUT_OF_RANGE = "QRBDD9003E"
# Shares the code of a missing value: "The {0} feature value is unexpected."
UNEXPECTED_VALUE = MISSING_VALUE


class NumericRangeConstraint(SingleColumnConstraint):
    """The ranges in which the values of one numeric column were seen in training.

    Content: {"is_integer": bool, "ranges": [{"min", "max", "count"}, ...], "whole": bool,
    "missing": int}. A payload value outside every range is reported as QRBDD9003E with [column,
    ranges text]; when every training value was a whole number ("whole"), a value within the ranges
    that is not is reported as QRBDD9006E with [column] (a scaled or shifted count, say). Stored
    constraints without "whole" do not make that check.
    """

    def __init__(self, column: str | None = None, tail_rate: float = DEFAULT_TAIL_RATE) -> None:
        """``tail_rate``: share of new values from the training distribution that may fall beyond
        each end of the learned ranges (see ``learn_ranges``); only learning uses it.
        """
        super().__init__(ConstraintName.NUMERIC_RANGE_CONSTRAINT, ConstraintKind.SINGLE_COLUMN)
        self.columns = [] if column is None else [column]
        self.tail_rate = tail_rate
        self.ranges: list[Range] = []

    # Learns from a frame where the native base takes nothing: see JsonConstraint.learn_constraints.
    def learn_constraints(self, training_df: pd.DataFrame) -> None:  # type: ignore[override]
        """Learn the ranges of the column from ``training_df``; learned only when any remain."""
        values = training_df[self.columns[0]]
        is_integer = pd.api.types.is_integer_dtype(values.dtype)
        self.ranges = learn_ranges(values, is_integer, self.tail_rate)
        numbers = as_numbers(values)
        whole = bool(np.all(np.mod(numbers[~np.isnan(numbers)], 1) == 0)) if numbers.dtype.kind == "f" else True
        self.content = {"is_integer": is_integer, "ranges": ranges_to_json(self.ranges), "whole": whole}
        self.learn_missing(training_df[self.columns[0]])
        self.constraint_learned = bool(self.ranges)

    def from_json(self, json_obj: dict[str, Any]) -> None:
        """Load a stored constraint into this instance and rebuild its ranges."""
        super().from_json(json_obj)
        self.ranges = ranges_from_json(self.content["ranges"])

    def findings(self, batch: BatchColumns) -> list[Finding]:
        column = self.columns[0]
        numbers = batch.numbers(column)
        outside = ~within_numbers(numbers, self.ranges)
        found = [Finding(outside, OUT_OF_RANGE, [column, ranges_text(self.ranges)])]
        if self.content.get("whole") and numbers.dtype.kind == "f":
            # Integers are whole; floats (and non-numbers, NaN) are judged.
            fractional = ~outside & (np.isnan(numbers) | (np.mod(numbers, 1) != 0))
            found.append(Finding(fractional, UNEXPECTED_VALUE, [column]))
        return found
