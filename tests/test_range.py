"""Tests for Range: construction, membership, closeness, merging and the JSON/text forms.

The tests that take the ``pindor`` fixture run against the native module and its plain-Python twin.
The differential ones compare the two on tables of generated and hostile values; the leak and memory
checks are the native module's alone.
"""

from __future__ import annotations

import copy
import itertools
import math
import pickle
import random
import tracemalloc
import warnings
from collections.abc import Callable, Iterator, Sequence
from decimal import Decimal
from fractions import Fraction
from types import ModuleType, SimpleNamespace
from typing import Any

import numpy as np
import pytest

from hostile import BadTruthComparisons, Boom, NoArithmetic, Unorderable
from leakcheck import assert_no_leaks
from twins import pindor as twin
from zemko_trelm_utils.drift.batch.constraints import pindor as native

# ---- helpers ----------------------------------------------------------------


def state(obj: Any) -> tuple[Any, Any, Any]:
    return obj.min, obj.max, obj.count


def typed(value: Any) -> tuple[str, str]:
    """A comparable fingerprint of a value that tells 1 from 1.0 and nan from nan apart by kind."""
    return type(value).__name__, repr(value)


def outcome(operation: Callable[[], Any]) -> tuple[str, Any]:
    """("ok", result) or ("raised", exception type): what both implementations must agree on."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return "ok", operation()
        except Exception as exc:  # noqa: BLE001 - any exception is an outcome to compare
            return "raised", type(exc)


class Num:
    """A user-defined numeric type: only the generic protocol can handle it."""

    def __init__(self, value: float) -> None:
        self.value = value

    @staticmethod
    def _unwrap(other: Any) -> Any:
        return other.value if isinstance(other, Num) else other

    def __add__(self, other: Any) -> Num:
        return Num(self.value + self._unwrap(other))

    def __radd__(self, other: Any) -> Num:
        return Num(self._unwrap(other) + self.value)

    def __sub__(self, other: Any) -> Num:
        return Num(self.value - self._unwrap(other))

    def __rsub__(self, other: Any) -> Num:
        return Num(self._unwrap(other) - self.value)

    def __lt__(self, other: Any) -> bool:
        return self.value < self._unwrap(other)

    def __le__(self, other: Any) -> bool:
        return self.value <= self._unwrap(other)

    def __gt__(self, other: Any) -> bool:
        return self.value > self._unwrap(other)

    def __ge__(self, other: Any) -> bool:
        return self.value >= self._unwrap(other)

    def __repr__(self) -> str:
        return f"Num({self.value!r})"


@pytest.fixture
def identity_primitive(pindor: ModuleType, monkeypatch: pytest.MonkeyPatch) -> None:
    """Make the JSON conversion of bounds a no-op so the text form is predictable."""
    monkeypatch.setattr(pindor, "get_primitive_value", lambda value: value)


# ---- construction -------------------------------------------------------------


class LoggingBounds:
    def __init__(self, values: list[Any], log: list[tuple[Any, ...]]) -> None:
        self.values = values
        self.log = log

    def __getitem__(self, index: int) -> Any:
        self.log.append(("get", index))
        return self.values[index]


def test_construction_reads_and_sets_in_order(pindor: ModuleType) -> None:
    events: list[tuple[Any, ...]] = []

    class Recording(pindor.Range):
        def __setattr__(self, name: str, value: Any) -> None:
            events.append(("set", name, value))
            super().__setattr__(name, value)

    Recording(LoggingBounds([3, 9, 27], events), 4)
    assert events == [
        ("get", 0),
        ("set", "min", 3),
        ("get", 1),
        ("set", "max", 9),
        ("set", "count", 4),
    ]


@pytest.mark.parametrize(
    "bounds, expected",
    [
        ([1, 5], (1, 5)),
        ((2.5, 7.5), (2.5, 7.5)),
        ([1, 5, 99, 100], (1, 5)),  # elements after the second are ignored
        (np.array([1.5, 2.5, 3.5]), (np.float64(1.5), np.float64(2.5))),
        ({0: "lo", 1: "hi"}, ("lo", "hi")),  # no type check on bounds
        ([5, 1], (5, 1)),  # no check that min <= max
    ],
    ids=["list", "tuple", "extra", "ndarray", "mapping", "inverted"],
)
def test_construction_stores_bounds_and_count(pindor: ModuleType, bounds: Any, expected: tuple[Any, Any]) -> None:
    count = object()
    r = pindor.Range(bounds, count)
    assert (r.min, r.max) == expected
    assert type(r.min) is type(expected[0])
    assert r.count is count
    assert list(vars(r)) == ["min", "max", "count"]


def test_construction_by_keyword(pindor: ModuleType) -> None:
    assert state(pindor.Range(count=2, bounds=[0, 1])) == (0, 1, 2)


@pytest.mark.parametrize("bounds", [[7], (7,), np.array([7])], ids=["list", "tuple", "ndarray"])
def test_too_short_bounds_fail_after_min_is_set(pindor: ModuleType, bounds: Any) -> None:
    r = pindor.Range.__new__(pindor.Range)
    with pytest.raises(IndexError):
        r.__init__(bounds, 1)
    assert r.min == 7
    assert not hasattr(r, "max")
    assert not hasattr(r, "count")


@pytest.mark.parametrize(
    "args, error",
    [
        (([], 1), IndexError),
        (({1, 2}, 1), TypeError),
        ((5, 1), TypeError),
        ((None, 1), TypeError),
    ],
    ids=["empty", "set", "int", "none"],
)
def test_construction_errors(pindor: ModuleType, args: tuple[Any, ...], error: type[Exception]) -> None:
    with pytest.raises(error):
        pindor.Range(*args)


def test_attributes_are_mutable(pindor: ModuleType) -> None:
    r = pindor.Range([0, 1], 1)
    r.min, r.max, r.count = -5, 50, 500
    assert r.has(-6) is True
    assert r.to_json()["count"] == 500


# ---- has ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "bounds, value, threshold, expected",
    [
        ([2, 8], 9, None, True),  # default threshold widens the top to 9
        ([2, 8], 9.5, None, False),
        ([2, 8], 1, None, True),
        ([2, 8], 0.5, None, False),
        ([2, 8], 5, None, True),
        ([2, 8], 9, 0, False),
        ([2, 8], 8, 0, True),
        ([2, 8], 2, 0, True),
        ([2, 8], 1.9999, 0, False),
        ([2, 8], 10.5, 2.5, True),
        ([2, 8], 10.6, 2.5, False),
        ([2, 8], -0.5, 2.5, True),
        ([4, 4], 4, 0, True),  # degenerate range, exact value only
        ([4, 4], 4.000001, 0, False),
        ([4, 4], 3.999999, 0, False),
        ([4, 4], 5, None, True),
        ([2, 8], 5, -3, True),  # a negative threshold narrows the range
        ([2, 8], 4, -3, False),
        ([0.1, 0.2], 0.30000000000000004, 0.1, True),
        ([-math.inf, math.inf], 1e308, 0, True),
        ([0, 1], math.nan, 0, False),
        ([0, 1], math.inf, 1, False),
    ],
)
def test_has(pindor: ModuleType, bounds: list[Any], value: Any, threshold: Any, expected: bool) -> None:
    r = pindor.Range(bounds, 1)
    result = r.has(value) if threshold is None else r.has(value, threshold)
    assert result is expected
    assert r.has(value, threshold=1 if threshold is None else threshold) is expected


@pytest.mark.parametrize(
    "bounds, value, expected",
    [
        ([np.int64(2), np.int64(8)], np.int64(9), True),
        ([np.int64(2), np.int64(8)], np.int64(0), False),  # lower test fails
        ([np.int64(2), np.int64(8)], np.int64(10), False),  # upper test fails
        ([np.float64(2.0), np.float64(8.0)], 9.0, True),
        ([2, 8], np.float32(0.5), False),
        ([2, 8], np.float64(9.5), False),
        ([2, 8], np.int64(3), True),
    ],
)
def test_has_with_numpy_scalars_returns_numpy_bool(
    pindor: ModuleType, bounds: list[Any], value: Any, expected: bool
) -> None:
    result = pindor.Range(bounds, 1).has(value)
    assert type(result) is np.bool_
    assert bool(result) is expected


@pytest.mark.parametrize(
    "bounds, value",
    [
        ([5, 8], 1),
        ([5.0, 8.0], 1.5),
        ([np.int64(5), np.int64(8)], np.int64(1)),
        ([5, 8], math.nan),
    ],
    ids=["int", "float", "numpy", "nan"],
)
def test_has_false_lower_test_never_reads_max(pindor: ModuleType, bounds: list[Any], value: Any) -> None:
    r = pindor.Range(bounds, 1)
    del r.max
    result = r.has(value)
    assert not result
    with pytest.raises(AttributeError):
        r.has(bounds[0])  # passing the lower test needs max


class Verdict:
    """A comparison result that is not a bool, to see it returned as is."""

    def __init__(self, truth: bool) -> None:
        self.truth = truth

    def __bool__(self) -> bool:
        return self.truth


class Probe:
    """A value whose comparisons return Verdicts and are logged."""

    def __init__(self, lower: bool, upper: bool, log: list[str]) -> None:
        self.lower = Verdict(lower)
        self.upper = Verdict(upper)
        self.log = log

    def __ge__(self, other: Any) -> Verdict:  # reflected form of `low <= value`
        self.log.append(f"low<={other}")
        return self.lower

    def __le__(self, other: Any) -> Verdict:
        self.log.append(f"value<={other}")
        return self.upper


@pytest.mark.parametrize(
    "lower, upper, expected_log, returned",
    [
        (False, True, ["low<=1"], "lower"),
        (True, False, ["low<=1", "value<=9"], "upper"),
        (True, True, ["low<=1", "value<=9"], "upper"),
    ],
)
def test_has_is_a_chained_comparison(
    pindor: ModuleType, lower: bool, upper: bool, expected_log: list[str], returned: str
) -> None:
    log: list[str] = []
    value = Probe(lower, upper, log)
    result = pindor.Range([2, 8], 1).has(value)
    assert result is getattr(value, returned)
    assert log == expected_log


def test_has_default_threshold_is_the_integer_one(pindor: ModuleType) -> None:
    # An int threshold keeps int arithmetic: 2**80 - 1 stays exact.
    big = 2**80
    r = pindor.Range([big, big], 1)
    assert r.has(big - 1) is True
    assert r.has(big + 1) is True
    assert r.has(big - 2) is False
    assert r.has(big + 2) is False


# ---- is_close_to ------------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, threshold, expected",
    [
        ([0, 5], [7, 10], 2, True),  # gap equals threshold
        ([0, 5], [7, 10], None, False),  # default threshold 1
        ([0, 5], [7, 10], 1.999, False),
        ([0, 5], [6, 10], None, True),
        ([0, 5], [5, 10], 0, True),  # touching
        ([0, 5], [3, 4], 0, True),  # contained
        ([0, 5], [-3, 1], 0, True),  # overlapping
        ([0, 5], [0, 5], 0, True),
        ([3, 3], [3, 3], 0, True),
        ([3, 3], [4, 4], 0, False),
        ([0.0, 0.5], [0.75, 1.0], 0.25, True),
        ([0.0, 0.5], [0.75, 1.0], 0.2499, False),
        ([0, 5], [100, 200], math.inf, True),
        ([0, 5], [1, 2], -1, True),  # contained even after shrinking both ways
        ([0, 5], [4, 10], -2, False),  # a negative threshold can separate overlaps
        ([0, math.nan], [1, 2], 0, True),  # nan comparisons never say "apart"
        ([np.int64(0), np.int64(5)], [np.int64(7), np.int64(10)], np.int64(2), True),
        ([np.float64(0), np.float64(5)], [np.float64(7), np.float64(10)], None, False),
        ([0, 5], [np.float32(6.5), 10], 1.5, True),
    ],
)
def test_is_close_to_is_symmetric(
    pindor: ModuleType, a: list[Any], b: list[Any], threshold: Any, expected: bool
) -> None:
    first, second = pindor.Range(a, 1), pindor.Range(b, 1)
    for x, y in ((first, second), (second, first)):
        result = x.is_close_to(y) if threshold is None else x.is_close_to(y, threshold=threshold)
        assert result is expected
    assert state(first) == (a[0], a[1], 1)
    assert state(second) == (b[0], b[1], 1)


def test_is_close_to_accepts_any_object_with_bounds(pindor: ModuleType) -> None:
    other = SimpleNamespace(min=7, max=10)  # no count needed
    assert pindor.Range([0, 5], 1).is_close_to(other, 2) is True
    assert pindor.Range([0, 5], 1).is_close_to(other) is False


@pytest.mark.parametrize("threshold", [0, 1, 2.5, 10**30])
def test_overlapping_ranges_are_close_at_non_negative_thresholds(pindor: ModuleType, threshold: Any) -> None:
    rng = random.Random(threshold)
    for _ in range(200):
        lo = rng.uniform(-100, 100)
        a = pindor.Range([lo, lo + rng.uniform(0, 50)], 1)
        point = rng.uniform(a.min, a.max)
        b = pindor.Range([point, point + rng.uniform(0, 50)], 1)
        assert a.is_close_to(b, threshold) is True
        assert b.is_close_to(a, threshold) is True


# ---- merge ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (([0, 5], 3), ([2, 9], 4), (0, 9, 7)),
        (([2, 9], 4), ([0, 5], 3), (0, 9, 7)),
        (([0, 10], 3), ([2, 4], 4), (0, 10, 7)),  # contained: only count changes
        (([2, 4], 3), ([0, 10], 4), (0, 10, 7)),  # container: everything changes
        (([0, 1], 1), ([50, 60], 2), (0, 60, 3)),  # no closeness required
        (([0, 1], 1.5), ([-1, 0], 2), (-1, 1, 3.5)),
        (([0, 1], (1,)), ([0, 1], (2,)), (0, 1, (1, 2))),  # count is own + other
    ],
)
def test_merge(
    pindor: ModuleType, a: tuple[list[Any], Any], b: tuple[list[Any], Any], expected: tuple[Any, Any, Any]
) -> None:
    receiver, other = pindor.Range(*a), pindor.Range(*b)
    assert receiver.merge(other) is receiver
    assert state(receiver) == expected
    assert state(other) == (b[0][0], b[0][1], b[1])


@pytest.mark.parametrize(
    "own, other, kept",
    [
        ((0, 5), (0.0, 5.0), (0, 5)),  # ties keep the receiver's objects
        ((0.0, 5.0), (0, 5), (0.0, 5.0)),
        ((-0.0, 0.0), (0.0, -0.0), (-0.0, 0.0)),
        ((np.int64(0), np.int64(5)), (0, 5), (np.int64(0), np.int64(5))),
        ((0, 5), (math.nan, math.nan), (0, 5)),  # nan never wins a strict comparison
        ((math.nan, math.nan), (0, 5), (math.nan, math.nan)),
    ],
)
def test_merge_keeps_own_bound_unless_strictly_beaten(
    pindor: ModuleType, own: tuple[Any, Any], other: tuple[Any, Any], kept: tuple[Any, Any]
) -> None:
    receiver = pindor.Range(list(own), 1)
    receiver.merge(pindor.Range(list(other), 2))
    assert (typed(receiver.min), typed(receiver.max)) == (typed(kept[0]), typed(kept[1]))
    assert receiver.count == 3


def test_merge_accepts_any_object_with_bounds_and_count(pindor: ModuleType) -> None:
    other = SimpleNamespace(min=-2, max=3, count=10)
    receiver = pindor.Range([0, 5], 1)
    assert receiver.merge(other) is receiver
    assert state(receiver) == (-2, 5, 11)
    assert vars(other) == {"min": -2, "max": 3, "count": 10}


@pytest.mark.parametrize(
    "other, after",
    [
        (SimpleNamespace(min=None, max=10, count=1), (0, 5, 3)),  # fails at once
        (SimpleNamespace(min=-1, max=None, count=1), (-1, 5, 3)),  # min already widened
        (SimpleNamespace(min=-1, max=10, count=None), (-1, 10, 3)),  # bounds already widened
        (SimpleNamespace(min=-1, max=10, count="x"), (-1, 10, 3)),
        (SimpleNamespace(min=-1), (-1, 5, 3)),
    ],
    ids=["min", "max", "count", "count-type", "missing-max"],
)
def test_merge_failure_does_not_roll_back(pindor: ModuleType, other: Any, after: tuple[Any, Any, Any]) -> None:
    receiver = pindor.Range([0, 5], 3)
    with pytest.raises((TypeError, AttributeError)):
        receiver.merge(other)
    assert state(receiver) == after


# ---- errors from hostile values -----------------------------------------------------


HOSTILE = [
    pytest.param(None, id="none"),
    pytest.param(Unorderable(), id="comparison-raises"),
    pytest.param(NoArithmetic(), id="arithmetic-raises"),
    pytest.param(BadTruthComparisons(), id="truth-raises"),
    pytest.param("text", id="str"),
    pytest.param(Decimal("1.5"), id="decimal-with-float"),
]

# Where a hostile value is placed: (attribute of the receiver, of the argument, or the threshold).
PLACES = ["own.min", "own.max", "other.min", "other.max", "other.count", "own.count", "value", "threshold"]


def run_hostile(cls: type[Any], operation: str, place: str, hostile: Any) -> tuple[tuple[str, Any], Any]:
    own = cls([0.5, 1.5], 1.5)
    other = cls([1.0, 2.0], 2.5)
    args = {"value": 1.0, "threshold": 0.5}
    holder, _, name = place.rpartition(".")
    if holder:
        setattr(own if holder == "own" else other, name, hostile)
    else:
        args[name] = hostile
    if operation == "has":
        call = lambda: own.has(args["value"], args["threshold"])  # noqa: E731
    elif operation == "is_close_to":
        call = lambda: own.is_close_to(other, args["threshold"])  # noqa: E731
    else:
        call = lambda: own.merge(other)  # noqa: E731
    kind, value = outcome(call)
    if kind == "ok":
        value = "self" if value is own else type(value)
    return (kind, value), state(own)


@pytest.mark.parametrize("hostile", HOSTILE)
@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("operation", ["has", "is_close_to", "merge"])
def test_hostile_values_fail_like_python(operation: str, place: str, hostile: Any) -> None:
    assert run_hostile(native.Range, operation, place, hostile) == run_hostile(twin.Range, operation, place, hostile)


@pytest.mark.parametrize(
    "operation, error",
    [
        (lambda m: m.Range([None, 1], 1).has(0), TypeError),
        (lambda m: m.Range([0, None], 1).has(0), TypeError),
        (lambda m: m.Range([0, 1], 1).has(None), TypeError),
        (lambda m: m.Range([0, 1], 1).has(0, None), TypeError),
        (lambda m: m.Range([Unorderable(), 1], 1).has(0), Boom),
        (lambda m: m.Range([NoArithmetic(), 1], 1).has(0), Boom),
        (lambda m: m.Range([0, 1], 1).has(BadTruthComparisons()), Boom),
        (lambda m: m.Range([0, 10], 1).has(np.array([1, 20])), ValueError),  # ambiguous array truth
        (lambda m: m.Range([None, 1], 1).is_close_to(m.Range([0, 1], 1)), TypeError),
        (lambda m: m.Range([0, 1], 1).is_close_to(m.Range([0, None], 1)), TypeError),
        (lambda m: m.Range([0, 1], 1).is_close_to(m.Range([0, 1], 1), None), TypeError),
        (lambda m: m.Range([0, 1], 1).is_close_to(m.Range([BadTruthComparisons(), 1], 1)), Boom),
        (lambda m: m.Range([0, 1], 1).is_close_to(object()), AttributeError),
        (lambda m: m.Range([0, 1], 1).merge(m.Range([None, 1], 1)), TypeError),
        (lambda m: m.Range([0, 1], 1).merge(m.Range([0, Unorderable()], 1)), Boom),
        (lambda m: m.Range([0, 1], 1).merge(m.Range([BadTruthComparisons(), 1], 1)), Boom),
        (lambda m: m.Range([0, 1], 1).merge(m.Range([0, 1], None)), TypeError),
        (lambda m: m.Range([0, 1], 1).merge(object()), AttributeError),
    ],
)
def test_errors_propagate(pindor: ModuleType, operation: Callable[[ModuleType], Any], error: type[Exception]) -> None:
    with pytest.raises(error):
        operation(pindor)


# ---- to_json and the text form -----------------------------------------------------------


def test_to_json_converts_bounds_only(pindor: ModuleType, monkeypatch: pytest.MonkeyPatch) -> None:
    calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []

    def convert(*args: Any, **kwargs: Any) -> tuple[str, Any]:
        calls.append((args, kwargs))
        return ("converted", args[0])

    monkeypatch.setattr(pindor, "get_primitive_value", convert)
    count = np.int64(7)
    r = pindor.Range([np.float64(1.5), np.int64(4)], count)
    result = r.to_json()
    assert list(result) == ["min", "max", "count"]
    assert result == {"min": ("converted", 1.5), "max": ("converted", 4), "count": 7}
    assert result["count"] is count
    assert calls == [((r.min,), {}), ((r.max,), {})]
    assert calls[0][0][0] is r.min and calls[1][0][0] is r.max


def test_to_json_leaves_count_unconverted_with_the_real_conversion(pindor: ModuleType) -> None:
    count = np.int64(3)
    result = pindor.Range([np.int64(1), np.int64(2)], count).to_json()
    assert list(result) == ["min", "max", "count"]
    assert result["count"] is count
    assert type(result["count"]) is np.int64


def test_to_json_returns_a_new_dict_each_time(pindor: ModuleType, identity_primitive: None) -> None:
    r = pindor.Range([1, 5], 10)
    first = r.to_json()
    first["min"] = 99
    second = r.to_json()
    assert second is not first
    assert second == {"min": 1, "max": 5, "count": 10}
    assert r.min == 1


def test_to_json_looks_the_conversion_up_at_call_time(pindor: ModuleType, monkeypatch: pytest.MonkeyPatch) -> None:
    r = pindor.Range([1, 5], 10)
    monkeypatch.setattr(pindor, "get_primitive_value", lambda value: -value)
    assert r.to_json() == {"min": -1, "max": -5, "count": 10}
    monkeypatch.setattr(pindor, "get_primitive_value", str)
    assert r.to_json() == {"min": "1", "max": "5", "count": 10}
    assert str(r) == repr(r) == "{'min': '1', 'max': '5', 'count': 10}"


@pytest.mark.parametrize("render", [lambda r: r.to_json(), str, repr], ids=["to_json", "str", "repr"])
def test_conversion_errors_propagate(
    pindor: ModuleType, monkeypatch: pytest.MonkeyPatch, render: Callable[[Any], Any]
) -> None:
    def convert(value: Any) -> Any:
        raise Boom(value)

    monkeypatch.setattr(pindor, "get_primitive_value", convert)
    with pytest.raises(Boom):
        render(pindor.Range([1, 5], 10))


def test_missing_conversion_fails(pindor: ModuleType, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delattr(pindor, "get_primitive_value")
    with pytest.raises(NameError):
        pindor.Range([1, 5], 10).to_json()


def test_text_form(pindor: ModuleType, identity_primitive: None) -> None:
    r = pindor.Range([1, 5], 10)
    assert str(r) == repr(r) == "{'min': 1, 'max': 5, 'count': 10}"
    assert str(r) == str({"min": 1, "max": 5, "count": 10})
    assert f"{r}" == str(r)
    assert repr([r]) == "[{'min': 1, 'max': 5, 'count': 10}]"


def test_text_form_uses_the_objects_own_to_json(pindor: ModuleType, identity_primitive: None) -> None:
    class Labelled(pindor.Range):
        def to_json(self) -> dict[str, Any]:
            return {"label": "L", **super().to_json()}

    r = Labelled([1, 5], 10)
    assert str(r) == repr(r) == "{'label': 'L', 'min': 1, 'max': 5, 'count': 10}"

    plain = pindor.Range([1, 5], 10)
    plain.to_json = lambda: {"patched": True}  # an instance attribute counts too
    assert str(plain) == repr(plain) == "{'patched': True}"


# ---- object behaviour ---------------------------------------------------------------------


def test_equality_is_identity(pindor: ModuleType) -> None:
    a, b = pindor.Range([1, 5], 10), pindor.Range([1, 5], 10)
    assert a == a
    assert a != b
    assert not (a == b)  # noqa: SIM201 - tests __eq__ itself, as the line above tests __ne__
    assert len({a, b, a}) == 2
    assert hash(a) == object.__hash__(a)


def test_subclassing_from_python(pindor: ModuleType, identity_primitive: None) -> None:
    class Weighted(pindor.Range):
        def __init__(self, bounds: Sequence[Any], count: Any, weight: float) -> None:
            super().__init__(bounds, count)
            self.weight = weight

        def merge(self, another_range: Any) -> Weighted:
            self.weight += getattr(another_range, "weight", 0.0)
            return super().merge(another_range)

    w = Weighted([0, 5], 3, 0.5)
    assert isinstance(w, pindor.Range)
    assert w.has(6) is True
    assert w.merge(Weighted([2, 9], 4, 0.25)) is w
    assert (state(w), w.weight) == ((0, 9, 7), 0.75)
    assert str(w) == "{'min': 0, 'max': 9, 'count': 7}"


def test_range_is_an_ordinary_class(pindor: ModuleType) -> None:
    assert type(pindor.Range) is type
    assert pindor.Range.__mro__ == (pindor.Range, object)
    assert pindor.Range.__module__ == pindor.__name__
    r = pindor.Range([1, 2], 3)
    r.extra = "allowed"
    assert r.extra == "allowed"


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(pindor: ModuleType, protocol: int) -> None:
    r = pindor.Range([np.float64(1.5), 2**80], [1, 2])
    clone = pickle.loads(pickle.dumps(r, protocol))
    assert type(clone) is pindor.Range
    assert clone is not r
    assert state(clone) == state(r)
    assert type(clone.min) is np.float64


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_copies(pindor: ModuleType, copier: Callable[[Any], Any]) -> None:
    r = pindor.Range([1, 5], [10])
    clone = copier(r)
    assert type(clone) is pindor.Range and clone is not r
    assert state(clone) == state(r)
    assert (clone.count is r.count) is (copier is copy.copy)
    clone.merge(pindor.Range([0, 9], [1]))
    assert state(r) == (1, 5, [10])
    assert state(clone) == (0, 9, [10, 1])


# ---- native arithmetic agrees with the Python semantics ------------------------------------


POOLS: dict[str, list[Any]] = {
    "small-ints": [-3, -1, 0, 1, 2, 5, 7],
    "int-boundaries": [
        0,
        1,
        -1,
        2**30 - 1,
        2**30,
        2**53 - 1,
        2**53,
        2**53 + 1,
        -(2**53),
        -(2**53) - 1,
        2**62,
        2**63,
        2**64 + 1,
        2**80,
        -(2**80),
    ],
    "mixed-int-float": [
        0,
        1,
        -1,
        3,
        2**53,
        2**53 + 1,
        2**80,
        0.0,
        -0.0,
        0.5,
        1.0,
        2.5,
        2.0**53,
        2.0**53 + 2,
        9007199254740993.0,
        1e16,
        5e-324,
        -7.25,
    ],
    "non-finite": [0, 1, 2**80, 1.5, math.inf, -math.inf, math.nan, 1e308, -1e308, 2**1100],
    "numpy": [
        0,
        1,
        2.5,
        math.nan,
        np.int64(3),
        np.int64(-2),
        np.float64(2.5),
        np.float32(0.1),
        np.float64(math.inf),
        np.int32(7),
        np.float64(math.nan),
        np.uint8(200),
        2**80,
    ],
    "custom": [0, 1, 2.5, -1, Fraction(1, 3), Fraction(7, 2), Num(2.5), Num(-1.0), Decimal("1.5"), True, False],
}


def samples(pool: list[Any], arity: int, limit: int, seed: int) -> Iterator[tuple[Any, ...]]:
    combos = len(pool) ** arity
    if combos <= limit:
        yield from itertools.product(pool, repeat=arity)
        return
    rng = random.Random(seed)
    for _ in range(limit):
        yield tuple(rng.choice(pool) for _ in range(arity))


def fingerprint(result: tuple[str, Any]) -> Any:
    kind, value = result
    if kind == "raised":
        return result
    if isinstance(value, (native.Range, twin.Range)):
        return kind, tuple(typed(v) for v in state(value))
    return kind, typed(value)


@pytest.mark.parametrize("pool", list(POOLS))
def test_has_matches_python_semantics(pool: str) -> None:
    mismatches = []
    for lo, hi, value, threshold in samples(POOLS[pool], 4, 6000, seed=1):
        # B023: outcome() calls each lambda at once, within this iteration.
        got = outcome(lambda: native.Range([lo, hi], 1).has(value, threshold))  # noqa: B023
        expected = outcome(lambda: twin.Range([lo, hi], 1).has(value, threshold))  # noqa: B023
        if fingerprint(got) != fingerprint(expected):
            mismatches.append(((lo, hi, value, threshold), got, expected))
    assert mismatches == []


@pytest.mark.parametrize("pool", list(POOLS))
def test_is_close_to_matches_python_semantics(pool: str) -> None:
    mismatches = []
    for a_min, a_max, b_min, b_max, threshold in samples(POOLS[pool], 5, 6000, seed=2):
        # B023: outcome() calls each lambda at once, within this iteration.
        got = outcome(
            lambda: native.Range([a_min, a_max], 1).is_close_to(native.Range([b_min, b_max], 1), threshold)  # noqa: B023
        )
        expected = outcome(
            lambda: twin.Range([a_min, a_max], 1).is_close_to(twin.Range([b_min, b_max], 1), threshold)  # noqa: B023
        )
        if fingerprint(got) != fingerprint(expected):
            mismatches.append(((a_min, a_max, b_min, b_max, threshold), got, expected))
    assert mismatches == []


@pytest.mark.parametrize("pool", list(POOLS))
def test_merge_matches_python_semantics(pool: str) -> None:
    mismatches = []
    for a_min, a_max, a_count, b_min, b_max, b_count in samples(POOLS[pool], 6, 4000, seed=3):
        results = []
        for cls in (native.Range, twin.Range):
            receiver, other = cls([a_min, a_max], a_count), cls([b_min, b_max], b_count)
            kind, returned = outcome(lambda: receiver.merge(other))  # noqa: B023 - called at once, by outcome()
            # the receiver's state is compared after failures too (no rollback on either side)
            results.append(
                (kind, returned if kind == "raised" else returned is receiver, fingerprint(("ok", receiver)))
            )
        got, expected = results
        if got != expected:
            mismatches.append(((a_min, a_max, a_count, b_min, b_max, b_count), got, expected))
    assert mismatches == []


@pytest.mark.parametrize(
    "lo, hi, value, threshold, expected",
    [
        (2**53, 2**53, 2**53 - 1, 1, True),
        (2**53, 2**53, 2**53 + 1, 0, False),
        (2**53 + 1, 2**53 + 1, 2**53, 0, False),  # would be True if rounded through float
        (2**53 + 1, 2**53 + 1, 2.0**53, 0, False),
        (2**80, 2**80, 2**80 + 1, 0, False),
        (2**80, 2**80, float(2**80), 0, True),
        (0, 0, 2.0**-1074, 2.0**-1074, True),
        (1, 1, 1 + 2.0**-52, 0, False),
        (2**53, 2**53, 2.0**53 + 2, 1, False),
        (2**53, 2**53, 2.0**53, 1.0, True),  # 2**53 - 1.0 and 2**53 + 1.0 are rounded floats
        (2**53, 2**53, 2.0**53 + 2, 1.0, False),  # 2**53 + 1.0 rounds to 2**53
        (2**53, 2**80, 2.0**53, -1, False),  # 2**53 + 1 must not be rounded to 2**53
        (-(2**53), 2**80, -(2.0**53) - 2, 1, False),
    ],
)
def test_has_exact_number_boundaries(
    pindor: ModuleType, lo: Any, hi: Any, value: Any, threshold: Any, expected: bool
) -> None:
    assert pindor.Range([lo, hi], 1).has(value, threshold) is expected


@pytest.mark.parametrize(
    "a, b, threshold, expected",
    [
        ([-(2.0**53), 0], [-(2**80), -(2**53)], -1, False),  # -2**53 - 1 must not be rounded to -2**53
        ([0, 2**53], [2.0**53, 2**80], -1, False),
        ([0, 2**53], [2.0**53 + 2, 2**80], 1, False),
        ([0, 2**53], [2.0**53 + 2, 2**80], 2, True),
        ([2**80 + 1, 2**81], [0, 2**80], 0, False),
        ([float(2**80), 2**81], [0, 2**80], 0, True),
    ],
)
def test_is_close_to_exact_number_boundaries(
    pindor: ModuleType, a: list[Any], b: list[Any], threshold: Any, expected: bool
) -> None:
    assert pindor.Range(a, 1).is_close_to(pindor.Range(b, 1), threshold) is expected


# ---- reference counts and memory ------------------------------------------------------------

# Watched by every leak check: the ranges and the bound, value and threshold objects they hold.
LO, HI, VALUE, THRESHOLD, COUNT = 0.5, 8.5, 3.25, 0.75, 2.5
BIG_LO, BIG_HI, BIG_VALUE, BIG_THRESHOLD = 2**80, 2**81, 2**80 + 3, 2**70
OWN, BIG, OTHER = native.Range([LO, HI], COUNT), native.Range([BIG_LO, BIG_HI], COUNT), native.Range([LO, HI], COUNT)
WATCHED = (OWN, BIG, OTHER, LO, HI, VALUE, THRESHOLD, COUNT, BIG_LO, BIG_HI, BIG_VALUE, BIG_THRESHOLD)


def _hostile_range() -> native.Range:
    r = native.Range([0.5, 1.5], 1)
    r.max = None
    return r


def _failing_conversion(value: Any) -> Any:
    raise Boom


def leak(
    operation: Callable[[], Any],
    raises: type[Exception] | None = None,
    conversion: Callable[[Any], Any] | None = None,
    *,
    id: str,  # noqa: A002 - as pytest.param names it
) -> Any:
    """A leak check row; `conversion` replaces the module's bound conversion for the row."""
    return pytest.param(operation, raises, conversion, id=id)


