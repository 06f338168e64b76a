"""Argument binding of native functions.

Every native operation must bind its arguments exactly as a Python ``def``
with the same parameters would. The reference for each native function is a
plain Python definition below with the same parameters and the same
qualified name, so a call mistake must produce the very same ``TypeError``
text through either of them.

On top of that the runtime reduces ``bool`` parameters to True/False and
checks ``str``/``list``/``dict`` parameters for their exact type; that is
exercised through ``_runtime_probe.echo``.
"""

from __future__ import annotations

import collections
import enum
import functools
import types
from collections.abc import Callable
from typing import Any

import _runtime_probe as probe
import numpy as np
import pytest

from leakcheck import assert_no_leaks
from zemko_trelm_utils.drift.batch.constraints import pindor

# ---- Python references with the same parameters and qualified names ---------


class Range:
    def __init__(self, bounds: Any, count: object) -> None:
        self.min, self.max, self.count = bounds[0], bounds[1], count

    def has(self, value: object, threshold: object = 1) -> None: ...

    def is_close_to(self, another_range: object, threshold: object = 1) -> None: ...

    def merge(self, another_range: object) -> None: ...

    def to_json(self) -> None: ...


def merge_ranges(ranges: object, buffer: object = 0.1, discard: object = False, is_integer: object = False) -> None: ...


def echo(text: object, items: object, options: object, flag: object = False, extra: object = None) -> None: ...


def format_text(template: object, first: object, second: object) -> None: ...


def replace_key_error(action: object) -> None: ...


def lookup_global(name: object) -> None: ...


def shared_default(value: object = None) -> None: ...


class Counter:
    def __init__(self, value: object = 0) -> None: ...

    def call_secret(self) -> None: ...

    @classmethod
    def from_value(cls, value: object) -> None: ...

    @staticmethod
    def twice(number: object) -> None: ...


PYTHON = types.SimpleNamespace(
    Range=Range,
    merge_ranges=merge_ranges,
    echo=echo,
    format_text=format_text,
    replace_key_error=replace_key_error,
    lookup_global=lookup_global,
    shared_default=shared_default,
    Counter=Counter,
)
NATIVE = types.SimpleNamespace(
    Range=pindor.Range,
    merge_ranges=pindor.merge_ranges,
    echo=probe.echo,
    format_text=probe.format_text,
    replace_key_error=probe.replace_key_error,
    lookup_global=probe.lookup_global,
    shared_default=probe.shared_default,
    Counter=probe.Counter,
)

Call = Callable[[types.SimpleNamespace], object]


def _range(m: types.SimpleNamespace) -> Any:
    return m.Range((1, 5), 10)


def _with_strict_has(m: types.SimpleNamespace) -> Any:
    strict = type("Strict", (m.Range,), {"strict": functools.partialmethod(m.Range.has, threshold=0)})
    return strict((1, 5), 10)


def _keyword(*parts: str) -> str:
    # A keyword built at run time, so it is not the interned parameter name.
    return "".join(parts)


