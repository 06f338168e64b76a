"""Timings and Spark job counts of the native indirect-bias correlation module against its plain-Python twin.

Run from the repository root::

    python benchmarks/bench_velquor.py [--repeat N] [--seed S]

One local Spark session (``zemko_trelm_utils.testing``) holds one generated
frame of 200,000 job applicants (``examples.fairness.applicants``, drawn with
the seed): the protected attribute ``sex`` with two values, three proxies of
it (a categorical, a numeric and a boolean column) and five noise columns.
The frame is cached and counted before anything is measured. Each line is one
operation called on that frame:

* native: the extension module
  ``zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor``;
* python: the module's plain-Python twin, ``twins/velquor.py``, in the same
  session on the same frame;
* compiled: the same twin compiled by Cython (``compiled_twins.py``), in the
  same session on the same frame.

The calls of an operation make the same Spark calls in the same order, so
the floor of the other benchmarks, the least any implementation could cost,
is the call itself here; this file prints its own table instead: the best
wall time of N calls of each, the ratios native/python and native/compiled,
the median of the native/python ratios within a round (``paired``, less moved
by one lucky run), and the number of Spark jobs one call starts. The goals
are as many jobs as either twin or fewer, and a wall time no longer than the
Python twin's and than the compiled twin's. Spark calls of a few seconds vary
by ten to thirty percent from run to run on a small machine, so the runs of
the three take turns (the order turns by one place every round: native,
Python, compiled, then Python, compiled, native, ...), after one untimed
round of each that lets the JVM finish compiling, and the ``spread`` column
gives the largest difference between two runs of one implementation: a
native time above another by less than that is shown as ``noise``.

Counting jobs: every measured call runs under a job group of its own
(``SparkContext.setJobGroup``); Spark tags every job started from this thread
with it, and ``statusTracker().getJobIdsForGroup`` lists them afterwards. The
tracker learns of a job through Spark's asynchronous listener bus, so right
after the call the last jobs may be missing from it. Around every call runs
a one-task sentinel job in a group of its own, and the count is read only
once the tracker lists the second sentinel: the bus delivers events in the
order of the jobs, so by then it has delivered every job of the call. Job
ids are consecutive, so the call's jobs must be exactly the ids between the
two sentinels; the benchmark stops if a job of the call escaped its group or
another job ran in between.

The correlation model splits the frame at random into training and test
rows, with no seed of its own: pyspark then draws the split's seed from
Python's ``random`` module. The benchmark seeds that module alike before
every call, so every call fits the same model, with the same number of
iterations and jobs, and the runs differ only by the machine's noise.
Before timing, one call of each operation per implementation checks that
both give the same result (correlation shares to within 0.001, since Spark
sums in no fixed order); the benchmark stops if they differ.
"""

from __future__ import annotations

import argparse
import gc
import os
import random
import statistics
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType
from typing import Any

import numpy as np
from pyspark import SparkContext
from pyspark.sql import DataFrame

sys.path.insert(0, str(Path(__file__).resolve().parent))  # harness.py sits next to this file
sys.path.insert(1, str(Path(__file__).resolve().parent.parent))  # the examples package: the applicants
from examples.fairness import CATEGORICAL, FEATURES, MAJORITY, MINORITY, PROTECTED, applicants

from harness import compiled_twin, fmt_time
from twins import velquor as twin
from zemko_trelm_utils.fairness.batch.utils.indirect_bias import velquor as native
from zemko_trelm_utils.testing.spark import local_session

ROWS = 200_000
DEFAULT_REPEAT = 3
SHARE_TOLERANCE = 1e-3  # native and Python correlation shares may differ by this much
# Untimed rounds after the check calls: the JVM keeps compiling Spark's code
# over the first few calls, which would make the first timed round the slowest.
WARMUP_ROUNDS = 1
SENTINEL_WAIT = 30.0  # seconds to wait for the status tracker to list a sentinel job

HEADER = (
    f"{'measurement':<52} {'native':>10} {'python':>10} {'compiled':>10} {'nat/py':>7} {'nat/cmp':>7}"
    f" {'paired':>7} {'spread':>7} {'jobs nat':>8} {'jobs py':>8} {'jobs cmp':>8}  result"
)


# ---- the modules and the counting of jobs ---------------------------------------------


