"""Shared pieces of the fuzz harnesses: set-up, junk and hostile values, outcome checks.

Every harness imports this module first: it puts the repository's ``tests``
folder (the hostile values) and the repository root (``examples`` and the
plain-Python twins of the native modules, ``twins``) on ``sys.path``.

A harness turns the fuzzer's bytes into values with ``atheris.FuzzedDataProvider``,
calls the native modules and lets only ordinary exceptions through. Anything
that means the native code broke the interpreter's rules is a ``Finding``:
a ``SystemError`` (a result returned with an exception set, an error returned
without one), a result that differs from the module's plain-Python twin, or a
reference the native code kept or dropped. Memory errors and undefined
behaviour stop the process through AddressSanitizer and UBSan.
"""

from __future__ import annotations

import enum
import gc
import importlib.util
import math
import os
import re
import sys
import types
import warnings
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager, suppress
from pathlib import Path
from typing import Any

import atheris
import numpy as np

ROOT = Path(__file__).resolve().parents[1]
for _path in (ROOT / "tests", ROOT):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

# NumPy's overflow warnings and the trainer's own warnings are expected noise.
warnings.simplefilter("ignore")


def uninstrumented(module: types.ModuleType) -> types.ModuleType:
    """``module``'s own file loaded once more, outside atheris' instrumentation, as a module of its own.

    For an oracle whose code the instrumentation would change: the harness keeps the instrumented
    module for coverage and takes the operations concerned from this copy.
    """
    name = f"{module.__name__}.uninstrumented"
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, module.__file__)
    assert spec is not None and spec.loader is not None
    loaded = importlib.util.module_from_spec(spec)
    sys.modules[name] = loaded
    spec.loader.exec_module(loaded)
    return loaded


class Finding(AssertionError):
    """A fault of the native code that the fuzzer must report."""


class Boom(Exception):
    """What a hostile value raises from the Exception family."""


class BaseBoom(BaseException):
    """What a hostile value raises from outside the Exception family."""


# What a call may raise without that being a fault: everything but the
# interpreter's SystemError and the harness's own findings.
ORDINARY: tuple[type[BaseException], ...] = (Exception, BaseBoom, GeneratorExit)


class Outcome:
    """The result of a call, or the type and text of what it raised."""

    __slots__ = ("error", "message", "value")

    def __init__(self, value: Any = None, error: type[BaseException] | None = None, message: str = "") -> None:
        self.value = value
        self.error = error
        self.message = message

    @property
    def ok(self) -> bool:
        return self.error is None

    def __repr__(self) -> str:
        if self.ok:
            return f"Outcome(value={safe_repr(self.value)})"
        return f"Outcome(error={self.error.__name__}, message={self.message!r})"


def safe_repr(value: Any) -> str:
    try:
        return repr(value)[:300]
    except BaseException as exc:  # noqa: BLE001 - a hostile __repr__ may raise anything
        return f"<unprintable {type(value).__name__}: {type(exc).__name__}>"


def exception_text(exc: BaseException) -> str:
    try:
        return str(exc)
    except BaseException:  # noqa: BLE001 - a hostile argument's __str__ may raise anything
        return "<unprintable>"


def check_system_error(exc: BaseException) -> None:
    """A SystemError anywhere in the chain is the interpreter catching a broken C contract."""
    seen: set[int] = set()
    current: BaseException | None = exc
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        if isinstance(current, SystemError):
            raise Finding(f"SystemError from native code: {exception_text(current)}") from exc
        current = current.__context__


def attempt(call: Callable[..., Any], *args: Any, **kwargs: Any) -> Outcome:
    """Runs ``call(*args, **kwargs)``; ordinary exceptions become an Outcome, a SystemError a Finding."""
    try:
        return Outcome(call(*args, **kwargs))
    except Finding:
        raise
    except ORDINARY as exc:
        check_system_error(exc)
        return Outcome(error=type(exc), message=exception_text(exc))


def same_value(a: Any, b: Any) -> bool:
    """Same type and same value; NaN equals NaN and the sign of a zero counts."""
    if type(a) is not type(b):
        return False
    if a is b:
        return True
    if isinstance(a, float | np.floating):
        if math.isnan(a) or math.isnan(b):
            return bool(math.isnan(a) and math.isnan(b))
        return bool(a == b) and math.copysign(1.0, a) == math.copysign(1.0, b)
    try:
        return bool(a == b)
    except Exception:  # noqa: BLE001 - values without a usable equality are compared by identity
        return False


