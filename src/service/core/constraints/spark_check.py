"""Checking a Spark data frame against a constraint set, partition by partition on the cluster.

The constraint set travels to the executors as its JSON form; each partition's rows arrive as Arrow
batches (``mapInArrow``), gathered into pandas frames of about ``CHECK_ROWS`` rows, and are checked
there by the column-wise code of a pandas check. Only what the check finds leaves the partition: per
batch its row count, flagged rows and violations per message code, and, to collect, one short row per
flagged row naming the list of violation records it has; each distinct record and list travels once
per batch. Counts are summed on the cluster (or, when the records are collected anyway, on the driver
from the executors' per-batch counts), and the flagged rows' records are built on the driver, or
handed back as a data frame of violations.

    from service.core.constraints.spark_check import check_spark

    result = check_spark(constraints, spark.read.parquet("payload/"), row_column="id")
    result.rows, result.flagged_rows, result.by_code   # counted on the cluster
    result.violations                                   # as DataConstraintSet.check gives them

pyspark and pyarrow (which Spark's Arrow functions need on the driver and the executors) are imported
when this module is; without pyspark (the package's ``spark`` extra) importing the module raises
``ModuleNotFoundError`` saying so, with the command that installs it.
"""

from __future__ import annotations

import json
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

from service.core.constraints.constraint_set import (
    COLUMN_WISE,
    DataConstraintSet,
    column_findings,
    refuse_or_report_lacking,
)
from service.core.constraints.findings import BatchColumns, Finding, collector_paused
from service.core.constraints.maviel import DataConstraint
from zemko_trelm_utils.extras import spark_missing

try:
    from pyspark.sql import DataFrame, SparkSession, functions as F
    from pyspark.sql.types import ByteType, DataType, IntegerType, LongType, StringType, StructField, StructType
except ModuleNotFoundError as error:
    if error.name is None or error.name.split(".")[0] != "pyspark":
        raise
    raise ModuleNotFoundError(
        spark_missing("The Spark constraint check (service.core.constraints.spark_check)"), name="pyspark"
    ) from error

# Rows checked at once in a partition: Spark hands Arrow batches of its own size (10,000 rows by
# default), and each check has a fixed cost per constraint, so batches are gathered up to this.
CHECK_ROWS = 200_000
POSITION = "__ztu_position"
# A row's position: its partition's index in the upper bits, its index in the partition below (the
# layout of Spark's monotonically_increasing_id).
PARTITION_SHIFT = 33

# The byte limit of Spark's Arrow batches, and the value that turns it off.
ARROW_MAX_BYTES = "spark.sql.execution.arrow.maxBytesPerBatch"
NO_BYTE_LIMIT = 2**31 - 1

# What a partition hands back: "collect" the flagged rows (short rows naming their records) with the
# counts, "count" the counts alone, "frame" one row per violation with its record as JSON text.
Mode = Literal["collect", "count", "frame"]

# The kinds of rows a partition hands back to collect or count (see ``_schema``).
BATCH, CODE, RECORD, RECORD_LIST, FLAGGED_ROW = range(5)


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
    false no record reaches the driver: write ``violation_frame`` out instead. The check is one
    Spark job; ``violation_frame`` runs it again when it is used, labelling rows by ``row_column``
    or else by a number that grows with the position (that of ``monotonically_increasing_id``).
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
    violations = None
    with _batches_by_row_count(frame.sparkSession):
        if collect:
            rows, flagged, by_code, violations = _collected(found.toArrow(), by_position=row_column is None)
        else:
            rows, flagged, by_code = _counted_on_the_cluster(found)
    return SparkCheckResult(
        rows=rows,
        flagged_rows=flagged,
        by_code=by_code,
        violation_frame=violation_frame,
        violations=violations,
        unchecked_columns=lacking,
    )