CALL_MISTAKES = [
    # Range(...) goes through type.__call__ and Range.__init__.
    pytest.param(lambda m: m.Range(), id="init-missing-two"),
    pytest.param(lambda m: m.Range((1, 2)), id="init-missing-one"),
    pytest.param(lambda m: m.Range(count=3), id="init-missing-first-only"),
    pytest.param(lambda m: m.Range((1, 2), 3, 4), id="init-too-many"),
    pytest.param(lambda m: m.Range((1, 2), 3, bounds=(0, 1)), id="init-keyword-twice"),
    pytest.param(lambda m: m.Range(self=1, bounds=(1, 2), count=3), id="init-self-as-keyword"),
    pytest.param(lambda m: m.Range(bonds=(1, 2), count=3), id="init-unknown-keyword-suggested"),
    pytest.param(lambda m: m.Range((1, 2), 3, colour="red"), id="init-unknown-keyword"),
    pytest.param(lambda m: m.Range(*range(7)), id="init-seven-arguments"),
    pytest.param(lambda m: m.Range(*range(9)), id="init-nine-arguments"),
    pytest.param(lambda m: m.Range(*range(4), **dict.fromkeys("abcdef")), id="init-many-keywords"),
    pytest.param(lambda m: m.Range.__init__(), id="init-unbound-missing-three"),
    # Bound methods.
    pytest.param(lambda m: _range(m).has(), id="has-missing-value"),
    pytest.param(lambda m: _range(m).has(1, 2, 3), id="has-too-many"),
    pytest.param(lambda m: _range(m).has(1, treshold=2), id="has-unknown-keyword-suggested"),
    pytest.param(lambda m: _range(m).has(1, value=2), id="has-keyword-twice"),
    pytest.param(lambda m: _range(m).has(1, self=2), id="has-self-as-keyword"),
    pytest.param(lambda m: _range(m).has(1, 2, 3, 4, zzz=5), id="has-unknown-keyword-before-count"),
    pytest.param(lambda m: _range(m).has(1, 2, 3, 4, value=5), id="has-keyword-twice-before-count"),
    pytest.param(lambda m: _range(m).is_close_to(), id="is-close-to-missing"),
    pytest.param(lambda m: _range(m).is_close_to(_range(m), 1, 2), id="is-close-to-too-many"),
    pytest.param(lambda m: _range(m).is_close_to(another=_range(m)), id="is-close-to-unknown-keyword"),
    pytest.param(lambda m: _range(m).merge(), id="merge-missing"),
    pytest.param(lambda m: _range(m).merge(_range(m), _range(m)), id="merge-too-many"),
    pytest.param(lambda m: _range(m).merge(another_rang=_range(m)), id="merge-unknown-keyword-suggested"),
    pytest.param(lambda m: _range(m).to_json(1), id="to-json-too-many"),
    pytest.param(lambda m: _range(m).to_json(self=1), id="to-json-self-as-keyword"),
    pytest.param(lambda m: _range(m).to_json(indent=2), id="to-json-unknown-keyword"),
    pytest.param(lambda m: _range(m).has.__func__(), id="has-through-func-attribute"),
    # Unbound access through the class.
    pytest.param(lambda m: m.Range.has(), id="unbound-has-missing-two"),
    pytest.param(lambda m: m.Range.has(_range(m)), id="unbound-has-missing-value"),
    pytest.param(lambda m: m.Range.has(threshold=0), id="unbound-has-missing-by-keyword"),
    pytest.param(lambda m: m.Range.has(_range(m), 1, 2, 3), id="unbound-has-too-many"),
    pytest.param(lambda m: m.Range.merge(), id="unbound-merge-missing-two"),
    pytest.param(lambda m: m.Range.to_json(), id="unbound-to-json-missing-self"),
    # Module functions.
    pytest.param(lambda m: m.merge_ranges(), id="merge-ranges-missing"),
    pytest.param(lambda m: m.merge_ranges(buffer=0.2), id="merge-ranges-missing-with-keyword"),
    pytest.param(lambda m: m.merge_ranges([], 0.1, False, False, 5), id="merge-ranges-too-many"),
    pytest.param(lambda m: m.merge_ranges([], 0.1, buffer=0.2), id="merge-ranges-keyword-twice"),
    pytest.param(lambda m: m.merge_ranges([], discrad=True), id="merge-ranges-unknown-keyword-suggested"),
    pytest.param(lambda m: m.merge_ranges([], xyzzy=True), id="merge-ranges-unknown-keyword"),
    pytest.param(lambda m: m.merge_ranges(**{_keyword("ran", "ges"): [], "ranges_": 1}), id="runtime-built-keyword"),
    pytest.param(lambda m: m.merge_ranges(**{"bufér": 0.2}), id="non-ascii-keyword"),  # noqa: PIE804 - the mapping call path
    pytest.param(lambda m: m.echo(), id="echo-missing-three"),
    pytest.param(lambda m: m.echo("a"), id="echo-missing-two"),
    pytest.param(lambda m: m.echo(items=[]), id="echo-missing-around-keyword"),
    pytest.param(lambda m: m.echo("a", [], {}, True, None, 1), id="echo-too-many"),
    pytest.param(lambda m: m.echo("a", [], {}, flags=True), id="echo-unknown-keyword-suggested"),
    pytest.param(lambda m: m.echo("a", [], {}, text="b"), id="echo-keyword-twice"),
    pytest.param(lambda m: m.format_text("{}{}", 1), id="format-missing-last"),
    pytest.param(lambda m: m.format_text("{}{}", 1, 2, 3), id="format-too-many"),
    pytest.param(lambda m: m.replace_key_error(), id="replace-missing"),
    pytest.param(lambda m: m.replace_key_error(print, print), id="replace-too-many"),
    pytest.param(lambda m: m.lookup_global(nam="x"), id="lookup-unknown-keyword-suggested"),
    pytest.param(lambda m: m.shared_default([], []), id="shared-default-too-many"),
    # functools.partial and partialmethod.
    pytest.param(lambda m: functools.partial(m.merge_ranges, [], 0.1)(buffer=0.3), id="partial-keyword-twice"),
    pytest.param(lambda m: functools.partial(_range(m).has, 1)(1, 2), id="partial-bound-too-many"),
    pytest.param(lambda m: functools.partial(m.Range.has, _range(m))(), id="partial-unbound-missing"),
    pytest.param(lambda m: functools.partial(m.echo, text="a")("b", [], {}), id="partial-keyword-and-position"),
    pytest.param(lambda m: functools.partial(m.echo, tex="a")(), id="partial-unknown-keyword"),
    pytest.param(lambda m: _with_strict_has(m).strict(), id="partialmethod-missing"),
    pytest.param(lambda m: _with_strict_has(m).strict(1, 2), id="partialmethod-too-many"),
    # Class methods, static methods and constructors of a class with a default.
    pytest.param(lambda m: m.Counter(1, 2), id="counter-init-too-many"),
    pytest.param(lambda m: m.Counter(valeu=1), id="counter-init-unknown-keyword-suggested"),
    pytest.param(lambda m: m.Counter.from_value(), id="classmethod-missing"),
    pytest.param(lambda m: m.Counter.from_value(1, 2), id="classmethod-too-many"),
    pytest.param(lambda m: m.Counter().from_value(cls=1, value=2), id="classmethod-cls-as-keyword"),
    pytest.param(lambda m: m.Counter.twice(), id="staticmethod-missing"),
    pytest.param(lambda m: m.Counter().twice(1, 2), id="staticmethod-through-instance-too-many"),
    pytest.param(lambda m: m.Counter().call_secret(1), id="method-without-parameters-too-many"),
]


