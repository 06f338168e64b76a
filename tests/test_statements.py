"""`with`, `async with` and `try/finally` as the runtime writes them, against the interpreter's own.

Each probe function has a Python twin below with the same body. Every row runs
both twins the same way and expects the same record: what the manager, the
body and the cleanup saw (the exception being handled included) and how the
statement ended (result, or exception with its context chain).
"""

from __future__ import annotations

import functools
import gc
import sys
import types
import weakref
from collections.abc import Awaitable, Callable, Generator
from typing import Any

import _runtime_probe as probe
import pytest

from leakcheck import assert_no_leaks

# ---- the twins ----------------------------------------------------------------------


def with_manager(manager: Any, body: Callable[[Any], Any]) -> Any:
    with manager as value:
        return body(value)


def finally_plain(body: Callable[[], Any], cleanup: Callable[[], object]) -> Any:
    try:
        return body()
    finally:
        cleanup()


async def async_with_manager(manager: Any, body: Callable[[Any], Awaitable[Any]]) -> Any:
    async with manager as value:
        return await body(value)


async def async_with_made(make: Callable[[], Any], body: Callable[[Any], Awaitable[Any]]) -> Any:
    async with make() as value:
        return await body(value)


async def hold(make: Callable[[], Any], awaitable: Awaitable[Any]) -> Any:
    held = make()
    await awaitable
    return held


PYTHON = types.SimpleNamespace(
    name="python",
    with_manager=with_manager,
    finally_plain=finally_plain,
    async_with_manager=async_with_manager,
    async_with_made=async_with_made,
    hold=hold,
)
NATIVE = types.SimpleNamespace(
    name="native",
    with_manager=probe.with_manager,
    finally_plain=probe.finally_plain,
    async_with_manager=probe.async_with_manager,
    async_with_made=probe.async_with_made,
    hold=probe.hold,
)
TWINS = [pytest.param(PYTHON, id="python"), pytest.param(NATIVE, id="native")]

# Rows (by test id) where the native twin differs and cannot do otherwise.
KNOWN_DIFFERENCES = {
    "closed-in-the-body-native": "GeneratorExit raised in a native body has no traceback: it has no Python frame",
}


def table(cases: dict[str, tuple[Any, ...]]) -> list[Any]:
    """Each row once per twin, the twin first; a row listed in KNOWN_DIFFERENCES is expected to fail."""
    rows = []
    for twin in (PYTHON, NATIVE):
        for name, values in cases.items():
            row_id = f"{name}-{twin.name}"
            reason = KNOWN_DIFFERENCES.get(row_id)
            marks = [pytest.mark.xfail(strict=True, reason=f"native differs: {reason}")] if reason else []
            rows.append(pytest.param(twin, *values, id=row_id, marks=marks))
    return rows


# ---- what the statements meet ---------------------------------------------------------


def seen(value: object) -> object:
    """A value as the record shows it: exceptions and classes by name, the rest as is."""
    if isinstance(value, BaseException):
        return repr(value)
    if isinstance(value, type):
        return value.__name__
    return value


def handled() -> object:
    return seen(sys.exception())


def ended(action: Callable[[], object]) -> tuple[object, ...]:
    """("ok", result), or the exception's type name, text and context chain."""
    try:
        return "ok", action()
    except BaseException as exc:  # noqa: BLE001 - the error is the outcome
        chain = []
        context = exc.__context__
        while context is not None and len(chain) < 5:
            chain.append(repr(context))
            context = context.__context__
        return type(exc).__name__, str(exc), chain


class Truth:
    """An exit result whose truth is `value`, or whose truth test raises `error`."""

    def __init__(self, log: list[object], *, value: bool = True, error: BaseException | None = None) -> None:
        self.log, self.value, self.error = log, value, error

    def __bool__(self) -> bool:
        self.log.append(("truth", handled()))
        if self.error is not None:
            raise self.error
        return self.value