@contextmanager
def _batches_by_row_count(session: SparkSession) -> Iterator[None]:
    """For the block, Spark cuts the Arrow batches for the Python workers by their row count alone
    (``spark.sql.execution.arrow.maxRecordsPerBatch``), unless the session sets a byte limit.

    With a byte limit Spark measures the batch after every row it adds, which costs about as much
    as writing the row; the row limit keeps batches of a few columns small anyway.
    """
    if session.conf.get(ARROW_MAX_BYTES, None) is not None:
        yield
        return
    session.conf.set(ARROW_MAX_BYTES, str(NO_BYTE_LIMIT))
    try:
        yield
    finally:
        session.conf.unset(ARROW_MAX_BYTES)


def _schema(mode: Mode, label_type: DataType) -> StructType:
    """What a partition hands back.

    "frame": one row per violation: its row's label (``row``), its place among the row's violations
    (``seq``), its message ``code`` and its record as JSON (``violation``). Otherwise rows of these
    ``kind``s, ``POSITION`` being a flagged row's or else the batch's first row's:

    - ``BATCH``: the batch's ``count`` of rows and its ``flagged`` rows;
    - ``CODE``: per message ``code``, the batch's ``count`` of its violations;
    - ``RECORD`` (to collect): a distinct violation record of the batch, its ``number`` and its
      ``text`` as JSON;
    - ``RECORD_LIST`` (to collect): a distinct list of the batch's records, in the order a row has
      them, its ``number`` and its ``text``, the records' numbers as JSON;
    - ``FLAGGED_ROW`` (to collect): a flagged row, its label (``row``, with a label column) and the
      ``number`` of its list of records.
    """
    if mode == "frame":
        names = [("row", label_type), ("seq", IntegerType()), ("code", StringType()), ("violation", StringType())]
    else:
        names = [
            ("kind", ByteType()),
            (POSITION, LongType()),
            ("row", label_type),
            ("code", StringType()),
            ("number", IntegerType()),
            ("text", StringType()),
            ("count", LongType()),
            ("flagged", LongType()),
        ]
    return StructType([StructField(name, kind) for name, kind in names])


def _arrow_schema(mode: Mode, labels: pa.ChunkedArray | None) -> pa.Schema:
    """``_schema`` as the partitions write it."""
    kinds = {
        "kind": pa.int8(),
        POSITION: pa.int64(),
        "row": labels.type if labels is not None else pa.int64(),
        "seq": pa.int32(),
        "code": pa.string(),
        "number": pa.int32(),
        "text": pa.string(),
        "violation": pa.string(),
        "count": pa.int64(),
        "flagged": pa.int64(),
    }
    names = ["row", "seq", "code", "violation"] if mode == "frame" else list(_schema(mode, LongType()).names)
    return pa.schema([(name, kinds[name]) for name in names])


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
            found = _Found(findings, first, table.num_rows, labels)
            yield from found.frame_rows() if mode == "frame" else found.rows(with_records=mode == "collect")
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
    """The rows as pyspark's pandas functions hand them over: Arrow's pandas form of each column
    (text as Arrow-backed strings), times in the session's time zone without one.
    """
    columns: dict[str, pd.Series] = {}
    for name, values in zip(table.column_names, table.columns, strict=True):
        kind = values.type
        if pa.types.is_timestamp(kind):
            local = pc.local_timestamp(values.cast(pa.timestamp(kind.unit, timezone))) if kind.tz else values
            values = local.cast(pa.timestamp("ns"))
        columns[name] = values.to_pandas()
    return pd.DataFrame(columns, copy=False)