class JobCounter:
    """Times calls and counts the Spark jobs each starts (see the module's docstring)."""

    def __init__(self, sc: SparkContext) -> None:
        self.sc = sc
        self.tracker = sc.statusTracker()
        self.groups = 0

    def new_group(self, kind: str) -> str:
        self.groups += 1
        group = f"bench-velquor-{kind}-{self.groups}"
        self.sc.setJobGroup(group, f"bench_velquor.py {kind}")
        return group

    def sentinel(self) -> int:
        """The id of a one-task job, returned once the status tracker lists it."""
        group = self.new_group("sentinel")
        self.sc.parallelize([0], 1).count()
        deadline = time.monotonic() + SENTINEL_WAIT
        while not (ids := self.tracker.getJobIdsForGroup(group)):
            if time.monotonic() > deadline:
                raise SystemExit("the status tracker does not list the sentinel job")
            time.sleep(0.005)
        return ids[0]

    def run(self, call: Callable[[], object]) -> tuple[float, int]:
        """Wall time of one call, with the collector paused, and the number of Spark jobs it started."""
        before = self.sentinel()
        group = self.new_group("call")
        enabled = gc.isenabled()
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            call()
            seconds = time.perf_counter() - start
        finally:
            if enabled:
                gc.enable()
        after = self.sentinel()
        jobs = sorted(self.tracker.getJobIdsForGroup(group))
        if jobs != list(range(before + 1, after)):
            raise SystemExit(f"jobs {before + 1}..{after - 1} ran during the call, its group holds {jobs}")
        return seconds, len(jobs)


# ---- the table ---------------------------------------------------------------------------

IMPLEMENTATIONS = ("native", "python", "compiled")


@dataclass(frozen=True)
class Line:
    """One operation: the times (seconds) and job counts of each run of each implementation
    (``IMPLEMENTATIONS``: the native module, its twin and the twin compiled by Cython)."""

    name: str
    times: dict[str, list[float]]
    jobs: dict[str, list[int]]

    def ratio(self, other: str = "python") -> float:
        """Best native time / best time of ``other``."""
        return min(self.times["native"]) / min(self.times[other])

    @property
    def paired(self) -> float:
        """The median over the rounds of native time / Python time within the round."""
        return statistics.median(n / p for n, p in zip(self.times["native"], self.times["python"], strict=True))

    @property
    def spread(self) -> float:
        """The largest (slowest - fastest) / fastest over the runs of one implementation."""
        return max(max(times) / min(times) - 1.0 for times in self.times.values())

    @property
    def jobs_ok(self) -> bool:
        """No more jobs than the twin, plain or compiled."""
        native = sum(self.jobs["native"])
        return native <= sum(self.jobs["python"]) and native <= sum(self.jobs["compiled"])

    def verdict(self, other: str = "python") -> str:
        """``ok`` when native is no slower than ``other``; ``noise`` when it is, by less than the spread."""
        ratio = self.ratio(other)
        if ratio <= 1.0:
            return "ok"
        return "noise" if ratio - 1.0 <= self.spread else "MISSED"

    def line(self) -> str:
        times = " ".join(fmt_time(min(self.times[which])) for which in IMPLEMENTATIONS)
        jobs = " ".join(f"{jobs_text(self.jobs[which]):>8}" for which in IMPLEMENTATIONS)
        return (
            f"{self.name:<52} {times} {self.ratio():6.3f}x {self.ratio('compiled'):6.3f}x"
            f" {self.paired:6.3f}x {self.spread:6.1%} {jobs}  jobs {'ok' if self.jobs_ok else 'MISSED'},"
            f" time {self.verdict()}, vs compiled {self.verdict('compiled')}"
        )


def jobs_text(counts: Sequence[int]) -> str:
    """One count, or the range when the runs differ."""
    low, high = min(counts), max(counts)
    return f"{low}" if low == high else f"{low}-{high}"


# ---- measurements --------------------------------------------------------------------------


def same_correlations(first: list[dict[str, Any]], second: list[dict[str, Any]]) -> bool:
    return [e["feature"] for e in first] == [e["feature"] for e in second] and all(
        abs(a["correlation_value"] - b["correlation_value"]) <= SHARE_TOLERANCE
        for a, b in zip(first, second, strict=True)
    )


