"""Tests for merge_ranges: fusing neighbouring ranges and discarding thin ones.

The tests that take the ``pindor`` fixture run against the native module and its plain-Python twin.
The differential ones compare the two on generated inputs; the leak checks and the callbacks that
change the lists being read are the native module's alone.
"""

from __future__ import annotations

import functools
import itertools
import math
import random
import subprocess
import sys
import textwrap
import warnings
from collections.abc import Callable, Iterator, Sequence
from copy import deepcopy
from fractions import Fraction
from types import ModuleType, SimpleNamespace
from typing import Any

import numpy as np
import pytest

from hostile import Boom, NoArithmetic, Unorderable, Untruthy
from leakcheck import assert_no_leaks
from twins import pindor as twin
from zemko_trelm_utils.drift.batch.constraints import pindor as native

Row = tuple[Any, Any, Any]  # (min, max, count)


# ---- helpers ----------------------------------------------------------------


def make(rows: Sequence[Row], cls: type[Any]) -> list[Any]:
    return [cls([lo, hi], count) for lo, hi, count in rows]


def states(ranges: Sequence[Any]) -> list[Row]:
    return [(r.min, r.max, r.count) for r in ranges]


def typed(value: Any) -> tuple[str, str]:
    """Tells 1 from 1.0 and np.float64(1) from 1.0; nan equals nan."""
    return type(value).__name__, repr(value)


def typed_states(ranges: Sequence[Any]) -> list[tuple[tuple[str, str], ...]]:
    return [tuple(typed(v) for v in row) for row in states(ranges)]


def outcome(operation: Callable[[], Any]) -> Any:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return "ok", typed_states(operation())
        except Exception as exc:  # noqa: BLE001 - any exception is an outcome to compare
            return "raised", type(exc)


def native_and_twin(rows: Sequence[Row], *args: Any, **kwargs: Any) -> tuple[Any, Any]:
    got = outcome(lambda: native.merge_ranges(make(rows, native.Range), *args, **kwargs))
    expected = outcome(lambda: twin.merge_ranges(make(rows, twin.Range), *args, **kwargs))
    return got, expected


def thresholds_used(pindor: ModuleType, rows: Sequence[Row], **kwargs: Any) -> list[Any]:
    """The thresholds that the copies in the result are asked about."""
    thresholds = []

    class Spy(pindor.Range):
        def is_close_to(self, another_range: Any, threshold: Any = 1) -> Any:
            thresholds.append(threshold)
            return super().is_close_to(another_range, threshold)

    pindor.merge_ranges(make(rows, Spy), **kwargs)
    return thresholds


@functools.cache
def with_mixin(mixin: type, base: type) -> type:
    """``class Mixin(base)``, made once for the implementation under test."""
    return type(mixin.__name__, (mixin, base), {})


WORKED = [(0, 1, 5), (2, 3, 5), (90, 100, 5)]


# ---- main paths -------------------------------------------------------------------


@pytest.mark.parametrize("empty", [[], ()], ids=["list", "tuple"])
@pytest.mark.parametrize("flags", [{}, {"buffer": 5, "discard": True, "is_integer": True}])
def test_empty_input_is_returned_itself(pindor: ModuleType, empty: Sequence[Any], flags: dict[str, Any]) -> None:
    assert pindor.merge_ranges(empty, **flags) is empty


@pytest.mark.parametrize(
    "count, discard, survives",
    [
        (7, False, True),
        (7, True, True),
        (1, True, True),
        (0.001, True, True),
        (0, False, True),
        (0, True, False),  # 0 is not more than 0.005 * 0
        (-1, True, False),
    ],
)
def test_single_range_is_copied(pindor: ModuleType, count: Any, discard: bool, survives: bool) -> None:
    original = pindor.Range([2, 4], count)
    result = pindor.merge_ranges([original], discard=discard)
    assert type(result) is list
    if not survives:
        assert result == []
        return
    [copy] = result
    assert copy is not original
    assert type(copy) is pindor.Range
    assert states(result) == [(2, 4, count)]


@pytest.mark.parametrize("order", list(itertools.permutations(range(3))))
def test_worked_example_in_any_order(pindor: ModuleType, order: tuple[int, ...]) -> None:
    result = pindor.merge_ranges(make([WORKED[i] for i in order], pindor.Range))
    assert states(result) == [(0, 3, 10), (90, 100, 5)]


