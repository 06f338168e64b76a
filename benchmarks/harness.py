"""Timing and reporting shared by the ``bench_*.py`` files.

A benchmark file measures each line four times: the native code, the same
work in plain Python (the module's twin), the same twin compiled by Cython
(``compiled_twins.py``) and the floor, the least any implementation could cost
under the same driver. This module times those runs, prints them as one
table row with two goals to meet (the line's own, and the native code no
costlier than the compiled twin), and reads the common command line options.
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import time
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType
from typing import Any

import compiled_twins  # beside this file, as this file is beside the bench_*.py files

HEADER = (
    f"{'measurement':<48} {'native':>10} {'python':>10} {'compiled':>10} {'floor':>10} {'nat/flr':>8}"
    f" {'speedup':>8} {'ceiling':>8} {'nat/cmp':>8}  {'target':<18} {'result':<6}  vs compiled"
)


# ---- the plain-Python twins ------------------------------------------------------------

# The python column times each native module's plain-Python twin (``twins/<name>.py``): the bench_*.py
# files import it after this module, which puts the repository root, and with it ``twins``, on the path.
ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.append(str(ROOT))


def compiled_twin(name: str) -> ModuleType:
    """The compiled column's module: ``twins/<name>.py`` compiled by Cython (built and cached on first use)."""
    return compiled_twins.load(name)


# ---- timing ------------------------------------------------------------------------


def best_of(run: Callable[[], object], repeat: int) -> float:
    """Best wall time of ``repeat`` runs, in seconds, with the collector paused."""
    best = float("inf")
    enabled = gc.isenabled()
    try:
        for _ in range(repeat):
            gc.collect()
            gc.disable()
            start = time.perf_counter()
            run()
            best = min(best, time.perf_counter() - start)
            if enabled:
                gc.enable()
    finally:
        if enabled:
            gc.enable()
    return best


def best_of_each(runs: Sequence[Callable[[], object]], repeat: int) -> list[float]:
    """``best_of`` for several callables whose runs take turns, so that a slow
    spell of the machine falls on all of them alike."""
    best = [float("inf")] * len(runs)
    for _ in range(repeat):
        for i, run in enumerate(runs):
            best[i] = min(best[i], best_of(run, 1))
    return best


# ---- rows of the table ---------------------------------------------------------------


def fmt_time(seconds: float) -> str:
    """A time in a column ten characters wide: seconds from one second up, else milliseconds."""
    if seconds >= 1.0:
        return f"{seconds:7.3f} s "
    return f"{seconds * 1e3:7.2f} ms"


@dataclass(frozen=True)
class Row:
    """One measurement: the native code, the Python baseline, the compiled twin and the floor (seconds
    each), with the goal the line is checked against; every line also has the goal ``COMPILED_GOAL``."""

    name: str
    native: float
    python: float
    compiled: float
    floor: float
    target: Target

    @property
    def over_floor(self) -> float:
        """native / floor: how much the native code adds over the bare minimum."""
        return self.native / self.floor

    @property
    def speedup(self) -> float:
        """python / native."""
        return self.python / self.native

    @property
    def over_compiled(self) -> float:
        """native / compiled twin: above 1 when the native code costs more than the compiled Python."""
        return self.native / self.compiled

    @property
    def ok(self) -> bool:
        """Whether the line meets its goal."""
        return self.target.met(self)

    @property
    def compiled_ok(self) -> bool:
        """Whether the native code is no costlier than the compiled twin."""
        return COMPILED_GOAL.met(self)

    def line(self) -> str:
        """The row as printed under ``HEADER``."""
        return (
            f"{self.name:<48} {fmt_time(self.native)} {fmt_time(self.python)} {fmt_time(self.compiled)}"
            f" {fmt_time(self.floor)} {self.over_floor:7.2f}x {self.speedup:7.2f}x {self.python / self.floor:7.2f}x"
            f" {self.over_compiled:7.2f}x  {self.target.text:<18} {'ok' if self.ok else 'MISSED':<6}"
            f"  {'ok' if self.compiled_ok else 'MISSED'}"
        )