class Manager:
    """A context manager recording its calls; its exit returns `result` or raises `exit_error`."""

    def __init__(
        self,
        log: list[object],
        *,
        result: object = None,
        exit_error: BaseException | None = None,
        enter_error: BaseException | None = None,
    ) -> None:
        self.log, self.result, self.exit_error, self.enter_error = log, result, exit_error, enter_error

    def __enter__(self) -> str:
        self.log.append(("enter", handled()))
        if self.enter_error is not None:
            raise self.enter_error
        return "value"

    def __exit__(self, kind: object, error: object, traceback: object) -> object:
        self.log.append(("exit", seen(kind), seen(error), type(traceback).__name__, handled()))
        if self.exit_error is not None:
            raise self.exit_error
        return self.result


def body_returning(log: list[object], result: object = "result") -> Callable[[object], object]:
    def body(value: object) -> object:
        log.append(("body", value, handled()))
        return result

    return body


def body_raising(log: list[object], error: BaseException) -> Callable[[object], object]:
    def body(value: object) -> object:
        log.append(("body", value, handled()))
        raise error

    return body


ENTER = ("enter", None)
BODY = ("body", "value", None)
NORMAL_EXIT = ("exit", None, None, "NoneType", None)
KEY = "KeyError('k')"
EXIT_AFTER_KEY = ("exit", "KeyError", KEY, "traceback", KEY)


def key_error() -> KeyError:
    return KeyError("k")


# ---- with ------------------------------------------------------------------------------

# id: (manager options, body raises (a factory) or None, the record, how it ended)
WITH_CASES = {
    "ends-normally": ({}, None, [ENTER, BODY, NORMAL_EXIT], ("ok", "result")),
    "body-raises": ({}, key_error, [ENTER, BODY, EXIT_AFTER_KEY], ("KeyError", "'k'", [])),
    "exit-suppresses": ({"result": True}, key_error, [ENTER, BODY, EXIT_AFTER_KEY], ("ok", None)),
    "exit-suppresses-with-a-truthy-object": (
        {"result": [0]},
        key_error,
        [ENTER, BODY, EXIT_AFTER_KEY],
        ("ok", None),
    ),
    "exit-returns-a-falsy-object": ({"result": ""}, key_error, [ENTER, BODY, EXIT_AFTER_KEY], ("KeyError", "'k'", [])),
    "exit-raises-after-the-body-raised": (
        {"exit_error": ValueError("v")},
        key_error,
        [ENTER, BODY, EXIT_AFTER_KEY],
        ("ValueError", "v", [KEY]),
    ),
    "exit-raises-after-a-normal-body": (
        {"exit_error": ValueError("v")},
        None,
        [ENTER, BODY, NORMAL_EXIT],
        ("ValueError", "v", []),
    ),
    "enter-raises": ({"enter_error": OSError("e")}, None, [ENTER], ("OSError", "e", [])),
    "base-exception-in-the-body": (
        {},
        KeyboardInterrupt,
        [ENTER, BODY, ("exit", "KeyboardInterrupt", "KeyboardInterrupt()", "traceback", "KeyboardInterrupt()")],
        ("KeyboardInterrupt", "", []),
    ),
    "exit-suppresses-a-base-exception": (
        {"result": True},
        GeneratorExit,
        [ENTER, BODY, ("exit", "GeneratorExit", "GeneratorExit()", "traceback", "GeneratorExit()")],
        ("ok", None),
    ),
}


@pytest.mark.parametrize("impl", TWINS)
@pytest.mark.parametrize(("options", "error", "expected_log", "expected_end"), WITH_CASES.values(), ids=WITH_CASES)
def test_with(
    impl: Any,
    options: dict[str, Any],
    error: Callable[[], BaseException] | None,
    expected_log: list[object],
    expected_end: tuple[object, ...],
) -> None:
    log: list[object] = []
    body = body_raising(log, error()) if error else body_returning(log)
    assert ended(lambda: impl.with_manager(Manager(log, **options), body)) == expected_end
    assert log == expected_log


# id: (the exit's result, the body raises, the record after the body, how it ended)
TRUTH_CASES = {
    "suppressing-truth-taken-while-handling": (
        lambda log: Truth(log),
        True,
        [EXIT_AFTER_KEY, ("truth", KEY)],
        ("ok", None),
    ),
    "failing-truth-test-is-chained": (
        lambda log: Truth(log, error=IndexError("t")),
        True,
        [EXIT_AFTER_KEY, ("truth", KEY)],
        ("IndexError", "t", [KEY]),
    ),
    "result-of-a-normal-exit-is-not-tested": (
        lambda log: Truth(log, error=IndexError("t")),
        False,
        [NORMAL_EXIT],
        ("ok", "result"),
    ),
}