@pytest.mark.parametrize(
    "rows, kwargs, expected",
    [
        # span 100, threshold 10: gaps of exactly 10 fuse, larger ones do not
        ([(0, 40, 1), (50, 60, 1), (100, 100, 1)], {}, [(0, 60, 2), (100, 100, 1)]),
        ([(0, 39.5, 1), (50, 60, 1), (100, 100, 1)], {}, [(0, 39.5, 1), (50, 60, 1), (100, 100, 1)]),
        ([(0, 4, 1), (5, 10, 2)], {}, [(0, 10, 3)]),  # threshold 1.0, gap 1
        ([(0, 4, 1), (5.5, 10, 2)], {}, [(0, 4, 1), (5.5, 10, 2)]),
        ([(0, 4, 1), (9, 20, 2)], {"buffer": 0.25}, [(0, 20, 3)]),  # threshold 5.0, gap 5
        ([(0, 4, 1), (9, 20, 2)], {"buffer": 0.2}, [(0, 4, 1), (9, 20, 2)]),
        ([(0, 4, 1), (9, 20, 2)], {"buffer": 1}, [(0, 20, 3)]),
        ([(0, 4, 1), (4, 20, 2)], {"buffer": 0}, [(0, 20, 3)]),  # touching ranges overlap
        ([(0, 4, 1), (5, 20, 2)], {"buffer": 0}, [(0, 4, 1), (5, 20, 2)]),
        ([(0, 4, 1), (5, 20, 2)], {"buffer": Fraction(1, 21)}, [(0, 4, 1), (5, 20, 2)]),
        ([(0, 4, 1), (5, 20, 2)], {"buffer": Fraction(1, 20)}, [(0, 20, 3)]),  # exactly 1
        ([(0, 10, 1), (5, 20, 2)], {"buffer": -1}, [(0, 10, 1), (5, 20, 2)]),  # negative threshold
    ],
)
def test_gap_against_threshold(
    pindor: ModuleType, rows: list[Row], kwargs: dict[str, Any], expected: list[Row]
) -> None:
    assert states(pindor.merge_ranges(make(rows, pindor.Range), **kwargs)) == expected


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([(3, 3, 1), (3, 3, 2), (3, 3, 3)], [(3, 3, 6)]),  # single points, threshold 0
        ([(3.5, 3.5, 1), (3.5, 3.5, 2)], [(3.5, 3.5, 3)]),
        ([(1, 9, 4), (1, 9, 5)], [(1, 9, 9)]),
        ([(0, 0, 1), (0, 0, 1), (10, 10, 1), (10, 10, 1)], [(0, 0, 2), (10, 10, 2)]),
    ],
)
def test_identical_ranges_fuse(pindor: ModuleType, rows: list[Row], expected: list[Row]) -> None:
    assert states(pindor.merge_ranges(make(rows, pindor.Range))) == expected


def test_fusing_is_tested_against_the_growing_last_range(pindor: ModuleType) -> None:
    # [55, 60] is far from [10, 20] but within 10 of [0, 50], which absorbed it.
    rows = [(10, 20, 2), (0, 50, 1), (55, 60, 3), (100, 100, 4)]
    assert states(pindor.merge_ranges(make(rows, pindor.Range))) == [(0, 60, 6), (100, 100, 4)]


def test_long_chain_fuses_into_one_range(pindor: ModuleType) -> None:
    rows = [(2 * i, 2 * i + 1, 1) for i in range(30)] + [(200, 200, 1)]
    random.Random(5).shuffle(rows)
    assert states(pindor.merge_ranges(make(rows, pindor.Range))) == [(0, 59, 30), (200, 200, 1)]


# ---- is_integer ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "is_integer, expected, threshold",
    [
        (False, [(0, 10, 1), (13, 23, 2)], 2.3000000000000003),
        (True, [(0, 23, 3)], 3),
        (1, [(0, 23, 3)], 3),
        ("yes", [(0, 23, 3)], 3),
        (0, [(0, 10, 1), (13, 23, 2)], 2.3000000000000003),
        ([], [(0, 10, 1), (13, 23, 2)], 2.3000000000000003),
    ],
)
def test_is_integer_rounds_threshold_up(
    pindor: ModuleType, is_integer: Any, expected: list[Row], threshold: Any
) -> None:
    rows = [(0, 10, 1), (13, 23, 2)]
    assert states(pindor.merge_ranges(make(rows, pindor.Range), is_integer=is_integer)) == expected
    [used] = thresholds_used(pindor, rows, is_integer=is_integer)
    assert typed(used) == typed(threshold)


@pytest.mark.parametrize(
    "rows, buffer, threshold",
    [
        ([(0, 10, 1), (11, 20, 1)], 0.1, 2),  # already whole: 2.0 becomes int 2
        ([(0, 1, 1), (2, 3, 1)], 0.1, 1),  # 0.30000000000000004 rounds up to 1
        ([(0, 10, 1), (15, 23, 1)], -0.1, -2),  # the smallest whole number not below -2.3
        ([(3, 3, 1), (3, 3, 1)], 0.1, 0),
        ([(np.float64(0), np.float64(10)), (np.float64(13), np.float64(23))], 0.1, 3),
        ([(np.int64(0), np.int64(10), 1), (np.int64(13), np.int64(23), 1)], 0.1, 3),
        ([(2**80, 2**80 + 10, 1), (2**80 + 13, 2**80 + 23, 1)], 0.1, 3),
    ],
)
def test_is_integer_threshold_is_a_plain_int(pindor: ModuleType, rows: list[Any], buffer: Any, threshold: int) -> None:
    rows = [(s[0], s[1], 1) for s in rows]
    [used] = thresholds_used(pindor, rows, buffer=buffer, is_integer=True)
    assert type(used) is int
    assert used == threshold


