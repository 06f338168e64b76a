"""DataConstraintMgr: learns the data constraints of a training data frame."""

from __future__ import annotations

import json
import logging
from collections.abc import Mapping, Sequence
from itertools import combinations, product
from typing import Any

import numpy as np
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
# Share of rows from the training distribution that the learned constraints may flag.
DEFAULT_FALSE_ALARM_RATE = 0.01
# Column pairs of each kind (two categorical; categorical and numeric) that get a constraint,
# the most dependent first.
DEFAULT_MAX_COLUMN_PAIRS = 100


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
        false_alarm_rate: float = DEFAULT_FALSE_ALARM_RATE,
        max_column_pairs: int | None = DEFAULT_MAX_COLUMN_PAIRS,
    ) -> DataConstraintSet:
        """Learn a constraint per usable feature column and, if enabled, per column pair.

        Columns are categorical when declared, non-numeric or boolean, else numeric; the
        ``user_overrides`` format (see ``overrides``) can force either or switch constraints
        off. A categorical column whose distinct values make up more than
        ``categorical_unique_threshold`` of its non-missing values looks like an identifier and
        is skipped. ``debug`` logs every learned constraint and skipped column at INFO;
        ``progress_bar`` shows bars over the columns and the column pairs. The data is checked
        first (``check_training_data``): bad data fails before anything is learned.

        ``false_alarm_rate`` (default 1%) is the share of new rows from the training
        distribution that the constraints may flag: it is shared out over the constraints, each
        numeric range getting its part per end and each categorical pair its part for combinations
        it forbids (see ``learn_ranges`` and ``CategoricalCooccurrenceConstraint``). New
        categories are always flagged. ``max_column_pairs`` caps the column pairs of each kind that
        get a constraint, the most dependent first (Cramer's V for two categorical columns, the
        correlation ratio for a categorical and a numeric one); None keeps every pair.
        """
        if not 0 < false_alarm_rate < 1:
            raise ValueError(f"false_alarm_rate must lie strictly between 0 and 1, not {false_alarm_rate!r}")
        if max_column_pairs is not None and max_column_pairs < 0:
            raise ValueError(f"max_column_pairs must be None or at least 0, not {max_column_pairs!r}")
        overrides = resolve_overrides(user_overrides, feature_columns)
        check_training_data(training_df, feature_columns)
        declared = set(categorical_columns or [])
        kinds: dict[str, str] = {}
        for column in feature_columns:
            kind = _column_kind(
                training_df[column], column in declared, overrides[column], categorical_unique_threshold
            )
            if kind is None:
                _report(debug, f"Skipped {column}: no values or too many distinct categories")
            else:
                kinds[column] = kind
        singles = [c for c in kinds if overrides[c].single_column]
        cooccurring: list[tuple[str, str]] = []
        per_category: list[tuple[str, str]] = []
        if enable_two_col_learner:
            paired = [c for c in kinds if overrides[c].two_column]
            cooccurring, per_category = _ranked_pairs(training_df, paired, kinds, max_column_pairs)
        # The single-column ranges and the column pairs share the rate equally (the ranges take it
        # all when there are no pairs); within each, every range end and every categorical pair
        # may flag its share of the rows.
        ranged = sum(kinds[c] == NUMERIC for c in singles)
        paired_checks = 2 * len(per_category) + len(cooccurring)
        single_rate = false_alarm_rate / (2 if paired_checks else 1)
        single_share = single_rate / max(1, 2 * ranged)
        share = (false_alarm_rate - single_rate if ranged else false_alarm_rate) / max(1, paired_checks)
        learned = DataConstraintSet()
        for column in tqdm(singles, desc="Column constraints", disable=not progress_bar):
            single: JsonConstraint
            if kinds[column] == CATEGORICAL:
                single = CategoricalDistributionConstraint(column)
            else:
                single = NumericRangeConstraint(column, single_share)
            _learn(single, training_df, learned, debug)
        pairs: list[JsonConstraint] = [CategoricalCooccurrenceConstraint(a, b, share) for a, b in cooccurring]
        pairs += [NumericCategoricalRangeConstraint(c, n, share) for c, n in per_category]
        for constraint in tqdm(pairs, desc="Column pair constraints", disable=not progress_bar):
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