@pytest.mark.parametrize("impl", TWINS)
@pytest.mark.parametrize(
    ("make_result", "raises", "expected_log", "expected_end"), TRUTH_CASES.values(), ids=TRUTH_CASES
)
def test_truth_of_the_exit_result(
    impl: Any,
    make_result: Callable[[list[object]], object],
    raises: bool,
    expected_log: list[object],
    expected_end: tuple[object, ...],
) -> None:
    log: list[object] = []
    manager = Manager(log, result=make_result(log))
    body = body_raising(log, KeyError("k")) if raises else body_returning(log)
    assert ended(lambda: impl.with_manager(manager, body)) == expected_end
    assert log[2:] == expected_log


@pytest.mark.parametrize("impl", TWINS)
def test_statement_inside_a_handler_leaves_the_handled_exception(impl: Any) -> None:
    log: list[object] = []
    try:
        raise LookupError("outer")
    except LookupError:
        assert ended(lambda: impl.with_manager(Manager(log, result=True), body_raising(log, KeyError("k")))) == (
            "ok",
            None,
        )
        after = handled()
    outer = "LookupError('outer')"
    assert log == [("enter", outer), ("body", "value", outer), EXIT_AFTER_KEY]
    assert after == outer


# ---- how the manager's methods are found ----------------------------------------------------


class Plain:
    pass


class EnterOnly:
    def __enter__(self) -> None:
        pass


class ExitOnly:
    def __exit__(self, *args: object) -> None:
        pass


class OnTheInstance:
    """Both methods as instance attributes only: the statement looks on the type."""

    def __init__(self) -> None:
        self.__enter__ = lambda: None
        self.__exit__ = lambda *args: None


class ExitNone:
    def __enter__(self) -> str:
        return "value"

    __exit__ = None


class EnterProperty:
    @property
    def __enter__(self) -> Any:
        raise AttributeError("from the property")

    def __exit__(self, *args: object) -> None:
        pass


class ReplacesItsExit:
    """__enter__ replaces __exit__ on the class: the exit found before entering is the one called."""

    log: list[object]

    def __enter__(self) -> str:
        type(self).__exit__ = ReplacesItsExit.replaced  # type: ignore[method-assign]
        return "value"

    def original(self, *args: object) -> None:
        self.log.append("original exit")

    def replaced(self, *args: object) -> None:
        self.log.append("replaced exit")


class Unbound:
    """An exit that does not bind: a static method, and a callable without __get__."""

    log: list[object]

    def __enter__(self) -> str:
        return "value"

    @staticmethod
    def __exit__(*args: object) -> None:
        Unbound.log.append(("static exit", len(args)))


class CallableExit:
    """An exit that is an instance with __call__, which has no __get__ and so does not bind."""

    log: list[object]

    class Exit:
        def __call__(self, *args: object) -> None:
            CallableExit.log.append(("callable exit", len(args)))

    def __enter__(self) -> str:
        return "value"

    __exit__ = Exit()


def made(cls: type, log: list[object]) -> object:
    if cls is ReplacesItsExit:
        ReplacesItsExit.__exit__ = ReplacesItsExit.original  # type: ignore[attr-defined]
        ReplacesItsExit.log = log
    if cls in (Unbound, CallableExit):
        cls.log = log  # type: ignore[attr-defined]
    return cls()


PROTOCOL = "object does not support the context manager protocol"

# id: (the manager's class, the record, how it ended)
LOOKUP_CASES = {
    "no-methods": (Plain, [], ("TypeError", f"'Plain' {PROTOCOL}", [])),
    "enter-only": (EnterOnly, [], ("TypeError", f"'EnterOnly' {PROTOCOL} (missed __exit__ method)", [])),
    "exit-only": (ExitOnly, [], ("TypeError", f"'ExitOnly' {PROTOCOL}", [])),
    "instance-attributes-are-not-looked-at": (OnTheInstance, [], ("TypeError", f"'OnTheInstance' {PROTOCOL}", [])),
    "exit-is-none": (ExitNone, [BODY], ("TypeError", "'NoneType' object is not callable", [])),
    "enter-property-raises": (EnterProperty, [], ("AttributeError", "from the property", [])),
    "exit-found-before-entering": (ReplacesItsExit, [BODY, "original exit"], ("ok", "result")),
    "static-exit": (Unbound, [BODY, ("static exit", 3)], ("ok", "result")),
    "exit-without-get": (CallableExit, [BODY, ("callable exit", 3)], ("ok", "result")),
}


