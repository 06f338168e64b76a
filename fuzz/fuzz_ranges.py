"""Fuzzes Range and merge_ranges against their plain-Python twin.

Ranges are built from fuzz-chosen bounds and counts (small and big ints,
floats with NaN, infinities and signed zeros, NumPy scalars, bools, None,
texts) in lists, tuples, arrays and other indexable objects. Each run applies
a fuzz-chosen sequence of has, is_close_to, merge, deepcopy, to_json, str and
merge_ranges to the native ranges and to ``twins/pindor.py`` ranges holding
the same values. Both must fail alike (same exception type and text)
or both succeed with the same values: the native fast paths for plain ints and
floats must give exactly what Python's generic arithmetic gives. merge_ranges
comes from a second load of the native module, whose own ranges (most of those
built) it merges natively when they hold plain numbers alone.
"""

from __future__ import annotations

import copy
import importlib.util
import sys
import types
from collections.abc import Callable, Sequence
from typing import Any

import atheris
import numpy as np

with atheris.instrument_imports(include=["fuzzlib", "twins", "zemko_trelm_utils"]):
    import fuzzlib
    from fuzzlib import Finding, Lazy, Outcome, attempt, pick, same_outcome, same_value
    from twins import pindor as twin
    from zemko_trelm_utils.drift.batch.constraints import pindor

# merge_ranges of the same twin file, loaded once more without the instrumentation: atheris'
# comparison tracing runs a comparison with a constant swapped (``a > 0.005 * b`` as
# ``0.005 * b < a``), so the traced oracle would try the reflected comparison first and fail
# with another message than the interpreter does.
untraced_merge_ranges = fuzzlib.uninstrumented(twin).merge_ranges


def loaded_again(module: types.ModuleType) -> types.ModuleType:
    """The native module loaded once more, with a Range class of its own that nothing below
    changes: merge_ranges merges ranges of that class natively when they hold plain numbers."""
    spec = importlib.util.find_spec(module.__name__)
    assert spec is not None and spec.loader is not None
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    return again


pristine = loaded_again(pindor)


class SubRange(pindor.Range):
    """A subclass without overrides: the native code must take its generic path."""


def shared_is_close_to(another_range: Any, threshold: Any = 1) -> bool:
    """An instance attribute shadowing is_close_to: always close."""
    return True


def shared_merge(another_range: Any) -> None:
    """An instance attribute shadowing merge: does nothing."""


# The ranges of the world being called (the native ranges or the twin's), for
# the hooks below to act on the right ones.
WORLD: list[Any] = []


class MoveOnCopy:
    """An attribute value that, when a range holding it is deep-copied, moves another range of the same world."""

    def __init__(self, index: int, low: Any, high: Any, count: Any) -> None:
        self.index, self.low, self.high, self.count = index, low, high, count

    def __deepcopy__(self, memo: dict[int, Any]) -> MoveOnCopy:
        if WORLD:
            target = WORLD[self.index % len(WORLD)]
            target.min, target.max, target.count = self.low, self.high, self.count
        return self


def _get_shadow(self: Any) -> Any:
    return self.__dict__.get("shadow")


def _set_shadow(self: Any, value: Any) -> None:
    # Storing through the property (rather than into the instance dict, as
    # copy.deepcopy does) shows up in the count.
    self.__dict__["count"] = "set through the property"


# A class-level data descriptor that instance dicts may also hold a value for.
for _cls in (pindor.Range, twin.Range):
    _cls.shadow = property(_get_shadow, _set_shadow)  # type: ignore[attr-defined]


def bound_value(fdp: atheris.FuzzedDataProvider) -> Any:
    kind = fdp.ConsumeIntInRange(0, 15)
    if kind <= 11:
        return fuzzlib.number(fdp)
    if kind == 12:
        return None
    if kind == 13:
        return fuzzlib.text(fdp, 4)
    if kind == 14:
        return 10 ** fdp.ConsumeIntInRange(15, 400) * (1 if fdp.ConsumeBool() else -1)
    return fuzzlib.TextSubclass("a")


def make_bounds(fdp: atheris.FuzzedDataProvider) -> Any:
    size = pick(fdp, (2, 2, 2, 2, 3, 1, 0))
    values = [bound_value(fdp) for _ in range(size)]
    kind = fdp.ConsumeIntInRange(0, 6)
    if kind <= 2:
        return values
    if kind == 3:
        return tuple(values)
    if kind == 4:
        try:
            return np.array(values)
        except (TypeError, ValueError, OverflowError):
            return values
    if kind == 5:
        return dict(enumerate(values))
    return fuzzlib.ListSubclass(values)


class Pair:
    """One range built twice: natively and by the twin."""

    def __init__(self, native: Any, reference: Any) -> None:
        self.native = native
        self.reference = reference


def snapshot(r: Any) -> tuple[Any, ...]:
    return tuple(getattr(r, name, None) for name in ("min", "max", "count"))


def same_attributes(native: Any, reference: Any, what: object) -> None:
    for name in ("min", "max", "count"):
        a = getattr(native, name, AttributeError)
        b = getattr(reference, name, AttributeError)
        if not same_value(a, b):
            raise Finding(f"{what}: {name} native {a!r} ({type(a).__name__}), reference {b!r} ({type(b).__name__})")