LEAK_CASES: list[Any] = [
    leak(lambda: native.Range([1.5, 2.5, 3.5], 3), id="init"),
    leak(lambda: native.Range(np.array([1.5, 2.5]), np.int64(3)), id="init-numpy"),
    leak(lambda: native.Range([1.5], 3), IndexError, id="init-short"),
    leak(lambda: native.Range(None, 3), TypeError, id="init-none"),
    leak(lambda: native.Range([0.5, 8.5], 1).has(9.25), id="has-float"),
    leak(lambda: native.Range([0.5, 8.5], 1).has(-9.25), id="has-float-low"),
    leak(lambda: OWN.has(VALUE, THRESHOLD), id="has-watched"),
    leak(lambda: OWN.has(-VALUE, THRESHOLD), id="has-watched-low"),
    leak(lambda: native.Range([2**80, 2**81], 1).has(2**80 + 5, 2**70), id="has-bigint"),
    leak(lambda: BIG.has(BIG_VALUE, BIG_THRESHOLD), id="has-bigint-watched"),
    leak(lambda: BIG.has(VALUE, THRESHOLD), id="has-bigint-float"),
    leak(lambda: native.Range([np.float64(0.5), np.float64(8.5)], 1).has(np.float64(3)), id="has-numpy"),
    leak(lambda: native.Range([np.int64(5), np.int64(8)], 1).has(np.int64(1)), id="has-numpy-low"),
    leak(lambda: native.Range([0.5, 8.5], 1).has(Fraction(1, 3)), id="has-fraction"),
    leak(lambda: _hostile_range().has(1.0), TypeError, id="has-none"),
    leak(lambda: OWN.has(VALUE, None), TypeError, id="has-threshold-none"),
    leak(lambda: native.Range([Unorderable(), 1], 1).has(1.0), Boom, id="has-compare-raises"),
    leak(lambda: native.Range([0.5, 1.5], 1).has(BadTruthComparisons()), Boom, id="has-truth-raises"),
    leak(lambda: native.Range([0.5, 8.5], 1).is_close_to(native.Range([9.5, 10.5], 1), 1.5), id="close-float"),
    leak(lambda: OWN.is_close_to(OTHER, THRESHOLD), id="close-watched"),
    leak(
        lambda: native.Range([2**80, 2**81], 1).is_close_to(native.Range([2**82, 2**83], 1), 2**70), id="close-bigint"
    ),
    leak(lambda: BIG.is_close_to(BIG, BIG_THRESHOLD), id="close-bigint-watched"),
    leak(lambda: OWN.is_close_to(BIG, THRESHOLD), id="close-float-bigint"),
    leak(
        lambda: native.Range([np.float64(0.5), 1.5], 1).is_close_to(native.Range([9.5, np.float64(10.5)], 1)),
        id="close-numpy",
    ),
    leak(lambda: native.Range([0.5, 1.5], 1).is_close_to(_hostile_range()), TypeError, id="close-none"),
    leak(lambda: OWN.is_close_to(native.Range([None, HI], COUNT), THRESHOLD), TypeError, id="close-watched-none"),
    leak(lambda: native.Range([0.5, 1.5], 1).is_close_to(object()), AttributeError, id="close-no-attrs"),
    leak(
        lambda: native.Range([0.5, 1.5], 1).is_close_to(native.Range([BadTruthComparisons(), 2], 1)),
        Boom,
        id="close-truth-raises",
    ),
    leak(lambda: native.Range([0.5, 1.5], 1.5).merge(native.Range([-0.5, 9.5], 2.5)), id="merge-float"),
    leak(lambda: native.Range([LO, HI], COUNT).merge(OTHER), id="merge-watched"),
    leak(lambda: native.Range([2**80, 2**81], 2**70).merge(native.Range([2**79, 2**82], 2**71)), id="merge-bigint"),
    leak(lambda: native.Range([BIG_LO, BIG_HI], COUNT).merge(BIG), id="merge-bigint-watched"),
    leak(
        lambda: native.Range([np.float64(0.5), 1.5], np.int64(1)).merge(
            native.Range([0.25, np.float64(2.5)], np.int64(2))
        ),
        id="merge-numpy",
    ),
    leak(lambda: native.Range([0.5, 1.5], 1.5).merge(_hostile_range()), TypeError, id="merge-none"),
    leak(lambda: native.Range([LO, None], COUNT).merge(OTHER), TypeError, id="merge-watched-none"),
    leak(
        lambda: native.Range([0.5, 1.5], 1.5).merge(SimpleNamespace(min=0.25, max=2.5, count=None)),
        TypeError,
        id="merge-count-none",
    ),
    leak(lambda: native.Range([0.5, 1.5], 1.5).merge(object()), AttributeError, id="merge-no-attrs"),
    leak(lambda: native.Range([0.5, 1.5], np.int64(3)).to_json(), id="to_json"),
    leak(lambda: OWN.to_json(), id="to_json-watched"),
    leak(lambda: str(native.Range([0.5, 1.5], 3.5)), id="str"),
    leak(lambda: str(OWN), id="str-watched"),
    leak(lambda: repr(native.Range([np.float64(0.5), 1.5], 3.5)), id="repr"),
    leak(lambda: OWN.to_json(), Boom, _failing_conversion, id="to_json-conversion-raises"),
    leak(lambda: str(OWN), Boom, _failing_conversion, id="str-conversion-raises"),
    leak(lambda: repr(OWN), Boom, _failing_conversion, id="repr-conversion-raises"),
]