def measure(name: str, counter: JobCounter, calls: dict[str, Callable[[], object]], seed: int, repeat: int) -> Line:
    """``WARMUP_ROUNDS`` untimed rounds, then ``repeat`` timed rounds of one call of each implementation,
    taking turns (the order turns by one place every round); Python's ``random`` is seeded alike before
    every call."""
    for _ in range(WARMUP_ROUNDS):
        for call in calls.values():
            random.seed(seed)
            call()
    times: dict[str, list[float]] = {which: [] for which in calls}
    jobs: dict[str, list[int]] = {which: [] for which in calls}
    order = list(calls)
    for round_ in range(repeat):
        for which in order[round_ % len(order) :] + order[: round_ % len(order)]:
            random.seed(seed)
            seconds, count = counter.run(calls[which])
            times[which].append(seconds)
            jobs[which].append(count)
    return Line(name, times, jobs)


def lines(
    spark_frame: DataFrame, counter: JobCounter, modules: dict[str, ModuleType], seed: int, repeat: int
) -> Iterator[Line]:
    """The two lines; ``modules`` maps each of ``IMPLEMENTATIONS`` to its module."""
    model_details = {"feature_columns": FEATURES, "categorical_columns": CATEGORICAL}

    def correlated(module: ModuleType) -> Callable[[], list[dict[str, Any]]]:
        return lambda: module.CorrelationUtils.find_correlated_attributes(spark_frame, model_details, PROTECTED)

    results = {}
    for which, module in modules.items():
        random.seed(seed)
        results[which] = correlated(module)()
    for which in IMPLEMENTATIONS[1:]:
        if not same_correlations(results["native"], results[which]):
            raise SystemExit(f"find_correlated_attributes: native {results['native']}, {which} {results[which]}")
    attributes = [entry["feature"] for entry in results["native"]]
    if not attributes:
        raise SystemExit("find_correlated_attributes found no correlated attribute to map")
    yield measure(
        f"find_correlated_attributes, {len(FEATURES)} features -> {len(attributes)}",
        counter,
        {which: correlated(module) for which, module in modules.items()},
        seed,
        repeat,
    )

    details = {"feature": PROTECTED, "majority": MAJORITY, "minority": MINORITY}

    def mapped(module: ModuleType) -> Callable[[], tuple[list[Any], list[Any]]]:
        return lambda: module.MappingUtils.find_correlated_maj_min(spark_frame, details, attributes)

    mappings = {which: mapped(module)() for which, module in modules.items()}  # no random draws here
    for which in IMPLEMENTATIONS[1:]:
        if mappings["native"] != mappings[which]:
            raise SystemExit(f"find_correlated_maj_min: native {mappings['native']}, {which} {mappings[which]}")
    groups = len(MAJORITY) + len(MINORITY)
    yield measure(
        f"find_correlated_maj_min, {groups} groups x {len(attributes)} attributes",
        counter,
        {which: mapped(module) for which, module in modules.items()},
        seed,
        repeat,
    )


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--repeat",
        type=int,
        default=DEFAULT_REPEAT,
        help="timed calls per implementation and operation; the best is kept",
    )
    parser.add_argument("--seed", type=int, default=20240607, help="seed of the generated data and the splits")
    options = parser.parse_args(argv)
    repeat = max(1, options.repeat)

    spark = local_session("bench_velquor")
    try:
        started = time.perf_counter()
        spark_frame = applicants(spark, np.random.default_rng(options.seed), ROWS).cache()
        rows = spark_frame.count()
        built = time.perf_counter() - started
        print(
            f"velquor benchmarks: Python {sys.version.split()[0]}, {os.cpu_count()} CPUs, Spark {spark.version}"
            f" local[2], {rows:,} cached rows (built in {built:.1f} s), best of {repeat} runs"
        )
        print(HEADER)
        counter = JobCounter(spark.sparkContext)
        total = met = 0
        modules = {"native": native, "python": twin, "compiled": compiled_twin("velquor")}
        for line in lines(spark_frame, counter, modules, options.seed, repeat):
            print(line.line(), flush=True)
            total += 3
            met += line.jobs_ok + (line.verdict() == "ok") + (line.verdict("compiled") == "ok")
        print(f"{met}/{total} goals met (time within the spread counts as not met)")
    finally:
        spark.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
