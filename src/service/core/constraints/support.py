"""Plumbing shared by the concrete data constraints: JSON form and column-wise checking."""

from __future__ import annotations

from abc import abstractmethod
from typing import Any

import pandas as pd

from service.core.constraints.findings import BatchColumns, Finding, RowViolations, plain, row_violations
from service.core.constraints.maviel import DataConstraint

__all__ = ["JsonConstraint", "RowViolations", "SingleColumnConstraint", "constraint_json", "plain"]


def constraint_json(constraint: DataConstraint) -> dict[str, Any]:
    """The JSON object of a learned constraint.

    Holds "name", "id", "kind", "columns" and "content"; the last four are what
    ``DataConstraint.from_json`` reads back, "name" selects the class on loading.
    """
    return {
        "name": constraint.name.value,
        "id": constraint.id,
        "kind": constraint.kind.value,
        "columns": list(constraint.columns),
        "content": constraint.content,
    }


class JsonConstraint(DataConstraint):
    """A data constraint stored as ``constraint_json`` and loaded back by ``DataConstraint.from_json``.

    The concrete constraints derive from it and learn from a training frame; one that
    rebuilds state of its own from the content extends ``from_json``.
    """

    # The native base declares learn_constraints(self), a placeholder that raises
    # NotImplementedError. Every constraint here learns from the training frame instead, so it
    # cannot stand in for the base there: code holding a plain DataConstraint cannot learn it,
    # which is why the manager works with JsonConstraint.
    @abstractmethod
    def learn_constraints(self, training_df: pd.DataFrame) -> None:  # type: ignore[override]
        """Learn the constraint's content from ``training_df`` and set ``constraint_learned``."""
        raise NotImplementedError

    def to_json(self) -> dict[str, Any]:
        """The constraint's JSON object (see ``constraint_json``)."""
        return constraint_json(self)

    def from_json(self, json_obj: dict[str, Any]) -> None:
        """Load a stored constraint into this instance."""
        super().from_json(json_obj)

    @abstractmethod
    def findings(self, batch: BatchColumns) -> list[Finding]:
        """The constraint's violations in every row of ``batch`` that it judges (no value of its
        columns missing); what the other rows' masks hold does not matter.
        """
        raise NotImplementedError

    def missing_findings(self, batch: BatchColumns) -> list[Finding]:
        """Violations reported for rows with missing values, which ``findings`` does not judge."""
        return []

    def _check_violations(self, payload: pd.DataFrame, result_df: pd.DataFrame | None) -> RowViolations:
        return row_violations(self, payload.index, self.findings(BatchColumns(payload)))


# "The {0} feature value is unexpected."
MISSING_VALUE = "QRBDD9006E"


class SingleColumnConstraint(JsonConstraint):
    """A constraint on one column that also remembers how many training values were missing.

    Content holds "missing", that count; when it is 0, a missing payload value (which the base
    leaves out of checking) is reported as QRBDD9006E with [column]: a column that stops being
    delivered, or loses a category to missing values, is seen. Stored constraints without the
    count check as before.
    """

    def learn_missing(self, values: pd.Series) -> None:
        """Record how many of the training ``values`` are missing."""
        self.content["missing"] = int(values.isna().sum())

    def missing_findings(self, batch: BatchColumns) -> list[Finding]:
        """One violation per missing value when training had none."""
        if self.content.get("missing") != 0 or not self.columns or self.columns[0] not in batch.payload.columns:
            return []
        column = self.columns[0]
        return [Finding(batch.missing(column), MISSING_VALUE, [column])]

    def check_violations(self, payload: pd.DataFrame, result_df: pd.DataFrame | None) -> dict[Any, Any]:
        """The base's violations, then one per missing value when training had none."""
        found: RowViolations = super().check_violations(payload, result_df)
        for label, records in row_violations(self, payload.index, self.missing_findings(BatchColumns(payload))).items():
            found.setdefault(label, []).extend(records)
        return found
