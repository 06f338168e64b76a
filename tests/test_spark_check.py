"""The constraint check on a Spark data frame gives what the pandas check gives on the same rows."""

from __future__ import annotations

import json
import warnings

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import DataFrame, SparkSession

from service.core.constraints.constraint_set import DataConstraintSet, UncheckedColumnsWarning
from service.core.constraints.manager import DataConstraintMgr
from test_constraint_check_columns import CATEGORICAL, NUMERIC, batch, training

pytest.importorskip("pyarrow", reason="Spark's pandas functions need pyarrow")


@pytest.fixture(scope="module")
def constraints() -> DataConstraintSet:
    return DataConstraintMgr().learn_constraints(training(3000, seed=1), NUMERIC + CATEGORICAL, CATEGORICAL, False)


def spark_frame(spark: SparkSession, frame: pd.DataFrame, partitions: int = 3) -> tuple[DataFrame, pd.DataFrame]:
    """The frame as Spark holds it: numbers as doubles, everything else as text (None stays null)."""
    typed = pd.DataFrame(
        {c: pd.to_numeric(frame[c], errors="coerce").astype(float) for c in NUMERIC}
        | {c: frame[c].map(lambda v: None if pd.isna(v) else str(v)) for c in CATEGORICAL}
        | {"id": [f"r{i}" for i in range(len(frame))]}
    )
    rows = [
        tuple(None if isinstance(v, float) and np.isnan(v) else v for v in r) for r in typed.itertuples(index=False)
    ]
    schema = ", ".join(f"{c} double" for c in NUMERIC) + ", " + ", ".join(f"{c} string" for c in CATEGORICAL)
    return spark.createDataFrame(rows, schema + ", id string").repartition(partitions), typed


@pytest.mark.parametrize("dirt", [0.0, 0.05])
def test_spark_check_matches_the_pandas_check_row_for_row(
    spark: SparkSession, constraints: DataConstraintSet, dirt: float
) -> None:
    from service.core.constraints.spark_check import check_spark

    frame, _ = spark_frame(spark, batch(3000, seed=11, dirt=dirt))
    # The same rows as the Spark frame holds them, in its order.
    local = frame.toPandas().set_index("id")
    expected = constraints.check(local)
    result = check_spark(constraints, frame, row_column="id")
    assert result.rows == 3000
    assert result.violations == expected
    assert result.flagged_rows == len(expected)
    codes: dict[str, int] = {}
    for row in expected:
        for record in row["violations"]:
            ((_, info),) = record.items()
            codes[info["code"]] = codes.get(info["code"], 0) + 1
    assert result.by_code == codes
    if dirt:
        assert len(expected) > 100
        # Equal records are still records of their own, as the pandas check makes them.
        records = [record for row in result.violations for record in row["violations"]]
        columns = [info["columns"] for record in records for info in record.values()]
        assert len({id(r) for r in records}) == len(records)
        assert len({id(c) for c in columns}) == len(columns)


def test_rows_without_a_label_column_are_labelled_by_position(
    spark: SparkSession, constraints: DataConstraintSet
) -> None:
    from service.core.constraints.spark_check import check_spark

    frame, _ = spark_frame(spark, batch(2000, seed=12, dirt=0.02), partitions=4)
    local = frame.drop("id").toPandas()
    result = check_spark(constraints, frame.drop("id"))
    assert result.violations == constraints.check(local)


def test_no_record_is_collected_when_asked_and_the_frame_of_violations_holds_them(
    spark: SparkSession, constraints: DataConstraintSet
) -> None:
    from service.core.constraints.spark_check import check_spark

    frame, _ = spark_frame(spark, batch(1000, seed=13, dirt=0.05))
    result = check_spark(constraints, frame, row_column="id", collect=False)
    assert result.violations is None
    written = result.violation_frame.orderBy("row", "seq").toPandas()
    assert len(written) == sum(result.by_code.values())
    assert set(written["row"]) == {r["row"] for r in constraints.check(frame.toPandas().set_index("id"))}
    assert all(json.loads(v) for v in written["violation"])


def test_lacking_columns_are_refused_or_reported(spark: SparkSession, constraints: DataConstraintSet) -> None:
    from service.core.constraints.spark_check import check_spark

    frame, _ = spark_frame(spark, batch(300, seed=14, dirt=0.0))
    narrowed = frame.drop("visits")
    with pytest.raises(ValueError, match="lacks the constrained columns 'visits'"):
        check_spark(constraints, narrowed)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = check_spark(constraints, narrowed, missing="report", row_column="id")
    assert result.unchecked_columns == ["visits"]
    assert any(issubclass(w.category, UncheckedColumnsWarning) for w in caught)
    with pytest.raises(ValueError, match="no column 'nope'"):
        check_spark(constraints, frame, row_column="nope")


@pytest.mark.parametrize("collect", [True, False])
def test_an_empty_frame_has_no_rows_and_no_violations(
    spark: SparkSession, constraints: DataConstraintSet, collect: bool
) -> None:
    from service.core.constraints.spark_check import check_spark

    frame, _ = spark_frame(spark, batch(50, seed=15, dirt=0.0))
    result = check_spark(constraints, frame.limit(0), row_column="id", collect=collect)
    assert (result.rows, result.flagged_rows, result.by_code) == (0, 0, {})
    assert result.violations == ([] if collect else None)
