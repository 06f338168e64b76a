"""Checking whole columns at once: what a constraint finds in a batch, as row masks.

A constraint states its findings as boolean masks over the batch's rows, each with the message code
and parameters of the violation it reports. Masks are computed with column operations, and a
violation record is built only for a row a mask selects, so clean rows cost a few vector
operations per constraint and the rest is proportional to the violations.
"""

from __future__ import annotations

import gc
from collections.abc import Hashable, Iterable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from service.core.constraints.range_learning import as_numbers
from zemko_trelm_utils.drift.batch.util.constraint_utils import get_primitive_value

if TYPE_CHECKING:
    from service.core.constraints.maviel import DataConstraint

# Row label -> the violation records (from ``DataConstraint.get_violation_info``) of that row.
RowViolations = dict[Any, list[dict[str, Any]]]


@dataclass(frozen=True)
class Finding:
    """The rows of a batch (``mask``) that violate a constraint with one message code."""

    mask: np.ndarray
    code: str
    parameters: list[Any]


class BatchColumns:
    """A batch's columns in the forms the checks compare, each computed once per batch and shared
    by every constraint over the column: numbers, missing-value masks, and category codes.
    """

    def __init__(self, payload: pd.DataFrame) -> None:
        self.payload = payload
        self._numbers: dict[Hashable, np.ndarray] = {}
        self._missing: dict[Hashable, np.ndarray] = {}
        self._codes: dict[Hashable, tuple[np.ndarray, pd.Index]] = {}
        self._any_nan: dict[Hashable, bool] = {}
        self._any_missing: dict[Hashable, bool] = {}

    def __len__(self) -> int:
        return len(self.payload)

    def numbers(self, column: Hashable) -> np.ndarray:
        """The column as ``as_numbers`` gives it (integers exact, non-numbers NaN)."""
        if column not in self._numbers:
            self._numbers[column] = as_numbers(self.payload[column])
        return self._numbers[column]

    def any_nan(self, column: Hashable) -> bool:
        """Whether any of the column's ``numbers`` is NaN (missing, or not a number)."""
        if column not in self._any_nan:
            numbers = self.numbers(column)
            self._any_nan[column] = numbers.dtype.kind == "f" and bool(np.isnan(numbers).any())
        return self._any_nan[column]

    def missing(self, column: Hashable) -> np.ndarray:
        """Per row, whether the column's value is missing (None, NaN, NaT, NA)."""
        if column not in self._missing:
            values = self.payload[column]
            if values.dtype.kind in "biu":
                self._missing[column] = np.zeros(len(values), dtype=bool)
            elif column in self._codes or values.dtype == object:
                # Factorizing skips exactly the values that count as missing.
                self._missing[column] = self.codes(column)[0] < 0
            else:
                self._missing[column] = values.isna().to_numpy(dtype=bool)
        return self._missing[column]

    def kept(self, columns: Iterable[Hashable]) -> np.ndarray | None:
        """Per row, whether no value of ``columns`` is missing: the rows a constraint judges; None
        when that is every row.
        """
        kept: np.ndarray | None = None
        for column in columns:
            missing = self.missing(column)
            if self.any_missing(column):
                kept = ~missing if kept is None else kept & ~missing
        return kept

    def any_missing(self, column: Hashable) -> bool:
        """Whether any of the column's values is missing."""
        if column not in self._any_missing:
            self._any_missing[column] = bool(self.missing(column).any())
        return self._any_missing[column]

    def codes(self, column: Hashable) -> tuple[np.ndarray, pd.Index]:
        """Per row, the position of its value among the column's distinct values (-1 if missing),
        and those values (the categories themselves for a categorical column).
        """
        if column not in self._codes:
            values = self.payload[column]
            if isinstance(values.dtype, pd.CategoricalDtype):
                codes, uniques = values.cat.codes.to_numpy(), values.cat.categories
            else:
                codes, uniques = pd.factorize(values, use_na_sentinel=True)
            # Array indexing works on intp: codes of that type are looked up without a cast.
            self._codes[column] = (np.asarray(codes).astype(np.intp, copy=False), pd.Index(uniques))
        return self._codes[column]

    def lookup(self, column: Hashable, values: Sequence[Any]) -> np.ndarray:
        """Per distinct value of the column (``codes``), then for a missing value (code -1, the
        last entry), its position in ``values``, or -1 if it is not among them.
        """
        _, uniques = self.codes(column)
        if not len(values):
            return np.full(len(uniques) + 1, -1, dtype=np.intp)
        return np.append(pd.Index(values).get_indexer(uniques), -1)

    def positions_of(self, column: Hashable, values: Sequence[Any]) -> np.ndarray:
        """Per row, the position in ``values`` of its value (-1 if not among them or missing)."""
        return np.asarray(self.lookup(column, values)[self.codes(column)[0]])

    def isin(self, column: Hashable, values: Sequence[Any]) -> np.ndarray:
        """Per row, whether its value is one of ``values`` (a missing value never is)."""
        codes, uniques = self.codes(column)
        among = np.append(np.asarray(uniques.isin(values), dtype=bool), False)
        return np.asarray(among[codes])


def plain(value: Any) -> Any:
    """A value as JSON can hold it: array-library scalars become int, float or bool."""
    return get_primitive_value(value)


def row_violations(constraint: DataConstraint, labels: pd.Index, findings: Iterable[Finding]) -> RowViolations:
    """The violation records of ``findings``, row label by row label, in the findings' order."""
    found: RowViolations = {}
    for finding in findings:
        for label in labels[np.flatnonzero(finding.mask)].tolist():
            found.setdefault(plain(label), []).append(
                constraint.get_violation_info(finding.code, list(finding.parameters))
            )
    return found


@contextmanager
def collector_paused() -> Iterator[None]:
    """Python's cyclic garbage collector paused for the block, which builds many records (dicts and
    lists without cycles, so nothing for it to find): as their number grows it would walk all of
    them again and again, which more than doubles the time of a batch with many violations.
    """
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def flagged_rows(labels: pd.Index, findings: Iterable[tuple[DataConstraint, Finding]]) -> list[dict[str, Any]]:
    """One record per row with a violation, in row order: {"row": label, "violations": [...]},
    the violations in the order of ``findings``. ``labels`` must be unique.
    """
    with collector_paused():
        return _flagged_rows(labels, findings)


def _flagged_rows(labels: pd.Index, findings: Iterable[tuple[DataConstraint, Finding]]) -> list[dict[str, Any]]:
    positions: list[np.ndarray] = []
    order: list[np.ndarray] = []
    records: list[dict[str, Any]] = []
    for constraint, finding in findings:
        if not finding.mask.any():
            continue
        rows = np.flatnonzero(finding.mask)
        positions.append(rows)
        order.append(np.arange(len(records), len(records) + rows.size))
        records.extend(constraint.get_violation_info(finding.code, list(finding.parameters)) for _ in range(rows.size))
    if not records:
        return []
    every_position = np.concatenate(positions)
    every_record = np.concatenate(order)
    ranked = np.lexsort((every_record, every_position))
    every_position, every_record = every_position[ranked], every_record[ranked]
    starts = np.flatnonzero(np.r_[True, every_position[1:] != every_position[:-1]])
    ends = np.r_[starts[1:], len(every_position)]
    row_labels = labels[every_position[starts]].tolist()
    return [
        {"row": label, "violations": [records[i] for i in every_record[start:end].tolist()]}
        for label, start, end in zip(row_labels, starts.tolist(), ends.tolist(), strict=True)
    ]
