"""Categorical distribution constraint: the categories of one column and their frequencies."""

from __future__ import annotations

from typing import Any

import pandas as pd

from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.findings import BatchColumns, Finding
from service.core.constraints.support import SingleColumnConstraint, plain

UNSEEN_CATEGORY = "QRBDD9002E"


class CategoricalDistributionConstraint(SingleColumnConstraint):
    """The categories seen in one column in training, with their counts and frequencies.

    Content: {"total": n, "categories": [{"value", "count", "frequency"}, ...]} by falling
    count. A payload value that is not a known category is reported as QRBDD9002E with [column].
    """

    def __init__(self, column: str | None = None) -> None:
        super().__init__(
            ConstraintName.CATEGORICAL_DISTRIBUTION_CONSTRAINT,
            ConstraintKind.SINGLE_COLUMN,
        )
        self.columns = [] if column is None else [column]

    @property
    def categories(self) -> list[Any]:
        """The known category values."""
        return [entry["value"] for entry in self.content["categories"]]

    # Learns from a frame where the native base takes nothing: see JsonConstraint.learn_constraints.
    def learn_constraints(self, training_df: pd.DataFrame) -> None:  # type: ignore[override]
        """Learn the category counts of the column; learned when it has any non-missing value."""
        counts = training_df[self.columns[0]].value_counts(dropna=True)
        total = int(counts.sum())
        self.content = {
            "total": total,
            "categories": [
                {
                    "value": plain(value),
                    "count": int(count),
                    "frequency": float(count / total),
                }
                for value, count in counts.items()
            ],
        }
        self.learn_missing(training_df[self.columns[0]])
        self.constraint_learned = total > 0

    def findings(self, batch: BatchColumns) -> list[Finding]:
        column = self.columns[0]
        return [Finding(~batch.isin(column, self.categories), UNSEEN_CATEGORY, [column])]