@pytest.mark.parametrize(("operation", "raises", "conversion"), LEAK_CASES)
def test_no_leaks(
    operation: Callable[[], Any],
    raises: type[Exception] | None,
    conversion: Callable[[Any], Any] | None,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    if conversion is not None:
        monkeypatch.setattr(native, "get_primitive_value", conversion)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert_no_leaks(operation, raises=raises, watch=WATCHED)


# ---- memory ---------------------------------------------------------------------

OPERATIONS: list[tuple[str, Callable[[Any, Any], object]]] = [
    ("has", lambda r, other: r.has(3)),
    ("is_close_to", lambda r, other: r.is_close_to(other)),
    ("merge", lambda r, other: r.merge(other)),
    ("to_json", lambda r, other: r.to_json()),
    ("str", lambda r, other: str(r)),
]


@pytest.mark.parametrize("operation", [op for _, op in OPERATIONS], ids=[name for name, _ in OPERATIONS])
def test_operations_do_not_grow_the_ranges_they_touch(operation: Callable[[Any, Any], object]) -> None:
    ranges = [native.Range([i, i + 5], 1) for i in range(2000)]
    other = native.Range([1, 9], 2)
    operation(ranges[0], other)  # anything cached on first use is made before measuring
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for r in ranges:
            operation(r, other)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # A materialised instance dict would add about 64 bytes per range.
    assert grown < 16 * len(ranges), f"{grown} bytes for {len(ranges)} ranges"


def test_a_range_printed_through_itself_hits_the_recursion_limit() -> None:
    # Native calls count against the interpreter's recursion limit, as the
    # Python's calls do, so this ends in RecursionError, not a stack overflow.
    looped = native.Range([0, 1], 3)
    looped.min = looped
    with pytest.raises(RecursionError):
        str(looped)