@pytest.mark.parametrize(
    "rows, error",
    [
        ([(0, math.inf, 1), (5, 6, 1)], OverflowError),
        ([(-math.inf, 0, 1), (5, 6, 1)], OverflowError),
        ([(np.float64(-np.inf), 0, 1)], OverflowError),
        ([(math.nan, 1, 1), (5, 6, 1)], ValueError),  # a nan threshold has no whole number either
    ],
)
def test_is_integer_with_non_finite_threshold_fails(
    pindor: ModuleType, rows: list[Row], error: type[Exception]
) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(error):
            pindor.merge_ranges(make(rows, pindor.Range), is_integer=True)


def test_infinite_span_without_is_integer_fuses_everything(pindor: ModuleType) -> None:
    rows = [(5, 6, 1), (0, math.inf, 2), (100, 200, 3)]
    assert states(pindor.merge_ranges(make(rows, pindor.Range))) == [(0, math.inf, 6)]


# ---- discard ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, expected",
    [
        # total 1009, limit 5.045
        ([(0, 1, 1000), (50, 51, 5), (100, 101, 4)], [(0, 1, 1000)]),
        ([(100, 101, 4), (50, 51, 5), (0, 1, 1000)], [(0, 1, 1000)]),
        # total 1000, limit exactly 5.0: a count equal to the limit is dropped
        ([(0, 1, 995), (100, 101, 5)], [(0, 1, 995)]),
        ([(0, 1, 994), (100, 101, 6)], [(0, 1, 994), (100, 101, 6)]),
        # counted after fusing: 3 + 3 survive together though each alone would not
        ([(0, 1, 3), (1, 2, 3), (100, 101, 994)], [(0, 2, 6), (100, 101, 994)]),
        ([(0, 1, 1), (50, 51, 1), (100, 101, 1)], [(0, 1, 1), (50, 51, 1), (100, 101, 1)]),
        ([(0, 1, 0.5), (100, 101, 999.5)], [(100, 101, 999.5)]),
        ([(0, 1, 0), (100, 101, 0)], []),
    ],
)
def test_discard_drops_thin_ranges(pindor: ModuleType, rows: list[Row], expected: list[Row]) -> None:
    assert states(pindor.merge_ranges(make(rows, pindor.Range), discard=True)) == expected


@pytest.mark.parametrize("discard", [True, 1, "yes", [0], np.True_, 0.1])
def test_discard_is_taken_by_truth(pindor: ModuleType, discard: Any) -> None:
    rows = [(0, 1, 1000), (50, 51, 5), (100, 101, 4)]
    assert states(pindor.merge_ranges(make(rows, pindor.Range), 0.1, discard)) == [(0, 1, 1000)]


@pytest.mark.parametrize("discard", [False, 0, "", [], None, np.False_])
def test_false_discard_keeps_everything(pindor: ModuleType, discard: Any) -> None:
    rows = [(0, 1, 1000), (50, 51, 5), (100, 101, 4)]
    assert len(pindor.merge_ranges(make(rows, pindor.Range), 0.1, discard)) == 3


def test_discard_counts_are_not_converted(pindor: ModuleType) -> None:
    rows = [(0, 1, np.int64(1000)), (50, 51, np.int64(5)), (100, 101, np.int64(6))]
    result = pindor.merge_ranges(make(rows, pindor.Range), discard=True)
    assert states(result) == [(0, 1, 1000), (100, 101, 6)]
    assert all(type(r.count) is np.int64 for r in result)


# ---- inputs and outputs ---------------------------------------------------------------


def test_inputs_are_left_unchanged(pindor: ModuleType) -> None:
    rows = [(90, 100, 5), (2, 3, 5), (0, 1, 5), (2, 2.5, 7)]
    ranges = make(rows, pindor.Range)
    snapshot = list(ranges)
    result = pindor.merge_ranges(ranges, discard=True, is_integer=True)
    assert states(result) == [(0, 3, 17), (90, 100, 5)]
    assert ranges == snapshot  # same objects, same order
    assert states(ranges) == rows


@pytest.mark.parametrize("rows", [WORKED, [(0, 1, 1), (50, 51, 1)], [(0, 1, 1), (0, 1, 1)]])
def test_result_ranges_are_new_objects(pindor: ModuleType, rows: list[Row]) -> None:
    ranges = make(rows, pindor.Range)
    result = pindor.merge_ranges(ranges)
    assert result is not ranges
    assert not {id(r) for r in result} & {id(r) for r in ranges}
    result[0].min = -1000
    assert states(ranges) == rows


def test_copies_are_deep_copies_of_the_element_type(pindor: ModuleType) -> None:
    copies = []

    class Tagged(pindor.Range):
        def __deepcopy__(self, memo: dict[int, Any]) -> Tagged:
            copies.append(self)
            clone = Tagged([self.min, self.max], deepcopy(self.count, memo))
            clone.tag = getattr(self, "tag", None)
            return clone

    ranges = make([(0, 1, [1]), (0.5, 2, [2]), (50, 51, [3])], Tagged)
    for i, r in enumerate(ranges):
        r.tag = i
    result = pindor.merge_ranges(ranges)
    assert len(copies) == 2  # one per result range; fused ranges are merged, not copied
    assert all(type(r) is Tagged for r in result)
    assert [(r.tag, r.count) for r in result] == [(0, [1, 2]), (2, [3])]
    assert ranges[0].count == [1] and ranges[0].count is not result[0].count


