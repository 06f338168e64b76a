"""Argument binding of native functions.

Every native operation binds its arguments as a Python ``def`` with the same
parameters would: a call mistake raises the very ``TypeError`` text that the
interpreter gives for its own function. The runtime binds for every module, so
the table of call mistakes runs once, through the test module
``_runtime_probe``, against plain Python twins with the same parameters and
qualified names. Each public callable of the five modules then has one row:
its signature as ``inspect.signature`` shows it. The row's Python twin is made
from that text, and the usual mistakes (nothing given, one argument too many, a
misspelt keyword, a keyword given twice) must read the same through the native
callable as through its twin, on every route a caller takes to it.

On top of that the runtime reduces ``bool`` parameters to True/False and
checks ``str``/``list``/``dict`` parameters for their exact type; that is
exercised through ``_runtime_probe.echo``.
"""

from __future__ import annotations

import collections
import enum
import functools
import inspect
import types
import warnings
from collections.abc import Callable
from typing import Any

import _runtime_probe as probe
import numpy as np
import pytest

from service.core.constraints import maviel
from zemko_trelm_utils.common.security import authenticator
from zemko_trelm_utils.drift import tamsel
from zemko_trelm_utils.drift.batch.constraints import pindor
from zemko_trelm_utils.fairness.batch.utils.indirect_bias import velquor

# ---- Python twins of the probe's functions: same parameters, same qualified names ----


def echo(text: object, items: object, options: object, flag: object = False, extra: object = None) -> None: ...


def format_text(template: object, first: object, second: object) -> None: ...


def replace_key_error(action: object) -> None: ...


def lookup_global(name: object) -> None: ...


def shared_default(value: object = None) -> None: ...


async def pass_through(awaitable: object) -> None: ...


async def guarded(awaitable: object, cleanup: object) -> None: ...


async def add_async(left: object, right: object = "!") -> None: ...


class Counter:
    def __init__(self, value: object = 0) -> None: ...

    def current(self) -> None: ...

    def value(self, new: object) -> None: ...

    current = property(current, value)  # type: ignore[assignment]
    del value

    def __secret(self) -> None: ...

    def call_secret(self) -> None: ...

    @classmethod
    def from_value(cls, value: object) -> None: ...

    @staticmethod
    def twice(number: object) -> None: ...


PYTHON = types.SimpleNamespace(
    echo=echo,
    format_text=format_text,
    replace_key_error=replace_key_error,
    lookup_global=lookup_global,
    shared_default=shared_default,
    pass_through=pass_through,
    guarded=guarded,
    add_async=add_async,
    Counter=Counter,
)
NATIVE = types.SimpleNamespace(
    echo=probe.echo,
    format_text=probe.format_text,
    replace_key_error=probe.replace_key_error,
    lookup_global=probe.lookup_global,
    shared_default=probe.shared_default,
    pass_through=probe.pass_through,
    guarded=probe.guarded,
    add_async=probe.add_async,
    Counter=probe.Counter,
)


class TruthError(Exception):
    pass


class Undecidable:
    def __bool__(self) -> bool:
        raise TruthError("no truth value")


def _keyword(*parts: str) -> str:
    # A keyword built at run time, so it is not the interned parameter name.
    return "".join(parts)


def _holder(m: types.SimpleNamespace) -> Any:
    """A Python class whose methods are native functions."""
    return type("Holder", (), {"fill": m.format_text, "run": m.pass_through})()


def _strict(m: types.SimpleNamespace) -> Any:
    """A subclass of the native class with a partialmethod over one of its native methods."""
    return type("Strict", (m.Counter,), {"strict": functools.partialmethod(m.Counter.current.fset)})()


def mistake(call: Callable[[types.SimpleNamespace], object], message: str | None = None, *, id: str) -> Any:  # noqa: A002 - as pytest.param names it
    """A wrong call; `message` pins the interpreter's text where a broken twin could hide a broken native."""
    return pytest.param(call, message, id=id)


