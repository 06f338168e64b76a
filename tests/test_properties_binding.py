"""Property tests: every operation of the five modules binds its arguments as a Python ``def`` would.

For each native function (module functions, methods, class and static
methods, constructors, property accessors) the oracle is a ``def`` built with
``exec`` from the native function's own signature and qualified name, whose
body applies what the modules add to the interpreter's binding: ``bool``
parameters are reduced to their truth value, then ``str``, ``list`` and
``dict`` parameters are checked for exactly that type. Calls are generated
with random positional/keyword mixes: too many or too few arguments, keywords
given twice, unknown keywords (typos of the real names among them, so that
the "Did you mean" hint is exercised), arguments of the wrong type and
arguments whose truth cannot be decided.

- When the oracle refuses a call, the native call must fail with the same
  exception, the same text and the same notes (the oracle's argument type
  error is the twins' own, ``twins._arguments``).
- When the oracle accepts a call, the native operation runs, and must behave
  exactly as the same operation called with the oracle's bound values passed
  by position in declaration order. Every plain argument is a poison object
  that raises, naming the place it was passed at, on first use; every global
  of the module is poisoned the same way, and the current directory is a
  temporary one. So an operation stops at its first step without reaching
  the network or the file system, and the two calls agree only if the native
  binding put every argument where the oracle did.
"""

from __future__ import annotations

import collections
import contextlib
import enum
import functools
import inspect
import string
import types
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from hypothesis import given, strategies as st

from modules import MODULES as NATIVE_MODULES
from properties_common import Failure, Outcome, observe, property_settings, typed
from twins._arguments import argument_type_error

MODULES = {module.dotted: module.load() for module in NATIVE_MODULES}


# ---- poison -----------------------------------------------------------------------------------


class Poisoned(BaseException):
    """Raised by a poison object when it is used: outside ``Exception``, so no handler of the module catches it."""


class Poison:
    """An argument or global that fails on first use, saying where it was passed and what was asked of it."""

    __slots__ = ("_tag",)

    def __init__(self, tag: str) -> None:
        object.__setattr__(self, "_tag", tag)

    def __repr__(self) -> str:
        return f"<poison {object.__getattribute__(self, '_tag')}>"

    def _fail(self, what: str) -> Any:
        raise Poisoned(f"{object.__getattribute__(self, '_tag')}: {what}")

    def __getattribute__(self, name: str) -> Any:
        if name in ("__class__", "_fail"):
            return object.__getattribute__(self, name)
        return object.__getattribute__(self, "_fail")(f"attribute {name}")

    def __setattr__(self, name: str, value: Any) -> None:
        self._fail(f"set {name}")

    def __delattr__(self, name: str) -> None:
        self._fail(f"delete {name}")

    __hash__ = object.__hash__


def _poisoned_slot(name: str) -> Callable[..., Any]:
    def slot(self: Poison, *args: Any, **kwargs: Any) -> Any:
        return self._fail(name)

    slot.__name__ = name
    return slot


POISONED_SLOTS = """
    __bool__ __len__ __iter__ __next__ __getitem__ __setitem__ __delitem__ __contains__ __call__ __str__ __format__
    __bytes__ __index__ __int__ __float__ __complex__ __fspath__ __enter__ __exit__ __aenter__ __aexit__ __await__
    __aiter__ __anext__ __reversed__ __copy__ __deepcopy__ __reduce__ __reduce_ex__ __eq__ __ne__ __lt__ __le__
    __gt__ __ge__ __add__ __radd__ __sub__ __rsub__ __mul__ __rmul__ __truediv__ __rtruediv__ __floordiv__
    __rfloordiv__ __mod__ __rmod__ __pow__ __rpow__ __neg__ __pos__ __abs__ __and__ __rand__ __or__ __ror__
    __xor__ __rxor__ __lshift__ __rlshift__ __rshift__ __rrshift__ __matmul__ __rmatmul__ __invert__ __round__
    __trunc__ __floor__ __ceil__ __length_hint__
"""
for _slot in POISONED_SLOTS.split():
    setattr(Poison, _slot, _poisoned_slot(_slot))