@pytest.mark.parametrize(
    "make_low, label, buffer",
    [
        (lambda v: v, "int", 0.1),
        (float, "float", 0.1),
        (np.float64, "numpy", 0.1),
        (Fraction, "fraction", 0.1),
        # a float threshold would be lost in rounding next to 2**80
        (lambda v: 2**80 + v, "big-int", Fraction(1, 10)),
        (lambda v: float(v) if v else 0, "mixed", 0.1),
    ],
)
def test_sort_is_stable_for_equal_mins(
    pindor: ModuleType, make_low: Callable[[int], Any], label: str, buffer: Any
) -> None:
    # Counts are tuples so the fused count spells out the order in which ranges were merged.
    rng = random.Random(label)
    mins = [rng.choice([0, 50, 100]) for _ in range(60)]
    ranges = [pindor.Range([make_low(m), make_low(m + 1)], (i,)) for i, m in enumerate(mins)]
    result = pindor.merge_ranges(ranges, buffer)
    expected = [tuple(i for i, m in enumerate(mins) if m == group) for group in (0, 50, 100)]
    assert [r.count for r in result] == expected


@pytest.mark.parametrize(
    "first, second",
    [(0, 0.0), (0.0, 0), (-0.0, 0.0), (np.float64(0), 0), (0, np.int64(0))],
)
def test_equal_mins_keep_the_first_in_input_order(pindor: ModuleType, first: Any, second: Any) -> None:
    result = pindor.merge_ranges(
        [pindor.Range([first, 5], "a"), pindor.Range([second, 5], "b"), pindor.Range([100, 101], "c")]
    )
    assert typed(result[0].min) == typed(first)
    assert [r.count for r in result] == ["ab", "c"]


class RangeSequence:
    """A minimal sequence: a length and positional access only."""

    def __init__(self, items: list[Any]) -> None:
        self.items = items

    def __len__(self) -> int:
        return len(self.items)

    def __getitem__(self, index: int) -> Any:
        return self.items[index]


class RangeList(list):  # type: ignore[type-arg]
    pass


@pytest.mark.parametrize("container", [list, tuple, RangeList, RangeSequence], ids=lambda c: c.__name__)
def test_any_sized_sequence_is_accepted(pindor: ModuleType, container: Callable[[list[Any]], Any]) -> None:
    ranges = container(make(list(reversed(WORKED)), pindor.Range))
    result = pindor.merge_ranges(ranges)
    assert type(result) is list
    assert states(result) == [(0, 3, 10), (90, 100, 5)]


def test_arguments_by_keyword_and_position(pindor: ModuleType) -> None:
    rows = [(0, 1, 1000), (2, 3, 4), (90, 100, 5)]
    by_keyword = pindor.merge_ranges(ranges=make(rows, pindor.Range), buffer=0.01, discard=True, is_integer=True)
    by_position = pindor.merge_ranges(make(rows, pindor.Range), 0.01, True, True)
    assert states(by_keyword) == states(by_position) == [(0, 3, 1004)]


def test_numpy_bounds_keep_their_types(pindor: ModuleType) -> None:
    rows = [
        (np.float64(0.0), np.float64(1.0), np.int64(5)),
        (np.float64(2.0), np.float64(3.0), np.int64(5)),
        (np.float64(90.0), np.float64(100.0), np.int64(5)),
    ]
    result = pindor.merge_ranges(make(rows, pindor.Range), discard=True)
    assert states(result) == [(0, 3, 10), (90, 100, 5)]
    assert all(type(v) is np.float64 for r in result for v in (r.min, r.max))
    assert all(type(r.count) is np.int64 for r in result)


def test_mixed_ints_and_floats_keep_their_objects(pindor: ModuleType) -> None:
    rows = [(0, 1.5, 1), (1.0, 3, 2), (2.5, 3.0, 3), (90.0, 100, 4)]
    result = pindor.merge_ranges(make(rows, pindor.Range))
    assert typed_states(result) == typed_states(make([(0, 3, 6), (90.0, 100, 4)], pindor.Range))


@pytest.mark.parametrize(
    "rows",
    [
        [(math.nan, 1, 1), (0, 2, 2), (50, 60, 3)],
        [(0, 2, 2), (math.nan, 1, 1), (50, 60, 3)],
        [(0, 2, 2), (50, 60, 3), (math.nan, math.nan, 1)],
        [(math.nan, math.nan, 1), (math.nan, math.nan, 2)],
        [(0, 2, 2), (np.float64(np.nan), 1, 1), (50, 60, 3)],
        [(5, 6, 1), (0, math.nan, 2), (100, 101, 3), (3, 4, 4)],
    ],
)
@pytest.mark.parametrize("discard", [False, True])
def test_nan_bounds_match_python_semantics(rows: list[Row], discard: bool) -> None:
    got, expected = native_and_twin(rows, 0.1, discard)
    assert got == expected
    assert got[0] == "ok"


# ---- agreement with the plain-Python algorithm on random inputs --------------------------