@dataclass(frozen=True)
class Target:
    """A goal: its text in the target column and the test of a row against it."""

    text: str
    met: Callable[[Row], bool]


def floor_goal(limit: float) -> Target:
    """The native code may cost at most ``limit`` times the floor."""
    return Target(f"native/floor <= {limit:g}", lambda row: row.over_floor <= limit)


def speedup_goal(limit: float) -> Target:
    """The native code should be at least ``limit`` times faster than plain Python."""
    return Target(f"speed-up >= {limit:g}", lambda row: row.speedup >= limit)


# The goal every line has besides its own: native no costlier than the twin compiled by Cython.
COMPILED_GOAL = Target("native/compiled <= 1", lambda row: row.over_compiled <= 1.0)


# ---- per-element drivers ---------------------------------------------------------------


def drivers(
    label: str,
    native: Callable[..., object],
    python: Callable[..., object],
    compiled: Callable[..., object],
    floor: Callable[..., object],
    columns: list[list[Any]],
    repeat: int,
    goal: Target,
    *,
    python_columns: list[list[Any]] | None = None,
    compiled_columns: list[list[Any]] | None = None,
    take_turns: bool = False,
) -> Iterator[Row]:
    """Times the four callables under a ``for`` loop and under ``deque(map(...))``.

    Each callable gets one argument per list in ``columns`` (one or two lists);
    the Python baseline gets ``python_columns`` and the compiled twin
    ``compiled_columns`` instead when given. With ``take_turns`` the runs of the
    four alternate (``best_of_each``), otherwise each callable's runs come one
    after the other (``best_of``).
    """

    def loop(f: Callable[..., object], columns: list[list[Any]]) -> Callable[[], object]:
        if len(columns) == 1:
            (values,) = columns

            def run() -> None:
                for v in values:
                    f(v)
        else:
            first, second = columns

            def run() -> None:
                for a, b in zip(first, second, strict=False):  # stops at the shorter, as map() does
                    f(a, b)

        return run

    def mapped(f: Callable[..., object], columns: list[list[Any]]) -> Callable[[], object]:
        return lambda: deque(map(f, *columns), maxlen=0)

    for driver, make in (("for loop", loop), ("deque(map)", mapped)):
        runs = [
            make(native, columns),
            make(python, python_columns or columns),
            make(compiled, compiled_columns or columns),
            make(floor, columns),
        ]
        times = best_of_each(runs, repeat) if take_turns else [best_of(run, repeat) for run in runs]
        native_time, python_time, compiled_time, floor_time = times
        yield Row(f"{label}, {driver}", native_time, python_time, compiled_time, floor_time, goal)


# ---- command line and report -------------------------------------------------------------


@dataclass(frozen=True)
class Options:
    """The common options: timed runs per figure (at least one) and the data's seed."""

    repeat: int
    seed: int


def parse_options(description: str, argv: Sequence[str] | None = None) -> Options:
    """Reads ``--repeat N`` (default 5) and ``--seed S`` from ``argv`` (the command line when None)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--repeat", type=int, default=5, help="timed runs per figure; the best is kept")
    parser.add_argument("--seed", type=int, default=20240607, help="seed of the generated data")
    args = parser.parse_args(argv)
    return Options(repeat=max(1, args.repeat), seed=args.seed)


def report(name: str, repeat: int, rows: Iterable[Row]) -> int:
    """Prints the title, the header and each row as it comes, then how many met their goal.

    Returns 0, the exit status of the benchmark.
    """
    print(f"{name} benchmarks: Python {sys.version.split()[0]}, {os.cpu_count()} CPUs, best of {repeat} runs")
    print(HEADER)
    total = met = compiled_met = 0
    for row in rows:
        print(row.line(), flush=True)
        total += 1
        met += row.ok
        compiled_met += row.compiled_ok
    print(f"{met}/{total} figures within target; native no costlier than the compiled twin on {compiled_met}/{total}")
    return 0