@contextlib.contextmanager
def poisoned_globals(module: types.ModuleType) -> Iterator[None]:
    """Every global of ``module`` (and the builtins that touch the outside) replaced by a poison object."""
    names = [name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))]
    with pytest.MonkeyPatch.context() as patch:
        for name in names:
            patch.setattr(module, name, Poison(f"global {name}"))
        for name in ("open", "print", "input", "exec", "eval", "compile", "__import__", "breakpoint"):
            patch.setattr(module, name, Poison(f"global {name}"), raising=False)
        yield


# ---- the functions under test ------------------------------------------------------------------


class Kind(enum.Enum):
    PLAIN = "plain"
    BOOL = "bool"
    STR = "str"
    LIST = "list"
    DICT = "dict"


ANNOTATED_KINDS = {"bool": Kind.BOOL, "str": Kind.STR, "list": Kind.LIST, "dict": Kind.DICT}
EXACT_TYPES = {Kind.STR: str, Kind.LIST: list, Kind.DICT: dict}


def is_native_function(value: Any) -> bool:
    # Each module links its own runtime, so each has its own function type, named like Python's.
    return type(value).__name__ == "function" and not isinstance(value, types.FunctionType)


@dataclass(frozen=True)
class Target:
    """One native function and one way of calling it."""

    module: types.ModuleType
    owner: type | None  # the class holding it; None for a module function
    attribute: str  # its name in the class or module namespace
    function: Any  # the native function itself
    route: str  # how the call is made: see ``callee``

    @property
    def id(self) -> str:
        owner = f"{self.owner.__name__}." if self.owner else ""
        return f"{self.module.__name__.rpartition('.')[2]}:{owner}{self.attribute}[{self.route}]"

    @property
    def parameters(self) -> list[inspect.Parameter]:
        return list(inspect.signature(self.function).parameters.values())

    @property
    def implicit_first(self) -> bool:
        """The caller does not pass the first parameter: the instance or the class is bound to it."""
        return self.route in ("instance", "class-method", "instance-class-method", "construct")

    @property
    def visible(self) -> list[inspect.Parameter]:
        return self.parameters[1:] if self.implicit_first else self.parameters


def targets() -> Iterator[Target]:
    for module in MODULES.values():
        for attribute, value in vars(module).items():
            if isinstance(value, type) and value.__module__ == module.__name__:
                yield from class_targets(module, value)
            elif callable(value) and is_native_function(inspect.unwrap(value)):
                # The memoised key fetchers wrap a native function: their binding is that function's.
                function = inspect.unwrap(value)
                if function.__module__ == module.__name__:
                    yield Target(module, None, attribute, function, "module")


def class_targets(module: types.ModuleType, owner: type) -> Iterator[Target]:
    for attribute, value in vars(owner).items():
        if isinstance(value, classmethod):
            for route in ("class-method", "instance-class-method"):
                yield Target(module, owner, attribute, value.__func__, route)
        elif isinstance(value, staticmethod):
            for route in ("static", "instance-static"):
                yield Target(module, owner, attribute, value.__func__, route)
        elif isinstance(value, property):
            for role, accessor in (("fget", value.fget), ("fset", value.fset)):
                if accessor is not None:
                    yield Target(module, owner, f"{attribute}.{role}", accessor, "accessor")
        elif is_native_function(value):
            routes = ("construct", "unbound") if attribute == "__init__" else ("instance", "unbound")
            for route in routes:
                yield Target(module, owner, attribute, value, route)


TARGETS = list(targets())


def kinds_of(function: Any) -> dict[str, Kind]:
    annotations = function.__annotations__
    return {
        name: ANNOTATED_KINDS.get(annotations.get(name), Kind.PLAIN) for name in inspect.signature(function).parameters
    }


# ---- the oracle: a def with the same signature --------------------------------------------------


class Accepted(Exception):
    """What the oracle's body raises: the arguments as bound, reduced and checked."""

    def __init__(self, bound: dict[str, Any]) -> None:
        super().__init__()
        self.bound = bound


def finish(kinds: dict[str, Kind], bound: dict[str, Any]) -> None:
    for name, value in bound.items():
        if kinds[name] is Kind.BOOL:
            bound[name] = bool(value)
    for name, value in bound.items():
        expected = EXACT_TYPES.get(kinds[name])
        if expected is not None and type(value) is not expected:
            raise argument_type_error(name, value, expected)
    raise Accepted(bound)