def random_value(rng: random.Random, kind: str) -> Any:
    pool = {
        "small-ints": lambda: rng.randint(-20, 20),
        "floats": lambda: rng.uniform(-100, 100),
        "duplicates": lambda: rng.choice([0, 0.0, 1, 2.5, 7, -3, 10]),
        "mixed": lambda: rng.choice([rng.randint(-50, 50), rng.uniform(-50, 50), float(rng.randint(-50, 50))]),
        "numpy": lambda: rng.choice(
            [
                np.int64(rng.randint(-50, 50)),
                np.float64(rng.uniform(-50, 50)),
                rng.randint(-50, 50),
                rng.uniform(-50, 50),
            ]
        ),
        "big-ints": lambda: rng.choice(
            [2**80 + rng.randint(-50, 50), rng.randint(-50, 50), 2**53 + rng.randint(-3, 3)]
        ),
        "nan": lambda: rng.choice([math.nan, rng.randint(-20, 20), rng.uniform(-20, 20)]),
    }[kind]
    return pool()


def random_case(rng: random.Random, kind: str) -> tuple[list[Row], Any, bool, bool]:
    rows = []
    for _ in range(rng.randint(1, 12)):
        a, b = random_value(rng, kind), random_value(rng, kind)
        if rng.random() < 0.9 and not (a != a or b != b) and b < a:
            a, b = b, a
        count = rng.choice([rng.randint(0, 1000), rng.randint(0, 5), rng.uniform(0, 100), np.int64(rng.randint(1, 9))])
        rows.append((a, b, count))
    if rng.random() < 0.3:
        rows.append(rng.choice(rows))  # an exact duplicate
    buffer = rng.choice([0.1, 0, 0.05, 0.3, 1, 2, 0.01, Fraction(1, 7)])
    return rows, buffer, rng.random() < 0.5, rng.random() < 0.5


@pytest.mark.parametrize("kind", ["small-ints", "floats", "duplicates", "mixed", "numpy", "big-ints", "nan"])
def test_agrees_with_the_twin_on_random_inputs(kind: str) -> None:
    rng = random.Random(kind)
    mismatches = []
    for _ in range(300):
        rows, buffer, discard, is_integer = random_case(rng, kind)
        got, expected = native_and_twin(rows, buffer, discard, is_integer)
        if got != expected:
            mismatches.append((rows, buffer, discard, is_integer, got, expected))
    assert mismatches == []


@pytest.mark.parametrize(
    ("rows", "kwargs"),
    [
        # counts whose sum outgrows 64 bits within one merged range, then meets a float
        ([(0, 1, 2**53)] * 1100 + [(0.5, 1, 0.5)], {"discard": True}),
        ([(0, 1, 2**53 - 1)] * 1030 + [(5, 6, 3)], {"buffer": 0}),
        # bounds at and beyond the 53 bits a float holds exactly
        ([(2**53 - 2, 2**53, 1), (2**53 + 1, 2**53 + 3, 1), (2**53 + 5.0, 2**54, 1)], {"buffer": 0}),
        ([(-(2**53), 0, 1), (1, 2**53, 1)], {"buffer": 2**-53, "is_integer": True}),
        ([(0, 1, 1), (2**63, 2**63, 1)], {"is_integer": True}),
        # infinite and mixed bounds; ints and floats that tie
        ([(-math.inf, 0, 1), (1, math.inf, 2), (5, 6, 3)], {}),
        ([(1, 2, 1), (1.0, 2.0, 2), (1, 2.0, 3), (3.0, 3, 4)], {"buffer": 0, "discard": True}),
        ([(0, 1, 1), (10, 11, 1)], {"buffer": 1, "is_integer": 1}),
    ],
    ids=[
        "count-beyond-64-bits",
        "count-beyond-64-bits-apart",
        "bounds-near-2**53",
        "integer-threshold-2**53",
        "bound-2**63",
        "infinite",
        "ties",
        "int-flag",
    ],
)
def test_plain_numbers_at_their_limits_agree_with_the_twin(rows: list[Row], kwargs: dict[str, Any]) -> None:
    got, expected = native_and_twin(rows, **kwargs)
    assert got == expected


class Calls:
    """A spy that counts its calls and forwards them to ``target``."""

    def __init__(self, target: Callable[..., Any]) -> None:
        self.target, self.count = target, 0

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self.count += 1
        return self.target(*args, **kwargs)


def spy_on(pindor: ModuleType, where: str, monkeypatch: pytest.MonkeyPatch) -> Calls:
    """Replaces one thing that merging plain ranges goes through by a spy that still does its job."""
    import copy
    import copyreg

    match where:
        case "is_close_to" | "merge":
            original = getattr(pindor.Range, where)
            spy = Calls(original)
            monkeypatch.setattr(pindor.Range, where, lambda self, *args: spy(self, *args))
        case "deepcopy" | "sum":
            spy = Calls(getattr(pindor, "deepcopy", None) if where == "deepcopy" else sum)
            monkeypatch.setattr(pindor, where, spy, raising=where == "deepcopy")
        case "np.ceil":
            spy = Calls(np.ceil)
            monkeypatch.setattr(pindor, "np", SimpleNamespace(ceil=spy))
        case "min-property":
            spy = Calls(lambda self: self.__dict__["min"])
            monkeypatch.setattr(
                pindor.Range, "min", property(spy, lambda self, v: self.__dict__.update(min=v)), raising=False
            )
        case "copyreg":
            spy = Calls(lambda r: (pindor.Range, ([r.min, r.max], r.count)))
            monkeypatch.setitem(copyreg.dispatch_table, pindor.Range, spy)
        case _:
            spy = Calls(lambda r, memo: pindor.Range([r.min, r.max], r.count))
            monkeypatch.setitem(copy._deepcopy_dispatch, pindor.Range, spy)  # type: ignore[attr-defined]
    return spy