def _normal(message: str) -> str:
    # The argument type error names the given type by its C-level name
    # ("numpy.ndarray"); the plain-Python references use __name__ ("ndarray").
    return re.sub(r"(has incorrect type \(expected \w+, got )[\w.]+\.(\w+\))$", r"\1\2", message)


class Lazy:
    """A description built only when a finding is reported."""

    __slots__ = ("make",)

    def __init__(self, make: Callable[[], str]) -> None:
        self.make = make

    def __str__(self) -> str:
        return self.make()


def same_outcome(native: Outcome, reference: Outcome, what: object, *, messages: bool = True) -> None:
    """Raises a Finding unless both failed alike or both succeeded (values are the caller's to compare)."""
    if native.ok != reference.ok or native.error is not reference.error:
        raise Finding(f"{what}: native {native!r}, reference {reference!r}")
    if messages and not native.ok and _normal(native.message) != _normal(reference.message):
        raise Finding(f"{what}: native message {native.message!r}, reference {reference.message!r}")


# ---- reference counts ---------------------------------------------------------


class Sentinel:
    """A plain object in no cycle: its reference count after a call tells whether the call kept or dropped one."""

    __slots__ = ("tag",)

    def __init__(self, tag: int) -> None:
        self.tag = tag

    def __repr__(self) -> str:
        return f"Sentinel({self.tag})"


class Sentinels:
    """Sentinels handed to the native code; afterwards only this list may hold them."""

    def __init__(self) -> None:
        self.items: list[Sentinel] = []
        VICTIMS.protect(self.items)

    def make(self, tag: int) -> Sentinel:
        sentinel = Sentinel(tag)
        self.items.append(sentinel)
        return sentinel

    def _leaked(self) -> list[tuple[int, int]]:
        # One reference from the list, one from getrefcount's argument.
        return [
            (i, sys.getrefcount(self.items[i])) for i in range(len(self.items)) if sys.getrefcount(self.items[i]) != 2
        ]

    def check(self) -> None:
        """Call after every other reference made during the run is gone."""
        if not self._leaked():
            return
        gc.collect()
        for i, count in self._leaked():
            referrers = [type(r).__name__ for r in gc.get_referrers(self.items[i]) if r is not self.items]
            raise Finding(f"{self.items[i]!r}: reference count {count}, expected 2; held by {referrers}")


# ---- junk values ------------------------------------------------------------------

NUMPY_TYPES: tuple[type[np.generic], ...] = (
    np.int8,
    np.int16,
    np.int32,
    np.int64,
    np.uint8,
    np.uint64,
    np.float16,
    np.float32,
    np.float64,
    np.bool_,
)
SPECIAL_FLOATS = (math.nan, math.inf, -math.inf, -0.0, 0.0, 5e-324, 1.7976931348623157e308, 0.1, 2.0**53, 2.0**63)
SPECIAL_INTS = (0, 1, -1, 2**53, 2**53 + 1, -(2**53) - 1, 2**62, 2**63 - 1, 2**63, -(2**63), 2**64, 10**30, -(10**40))


class TextSubclass(str):
    """A str subclass: refused wherever an exact str is required."""


class ListSubclass(list):  # type: ignore[type-arg]
    """A list subclass."""


class DictSubclass(dict):  # type: ignore[type-arg]
    """A dict subclass."""


class Colour(enum.Enum):
    RED = "red"
    BLUE = 2


def pick(fdp: atheris.FuzzedDataProvider, items: Sequence[Any]) -> Any:
    """One of ``items``, chosen by the fuzz data."""
    return items[fdp.ConsumeIntInRange(0, len(items) - 1)]


def number(fdp: atheris.FuzzedDataProvider) -> Any:
    """A number of any of the kinds the range code meets: ints, big ints, floats, NumPy scalars, bools."""
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind == 0:
        return fdp.ConsumeIntInRange(-20, 20)
    if kind == 1:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 12))
    if kind == 2:
        return pick(fdp, SPECIAL_INTS)
    if kind == 3:
        return float(fdp.ConsumeIntInRange(-20, 20)) / pick(fdp, (1, 2, 4, 10))
    if kind == 4:
        return fdp.ConsumeRegularFloat()
    if kind == 5:
        return pick(fdp, SPECIAL_FLOATS)
    if kind == 6:
        numpy_type = pick(fdp, NUMPY_TYPES)
        try:
            return numpy_type(fdp.ConsumeIntInRange(-128, 127))
        except (OverflowError, ValueError):
            return numpy_type(1)
    if kind == 7:
        numpy_type = pick(fdp, (np.float16, np.float32, np.float64))
        return numpy_type(pick(fdp, SPECIAL_FLOATS))
    if kind == 8:
        return fdp.ConsumeBool()
    return fdp.ConsumeFloat()


