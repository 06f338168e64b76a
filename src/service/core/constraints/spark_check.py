"""Checking a Spark data frame against a constraint set, partition by partition on the cluster.

The constraint set travels to the executors as its JSON form; each partition's rows arrive as
pandas frames (Arrow batches), are checked there by ``DataConstraintSet.check`` (the same code as
a pandas check), and only the violations leave the partition: counts are summed on the cluster
and the violating rows' records are collected to the driver, or handed back as a data frame.

    from service.core.constraints.spark_check import check_spark

    result = check_spark(constraints, spark.read.parquet("payload/"), row_column="id")
    result.rows, result.flagged_rows, result.by_code   # counted on the cluster
    result.violations                                   # as DataConstraintSet.check gives them

pyspark (with pyarrow, which Spark's pandas functions need) is imported when this module is; without
it (the package's ``spark`` extra) importing the module raises ``ModuleNotFoundError`` saying so, with
the command that installs it.
"""

from __future__ import annotations

import json
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any, Literal

import pandas as pd

from service.core.constraints.constraint_set import DataConstraintSet, refuse_or_report_lacking
from zemko_trelm_utils.extras import spark_missing

try:
    from pyspark.sql import DataFrame, functions as F
    from pyspark.sql.types import IntegerType, LongType, StringType, StructField, StructType
except ModuleNotFoundError as error:
    if error.name is None or error.name.split(".")[0] != "pyspark":
        raise
    raise ModuleNotFoundError(
        spark_missing("The Spark constraint check (service.core.constraints.spark_check)"), name="pyspark"
    ) from error

# Rows checked at once in a partition: Spark hands Arrow batches of its own size (10,000 rows by
# default), and each check has a fixed cost per constraint, so batches are gathered up to this.
CHECK_ROWS = 100_000
POSITION = "__ztu_position"


@dataclass
class SparkCheckResult:
    """What ``check_spark`` found.

    ``rows``: rows checked; ``flagged_rows``: rows with at least one violation; ``by_code``:
    violations per message code. ``violations``: the flagged rows' records in the frame's order,
    as ``DataConstraintSet.check`` returns them ({"row": label, "violations": [...]}), when
    collected. ``violation_frame``: one row per violation (``row``, ``code``, ``violation`` as
    JSON text, ordered within a row by ``seq``), to write out instead of collecting.
    ``unchecked_columns``: the constrained columns the frame lacked (with ``missing="report"``).
    """

    rows: int
    flagged_rows: int
    by_code: dict[str, int]
    violation_frame: DataFrame
    violations: list[dict[str, Any]] | None = None
    unchecked_columns: list[Any] = field(default_factory=list)


def check_spark(
    constraints: DataConstraintSet,
    frame: DataFrame,
    *,
    row_column: str | None = None,
    missing: Literal["raise", "report"] = "raise",
    collect: bool = True,
) -> SparkCheckResult:
    """Check every row of the Spark ``frame`` against ``constraints`` on the cluster.

    A row is labelled by its value of ``row_column`` (which should be unique), or by its position
    in the frame (0, 1, ... in the frame's order) when none is given; the records are those that
    ``constraints.check`` gives for a pandas frame of the same rows with those labels. A frame
    lacking constrained columns raises ``ValueError`` naming them, or with ``missing="report"``
    is checked without their constraints, with an ``UncheckedColumnsWarning``. With ``collect``
    false no record reaches the driver: write ``violation_frame`` out instead.
    """
    if row_column is not None and row_column not in frame.columns:
        raise ValueError(f"The frame has no column {row_column!r} to label its rows with.")
    present = set(frame.columns)
    lacking = [c for c in constraints.constrained_columns() if c not in present]
    refuse_or_report_lacking(lacking, missing, "frame", stacklevel=3)
    checked = DataConstraintSet(c for c in constraints if set(c.columns).isdisjoint(lacking))
    columns = [c for c in checked.constrained_columns() if c != row_column]
    selected = frame.select(F.monotonically_increasing_id().alias(POSITION), *columns, *_row_column(row_column))
    label_type = frame.schema[row_column].dataType if row_column is not None else LongType()
    schema = StructType(
        [
            StructField(POSITION, LongType()),
            StructField("row", label_type),
            StructField("seq", IntegerType()),
            StructField("code", StringType()),
            StructField("violation", StringType()),
            StructField("rows", LongType()),
        ]
    )
    checker = _partition_checker(checked.to_json(), row_column)
    found = selected.mapInPandas(checker, schema).persist()
    try:
        totals = found.agg(
            F.coalesce(F.sum("rows"), F.lit(0)).alias("rows"),
            F.countDistinct(F.when(F.col("code").isNotNull(), F.col(POSITION))).alias("flagged"),
        ).first()
        assert totals is not None
        by_code = {
            r["code"]: int(r["count"]) for r in found.where(F.col("code").isNotNull()).groupBy("code").count().collect()
        }
        violations = _collected(found, row_column is None) if collect else None
    finally:
        found.unpersist()
    violation_frame = (
        selected.mapInPandas(checker, schema).where(F.col("code").isNotNull()).select("row", "seq", "code", "violation")
    )
    return SparkCheckResult(
        rows=int(totals["rows"]),
        flagged_rows=int(totals["flagged"]),
        by_code=by_code,
        violation_frame=violation_frame,
        violations=violations,
        unchecked_columns=lacking,
    )


