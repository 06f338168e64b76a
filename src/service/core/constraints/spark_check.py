"""Checking a Spark data frame against a constraint set, partition by partition on the cluster.

The constraint set travels to the executors as its JSON form; each partition's rows arrive as Arrow
batches (``mapInArrow``), gathered into pandas frames of about ``CHECK_ROWS`` rows, text columns as
categories, and are checked there by the column-wise code of a pandas check. Only what the check finds
leaves the partition: per batch its row count, its flagged rows and its violations per message code,
and, to collect, one short row per violation that names its record, each distinct record once per
batch as JSON. Counts are summed on the cluster (or, when the records are collected anyway, on the
driver from the executors' per-batch counts), and the violating rows' records are built on the driver,
or handed back as a data frame.

    from service.core.constraints.spark_check import check_spark

    result = check_spark(constraints, spark.read.parquet("payload/"), row_column="id")
    result.rows, result.flagged_rows, result.by_code   # counted on the cluster
    result.violations                                   # as DataConstraintSet.check gives them

pyspark and pyarrow (which Spark's Arrow functions need on the driver and the executors) are imported
when this module is.
"""

from __future__ import annotations

import json
import marshal
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
from pyspark.sql import DataFrame, functions as F
from pyspark.sql.types import DataType, IntegerType, LongType, StringType, StructField, StructType

from service.core.constraints.constraint_set import (
    COLUMN_WISE,
    DataConstraintSet,
    column_findings,
    refuse_or_report_lacking,
)
from service.core.constraints.findings import BatchColumns, Finding
from service.core.constraints.maviel import DataConstraint

# Rows checked at once in a partition: Spark hands Arrow batches of its own size (10,000 rows by
# default), and each check has a fixed cost per constraint, so batches are gathered up to this.
CHECK_ROWS = 200_000
POSITION = "__ztu_position"
# A row's position: its partition's index in the upper bits, its index in the partition below (the
# layout of Spark's monotonically_increasing_id).
PARTITION_SHIFT = 33