# Plain ranges of the module's own class are merged without running any code of theirs; a class,
# module name or copier that was replaced runs as it would in Python.
@pytest.mark.parametrize(
    "where", ["is_close_to", "merge", "deepcopy", "sum", "np.ceil", "min-property", "copyreg", "deepcopy-dispatch"]
)
def test_replaced_operations_are_called_as_written(
    pindor: ModuleType, where: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    rows = [(0, 1, 5), (2, 3, 5), (90, 100, 5), (40, 41, 1)]
    expected = states(pindor.merge_ranges(make(rows, pindor.Range), 0.1, True, True))
    spy = spy_on(pindor, where, monkeypatch)
    result = pindor.merge_ranges(make(rows, pindor.Range), 0.1, True, True)
    assert states(result) == expected
    assert spy.count > 0
    monkeypatch.undo()
    assert states(pindor.merge_ranges(make(rows, pindor.Range), 0.1, True, True)) == expected


class CopyHook:
    """An attribute value whose deep copy is seen, and moves another range as it is made."""

    def __init__(self, target: Any) -> None:
        self.target, self.copies = target, 0

    def __deepcopy__(self, memo: dict[int, Any]) -> CopyHook:
        self.copies += 1
        self.target.min, self.target.max = 5, 95
        return self


def instance_extras(pindor: ModuleType, extra: str) -> tuple[list[Any], Callable[[], int]]:
    """Ranges whose first element carries one more instance attribute, and how often it was used."""
    ranges = make([(0, 1, 5), (2, 3, 5), (90, 100, 5), (40, 41, 1)], pindor.Range)
    first = ranges[0]
    if extra in ("merge", "is_close_to"):
        calls = []

        # A function, which deepcopy shares rather than copies, so the copies' calls are counted.
        def shadow(*args: Any) -> bool:
            calls.append(args)
            return extra == "is_close_to"

        setattr(first, extra, shadow)
        return ranges, lambda: len(calls)
    if extra == "hook":
        first.hook = CopyHook(ranges[3])
        return ranges, lambda: first.hook.copies
    first.note = "plain"
    return ranges, lambda: 0


# Only ranges holding their bounds and count alone are merged natively: an instance attribute can
# shadow an operation or run code when the range is copied.
@pytest.mark.parametrize("extra", ["merge", "is_close_to", "hook", "note"])
def test_instance_attributes_are_honoured(extra: str) -> None:
    outcomes = []
    for module in (native, twin):
        ranges, used = instance_extras(module, extra)
        result = module.merge_ranges(ranges, 0.1, True)
        outcomes.append((states(result), used(), states(ranges)))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][1] > 0 or extra == "note"


# ---- failures ---------------------------------------------------------------------------------


def ranges_generator() -> Iterator[Any]:
    yield native.Range([0, 1], 1)
    yield native.Range([2, 3], 1)


# The elements are never reached: the length is asked for first.
@pytest.mark.parametrize(
    "ranges",
    [ranges_generator(), iter(make(WORKED, native.Range)), None, 5, {native.Range([0, 1], 1)}.__iter__()],
    ids=["generator", "iterator", "none", "int", "set-iterator"],
)
def test_input_without_length_fails(pindor: ModuleType, ranges: Any) -> None:
    with pytest.raises(TypeError):
        pindor.merge_ranges(ranges)


def test_generator_is_not_consumed(pindor: ModuleType) -> None:
    gen = ranges_generator()
    with pytest.raises(TypeError):
        pindor.merge_ranges(gen)
    assert next(gen).min == 0


# A row (min, max, count) in a list stands for a range of the implementation under test.
@pytest.mark.parametrize(
    "ranges, kwargs",
    [
        ([(0, 1, 1), object()], {}),
        ([object()], {}),
        ([SimpleNamespace(min=0)], {}),
        ([SimpleNamespace(max=0)], {}),
        ([(0, 1, 1), SimpleNamespace(min=0)], {}),
        ([SimpleNamespace(min=0, max=1)], {"discard": True}),  # count is needed only to discard
        ([SimpleNamespace(min=0, max=1, count=1), SimpleNamespace(min=0, max=1, count=1)], {}),  # no is_close_to
        ([(0, 1, 1), SimpleNamespace(min=0, max=1)], {}),  # merged without a count
        ("ab", {}),
    ],
)
def test_elements_without_attributes_fail(pindor: ModuleType, ranges: Sequence[Any], kwargs: dict[str, Any]) -> None:
    if isinstance(ranges, list):
        ranges = [pindor.Range([item[0], item[1]], item[2]) if isinstance(item, tuple) else item for item in ranges]
    with pytest.raises(AttributeError):
        pindor.merge_ranges(ranges, **kwargs)