@functools.cache
def oracle_function(function: Any) -> types.FunctionType:
    """A Python function with ``function``'s parameters, defaults, name and qualified name."""
    parameters = inspect.signature(function).parameters
    defaults = {name: p.default for name, p in parameters.items() if p.default is not inspect.Parameter.empty}
    source = ", ".join(f"{name}=__defaults[{name!r}]" if name in defaults else name for name in parameters)
    namespace: dict[str, Any] = {"__defaults": defaults, "__finish": functools.partial(finish, kinds_of(function))}
    exec(f"def oracle({source}):\n    return __finish(dict(locals()))\n", namespace)
    oracle: types.FunctionType = namespace["oracle"]
    oracle.__name__, oracle.__qualname__ = function.__name__, function.__qualname__
    return oracle


@functools.cache
def oracle_owner(target: Target) -> type:
    """A plain class with the native class's name holding the oracle the way the native class holds the function."""
    assert target.owner is not None
    oracle: Any = oracle_function(target.function)
    if target.route in ("class-method", "instance-class-method"):
        oracle = classmethod(oracle)
    elif target.route in ("static", "instance-static"):
        oracle = staticmethod(oracle)
    name = target.attribute.partition(".")[0]
    return type(target.owner.__name__, (), {name: oracle})


def callee(target: Target, owner: Any, function: Any) -> Callable[..., Any]:
    """What the call is made on, for the native class/function or the oracle's."""
    name = target.attribute.partition(".")[0]
    if target.route == "module":
        return function  # type: ignore[no-any-return]
    if target.route == "construct":
        return owner  # type: ignore[no-any-return]
    if target.route in ("instance", "instance-class-method", "instance-static"):
        return getattr(owner.__new__(owner), name)  # type: ignore[no-any-return]
    if target.route == "accessor":
        return function  # type: ignore[no-any-return]
    return getattr(owner, name)  # type: ignore[no-any-return]


# ---- generated calls -----------------------------------------------------------------------------


# Values by name, built for each call; a drawn call holds only these names.
class Text(str):
    pass


class Items(list[Any]):
    pass


class Options(dict[str, Any]):
    pass


LongName = type("L" * 250, (), {})
WideName = type("w" + "é" * 150, (), {})  # cut by the 200-byte limit in the middle of a character

FACTORIES: dict[str, Callable[[str], Any]] = {
    "poison": Poison,
    "true": lambda tag: True,
    "false": lambda tag: False,
    "zero": lambda tag: 0,
    "one": lambda tag: 1,
    "none": lambda tag: None,
    "text": lambda tag: f"text {tag}",
    "empty text": lambda tag: "",
    "bytes": lambda tag: b"bytes",
    "list": lambda tag: [tag],
    "empty list": lambda tag: [],
    "tuple": lambda tag: (tag,),
    "dict": lambda tag: {"tag": tag},
    "empty dict": lambda tag: {},
    "text subclass": Text,
    "list subclass": lambda tag: Items([tag]),
    "dict subclass": lambda tag: Options(tag=tag),
    "ordered dict": lambda tag: collections.OrderedDict(tag=tag),
    "counter": lambda tag: collections.Counter(tag),
    "deque": lambda tag: collections.deque([tag]),
    "mapping proxy": lambda tag: types.MappingProxyType({"tag": tag}),
    "array": lambda tag: np.array([1, 2]),  # its truth is undecidable
    "numpy false": lambda tag: np.False_,
    "long type name": lambda tag: LongName(),
    "wide type name": lambda tag: WideName(),
}
# Types whose name in an error message is not their __name__: dotted C names, names cut at 200 bytes.
C_NAMED = ["deque", "ordered dict", "long type name", "wide type name"]
SCALAR_VALUES = ["true", "false", "zero", "one", "none", "bytes", "tuple"]


def checked_values(valid: list[str], subclass: list[str], others: list[str]) -> st.SearchStrategy[str]:
    """Half exact instances; then subclasses (refused with a note), C-named types and other types alike."""
    exact = st.sampled_from(valid)
    return st.one_of(
        exact,
        exact,
        exact,
        st.sampled_from(subclass),
        st.sampled_from(C_NAMED),
        st.sampled_from(SCALAR_VALUES + others),
    )