def text(fdp: atheris.FuzzedDataProvider, limit: int = 24) -> str:
    if fdp.ConsumeBool():
        return fdp.ConsumeString(fdp.ConsumeIntInRange(0, limit))
    return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, limit))


def junk(
    fdp: atheris.FuzzedDataProvider,
    depth: int = 0,
    extra: tuple[Callable[[], Any], ...] = (),
    *,
    calm: bool = False,
) -> Any:
    """Any value: numbers, texts, containers, subclasses of built-ins, types, callables, hostile objects.

    ``extra`` adds callables making harness-specific values. ``calm`` leaves out
    the values that change behaviour from call to call (their plans advance),
    for harnesses that make the same call twice and compare.
    """
    choices = 22 + len(extra)
    kind = fdp.ConsumeIntInRange(0, choices - 1)
    if kind >= 22:
        return extra[kind - 22]()
    if kind <= 4:
        return number(fdp)
    if kind == 5:
        return None
    if kind in (6, 7):
        return text(fdp)
    if kind == 8:
        return TextSubclass(text(fdp))
    if kind == 9:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 16))
    if kind in (10, 11, 12, 13) and depth < 3:
        items = [junk(fdp, depth + 1, extra, calm=calm) for _ in range(fdp.ConsumeIntInRange(0, 4))]
        if kind == 10:
            return items
        if kind == 11:
            return tuple(items)
        if kind == 12:
            return ListSubclass(items)
        try:
            # Quietly: NumPy reads the items of the list it converts through borrowed
            # references, so tampering with ``items`` from a callback would crash NumPy.
            with quiet():
                return np.array(items, dtype=object) if fdp.ConsumeBool() else set(_hashable(items))
        except ORDINARY:  # a hostile item's __len__, __iter__, __hash__ or __eq__
            return set()
    if kind in (14, 15) and depth < 3:
        # Filled in place: copying into a subclass afterwards would compare hostile keys outside the guard.
        entries: dict[Any, Any] = {} if kind == 14 else DictSubclass()
        for _ in range(fdp.ConsumeIntInRange(0, 4)):
            key = junk(fdp, depth + 1, extra, calm=calm) if fdp.ConsumeIntInRange(0, 3) == 0 else text(fdp, 8)
            with suppress(*ORDINARY):  # a hostile key's __hash__ or __eq__
                entries[key] = junk(fdp, depth + 1, extra, calm=calm)
        return entries
    if kind == 16:
        return hostile(fdp, calm=calm)
    if kind == 17:
        return pick(
            fdp, (object(), NotImplemented, Ellipsis, 1j, int, str, list, dict, object, type, Colour.RED, Colour.BLUE)
        )
    if kind == 18:
        return pick(fdp, (len, print, repr, lambda *a, **k: None, lambda: 1, types.SimpleNamespace))
    if kind == 19:
        return types.SimpleNamespace(min=number(fdp), max=number(fdp), count=number(fdp))
    if calm:
        return number(fdp)
    if kind == 20:
        return DeleteHook(fdp)
    return Boolish(fdp)


def _hashable(items: list[Any]) -> Iterator[Any]:
    for item in items:
        try:
            hash(item)
        except BaseException:  # noqa: BLE001 - a hostile __hash__ may raise anything
            continue
        yield item


# ---- hostile values -----------------------------------------------------------------
#
# A hostile value answers each special method from a plan drawn from the fuzz
# data when the value is made: return something ordinary, raise, return
# NotImplemented, or first run one of the harness's mutations (clear the list
# being merged, reassign a range's attributes, ...) and then answer. The
# mutations act on the victims registered for the current run.


REENTRY_BUDGET = 4
GROWTH_BUDGET = 256


