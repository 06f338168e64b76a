"""Kinds and names of the data constraints learned for drift detection."""

from __future__ import annotations

from enum import Enum


class ConstraintKind(Enum):
    """How many columns a constraint covers."""

    SINGLE_COLUMN = "single_column"
    TWO_COLUMN = "two_column"


class ConstraintName(Enum):
    """What a constraint describes; the value is what violation records show."""

    NUMERIC_RANGE_CONSTRAINT = "numeric_range_constraint"
    CATEGORICAL_DISTRIBUTION_CONSTRAINT = "categorical_distribution_constraint"
    CATEGORICAL_COOCCURRENCE_CONSTRAINT = "categorical_cooccurrence_constraint"
    NUMERIC_CATEGORICAL_RANGE_CONSTRAINT = "numeric_categorical_range_constraint"