VALUES = {
    Kind.PLAIN: st.just("poison"),
    Kind.BOOL: st.sampled_from(
        ["true", "false", "zero", "one", "none", "text", "empty text", "empty list", "list", "numpy false"]
    )
    | st.sampled_from(["poison", "array"]),
    Kind.STR: checked_values(["text", "empty text"], ["text subclass"], ["poison", "list"]),
    Kind.LIST: checked_values(["list", "empty list"], ["list subclass"], ["text", "poison", "array"]),
    Kind.DICT: checked_values(
        ["dict", "empty dict"], ["dict subclass", "counter"], ["mapping proxy", "list", "poison"]
    ),
}


def typos(name: str) -> st.SearchStrategy[str]:
    """Names one edit away from ``name``: what the "Did you mean" hint is for."""
    letters = string.ascii_lowercase + "_"
    where = st.integers(0, max(len(name) - 1, 0))
    return st.one_of(
        where.map(lambda i: name[:i] + name[i + 1 :]),
        st.tuples(where, st.sampled_from(letters)).map(lambda t: name[: t[0]] + t[1] + name[t[0] :]),
        st.tuples(where, st.sampled_from(letters)).map(lambda t: name[: t[0]] + t[1] + name[t[0] + 1 :]),
        where.map(lambda i: name[:i] + name[i + 1 : i + 2] + name[i : i + 1] + name[i + 2 :]),
        st.just(name.upper()),
        st.just(name + "s"),
    )


def unknown_names(names: list[str]) -> st.SearchStrategy[str]:
    others = st.one_of(
        st.from_regex(r"[a-z_][a-z0-9_]{0,14}", fullmatch=True),
        st.text(max_size=6),
        st.sampled_from(["self", "cls", "kwargs", "args", "", "\x00", "é", "\ud800", "x" * 300]),
    )
    return st.one_of(st.sampled_from(names).flatmap(typos), others) if names else others


@dataclass(frozen=True)
class Call:
    """A call as value names: by position, then by keyword in this order."""

    positional: tuple[str, ...]
    keywords: tuple[tuple[str, str], ...]

    def arguments(self) -> tuple[list[Any], dict[str, Any]]:
        """Fresh values for one call; each poison names its place."""
        args = [FACTORIES[value](f"#{i}") for i, value in enumerate(self.positional)]
        kwargs = {name: FACTORIES[value](f"{name}=") for name, value in self.keywords}
        return args, kwargs


@functools.cache
def calls(target: Target) -> st.SearchStrategy[Call]:
    """Calls of ``target``: a third of them bind, the rest are any mix (built once per target)."""
    visible = target.visible
    kinds = kinds_of(target.function)
    names = [p.name for p in visible]
    unknown = unknown_names(names)

    @st.composite
    def draw_call(draw: st.DrawFn) -> Call:
        count = draw(st.integers(0, len(visible)))
        if draw(st.integers(0, 2)) == 0:
            # A call that binds: leading arguments by position, the rest (required ones always) by keyword.
            optional = [p.default is not inspect.Parameter.empty for p in visible[count:]]
            chosen = [not is_optional or draw(st.booleans()) for is_optional in optional]
            keyword_names = [p.name for p, keep in zip(visible[count:], chosen, strict=True) if keep]
            extra: list[str] = []
            surplus = 0
        else:
            surplus = draw(st.sampled_from([0, 0, 1, 2]))
            keyword_names = [name for i, name in enumerate(names) if draw(st.integers(0, 3 if i < count else 1)) == 0]
            extra = draw(st.lists(unknown, max_size=2))
        positional = [draw(VALUES[kinds[p.name]]) for p in visible[:count]] + ["poison"] * surplus
        keywords = {name: draw(VALUES[kinds[name]]) for name in keyword_names}
        for name in extra:
            keywords.setdefault(name, draw(VALUES[kinds.get(name, Kind.PLAIN)]))
        order = draw(st.permutations(list(keywords)))
        return Call(tuple(positional), tuple((name, keywords[name]) for name in order))

    return draw_call()