class Victims:
    """What a hostile value may tamper with during one run: lists, dicts, ranges and other objects."""

    def __init__(self) -> None:
        self.objects: list[Any] = []
        self.junk: list[Any] = [0, 1.5, "x", None]
        self.restorers: list[Callable[[], None]] = []
        # The harness's own bookkeeping, which tampering through gc.get_referrers leaves alone.
        self.protected: list[Any] = []
        # Calls that a callback may make again while the first is still running.
        self.reentries: list[Callable[[], Any]] = []
        self.depth = 0
        # What one run may spend on re-entries and on growing containers it found:
        # unbounded, the re-entered calls' own callbacks multiply, and a loop over a
        # list that its callbacks keep growing never ends (in Python as well).
        self.reentry_budget = REENTRY_BUDGET
        self.growth_budget = GROWTH_BUDGET
        # Faults seen inside callbacks, where raising would only hand them to the code under test.
        self.findings: list[Finding] = []

    def add(self, *objects: Any) -> None:
        self.objects.extend(objects)

    def protect(self, *containers: Any) -> None:
        self.protected.extend(containers)

    def reset(self) -> None:
        # Undo class and module changes first: the next run starts afresh.
        while self.restorers:
            self.restorers.pop()()
        self.objects.clear()
        self.junk[:] = [0, 1.5, "x", None]
        self.protected.clear()
        self.reentries.clear()
        self.depth = 0
        self.reentry_budget = REENTRY_BUDGET
        self.growth_budget = GROWTH_BUDGET
        self.findings.clear()


VICTIMS = Victims()


@contextmanager
def run_scope() -> Iterator[Victims]:
    """The victims of one run, emptied (and class changes undone) when the run ends.

    A fault that a callback noticed (a SystemError from a re-entered call) is
    raised when the run ends.
    """
    findings: list[Finding] = []
    try:
        yield VICTIMS
        findings = list(VICTIMS.findings)
    finally:
        VICTIMS.reset()
    if findings:
        raise findings[0]


def set_temporarily(owner: Any, name: str, value: Any) -> None:
    """Sets an attribute of a class or module for the rest of the run."""
    missing = object()
    old = owner.__dict__.get(name, missing) if hasattr(owner, "__dict__") else missing

    def restore() -> None:
        if old is missing:
            with suppress(AttributeError):
                delattr(owner, name)
        else:
            setattr(owner, name, old)

    VICTIMS.restorers.append(restore)
    setattr(owner, name, value)


# Class-level changes a mutation may make; filled in by harnesses (for example
# Range itself, so that its attribute caches see the class change).
MUTABLE_CLASSES: list[type] = []


# Actions of ``mutate``: 0-13 act on the registered victims, 14 makes a registered
# call again, 15-19 tamper with the containers that hold the callback's own
# objects (see ``tamper_referrers``).
ACTIONS = 20
REENTER = 14
REFERRERS = 15


_QUIET: list[bool] = []


@contextmanager
def quiet() -> Iterator[None]:
    """No tampering meanwhile: for the harness's own calls into code that is not under test."""
    _QUIET.append(True)
    try:
        yield
    finally:
        _QUIET.pop()


def mutate(action: int, argument: int, own: tuple[Any, ...] = ()) -> None:
    """One tampering step on the current victims, or on the containers holding ``own`` (the callback's objects)."""
    if _QUIET or type(action) is not int or type(argument) is not int:
        return
    if action == REENTER:
        reenter(argument)
        return
    objects = VICTIMS.objects
    if action >= REFERRERS:
        targets = own or ((objects[argument % len(objects)],) if objects else ())
        tamper_referrers(targets, action - REFERRERS, argument)
        return
    if not objects:
        return
    victim = objects[argument % len(objects)]
    replacement = VICTIMS.junk[argument % len(VICTIMS.junk)]
    try:
        if action == 0 and isinstance(victim, list | dict | set):
            victim.clear()
        elif action == 1 and isinstance(victim, list):
            victim.append(replacement)
            victim.reverse()
        elif action == 2 and isinstance(victim, list) and victim:
            del victim[argument % len(victim)]
        elif action == 3 and isinstance(victim, dict):
            for key in range(argument % 40):
                victim[f"k{key}"] = replacement
        elif action == 4 and hasattr(victim, "__dict__"):
            name = ("min", "max", "count", "columns", "id", "name", "kind", "content")[argument % 8]
            setattr(victim, name, replacement)
        elif action == 5 and hasattr(victim, "__dict__"):
            name = ("min", "max", "count", "columns", "name")[argument % 5]
            delattr(victim, name)
        elif action == 6 and hasattr(victim, "__dict__"):
            # Attribute by attribute rather than vars(victim).clear(): on Python 3.13.0
            # a finaliser re-entering clear() on an object's inline-values dict frees
            # the values twice (CPython gh-130555, fixed in later 3.13 releases).
            for name in list(vars(victim)):
                delattr(victim, name)
        elif action == 7 and hasattr(victim, "__dict__"):
            for key in range(argument % 40):
                setattr(victim, f"extra{key}", replacement)
        elif action == 8 and MUTABLE_CLASSES:
            cls = MUTABLE_CLASSES[argument % len(MUTABLE_CLASSES)]
            name = ("count", "min", "max", "is_close_to", "merge", "__deepcopy__", "extra", "columns")[argument % 8]
            set_temporarily(cls, name, replacement)
        elif action == 9 and MUTABLE_CLASSES and hasattr(victim, "__dict__"):
            subclasses = [c for c in MUTABLE_CLASSES if isinstance(victim, c.__base__ or object)]
            if subclasses:
                victim.__class__ = subclasses[argument % len(subclasses)]
        elif action == 10:
            gc.collect(0)
        elif action == 11 and isinstance(victim, list):
            victim[:] = [replacement] * (argument % 50)
        elif action == 12:
            VICTIMS.junk.append(victim)
    except Exception:  # noqa: BLE001 - a mutation that does not apply is skipped
        pass