MISTAKES = [
    # Module functions.
    mistake(
        lambda m: m.echo(),
        "echo() missing 3 required positional arguments: 'text', 'items', and 'options'",
        id="missing-three",
    ),
    mistake(lambda m: m.echo("a"), id="missing-two"),
    mistake(lambda m: m.format_text("{}{}", 1), id="missing-last"),
    mistake(lambda m: m.echo(items=[]), id="missing-around-a-keyword"),
    mistake(lambda m: m.format_text(second=1), id="missing-before-a-keyword"),
    mistake(lambda m: m.echo(None), id="missing-before-type-check"),
    mistake(lambda m: m.echo(flag=Undecidable()), id="missing-before-truth-test"),
    mistake(lambda m: m.echo("a", [], {}, True, None, 1), id="too-many"),
    mistake(lambda m: m.format_text(*range(7)), id="seven-arguments"),
    mistake(lambda m: m.format_text(*range(9)), id="nine-arguments"),
    mistake(lambda m: m.format_text(*range(4), **dict.fromkeys("abcdef")), id="too-many-with-many-keywords"),
    mistake(lambda m: m.echo(None, None, None, None, None, None), id="too-many-before-type-check"),
    mistake(lambda m: m.echo("t", [], {}, Undecidable(), None, 1), id="too-many-before-truth-test"),
    mistake(lambda m: m.shared_default([], []), id="too-many-for-a-default"),
    mistake(lambda m: m.replace_key_error(print, print), id="too-many-for-one"),
    mistake(lambda m: m.echo("a", [], {}, flags=True), id="unknown-keyword-suggested"),
    mistake(lambda m: m.lookup_global(nam="x"), id="unknown-keyword-suggested-alone"),
    mistake(lambda m: m.format_text("{}", 1, 2, colour="red"), id="unknown-keyword"),
    mistake(lambda m: m.format_text(1, 2, 3, 4, zzz=5), id="unknown-keyword-before-count"),
    mistake(lambda m: m.echo(text=None, colour=1), id="unknown-keyword-before-type-check"),
    mistake(lambda m: m.echo("t", [], {}, Undecidable(), flagg=1), id="unknown-keyword-before-truth-test"),
    mistake(lambda m: m.format_text(**{_keyword("temp", "late"): "", "template_": 1}), id="runtime-built-keyword"),
    mistake(lambda m: m.format_text(**{"premiér": 0.2}), id="non-ascii-keyword"),  # noqa: PIE804 - the mapping call path
    mistake(lambda m: m.echo("a", [], {}, text="b"), id="keyword-twice"),
    mistake(lambda m: m.format_text(1, 2, 3, 4, template=5), id="keyword-twice-before-count"),
    mistake(lambda m: m.add_async(None, left="b"), id="keyword-twice-before-type-check"),
    # Construction goes through type.__call__ and the native __init__.
    mistake(lambda m: m.Counter(1, 2), id="init-too-many"),
    mistake(lambda m: m.Counter(*range(4), **dict.fromkeys("abcdef")), id="init-many-arguments"),
    mistake(lambda m: m.Counter(valeu=1), id="init-unknown-keyword-suggested"),
    mistake(lambda m: m.Counter(1, colour="red"), id="init-unknown-keyword"),
    mistake(lambda m: m.Counter(1, value=2), id="init-keyword-twice"),
    mistake(lambda m: m.Counter(self=1), id="init-self-as-keyword"),
    mistake(lambda m: m.Counter.__init__(), id="init-unbound-missing-self"),
    mistake(lambda m: m.Counter.__init__(value=1), id="init-unbound-keywords-only"),
    # Methods of a native class, bound and unbound.
    mistake(lambda m: m.Counter().call_secret(1), id="bound-too-many"),
    mistake(lambda m: m.Counter().call_secret(self=1), id="bound-self-as-keyword"),
    mistake(lambda m: m.Counter().call_secret(indent=2), id="bound-unknown-keyword"),
    mistake(lambda m: m.Counter()._Counter__secret(1), id="private-method-too-many"),
    mistake(lambda m: m.Counter().call_secret.__func__(), id="through-func-attribute"),
    mistake(lambda m: m.Counter.call_secret(), id="unbound-missing-self"),
    mistake(lambda m: m.Counter.current.fset(), id="unbound-missing-two"),
    mistake(lambda m: m.Counter.current.fset(m.Counter()), id="unbound-missing-after-self"),
    mistake(lambda m: m.Counter.current.fset(new=1), id="unbound-missing-self-by-keyword"),
    mistake(lambda m: m.Counter.current.fset(m.Counter(), 1, 2), id="unbound-too-many"),
    mistake(lambda m: types.MethodType(m.Counter.current.fset, m.Counter())(1, new=2), id="method-keyword-twice"),
    mistake(lambda m: types.MethodType(m.Counter.current.fset, m.Counter())(neww=1), id="method-suggested"),
    # Class methods and static methods.
    mistake(lambda m: m.Counter.from_value(), id="classmethod-missing"),
    mistake(lambda m: m.Counter.from_value(1, 2), id="classmethod-too-many"),
    mistake(lambda m: m.Counter.from_value(valeu=1), id="classmethod-unknown-keyword-suggested"),
    mistake(lambda m: m.Counter.from_value(1, value=2), id="classmethod-keyword-twice"),
    mistake(lambda m: m.Counter().from_value(cls=1, value=2), id="classmethod-cls-as-keyword"),
    mistake(lambda m: m.Counter.twice(), id="staticmethod-missing"),
    mistake(lambda m: m.Counter().twice(), id="staticmethod-through-instance-missing"),
    mistake(lambda m: m.Counter().twice(1, 2), id="staticmethod-through-instance-too-many"),
    # Native functions as methods of a Python class.
    mistake(lambda m: _holder(m).fill(), id="function-as-method-missing"),
    mistake(lambda m: _holder(m).fill(1, 2, 3), id="function-as-method-too-many"),
    mistake(lambda m: _holder(m).run(1), id="coroutine-function-as-method-too-many"),
    # functools.partial and partialmethod.
    mistake(lambda m: functools.partial(m.format_text, "{}", 1)(first=2), id="partial-keyword-twice"),
    mistake(lambda m: functools.partial(m.Counter().call_secret, 1)(), id="partial-bound-too-many"),
    mistake(lambda m: functools.partial(m.Counter.current.fset, m.Counter())(), id="partial-unbound-missing"),
    mistake(lambda m: functools.partial(m.echo, text="a")("b", [], {}), id="partial-keyword-and-position"),
    mistake(lambda m: functools.partial(m.echo, tex="a")(), id="partial-unknown-keyword"),
    mistake(lambda m: _strict(m).strict(), id="partialmethod-missing"),
    mistake(lambda m: _strict(m).strict(1, 2), id="partialmethod-too-many"),
    # Coroutine functions: the call itself raises, and no coroutine is made.
    mistake(lambda m: m.add_async(), "add_async() missing 1 required positional argument: 'left'", id="async-missing"),
    mistake(
        lambda m: m.add_async("a", "b", "c"),
        "add_async() takes from 1 to 2 positional arguments but 3 were given",
        id="async-too-many",
    ),
    mistake(
        lambda m: m.add_async("a", nope=1),
        "add_async() got an unexpected keyword argument 'nope'",
        id="async-unknown-keyword",
    ),
    mistake(
        lambda m: m.add_async("a", left="b"),
        "add_async() got multiple values for argument 'left'",
        id="async-keyword-twice",
    ),
    mistake(
        lambda m: m.guarded(1), "guarded() missing 1 required positional argument: 'cleanup'", id="async-missing-second"
    ),
    mistake(
        lambda m: m.pass_through(awaitable=1, other=2),
        "pass_through() got an unexpected keyword argument 'other'",
        id="async-unknown-keyword-among-keywords",
    ),
]


