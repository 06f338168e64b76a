"""Plumbing shared by the concrete data constraints: JSON form and violation collection."""

from __future__ import annotations

from abc import abstractmethod
from typing import Any

import numpy as np
import pandas as pd

from service.core.constraints.maviel import DataConstraint
from zemko_trelm_utils.drift.batch.util.constraint_utils import get_primitive_value

# Row label -> the violation records (from ``DataConstraint.get_violation_info``) of that row.
RowViolations = dict[Any, list[dict[str, Any]]]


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

    def check_violations(self, payload: pd.DataFrame, result_df: pd.DataFrame | None) -> dict[Any, Any]:
        """The base's violations, then one per missing value when training had none."""
        found: RowViolations = super().check_violations(payload, result_df)
        if self.content.get("missing") == 0 and self.columns and self.columns[0] in payload.columns:
            column = self.columns[0]
            missing = payload[column].isna().to_numpy()
            add_violations(found, collect_violations(self, payload, missing, MISSING_VALUE, [column]))
        return found


def plain(value: Any) -> Any:
    """A value as JSON can hold it: array-library scalars become int, float or bool."""
    return get_primitive_value(value)


def collect_violations(
    constraint: DataConstraint,
    payload: pd.DataFrame,
    mask: Any,
    code: str,
    parameters: list[Any],
) -> RowViolations:
    """One violation record per payload row where ``mask`` is true, keyed by row label.

    Every record gets its own copy of ``parameters``, since the record keeps the list it is given.
    """
    labels = payload.index[np.asarray(mask, dtype=bool)]
    return {plain(label): [constraint.get_violation_info(code, list(parameters))] for label in labels}


def add_violations(into: RowViolations, more: RowViolations) -> RowViolations:
    """Append the records of ``more`` to ``into`` row by row and return ``into``."""
    for label, records in more.items():
        into.setdefault(label, []).extend(records)
    return into