def reenter(argument: int) -> None:
    """Makes one of the registered calls again from inside a callback of the first (two levels at most)."""
    calls = VICTIMS.reentries
    if not calls or VICTIMS.depth >= 2 or VICTIMS.reentry_budget <= 0:
        return
    VICTIMS.reentry_budget -= 1
    VICTIMS.depth += 1
    try:
        attempt(calls[argument % len(calls)])
    except Finding as finding:
        VICTIMS.findings.append(finding)
    finally:
        VICTIMS.depth -= 1


def attempt_again(call: Callable[..., Any], *args: Any, **kwargs: Any) -> Outcome:
    """``attempt(call, ...)``, with the same call registered as what callbacks may re-enter meanwhile.

    What the call returned (and the items of a returned list, tuple or dict)
    is then touched by native code: see ``touch``.
    """
    VICTIMS.reentries[:] = [lambda: call(*args, **kwargs)]
    try:
        outcome = attempt(call, *args, **kwargs)
    finally:
        VICTIMS.reentries.clear()
    if outcome.ok:
        touch(outcome.value)
    return outcome


try:
    from _runtime_probe import shared_default as _native_identity  # built with the test set-up
except ImportError:
    _native_identity = None


def touch(result: Any) -> None:
    """Hands ``result`` and its items to a sanitized native function that takes a reference to each.

    The interpreter itself is not instrumented: an object the code under test
    freed but still returned (a borrowed pointer into a private list that a
    callback emptied) would otherwise crash later, wherever the interpreter
    trips over it. Here AddressSanitizer reports the use after free at once,
    with the stacks of the free and of the allocation.
    """
    if _native_identity is None:
        return
    items: list[Any] = [result]
    if type(result) in (list, tuple):
        items.extend(result)
    elif type(result) is dict:
        items.extend(dict.values(result))
    for item in items:
        _native_identity(item)


# ---- containers found through the garbage collector ----------------------------
#
# A callback can reach any container that refers to it, or to its argument,
# with gc.get_referrers: the native code's private result lists, running sums,
# records under construction and argument tuples included. The tampering below
# clears, truncates, refills, overwrites or grows the lists and dicts found
# (and those holding a tuple found), as hostile user code could.
#
# ``setup_and_fuzz`` freezes everything that exists when fuzzing starts
# (gc.freeze): module and class namespaces, the harness's tables and the
# victims' registry are then out of gc.get_referrers' sight, which keeps the
# tampering on what a run makes, and gc.get_referrers fast. Lists are changed
# through slices only: a list the native code is still filling may hold
# NULL slots, which item assignment, index() and iteration would read.

_TAMPERING: list[bool] = []


def _traceable(target: Any) -> bool:
    """A target whose referrers are worth finding: not a shared or immortal object, not a type or module."""
    if isinstance(target, type | types.ModuleType | types.FunctionType | types.BuiltinFunctionType):
        return False
    return sys.getrefcount(target) < 1000


def _open_container(found: Any) -> bool:
    """A list or dict that tampering may change: not the harness's own, not a namespace."""
    if not isinstance(found, list | dict) or any(found is kept for kept in VICTIMS.protected):
        return False
    if isinstance(found, dict):
        return not any(dict.__contains__(found, key) for key in ("__builtins__", "__module__", "__qualname__"))
    return True


