"""Timings of the native range module against pure-Python baselines.

Run from the repository root::

    python benchmarks/bench_pindor.py [--repeat N] [--seed S]

Every figure is the best of N timed runs (garbage collection paused while a
run is timed, as ``timeit`` does). Each line gives four times:

* native: the extension module;
* python: the module's plain-Python twin (``twins/pindor.py``), on the same
  data;
* compiled: the same twin compiled by Cython (``compiled_twins.py``), on the
  same data;
* floor: what the job costs at the very least under the same driver. For
  ``merge_ranges`` that is the sort it has to do anyway,
  ``sorted(ranges, key=attrgetter("min"))``; for single operations it is one
  call of a trivial built-in (``id``, or ``slice`` for a two-argument
  constructor) per element.

and four ratios: native/floor, the speed-up python/native, the ceiling
python/floor, the largest speed-up any implementation could reach there, and
native/compiled, which every line holds to at most 1.
Single operations run 1,000,000 times (construction 100,000 times), once
driven by a ``for`` loop and once by ``deque(map(...), maxlen=0)``, which
leaves the loop itself to C.
"""

from __future__ import annotations

import os
import random
import sys
from collections.abc import Iterator, Sequence
from itertools import chain
from operator import attrgetter
from typing import Any

from zemko_trelm_utils.drift.batch.constraints.pindor import Range, merge_ranges

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # harness.py sits next to this file
from harness import Row, best_of, compiled_twin, drivers, floor_goal, parse_options, report, speedup_goal
from twins.pindor import Range as PyRange, merge_ranges as py_merge_ranges

compiled = compiled_twin("pindor")
CyRange, cy_merge_ranges = compiled.Range, compiled.merge_ranges

MERGE_SIZE = 100_000
CALL_SIZE = 1_000_000
BUILD_SIZE = 100_000
MERGE_TARGET = 2.0  # merge_ranges may cost at most this many sorts
SPEEDUP_TARGET = 5.0  # native calls should be at least this much faster


# ---- goals ----------------------------------------------------------------------

MERGE_GOAL = floor_goal(MERGE_TARGET)
SPEEDUP_GOAL = speedup_goal(SPEEDUP_TARGET)


# ---- data -------------------------------------------------------------------------


def float_bounds(rng: random.Random, n: int, span: float = 1e7, width: float = 20.0) -> list[list[float]]:
    """Bounds of ``n`` short intervals at random centres over a wide span."""
    bounds = []
    for _ in range(n):
        centre = rng.uniform(0.0, span)
        half = rng.uniform(0.0, width) / 2.0
        bounds.append([centre - half, centre + half])
    return bounds


def int_bounds(rng: random.Random, n: int, span: int = 10_000_000, width: int = 20) -> list[list[int]]:
    bounds = []
    for _ in range(n):
        low = rng.randrange(span)
        bounds.append([low, low + rng.randrange(width + 1)])
    return bounds


def counts_for(rng: random.Random, n: int) -> list[int]:
    """Mostly small counts with a few heavy ranges, as histogram bins tend to have."""
    return [min(int(rng.paretovariate(1.2)), 1_000_000) for _ in range(n)]


# ---- measurements -----------------------------------------------------------------


def merge_cases(rng: random.Random) -> Iterator[tuple[str, list[list[Any]], list[int], dict[str, Any]]]:
    """The three data sets of the merge_ranges lines, drawn from ``rng`` in this order: the title,
    the bounds, the counts and the options of each."""
    cases: list[tuple[str, list[list[Any]], dict[str, Any]]] = [
        ("floats, buffer=0.1", float_bounds(rng, MERGE_SIZE), {}),
        ("floats, buffer=1e-6", float_bounds(rng, MERGE_SIZE), {"buffer": 1e-6}),
        (
            "ints, 1e-5, discard+is_integer",
            int_bounds(rng, MERGE_SIZE),
            {"buffer": 1e-5, "discard": True, "is_integer": True},
        ),
    ]
    for title, bounds, options in cases:
        yield title, bounds, counts_for(rng, len(bounds)), options