@pytest.mark.parametrize("impl", TWINS)
@pytest.mark.parametrize(("cls", "expected_log", "expected_end"), LOOKUP_CASES.values(), ids=LOOKUP_CASES)
def test_methods_are_looked_up_on_the_type(
    impl: Any, cls: type, expected_log: list[object], expected_end: tuple[object, ...]
) -> None:
    log: list[object] = []
    assert ended(lambda: impl.with_manager(made(cls, log), body_returning(log))) == expected_end
    assert log == expected_log


# ---- try/finally ----------------------------------------------------------------------------


def cleanup_recording(log: list[object], error: BaseException | None = None) -> Callable[[], None]:
    def cleanup() -> None:
        log.append(("cleanup", handled()))
        if error is not None:
            raise error

    return cleanup


# id: (the body raises, the cleanup raises, the record, how it ended)
FINALLY_CASES = {
    "body-returns": (None, None, [("body", None), ("cleanup", None)], ("ok", "result")),
    "body-raises": (KeyError("k"), None, [("body", None), ("cleanup", KEY)], ("KeyError", "'k'", [])),
    "cleanup-raises-after-the-body-raised": (
        KeyError("k"),
        ValueError("v"),
        [("body", None), ("cleanup", KEY)],
        ("ValueError", "v", [KEY]),
    ),
    "cleanup-raises-after-the-body-returned": (
        None,
        ValueError("v"),
        [("body", None), ("cleanup", None)],
        ("ValueError", "v", []),
    ),
}


@pytest.mark.parametrize("impl", TWINS)
@pytest.mark.parametrize(
    ("body_error", "cleanup_error", "expected_log", "expected_end"), FINALLY_CASES.values(), ids=FINALLY_CASES
)
def test_finally(
    impl: Any,
    body_error: BaseException | None,
    cleanup_error: BaseException | None,
    expected_log: list[object],
    expected_end: tuple[object, ...],
) -> None:
    log: list[object] = []

    def body() -> object:
        log.append(("body", handled()))
        if body_error is not None:
            raise body_error
        return "result"

    assert ended(lambda: impl.finally_plain(body, cleanup_recording(log, cleanup_error))) == expected_end
    assert log == expected_log


@pytest.mark.parametrize("impl", TWINS)
def test_finally_of_a_normal_body_inside_a_handler_sees_the_outer_exception(impl: Any) -> None:
    log: list[object] = []
    try:
        raise LookupError("outer")
    except LookupError:
        impl.finally_plain(lambda: None, cleanup_recording(log))
    assert log == [("cleanup", "LookupError('outer')")]


# ---- async with -----------------------------------------------------------------------------


@types.coroutine
def suspend(value: object) -> Generator[object, object, object]:
    """Suspends once with `value`; gives what is sent back."""
    return (yield value)


class AsyncManager:
    """An asynchronous context manager recording its calls; entry and exit suspend once each."""

    def __init__(
        self,
        log: list[object],
        *,
        result: object = None,
        exit_error: BaseException | None = None,
        enter_result: Callable[[], object] | None = None,
        exit_result: Callable[[], object] | None = None,
    ) -> None:
        self.log, self.result, self.exit_error = log, result, exit_error
        self.enter_result, self.exit_result = enter_result, exit_result

    def __aenter__(self) -> object:
        self.log.append(("enter", handled()))
        if self.enter_result is not None:
            return self.enter_result()
        return self._enter()

    async def _enter(self) -> str:
        await suspend("entering")
        return "value"

    def __aexit__(self, kind: object, error: object, traceback: object) -> object:
        self.log.append(("exit", seen(kind), seen(error), type(traceback).__name__, handled()))
        if self.exit_result is not None:
            return self.exit_result()
        return self._exit()

    async def _exit(self) -> object:
        await suspend("exiting")
        self.log.append(("exit resumed", handled()))
        if self.exit_error is not None:
            raise self.exit_error
        return self.result


