"""How fast a learned constraint set checks a batch: rows per second on one core (pandas) and on
a local Spark session, by share of violating rows.

The constraints are those the trainer learns from the German credit data (all 1,000 rows: 13
categorical and 7 numeric columns, 111 constraints of four kinds); the batch is that data drawn
with replacement up to ``--rows`` rows, with ``duration`` set far beyond its range in the given
share of rows. The pandas check runs on the columns as read (text) and as pandas categories;
its figure is rows over the process's CPU time (the best of ``--repeat`` runs), which a busy
machine disturbs less than the wall clock. Spark runs ``check_spark`` (collecting the records) on
the package's local test session (``local[2]``) over the batch written as two Parquet files, one per
core; its figure per core is rows over the CPU time of every process of the session (this one,
the JVM and the Python workers), which on an otherwise idle machine is the wall clock's figure
times the 2 cores, and the wall clock's figure per core is given beside it. The floor is Spark's
own cost of the same job: the same columns read and handed to Python workers that take every
batch and return nothing.

    .venv/bin/python benchmarks/check_speed.py [--rows 1000000] [--repeat 3] [--spark]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from drift_accuracy import LABEL, german_credit
from service.core.constraints.constraint_set import DataConstraintSet
from service.core.constraints.manager import DataConstraintMgr

SHARES = [0.0, 0.01, 0.1]
SPARK_CORES = 2
CORRUPTED = "duration"


def learned() -> tuple[DataConstraintSet, pd.DataFrame, list[str]]:
    dataset = german_credit()
    features = dataset.features
    constraints = DataConstraintMgr().learn_constraints(dataset.frame, features, dataset.categorical, False)
    return constraints, dataset.frame.drop(columns=[LABEL]), dataset.categorical


def drawn(frame: pd.DataFrame, rows: int, share: float, seed: int = 0) -> pd.DataFrame:
    """``rows`` rows of ``frame`` drawn with replacement, ``share`` of them with a duration ten
    times the largest."""
    rng = np.random.default_rng(seed)
    batch = frame.iloc[rng.integers(0, len(frame), rows)].reset_index(drop=True)
    hit = rng.random(rows) < share
    batch.loc[hit, CORRUPTED] = int(frame[CORRUPTED].max()) * 10
    return batch


def cpu_seconds(run: Callable[[], Any], repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.process_time()
        run()
        best = min(best, time.process_time() - start)
    return best


def pandas_rows(constraints: DataConstraintSet, batch: pd.DataFrame, repeat: int) -> tuple[float, list[Any]]:
    found = constraints.check(batch)
    return len(batch) / cpu_seconds(lambda: constraints.check(batch), repeat), found


def tree_cpu_seconds() -> float:
    """CPU seconds of this process and every process under it (Spark's JVM and Python workers), as
    Linux counts them in /proc: their own and that of their children that ended.
    """
    parents: dict[int, list[int]] = {}
    times: dict[int, int] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        pid = int(entry.name)
        parents.setdefault(int(fields[1]), []).append(pid)
        times[pid] = sum(int(t) for t in fields[11:15])  # utime, stime, cutime, cstime
    total, pending = 0, [os.getpid()]
    while pending:
        pid = pending.pop()
        total += times.get(pid, 0)
        pending += parents.get(pid, [])
    return total / os.sysconf("SC_CLK_TCK")


class SparkRun:
    """One local session for every batch; each figure the best of ``repeat`` timed runs after a
    warm-up run (the workers start, the JVM compiles).
    """

    def __init__(self) -> None:
        from zemko_trelm_utils.testing.spark import local_session

        self.spark = local_session("constraint check benchmark")

    def stop(self) -> None:
        self.spark.stop()

    def rows(self, constraints: DataConstraintSet, batch: pd.DataFrame, repeat: int) -> tuple[float, float, float, int]:
        """Rows per CPU second of the check and of the floor, rows per wall-clock second and core
        of the check, and its flagged rows; its records are those of the pandas check.
        """
        from pyspark.sql import functions as F
        from pyspark.sql.types import LongType, StructField, StructType

        from service.core.constraints.spark_check import ARROW_MAX_BYTES, NO_BYTE_LIMIT, check_spark

        def nothing(batches: Iterator[Any]) -> Iterator[Any]:
            for _ in batches:
                pass
            return iter([])

        def floor() -> None:
            # As the check runs it: Arrow batches cut by their row count alone.
            self.spark.conf.set(ARROW_MAX_BYTES, str(NO_BYTE_LIMIT))
            try:
                columns = frame.select(*constraints.constrained_columns())
                columns.mapInArrow(nothing, StructType([StructField("n", LongType())])).collect()
            finally:
                self.spark.conf.unset(ARROW_MAX_BYTES)

        with tempfile.TemporaryDirectory() as folder:
            # One file per core, so that each core reads and checks a partition of its own.
            parts = {}
            for part, rows in enumerate(np.array_split(np.arange(len(batch)), SPARK_CORES)):
                parts[Path(folder, f"part-{part}.parquet").as_uri()] = rows
                batch.iloc[rows].to_parquet(Path(folder, f"part-{part}.parquet"), index=False)
            frame = self.spark.read.parquet(folder)
            found = check_spark(constraints, frame).violations
            # Rows are labelled by their position in the frame, whose partitions Spark orders by size.
            files = frame.select(F.spark_partition_id().alias("p"), F.input_file_name().alias("f")).distinct()
            order = np.concatenate([parts[row["f"]] for row in files.orderBy("p").collect()])
            expected = constraints.check(batch.iloc[order].reset_index(drop=True))
            assert found == expected, "the Spark check found other violations than the pandas check"
            check_cpu, check_wall = timed(lambda: check_spark(constraints, frame), repeat)
            floor()
            floor_cpu, _ = timed(floor, repeat)
        return len(batch) / check_cpu, len(batch) / floor_cpu, len(batch) / check_wall / SPARK_CORES, len(found or ())


def timed(run: Callable[[], Any], repeat: int) -> tuple[float, float]:
    """The least CPU seconds of the process tree and the least wall-clock seconds of ``repeat`` runs."""
    cpu = wall = float("inf")
    for _ in range(repeat):
        start_cpu, start = tree_cpu_seconds(), time.perf_counter()
        run()
        wall = min(wall, time.perf_counter() - start)
        cpu = min(cpu, tree_cpu_seconds() - start_cpu)
    return cpu, wall


def markdown(header: Sequence[str], rows: Sequence[Sequence[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return "\n".join([*lines, *("| " + " | ".join(row) + " |" for row in rows)])


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows per batch (default 1,000,000)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure, the best counts (default 3)")
    parser.add_argument("--spark", action="store_true", help="also check on a local Spark session")
    args = parser.parse_args(argv)
    warnings.simplefilter("ignore")
    constraints, frame, categorical = learned()
    header = ["violating rows", "flagged rows", "pandas, text columns", "pandas, categories"]
    if args.spark:
        header += [
            f"Spark local[{SPARK_CORES}], per core",
            "Spark floor, per core",
            f"Spark local[{SPARK_CORES}], wall clock per core",
        ]
    spark = SparkRun() if args.spark else None
    rows = []
    try:
        for share in SHARES:
            batch = drawn(frame, args.rows, share)
            text_speed, found = pandas_rows(constraints, batch, args.repeat)
            as_categories = batch.astype(dict.fromkeys(categorical, "category"))
            category_speed, _ = pandas_rows(constraints, as_categories, args.repeat)
            row = [f"{share:.0%}", f"{len(found):,}", f"{text_speed:,.0f}", f"{category_speed:,.0f}"]
            if spark is not None:
                check_speed, floor_speed, wall_speed, flagged = spark.rows(constraints, batch, args.repeat)
                assert flagged == len(found), (flagged, len(found))
                row += [f"{check_speed:,.0f}", f"{floor_speed:,.0f}", f"{wall_speed:,.0f}"]
            rows.append(row)
            print(f"{share:.0%} done", file=sys.stderr, flush=True)
    finally:
        if spark is not None:
            spark.stop()
    print(f"Rows per second; {len(constraints)} constraints, {args.rows:,} rows per batch.\n")
    print(markdown(header, rows))


if __name__ == "__main__":
    main()
