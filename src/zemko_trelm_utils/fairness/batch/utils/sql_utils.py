"""Spark filter conditions that select the rows of a group.

Both operations return a ``pyspark.sql.Column`` condition for ``DataFrame.filter``,
built from column expressions with the values passed as literals, never as SQL
text, so a value holding a quote selects exactly its own rows. ``column`` is the
name of a top-level column, taken literally: dots, spaces and backticks in it
are part of the name.

Categorical groups, ``get_cat_filter_query(column, operator, values)``:

- ``"=="``: the rows whose value equals one of ``values``;
- ``"!="``: the rows whose value equals none of ``values``.

Equality is null-safe: a ``None`` in ``values`` matches the rows where the
column is null, and a null cell differs from every other value (so ``"!="``
keeps null rows unless ``None`` is among ``values``). Values are strings,
booleans, numbers or anything else Spark takes as a literal.

Numerical groups, ``get_num_filter_query(column, values)``: each element of
``values`` is one group, and a row matches when it falls into any of them:

- a number (``int``, ``float``, ``Decimal`` or a NumPy number, not a ``bool``):
  the rows whose value equals it;
- a two-element list or tuple ``[low, high]`` of numbers with ``low <= high``:
  the rows whose value lies in the closed interval, ``low <= value <= high``.

Null cells match no numerical group. An empty ``values`` matches no row with
``"=="`` or ``get_num_filter_query`` and every row with ``"!="``.

    df.filter(SQLUtils.get_cat_filter_query("gender", "==", ["female"]))
    df.filter(SQLUtils.get_num_filter_query("age", [[18, 25], 65]))

The module imports without pyspark (the package's ``spark`` extra); its operations then raise
``ModuleNotFoundError`` saying what is missing and how to install it.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Sequence
from decimal import Decimal
from functools import reduce
from typing import Final

import numpy as np

from zemko_trelm_utils.extras import require_spark

try:
    from pyspark.sql import Column, functions as F
except ImportError:  # without the spark extra: the operations say so when called
    SPARK_IMPORTED = False
else:
    SPARK_IMPORTED = True

EQUAL: Final = "=="
NOT_EQUAL: Final = "!="
CATEGORICAL_OPERATORS: Final = (EQUAL, NOT_EQUAL)


def _column(name: str) -> Column:
    """The top-level column of that name; quoted so that Spark reads no path into it."""
    if not SPARK_IMPORTED:
        require_spark("The indirect-bias module's group filters (zemko_trelm_utils.fairness.batch.utils.sql_utils)")
        import pyspark.sql  # noqa: F401 - installed, yet it failed to import: its own error
    return F.col("`" + name.replace("`", "``") + "`")


def _any_of(conditions: Sequence[Column]) -> Column:
    """The OR of the conditions; false for none."""
    return reduce(Column.__or__, conditions) if conditions else F.lit(False)


def _values(values: Sequence[object]) -> Sequence[object]:
    """``values`` itself, after refusing text, which would be taken character by character."""
    if isinstance(values, (str, bytes)) or not isinstance(values, Sequence):
        raise TypeError(f"values must be a list of values, not {type(values).__name__}")
    return values


def _plain(value: object) -> object:
    """A NumPy scalar as the equivalent Python value (Spark literals want those); else the value."""
    return value.item() if isinstance(value, np.generic) else value


def _number(value: object) -> int | float | Decimal | None:
    """The value as a plain Python number, or None when it is not a number (a ``bool`` is not)."""
    value = _plain(value)
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float, Decimal)):
        return value
    if isinstance(value, numbers.Real):
        return float(value)
    return None


def _is_nan(number: float | Decimal) -> bool:
    return number.is_nan() if isinstance(number, Decimal) else math.isnan(number)


def _numerical_group(column: Column, group: object, position: int) -> Column:
    """The condition of one numerical group; ``ValueError`` for a malformed group."""
    number = _number(group)
    if number is not None:
        return column == F.lit(number)
    if isinstance(group, (list, tuple)) and len(group) == 2:
        low, high = _number(group[0]), _number(group[1])
        if low is not None and high is not None:
            if _is_nan(low) or _is_nan(high):
                raise ValueError(f"numerical group at index {position} has a NaN bound: {group!r}")
            if low > high:
                raise ValueError(f"numerical group at index {position} has low > high: {group!r}")
            return column.between(F.lit(low), F.lit(high))
    raise ValueError(
        f"numerical group at index {position} must be a number or a [low, high] pair of numbers, not {group!r}"
    )


class SQLUtils:
    """Filter conditions for groups of rows; every method is called on the class itself."""

    @staticmethod
    def get_cat_filter_query(column: str, operator: str, values: Sequence[object]) -> Column:
        """The rows whose ``column`` equals one of ``values`` (``"=="``) or none of them (``"!="``).

        Null-safe: ``None`` matches nulls. Another operator raises ``ValueError``.
        """
        if operator not in CATEGORICAL_OPERATORS:
            raise ValueError(
                f"unknown operator {operator!r} for a categorical filter; expected one of "
                + ", ".join(repr(known) for known in CATEGORICAL_OPERATORS)
            )
        target = _column(column)
        matches = _any_of([target.eqNullSafe(F.lit(_plain(value))) for value in _values(values)])
        return matches if operator == EQUAL else ~matches

    @staticmethod
    def get_num_filter_query(column: str, values: Sequence[object]) -> Column:
        """The rows whose ``column`` falls into any of the groups in ``values``.

        A group is a number (equality) or a ``[low, high]`` pair (both ends included);
        anything else raises ``ValueError``.
        """
        target = _column(column)
        groups = enumerate(_values(values))
        return _any_of([_numerical_group(target, group, position) for position, group in groups])