async def at_once() -> None:
    """An awaitable exit result that finishes without suspending."""


def async_body(log: list[object], error: BaseException | None = None) -> Callable[[object], Awaitable[object]]:
    async def body(value: object) -> object:
        log.append(("body", value, handled()))
        await suspend("in the body")
        if error is not None:
            raise error
        return "result"

    return body


def finish(coro: Any, **how: Any) -> tuple[object, ...]:
    """The yields and end of `coro`, the exception, when it raised, described by `ended`."""
    yielded: list[object] = []
    value = None
    for _ in range(10):
        if yielded[-1:] == ["in the body"] and how.get("close"):
            return *yielded, ended(coro.close)
        thrown = how.get("throw") if yielded[-1:] == ["in the body"] else None
        try:
            yielded.append(coro.throw(thrown) if thrown is not None else coro.send(value))
        except StopIteration as stop:
            return *yielded, ("ok", stop.value)
        except BaseException as exc:  # noqa: BLE001 - the error is the outcome
            return *yielded, ended(functools.partial(reraise, exc))
    raise AssertionError(f"{coro!r} did not end")


def reraise(exc: BaseException) -> None:
    raise exc


A_ENTER = ("enter", None)
A_BODY = ("body", "value", None)
A_NORMAL_EXIT = ("exit", None, None, "NoneType", None)
A_RESUMED_NORMALLY = ("exit resumed", None)
A_EXIT_AFTER_KEY = ("exit", "KeyError", KEY, "traceback", KEY)
A_RESUMED_AFTER_KEY = ("exit resumed", KEY)
ALL_STEPS = ("entering", "in the body", "exiting")
AWAIT_TEXT = "'async with' received an object from {} that does not implement __await__: int"

# id: (manager options, the body raises, what happens at the suspension in the body, the record, yields and end)
ASYNC_WITH_CASES = {
    "ends-normally": (
        {},
        None,
        {},
        [A_ENTER, A_BODY, A_NORMAL_EXIT, A_RESUMED_NORMALLY],
        (*ALL_STEPS, ("ok", "result")),
    ),
    "body-raises": (
        {},
        KeyError("k"),
        {},
        [A_ENTER, A_BODY, A_EXIT_AFTER_KEY, A_RESUMED_AFTER_KEY],
        (*ALL_STEPS, ("KeyError", "'k'", [])),
    ),
    "exit-suppresses": (
        {"result": 1},
        KeyError("k"),
        {},
        [A_ENTER, A_BODY, A_EXIT_AFTER_KEY, A_RESUMED_AFTER_KEY],
        (*ALL_STEPS, ("ok", None)),
    ),
    "exit-raises-after-the-body-raised": (
        {"exit_error": ValueError("v")},
        KeyError("k"),
        {},
        [A_ENTER, A_BODY, A_EXIT_AFTER_KEY, A_RESUMED_AFTER_KEY],
        (*ALL_STEPS, ("ValueError", "v", [KEY])),
    ),
    "thrown-into-the-body": (
        {},
        None,
        {"throw": KeyError("k")},
        [A_ENTER, A_BODY, A_EXIT_AFTER_KEY, A_RESUMED_AFTER_KEY],
        (*ALL_STEPS, ("KeyError", "'k'", [])),
    ),
    "thrown-into-the-body-and-suppressed": (
        {"result": True},
        None,
        {"throw": KeyError("k")},
        [A_ENTER, A_BODY, A_EXIT_AFTER_KEY, A_RESUMED_AFTER_KEY],
        (*ALL_STEPS, ("ok", None)),
    ),
    "closed-in-the-body": (
        {"exit_result": at_once},
        None,
        {"close": True},
        [A_ENTER, A_BODY, ("exit", "GeneratorExit", "GeneratorExit()", "traceback", "GeneratorExit()")],
        ("entering", "in the body", ("ok", None)),
    ),
    "enter-result-is-not-awaitable": (
        {"enter_result": lambda: 1},
        None,
        {},
        [A_ENTER],
        (("TypeError", AWAIT_TEXT.format("__aenter__"), []),),
    ),
    "exit-result-is-not-awaitable": (
        {"exit_result": lambda: 2},
        None,
        {},
        [A_ENTER, A_BODY, A_NORMAL_EXIT],
        ("entering", "in the body", ("TypeError", AWAIT_TEXT.format("__aexit__"), [])),
    ),
    "exit-result-is-not-awaitable-after-the-body-raised": (
        {"exit_result": lambda: 2},
        KeyError("k"),
        {},
        [A_ENTER, A_BODY, A_EXIT_AFTER_KEY],
        ("entering", "in the body", ("TypeError", AWAIT_TEXT.format("__aexit__"), [KEY])),
    ),
}


