"""The native runtime as Python code sees it.

Function objects must introspect, bind as methods and pickle like Python
functions; classes must be ordinary classes; exceptions raised while another
is handled must chain as a ``raise`` inside ``except`` does; module globals
must be looked up at call time; and each extension module must export only
its initialisation entry.
"""

from __future__ import annotations

import abc
import builtins
import contextlib
import copy
import functools
import gc
import importlib
import importlib.util
import inspect
import pickle
import re
import shutil
import subprocess
import sys
import types
import weakref
from collections.abc import Callable, Iterator
from typing import Any

import _runtime_probe as probe
import numpy as np
import pytest

from leakcheck import assert_no_leaks
from modules import MODULES
from zemko_trelm_utils.drift.batch.constraints import pindor

Range = pindor.Range
Counter = probe.Counter


@pytest.fixture
def scratch() -> Iterator[Any]:
    """A native function whose writable attributes are restored after the test."""
    func: Any = probe.format_text
    saved = {name: getattr(func, name) for name in ("__name__", "__qualname__", "__module__", "__doc__")}
    annotations = func.__annotations__
    attributes = dict(func.__dict__)
    yield func
    for name, value in saved.items():
        setattr(func, name, value)
    func.__annotations__ = annotations
    func.__dict__ = attributes


def sample_range() -> Any:
    return Range((1, 5), 10)


# ---- function objects: introspection -------------------------------------------


@pytest.mark.parametrize(
    ("target", "expected"),
    [
        pytest.param(
            lambda: probe.echo,
            "(text: 'str', items: 'list', options: 'dict', flag: 'bool' = False, extra: 'pd.DataFrame' = None)"
            " -> 'tuple'",
            id="echo",
        ),
        pytest.param(
            lambda: functools.partial(probe.echo, "t", flag=True),
            "(items: 'list', options: 'dict', *, flag: 'bool' = True, extra: 'pd.DataFrame' = None) -> 'tuple'",
            id="partial",
        ),
        pytest.param(lambda: Counter.call_secret, "(self)", id="unbound-method"),
        pytest.param(lambda: Counter().call_secret, "()", id="bound-method-without-parameters"),
        pytest.param(lambda: Counter.current.fset, "(self, new)", id="method-with-a-parameter"),
        pytest.param(lambda: types.MethodType(Counter.current.fset, Counter()), "(new)", id="bound-method"),
        pytest.param(lambda: Counter, "(value=0)", id="class-with-default"),
        pytest.param(lambda: Counter.from_value, "(value)", id="classmethod"),
        pytest.param(lambda: Counter.twice, "(number)", id="staticmethod"),
        pytest.param(lambda: Counter().twice, "(number)", id="staticmethod-through-instance"),
        pytest.param(
            lambda: functools.wraps(probe.echo)(lambda *a, **k: None),
            "(text: 'str', items: 'list', options: 'dict', flag: 'bool' = False, extra: 'pd.DataFrame' = None)"
            " -> 'tuple'",
            id="wrapper",
        ),
    ],
)
def test_signature(target: Callable[[], Any], expected: str) -> None:
    assert str(inspect.signature(target())) == expected