def _row_column(row_column: str | None) -> list[Any]:
    return [] if row_column is None else [F.col(row_column)]


def _collected(found: DataFrame, by_position: bool) -> list[dict[str, Any]]:
    """The violating rows' records, in the frame's order; with positions as labels, a row's label
    is its index in the frame (positions run per partition, so they are ranked first).
    """
    rows = found.where(F.col("code").isNotNull()).orderBy(POSITION, "seq").collect()
    records: list[dict[str, Any]] = []
    offsets = _partition_offsets(found) if by_position else {}
    for row in rows:
        label = _frame_index(row[POSITION], offsets) if by_position else row["row"]
        if not records or records[-1]["position"] != row[POSITION]:
            records.append({"position": row[POSITION], "row": label, "violations": []})
        records[-1]["violations"].append(json.loads(row["violation"]))
    return [{"row": r["row"], "violations": r["violations"]} for r in records]


def _partition_offsets(found: DataFrame) -> dict[int, int]:
    """Per partition (the upper bits of a position), the index in the frame of its first row."""
    counts = (
        found.where(F.col("rows").isNotNull())
        .groupBy(F.shiftright(F.col(POSITION), 33).alias("partition"))
        .agg(F.sum("rows").alias("rows"))
        .orderBy("partition")
        .collect()
    )
    offsets, start = {}, 0
    for row in counts:
        offsets[int(row["partition"])] = start
        start += int(row["rows"])
    return offsets


def _frame_index(position: int, offsets: dict[int, int]) -> int:
    # monotonically_increasing_id: the partition index in the upper 31 bits, the row within it below.
    return offsets[position >> 33] + (position & ((1 << 33) - 1))


def _partition_checker(constraints_json: dict[str, Any], row_column: str | None) -> Any:
    """The function that checks one partition's batches on an executor."""

    def check_partition(batches: Iterator[pd.DataFrame]) -> Iterator[pd.DataFrame]:
        constraints = DataConstraintSet.from_json(constraints_json)
        for batch in _gathered(batches):
            if batch.empty:
                continue
            positions = batch.pop(POSITION)
            labels = batch.pop(row_column) if row_column is not None else positions
            batch.index = pd.Index(range(len(batch)))
            out: dict[str, list[Any]] = {POSITION: [], "row": [], "seq": [], "code": [], "violation": []}
            for flagged in constraints.check(batch):
                at = flagged["row"]
                for seq, record in enumerate(flagged["violations"]):
                    ((_, info),) = record.items()
                    out[POSITION].append(int(positions.iat[at]))
                    out["row"].append(labels.iat[at])
                    out["seq"].append(seq)
                    out["code"].append(info["code"])
                    out["violation"].append(json.dumps(record, default=str))
            result = pd.DataFrame(out)
            result["rows"] = None
            # The batch's row count, under its first row's position (which names the partition).
            first = int(positions.iat[0])
            count = pd.DataFrame({POSITION: [first], "row": [None], "seq": [None], "code": [None], "violation": [None]})
            count["rows"] = len(batch)
            yield pd.concat([result, count], ignore_index=True)

    return check_partition


def _gathered(batches: Iterator[pd.DataFrame]) -> Iterator[pd.DataFrame]:
    """Spark's Arrow batches gathered into frames of about ``CHECK_ROWS`` rows."""
    pending: list[pd.DataFrame] = []
    size = 0
    for batch in batches:
        pending.append(batch)
        size += len(batch)
        if size >= CHECK_ROWS:
            yield pd.concat(pending, ignore_index=True)
            pending, size = [], 0
    if pending:
        yield pd.concat(pending, ignore_index=True)