def _ranked_pairs(
    training_df: pd.DataFrame, columns: Sequence[str], kinds: Mapping[str, str], cap: int | None
) -> tuple[list[tuple[str, str]], list[tuple[str, str]]]:
    """The categorical pairs and the (categorical, numeric) pairs to learn, each the ``cap`` most
    dependent (all when ``cap`` is None) in the order of ``columns``.
    """
    codes = {
        c: pd.factorize(training_df[c], sort=True)
        for c in columns
        if kinds[c] == CATEGORICAL and training_df[c].nunique() <= MAX_TWO_COLUMN_CATEGORIES
    }
    categorical = [(c, coded[0], len(coded[1])) for c, coded in codes.items()]
    numeric = [c for c in columns if kinds[c] == NUMERIC]
    cooccurring = [(a, b) for (a, _, _), (b, _, _) in combinations(categorical, 2)]
    per_category = [(c, n) for (c, _, _), n in product(categorical, numeric)]
    if cap is None:
        return cooccurring, per_category
    if len(cooccurring) > cap:
        strength = [_cramers_v(a, ka, b, kb) for (_, a, ka), (_, b, kb) in combinations(categorical, 2)]
        cooccurring = _strongest(cooccurring, strength, cap)
    if len(per_category) > cap:
        numbers = {n: pd.to_numeric(training_df[n], errors="coerce").to_numpy(dtype=float) for n in numeric}
        strength = [_correlation_ratio(a, ka, numbers[n]) for (_, a, ka), n in product(categorical, numeric)]
        per_category = _strongest(per_category, strength, cap)
    return cooccurring, per_category


def _strongest(pairs: list[tuple[str, str]], strength: Sequence[float], cap: int) -> list[tuple[str, str]]:
    """The ``cap`` pairs of greatest ``strength`` (ties: earlier first), in their original order."""
    order = np.argsort(-np.nan_to_num(np.asarray(strength, dtype=float), nan=-1.0), kind="stable")
    return [pairs[i] for i in sorted(order[:cap])]


def _cramers_v(first: np.ndarray, first_count: int, second: np.ndarray, second_count: int) -> float:
    """Cramer's V of two factorised columns (codes, -1 for missing) over the rows holding both."""
    both = (first >= 0) & (second >= 0)
    flat = np.bincount(first[both] * second_count + second[both], minlength=first_count * second_count)
    table = flat.reshape(first_count, second_count).astype(float)
    table = table[table.sum(axis=1) > 0][:, table.sum(axis=0) > 0]
    total = table.sum()
    smaller = min(table.shape) - 1
    if total == 0 or smaller < 1:
        return 0.0
    expected = np.outer(table.sum(axis=1), table.sum(axis=0)) / total
    chi2 = float(((table - expected) ** 2 / expected).sum())
    return float(np.sqrt(chi2 / (total * smaller)))


def _correlation_ratio(codes: np.ndarray, count: int, numbers: np.ndarray) -> float:
    """The correlation ratio (eta) of a numeric column on a factorised categorical one."""
    both = (codes >= 0) & np.isfinite(numbers)
    codes, numbers = codes[both], numbers[both]
    if numbers.size == 0:
        return 0.0
    sizes = np.bincount(codes, minlength=count)
    sums = np.bincount(codes, weights=numbers, minlength=count)
    present = sizes > 0
    mean = numbers.mean()
    between = float((sizes[present] * (sums[present] / sizes[present] - mean) ** 2).sum())
    total = float(((numbers - mean) ** 2).sum())
    return float(np.sqrt(between / total)) if total > 0 else 0.0


def _learn(constraint: JsonConstraint, training_df: pd.DataFrame, into: DataConstraintSet, debug: bool) -> None:
    """Learn ``constraint`` and keep it when it learned something."""
    constraint.learn_constraints(training_df)
    if constraint.constraint_learned:
        into.add(constraint)
        _report(debug, f"Learned {json.dumps(constraint.to_json())}")


def _report(debug: bool, message: str) -> None:
    if debug:
        logger.info(message)