def test_parameters_are_positional_or_keyword_with_their_defaults() -> None:
    parameters = inspect.signature(probe.echo).parameters
    assert {p.kind for p in parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert [p.default for p in parameters.values()][:3] == [inspect.Parameter.empty] * 3
    assert parameters["flag"].default is False
    assert parameters["extra"].default is None
    bound = inspect.signature(probe.echo).bind("t", [], options={})
    assert bound.arguments == {"text": "t", "items": [], "options": {}}


def test_annotations_are_texts() -> None:
    assert probe.echo.__annotations__ == {
        "text": "str",
        "items": "list",
        "options": "dict",
        "flag": "bool",
        "extra": "pd.DataFrame",
        "return": "tuple",
    }
    assert inspect.get_annotations(probe.echo) == probe.echo.__annotations__
    assert Range.has.__annotations__ == {}


@pytest.mark.parametrize(
    ("func", "defaults"),
    [
        (probe.echo, (False, None)),
        (Counter.call_secret, None),
        (Counter.__init__, (0,)),
    ],
    ids=lambda v: getattr(v, "__qualname__", None),
)
def test_defaults(func: Any, defaults: tuple[object, ...] | None) -> None:
    assert func.__defaults__ == defaults
    if defaults is not None:
        assert [type(d) for d in func.__defaults__] == [type(d) for d in defaults]


@pytest.mark.parametrize(
    ("func", "name", "qualname", "module"),
    [
        (Counter.__init__, "__init__", "Counter.__init__", "_runtime_probe"),
        (probe.echo, "echo", "echo", "_runtime_probe"),
        (Counter.__dict__["from_value"].__func__, "from_value", "Counter.from_value", "_runtime_probe"),
        (Counter.twice, "twice", "Counter.twice", "_runtime_probe"),
        (Counter.current.fget, "current", "Counter.current", "_runtime_probe"),
        (Counter._Counter__secret, "__secret", "Counter.__secret", "_runtime_probe"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_names_and_module(func: Any, name: str, qualname: str, module: str) -> None:
    assert (func.__name__, func.__qualname__, func.__module__) == (name, qualname, module)


def test_docs() -> None:
    # Given in the C++, as the probe (which has no stub) does, or left out.
    assert probe.echo.__doc__ == "Return the bound arguments."
    assert inspect.getdoc(probe.echo) == "Return the bound arguments."
    assert probe.list_size.__doc__ is None
    assert Counter.__doc__ == "A counter built by the runtime."
    assert probe.__doc__ == "Test module for the native runtime."
    # Taken from the module's stub by qualified name (test_stubs.py checks every one).
    assert (
        inspect.getdoc(Range.has)
        == "``min - threshold <= value <= max + threshold``; numpy operands may give a numpy bool."
    )
    assert inspect.getdoc(Range) == "A numeric interval [min, max] that remembers how many observations it summarises."


def test_globals_are_the_module_namespace() -> None:
    assert Range.has.__globals__ is vars(pindor)
    assert probe.echo.__globals__ is vars(probe)


def test_repr_names_the_qualified_name_and_address() -> None:
    for func in (probe.echo, Range.has, Counter.twice):
        assert repr(func) == f"<function {func.__qualname__} at {id(func):#x}>"
    r = sample_range()
    assert re.fullmatch(r"<bound method Range\.has of .*>", repr(r.has))


# ---- function objects: writable attributes ----------------------------------------


def test_attributes_are_writable(scratch: Any) -> None:
    scratch.__name__ = "renamed"
    scratch.__qualname__ = "Holder.renamed"
    scratch.__module__ = "elsewhere"
    scratch.__doc__ = "New text."
    scratch.__annotations__ = {"template": "str"}
    assert (scratch.__name__, scratch.__qualname__, scratch.__module__) == ("renamed", "Holder.renamed", "elsewhere")
    assert scratch.__doc__ == "New text."
    assert str(inspect.signature(scratch)) == "(template: 'str', first, second)"
    assert repr(scratch).startswith("<function Holder.renamed at ")


def test_renamed_function_reports_its_new_name_in_call_mistakes(scratch: Any) -> None:
    scratch.__qualname__ = "Holder.renamed"
    with pytest.raises(TypeError, match=r"^Holder\.renamed\(\) missing 1 required positional argument: 'second'$"):
        scratch("{}", 1)


def test_dict_is_settable(scratch: Any) -> None:
    scratch.tag = "marked"
    assert scratch.__dict__ == {"tag": "marked"}
    assert vars(scratch) is scratch.__dict__
    scratch.__dict__ = {"other": 1}
    assert scratch.other == 1
    assert not hasattr(scratch, "tag")


def python_function(template: object, first: object, second: object) -> None:
    """A Python function."""


@pytest.mark.parametrize(
    ("attribute", "value"),
    [("__name__", 1), ("__qualname__", None), ("__annotations__", []), ("__dict__", 3)],
)
def test_wrong_attribute_type_is_refused_as_for_python_functions(scratch: Any, attribute: str, value: object) -> None:
    with pytest.raises(TypeError) as reference:
        setattr(python_function, attribute, value)
    with pytest.raises(TypeError) as info:
        setattr(scratch, attribute, value)
    assert str(info.value) == str(reference.value)


@pytest.mark.parametrize("attribute", ["__doc__", "__module__", "__annotations__"])
def test_deleting_an_attribute_behaves_as_for_python_functions(scratch: Any, attribute: str) -> None:
    def reference(template: str, first: object, second: object) -> None:
        """A Python function."""

    delattr(reference, attribute)
    expected = getattr(reference, attribute)
    delattr(scratch, attribute)
    assert getattr(scratch, attribute) == expected


def test_weak_references() -> None:
    ref = weakref.ref(Range.has)
    assert ref() is Range.has


# ---- function objects: marking by decorators ----------------------------------------


def test_abstractmethod_marks_the_function(scratch: Any) -> None:
    assert abc.abstractmethod(scratch) is scratch
    assert scratch.__isabstractmethod__ is True

    class Base(abc.ABC):  # noqa: B024 - render is abstract: scratch was marked above
        render = scratch

    class Concrete(Base):
        def render(self) -> None: ...

    with pytest.raises(TypeError, match="abstract method 'render'"):
        Base()
    Concrete()


def test_native_methods_are_not_abstract() -> None:
    assert getattr(Range.has, "__isabstractmethod__", False) is False
    assert not inspect.isabstract(Range)


def test_markcoroutinefunction_marks_the_function(scratch: Any) -> None:
    assert not inspect.iscoroutinefunction(scratch)
    assert inspect.markcoroutinefunction(scratch) is scratch
    assert inspect.iscoroutinefunction(scratch)
    assert inspect.iscoroutinefunction(functools.partial(scratch, "{}"))
    assert inspect.iscoroutinefunction(types.MethodType(scratch, "{}"))


def test_wraps_copies_the_identity() -> None:
    @functools.wraps(probe.echo)
    def wrapper(*args: object, **kwargs: object) -> object:
        return probe.echo(*args, **kwargs)

    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__) == ("echo", "echo", "Return the bound arguments.")
    assert wrapper.__wrapped__ is probe.echo
    assert wrapper.__annotations__ == probe.echo.__annotations__


# ---- function objects: descriptor binding -----------------------------------------


def test_descriptor_binding() -> None:
    r = sample_range()
    bound = Range.has.__get__(r, Range)
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is r
    assert bound.__func__ is Range.has
    assert Range.has.__get__(None, Range) is Range.has
    assert Range.__dict__["has"] is Range.has
    assert r.has.__func__ is Range.has
    assert r.has == r.has
    assert inspect.ismethod(r.has)
    # A method is a non-data descriptor: the instance's own attribute wins.
    r.has = "shadow"
    assert r.has == "shadow"


def test_native_function_becomes_a_method_of_a_python_class() -> None:
    class Template(str):
        fill = probe.format_text
        fill_static = staticmethod(probe.format_text)

    template = Template("{}-{}")
    assert template.fill(1, 2) == "1-2"
    assert Template.fill(template, 1, 2) == "1-2"
    assert template.fill_static("{}+{}", 1, 2) == "1+2"
    assert types.MethodType(probe.format_text, "{}/{}")(1, 2) == "1/2"


def test_partialmethod_over_a_native_method() -> None:
    class Strict(Range):
        has_exactly = functools.partialmethod(Range.has, threshold=0)

    r = Strict((1, 5), 10)
    assert r.has(6) is True
    assert r.has_exactly(6) is False
    assert r.has_exactly(5) is True


# ---- function objects: pickling by reference -----------------------------------------


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize(
    "func",
    [pindor.merge_ranges, Range.has, Range.__init__, probe.echo, Counter.twice],
    ids=lambda f: f.__qualname__,
)
def test_function_pickles_by_reference(func: Any, protocol: int) -> None:
    data = pickle.dumps(func, protocol)
    assert func.__qualname__.rpartition(".")[2].encode() in data
    assert pickle.loads(data) is func


def test_copy_returns_the_function_itself() -> None:
    assert copy.copy(Range.has) is Range.has
    assert copy.deepcopy(pindor.merge_ranges) is pindor.merge_ranges


def test_bound_methods_pickle() -> None:
    r = sample_range()
    restored = pickle.loads(pickle.dumps(r.has))
    assert restored.__func__ is Range.has
    assert vars(restored.__self__) == vars(r)
    assert pickle.loads(pickle.dumps(Counter.from_value))(3).current == 3


# ---- classes ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("cls", "module"), [(Range, pindor.__name__), (Counter, "_runtime_probe")], ids=["Range", "Counter"]
)
def test_class_is_an_ordinary_class(cls: type, module: str) -> None:
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__mro__ == (cls, object)
    assert cls.__module__ == module
    assert cls.__qualname__ == cls.__name__
    assert getattr(sys.modules[module], cls.__name__) is cls


def test_instances_have_a_dict_and_weak_references() -> None:
    r = sample_range()
    assert vars(r) == {"min": 1, "max": 5, "count": 10}
    r.label = "extra"
    assert r.label == "extra"
    assert weakref.ref(r)() is r
    assert type(r) is Range


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_instances_pickle(protocol: int) -> None:
    r = sample_range()
    restored = pickle.loads(pickle.dumps(r, protocol))
    assert type(restored) is Range
    assert vars(restored) == vars(r)
    counter = pickle.loads(pickle.dumps(Counter(4), protocol))
    assert type(counter) is Counter
    assert counter.current == 4


def test_deep_copy_of_instance_is_independent() -> None:
    r = sample_range()
    r.tags = ["a"]
    clone = copy.deepcopy(r)
    assert type(clone) is Range and vars(clone) == vars(r)
    clone.tags.append("b")
    assert r.tags == ["a"]


class Labelled(Range):
    def __init__(self, bounds: Any, count: int, label: str) -> None:
        super().__init__(bounds, count)
        self.__label = label

    def label(self) -> str:
        return self.__label

    def has(self, value: object, threshold: object = 0) -> Any:
        return super().has(value, threshold)

    def to_json(self) -> Any:
        return super().to_json() | {"label": self.__label}


def test_python_subclass_with_private_names() -> None:
    r = Labelled((1, 5), 10, "speed")
    assert isinstance(r, Range)
    assert vars(r) == {"min": 1, "max": 5, "count": 10, "_Labelled__label": "speed"}
    assert r.label() == "speed"
    assert r.has(6) is False
    assert Range.has(r, 6) is True
    assert r.to_json() == {"min": 1, "max": 5, "count": 10, "label": "speed"}
    assert str(r) == str(r.to_json())


def test_python_subclass_without_its_own_init() -> None:
    class Plain(Range):
        pass

    r = Plain((2, 3), 4)
    assert type(r) is Plain
    assert vars(r) == {"min": 2, "max": 3, "count": 4}
    with pytest.raises(TypeError, match=r"^Range\.__init__\(\) missing 1 required positional argument: 'count'$"):
        Plain((2, 3))


def test_construction_through_type_call_matches_the_direct_call() -> None:
    direct = Range((1, 2), 3)
    generic = type.__call__(Range, (1, 2), 3)
    assert type(generic) is Range and vars(generic) == vars(direct)
    assert type(Range(*[(1, 2), 3])) is Range
    assert vars(Range(count=3, bounds=(1, 2))) == vars(direct)


def test_replaced_init_is_honoured(monkeypatch: pytest.MonkeyPatch) -> None:
    def init(self: Any, bounds: Any, count: Any) -> None:
        self.replaced = True

    monkeypatch.setattr(Range, "__init__", init)
    assert vars(Range((1, 2), 3)) == {"replaced": True}
    monkeypatch.undo()
    assert vars(Range((1, 2), 3)) == {"min": 1, "max": 2, "count": 3}


def test_replaced_new_is_honoured() -> None:
    # A class never gets its original __new__ slot back once __new__ was
    # assigned, so this runs in a separate interpreter.
    code = """
from zemko_trelm_utils.drift.batch.constraints.pindor import Range
made = []
def new(cls, *args, **kwargs):
    made.append(args)
    return object.__new__(cls)
Range.__new__ = new
r = Range((1, 2), 3)
assert made == [((1, 2), 3)], made
assert vars(r) == {"min": 1, "max": 2, "count": 3}, vars(r)
"""
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize(
    ("init", "got"),
    [
        pytest.param(lambda self, *args: 1, "int", id="python-init"),
        pytest.param(probe.shared_default, "Range", id="native-init"),  # returns its argument
    ],
)
def test_init_returning_a_value_is_refused(monkeypatch: pytest.MonkeyPatch, init: object, got: str) -> None:
    monkeypatch.setattr(Range, "__init__", init)
    message = rf"^__init__\(\) should return None, not '{got}'$"
    with pytest.raises(TypeError, match=message):
        Range()
    with pytest.raises(TypeError, match=message):
        type.__call__(Range)


def test_class_made_abstract_cannot_be_instantiated(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(Range, "__abstractmethods__", frozenset({"has"}), raising=False)
    with pytest.raises(TypeError, match=r"^Can't instantiate abstract class Range"):
        Range((1, 2), 3)
    monkeypatch.undo()
    assert type(Range((1, 2), 3)) is Range


# ---- the probe's Counter class --------------------------------------------------------


def test_property_with_setter() -> None:
    counter = Counter(3)
    assert counter.current == 3
    counter.current = 8
    assert counter.current == 8
    assert counter.value == 8
    assert isinstance(Counter.__dict__["current"], property)
    assert Counter.current.fset is not None
    with pytest.raises(AttributeError):
        del counter.current


def test_default_and_keyword_construction() -> None:
    assert Counter().current == 0
    assert Counter(value=5).current == 5


def test_classmethod_builds_the_calling_class() -> None:
    class Sub(Counter):
        pass

    assert isinstance(Counter.__dict__["from_value"], classmethod)
    made = Counter.from_value(2)
    assert type(made) is Counter and made.current == 2
    sub = Sub.from_value(5)
    assert type(sub) is Sub and sub.current == 5
    assert type(Sub(1).from_value(6)) is Sub


def test_staticmethod_binds_nothing() -> None:
    assert isinstance(Counter.__dict__["twice"], staticmethod)
    assert Counter.twice(4) == 8
    assert Counter(1).twice("ab") == "abab"


def test_private_method_is_stored_under_the_mangled_name() -> None:
    assert "_Counter__secret" in Counter.__dict__
    assert "__secret" not in Counter.__dict__
    counter = Counter()
    assert counter._Counter__secret() == "secret"
    assert counter.call_secret() == "secret"


def test_private_method_of_a_python_subclass_does_not_collide() -> None:
    class Sub(Counter):
        def __secret(self) -> str:
            return "sub"

        def both(self) -> tuple[str, str]:
            return self.__secret(), self._Counter__secret()

    class Override(Counter):
        def _Counter__secret(self) -> str:
            return "override"

    assert "_Sub__secret" in Sub.__dict__
    assert Sub().both() == ("sub", "secret")
    assert Sub().call_secret() == "secret"
    assert Override().call_secret() == "override"


# ---- exceptions raised while handling another ---------------------------------------------


def raise_key_error() -> None:
    raise KeyError("k")


def reference_replace(action: Callable[[], object]) -> object:
    try:
        return action()
    except KeyError:
        raise ValueError("replaced")  # noqa: B904 - the context is the point


def test_key_error_is_replaced_and_becomes_the_context() -> None:
    original = KeyError("k")

    def action() -> None:
        raise original

    with pytest.raises(ValueError) as info:
        probe.replace_key_error(action)
    exc = info.value
    assert type(exc) is ValueError
    assert exc.args == ("replaced",)
    assert exc.__context__ is original
    assert exc.__cause__ is None
    assert exc.__suppress_context__ is False
    assert original.__context__ is None


def test_key_error_subclass_is_replaced() -> None:
    class Missing(KeyError):
        pass

    with pytest.raises(ValueError, match=r"^replaced$") as info:
        probe.replace_key_error(lambda: (_ for _ in ()).throw(Missing("m")))
    assert type(info.value.__context__) is Missing


@pytest.mark.parametrize(
    "error",
    [ValueError("v"), LookupError("parent"), IndexError(0), TypeError("t"), KeyboardInterrupt(), SystemExit(3)],
    ids=lambda e: type(e).__name__,
)
def test_other_exceptions_propagate_unchanged(error: BaseException) -> None:
    def action() -> None:
        raise error

    with pytest.raises(type(error)) as info:
        probe.replace_key_error(action)
    assert info.value is error
    assert error.__context__ is None


def test_result_passes_through() -> None:
    marker = object()
    assert probe.replace_key_error(lambda: marker) is marker


def _context_chain(exc: BaseException | None) -> list[BaseException]:
    chain: list[BaseException] = []
    while exc is not None and len(chain) < 5:
        chain.append(exc)
        exc = exc.__context__
    return chain


@pytest.mark.parametrize("reraise_outer", [False, True], ids=["new-key-error", "handled-key-error-again"])
def test_chaining_inside_an_outer_handler_matches_python(reraise_outer: bool) -> None:
    def chain_of(replace: Callable[[Callable[[], object]], object]) -> list[str]:
        try:
            raise KeyError("outer")
        except KeyError as outer:

            def action() -> None:
                if reraise_outer:
                    raise outer  # noqa: F821 - action runs inside the except block, where outer is bound
                raise KeyError("inner")

            with pytest.raises(ValueError) as info:
                replace(action)
            assert sys.exception() is outer
            chain = _context_chain(info.value)
            assert chain[-1] is outer
            return [repr(e) for e in chain]

    assert chain_of(probe.replace_key_error) == chain_of(reference_replace)


def test_handled_exception_is_restored_after_replacing() -> None:
    try:
        raise RuntimeError("outer")
    except RuntimeError as outer:
        with pytest.raises(ValueError) as info:
            probe.replace_key_error(raise_key_error)
        assert sys.exception() is outer
        assert info.value.__context__.__context__ is outer
    assert sys.exception() is None


def test_replacing_inside_a_generator_leaves_no_handled_exception_behind() -> None:
    def observed(replace: Callable[[Callable[[], object]], object]) -> list[BaseException | None]:
        def steps() -> Iterator[BaseException | None]:
            with contextlib.suppress(ValueError):
                replace(raise_key_error)
            yield sys.exception()
            yield sys.exception()

        gen = steps()
        try:
            raise RuntimeError("outer")
        except RuntimeError:
            first = next(gen)
        # Resumed outside any handler: nothing is being handled any more.
        return [first, next(gen)]

    expected = observed(reference_replace)
    assert expected[1] is None
    assert [type(e) for e in observed(probe.replace_key_error)] == [type(e) for e in expected]


# ---- module globals looked up at call time --------------------------------------------------


def test_module_constant_is_found() -> None:
    assert probe.lookup_global("CONSTANT") == "module constant"


@pytest.mark.parametrize("name", ["len", "ValueError", "__import__", "__build_class__"])
def test_builtins_are_found(name: str) -> None:
    assert probe.lookup_global(name) is getattr(builtins, name)


def test_missing_name_raises_name_error() -> None:
    with pytest.raises(NameError) as info:
        probe.lookup_global("nope")
    assert str(info.value) == "name 'nope' is not defined"
    assert info.value.name == "nope"
    assert type(info.value) is NameError


@pytest.mark.parametrize("name", [1, None, b"nope"])
def test_missing_name_that_is_not_text_still_reads_cleanly(name: object) -> None:
    with pytest.raises(NameError) as info:
        probe.lookup_global(name)
    assert str(info.value) == f"name '{name}' is not defined"
    assert info.value.name is name


def test_globals_are_read_at_call_time(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(probe, "CONSTANT", "rebound")
    assert probe.lookup_global("CONSTANT") == "rebound"
    monkeypatch.setattr(probe, "len", "module len", raising=False)
    assert probe.lookup_global("len") == "module len"
    monkeypatch.delattr(probe, "CONSTANT")
    with pytest.raises(NameError, match=r"^name 'CONSTANT' is not defined$"):
        probe.lookup_global("CONSTANT")
    monkeypatch.undo()
    assert probe.lookup_global("len") is len
    assert probe.lookup_global("CONSTANT") == "module constant"


def test_builtins_added_later_are_found(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(builtins, "probe_builtin_added", 17, raising=False)
    assert probe.lookup_global("probe_builtin_added") == 17


def test_builtins_are_the_modules_not_the_callers() -> None:
    # A call from code running with other builtins still resolves the
    # module's names against the interpreter's builtins, as a function
    # defined in the module would.
    namespace: dict[str, Any] = {"__builtins__": {}, "lookup": probe.lookup_global}
    exec("found = lookup('len')", namespace)
    assert namespace["found"] is len


# ---- str.format ----------------------------------------------------------------------


class Shout(str):
    def format(self, *args: object, **kwargs: object) -> str:  # type: ignore[override]
        return super().format(*args, **kwargs).upper()


class Formatter:
    def format(self, *args: object) -> str:
        return f"formatted {args}"


@pytest.mark.parametrize(
    ("template", "first", "second"),
    [
        ("{} and {}", 1, 2),
        ("{1}{0}", "a", "b"),
        ("{0!r:>8}|{1!s}", "x", None),
        ("{:.2f}|{:>5}", 3.14159, "r"),
        ("{0[k]} {1[0]}", {"k": "v"}, [9]),
        ("{0.real}", 3, 0),
        ("{{}}{}", 1, 2),
        ("{:{}}", "x", 5),
        ("{:,}", 1234567, 0),
        ("{}", np.float64(0.5), 0),
        ("", 1, 2),
        ("{2}", 1, 2),
        ("{x}", 1, 2),
        ("{", 1, 2),
        ("}", 1, 2),
        ("{:d}", "s", 1),
        ("{0.missing}", 1, 2),
        ("{0[1]}", [], 0),
        ("{!z}", 1, 2),
        ("{0}{}", 1, 2),
        (b"{}", 1, 2),
        (5, 1, 2),
        (None, 1, 2),
        (Shout("{}-{}"), "a", "b"),
        (Formatter(), 1, 2),
    ],
    ids=repr,
)
def test_format_text_matches_str_format(template: Any, first: object, second: object) -> None:
    def outcome(call: Callable[[], object]) -> tuple[str, object]:
        try:
            return "result", call()
        except Exception as exc:  # noqa: BLE001 - the error is the outcome
            return type(exc).__name__, str(exc)

    assert outcome(lambda: probe.format_text(template, first, second)) == outcome(
        lambda: template.format(first, second)
    )


# ---- exported symbols ----------------------------------------------------------------------

EXTENSION_MODULES = ["_runtime_probe", *(module.dotted for module in MODULES)]


@pytest.mark.parametrize("module", EXTENSION_MODULES)
def test_shared_library_exports_only_its_init_entry(module: str) -> None:
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not available")
    try:
        loaded = importlib.import_module(module)
    except ModuleNotFoundError as exc:
        # Only the module itself (or its package) may be absent: not built yet.
        if exc.name is None or not f"{module}.".startswith(f"{exc.name}."):
            raise
        pytest.skip(f"{module} is not built")
    path = loaded.__file__
    assert path is not None and path.endswith(".so")
    listing = subprocess.run([nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in listing.stdout.splitlines() if line.strip()]
    assert symbols == [f"PyInit_{module.rpartition('.')[2]}"]


# ---- module state ------------------------------------------------------------------------


def load_probe_again() -> types.ModuleType:
    """Another module object from the probe's definition, loaded outside sys.modules."""
    found = importlib.util.find_spec("_runtime_probe")
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_each_module_object_has_its_own_state() -> None:
    other = load_probe_again()
    first, second = object(), object()
    assert other is not probe
    assert other.keep(first) is None
    previous = probe.keep(second)
    try:
        assert other.keep(None) is first
    finally:
        assert probe.keep(previous) is second


def test_a_function_keeps_the_state_of_its_module() -> None:
    keep = load_probe_again().keep
    gc.collect()
    marker = object()
    keep(marker)
    assert keep(None) is marker


def test_a_cycle_through_the_module_state_is_collected() -> None:
    other = load_probe_again()
    holder = types.SimpleNamespace(module=other)
    other.keep(holder)
    watched = weakref.ref(other)
    del other, holder
    gc.collect()
    assert watched() is None


def test_reload_leaves_a_loaded_module_as_it_is() -> None:
    marker, keep = object(), probe.keep
    previous = probe.keep(marker)
    try:
        assert importlib.reload(probe) is probe
        assert probe.keep is keep  # the load did not run again
    finally:
        assert probe.keep(previous) is marker


# ---- parameters read through their kind -------------------------------------------------------


@pytest.mark.parametrize(
    ("items", "expected"),
    [
        pytest.param([1, 2, 3], 3, id="a-list"),
        pytest.param(
            (1, 2, 3),
            (SystemError, "parameter 'items' is read as list but not declared with that kind"),
            id="a-tuple",
        ),
        pytest.param(
            type("Items", (list,), {})([1]),
            (SystemError, "parameter 'items' is read as list but not declared with that kind"),
            id="a-list-subclass",
        ),
    ],
)
def test_a_parameter_read_as_a_list_without_that_kind_fails_cleanly(items: object, expected: object) -> None:
    try:
        outcome: object = probe.list_size(items)
    except SystemError as exc:
        outcome = (type(exc), str(exc))
    assert outcome == expected


# ---- leaks -------------------------------------------------------------------------------


def test_replace_key_error_does_not_leak() -> None:
    # A fresh exception per call: re-raising one instance would grow its
    # traceback on every call.
    def raise_other() -> None:
        raise IndexError(0)

    assert_no_leaks(lambda: probe.replace_key_error(raise_key_error), raises=ValueError, watch=(raise_key_error,))
    assert_no_leaks(lambda: probe.replace_key_error(raise_other), raises=IndexError, watch=(raise_other,))
    result = object()
    assert_no_leaks(lambda: probe.replace_key_error(lambda: result), watch=(result,))


def test_replacing_inside_an_outer_handler_does_not_leak() -> None:
    try:
        raise RuntimeError("outer")
    except RuntimeError as outer:
        assert_no_leaks(lambda: probe.replace_key_error(raise_key_error), raises=ValueError, watch=(outer,))


def test_lookup_global_does_not_leak() -> None:
    name, missing = "CONSTANT", "nope"
    assert_no_leaks(lambda: probe.lookup_global(name), watch=(name, probe.CONSTANT))
    assert_no_leaks(lambda: probe.lookup_global("len"), watch=(len,))
    assert_no_leaks(lambda: probe.lookup_global(missing), raises=NameError, watch=(missing,))


def test_format_text_does_not_leak() -> None:
    template, first, second = "{}:{}", object(), [1]
    assert_no_leaks(lambda: probe.format_text(template, first, second), watch=(template, first, second))
    assert_no_leaks(lambda: probe.format_text("{2}", first, second), raises=IndexError, watch=(first, second))
    assert_no_leaks(lambda: probe.format_text(5, first, second), raises=AttributeError, watch=(first, second))


def test_shared_default_does_not_leak() -> None:
    default = probe.shared_default()
    assert_no_leaks(probe.shared_default, watch=(default,))


def test_classes_do_not_leak() -> None:
    bounds = (1, 2)
    assert_no_leaks(lambda: Range(bounds, 3), watch=(bounds,))
    assert_no_leaks(lambda: Range(bounds), raises=TypeError, watch=(bounds,))
    assert_no_leaks(lambda: Labelled(bounds, 3, "x"), watch=(bounds,))
    counter = Counter(1)
    assert_no_leaks(lambda: Counter.from_value(2))
    assert_no_leaks(lambda: setattr(counter, "current", counter.current), watch=(counter,))
    assert_no_leaks(counter.call_secret, watch=(counter,))


def test_introspection_does_not_leak() -> None:
    assert_no_leaks(lambda: inspect.signature(probe.echo))
    assert_no_leaks(lambda: pickle.loads(pickle.dumps(Range.has)), watch=(Range.has,))
    assert_no_leaks(lambda: repr(Range.has))
    assert_no_leaks(lambda: Range.has.__get__(None, Range), watch=(Range.has,))