def test_plain_objects_with_bounds_are_enough_when_nothing_fuses(pindor: ModuleType) -> None:
    result = pindor.merge_ranges([SimpleNamespace(min=0, max=1)])
    assert [vars(r) for r in result] == [{"min": 0, "max": 1}]


class UntruthyClose:
    def is_close_to(self, another_range: Any, threshold: Any = 1) -> Any:
        return Untruthy()


class RaisingMerge:
    def merge(self, another_range: Any) -> Any:
        raise Boom("merge")


@pytest.mark.parametrize(
    "rows, mixin, kwargs, error",
    [
        ([(None, 1, 1), (2, 3, 1)], None, {}, TypeError),
        ([(0, None, 1), (2, 3, 1)], None, {}, TypeError),
        ([(0, 1, 1), (None, None, 1)], None, {}, TypeError),
        ([(0, 1, None), (50, 60, 1)], None, {"discard": True}, TypeError),
        ([(0, 1, "a"), (50, 60, "b")], None, {"discard": True}, TypeError),  # the count sum starts at 0
        ([(0, 1, 1), (0, 1, None)], None, {}, TypeError),  # merging the counts
        ([(0, 1, 1), ("a", "b", 1)], None, {}, TypeError),
        ([(Unorderable(), 1, 1), (2, 3, 1)], None, {}, Boom),
        ([(0, Unorderable(), 1), (2, 3, 1)], None, {}, Boom),
        ([(NoArithmetic(), 1, 1)], None, {}, Boom),  # the span cannot be computed
        ([(0, 1, 1), (5, 6, 1)], None, {"buffer": NoArithmetic()}, Boom),
        ([(0, 1, 1), (5, 6, 1)], None, {"buffer": None}, TypeError),
        ([(0, 1, 1), (5, 6, 1)], None, {"buffer": "x"}, TypeError),
        ([(0, 1, 1), (5, 6, 1)], None, {"discard": Untruthy()}, Boom),
        ([(0, 1, 1), (5, 6, 1)], None, {"is_integer": Untruthy()}, Boom),
        ([(0, 1, 1), (5, 6, 1)], UntruthyClose, {}, Boom),
        ([(0, 1, 1), (0.5, 6, 1)], RaisingMerge, {}, Boom),
        ([(0, 1, 1), (5, 6, 1)], None, {"is_integer": True, "buffer": Fraction(1, 3)}, None),
    ],
)
def test_hostile_values_propagate_errors(
    pindor: ModuleType, rows: list[Row], mixin: type | None, kwargs: dict[str, Any], error: type[Exception] | None
) -> None:
    ranges = make(rows, pindor.Range if mixin is None else with_mixin(mixin, pindor.Range))
    before = states(ranges)
    if error is None:
        pindor.merge_ranges(ranges, **kwargs)
    else:
        with pytest.raises(error):
            pindor.merge_ranges(ranges, **kwargs)
    assert states(ranges) == before


MUTATING_SCRIPT = textwrap.dedent(
    """
    import sys
    from zemko_trelm_utils.drift.batch.constraints.pindor import Range, merge_ranges

    where, how = sys.argv[1], sys.argv[2]
    ranges = []
    armed = [False]

    class Mutating(Range):
        def __getattribute__(self, name):
            if armed[0] and name == where:
                armed[0] = False
                if how == "clear":
                    ranges.clear()
                else:
                    ranges.extend(Range([0, 1], 1) for _ in range(1000))
            return object.__getattribute__(self, name)

    # pairs of identical ranges, so that both closeness tests and merges happen
    ranges.extend(Mutating([10 * (i // 2), 10 * (i // 2) + 1], 5) for i in range(60))
    armed[0] = True
    try:
        merge_ranges(ranges, 0.0, True)
    except Exception as exc:
        print("raised", type(exc).__name__)
    else:
        print("returned")
    """
)