class _Found:
    """What the check found in one batch, as the rows a partition hands back (see ``_schema``)."""

    def __init__(
        self,
        findings: list[tuple[DataConstraint, Finding]],
        first: int,
        rows: int,
        labels: pa.ChunkedArray | None,
    ) -> None:
        self.first, self.size, self.labels = first, rows, labels
        self.codes = [f.code for _, f in findings]
        self.counts = [int(np.count_nonzero(f.mask)) for _, f in findings]
        texts = [json.dumps(c.get_violation_info(f.code, list(f.parameters)), default=str) for c, f in findings]
        numbers: dict[str, int] = {}
        # Each finding's record: its number among the batch's distinct records.
        self.record = np.array([numbers.setdefault(text, len(numbers)) for text in texts], dtype=np.int32)
        self.records = list(numbers)
        # Per violation, in the order of the check's records (by row, then in the findings' order): its
        # row and its finding.
        masks = [np.flatnonzero(f.mask) for _, f in findings]
        at = np.concatenate(masks) if masks else np.zeros(0, dtype=np.int64)
        which = np.repeat(np.arange(len(masks)), [m.size for m in masks])
        ranked = np.lexsort((which, at))
        self.at, self.which = at[ranked], which[ranked]
        self.row_starts = np.flatnonzero(np.r_[True, self.at[1:] != self.at[:-1]]) if at.size else at

    def frame_rows(self) -> Iterator[pa.RecordBatch]:
        if not self.at.size:
            return
        seq = np.arange(self.at.size) - np.repeat(self.row_starts, np.diff(np.r_[self.row_starts, self.at.size]))
        row = self.labels.take(self.at) if self.labels is not None else self.first + self.at
        records = pa.array(self.records, pa.string()).take(pa.array(self.record[self.which]))
        codes = pa.array(self.codes, pa.string()).take(pa.array(self.which))
        yield _batch(
            _arrow_schema("frame", self.labels),
            self.at.size,
            {"row": row, "seq": seq, "code": codes, "violation": records},
        )

    def rows(self, *, with_records: bool) -> Iterator[pa.RecordBatch]:
        schema = _arrow_schema("collect", self.labels)
        per_code: dict[str, int] = {}
        for code, count in zip(self.codes, self.counts, strict=True):
            per_code[code] = per_code.get(code, 0) + count
        yield _batch(
            schema,
            1 + len(per_code),
            {"kind": [BATCH] + [CODE] * len(per_code), POSITION: [self.first] * (1 + len(per_code))},
            {"code": [None, *per_code], "count": [self.size, *per_code.values()]},
            {"flagged": [self.row_starts.size] + [None] * len(per_code)},
        )
        if not with_records or not self.at.size:
            return
        lists, of_row = self._record_lists()
        yield _batch(
            schema,
            len(self.records) + len(lists),
            {"kind": [RECORD] * len(self.records) + [RECORD_LIST] * len(lists)},
            {POSITION: [self.first] * (len(self.records) + len(lists))},
            {"number": [*range(len(self.records)), *range(len(lists))], "text": [*self.records, *lists]},
        )
        flagged = self.at[self.row_starts]
        yield _batch(
            schema,
            flagged.size,
            {"kind": np.full(flagged.size, FLAGGED_ROW, dtype=np.int8), POSITION: self.first + flagged},
            {"row": self.labels.take(flagged) if self.labels is not None else None, "number": of_row},
        )

    def _record_lists(self) -> tuple[list[str], np.ndarray]:
        """The distinct lists of records that flagged rows have, each as JSON (the records'
        numbers in the row's order), and per flagged row the number of its list.
        """
        which_row = np.repeat(np.arange(self.row_starts.size), np.diff(np.r_[self.row_starts, self.at.size]))
        has = np.zeros((self.row_starts.size, len(self.codes)), dtype=bool)
        has[which_row, self.which] = True
        patterns, first_row, of_row = np.unique(
            np.packbits(has, axis=1), axis=0, return_index=True, return_inverse=True
        )
        lists = [json.dumps(self.record[np.flatnonzero(has[row])].tolist()) for row in first_row.tolist()]
        assert len(lists) == len(patterns)
        return lists, of_row.reshape(-1).astype(np.int32)