def referrers(targets: Sequence[Any]) -> list[Any]:
    """The lists and dicts that hold one of ``targets``, directly or through a tuple."""
    traced = [target for target in targets if _traceable(target)]
    if not traced:
        return []
    found = gc.get_referrers(*traced)
    tuples = [t for t in found if type(t) is tuple and _traceable(t)]
    above = gc.get_referrers(*tuples) if tuples else []
    containers: list[Any] = []
    working = (traced, found, tuples, above, containers)
    for candidate in (*found, *above):
        if (
            _open_container(candidate)
            and not any(candidate is own for own in working)
            and not any(candidate is seen for seen in containers)
        ):
            containers.append(candidate)
    return containers


def tamper_referrers(targets: Sequence[Any], move: int, argument: int) -> None:
    """Move 0 clears, 1 truncates, 2 refills, 3 overwrites one item, 4 grows every container holding a target."""
    if _TAMPERING:  # a finaliser run by the tampering itself does not tamper again
        return
    _TAMPERING.append(True)
    try:
        junk = VICTIMS.junk
        replacement = junk[argument % len(junk)] if junk else None
        for container in referrers(targets):
            with suppress(Exception):
                if isinstance(container, list):
                    _tamper_list(container, move, argument, replacement)
                else:
                    _tamper_dict(container, move, argument, replacement)
    finally:
        _TAMPERING.clear()


def _grow(wanted: int) -> int:
    """How many items the run's growth budget still allows, of ``wanted``."""
    allowed = max(0, min(wanted, VICTIMS.growth_budget))
    VICTIMS.growth_budget -= allowed
    return allowed


def _tamper_list(found: list[Any], move: int, argument: int, replacement: Any) -> None:
    size = list.__len__(found)
    if move == 0:
        list.__delitem__(found, slice(None))
    elif move == 1:
        list.__delitem__(found, slice(argument % (size + 1), None))
    elif move == 2:
        refill = argument % 8
        list.__setitem__(found, slice(None), [replacement] * (min(refill, size) + _grow(refill - size)))
    elif move == 3 and size:
        at = argument % size
        list.__setitem__(found, slice(at, at + 1), [replacement])
    elif move == 4:
        # Far beyond the allocation: the list's item array moves.
        list.extend(found, [replacement] * _grow(16 + argument % 64))


def _tamper_dict(found: dict[Any, Any], move: int, argument: int, replacement: Any) -> None:
    # Key by key, never dict.clear(): on Python 3.13.0 a finaliser re-entering clear()
    # on an object's inline-values dict frees the values twice (CPython gh-130555).
    keys = list(dict.keys(found))
    if move == 0:
        for key in keys:
            dict.pop(found, key, None)
    elif move == 1 and keys:
        for key in keys[argument % len(keys) :]:
            dict.pop(found, key, None)
    elif move == 2:
        for key in keys:
            dict.__setitem__(found, key, replacement)
    elif move == 3 and keys:
        dict.__setitem__(found, keys[argument % len(keys)], replacement)
    elif move == 4:
        for key in range(_grow(16 + argument % 64)):
            dict.__setitem__(found, f"grown{key}", replacement)


class Plan:
    """What a hostile value does on each call of a special method, cycling through its steps."""

    __slots__ = ("calls", "steps")

    def __init__(self, fdp: atheris.FuzzedDataProvider) -> None:
        self.steps = [
            (fdp.ConsumeIntInRange(0, 9), fdp.ConsumeIntInRange(0, ACTIONS - 1), fdp.ConsumeIntInRange(0, 255))
            for _ in range(fdp.ConsumeIntInRange(1, 6))
        ]
        self.calls = 0

    def next(self) -> tuple[int, int, int]:
        step = self.steps[self.calls % len(self.steps)]
        self.calls += 1
        return step


def _act(value: Any, ordinary: Callable[[], Any], *others: Any) -> Any:
    """Runs the next step of the plan: 0-3 answer, 4 raises Boom, 5 BaseBoom, 6 NotImplemented, 7-9 mutate.

    A mutation may act on the containers holding ``value`` or ``others`` (the
    special method's arguments).
    """
    verdict, action, argument = value._plan.next()
    if verdict >= 7:
        mutate(action, argument, (value, *others))
        verdict = argument % 4
    if verdict == 4:
        raise Boom("hostile")
    if verdict == 5:
        raise BaseBoom("hostile")
    if verdict == 6:
        return NotImplemented
    if verdict == 3:
        return value
    return ordinary()