def _type_error(call: Callable[[], object]) -> str:
    """The text of the TypeError that `call` raises; nothing else may happen, no warning either."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError) as info:
            call()
    assert [str(w.message) for w in caught] == []  # e.g. no coroutine made and dropped unawaited
    return str(info.value)


@pytest.mark.parametrize(("call", "message"), MISTAKES)
def test_call_mistake_reads_as_for_a_python_function(
    call: Callable[[types.SimpleNamespace], object], message: str | None
) -> None:
    native = _type_error(lambda: call(NATIVE))
    assert native == _type_error(lambda: call(PYTHON))
    if message is not None:
        assert native == message


# ---- every public callable of the five modules --------------------------------


def _resolve(module: types.ModuleType, path: str) -> Any:
    target: Any = module
    for part in path.split("."):
        target = getattr(target, part)
    return target


def _qualname(path: str) -> str:
    """The qualified name a class body gives the callable at `path` (private names unmangled)."""
    parts = [part for part in path.split(".") if part not in ("fget", "fset")]
    if len(parts) > 1 and parts[-1].startswith(f"_{parts[0]}__"):
        parts[-1] = parts[-1][len(parts[0]) + 1 :]
    return ".".join(parts)


def _with_first(name: str, text: str) -> str:
    """A signature text with a parameter put in front: the one a method binds."""
    return f"({name})" if text == "()" else f"({name}, {text[1:]}"


def _twin_function(qualname: str, text: str, coroutine: bool) -> Any:
    name = qualname.rpartition(".")[2]
    namespace: dict[str, Any] = {}
    # Compiled on its own, so that this file's annotations future does not quote the annotations again.
    source = f"{'async ' if coroutine else ''}def {name}{text}: pass"
    exec(compile(source, f"<twin of {qualname}>", "exec", dont_inherit=True), namespace)
    function = namespace[name]
    function.__qualname__ = qualname
    return function


def _routes(module: types.ModuleType, path: str, text: str) -> list[tuple[str, Any, Any]]:
    """(route, native callable, its Python twin) for each way a caller reaches the callable.

    "call" is the callable as `path` reaches it (a class, a function, a class method bound
    to its class, a method through its class); "bound" is a method through an instance.
    """
    target = _resolve(module, path)
    qualname = _qualname(path)
    if isinstance(target, type):
        init = _twin_function(f"{qualname}.__init__", _with_first("self", text), False)
        return [("call", target, type(qualname, (), {"__init__": init}))]
    function = inspect.unwrap(target)  # the memoised key fetchers: the native function inside
    coroutine = inspect.iscoroutinefunction(function)
    if inspect.ismethod(function):  # a class method
        first = next(iter(inspect.signature(function.__func__).parameters))
        twin = _twin_function(qualname, _with_first(first, text), coroutine)
        return [("call", function, types.MethodType(twin, function.__self__))]
    twin = _twin_function(qualname, text, coroutine)
    routes = [("call", function, twin)]
    owner_path, _, attribute = path.rpartition(".")
    owner = _resolve(module, owner_path) if owner_path else None
    if isinstance(owner, type) and not isinstance(vars(owner)[attribute], staticmethod):
        instance = owner.__new__(owner)  # binding needs no state
        routes.append(("bound", getattr(instance, attribute), types.MethodType(twin, object())))
    return routes


def _mistakes(twin: Any) -> dict[str, tuple[tuple[object, ...], dict[str, object]]]:
    """The usual call mistakes, made from the parameters a caller of `twin` sees."""
    parameters = inspect.signature(twin).parameters
    names = list(parameters)
    made: dict[str, tuple[tuple[object, ...], dict[str, object]]] = {}
    if any(p.default is inspect.Parameter.empty for p in parameters.values()):
        made["missing"] = ((), {})
    made["too_many"] = ((None,) * (len(names) + 1), {})
    # The last parameter's name with its second letter dropped: "treshold" for "threshold".
    misspelt = names[-1][0] + names[-1][2:] if names else "extra"
    made["unknown"] = ((), {misspelt: None})
    if names:
        made["twice"] = ((None,), {names[0]: None})
    return made


def _typed_defaults(function: Any) -> list[tuple[type, str]] | None:
    defaults = function.__defaults__
    return None if defaults is None else [(type(d), repr(d)) for d in defaults]


def sig(module: types.ModuleType, path: str, text: str, **pinned: str) -> Any:
    """One public callable: its signature text, and the texts of some of its mistakes by route and kind."""
    return pytest.param(module, path, text, pinned, id=f"{module.__name__.rpartition('.')[2]}.{path}")


DATA_FRAME = "'pd.DataFrame'"
ARCHIVE = "'drift_detection_model.tar.gz'"
SESSION = "client_session: 'ClientSession | None' = None"
TOKEN_VALIDATOR = f"(access_token, iam_public_keys_url, verify_exp: 'bool' = True, {SESSION})"

SIGNATURES = [
    # service.core.constraints.maviel
    sig(
        maviel,
        "DataConstraint",
        "(name: 'ConstraintName' = None, kind: 'ConstraintKind' = None)",
        call_too_many="DataConstraint.__init__() takes from 1 to 3 positional arguments but 4 were given",
    ),
    sig(maviel, "DataConstraint.learn_constraints", "(self)"),
    sig(maviel, "DataConstraint.to_json", "(self)"),
    sig(
        maviel,
        "DataConstraint._DataConstraint__preprocess",
        f"(self, payload: {DATA_FRAME})",
        bound_missing="DataConstraint.__preprocess() missing 1 required positional argument: 'payload'",
    ),
    sig(maviel, "DataConstraint._check_violations", f"(self, payload: {DATA_FRAME}, result_df: {DATA_FRAME})"),
    sig(maviel, "DataConstraint.check_violations", f"(self, payload: {DATA_FRAME}, result_df: {DATA_FRAME})"),
    sig(maviel, "DataConstraint.from_json", "(self, json_obj)"),
    sig(maviel, "DataConstraint.get_violation_info", "(self, code: 'str', parameters: 'list')"),
    # zemko_trelm_utils.drift.batch.constraints.pindor
    sig(pindor, "Range", "(bounds, count)"),
    sig(
        pindor,
        "Range.has",
        "(self, value, threshold=1)",
        bound_too_many="Range.has() takes from 2 to 3 positional arguments but 4 were given",
        bound_unknown="Range.has() got an unexpected keyword argument 'treshold'. Did you mean 'threshold'?",
    ),
    sig(pindor, "Range.is_close_to", "(self, another_range, threshold=1)"),
    sig(pindor, "Range.merge", "(self, another_range)"),
    sig(
        pindor,
        "Range.to_json",
        "(self)",
        bound_too_many="Range.to_json() takes 1 positional argument but 2 were given",
    ),
    sig(pindor, "Range.__str__", "(self)"),
    sig(pindor, "Range.__repr__", "(self)"),
    sig(
        pindor,
        "merge_ranges",
        "(ranges, buffer=0.1, discard=False, is_integer=False)",
        call_twice="merge_ranges() got multiple values for argument 'ranges'",
    ),
    # zemko_trelm_utils.drift.tamsel
    sig(
        tamsel,
        "DriftTrainer",
        "(training_dataframe, drift_detection_input)",
        call_missing=(
            "DriftTrainer.__init__() missing 2 required positional arguments: 'training_dataframe' and "
            "'drift_detection_input'"
        ),
    ),
    sig(tamsel, "DriftTrainer._validate_drift_input", "(self, training_data_frame, drift_detection_input)"),
    sig(
        tamsel,
        "DriftTrainer.generate_drift_detection_model",
        "(self, score, optimise=True, callback=None, progress_bar=True, batch_size=5000, check_for_ddm_quality=True,"
        " ddm_quality_check_threshold=0.3)",
    ),
    sig(
        tamsel,
        "DriftTrainer.learn_constraints",
        "(self, progress_bar=True, two_column_learner_limit=200, categorical_unique_threshold=0.8, debug=False,"
        " user_overrides=[])",
    ),
    sig(tamsel, "DriftTrainer.create_archive", f"(self, path_prefix='.', file_name={ARCHIVE})"),
    sig(
        tamsel,
        "DriftTrainer.run",
        f"(self, persist_archive: 'bool' = False, path_prefix: 'str' = '.', file_name: 'str' = {ARCHIVE},"
        " callback=None, debug: 'bool' = False, progress_bar: 'bool' = True)",
        call_too_many="DriftTrainer.run() takes from 1 to 7 positional arguments but 8 were given",
        bound_too_many="DriftTrainer.run() takes from 1 to 7 positional arguments but 8 were given",
    ),
    sig(tamsel, "DriftTrainer.get_archive", "(self)"),
    sig(
        tamsel,
        "DriftTrainer.create_model_tar",
        f"(drift_detection_model, constraints=None, path_prefix='.', file_name={ARCHIVE})",
        call_missing="DriftTrainer.create_model_tar() missing 1 required positional argument: 'drift_detection_model'",
    ),
    # zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor
    sig(
        velquor,
        "CorrelationUtils.build_correlation_identification_model",
        "(data, features: 'list', categorical_features: 'list', label_column: 'str')",
    ),
    sig(
        velquor,
        "CorrelationUtils.get_aggregate_coefficients",
        "(coefficient_matrix: 'np.ndarray')",
        call_missing=(
            "CorrelationUtils.get_aggregate_coefficients() missing 1 required positional argument: 'coefficient_matrix'"
        ),
    ),
    sig(
        velquor,
        "CorrelationUtils.find_correlated_attributes",
        "(training_data, model_details: 'dict', protected_attribute: 'str')",
    ),
    sig(
        velquor,
        "MappingUtils.find_correlated_maj_min",
        "(training_data, protected_attribute_details: 'dict', correlated_attributes: 'list')",
    ),
    sig(
        velquor,
        "MappingUtils.find_maj_min_mapping",
        "(data, protected_attribute: 'str', maj_min: 'list', correlated_attributes: 'list',"
        " categorical_columns: 'list')",
    ),
    sig(velquor, "MappingUtils.get_mapping_for_categorical_corr_attr", "(spark_df, correlated_attribute: 'str')"),
    sig(velquor, "MappingUtils.get_mapping_for_numerical_corr_attr", "(spark_df, correlated_attribute: 'str')"),
    sig(velquor, "MappingUtils.get_formatted_correlation_values", "(correlation_info: 'dict')"),
    # zemko_trelm_utils.common.security.authenticator
    sig(
        authenticator,
        "Authenticator",
        f"(bearer_token, verify_exp: 'bool' = True, {SESSION})",
        call_missing="Authenticator.__init__() missing 1 required positional argument: 'bearer_token'",
    ),
    sig(authenticator, "Authenticator.access_token.fget", "(self)"),
    sig(authenticator, "Authenticator.access_token.fset", "(self, bearer_token)"),
    sig(authenticator, "Authenticator.iam_public_keys_url.fget", "(self)"),
    sig(authenticator, "Authenticator.iam_public_keys_url.fset", "(self, iam_public_keys_url)"),
    sig(authenticator, "Authenticator._get_authenticator", "(self)"),
    sig(authenticator, "Authenticator.authenticate", "(self)"),
    sig(
        authenticator,
        "Authenticator.authenticate_async",
        "(self)",
        bound_too_many="Authenticator.authenticate_async() takes 1 positional argument but 2 were given",
    ),
    sig(authenticator, "CloudTokenAuthenticator", TOKEN_VALIDATOR),
    sig(authenticator, "CloudTokenAuthenticator._jwt_decode", "(self, pubkey)"),
    sig(authenticator, "CloudTokenAuthenticator.validate", "(self)"),
    sig(authenticator, "CloudTokenAuthenticator.validate_async", "(self)"),
    sig(authenticator, "ZPXTokenAuthenticator", TOKEN_VALIDATOR),
    sig(authenticator, "ZPXTokenAuthenticator._validate_service_credentials", "(self, service_creds: 'str')"),
    sig(authenticator, "ZPXTokenAuthenticator._validate_jwt_token", "(self, pubkey: 'str')"),
    sig(authenticator, "ZPXTokenAuthenticator.validate", "(self)"),
    sig(authenticator, "ZPXTokenAuthenticator.validate_async", "(self)"),
    sig(authenticator, "_parse_kid_from_access_token", "(access_token: 'str')"),
    sig(authenticator, "_parse_cloud_pubkey", "(fetched_resp, kid)"),
    sig(authenticator, "get_cloud_pubkey", "(access_token, iam_public_keys_url)"),
    sig(
        authenticator,
        "get_cloud_pubkey_async",
        f"(access_token: 'str', iam_public_keys_url: 'str', {SESSION})",
        call_missing=(
            "get_cloud_pubkey_async() missing 2 required positional arguments: 'access_token' and 'iam_public_keys_url'"
        ),
    ),
    sig(authenticator, "get_zpx_pubkey", "(iam_public_keys_url)"),
    sig(authenticator, "get_zpx_pubkey_async", f"(iam_public_keys_url: 'str', {SESSION})"),
]


@pytest.mark.parametrize(("module", "path", "text", "pinned"), SIGNATURES)
def test_public_callable_binds_as_its_python_twin(
    module: types.ModuleType, path: str, text: str, pinned: dict[str, str]
) -> None:
    target = _resolve(module, path)
    assert str(inspect.signature(target)) == text
    qualname = _qualname(path)
    function = target.__init__ if isinstance(target, type) else inspect.unwrap(target)
    function = getattr(function, "__func__", function)
    if isinstance(target, type):
        assert (target.__qualname__, target.__module__) == (qualname, module.__name__)
        qualname = f"{qualname}.__init__"
    assert (function.__name__, function.__qualname__, function.__module__) == (
        qualname.rpartition(".")[2],
        qualname,
        module.__name__,
    )

    seen = set()
    for route, native, twin in _routes(module, path, text):
        assert str(inspect.signature(native)) == str(inspect.signature(twin)), route
        twin_function = twin.__init__ if isinstance(twin, type) else getattr(twin, "__func__", twin)
        assert _typed_defaults(function) == _typed_defaults(twin_function), route
        for kind, (args, kwargs) in _mistakes(twin).items():
            message = _type_error(functools.partial(native, *args, **kwargs))
            assert message == _type_error(functools.partial(twin, *args, **kwargs)), (route, kind)
            if f"{route}_{kind}" in pinned:
                assert message == pinned[f"{route}_{kind}"]
                seen.add(f"{route}_{kind}")
    assert seen == set(pinned)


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


SETTER = probe.Counter.current.fset


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda c: SETTER(c, 5), id="unbound-positional"),
        pytest.param(lambda c: SETTER(new=5, self=c), id="unbound-keywords-reversed"),
        pytest.param(lambda c: types.MethodType(SETTER, c)(5), id="bound-positional"),
        pytest.param(lambda c: types.MethodType(SETTER, c)(new=5), id="bound-keyword"),
        pytest.param(lambda c: functools.partial(SETTER, c)(5), id="partial-unbound"),
        pytest.param(lambda c: functools.partial(types.MethodType(SETTER, c), new=5)(), id="partial-bound"),
        pytest.param(lambda c: SETTER.__get__(c, probe.Counter)(5), id="explicit-get"),
        pytest.param(lambda c: setattr(c, "current", 5), id="property"),
    ],
)
def test_method_binds_the_same_way_every_route(call: Callable[[Any], object]) -> None:
    counter = probe.Counter(1)
    assert call(counter) is None
    assert counter.current == 5


# ---- bool parameters ----------------------------------------------------------


class Sized:
    def __init__(self, size: int) -> None:
        self.size = size

    def __len__(self) -> int:
        return self.size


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
