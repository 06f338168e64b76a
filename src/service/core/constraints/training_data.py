"""Checks on a training frame, made before any scoring or learning.

The drift detection model and the constraint manager both read the label and feature columns of
the caller's frame; data they cannot learn from must fail at once, with a message that names the
column, not after minutes of training with an error from deep inside pandas or ``json``. The rules:

- the label and feature columns are named by a ``str`` or an ``int`` (JSON holds the feature names,
  and the constraints look columns up by them), and each name occurs once in the frame;
- a numeric feature column holds no infinity: a learned range would either stretch to infinity,
  and so accept anything, or leave the infinite training values out and report the same values as
  violations later; missing values (NaN) are fine and are left out of learning;
- any other feature column is categorical: its values are written into the constraints as JSON,
  so they must be text, numbers or bools (no bytes, dates, decimals or other objects).
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Hashable, Sequence

import numpy as np
import pandas as pd

# Category values that JSON writes and reads back as equal values.
CATEGORY_TYPES = (str, int, float, bool, np.integer, np.floating, np.bool_)
# What pandas infers for object columns holding only such values.
CATEGORY_INFERRED = {"empty", "string", "integer", "floating", "mixed-integer-float", "boolean"}


def check_training_data(
    training_df: pd.DataFrame, feature_columns: Sequence[Hashable], label_column: Hashable | None = None
) -> None:
    """Raise ``ValueError`` naming the column and the problem when ``training_df`` breaks a rule
    of this module; a column missing from the frame raises the frame's own ``KeyError``.
    """
    counts: Counter[Hashable] = Counter(training_df.columns)
    named = ([("label", label_column)] if label_column is not None else []) + [("feature", c) for c in feature_columns]
    for role, column in named:
        if not isinstance(column, str | int):
            kind = type(column).__name__
            raise ValueError(
                f"The {role} column {column!r} has a name of type {kind}; column names must be str or int."
            )
        if counts[column] > 1:
            raise ValueError(
                f"The {role} column {column!r} occurs {counts[column]} times in the training data; "
                "the label and feature columns must have unique names."
            )
    for column in feature_columns:
        _check_values(column, training_df[column])


def _check_values(column: Hashable, values: pd.Series) -> None:
    dtype = values.dtype
    if pd.api.types.is_float_dtype(dtype):
        infinite = int(np.isinf(values.to_numpy(dtype=float, na_value=np.nan)).sum())
        if infinite:
            raise ValueError(
                f"The feature column {column!r} holds infinite values ({infinite} found); "
                "replace them with NaN (missing) or finite numbers."
            )
    elif pd.api.types.is_numeric_dtype(dtype) or isinstance(dtype, pd.StringDtype):
        return
    elif isinstance(dtype, pd.CategoricalDtype):
        # Every category is written, used or not.
        _check_values(column, pd.Series(dtype.categories))
    elif pd.api.types.is_object_dtype(dtype):
        if pd.api.types.infer_dtype(values, skipna=True) in CATEGORY_INFERRED:
            return
        odd = next((v for v in values.dropna() if not isinstance(v, CATEGORY_TYPES)), None)
        if odd is not None:
            raise ValueError(
                f"The feature column {column!r} holds {type(odd).__name__} values such as {odd!r}; "
                "categorical values must be str, int, float or bool: convert the column first "
                "(decode bytes, or make text or numbers)."
            )
    else:
        raise ValueError(
            f"The feature column {column!r} has the type {dtype}; feature columns must hold numbers, bools or "
            "text: convert the column first (for example dates to text or to numbers)."
        )