@pytest.mark.parametrize(("impl", "options", "error", "how", "expected_log", "expected_run"), table(ASYNC_WITH_CASES))
def test_async_with(
    impl: Any,
    options: dict[str, Any],
    error: BaseException | None,
    how: dict[str, Any],
    expected_log: list[object],
    expected_run: tuple[object, ...],
) -> None:
    log: list[object] = []
    coro = impl.async_with_manager(AsyncManager(log, **options), async_body(log, error))
    assert finish(coro, **how) == expected_run
    assert log == expected_log


class AsyncPlain:
    pass


class AsyncEnterOnly:
    async def __aenter__(self) -> None:
        pass


class AsyncExitFoundBeforeEntering:
    log: list[object]

    async def __aenter__(self) -> str:
        type(self).__aexit__ = AsyncExitFoundBeforeEntering.replaced  # type: ignore[method-assign]
        return "value"

    async def original(self, *args: object) -> None:
        self.log.append("original exit")

    async def replaced(self, *args: object) -> None:
        self.log.append("replaced exit")


def made_async(cls: type, log: list[object]) -> object:
    if cls is AsyncExitFoundBeforeEntering:
        cls.__aexit__ = cls.original  # type: ignore[attr-defined]
        cls.log = log  # type: ignore[attr-defined]
    return cls()


ASYNC_PROTOCOL = "object does not support the asynchronous context manager protocol"

ASYNC_LOOKUP_CASES = {
    "no-methods": (AsyncPlain, [], (("TypeError", f"'AsyncPlain' {ASYNC_PROTOCOL}", []),)),
    "enter-only": (
        AsyncEnterOnly,
        [],
        (("TypeError", f"'AsyncEnterOnly' {ASYNC_PROTOCOL} (missed __aexit__ method)", []),),
    ),
    "exit-found-before-entering": (
        AsyncExitFoundBeforeEntering,
        [A_BODY, "original exit"],
        ("in the body", ("ok", "result")),
    ),
}


@pytest.mark.parametrize("impl", TWINS)
@pytest.mark.parametrize(("cls", "expected_log", "expected_run"), ASYNC_LOOKUP_CASES.values(), ids=ASYNC_LOOKUP_CASES)
def test_async_methods_are_looked_up_on_the_type(
    impl: Any, cls: type, expected_log: list[object], expected_run: tuple[object, ...]
) -> None:
    log: list[object] = []
    assert finish(impl.async_with_manager(made_async(cls, log), async_body(log))) == expected_run
    assert log == expected_log


# ---- reference cycles through what a suspended statement holds ------------------------------------


class Box:
    """An object that can be made to hold the coroutine that holds it."""

    coro: Any = None


class CycleManager(AsyncManager, Box):
    """A manager whose exit finishes at once, so that closing the coroutine ends it."""

    def __init__(self) -> None:
        super().__init__([], exit_result=at_once)


def cycle_through_held(impl: Any, made: list[Any]) -> Any:
    coro = impl.hold(lambda: made.append(Box()) or made[-1], suspend("waiting"))
    coro.send(None)
    return coro


def cycle_through_manager(impl: Any, made: list[Any]) -> Any:
    coro = impl.async_with_made(lambda: made.append(CycleManager()) or made[-1], async_body([]))
    coro.send(None)  # entering
    coro.send(None)  # in the body
    return coro


