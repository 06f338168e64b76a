"""DataConstraintSet: the learned constraints of a data set, with their JSON form and checking."""

from __future__ import annotations

import warnings
from collections.abc import Iterable, Iterator
from typing import Any, Literal

import pandas as pd

from service.core.constraints.categorical import CategoricalDistributionConstraint
from service.core.constraints.constants import ConstraintName
from service.core.constraints.findings import BatchColumns, Finding, RowViolations, flagged_rows
from service.core.constraints.maviel import DataConstraint
from service.core.constraints.numeric_range import NumericRangeConstraint
from service.core.constraints.support import JsonConstraint
from service.core.constraints.two_column import (
    CategoricalCooccurrenceConstraint,
    NumericCategoricalRangeConstraint,
)

CONSTRAINT_CLASSES: dict[str, type[DataConstraint]] = {
    ConstraintName.NUMERIC_RANGE_CONSTRAINT.value: NumericRangeConstraint,
    ConstraintName.CATEGORICAL_DISTRIBUTION_CONSTRAINT.value: CategoricalDistributionConstraint,
    ConstraintName.CATEGORICAL_COOCCURRENCE_CONSTRAINT.value: CategoricalCooccurrenceConstraint,
    ConstraintName.NUMERIC_CATEGORICAL_RANGE_CONSTRAINT.value: NumericCategoricalRangeConstraint,
}


class UncheckedColumnsWarning(UserWarning):
    """A batch was checked without some constrained columns; their constraints were not checked."""


class DataConstraintSet:
    """An ordered collection of learned constraints; truthy when it holds any.

    JSON form: {"constraints": [<each constraint's to_json()>, ...]}, read back by ``from_json``.
    """

    def __init__(self, constraints: Iterable[DataConstraint] = ()) -> None:
        self.constraints: list[DataConstraint] = list(constraints)
        # The constrained columns the last ``check`` lacked (see ``check``).
        self.unchecked_columns: list[Any] = []

    def __len__(self) -> int:
        return len(self.constraints)

    def __iter__(self) -> Iterator[DataConstraint]:
        return iter(self.constraints)

    def add(self, constraint: DataConstraint) -> None:
        """Append a learned constraint."""
        self.constraints.append(constraint)

    def to_json(self) -> dict[str, Any]:
        """A new dict that ``json.dumps`` can write."""
        return {"constraints": [c.to_json() for c in self.constraints]}

    @classmethod
    def from_json(cls, json_obj: dict[str, Any]) -> DataConstraintSet:
        """A new set loaded from a ``to_json()`` value; an unknown name raises ValueError."""
        loaded = []
        for stored in json_obj.get("constraints", []):
            constraint_class = CONSTRAINT_CLASSES.get(stored.get("name"))
            if constraint_class is None:
                raise ValueError(f"Unknown constraint name: {stored.get('name')!r}")
            constraint = constraint_class()
            constraint.from_json(stored)
            loaded.append(constraint)
        return cls(loaded)

    def constrained_columns(self) -> list[Any]:
        """Every column some constraint covers, in order of first appearance."""
        return list(dict.fromkeys(column for c in self.constraints for column in c.columns))

    def lacking_columns(self, payload_df: pd.DataFrame) -> list[Any]:
        """The constrained columns that ``payload_df`` lacks, in order of first appearance."""
        present = set(payload_df.columns)
        return [column for column in self.constrained_columns() if column not in present]

    def check(
        self,
        payload_df: pd.DataFrame,
        result_df: pd.DataFrame | None = None,
        *,
        missing: Literal["raise", "report"] = "raise",
    ) -> list[dict[str, Any]]:
        """Payload rows that violate constraints, in order: [{"row": label, "violations": [...]}].

        Each record comes from ``DataConstraint.get_violation_info``. Rows without violations are
        left out, ``result_df`` is handed through to every constraint, and columns that no
        constraint covers are ignored. A batch that lacks constrained columns raises
        ``ValueError`` naming them; with ``missing="report"`` the constraints over them are not
        checked, ``unchecked_columns`` records them and an ``UncheckedColumnsWarning`` names them.
        """
        lacking = self.lacking_columns(payload_df)
        self.unchecked_columns = lacking
        refuse_or_report_lacking(lacking, missing, "batch", stacklevel=3)
        absent = set(lacking)
        checked = [c for c in self.constraints if absent.isdisjoint(c.columns)]
        if payload_df.index.is_unique and all(type(c) in COLUMN_WISE for c in checked):
            return flagged_rows(payload_df.index, column_findings(checked, BatchColumns(payload_df)))
        found: RowViolations = {}
        for constraint in checked:
            for label, records in constraint.check_violations(payload_df, result_df).items():
                found.setdefault(label, []).extend(records)
        return [{"row": label, "violations": found[label]} for label in payload_df.index if label in found]


def refuse_or_report_lacking(lacking: list[Any], missing: str, what: str, stacklevel: int) -> None:
    """For a ``what`` (batch, frame) that lacks the constrained columns ``lacking``: with ``missing``
    "raise", a ``ValueError`` naming them; with "report", an ``UncheckedColumnsWarning``.
    """
    if missing not in ("raise", "report"):
        raise ValueError(f"missing must be 'raise' or 'report', not {missing!r}")
    if not lacking:
        return
    named = ", ".join(repr(column) for column in lacking)
    if missing == "raise":
        raise ValueError(
            f"The {what} lacks the constrained columns {named}; add them, or pass "
            'missing="report" to check the other constraints and report these columns as unchecked.'
        )
    warnings.warn(
        f"The {what} lacks the constrained columns {named}: their constraints were not checked.",
        UncheckedColumnsWarning,
        stacklevel=stacklevel,
    )


# The classes whose ``check_violations`` is the base's frame around their own ``findings``: a set
# of only these checks a batch column by column. Subclasses may check differently, and go row by row.
COLUMN_WISE: frozenset[type[DataConstraint]] = frozenset(CONSTRAINT_CLASSES.values())


def column_findings(constraints: Iterable[DataConstraint], batch: BatchColumns) -> list[tuple[DataConstraint, Finding]]:
    """Every finding of ``constraints`` (each of a class in ``COLUMN_WISE``) over the whole batch,
    in the order ``check`` reports violations: each constraint judges the rows without a missing
    value in its columns (as the base's checking frame does), then reports missing values of its own.
    """
    found: list[tuple[DataConstraint, Finding]] = []
    for constraint in constraints:
        assert isinstance(constraint, JsonConstraint)
        judged = batch.kept(constraint.columns)
        if judged is None:
            found += [(constraint, f) for f in constraint.findings(batch)]
        elif judged.any():
            found += [(constraint, Finding(f.mask & judged, f.code, f.parameters)) for f in constraint.findings(batch)]
        found += [(constraint, f) for f in constraint.missing_findings(batch)]
    return found