# ---- running a call ------------------------------------------------------------------------------


def describe(result: Any) -> Any:
    """A result, comparable across two calls that made distinct objects of the same values."""
    if type(result).__name__ == "coroutine":
        # Run the coroutine to its first suspension: with everything poisoned it cannot get far.
        try:
            result.send(None)
        except StopIteration as stop:
            return "coroutine returned", describe(stop.value)
        except (Exception, Poisoned) as error:  # noqa: BLE001 - every failure is an outcome to compare
            return "coroutine raised", Failure.of(error)
        result.close()
        return "coroutine suspended"
    if isinstance(result, Poison):
        return "poison", repr(result)
    if getattr(type(result), "__repr__", None) is object.__repr__:
        return "object", type(result).__qualname__, tuple((k, describe(v)) for k, v in vars(result).items())
    return typed(result)


def canonical(target: Target, bound: dict[str, Any]) -> Any:
    """The native operation called with the oracle's bound values, all by position, in declaration order."""
    owner: Any = target.owner
    values = list(bound.values())
    if target.implicit_first:
        values = values[1:]  # the oracle's own instance or class
    if target.route == "construct":
        instance = owner.__new__(owner)
        target.function(instance, *values)
        return instance
    if target.route == "instance":
        return target.function(owner.__new__(owner), *values)
    if target.route in ("class-method", "instance-class-method"):
        return target.function(owner, *values)
    return target.function(*values)


def rebound(
    bound: dict[str, Any], given: tuple[list[Any], dict[str, Any]], fresh: tuple[list[Any], dict[str, Any]]
) -> dict[str, Any]:
    """The bound values, each taken from the same place of a fresh set of arguments (defaults stay)."""
    places: dict[int, Any] = {}
    for old, new in zip(given[0], fresh[0], strict=True):
        places[id(old)] = new
    for name, old in given[1].items():
        places[id(old)] = fresh[1][name]
    return {name: places.get(id(value), value) for name, value in bound.items()}


BINDING_ERRORS = (TypeError, Poisoned, ValueError)  # ValueError: the truth of an array


@pytest.fixture(scope="module")
def scratch(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("binding")


@pytest.mark.parametrize("target", TARGETS, ids=lambda target: target.id)
@property_settings(25)
@given(data=st.data())
def test_arguments_bind_as_for_a_python_def(target: Target, data: st.DataObject, scratch: Path) -> None:
    call = data.draw(calls(target), label="call")
    oracle_namespace = oracle_owner(target) if target.owner is not None else None
    oracle = callee(target, oracle_namespace, oracle_function(target.function))
    native = callee(target, target.owner, target.function)

    given_to_oracle = call.arguments()
    try:
        oracle(*given_to_oracle[0], **given_to_oracle[1])
    except Accepted as accepted:
        bound, refusal = accepted.bound, None
    except BINDING_ERRORS as error:
        bound, refusal = {}, Outcome(None, Failure.of(error), ())

    given_to_native = call.arguments()
    with contextlib.chdir(scratch), poisoned_globals(target.module):
        got = observe(lambda: native(*given_to_native[0], **given_to_native[1]), describe, (Exception, Poisoned))
        if refusal is not None:
            # Refused: the same error, raised before the operation did anything.
            assert got == refusal
            return
        # Accepted: the operation sees the same arguments as when they are passed plainly.
        fresh = call.arguments()
        plain = observe(
            lambda: canonical(target, rebound(bound, given_to_oracle, fresh)), describe, (Exception, Poisoned)
        )
    # The plain call binds through the native function too, so a refusal of its own would hide in both.
    assert not refused_by_binding(target, got), got
    assert got == plain


def refused_by_binding(target: Target, outcome: Outcome) -> bool:
    """The outcome is a call mistake or an argument type error of ``target`` itself."""
    failure = outcome.failure
    if failure is None or failure.kind is not TypeError:
        return False
    if failure.text.startswith(f"{target.function.__qualname__}()"):
        return True
    checked = [name for name, kind in kinds_of(target.function).items() if kind in EXACT_TYPES]
    return any(failure.text.startswith(f"Argument '{name}' has incorrect type") for name in checked)