def cycle_through_pending_exception(impl: Any, made: list[Any]) -> Any:
    made.append(KeyError("k"))
    coro = impl.async_with_made(lambda: AsyncManager([]), async_body([], made[-1]))
    coro.send(None)  # entering
    coro.send(None)  # in the body
    coro.send(None)  # the body raises; the exit suspends
    return coro


@pytest.mark.parametrize("impl", TWINS)
@pytest.mark.parametrize(
    "make_cycle",
    [
        pytest.param(cycle_through_held, id="a-local-kept-across-the-await"),
        pytest.param(cycle_through_manager, id="the-manager-of-a-suspended-async-with"),
        pytest.param(cycle_through_pending_exception, id="the-exception-an-exit-handles"),
    ],
)
def test_cycles_through_what_a_suspended_body_holds_are_collected(
    impl: Any, make_cycle: Callable[[Any, list[Any]], Any]
) -> None:
    made: list[Any] = []
    coro = make_cycle(impl, made)
    made[-1].coro = coro  # the cycle: the coroutine holds it, it holds the coroutine
    watched = weakref.ref(coro)
    del coro
    made.clear()
    gc.collect()
    assert watched() is None


# ---- leaks ------------------------------------------------------------------------------------


# Exceptions are made afresh for every call: one raised again and again grows its traceback.


def with_steps(options: Callable[[], dict[str, Any]], error: type[BaseException] | None) -> Callable[[], object]:
    log: list[object] = []

    def run() -> object:
        log.clear()
        body = body_raising(log, error("k")) if error else body_returning(log)
        return probe.with_manager(Manager(log, **options()), body)

    return run


def async_with_steps(
    options: Callable[[], dict[str, Any]], error: type[BaseException] | None, how: Callable[[], dict[str, Any]]
) -> Callable[[], object]:
    log: list[object] = []

    def run() -> object:
        log.clear()
        body = async_body(log, error("k") if error else None)
        return finish(probe.async_with_manager(AsyncManager(log, **options()), body), **how())

    return run


def nothing() -> dict[str, Any]:
    return {}


@pytest.mark.parametrize(
    ("operation", "raises"),
    [
        pytest.param(with_steps(nothing, None), None, id="with"),
        pytest.param(with_steps(nothing, KeyError), KeyError, id="with-body-raises"),
        pytest.param(with_steps(lambda: {"result": True}, KeyError), None, id="with-suppressed"),
        pytest.param(with_steps(lambda: {"exit_error": ValueError()}, KeyError), ValueError, id="with-exit-raises"),
        pytest.param(with_steps(lambda: {"enter_error": OSError()}, None), OSError, id="with-enter-raises"),
        pytest.param(lambda: probe.with_manager(Plain(), print), TypeError, id="with-no-protocol"),
        pytest.param(lambda: probe.finally_plain(lambda: 1, lambda: None), None, id="finally"),
        pytest.param(lambda: probe.finally_plain(key_error_raised, lambda: None), KeyError, id="finally-body-raises"),
        pytest.param(async_with_steps(nothing, None, nothing), None, id="async-with"),
        pytest.param(async_with_steps(nothing, KeyError, nothing), None, id="async-with-body-raises"),
        pytest.param(async_with_steps(lambda: {"result": True}, KeyError, nothing), None, id="async-with-suppressed"),
        pytest.param(async_with_steps(nothing, None, lambda: {"throw": KeyError()}), None, id="async-with-thrown-into"),
        pytest.param(
            async_with_steps(lambda: {"exit_result": at_once}, None, lambda: {"close": True}),
            None,
            id="async-with-closed",
        ),
        pytest.param(
            async_with_steps(lambda: {"enter_result": lambda: 1}, None, nothing),
            None,
            id="async-with-enter-not-awaitable",
        ),
        pytest.param(lambda: finish(probe.hold(Box, suspend("waiting"))), None, id="hold"),
        pytest.param(lambda: probe.hold(Box, suspend("waiting")).send(None), None, id="hold-dropped-suspended"),
    ],
)
def test_statements_do_not_leak(operation: Callable[[], object], raises: type[BaseException] | None) -> None:
    assert_no_leaks(operation, raises=raises, iterations=1000, warmup=100)


def key_error_raised() -> None:
    raise KeyError("k")
