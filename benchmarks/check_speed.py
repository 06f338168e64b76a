"""How fast a learned constraint set checks a batch: rows per second on one core (pandas) and on
a local Spark session, by share of violating rows.

The constraints are those the trainer learns from the German credit data (all 1,000 rows: 13
categorical and 7 numeric columns, 111 constraints of four kinds); the batch is that data drawn
with replacement up to ``--rows`` rows, with ``duration`` set far beyond its range in the given
share of rows. The pandas check runs on the columns as read (text) and as pandas categories;
its figure is rows over the process's CPU time (the best of ``--repeat`` runs), which a busy
machine disturbs less than the wall clock. Spark runs on the package's local test session (``local[2]``)
over the batch written as Parquet, and is timed by the wall clock; its figure per core divides by 2.

    .venv/bin/python benchmarks/check_speed.py [--rows 1000000] [--repeat 3] [--spark]
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
import warnings
from collections.abc import Callable, Sequence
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


def pandas_rows(constraints: DataConstraintSet, batch: pd.DataFrame, repeat: int) -> tuple[float, int]:
    flagged = len(constraints.check(batch))
    return len(batch) / cpu_seconds(lambda: constraints.check(batch), repeat), flagged


def spark_rows(constraints: DataConstraintSet, batch: pd.DataFrame, repeat: int) -> tuple[float, int]:
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
    from service.core.constraints.spark_check import check_spark
    from zemko_trelm_utils.testing.spark import local_session

    spark = local_session("constraint check benchmark")
    try:
        with tempfile.TemporaryDirectory() as folder:
            # One file per core, so that each core reads and checks a partition of its own.
            for part, rows in enumerate(np.array_split(np.arange(len(batch)), SPARK_CORES)):
                batch.iloc[rows].to_parquet(Path(folder) / f"part-{part}.parquet", index=False)
            frame = spark.read.parquet(folder)
            check_spark(constraints, frame)  # warm-up: the executors' workers start
            best = float("inf")
            for _ in range(repeat):
                start = time.perf_counter()
                result = check_spark(constraints, frame)
                best = min(best, time.perf_counter() - start)
            return len(batch) / best / SPARK_CORES, result.flagged_rows
    finally:
        spark.stop()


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
        header.append(f"Spark local[{SPARK_CORES}], per core")
    rows = []
    for share in SHARES:
        batch = drawn(frame, args.rows, share)
        text_speed, flagged = pandas_rows(constraints, batch, args.repeat)
        as_categories = batch.astype(dict.fromkeys(categorical, "category"))
        category_speed, _ = pandas_rows(constraints, as_categories, args.repeat)
        row = [f"{share:.0%}", f"{flagged:,}", f"{text_speed:,.0f}", f"{category_speed:,.0f}"]
        if args.spark:
            spark_speed, spark_flagged = spark_rows(constraints, batch, args.repeat)
            assert spark_flagged == flagged, (spark_flagged, flagged)
            row.append(f"{spark_speed:,.0f}")
        rows.append(row)
        print(f"{share:.0%} done", file=sys.stderr, flush=True)
    print(f"Rows per second; {len(constraints)} constraints, {args.rows:,} rows per batch.\n")
    print(markdown(header, rows))


if __name__ == "__main__":
    main()