def _type_error(call: Call, namespace: types.SimpleNamespace) -> str:
    with pytest.raises(TypeError) as info:
        call(namespace)
    return str(info.value)


@pytest.mark.parametrize("call", CALL_MISTAKES)
def test_call_mistake_reads_as_for_a_python_function(call: Call) -> None:
    assert _type_error(call, NATIVE) == _type_error(call, PYTHON)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: probe.echo(), "echo() missing 3 required positional arguments: 'text', 'items', and 'options'"),
        (
            lambda: pindor.Range((1, 5), 10).has(1, 2, 3),
            "Range.has() takes from 2 to 3 positional arguments but 4 were given",
        ),
        (lambda: pindor.Range((1, 5), 10).to_json(1), "Range.to_json() takes 1 positional argument but 2 were given"),
        (
            lambda: pindor.Range((1, 5), 10).has(1, treshold=2),
            "Range.has() got an unexpected keyword argument 'treshold'. Did you mean 'threshold'?",
        ),
        (lambda: pindor.merge_ranges([], 0.1, buffer=0.2), "merge_ranges() got multiple values for argument 'buffer'"),
    ],
)
def test_mistake_messages_use_the_interpreter_wording(call: Callable[[], object], message: str) -> None:
    # The table above compares against the interpreter; pinning a few texts
    # keeps a broken reference from hiding a broken native message.
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ---- successful binding -----------------------------------------------------

