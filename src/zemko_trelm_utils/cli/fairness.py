"""``ztu fairness``: the attributes correlated with a protected attribute, and how its majority and
minority groups are distributed over them, on Spark.
"""

from __future__ import annotations

import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pandas as pd

from zemko_trelm_utils.cli.inputs import Columns, InputError, is_number_column, one_line
from zemko_trelm_utils.cli.spark import spark_session


@dataclass(frozen=True)
class Fairness:
    """The correlated attributes with their shares of the model's weight, and the group mappings."""

    data: Path
    rows: int
    protected: str
    majority: list[Any]
    minority: list[Any]
    columns: Columns
    group_rows: dict[str, int]
    correlated: list[dict[str, Any]]
    majority_mapping: list[dict[str, Any]]
    minority_mapping: list[dict[str, Any]]
    master: str
    seconds: float

    def lines(self) -> list[str]:
        lines = [
            f"data: {self.rows} rows of {self.data}, protected attribute {self.protected!r} "
            f"(majority {_values(self.majority)}, minority {_values(self.minority)})",
            *self.columns.notes(),
        ]
        if not self.correlated:
            lines.append("correlated attributes: none (no attribute predicts the protected one well enough)")
        else:
            lines.append("correlated attributes, with their share of the weight of a model predicting it:")
            width = max(len(entry["feature"]) for entry in self.correlated)
            lines += [f"  {e['feature']:<{width}}  {e['correlation_value']:.4f}" for e in self.correlated]
        for title, mapping in (("majority", self.majority_mapping), ("minority", self.minority_mapping)):
            for group in mapping:
                value = group["feature_value"]
                lines.append(f"{title} {self.protected} = {value!r} ({self.group_rows.get(str(value), 0)} rows):")
                for correlation in group["correlations"]:
                    shown = ", ".join(
                        f"{value_text(v['feature_value'])} {v['relative_weight']:.3f}"
                        for v in correlation["values"][:3]
                    )
                    more = len(correlation["values"]) - 3
                    lines.append(f"  {correlation['feature']}: {shown}" + (f", +{more} more" if more > 0 else ""))
        lines.append(f"Spark {self.master}, {self.seconds:.1f} s")
        return lines

    def to_json(self) -> dict[str, Any]:
        return {
            "data": str(self.data),
            "rows": self.rows,
            "protected_attribute": self.protected,
            "majority": self.majority,
            "minority": self.minority,
            "features": self.columns.features,
            "categorical_columns": self.columns.categorical,
            "group_rows": self.group_rows,
            "correlated_attributes": self.correlated,
            "majority_mapping": self.majority_mapping,
            "minority_mapping": self.minority_mapping,
            "seconds": self.seconds,
        }


def group_values(frame: pd.DataFrame, column: str, given: Sequence[str]) -> list[Any]:
    """The group values typed as the column holds them: numbers for a numeric column, text otherwise.
    A value the column never holds is refused.
    """
    values: list[Any] = list(given)
    if is_number_column(frame[column]):
        try:
            values = [int(v) if pd.api.types.is_integer_dtype(frame[column].dtype) else float(v) for v in given]
        except ValueError as error:
            raise InputError(f"the column {column!r} holds numbers: {one_line(error)}") from error
    present = set(frame[column].dropna().map(lambda v: v if is_number_column(frame[column]) else str(v)))
    absent = [v for v in values if v not in present]
    if absent:
        raise InputError(f"the column {column!r} never holds {_values(absent)}")
    return values


def run(
    data_path: Path,
    frame: pd.DataFrame,
    protected: str,
    majority: Sequence[str],
    minority: Sequence[str],
    columns: Columns,
    master: str,
) -> Fairness:
    """Find the correlated attributes and the group mappings on a Spark session on ``master``."""
    from zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor import CorrelationUtils, MappingUtils

    start = time.perf_counter()
    majority_values = group_values(frame, protected, majority)
    minority_values = group_values(frame, protected, minority)
    selected = frame[[protected, *columns.features]]
    group_rows = {str(k): int(v) for k, v in selected[protected].value_counts().items()}
    with spark_session(master) as spark:
        data = spark.createDataFrame(_for_spark(selected, columns.categorical)).cache()
        details = {"feature_columns": columns.features, "categorical_columns": columns.categorical}
        correlated = CorrelationUtils.find_correlated_attributes(data, details, protected)
        names = [entry["feature"] for entry in correlated]
        protected_details = {"feature": protected, "majority": majority_values, "minority": minority_values}
        majority_mapping, minority_mapping = MappingUtils.find_correlated_maj_min(data, protected_details, names)
        data.unpersist()
    return Fairness(
        data=data_path,
        rows=len(frame),
        protected=protected,
        majority=majority_values,
        minority=minority_values,
        columns=columns,
        group_rows=group_rows,
        correlated=[{"feature": e["feature"], "correlation_value": float(e["correlation_value"])} for e in correlated],
        majority_mapping=majority_mapping,
        minority_mapping=minority_mapping,
        master=master,
        seconds=time.perf_counter() - start,
    )


def _for_spark(frame: pd.DataFrame, text_columns: Sequence[str]) -> pd.DataFrame:
    """Categorical columns as text and missing values as None, which Spark takes as nulls."""
    converted = frame.copy()
    for column in converted.columns:
        if column in text_columns or not is_number_column(converted[column]):
            if pd.api.types.is_bool_dtype(converted[column].dtype):
                continue
            converted[column] = converted[column].map(str, na_action="ignore").astype(object)
    return converted.astype(object).where(converted.notna(), None)


def value_text(value: Any) -> str:
    """A category as itself, a numeric bucket as [low, high]."""
    if isinstance(value, list):
        return f"[{value[0]:g}, {value[1]:g}]" if all(isinstance(v, int | float) for v in value) else str(value)
    return str(value)


def _values(values: Sequence[Any]) -> str:
    return ", ".join(repr(v) for v in values)
