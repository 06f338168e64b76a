"""Property tests: Range and merge_ranges against their plain-Python twin on generated numbers.

The numbers mix plain ints, ints beyond 64 bits (up to ones too large for a
float), floats with nan, infinities and signed zeros, and numpy int64,
float32 and float64 scalars, so that the generic arithmetic and comparisons
the operations use meet every promotion, overflow and unordered case. A
native result must match the plain-Python one in value and type; a failure in
exception type and text; and the warnings issued on the way (numpy's overflow
warnings, say) must be the same ones.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable, Sequence
from types import ModuleType, SimpleNamespace
from typing import Any

import numpy as np
from hypothesis import given, strategies as st

from properties_common import Outcome, observe, property_settings, typed
from twins.pindor import Range as TwinRange, merge_ranges as twin_merge_ranges
from zemko_trelm_utils.drift.batch.constraints.pindor import Range, merge_ranges
from zemko_trelm_utils.drift.batch.util.constraint_utils import get_primitive_value

# ---- numbers ----------------------------------------------------------------------------------

SPECIAL_FLOATS = st.sampled_from([math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, 1.7976931348623157e308])
SMALL_INTS = st.integers(-40, 40)
SMALL_FLOATS = st.floats(-40, 40)
BIG_INTS = st.one_of(
    # Past 2**53 a float no longer holds every int; up to 2**64 numpy still takes them as int64/uint64.
    st.integers(2**53 - 3, 2**64 + 3),
    st.integers(-(2**64) - 3, -(2**63) + 3),
    st.integers(2**64, 2**200),
    st.integers(-(2**200), -(2**64)),
    st.sampled_from([2**1100, -(2**1100), 2**53 + 1]),
)
NUMPY = st.one_of(
    SMALL_INTS.map(np.int64),
    st.integers(-(2**63), 2**63 - 1).map(np.int64),
    SMALL_FLOATS.map(np.float64),
    st.floats().map(np.float64),
    st.floats(-40, 40, width=32).map(np.float32),
    st.floats(width=32).map(np.float32),
)
NUMBERS = st.one_of(SMALL_INTS, SMALL_FLOATS, SPECIAL_FLOATS, st.floats(), BIG_INTS, NUMPY)
# Thresholds and buffers lean to the small and the ordinary, so that closeness goes both ways.
THRESHOLDS = st.one_of(st.integers(0, 5), st.floats(0, 5), NUMBERS)
# Counts such as 1 and 199, or 5 and 995, put a range exactly on the discard limit (0.005 of the total).
LIMIT_COUNTS = st.sampled_from([0, 1, 2, 5, 199, 398, 995, 1000])
COUNTS = st.one_of(
    LIMIT_COUNTS, st.integers(0, 1000), st.floats(0, 100), st.integers(0, 9).map(np.int64), BIG_INTS, NUMBERS
)
# A count that cannot be added makes merge fail after it has moved the bounds.
ODD_COUNTS = st.one_of(COUNTS, st.sampled_from([None, "7", (1,)]))

DEFAULT = object()  # "leave the argument out"


def with_default(strategy: st.SearchStrategy[Any]) -> st.SearchStrategy[Any]:
    return st.one_of(st.just(DEFAULT), strategy)


def threshold_args(threshold: Any) -> tuple[Any, ...]:
    return () if threshold is DEFAULT else (threshold,)


def assert_same(native: Outcome, reference: Outcome) -> None:
    assert native == reference


# ---- Range -----------------------------------------------------------------------------------

CONTAINERS: dict[str, Callable[[list[Any]], Any]] = {
    "list": list,
    "tuple": tuple,
    "array": lambda values: np.array(values, dtype=object),
    "float-array": lambda values: np.array([float(v) for v in values]),
}


def state(obj: Any) -> tuple[tuple[str, str, str], ...]:
    """The attributes in the order they were set, each value with its type."""
    return tuple((name, *typed(value)) for name, value in vars(obj).items())


@property_settings(150)
@given(
    values=st.lists(NUMBERS, max_size=4),
    container=st.sampled_from(sorted(CONTAINERS)),
    count=ODD_COUNTS,
)
def test_construction_stores_the_first_two_elements_and_the_count(
    values: list[Any], container: str, count: Any
) -> None:
    def build(cls: Any) -> Callable[[], Any]:
        def run() -> Any:
            made = cls.__new__(cls)
            built.append(made)
            cls.__init__(made, bounds, count)
            return made

        return run

    try:
        bounds = CONTAINERS[container](values)
    except OverflowError:  # a big int does not fit a float array
        return
    built: list[Any] = []
    native = observe(build(Range), describe=state)
    reference = observe(build(TwinRange), describe=state)
    assert_same(native, reference)
    # Half-built objects hold the same attributes, too (min is set before max is read).
    assert state(built[0]) == state(built[1])
    if container in ("list", "tuple") and native.failure is None:
        assert built[0].min is values[0]
        assert built[0].max is values[1]
        assert built[0].count is count


@property_settings(300)
@given(low=NUMBERS, high=NUMBERS, value=NUMBERS, threshold=with_default(THRESHOLDS))
def test_has_is_the_chained_inclusive_comparison(low: Any, high: Any, value: Any, threshold: Any) -> None:
    args = (value, *threshold_args(threshold))
    native = observe(lambda: Range([low, high], 1).has(*args))
    reference = observe(lambda: TwinRange([low, high], 1).has(*args))
    assert_same(native, reference)


def as_other(kind: str, low: Any, high: Any, count: Any) -> tuple[Any, Any]:
    """The second range of a pair: native/reference Range objects, or one plain object for both."""
    if kind == "plain":
        plain = SimpleNamespace(min=low, max=high, count=count)
        return plain, plain
    return Range([low, high], count), TwinRange([low, high], count)


@property_settings(300)
@given(
    own=st.tuples(NUMBERS, NUMBERS),
    other=st.tuples(NUMBERS, NUMBERS),
    threshold=with_default(THRESHOLDS),
    kind=st.sampled_from(["range", "plain"]),
)
def test_is_close_to_matches_the_two_strict_tests(
    own: tuple[Any, Any], other: tuple[Any, Any], threshold: Any, kind: str
) -> None:
    native_other, reference_other = as_other(kind, *other, 1)
    args = threshold_args(threshold)
    native = observe(lambda: Range(list(own), 1).is_close_to(native_other, *args))
    reference = observe(lambda: TwinRange(list(own), 1).is_close_to(reference_other, *args))
    assert_same(native, reference)
    if native.failure is None:
        assert native.result[0] == "bool"


def provenance(value: Any, own: Sequence[Any], other: Sequence[Any]) -> tuple[bool, ...]:
    """Which of the original objects ``value`` is: a merge must keep one of them, not a copy."""
    return tuple(value is candidate for candidate in (*own, *other))


@property_settings(300)
@given(
    own=st.tuples(NUMBERS, NUMBERS, ODD_COUNTS),
    other=st.tuples(NUMBERS, NUMBERS, ODD_COUNTS),
    kind=st.sampled_from(["range", "plain"]),
)
def test_merge_widens_in_place_and_adds_the_counts(
    own: tuple[Any, Any, Any], other: tuple[Any, Any, Any], kind: str
) -> None:
    native_other, reference_other = as_other(kind, *other)
    native_self = Range(list(own[:2]), own[2])
    reference_self = TwinRange(list(own[:2]), own[2])

    native = observe(lambda: native_self.merge(native_other), describe=lambda r: r is native_self)
    reference = observe(lambda: reference_self.merge(reference_other), describe=lambda r: r is reference_self)
    assert_same(native, reference)
    # After success or a failure midway (no rollback), the receiver holds the same values,
    # taken from the same objects; the argument is untouched.
    assert state(native_self) == state(reference_self)
    for attribute in ("min", "max"):
        assert provenance(getattr(native_self, attribute), own[:2], other[:2]) == provenance(
            getattr(reference_self, attribute), own[:2], other[:2]
        )
    for untouched in (native_other, reference_other):
        assert rows_of([untouched]) == [tuple(typed(value) for value in other)]


@property_settings(150)
@given(low=NUMBERS, high=NUMBERS, count=COUNTS)
def test_json_and_text_forms(pindor: ModuleType, low: Any, high: Any, count: Any) -> None:
    made = pindor.Range([low, high], count)
    expected = {"min": get_primitive_value(low), "max": get_primitive_value(high), "count": count}
    native = made.to_json()
    assert list(native) == ["min", "max", "count"]
    assert [typed(v) for v in native.values()] == [typed(v) for v in expected.values()]
    assert native["count"] is count
    assert str(made) == repr(made) == str(expected)


# ---- merge_ranges ----------------------------------------------------------------------------

Row = tuple[Any, Any, Any]


def ordered(row: tuple[Any, Any, Any, bool]) -> Row:
    """Mostly ordered bounds (min <= max), as learned ranges are; the rest as drawn."""
    low, high, count, keep = row
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            swap = not keep and bool(high < low)
    except (TypeError, ValueError, OverflowError):
        swap = False
    return (high, low, count) if swap else (low, high, count)


def rows(bounds: st.SearchStrategy[Any]) -> st.SearchStrategy[list[Row]]:
    return st.lists(st.tuples(bounds, bounds, COUNTS, st.integers(0, 4).map(lambda n: n == 0)).map(ordered), max_size=8)


# Rows of plain ints alone keep the span (and with an int buffer the threshold) an exact int, big or not.
ROWS = st.one_of(rows(NUMBERS), rows(st.one_of(SMALL_INTS, BIG_INTS)), rows(LIMIT_COUNTS))
BUFFERS = st.one_of(st.sampled_from([0.1, 0.0, 0.5, 1, 2, -0.1]), THRESHOLDS)
FLAGS = st.sampled_from([False, True, 0, 1, None, "", "yes", [], [0], np.bool_(True), np.bool_(False)])


def rows_of(ranges: Sequence[Any]) -> list[tuple[tuple[str, str], ...]]:
    return [(typed(r.min), typed(r.max), typed(r.count)) for r in ranges]


def described(inputs: Sequence[Any], element: type[Any]) -> Callable[[Any], Any]:
    """A result: the input itself (empty input), or new objects of the element type, their values in order."""

    def describe(result: Any) -> Any:
        if result is inputs:
            return "the input itself"
        assert type(result) is list
        assert all(type(r) is element for r in result)
        assert not any(r is original for r in result for original in inputs)
        assert len({id(r) for r in result}) == len(result)
        return rows_of(result)

    return describe


@property_settings(300)
@given(
    rows=ROWS,
    container=st.sampled_from([list, tuple]),
    buffer=with_default(BUFFERS),
    discard=with_default(FLAGS),
    is_integer=with_default(FLAGS),
    native_elements=st.booleans(),
    repeated=st.lists(st.integers(0, 7), max_size=3),
)
def test_merge_ranges_matches_the_plain_algorithm(
    rows: list[Row],
    container: Callable[[list[Any]], Sequence[Any]],
    buffer: Any,
    discard: Any,
    is_integer: Any,
    native_elements: bool,
    repeated: list[int],
) -> None:
    given_args = {"buffer": buffer, "discard": discard, "is_integer": is_integer}
    kwargs = {name: value for name, value in given_args.items() if value is not DEFAULT}
    # The native function runs on native ranges, or on plain-Python ones: then only the list algorithm is compared.
    element = Range if native_elements else TwinRange

    def ranges(cls: Any) -> Sequence[Any]:
        made = [cls([low, high], count) for low, high, count in rows]
        # The same range object may come more than once: each time it is copied afresh.
        return container(made + [made[i % len(made)] for i in repeated] if made else made)

    native_input = ranges(element)
    reference_input = ranges(TwinRange)
    before = rows_of(native_input)

    native = observe(lambda: merge_ranges(native_input, **kwargs), describe=described(native_input, element))
    reference = observe(
        lambda: twin_merge_ranges(reference_input, **kwargs), describe=described(reference_input, TwinRange)
    )
    assert_same(native, reference)
    assert rows_of(native_input) == before  # the input ranges are never changed


# Spans between 2**53 and 2**64: numpy's ceil takes them as int64/uint64 and returns a float that is not the int.
WIDE_INT_ROWS = rows(st.one_of(SMALL_INTS, st.integers(2**53 - 3, 2**64 + 3), st.integers(-(2**63), -(2**53))))


@property_settings(150)
@given(
    rows=st.one_of(ROWS, WIDE_INT_ROWS).filter(bool),
    buffer=st.one_of(st.integers(0, 3), BUFFERS),
    is_integer=FLAGS,
)
def test_merge_ranges_hands_every_closeness_test_the_same_threshold(
    rows: list[Row], buffer: Any, is_integer: Any
) -> None:
    seen: dict[str, list[tuple[str, str]]] = {"native": [], "reference": []}

    class Spy(TwinRange):
        key = "native"

        def is_close_to(self, another_range: Any, threshold: Any = 1) -> bool:
            seen[self.key].append(typed(threshold))
            return super().is_close_to(another_range, threshold)

    class ReferenceSpy(Spy):
        key = "reference"

    native = observe(
        lambda: merge_ranges([Spy([lo, hi], n) for lo, hi, n in rows], buffer, False, is_integer), describe=rows_of
    )
    reference = observe(
        lambda: twin_merge_ranges([ReferenceSpy([lo, hi], n) for lo, hi, n in rows], buffer, False, is_integer),
        describe=rows_of,
    )
    assert_same(native, reference)
    assert seen["native"] == seen["reference"]
    if native.failure is None and is_integer:
        assert all(kind == "int" for kind, _ in seen["native"])
