"""Constants shared by the batch fairness jobs."""

from __future__ import annotations

from typing import Final

CLASSIFICATION_MODEL_TYPE: Final = "classification"
"""A model whose label is categorical (a string or boolean column)."""

REGRESSION_MODEL_TYPE: Final = "regression"
"""A model whose label is numerical."""