class Hostile:
    """Every special method follows the plan: ordinary answer, raise, NotImplemented or tamper first."""

    def __init__(self, fdp: atheris.FuzzedDataProvider) -> None:
        object.__setattr__(self, "_plan", Plan(fdp))
        object.__setattr__(self, "_truth", fdp.ConsumeBool())
        object.__setattr__(self, "_number", fdp.ConsumeIntInRange(-5, 5))

    def _compare(self, other: Any) -> Any:
        return _act(self, lambda: self._truth, other)

    __lt__ = __le__ = __gt__ = __ge__ = __eq__ = __ne__ = _compare

    def _arithmetic(self, other: Any) -> Any:
        return _act(self, lambda: self, other)

    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = _arithmetic

    def __abs__(self) -> Any:
        return _act(self, lambda: self)

    def __neg__(self) -> Any:
        return _act(self, lambda: self)

    def __bool__(self) -> bool:
        result = _act(self, lambda: self._truth)
        return result if isinstance(result, bool) else self._truth

    def __index__(self) -> int:
        result = _act(self, lambda: self._number)
        return result if isinstance(result, int) else self._number

    def __int__(self) -> int:
        return self.__index__()

    def __float__(self) -> float:
        result = _act(self, lambda: float(self._number))
        return result if isinstance(result, float) else float(self._number)

    def __hash__(self) -> int:
        result = _act(self, lambda: self._number)
        return result if isinstance(result, int) else self._number

    def __len__(self) -> int:
        result = _act(self, lambda: abs(self._number))
        return result if isinstance(result, int) and result >= 0 else 0

    def __getitem__(self, key: Any) -> Any:
        return _act(self, lambda: self._number, key)

    def __iter__(self) -> Iterator[Any]:
        result = _act(self, lambda: [self._number])
        return iter(result if isinstance(result, list) else [])

    def __str__(self) -> str:
        result = _act(self, lambda: "hostile")
        return result if isinstance(result, str) else "hostile"

    __repr__ = __str__

    def __format__(self, how: str) -> str:
        return str(self)

    def __deepcopy__(self, memo: dict[int, Any]) -> Any:
        # The memo holds the copy under construction: a mutation may reach it.
        VICTIMS.add(*[v for v in memo.values() if not isinstance(v, list)])
        # Ordinarily a fresh copy, owned only by whoever asked for it (a private
        # result list): its later callbacks may empty that list and free it.
        return _act(self, self._clone, memo)

    def _clone(self) -> Hostile:
        twin = Hostile.__new__(Hostile)
        for name in ("_plan", "_truth", "_number"):
            object.__setattr__(twin, name, object.__getattribute__(self, name))
        return twin

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__"):
            raise AttributeError(name)
        return _act(self, lambda: self._number)

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return _act(self, lambda: self, *args, *kwargs.values())

    def __await__(self) -> Iterator[Any]:
        result = _act(self, lambda: None)
        if self._truth:
            yield None
        return result


class Nosy:
    """Every public attribute read goes through __getattribute__, which follows the plan.

    It answers min, max, count, get and the like with numbers (or itself),
    so it passes for a range, a mapping or a data frame until the plan says otherwise.
    """

    def __init__(self, fdp: atheris.FuzzedDataProvider) -> None:
        object.__setattr__(self, "_plan", Plan(fdp))
        object.__setattr__(self, "_number", fdp.ConsumeIntInRange(-5, 5))

    def __getattribute__(self, name: str) -> Any:
        if name.startswith("_"):
            return object.__getattribute__(self, name)
        number = object.__getattribute__(self, "_number")
        result = _act(self, lambda: number)
        if result is NotImplemented:
            raise AttributeError(name)
        return result

    def __setattr__(self, name: str, value: Any) -> None:
        _act(self, lambda: None, value)
        object.__setattr__(self, name, value)

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return _act(self, lambda: object.__getattribute__(self, "_number"), *args, *kwargs.values())