def bench_merge(rng: random.Random, repeat: int) -> Iterator[Row]:
    for title, bounds, counts, options in merge_cases(rng):
        ranges = [Range(b, c) for b, c in zip(bounds, counts, strict=True)]
        py_ranges = [PyRange(b, c) for b, c in zip(bounds, counts, strict=True)]
        cy_ranges = [CyRange(b, c) for b, c in zip(bounds, counts, strict=True)]

        merged = merge_ranges(ranges, **options)
        expected = [r.to_json() for r in merged]
        if expected != [r.to_json() for r in py_merge_ranges(py_ranges, **options)]:
            raise SystemExit(f"merge_ranges {title}: native and Python results differ")
        if expected != [r.to_json() for r in cy_merge_ranges(cy_ranges, **options)]:
            raise SystemExit(f"merge_ranges {title}: native and compiled twin's results differ")

        by_min = attrgetter("min")
        # best_of runs each lambda at once, within this iteration, so the loop variables are current.
        yield Row(
            f"merge_ranges {title} -> {len(merged):,}",
            best_of(lambda: merge_ranges(ranges, **options), repeat),  # noqa: B023 -- runs at once
            best_of(lambda: py_merge_ranges(py_ranges, **options), repeat),  # noqa: B023 -- runs at once
            best_of(lambda: cy_merge_ranges(cy_ranges, **options), repeat),  # noqa: B023 -- runs at once
            best_of(lambda: sorted(ranges, key=by_min), repeat),  # noqa: B023 -- runs at once
            MERGE_GOAL,
        )


def bench_calls(rng: random.Random, repeat: int) -> Iterator[Row]:
    low, high = 1000.0, 2000.0
    values = [rng.uniform(0.0, 3000.0) for _ in range(CALL_SIZE)]
    native, python, cy = Range([low, high], 1), PyRange([low, high], 1), CyRange([low, high], 1)
    yield from drivers(f"Range.has x{CALL_SIZE:,}", native.has, python.has, cy.has, id, [values], repeat, SPEEDUP_GOAL)

    others = float_bounds(rng, CALL_SIZE, span=3000.0, width=50.0)
    native_others = [Range(b, 1) for b in others]
    py_others = [PyRange(b, 1) for b in others]
    cy_others = [CyRange(b, 1) for b in others]
    yield from drivers(
        f"Range.is_close_to x{CALL_SIZE:,}",
        native.is_close_to,
        python.is_close_to,
        cy.is_close_to,
        id,
        [native_others],
        repeat,
        SPEEDUP_GOAL,
        python_columns=[py_others],
        compiled_columns=[cy_others],
    )
    # merge widens the receiver and grows its count; neither changes its cost.
    yield from drivers(
        f"Range.merge x{CALL_SIZE:,}",
        Range([low, high], 0).merge,
        PyRange([low, high], 0).merge,
        CyRange([low, high], 0).merge,
        id,
        [native_others],
        repeat,
        SPEEDUP_GOAL,
        python_columns=[py_others],
        compiled_columns=[cy_others],
    )


def bench_build(rng: random.Random, repeat: int) -> Iterator[Row]:
    bounds_list = float_bounds(rng, BUILD_SIZE)
    counts = counts_for(rng, BUILD_SIZE)
    # slice(a, b) is about the cheapest way to make a two-field object.
    yield from drivers(
        f"Range(bounds, count) x{BUILD_SIZE:,}",
        Range,
        PyRange,
        CyRange,
        slice,
        [bounds_list, counts],
        repeat,
        SPEEDUP_GOAL,
    )


def main(argv: Sequence[str] | None = None) -> int:
    options = parse_options(__doc__.splitlines()[0], argv)
    repeat = options.repeat
    rng = random.Random(options.seed)
    rows = chain(bench_merge(rng, repeat), bench_calls(rng, repeat), bench_build(rng, repeat))
    return report("pindor", repeat, rows)


if __name__ == "__main__":
    raise SystemExit(main())