def build_pair(fdp: atheris.FuzzedDataProvider, index: int) -> Pair | None:
    bounds = make_bounds(fdp)
    count = bound_value(fdp) if fdp.ConsumeIntInRange(0, 5) == 0 else fdp.ConsumeIntInRange(-3, 2000)
    native_class = (SubRange, pindor.Range, pristine.Range, pristine.Range)[fdp.ConsumeIntInRange(0, 3)]
    native = attempt(lambda: native_class(bounds, count))
    reference = attempt(lambda: twin.Range(bounds, count))
    same_outcome(native, reference, Lazy(lambda: f"Range({bounds!r}, {count!r})"))
    if not native.ok:
        return None
    pair = Pair(native.value, reference.value)
    same_attributes(pair.native, pair.reference, "construction")
    extra = fdp.ConsumeIntInRange(0, 11)
    hook = MoveOnCopy(fdp.ConsumeIntInRange(0, 7), bound_value(fdp), bound_value(fdp), bound_value(fdp))
    for r in (pair.native, pair.reference):
        if extra == 0:
            r.note = "x"
        elif extra == 1:
            r.is_close_to = shared_is_close_to
        elif extra == 2:
            r.merge = shared_merge
        elif extra == 3:
            r.__dict__["__private"] = 1
        elif extra == 4:
            r.weight = [1]
        elif extra == 5:
            r.hook = hook
        elif extra == 6:
            r.__dict__["shadow"] = index
    return pair


def threshold_args(fdp: atheris.FuzzedDataProvider) -> tuple[tuple[Any, ...], dict[str, Any]]:
    choice = fdp.ConsumeIntInRange(0, 3)
    if choice == 0:
        return (), {}
    value = fuzzlib.number(fdp) if fdp.ConsumeIntInRange(0, 7) else bound_value(fdp)
    return ((value,), {}) if choice == 1 else ((), {"threshold": value})


def compare_calls(
    native: Callable[[], Any], reference: Callable[[], Any], what: object, pairs: Sequence[Pair] = ()
) -> tuple[Outcome, Outcome]:
    WORLD[:] = [p.native for p in pairs]
    a = attempt(native)
    WORLD[:] = [p.reference for p in pairs]
    b = attempt(reference)
    WORLD.clear()
    same_outcome(a, b, what)
    return a, b


def check_has(fdp: atheris.FuzzedDataProvider, pairs: list[Pair]) -> None:
    pair = pick(fdp, pairs)
    value = bound_value(fdp)
    args, kwargs = threshold_args(fdp)
    a, b = compare_calls(
        lambda: pair.native.has(value, *args, **kwargs),
        lambda: pair.reference.has(value, *args, **kwargs),
        Lazy(lambda: f"has({value!r}, {args!r}, {kwargs!r}) on {snapshot(pair.reference)!r}"),
    )
    if a.ok and not same_value(a.value, b.value):
        raise Finding(f"has({value!r}, {args}, {kwargs}) on {snapshot(pair.reference)}: {a.value!r} vs {b.value!r}")


def other_range(fdp: atheris.FuzzedDataProvider, pairs: list[Pair]) -> tuple[Any, Any]:
    if fdp.ConsumeIntInRange(0, 5) == 0:
        other = types.SimpleNamespace(min=bound_value(fdp), max=bound_value(fdp), count=bound_value(fdp))
        return other, other
    pair = pick(fdp, pairs)
    return pair.native, pair.reference


def check_is_close_to(fdp: atheris.FuzzedDataProvider, pairs: list[Pair]) -> None:
    pair = pick(fdp, pairs)
    native_other, reference_other = other_range(fdp, pairs)
    args, kwargs = threshold_args(fdp)
    what = Lazy(
        lambda: f"is_close_to({snapshot(reference_other)!r}, {args!r}, {kwargs!r}) on {snapshot(pair.reference)!r}"
    )
    a, b = compare_calls(
        lambda: type(pair.native).is_close_to(pair.native, native_other, *args, **kwargs),
        lambda: twin.Range.is_close_to(pair.reference, reference_other, *args, **kwargs),
        what,
    )
    if a.ok and not same_value(a.value, b.value):
        raise Finding(f"{what}: {a.value!r} vs {b.value!r}")


def check_merge(fdp: atheris.FuzzedDataProvider, pairs: list[Pair]) -> None:
    pair = pick(fdp, pairs)
    native_other, reference_other = other_range(fdp, pairs)
    before = snapshot(pair.reference), snapshot(reference_other)
    what = Lazy(lambda: f"merge of {before[1]!r} into {before[0]!r}")
    a, _ = compare_calls(
        lambda: type(pair.native).merge(pair.native, native_other),
        lambda: twin.Range.merge(pair.reference, reference_other),
        what,
    )
    if a.ok and a.value is not pair.native:
        raise Finding(f"{what}: merge returned {a.value!r}, not the range itself")
    same_attributes(pair.native, pair.reference, what)
    same_attributes(native_other, reference_other, f"{what} (argument)")


