"""User overrides of constraint learning: per-feature switches and forced column kinds.

``user_overrides`` is a list of dicts, later entries winning over earlier ones::

    {"features": ["age", "zip"],                  # required: feature columns it applies to
     "constraint_type": "categorical",            # optional: "categorical" or "numeric"
     "learn_distribution_constraint": False,      # optional, default True: single-column constraint
     "learn_two_column_constraints": False}       # optional, default True: join column pairs
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

CATEGORICAL = "categorical"
NUMERIC = "numeric"
KEYS = {
    "features",
    "constraint_type",
    "learn_distribution_constraint",
    "learn_two_column_constraints",
}


@dataclass
class ColumnOverride:
    """What the user decided for one feature column; None kind means "detect it"."""

    kind: str | None = None
    single_column: bool = True
    two_column: bool = True


def resolve_overrides(
    user_overrides: Sequence[dict[str, Any]] | None, feature_columns: Sequence[str]
) -> dict[str, ColumnOverride]:
    """One ``ColumnOverride`` per feature column; a malformed entry raises ``ValueError``."""
    resolved = {column: ColumnOverride() for column in feature_columns}
    for entry in user_overrides or []:
        if not isinstance(entry, dict) or not KEYS.issuperset(entry) or "features" not in entry:
            raise ValueError(f"A user override needs 'features' and only the keys {sorted(KEYS)}: {entry!r}")
        features = entry["features"]
        if not isinstance(features, list) or not set(features).issubset(resolved):
            raise ValueError(f"User override features must list feature columns: {features!r}")
        kind = entry.get("constraint_type")
        if kind not in (None, CATEGORICAL, NUMERIC):
            raise ValueError(f"constraint_type must be '{CATEGORICAL}' or '{NUMERIC}', got {kind!r}")
        for feature in features:
            override = resolved[feature]
            override.kind = kind or override.kind
            override.single_column = bool(entry.get("learn_distribution_constraint", override.single_column))
            override.two_column = bool(entry.get("learn_two_column_constraints", override.two_column))
    return resolved