TEXT, ITEMS, OPTIONS, EXTRA = "text", [1, 2], {"k": 1}, object()


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        pytest.param(lambda: probe.echo(TEXT, ITEMS, OPTIONS), (TEXT, ITEMS, OPTIONS, False, None), id="defaults"),
        pytest.param(
            lambda: probe.echo(options=OPTIONS, extra=EXTRA, items=ITEMS, text=TEXT),
            (TEXT, ITEMS, OPTIONS, False, EXTRA),
            id="keywords-in-any-order",
        ),
        pytest.param(
            lambda: probe.echo(TEXT, ITEMS, OPTIONS, True, EXTRA),
            (TEXT, ITEMS, OPTIONS, True, EXTRA),
            id="all-positional",
        ),
        pytest.param(
            lambda: probe.echo(TEXT, ITEMS, OPTIONS, extra=EXTRA),
            (TEXT, ITEMS, OPTIONS, False, EXTRA),
            id="skip-default",
        ),
        pytest.param(
            lambda: probe.echo(**{_keyword("te", "xt"): TEXT, _keyword("ite", "ms"): ITEMS, "options": OPTIONS}),
            (TEXT, ITEMS, OPTIONS, False, None),
            id="runtime-built-keywords",
        ),
        pytest.param(
            lambda: functools.partial(probe.echo, TEXT, extra=EXTRA)(ITEMS, OPTIONS, 1),
            (TEXT, ITEMS, OPTIONS, True, EXTRA),
            id="partial",
        ),
        pytest.param(
            lambda: probe.echo(*(TEXT, ITEMS), **{"options": OPTIONS, "flag": 0}),  # noqa: PIE804 - the mapping call path
            (TEXT, ITEMS, OPTIONS, False, None),
            id="star-arguments",
        ),
    ],
)
def test_arguments_land_in_their_parameters(
    call: Callable[[], tuple[object, ...]], expected: tuple[object, ...]
) -> None:
    bound = call()
    assert len(bound) == len(expected)
    for got, want in zip(bound, expected, strict=True):
        assert got is want


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda r: r.has(5), id="bound-positional"),
        pytest.param(lambda r: r.has(value=5), id="bound-keyword"),
        pytest.param(lambda r: r.has(threshold=0, value=5), id="bound-keywords-reversed"),
        pytest.param(lambda r: pindor.Range.has(r, 5, 0), id="unbound-positional"),
        pytest.param(lambda r: pindor.Range.has(self=r, value=5), id="unbound-self-keyword"),
        pytest.param(lambda r: functools.partial(pindor.Range.has, r)(5), id="partial-unbound"),
        pytest.param(lambda r: functools.partial(r.has, threshold=0)(5), id="partial-bound"),
        pytest.param(lambda r: pindor.Range.has.__get__(r, pindor.Range)(5), id="explicit-get"),
    ],
)
def test_range_has_binds_the_same_way_every_route(call: Callable[[Any], object]) -> None:
    assert call(pindor.Range((1, 5), 10)) is True


def test_defaults_fill_only_missing_parameters() -> None:
    r = pindor.Range((1, 5), 10)
    assert r.has(6) is True  # threshold defaults to 1
    assert r.has(6, 0) is False
    assert r.has(6, threshold=0) is False


# ---- bool parameters ----------------------------------------------------------


class Sized:
    def __init__(self, size: int) -> None:
        self.size = size

    def __len__(self) -> int:
        return self.size


class TruthError(Exception):
    pass


class Undecidable:
    def __bool__(self) -> bool:
        raise TruthError("no truth value")


class BadBool:
    def __bool__(self) -> int:  # type: ignore[override]
        return 1  # type: ignore[return-value]