def _batch(schema: pa.Schema, size: int, *given: dict[str, Any]) -> pa.RecordBatch:
    """A batch of ``size`` rows of ``schema`` with the ``given`` fields set (lists, NumPy or Arrow
    arrays), the others null.
    """
    values = {name: value for part in given for name, value in part.items() if value is not None}
    arrays = []
    for f in schema:
        value = values.get(f.name)
        if value is None:
            arrays.append(pa.nulls(size, f.type))
        elif isinstance(value, pa.ChunkedArray):
            arrays.append(value.combine_chunks().cast(f.type))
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
    from what the partitions handed back.
    """
    kind = table["kind"]

    def of_kind(wanted: int) -> pa.Table:
        return table.filter(pc.equal(kind, wanted))

    batches, flagged_rows = of_kind(BATCH), of_kind(FLAGGED_ROW)
    rows = int(pc.sum(batches["count"]).as_py() or 0)
    flagged = int(pc.sum(batches["flagged"]).as_py() or 0)
    summed = of_kind(CODE).group_by("code").aggregate([("count", "sum")])
    by_code = dict(sorted(zip(summed["code"].to_pylist(), summed["count_sum"].to_pylist(), strict=True)))
    if flagged_rows.num_rows == 0:
        return rows, flagged, by_code, []

    # A record or list is named by its batch (the last to start at or before the flagged row) and
    # its number there.
    starts = np.unique(batches[POSITION].to_numpy())
    makers = _numbered(of_kind(RECORD), starts, lambda text: _record_maker(json.loads(text)))
    lists = _numbered(of_kind(RECORD_LIST), starts, lambda text: text)
    position = flagged_rows[POSITION].to_numpy()
    ranked = np.argsort(position, kind="stable")
    position = position[ranked]
    batch = np.searchsorted(starts, position, side="right") - 1
    of_row = lists.index(batch, flagged_rows["number"].to_numpy()[ranked])
    record_lists = [
        [makers.values[makers.at(b, number)] for number in json.loads(text)]
        for b, text in zip(lists.batch.tolist(), lists.values, strict=True)
    ]
    if by_position:
        labels = _frame_index(position, batches).tolist()
    else:
        labels = flagged_rows["row"].take(pa.array(ranked)).to_pylist()
    with collector_paused():
        found = [
            {"row": label, "violations": [make() for make in record_lists[i]]}
            for label, i in zip(labels, of_row.tolist(), strict=True)
        ]
    return rows, flagged, by_code, found


@dataclass
class _Numbered:
    """Values that batches numbered: ``values[i]`` was number ``number[i]`` of batch ``batch[i]``."""

    values: list[Any]
    batch: np.ndarray
    lookup: np.ndarray
    width: int

    def index(self, batch: np.ndarray, number: np.ndarray) -> np.ndarray:
        found: np.ndarray = self.lookup[batch * self.width + number]
        return found

    def at(self, batch: int, number: int) -> int:
        return int(self.lookup[batch * self.width + number])


def _numbered(table: pa.Table, starts: np.ndarray, read: Callable[[str], Any]) -> _Numbered:
    batch = np.searchsorted(starts, table[POSITION].to_numpy())
    number = table["number"].to_numpy()
    width = int(number.max()) + 1 if number.size else 1
    lookup = np.full(starts.size * width, -1, dtype=np.int64)
    lookup[batch * width + number] = np.arange(number.size)
    return _Numbered([read(text) for text in table["text"].to_pylist()], batch, lookup, width)


def _record_maker(record: Any) -> Callable[[], Any]:
    """A function that makes copies of ``record`` (parsed JSON): new dicts and lists each time, the
    texts and numbers shared (they cannot change). A violation record, one dict in a dict whose
    values are texts, numbers or flat lists, is copied by a shallow copy per level; anything else
    deeply.
    """
    if isinstance(record, dict) and len(record) == 1:
        ((key, inner),) = record.items()
        if isinstance(inner, dict) and all(_flat(value) for value in inner.values()):
            lists = [name for name, value in inner.items() if isinstance(value, list)]

            def shallow() -> dict[str, Any]:
                copied = dict(inner)
                for name in lists:
                    copied[name] = list(copied[name])
                return {key: copied}

            return shallow
    return lambda: _deep_copy(record)


def _flat(value: Any) -> bool:
    """Whether ``value`` is a text, a number or a list of them."""
    if isinstance(value, list):
        return not any(isinstance(item, dict | list) for item in value)
    return not isinstance(value, dict)


def _deep_copy(value: Any) -> Any:
    if isinstance(value, dict):
        return {key: _deep_copy(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_deep_copy(item) for item in value]
    return value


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