@pytest.mark.parametrize("how", ["clear", "grow"])
@pytest.mark.parametrize("where", ["min", "max", "count", "is_close_to", "merge"])
def test_input_list_changed_by_callbacks_does_not_crash(where: str, how: str) -> None:
    # The callbacks of the elements may change the list while it is being read.
    proc = subprocess.run(
        [sys.executable, "-X", "dev", "-c", MUTATING_SCRIPT, where, how],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip().split()[0] in {"raised", "returned"}


# The lists merge_ranges builds for itself (the sorted copy, the result) are
# reachable from the elements' callbacks through gc.get_referrers, as in Python:
# emptying them may shorten the result, never crash the interpreter.
PRIVATE_LISTS_SCRIPT = textwrap.dedent(
    """
    import gc
    import sys
    from zemko_trelm_utils.drift.batch.constraints.pindor import Range, merge_ranges

    where = sys.argv[1]
    armed = [False]

    def empty_lists_holding(obj):
        for ref in gc.get_referrers(obj):
            if type(ref) is list and ref is not armed:
                ref.clear()

    class Hostile(Range):
        def __getattribute__(self, name):
            if armed[0] and name == where:
                armed[0] = False
                empty_lists_holding(self)
            return object.__getattribute__(self, name)

    # A copy that is not a Range: the issue's reproduction, emptying the result
    # list while its `count` is read.
    class Copy:
        def __init__(self, r):
            self.min, self.max, self._count = r.min, r.max, r.count
        def is_close_to(self, other, threshold=1):
            return False
        @property
        def count(self):
            if armed[0]:
                armed[0] = False
                empty_lists_holding(self)
            return self._count

    class CopiedAway(Range):
        def __deepcopy__(self, memo):
            return Copy(self)

    cls = CopiedAway if where == "copy-count" else Hostile
    # pairs of identical ranges, so that both closeness tests and merges happen
    ranges = [cls([10 * (i // 2), 10 * (i // 2) + 1], 100) for i in range(8)]
    armed[0] = True
    try:
        result = merge_ranges(ranges, 0.0, True)
    except Exception as exc:
        print("raised", type(exc).__name__)
    else:
        print("returned", [(r.min, r.max, r.count) for r in result])
    """
)


@pytest.mark.parametrize("where", ["min", "max", "count", "is_close_to", "merge", "__deepcopy__", "copy-count"])
def test_private_lists_emptied_by_callbacks_do_not_crash(where: str) -> None:
    proc = subprocess.run(
        [sys.executable, "-X", "dev", "-c", PRIVATE_LISTS_SCRIPT, where],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip().split()[0] in {"raised", "returned"}


# ---- reference counts and memory -----------------------------------------------------------


def _nan_ranges() -> list[native.Range]:
    return make([(0.5, 2.5, 2), (math.nan, 1.5, 1), (50.5, 60.5, 3)], native.Range)


# Watched by every leak check: an input list, its ranges, their bounds and counts, and a buffer.
KEPT = make([(0.5, 1.5, 1000.5), (2.5, 3.5, 5.5), (90.5, 100.5, 4.5), (2**80, 2**81, 2**70)], native.Range)
KEPT_BUFFER = 0.125
WATCHED = (KEPT, KEPT_BUFFER, *KEPT, *(value for row in states(KEPT) for value in row))

LEAK_CASES: list[Any] = [
    pytest.param(lambda: native.merge_ranges([]), None, id="empty"),
    pytest.param(lambda: native.merge_ranges(KEPT, KEPT_BUFFER, True, True), None, id="watched-discard-is-integer"),
    pytest.param(lambda: native.merge_ranges(KEPT, KEPT_BUFFER), None, id="watched"),
    pytest.param(lambda: native.merge_ranges(KEPT, None), TypeError, id="watched-buffer-none"),
    pytest.param(lambda: native.merge_ranges(make([(0.5, 1.5, 5)], native.Range)), None, id="single"),
    pytest.param(
        lambda: native.merge_ranges(make([(0.5, 1.5, 5), (2.5, 3.5, 5), (90.5, 100.5, 5)], native.Range)),
        None,
        id="fuse",
    ),
    pytest.param(
        lambda: native.merge_ranges(
            make([(0.5, 1.5, 1000), (50.5, 51.5, 5), (100.5, 101.5, 4)], native.Range), 0.1, True, True
        ),
        None,
        id="discard-is-integer",
    ),
    pytest.param(
        lambda: native.merge_ranges(
            tuple(make([(np.float64(0.5), 1.5, np.int64(5)), (2**80, 2**81, 5)], native.Range)), discard=True
        ),
        None,
        id="numpy-bigint-tuple",
    ),
    pytest.param(lambda: native.merge_ranges(RangeSequence(make(WORKED, native.Range))), None, id="sequence"),
    pytest.param(lambda: native.merge_ranges(_nan_ranges(), discard=True), None, id="nan-fallback"),
    pytest.param(lambda: native.merge_ranges(ranges_generator()), TypeError, id="generator"),
    pytest.param(
        lambda: native.merge_ranges([native.Range([0.5, 1.5], 1), object()]), AttributeError, id="no-attributes"
    ),
    pytest.param(
        lambda: native.merge_ranges(make([(0.5, 1.5, 1), (2.5, math.inf, 1)], native.Range), is_integer=True),
        OverflowError,
        id="overflow",
    ),
    pytest.param(
        lambda: native.merge_ranges(make([(0.5, 1.5, 1), (None, 3.5, 1)], native.Range)), TypeError, id="none-bound"
    ),
    pytest.param(
        lambda: native.merge_ranges(make([(0.5, 1.5, None), (50.5, 60.5, 1)], native.Range), discard=True),
        TypeError,
        id="none-count",
    ),
    pytest.param(
        lambda: native.merge_ranges(make([(Unorderable(), 1.5, 1), (2.5, 3.5, 1)], native.Range)),
        Boom,
        id="comparison-raises",
    ),
    pytest.param(
        lambda: native.merge_ranges(make([(0.5, 1.5, 1), (5.5, 6.5, 1)], native.Range), discard=Untruthy()),
        Boom,
        id="truth-raises",
    ),
    pytest.param(
        lambda: native.merge_ranges(make([(0.5, 1.5, 1), (1.0, 6.5, 1)], with_mixin(RaisingMerge, native.Range))),
        Boom,
        id="merge-raises",
    ),
]


@pytest.mark.parametrize("operation, raises", LEAK_CASES)
def test_no_leaks(operation: Callable[[], Any], raises: type[Exception] | None) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert_no_leaks(operation, raises=raises, watch=WATCHED, iterations=2000, warmup=200)
