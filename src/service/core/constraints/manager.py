"""DataConstraintMgr: learns the data constraints of a training data frame."""

from __future__ import annotations

import json
import logging
from collections.abc import Mapping, Sequence
from itertools import combinations, product
from typing import Any

import pandas as pd
from tqdm.auto import tqdm

from service.core.constraints.categorical import CategoricalDistributionConstraint
from service.core.constraints.constraint_set import DataConstraintSet
from service.core.constraints.numeric_range import NumericRangeConstraint
from service.core.constraints.overrides import (
    CATEGORICAL,
    NUMERIC,
    ColumnOverride,
    resolve_overrides,
)
from service.core.constraints.support import JsonConstraint
from service.core.constraints.training_data import check_training_data
from service.core.constraints.two_column import (
    CategoricalCooccurrenceConstraint,
    NumericCategoricalRangeConstraint,
)

logger = logging.getLogger(__name__)

# Categorical columns with more distinct values than this take no part in column pairs.
MAX_TWO_COLUMN_CATEGORIES = 50


class DataConstraintMgr:
    """Decides which constraints a training frame supports and learns them into a set."""

    def learn_constraints(
        self,
        training_df: pd.DataFrame,
        feature_columns: Sequence[str],
        categorical_columns: Sequence[str] | None,
        progress_bar: bool = True,
        *,
        enable_two_col_learner: bool = True,
        categorical_unique_threshold: float = 0.8,
        debug: bool = False,
        user_overrides: Sequence[dict[str, Any]] | None = None,
    ) -> DataConstraintSet:
        """Learn a constraint per usable feature column and, if enabled, per column pair.

        Columns are categorical when declared, non-numeric or boolean, else numeric; the
        ``user_overrides`` format (see ``overrides``) can force either or switch constraints
        off. A categorical column whose distinct values make up more than
        ``categorical_unique_threshold`` of its non-missing values looks like an identifier and
        is skipped. ``debug`` logs every learned constraint and skipped column at INFO;
        ``progress_bar`` shows bars over the columns and the column pairs. The data is checked
        first (``check_training_data``): bad data fails before anything is learned.
        """
        overrides = resolve_overrides(user_overrides, feature_columns)
        check_training_data(training_df, feature_columns)
        declared = set(categorical_columns or [])
        learned = DataConstraintSet()
        kinds: dict[str, str] = {}
        columns = tqdm(feature_columns, desc="Column constraints", disable=not progress_bar)
        for column in columns:
            values, override = training_df[column], overrides[column]
            kind = _column_kind(values, column in declared, override, categorical_unique_threshold)
            if kind is None:
                _report(debug, f"Skipped {column}: no values or too many distinct categories")
                continue
            kinds[column] = kind
            if override.single_column:
                single = CategoricalDistributionConstraint if kind == CATEGORICAL else None
                _learn((single or NumericRangeConstraint)(column), training_df, learned, debug)
        if enable_two_col_learner:
            paired = [c for c in kinds if overrides[c].two_column]
            pairs = tqdm(
                _pair_constraints(training_df, paired, kinds),
                desc="Column pair constraints",
                disable=not progress_bar,
            )
            for constraint in pairs:
                _learn(constraint, training_df, learned, debug)
        return learned


def _column_kind(values: pd.Series, declared: bool, override: ColumnOverride, unique_threshold: float) -> str | None:
    """CATEGORICAL, NUMERIC, or None when the column is skipped."""
    if override.kind is not None:
        return override.kind
    is_bool = pd.api.types.is_bool_dtype(values.dtype)
    if pd.api.types.is_numeric_dtype(values.dtype) and not is_bool and not declared:
        return NUMERIC
    present = values.count()
    return CATEGORICAL if present and values.nunique() / present <= unique_threshold else None


def _pair_constraints(
    training_df: pd.DataFrame, columns: Sequence[str], kinds: Mapping[str, str]
) -> list[JsonConstraint]:
    """Unlearned two-column constraints: categorical pairs, then (categorical, numeric) pairs."""
    categorical = [
        c for c in columns if kinds[c] == CATEGORICAL and training_df[c].nunique() <= MAX_TWO_COLUMN_CATEGORIES
    ]
    numeric = [c for c in columns if kinds[c] == NUMERIC]
    cooccurrence: list[JsonConstraint] = [
        CategoricalCooccurrenceConstraint(a, b) for a, b in combinations(categorical, 2)
    ]
    per_category: list[JsonConstraint] = [
        NumericCategoricalRangeConstraint(c, n) for c, n in product(categorical, numeric)
    ]
    return cooccurrence + per_category


def _learn(constraint: JsonConstraint, training_df: pd.DataFrame, into: DataConstraintSet, debug: bool) -> None:
    """Learn ``constraint`` and keep it when it learned something."""
    constraint.learn_constraints(training_df)
    if constraint.constraint_learned:
        into.add(constraint)
        _report(debug, f"Learned {json.dumps(constraint.to_json())}")


def _report(debug: bool, message: str) -> None:
    if debug:
        logger.info(message)