@pytest.mark.parametrize(
    ("flag", "expected"),
    [
        (1, True),
        (0, False),
        (-0.0, False),
        (2.5, True),
        ([], False),
        ([0], True),
        ("", False),
        ("no", True),
        (None, False),
        (object(), True),
        (Sized(0), False),
        (Sized(3), True),
        (np.bool_(False), False),
        (np.int64(7), True),
        (np.array([0]), False),
        (True, True),
        (False, False),
    ],
    ids=repr,
)
def test_bool_parameter_is_reduced_to_true_or_false(flag: object, expected: bool) -> None:
    assert probe.echo("t", [], {}, flag)[3] is expected
    assert probe.echo("t", [], {}, flag=flag)[3] is expected


@pytest.mark.parametrize(
    ("flag", "error"),
    [
        pytest.param(Undecidable(), TruthError, id="bool-raises"),
        pytest.param(BadBool(), TypeError, id="bool-returns-int"),
        pytest.param(np.array([1, 2]), ValueError, id="ambiguous-array"),
    ],
)
def test_undecidable_truth_fails_the_call_as_bool_does(flag: object, error: type[Exception]) -> None:
    with pytest.raises(error) as reference:
        bool(flag)
    with pytest.raises(error) as info:
        probe.echo("t", [], {}, flag)
    assert str(info.value) == str(reference.value)


def test_truth_is_decided_before_types_are_checked() -> None:
    with pytest.raises(TruthError):
        probe.echo(None, None, None, Undecidable())
    # With a decidable flag the type check then speaks.
    with pytest.raises(TypeError, match="Argument 'text'"):
        probe.echo(None, [], {}, 1)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: probe.echo(flag=Undecidable()), id="missing"),
        pytest.param(lambda: probe.echo("t", [], {}, Undecidable(), None, 1), id="too-many"),
        pytest.param(lambda: probe.echo("t", [], {}, Undecidable(), flagg=1), id="unknown-keyword"),
    ],
)
def test_binding_mistakes_come_before_the_truth_test(call: Callable[[], object]) -> None:
    with pytest.raises(TypeError, match=r"^echo\(\)"):
        call()


# ---- exact-type parameters ------------------------------------------------------


class Text(str):
    pass


class Items(list[int]):
    pass


class Colour(enum.StrEnum):
    RED = "red"


LongName = type("L" * 250, (), {})
VALID = {"text": "t", "items": [], "options": {}}


@pytest.mark.parametrize(
    ("parameter", "value", "got", "subclass"),
    [
        ("text", None, "NoneType", False),
        ("text", b"t", "bytes", False),
        ("text", 1, "int", False),
        ("text", Text("t"), "Text", True),
        ("text", Colour.RED, "Colour", True),
        ("text", LongName(), "L" * 200, False),
        ("items", None, "NoneType", False),
        ("items", (), "tuple", False),
        ("items", np.array([1]), "numpy.ndarray", False),
        ("items", collections.UserList(), "UserList", False),
        ("items", collections.deque(), "collections.deque", False),
        ("items", Items([1]), "Items", True),
        ("options", None, "NoneType", False),
        ("options", [], "list", False),
        ("options", types.MappingProxyType({}), "mappingproxy", False),
        ("options", collections.OrderedDict(), "collections.OrderedDict", True),
        ("options", collections.defaultdict(int), "collections.defaultdict", True),
        ("options", collections.Counter(), "Counter", True),
    ],
    ids=lambda v: v if isinstance(v, str) and len(v) < 40 else None,
)
def test_checked_parameter_refuses_other_types(parameter: str, value: object, got: str, subclass: bool) -> None:
    expected = {"text": "str", "items": "list", "options": "dict"}[parameter]
    for call in (
        lambda: probe.echo(**(VALID | {parameter: value})),
        lambda: probe.echo(*(VALID | {parameter: value}).values()),
    ):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == f"Argument '{parameter}' has incorrect type (expected {expected}, got {got})"
        notes = getattr(info.value, "__notes__", [])
        if subclass:
            assert len(notes) == 1
            assert isinstance(notes[0], str)
            assert notes[0]
        else:
            assert notes == []