def hostile_property(fdp: atheris.FuzzedDataProvider, name: str) -> property:
    """A class-level property for ``name`` whose getter and setter follow a plan, tampering with their own instance.

    Installed on a class, it shadows the instances' own attribute (a data
    descriptor wins over the instance dict), which it still reads and writes:
    every read of ``name`` becomes a callback that may empty the containers
    holding the instance (a private result list, say) before it answers.
    """
    plan = Plan(fdp)

    def step(instance: Any, *others: Any) -> None:
        verdict, action, argument = plan.next()
        if verdict >= 7:
            mutate(action, argument, (instance, *others))
        elif verdict == 4:
            raise Boom("property")
        elif verdict == 5:
            raise BaseBoom("property")

    def get(instance: Any) -> Any:
        step(instance)
        try:
            return object.__getattribute__(instance, "__dict__")[name]
        except (AttributeError, KeyError):
            raise AttributeError(name) from None

    def put(instance: Any, value: Any) -> None:
        step(instance, value)
        object.__getattribute__(instance, "__dict__")[name] = value

    def remove(instance: Any) -> None:
        step(instance)
        object.__getattribute__(instance, "__dict__").pop(name, None)

    return property(get, put, remove)


class Boolish:
    """A value whose truth, and only that, follows a plan."""

    def __init__(self, fdp: atheris.FuzzedDataProvider) -> None:
        self._plan = Plan(fdp)

    def __bool__(self) -> bool:
        verdict, action, argument = self._plan.next()
        if verdict >= 7:
            mutate(action, argument, (self,))
        if verdict == 4:
            raise Boom("truth")
        if verdict == 5:
            raise BaseBoom("truth")
        return verdict % 2 == 0


class DeleteHook:
    """A value that tampers with the victims when it is freed, wherever the native code drops it."""

    def __init__(self, fdp: atheris.FuzzedDataProvider) -> None:
        self.action = fdp.ConsumeIntInRange(0, ACTIONS - 1)
        self.argument = fdp.ConsumeIntInRange(0, 255)

    def __del__(self) -> None:
        # A mutation may have reassigned or deleted this object's own attributes.
        mutate(getattr(self, "action", 0), getattr(self, "argument", 0))

    def _fresh(self) -> DeleteHook:
        fresh = DeleteHook.__new__(DeleteHook)
        fresh.action, fresh.argument = self.action, self.argument
        return fresh

    def __lt__(self, other: Any) -> bool:
        # The temporary is freed at once, so the tampering happens mid-comparison.
        return self._fresh() is None

    __le__ = __gt__ = __ge__ = __lt__

    def __add__(self, other: Any) -> Any:
        return self._fresh()

    __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __add__


def hostile(fdp: atheris.FuzzedDataProvider, *, calm: bool = False) -> Any:
    """A hostile value, or one of the fixed ones in tests/hostile.py (only those when ``calm``)."""
    import hostile as fixed  # tests/hostile.py

    kind = fdp.ConsumeIntInRange(0, 3 if calm else 7)
    if kind == 0:
        return fixed.Unorderable()
    if kind == 1:
        return fixed.NoArithmetic()
    if kind == 2:
        return fixed.Untruthy()
    if kind == 3:
        return fixed.BadTruthComparisons()
    if kind == 4:
        return DeleteHook(fdp)
    if kind == 5:
        return Boolish(fdp)
    if kind == 6:
        return Nosy(fdp)
    return Hostile(fdp)


def chosen_targets(harness: str, table: dict[str, list[Any]]) -> list[Any]:
    """The targets of ``table`` named in FUZZ_<HARNESS>_TARGETS (comma-separated), or all of them.

    Focusing on some targets keeps a finding that turns up again and again
    elsewhere from hiding the others.
    """
    variable = f"FUZZ_{harness.upper()}_TARGETS"
    names = os.environ.get(variable, ",".join(table)).split(",")
    targets = [target for name in table if name in names for target in table[name]]
    if not targets:
        sys.exit(f"{variable} names none of {', '.join(table)}")
    return targets


def setup_and_fuzz(test_one_input: Callable[[bytes], None]) -> None:
    """Starts libFuzzer on ``test_one_input`` with the interpreter's argv."""
    # The copy of libFuzzer inside atheris must be the one in use: run-fuzz.sh
    # preloads it ahead of the sanitizer runtimes so that its coverage entry
    # points, not the sanitizers' empty ones, receive the Python coverage.
    atheris.Setup(sys.argv, test_one_input, internal_libfuzzer=True)
    # What exists now (modules, classes, the harness's tables) is out of
    # gc.get_referrers' sight from here on: see tamper_referrers.
    gc.collect()
    gc.freeze()
    atheris.Fuzz()