def check_deepcopy(fdp: atheris.FuzzedDataProvider, pairs: list[Pair]) -> None:
    pair = pick(fdp, pairs)
    a, b = compare_calls(lambda: copy.deepcopy(pair.native), lambda: copy.deepcopy(pair.reference), "deepcopy", pairs)
    if a.ok:
        if a.value is pair.native or type(a.value) is not type(pair.native):
            raise Finding(f"deepcopy gave {a.value!r} of {type(a.value)}")
        same_attributes(a.value, b.value, "deepcopy")


def check_to_json(fdp: atheris.FuzzedDataProvider, pairs: list[Pair]) -> None:
    pair = pick(fdp, pairs)
    a, b = compare_calls(lambda: pair.native.to_json(), lambda: pair.reference.to_json(), "to_json")
    if a.ok and (type(a.value) is not dict or list(a.value) != ["min", "max", "count"]):
        raise Finding(f"to_json gave {a.value!r}")
    if a.ok:
        for key in ("min", "max", "count"):
            if not same_value(a.value[key], b.value[key]):
                raise Finding(f"to_json[{key}]: {a.value[key]!r} vs {b.value[key]!r}")
        text = attempt(lambda: (str(pair.native), repr(pair.native)))
        expected = attempt(lambda: str(b.value))
        same_outcome(text, expected, "str")
        if text.ok and text.value != (expected.value, expected.value):
            raise Finding(f"str/repr gave {text.value!r}, expected {expected.value!r}")


def check_merge_ranges(fdp: atheris.FuzzedDataProvider, pairs: list[Pair]) -> None:
    chosen = [pick(fdp, pairs) for _ in range(fdp.ConsumeIntInRange(0, 8))] if pairs else []
    natives: list[Any] = [p.native for p in chosen]
    references: list[Any] = [p.reference for p in chosen]
    if chosen and fdp.ConsumeIntInRange(0, 7) == 0:
        # A plain object with the three attributes serves too, for both.
        other = types.SimpleNamespace(min=bound_value(fdp), max=bound_value(fdp), count=fdp.ConsumeIntInRange(0, 9))
        at = fdp.ConsumeIntInRange(0, len(natives))
        natives.insert(at, other)
        references.insert(at, other)
    as_tuple = fdp.ConsumeIntInRange(0, 4) == 0
    native_input: Any = tuple(natives) if as_tuple else natives
    reference_input: Any = tuple(references) if as_tuple else references
    arguments: list[Any] = []
    for name in ("buffer", "discard", "is_integer"):
        if fdp.ConsumeBool():
            break
        if name == "buffer":
            value = fuzzlib.number(fdp) if fdp.ConsumeIntInRange(0, 5) else bound_value(fdp)
        else:
            value = fdp.ConsumeBool() if fdp.ConsumeIntInRange(0, 5) else fuzzlib.number(fdp)
        arguments.append((name, value))
    keywords = fdp.ConsumeIntInRange(0, len(arguments))
    positional = [v for _, v in arguments[:keywords]]
    named = dict(arguments[keywords:])
    before = [snapshot(r) for r in natives]
    described = [snapshot(r) for r in references]
    what = Lazy(lambda: f"merge_ranges({described!r}, {positional!r}, {named!r})")
    a, b = compare_calls(
        lambda: pristine.merge_ranges(native_input, *positional, **named),
        lambda: untraced_merge_ranges(reference_input, *positional, **named),
        what,
        chosen,
    )
    for native_range, reference_range in zip(natives, references, strict=True):
        same_attributes(native_range, reference_range, f"{what} (input afterwards)")
    after = [snapshot(r) for r in natives]
    hooked = any("hook" in getattr(r, "__dict__", {}) for r in natives)
    changed = any(x is not y for old, new in zip(before, after, strict=True) for x, y in zip(old, new, strict=True))
    if changed and not hooked:
        raise Finding(f"{what}: the input ranges changed: {before!r} -> {after!r}")
    if not a.ok:
        return
    if len(native_input) == 0:
        if a.value is not native_input:
            raise Finding(f"{what}: an empty input must come back as itself")
        return
    if type(a.value) is not list or len(a.value) != len(b.value):
        raise Finding(f"{what}: native {a.value!r}, reference {[snapshot(r) for r in b.value]!r}")
    for got, expected in zip(a.value, b.value, strict=True):
        if any(got is r for r in natives):
            raise Finding(f"{what}: an input range was returned instead of a copy")
        same_attributes(got, expected, what)


CHECKS = (check_has, check_is_close_to, check_merge, check_deepcopy, check_to_json, check_merge_ranges)


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    pairs = [p for p in (build_pair(fdp, i) for i in range(fdp.ConsumeIntInRange(0, 6))) if p is not None]
    for _ in range(fdp.ConsumeIntInRange(1, 6)):
        check = pick(fdp, CHECKS)
        if pairs or check is check_merge_ranges:
            check(fdp, pairs)


if __name__ == "__main__":
    fuzzlib.setup_and_fuzz(test_one_input)
    sys.exit(0)