@pytest.mark.parametrize(
    ("kwargs", "reported"),
    [
        ({"text": None, "items": None, "options": None}, "text"),
        ({"options": None, "items": None, "text": None}, "text"),
        ({"text": "t", "items": None, "options": Text()}, "items"),
        ({"text": Text(), "items": (), "options": {}}, "text"),
    ],
)
def test_first_wrong_parameter_in_declaration_order_is_reported(kwargs: dict[str, object], reported: str) -> None:
    with pytest.raises(TypeError, match=f"^Argument '{reported}' has incorrect type"):
        probe.echo(**kwargs)


def test_unchecked_parameter_takes_anything() -> None:
    for extra in (None, 1, "frame", np.array([1]), Text("x")):
        assert probe.echo("t", [], {}, extra=extra)[4] is extra


# ---- defaults -------------------------------------------------------------------


def test_default_is_made_once_and_shared() -> None:
    first = probe.shared_default()
    assert isinstance(first, list)
    assert probe.shared_default() is first
    assert probe.shared_default.__defaults__ == (first,)
    assert probe.shared_default.__defaults__[0] is first
    first.append("kept")
    try:
        assert probe.shared_default() == ["kept"]
    finally:
        first.clear()


def test_given_argument_replaces_the_shared_default() -> None:
    mine: list[int] = []
    assert probe.shared_default(mine) is mine
    assert probe.shared_default(value=mine) is mine
    assert probe.shared_default() is not mine


# ---- leaks ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: probe.echo(), id="missing"),
        pytest.param(lambda: probe.echo("t", [], {}, True, None, 1), id="too-many"),
        pytest.param(lambda: probe.echo("t", [], {}, flgs=1), id="unknown-keyword-suggested"),
        pytest.param(lambda: probe.echo("t", [], {}, qqqqqqq=1), id="unknown-keyword"),
        pytest.param(lambda: probe.echo("t", [], {}, text="u"), id="keyword-twice"),
        pytest.param(lambda: probe.echo(None, [], {}), id="wrong-type"),
        pytest.param(lambda: probe.echo(Text("t"), [], {}), id="subclass-with-note"),
        pytest.param(lambda: pindor.Range((1, 2)), id="init-missing"),
        pytest.param(lambda: pindor.Range((1, 5), 10).has(1, 2, 3), id="bound-too-many"),
    ],
)
def test_binding_errors_do_not_leak(call: Callable[[], object]) -> None:
    assert_no_leaks(call, raises=TypeError)


def test_refused_arguments_are_released() -> None:
    text, items, options, extra = Text("t"), (), collections.OrderedDict(), object()
    assert_no_leaks(lambda: probe.echo(text, [], {}, extra=extra), raises=TypeError, watch=(text, extra))
    assert_no_leaks(lambda: probe.echo("t", items, options), raises=TypeError, watch=(items, options))
    assert_no_leaks(lambda: probe.echo("t", [], options, flag=1), raises=TypeError, watch=(options,))


def test_bool_failure_does_not_leak() -> None:
    flag = Undecidable()
    assert_no_leaks(lambda: probe.echo("t", [], {}, flag), raises=TruthError, watch=(flag,))


def test_successful_binding_does_not_leak() -> None:
    text, items, options, extra, flag = "t", [1], {"k": 2}, object(), [1]
    assert_no_leaks(
        lambda: probe.echo(text, items, options=options, flag=flag, extra=extra),
        watch=(text, items, options, extra, flag),
    )
    r, value = pindor.Range((1, 5), 10), 3.5
    assert_no_leaks(lambda: r.has(value=value, threshold=0), watch=(r, value))
    assert_no_leaks(lambda: r.has(value), watch=(r, value))
    assert_no_leaks(lambda: functools.partial(r.has, value)(), watch=(r, value))