# What a partition hands back: "collect" the violations (short rows naming their records) with the
# counts, "count" the counts alone, "frame" one row per violation with its record as JSON text.
Mode = Literal["collect", "count", "frame"]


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
    false no record reaches the driver: write ``violation_frame`` out instead. Runs one Spark job
    (``violation_frame`` runs the check again when it is used).
    """
    if row_column is not None and row_column not in frame.columns:
        raise ValueError(f"The frame has no column {row_column!r} to label its rows with.")
    present = set(frame.columns)
    lacking = [c for c in constraints.constrained_columns() if c not in present]
    refuse_or_report_lacking(lacking, missing, "frame", stacklevel=3)
    checked = DataConstraintSet(c for c in constraints if set(c.columns).isdisjoint(lacking))
    columns = checked.constrained_columns()
    selected = frame.select(*columns, *([] if row_column is None or row_column in columns else [row_column]))
    label_type = frame.schema[row_column].dataType if row_column is not None else LongType()
    timezone = frame.sparkSession.conf.get("spark.sql.session.timeZone") or "UTC"

    def checker(mode: Mode) -> Callable[[Iterator[pa.RecordBatch]], Iterator[pa.RecordBatch]]:
        return _partition_checker(checked.to_json(), row_column, mode, timezone)

    violation_frame = selected.mapInArrow(checker("frame"), _schema("frame", label_type))
    found = selected.mapInArrow(checker("collect" if collect else "count"), _schema("collect", label_type))
    if collect:
        rows, flagged, by_code, violations = _collected(found.toArrow(), by_position=row_column is None)
    else:
        rows, flagged, by_code = _counted_on_the_cluster(found)
        violations = None
    return SparkCheckResult(
        rows=rows,
        flagged_rows=flagged,
        by_code=by_code,
        violation_frame=violation_frame,
        violations=violations,
        unchecked_columns=lacking,
    )


def _schema(mode: Mode, label_type: DataType) -> StructType:
    """What a partition hands back.

    "frame": one row per violation (``row``, ``seq``, ``code``, ``violation``). Otherwise four kinds
    of rows, told apart by which fields are set: per batch (``POSITION`` is its first row's), its
    ``count`` of rows and its ``flagged`` rows; per batch and message code, its ``code`` and
    ``count`` of violations; and, to collect, per distinct violation record of a batch its ``record``
    number and the ``violation`` as JSON, and per violation its row's ``POSITION``, ``row`` label (with
    a label column), ``seq`` (its place among the row's violations), ``code`` and ``record``.
    """
    if mode == "frame":
        names = [("row", label_type), ("seq", IntegerType()), ("code", StringType()), ("violation", StringType())]
    else:
        names = [
            (POSITION, LongType()),
            ("row", label_type),
            ("seq", IntegerType()),
            ("code", StringType()),
            ("record", IntegerType()),
            ("violation", StringType()),
            ("count", LongType()),
            ("flagged", LongType()),
        ]
    return StructType([StructField(name, kind) for name, kind in names])


# On the executors


def _partition_checker(
    constraints_json: dict[str, Any], row_column: str | None, mode: Mode, timezone: str
) -> Callable[[Iterator[pa.RecordBatch]], Iterator[pa.RecordBatch]]:
    """The function that checks one partition's batches on an executor."""

    def check_partition(batches: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        from pyspark import TaskContext

        constraints = DataConstraintSet.from_json(constraints_json)
        assert all(type(c) in COLUMN_WISE for c in constraints)
        checked = set(constraints.constrained_columns())
        context = TaskContext.get()
        first = (context.partitionId() if context is not None else 0) << PARTITION_SHIFT
        for table in _gathered(batches):
            labels = None if row_column is None else table.column(row_column)
            inputs = table if row_column is None or row_column in checked else table.drop_columns([row_column])
            frame = _as_pandas(inputs, timezone)
            findings = [(c, f) for c, f in column_findings(constraints, BatchColumns(frame)) if f.mask.any()]
            yield from _handed_back(mode, findings, first, table.num_rows, labels)
            first += table.num_rows

    return check_partition


def _gathered(batches: Iterator[pa.RecordBatch]) -> Iterator[pa.Table]:
    """Spark's Arrow batches gathered (without copying) into tables of about ``CHECK_ROWS`` rows."""
    pending: list[pa.RecordBatch] = []
    size = 0
    for batch in batches:
        if batch.num_rows == 0:
            continue
        pending.append(batch)
        size += batch.num_rows
        if size >= CHECK_ROWS:
            yield pa.Table.from_batches(pending)
            pending, size = [], 0
    if pending:
        yield pa.Table.from_batches(pending)


def _as_pandas(table: pa.Table, timezone: str) -> pd.DataFrame:
    """The rows as the check reads them: what pyspark's pandas functions would give, except that
    text columns become categories (their distinct values found once, in Arrow's dictionary
    encoding), which the check reads as it reads the text.
    """
    columns: dict[str, pd.Series] = {}
    for name, values in zip(table.column_names, table.columns, strict=True):
        kind = values.type
        if pa.types.is_string(kind) or pa.types.is_large_string(kind):
            columns[name] = values.dictionary_encode().to_pandas()
        elif pa.types.is_timestamp(kind):
            # As pyspark hands them to pandas: the session's local time, without a time zone.
            local = pc.local_timestamp(values.cast(pa.timestamp(kind.unit, timezone))) if kind.tz else values
            columns[name] = local.cast(pa.timestamp("ns")).to_pandas()
        else:
            columns[name] = values.to_pandas()
    return pd.DataFrame(columns, copy=False)


def _handed_back(
    mode: Mode,
    findings: list[tuple[DataConstraint, Finding]],
    first: int,
    rows: int,
    labels: pa.ChunkedArray | None,
) -> Iterator[pa.RecordBatch]:
    """The rows a checked batch hands back (see ``_schema``); ``first`` is its first row's position."""
    at, which, seq = _violations(findings)
    codes = [f.code for _, f in findings]
    texts = [json.dumps(c.get_violation_info(f.code, list(f.parameters)), default=str) for c, f in findings]
    numbers: dict[str, int] = {}
    record = np.array([numbers.setdefault(text, len(numbers)) for text in texts], dtype=np.int32)[which]
    code = pa.array(codes, pa.string()).take(pa.array(which))
    row = labels.take(at).combine_chunks() if labels is not None else None
    if mode == "frame":
        yield _rows(
            _arrow_schema("frame", labels),
            at.size,
            {"row": row if row is not None else first + at, "seq": seq, "code": code},
            {"violation": pa.array(list(numbers), pa.string()).take(pa.array(record))},
        )
        return
    schema = _arrow_schema("collect", labels)
    per_code: dict[str, int] = {}
    for (_, finding), name in zip(findings, codes, strict=True):
        per_code[name] = per_code.get(name, 0) + int(np.count_nonzero(finding.mask))
    flagged = int(np.count_nonzero(at[1:] != at[:-1])) + 1 if at.size else 0
    yield _rows(
        schema,
        1 + len(per_code),
        {POSITION: [first] * (1 + len(per_code)), "code": [None, *per_code]},
        {"count": [rows, *per_code.values()], "flagged": [flagged] + [None] * len(per_code)},
    )
    if mode == "collect" and at.size:
        yield _rows(
            schema,
            len(numbers),
            {POSITION: [first] * len(numbers), "record": list(numbers.values()), "violation": list(numbers)},
        )
        yield _rows(schema, at.size, {POSITION: first + at, "row": row, "seq": seq, "code": code, "record": record})


def _violations(findings: list[tuple[DataConstraint, Finding]]) -> tuple[np.ndarray, np.ndarray, pa.Array]:
    """Per violation, in the order of ``check``'s records (by row, then in the findings' order): its
    row, its finding's index in ``findings``, and its place among its row's violations.
    """
    if not findings:
        empty = np.zeros(0, dtype=np.int64)
        return empty, empty, pa.array(empty, pa.int32())
    rows = [np.flatnonzero(f.mask) for _, f in findings]
    at = np.concatenate(rows)
    which = np.repeat(np.arange(len(rows)), [r.size for r in rows])
    ranked = np.lexsort((which, at))
    at, which = at[ranked], which[ranked]
    starts = np.flatnonzero(np.r_[True, at[1:] != at[:-1]])
    seq = np.arange(at.size) - np.repeat(starts, np.diff(np.r_[starts, at.size]))
    return at, which, pa.array(seq, pa.int32())


def _arrow_schema(mode: Mode, labels: pa.ChunkedArray | None) -> pa.Schema:
    kinds = {
        POSITION: pa.int64(),
        "row": labels.type if labels is not None else pa.int64(),
        "seq": pa.int32(),
        "code": pa.string(),
        "record": pa.int32(),
        "violation": pa.string(),
        "count": pa.int64(),
        "flagged": pa.int64(),
    }
    names = ["row", "seq", "code", "violation"] if mode == "frame" else list(kinds)
    return pa.schema([(name, kinds[name]) for name in names])


def _rows(schema: pa.Schema, size: int, *given: dict[str, Any]) -> pa.RecordBatch:
    """A batch of ``size`` rows of ``schema`` with the ``given`` fields set (lists, NumPy or Arrow
    arrays), the others null.
    """
    values = {name: value for part in given for name, value in part.items() if value is not None}
    arrays = []
    for f in schema:
        value = values.get(f.name)
        if value is None:
            arrays.append(pa.nulls(size, f.type))
        elif isinstance(value, pa.Array):
            arrays.append(value.cast(f.type))
        else:
            arrays.append(pa.array(value, f.type))
    return pa.RecordBatch.from_arrays(arrays, schema=schema)


# On the driver


def _counted_on_the_cluster(found: DataFrame) -> tuple[int, int, dict[str, int]]:
    """Rows, flagged rows and violations per code, summed on the cluster."""
    sums = found.groupBy("code").agg(F.sum("count").alias("count"), F.sum("flagged").alias("flagged")).collect()
    rows = flagged = 0
    by_code: dict[str, int] = {}
    for entry in sums:
        if entry["code"] is None:
            rows, flagged = int(entry["count"] or 0), int(entry["flagged"] or 0)
        else:
            by_code[entry["code"]] = int(entry["count"])
    return rows, flagged, dict(sorted(by_code.items()))


def _collected(table: pa.Table, *, by_position: bool) -> tuple[int, int, dict[str, int], list[dict[str, Any]]]:
    """Rows, flagged rows, violations per code and the flagged rows' records, in the frame's order,
    from what the partitions handed back. With positions as labels, a row's label is its index in
    the frame: its partition's first row's index (the rows of the partitions before) plus its index
    in the partition.
    """
    is_violation = pc.is_valid(table["seq"])
    batches = table.filter(pc.is_valid(table["flagged"]))
    per_code = table.filter(pc.and_(pc.invert(is_violation), pc.is_valid(table["code"])))
    records = table.filter(pc.and_(pc.invert(is_violation), pc.is_valid(table["violation"])))
    violations = table.filter(is_violation)

    rows = int(pc.sum(batches["count"]).as_py() or 0)
    flagged = int(pc.sum(batches["flagged"]).as_py() or 0)
    summed = per_code.group_by("code").aggregate([("count", "sum")])
    by_code = dict(sorted(zip(summed["code"].to_pylist(), summed["count_sum"].to_pylist(), strict=True)))
    if violations.num_rows == 0:
        return rows, flagged, by_code, []

    # Each violation's record: the one its batch (the last to start at or before it) numbered so.
    starts = np.unique(batches[POSITION].to_numpy())
    record_batch = np.searchsorted(starts, records[POSITION].to_numpy())
    width = int(pc.max(records["record"]).as_py()) + 1
    lookup = np.full(starts.size * width, -1, dtype=np.int64)
    lookup[record_batch * width + records["record"].to_numpy()] = np.arange(records.num_rows)
    blobs = [marshal.dumps(json.loads(text)) for text in records["violation"].to_pylist()]

    position = violations[POSITION].to_numpy()
    ranked = np.lexsort((violations["seq"].to_numpy(), position))
    position = position[ranked]
    batch = np.searchsorted(starts, position, side="right") - 1
    blob = lookup[batch * width + violations["record"].to_numpy()[ranked]]
    row_starts = np.flatnonzero(np.r_[True, position[1:] != position[:-1]])
    row_ends = np.r_[row_starts[1:], position.size]
    if by_position:
        labels = _frame_index(position[row_starts], batches).tolist()
    else:
        labels = violations["row"].take(pa.array(ranked[row_starts])).to_pylist()
    loads = marshal.loads
    every = [loads(blobs[i]) for i in blob.tolist()]
    found = [
        {"row": label, "violations": every[start:end]}
        for label, start, end in zip(labels, row_starts.tolist(), row_ends.tolist(), strict=True)
    ]
    return rows, flagged, by_code, found


def _frame_index(positions: np.ndarray, batches: pa.Table) -> np.ndarray:
    """The index in the frame of the rows at ``positions``: the rows of the partitions before
    theirs, plus their index in their partition.
    """
    partitions, of_batch = np.unique(batches[POSITION].to_numpy() >> PARTITION_SHIFT, return_inverse=True)
    counted = np.bincount(of_batch, weights=batches["count"].to_numpy()).astype(np.int64)
    before = np.cumsum(counted) - counted
    index: np.ndarray = before[np.searchsorted(partitions, positions >> PARTITION_SHIFT)]
    index += positions & ((1 << PARTITION_SHIFT) - 1)
    return index
