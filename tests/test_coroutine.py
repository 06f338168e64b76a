"""Native coroutine functions as Python code sees them.

Each coroutine function of the probe module has a Python twin below with the
same body. Every scenario drives both twins the same way and expects the same
observable outcome: results, values yielded to the caller, exceptions with
their messages and chaining, warnings, and what the cleanup saw. Where the
native twin is known to differ, the test id is listed in KNOWN_DIFFERENCES
and expected to fail.
"""

from __future__ import annotations

import asyncio
import collections.abc
import functools
import gc
import inspect
import sys
import types
import warnings
import weakref
from collections.abc import Awaitable, Callable, Generator, Iterator
from typing import Any

import _runtime_probe as probe
import pytest
from async_lru import alru_cache

from leakcheck import assert_no_leaks

# ---- the twins ----------------------------------------------------------------------


async def pass_through(awaitable: Any) -> Any:
    return await awaitable


async def guarded(awaitable: Any, cleanup: Callable[[], Any]) -> Any:
    try:
        return await awaitable
    except Exception:  # noqa: BLE001 - replacing whatever the awaitable raised is the point
        raise ValueError("replaced")  # noqa: B904 - the implicit context is the point
    finally:
        await cleanup()


async def add_async(left: str, right: object = "!") -> Any:
    return left + right


PYTHON = types.SimpleNamespace(name="python", pass_through=pass_through, guarded=guarded, add_async=add_async)
NATIVE = types.SimpleNamespace(
    name="native", pass_through=probe.pass_through, guarded=probe.guarded, add_async=probe.add_async
)

# Cases (by test id) where the native twin differs and cannot do otherwise: a
# native body has no Python frame, and the interpreter's own await checks only
# its own coroutines for being awaited already.
KNOWN_DIFFERENCES = {
    "native-throw-lookup-moved-off": "a native coroutine never calls the throw() of an iterator it no longer awaits",
    "native-state-created": "cr_frame is None (no Python frame), so inspect.getcoroutinestate() says CORO_CLOSED",
    "python-awaits-native": "the interpreter's await does not ask a native coroutine whether it is awaited already",
}


def case(*values: Any, id: str) -> Any:  # noqa: A002 - as pytest.param names it
    """A table row; one listed in KNOWN_DIFFERENCES is expected to fail."""
    reason = KNOWN_DIFFERENCES.get(id)
    marks = [pytest.mark.xfail(strict=True, reason=f"native differs: {reason}")] if reason else []
    return pytest.param(*values, id=id, marks=marks)


def for_both(*cases: Any) -> list[Any]:
    """Each case once per twin, with the twin as the first value."""
    return [case(impl, *c.values, id=f"{impl.name}-{c.id}") for impl in (PYTHON, NATIVE) for c in cases]


def both(case_id: str) -> list[Any]:
    """The two twins, for a test of the single scenario `case_id`."""
    return for_both(pytest.param(id=case_id))


# ---- awaitables and drivers -----------------------------------------------------------


def steps(*values: object) -> Generator[object, object, list[object]]:
    """Yields each value in turn; returns what was sent back for each."""
    received = []
    for value in values:
        received.append((yield value))
    return received


@types.coroutine
def suspend(*values: object) -> Generator[object, object, list[object]]:
    """`steps` as a generator-based coroutine."""
    return (yield from steps(*values))


@types.coroutine
def catching(*, again: bool = False) -> Generator[object, object, str]:
    """Suspends once; an exception thrown in is caught and described in the
    result, after one more suspension when `again`."""
    try:
        yield "waiting"
    except BaseException as exc:  # noqa: BLE001 - reporting what arrived is the point
        if again:
            yield "again"
        return f"caught {exc!r}"
    return "not thrown"


@types.coroutine
def watched(events: list[str], *, close_error: BaseException | None = None) -> Generator[object, object]:
    """Suspends once; records being closed (and then fails with `close_error`)."""
    try:
        yield "waiting"
    except GeneratorExit:
        events.append("awaited closed")
        if close_error is not None:
            raise close_error from None
        raise


def stop_inside() -> Generator[object, object]:
    yield from ()
    raise StopIteration("inner")


async def failing(error: BaseException) -> None:
    raise error


def fail(error: BaseException) -> Any:
    raise error


class AwaitWith:
    """An awaitable whose __await__ returns `make()`."""

    def __init__(self, make: Callable[[], Any]) -> None:
        self._make = make

    def __await__(self) -> Any:
        return self._make()


class StopsWith:
    """An iterator that stops at once with `value`, as an awaited iterator returns."""

    def __init__(self, value: object) -> None:
        self.value = value

    def __iter__(self) -> StopsWith:
        return self

    def __next__(self) -> object:
        raise StopIteration(self.value)


class RecordingIterator:
    """An awaited iterator that yields forever and records what throw() receives."""

    def __init__(self) -> None:
        self.thrown: list[tuple[object, ...]] = []

    def __iter__(self) -> RecordingIterator:
        return self

    def __next__(self) -> str:
        return "tick"

    def send(self, value: object) -> str:
        return "tick"

    def throw(self, *args: Any) -> str:
        self.thrown.append(args)
        return "tick"


def recording_cleanup(
    events: list[str],
    *,
    suspend_with: Callable[[], Awaitable[object]] | None = None,
    error: BaseException | None = None,
) -> Callable[[], Awaitable[None]]:
    """A cleanup coroutine function recording its run; it awaits `suspend_with()`
    when given, then raises `error` when given."""

    async def cleanup() -> None:
        events.append("cleanup")
        if suspend_with is not None:
            await suspend_with()
        events.append("cleaned")
        if error is not None:
            raise error

    return cleanup


def drive(coro: Any, *replies: object) -> Any:
    """Runs a coroutine to its end by hand, as an event loop would: send(None),
    then each reply (None once they run out). Returns its result; errors propagate."""
    pending = iter(replies)
    value = None
    try:
        while True:
            coro.send(value)
            value = next(pending, None)
    except StopIteration as stop:
        return stop.value


def outcome(action: Callable[[], object]) -> tuple[str, object]:
    """("ok", value) for a return, ("stop", value) for StopIteration, else (error type, message)."""
    try:
        return "ok", action()
    except StopIteration as stop:
        return "stop", stop.value
    except BaseException as exc:  # noqa: BLE001 - the error is the outcome
        return type(exc).__name__, str(exc)


def run_by_hand(coro: Any, replies: list[object]) -> tuple[list[object], tuple[str, object]]:
    """Like `drive`, but gives the values yielded and how the coroutine ended."""
    yielded: list[object] = []
    pending = iter(replies)
    value = None
    for _ in range(20):
        result = outcome(lambda: coro.send(value))  # noqa: B023 - called at once
        if result[0] != "ok":
            return yielded, result
        yielded.append(result[1])
        value = next(pending, None)
    raise AssertionError(f"{coro!r} did not end")


def raised_by(action: Callable[[], object]) -> BaseException:
    try:
        action()
    except BaseException as exc:  # noqa: BLE001 - the error is the outcome
        return exc
    raise AssertionError(f"{action!r} did not raise")


def context_chain(exc: BaseException | None) -> list[str]:
    """The exception and its __context__ chain as reprs, cut after five (a cycle)."""
    chain = []
    while exc is not None and len(chain) < 5:
        chain.append(repr(exc))
        exc = exc.__context__
    return chain


def completed(coro: Any) -> Any:
    drive(coro)
    return coro


def closed(coro: Any) -> Any:
    coro.close()
    return coro


@pytest.fixture(scope="module")
def loop() -> Iterator[asyncio.AbstractEventLoop]:
    """One event loop for the module, reused as a long-running service reuses its loop."""
    event_loop = asyncio.new_event_loop()
    yield event_loop
    event_loop.close()


# ---- recognition and introspection ---------------------------------------------------


@pytest.mark.parametrize("impl", both("recognised"))
def test_functions_and_coroutines_are_recognised(impl: Any) -> None:
    for func in (impl.pass_through, impl.guarded, impl.add_async):
        assert inspect.iscoroutinefunction(func)
        assert not inspect.isgeneratorfunction(func)
    coro = impl.add_async("a")
    try:
        assert isinstance(coro, collections.abc.Coroutine)
        assert isinstance(coro, collections.abc.Awaitable)
        assert not isinstance(coro, collections.abc.Iterator)
        assert asyncio.iscoroutine(coro)
        assert inspect.isawaitable(coro)
        assert type(coro).__name__ == "coroutine"
        assert (coro.__name__, coro.__qualname__) == ("add_async", "add_async")
        assert repr(coro) == f"<coroutine object add_async at {id(coro):#x}>"
        assert weakref.ref(coro)() is coro
        assert outcome(lambda: iter(coro)) == ("TypeError", "'coroutine' object is not iterable")
    finally:
        coro.close()


@pytest.mark.parametrize("impl", both("renamed"))
def test_coroutine_takes_the_names_its_function_has_at_the_call(impl: Any, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(impl.add_async, "__name__", "renamed")
    monkeypatch.setattr(impl.add_async, "__qualname__", "Holder.renamed")
    coro = impl.add_async("a")
    monkeypatch.undo()
    assert (coro.__name__, coro.__qualname__) == ("renamed", "Holder.renamed")
    assert repr(coro).startswith("<coroutine object Holder.renamed at ")
    with pytest.warns(RuntimeWarning, match=r"^coroutine 'Holder\.renamed' was never awaited$"):
        del coro
        gc.collect()


@pytest.mark.parametrize("impl", both("names-writable"))
def test_coroutine_names_are_writable(impl: Any) -> None:
    coro = closed(impl.add_async("a"))
    coro.__name__ = "other"
    coro.__qualname__ = "Holder.other"
    assert (coro.__name__, coro.__qualname__) == ("other", "Holder.other")


def state_of(coro: Any) -> tuple[bool, bool, str]:
    return coro.cr_running, coro.cr_suspended, inspect.getcoroutinestate(coro)


@pytest.mark.parametrize(
    ("impl", "advance", "expected"),
    for_both(
        pytest.param(lambda coro: None, (False, False, "CORO_CREATED"), id="state-created"),
        pytest.param(lambda coro: coro.send(None), (False, True, "CORO_SUSPENDED"), id="state-suspended"),
        pytest.param(drive, (False, False, "CORO_CLOSED"), id="state-completed"),
        pytest.param(lambda coro: coro.close(), (False, False, "CORO_CLOSED"), id="state-closed-fresh"),
        pytest.param(
            lambda coro: (coro.send(None), coro.close()), (False, False, "CORO_CLOSED"), id="state-closed-suspended"
        ),
    ),
)
def test_state(impl: Any, advance: Callable[[Any], object], expected: tuple[bool, bool, str]) -> None:
    coro = impl.pass_through(suspend("a"))
    advance(coro)
    state = state_of(coro)
    coro.close()
    assert state == expected


@pytest.mark.parametrize(
    ("impl", "resumes"),
    for_both(
        pytest.param(0, id="running-first-step"),
        pytest.param(1, id="running-when-resumed"),
    ),
)
def test_state_while_running(impl: Any, resumes: int) -> None:
    seen = []

    @types.coroutine
    def observe() -> Generator[object, object]:
        for _ in range(resumes):
            yield "suspended"
        seen.append((state_of(coro), coro.cr_await))
        yield "suspended"

    coro = impl.pass_through(observe())
    drive(coro)
    assert seen == [((True, False, "CORO_RUNNING"), None)]


def awaiting_itself(awaitable: Any) -> tuple[Any, Any]:
    return awaitable, awaitable


def awaiting_an_iterator() -> tuple[Any, Any]:
    iterator = iter(["a"])
    return AwaitWith(lambda: iterator), iterator


@pytest.mark.parametrize(
    ("impl", "make"),
    for_both(
        pytest.param(lambda: awaiting_itself(suspend("a")), id="cr-await-generator-coroutine"),
        pytest.param(lambda: awaiting_itself(PYTHON.pass_through(suspend("a"))), id="cr-await-python-coroutine"),
        pytest.param(awaiting_an_iterator, id="cr-await-iterator"),
    ),
)
def test_cr_await_is_the_iterator_the_coroutine_is_suspended_on(impl: Any, make: Callable[[], tuple[Any, Any]]) -> None:
    awaitable, iterator = make()
    coro = impl.pass_through(awaitable)
    assert coro.cr_await is None
    coro.send(None)
    assert coro.cr_await is iterator
    drive(coro)
    assert coro.cr_await is None


@pytest.mark.parametrize("impl", both("cr-await-future"))
def test_cr_await_of_a_future_is_its_await_iterator(impl: Any, loop: asyncio.AbstractEventLoop) -> None:
    future = loop.create_future()
    coro = impl.pass_through(future)
    assert coro.send(None) is future
    assert type(coro.cr_await) is type(future.__await__())
    coro.close()


@pytest.mark.parametrize("impl", both("origin-tracking"))
def test_origin_is_recorded_while_tracking_is_on(impl: Any) -> None:
    untracked = closed(impl.add_async("a"))
    depth = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(1)
    try:
        tracked = closed(impl.add_async("a"))
    finally:
        sys.set_coroutine_origin_tracking_depth(depth)
    assert untracked.cr_origin is None
    assert tracked.cr_origin is not None
    assert [(file, name) for file, _, name in tracked.cr_origin] == [
        (__file__, "test_origin_is_recorded_while_tracking_is_on")
    ]


# ---- binding at the call -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("impl", "args", "kwargs", "expected"),
    for_both(
        pytest.param(("a",), {}, "a!", id="default"),
        pytest.param(("a", "b"), {}, "ab", id="positional"),
        pytest.param((), {"right": "?", "left": "a"}, "a?", id="keywords"),
        pytest.param(("a",), {"right": "?"}, "a?", id="mixed"),
    ),
)
def test_arguments_bind_as_for_async_def(
    impl: Any, args: tuple[object, ...], kwargs: dict[str, object], expected: str
) -> None:
    assert drive(impl.add_async(*args, **kwargs)) == expected


class Text(str):
    pass


@pytest.mark.parametrize(("left", "got"), [(1, "int"), (None, "NoneType"), (Text("a"), "Text")])
def test_argument_type_is_checked_by_the_call(left: object, got: str) -> None:
    gc.collect()  # nothing left over from earlier tests warns in here
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError) as info:
            probe.add_async(left)
        gc.collect()
    assert str(info.value) == f"Argument 'left' has incorrect type (expected str, got {got})"
    assert caught == []


# ---- awaiting ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("impl", "make_awaited", "replies", "expected"),
    for_both(
        pytest.param(lambda: suspend("a", "b"), [1, 2], (["a", "b"], ("stop", [1, 2])), id="generator-coroutine"),
        pytest.param(lambda: PYTHON.pass_through(suspend("a")), [1], (["a"], ("stop", [1])), id="python-coroutine"),
        pytest.param(lambda: NATIVE.pass_through(suspend("a")), [1], (["a"], ("stop", [1])), id="native-coroutine"),
        pytest.param(lambda: PYTHON.add_async("p"), [], ([], ("stop", "p!")), id="python-coroutine-at-once"),
        pytest.param(lambda: NATIVE.add_async("n"), [], ([], ("stop", "n!")), id="native-coroutine-at-once"),
        pytest.param(lambda: AwaitWith(lambda: steps("a")), [1], (["a"], ("stop", [1])), id="await-generator"),
        pytest.param(lambda: AwaitWith(lambda: iter([1, 2])), [], ([1, 2], ("stop", None)), id="await-iterator"),
        pytest.param(lambda: AwaitWith(lambda: StopsWith(7)), [], ([], ("stop", 7)), id="iterator-stops-with-value"),
        pytest.param(
            lambda: AwaitWith(lambda: iter([1, 2])),
            ["x"],
            ([1], ("AttributeError", "'list_iterator' object has no attribute 'send'")),
            id="iterator-without-send-sent-a-value",
        ),
        pytest.param(lambda: 1, [], ([], ("TypeError", "object int can't be used in 'await' expression")), id="int"),
        pytest.param(
            lambda: None, [], ([], ("TypeError", "object NoneType can't be used in 'await' expression")), id="none"
        ),
        pytest.param(
            lambda: AwaitWith(lambda: [1]),
            [],
            ([], ("TypeError", "__await__() returned non-iterator of type 'list'")),
            id="await-returns-list",
        ),
        pytest.param(
            lambda: AwaitWith(lambda: closed(PYTHON.add_async("x"))),
            [],
            ([], ("TypeError", "__await__() returned a coroutine")),
            id="await-returns-python-coroutine",
        ),
        pytest.param(
            lambda: AwaitWith(lambda: suspend("a")),
            [],
            ([], ("TypeError", "__await__() returned a coroutine")),
            id="await-returns-generator-coroutine",
        ),
        pytest.param(
            lambda: AwaitWith(lambda: closed(NATIVE.add_async("x"))),
            [],
            ([], ("TypeError", "__await__() returned non-iterator of type 'coroutine'")),
            id="await-returns-native-coroutine",
        ),
        pytest.param(lambda: AwaitWith(lambda: fail(KeyError("k"))), [], ([], ("KeyError", "'k'")), id="await-raises"),
        pytest.param(
            lambda: AwaitWith(lambda: fail(StopIteration("s"))),
            [],
            ([], ("RuntimeError", "coroutine raised StopIteration")),
            id="await-raises-stop-iteration",
        ),
        pytest.param(
            lambda: AwaitWith(stop_inside),
            [],
            ([], ("RuntimeError", "generator raised StopIteration")),
            id="generator-raises-stop-iteration",
        ),
        pytest.param(
            lambda: failing(StopAsyncIteration("s")),
            [],
            ([], ("StopAsyncIteration", "s")),
            id="awaited-raises-stop-async-iteration",
        ),
        pytest.param(
            lambda: completed(PYTHON.add_async("x")),
            [],
            ([], ("RuntimeError", "cannot reuse already awaited coroutine")),
            id="completed-python-coroutine",
        ),
        pytest.param(
            lambda: completed(NATIVE.add_async("x")),
            [],
            ([], ("RuntimeError", "cannot reuse already awaited coroutine")),
            id="completed-native-coroutine",
        ),
        pytest.param(
            lambda: closed(NATIVE.add_async("x")),
            [],
            ([], ("RuntimeError", "cannot reuse already awaited coroutine")),
            id="closed-native-coroutine",
        ),
    ),
)
def test_await(
    impl: Any,
    make_awaited: Callable[[], object],
    replies: list[object],
    expected: tuple[list[object], tuple[str, object]],
) -> None:
    assert run_by_hand(impl.pass_through(make_awaited()), replies) == expected


@pytest.mark.parametrize(
    ("awaiter", "awaited"),
    [
        case(PYTHON, PYTHON, id="python-awaits-python"),
        case(NATIVE, NATIVE, id="native-awaits-native"),
        case(NATIVE, PYTHON, id="native-awaits-python"),
        case(PYTHON, NATIVE, id="python-awaits-native"),
    ],
)
def test_awaiting_a_coroutine_suspended_elsewhere_is_refused(awaiter: Any, awaited: Any) -> None:
    inner = awaited.pass_through(suspend("a", "b"))
    assert inner.send(None) == "a"
    outer = awaiter.pass_through(inner)
    assert outcome(lambda: outer.send(None)) == ("RuntimeError", "coroutine is being awaited already")
    assert outcome(lambda: inner.send(1)) == ("ok", "b")  # not resumed by the refused await
    inner.close()


@pytest.mark.parametrize("impl", both("awaits-itself"))
def test_awaiting_itself_finds_it_executing(impl: Any) -> None:
    holder: list[Any] = []

    async def await_first() -> Any:
        return await holder[0]

    coro = impl.pass_through(await_first())
    holder.append(coro)
    assert outcome(lambda: coro.send(None)) == ("ValueError", "coroutine already executing")


# ---- the protocol by hand -------------------------------------------------------------------


def apply(target: Any, step: tuple[Any, ...]) -> tuple[str, object]:
    method, *args = step
    if method == "next":
        return outcome(lambda: next(target))
    return outcome(lambda: getattr(target, method)(*args))


def cleanup_suspending(events: list[str]) -> Callable[[], Awaitable[None]]:
    return recording_cleanup(events, suspend_with=lambda: suspend("cleaning"))


REUSED = ("RuntimeError", "cannot reuse already awaited coroutine")


def run_script(
    impl: Any, make: Callable[[Any, list[str]], Any], script: list[tuple[Any, ...]]
) -> tuple[list[tuple[str, object]], list[str]]:
    """Makes the target with `make(impl, events)` and applies each step of the
    script to it; gives each step's outcome and the events recorded."""
    events: list[str] = []
    target = make(impl, events)
    outcomes = [apply(target, step) for step in script]
    recorded = list(events)
    target.close()
    return outcomes, recorded


@pytest.mark.parametrize(
    ("impl", "make", "script", "expected", "expected_events"),
    for_both(
        pytest.param(
            lambda f, ev: f.pass_through(suspend("a", "b")),
            [("send", None), ("send", 1), ("send", 2), ("send", None)],
            [("ok", "a"), ("ok", "b"), ("stop", [1, 2]), REUSED],
            [],
            id="values-pass-through",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(suspend("a")),
            [("send", 1), ("send", None)],
            [("TypeError", "can't send non-None value to a just-started coroutine"), ("ok", "a")],
            [],
            id="send-value-to-fresh",
        ),
    ),
)
def test_send(
    impl: Any,
    make: Callable[[Any, list[str]], Any],
    script: list[tuple[Any, ...]],
    expected: list[tuple[str, object]],
    expected_events: list[str],
) -> None:
    """Values sent in reach the awaited iterator; what it yields comes out."""
    assert run_script(impl, make, script) == (expected, expected_events)


@pytest.mark.parametrize(
    ("impl", "make", "script", "expected", "expected_events"),
    for_both(
        pytest.param(
            lambda f, ev: f.pass_through(catching()),
            [("send", None), ("throw", KeyError("k"))],
            [("ok", "waiting"), ("stop", "caught KeyError('k')")],
            [],
            id="throw-caught-by-awaited",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(catching(again=True)),
            [("send", None), ("throw", KeyError), ("send", None)],
            [("ok", "waiting"), ("ok", "again"), ("stop", "caught KeyError()")],
            [],
            id="throw-class-awaited-suspends-again",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(suspend("a")),
            [("send", None), ("throw", KeyError("k"))],
            [("ok", "a"), ("KeyError", "'k'")],
            [],
            id="throw-uncaught",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(AwaitWith(lambda: iter([1, 2]))),
            [("send", None), ("throw", KeyError("k"))],
            [("ok", 1), ("KeyError", "'k'")],
            [],
            id="throw-into-iterator-without-throw",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(AwaitWith(lambda: iter([1, 2]))),
            [("send", None), ("throw", StopIteration("s"))],
            [("ok", 1), ("stop", "s")],
            [],
            id="throw-stop-iteration-ends-the-await",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(NATIVE.pass_through(catching())),
            [("send", None), ("throw", KeyError)],
            [("ok", "waiting"), ("stop", "caught KeyError()")],
            [],
            id="throw-through-a-native-coroutine",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(PYTHON.pass_through(catching())),
            [("send", None), ("throw", KeyError)],
            [("ok", "waiting"), ("stop", "caught KeyError()")],
            [],
            id="throw-through-a-python-coroutine",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(watched(ev)),
            [("send", None), ("throw", GeneratorExit())],
            [("ok", "waiting"), ("GeneratorExit", "")],
            ["awaited closed"],
            id="throw-generator-exit-closes-the-awaited",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(suspend("a")),
            [("throw", KeyError("k")), ("send", None)],
            [("KeyError", "'k'"), REUSED],
            [],
            id="throw-into-fresh",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(suspend()),
            [("send", None), ("throw", KeyError("k"))],
            [("stop", []), REUSED],
            [],
            id="throw-into-completed",
        ),
    ),
)
def test_throw(
    impl: Any,
    make: Callable[[Any, list[str]], Any],
    script: list[tuple[Any, ...]],
    expected: list[tuple[str, object]],
    expected_events: list[str],
) -> None:
    """An exception thrown in goes to the awaited iterator first, then to the body."""
    assert run_script(impl, make, script) == (expected, expected_events)


@pytest.mark.parametrize(
    ("impl", "make", "script", "expected", "expected_events"),
    for_both(
        pytest.param(
            lambda f, ev: f.pass_through(watched(ev)),
            [("close",), ("send", None)],
            [("ok", None), REUSED],
            [],
            id="close-fresh",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(watched(ev)),
            [("send", None), ("close",), ("send", None)],
            [("ok", "waiting"), ("ok", None), REUSED],
            ["awaited closed"],
            id="close-suspended",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(suspend()),
            [("send", None), ("close",), ("close",)],
            [("stop", []), ("ok", None), ("ok", None)],
            [],
            id="close-completed",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(watched(ev, close_error=KeyError("c"))),
            [("send", None), ("close",)],
            [("ok", "waiting"), ("KeyError", "'c'")],
            ["awaited closed"],
            id="close-awaited-fails-to-close",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(catching()),
            [("send", None), ("close",)],
            [("ok", "waiting"), ("ok", None)],
            [],
            id="close-awaited-returns-when-closed",
        ),
    ),
)
def test_close(
    impl: Any,
    make: Callable[[Any, list[str]], Any],
    script: list[tuple[Any, ...]],
    expected: list[tuple[str, object]],
    expected_events: list[str],
) -> None:
    """close() closes the awaited iterator, then raises GeneratorExit in the body."""
    assert run_script(impl, make, script) == (expected, expected_events)


@pytest.mark.parametrize(
    ("impl", "make", "script", "expected", "expected_events"),
    for_both(
        pytest.param(
            lambda f, ev: f.guarded(suspend("a"), recording_cleanup(ev)),
            [("send", None), ("close",)],
            [("ok", "a"), ("ok", None)],
            ["cleanup", "cleaned"],
            id="close-runs-cleanup",
        ),
        pytest.param(
            lambda f, ev: f.guarded(suspend("a"), cleanup_suspending(ev)),
            [("send", None), ("close",), ("send", None)],
            [("ok", "a"), ("RuntimeError", "coroutine ignored GeneratorExit"), ("GeneratorExit", "")],
            ["cleanup", "cleaned"],
            id="close-cleanup-suspends",
        ),
        pytest.param(
            lambda f, ev: f.guarded(suspend("a"), recording_cleanup(ev, error=IndexError("c"))),
            [("send", None), ("close",)],
            [("ok", "a"), ("IndexError", "c")],
            ["cleanup", "cleaned"],
            id="close-cleanup-raises",
        ),
        pytest.param(
            lambda f, ev: f.guarded(suspend("a"), cleanup_suspending(ev)),
            [("send", None), ("throw", KeyboardInterrupt()), ("send", None)],
            [("ok", "a"), ("ok", "cleaning"), ("KeyboardInterrupt", "")],
            ["cleanup", "cleaned"],
            id="throw-base-exception-cleanup-suspends",
        ),
        pytest.param(
            lambda f, ev: f.guarded(suspend("a"), cleanup_suspending(ev)),
            [("send", None), ("throw", KeyboardInterrupt()), ("close",), ("send", None)],
            [("ok", "a"), ("ok", "cleaning"), ("ok", None), REUSED],
            ["cleanup"],
            id="close-while-cleaning-up",
        ),
        pytest.param(
            lambda f, ev: f.guarded(suspend("a"), cleanup_suspending(ev)),
            [("send", None), ("throw", KeyError("k")), ("send", None)],
            [("ok", "a"), ("ok", "cleaning"), ("ValueError", "replaced")],
            ["cleanup", "cleaned"],
            id="throw-exception-replaced-after-cleanup",
        ),
    ),
)
def test_guarded_by_hand(
    impl: Any,
    make: Callable[[Any, list[str]], Any],
    script: list[tuple[Any, ...]],
    expected: list[tuple[str, object]],
    expected_events: list[str],
) -> None:
    """Exceptions thrown in and close() while guarded awaits; its cleanup may suspend."""
    assert run_script(impl, make, script) == (expected, expected_events)


@pytest.mark.parametrize(
    ("impl", "make", "script", "expected", "expected_events"),
    for_both(
        pytest.param(
            lambda f, ev: f.pass_through(suspend("a", "b")).__await__(),
            [("next",), ("send", 1), ("next",)],
            [("ok", "a"), ("ok", "b"), ("stop", [1, None])],
            [],
            id="wrapper-next-and-send",
        ),
        pytest.param(
            lambda f, ev: f.add_async("a").__await__(),
            [("next",), ("next",)],
            [("stop", "a!"), REUSED],
            [],
            id="wrapper-returns-value",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(AwaitWith(lambda: iter(()))).__await__(),
            [("next",)],
            [("stop", None)],
            [],
            id="wrapper-returns-none",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(suspend("a")).__await__(),
            [("send", 1)],
            [("TypeError", "can't send non-None value to a just-started coroutine")],
            [],
            id="wrapper-send-value-to-fresh",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(catching()).__await__(),
            [("next",), ("throw", KeyError)],
            [("ok", "waiting"), ("stop", "caught KeyError()")],
            [],
            id="wrapper-throw",
        ),
        pytest.param(
            lambda f, ev: f.pass_through(watched(ev)).__await__(),
            [("next",), ("close",), ("next",)],
            [("ok", "waiting"), ("ok", None), REUSED],
            ["awaited closed"],
            id="wrapper-close",
        ),
    ),
)
def test_await_wrapper(
    impl: Any,
    make: Callable[[Any, list[str]], Any],
    script: list[tuple[Any, ...]],
    expected: list[tuple[str, object]],
    expected_events: list[str],
) -> None:
    """The iterator __await__() gives drives the coroutine itself."""
    assert run_script(impl, make, script) == (expected, expected_events)


@pytest.mark.parametrize("impl", both("wrapper"))
def test_await_gives_an_iterator_over_the_coroutine(impl: Any) -> None:
    coro = impl.add_async("a")
    wrapper = coro.__await__()
    assert type(wrapper).__name__ == "coroutine_wrapper"
    assert iter(wrapper) is wrapper
    assert isinstance(wrapper, collections.abc.Iterator)
    assert outcome(lambda: next(wrapper)) == ("stop", "a!")
    assert outcome(lambda: coro.send(None)) == REUSED


@pytest.mark.parametrize("impl", both("reentered"))
def test_reentering_a_running_coroutine_fails(impl: Any) -> None:
    attempts = []

    @types.coroutine
    def reenter() -> Generator[object, object]:
        attempts.append(outcome(lambda: coro.send(None)))
        attempts.append(outcome(lambda: coro.throw(KeyError("k"))))
        attempts.append(outcome(lambda: coro.close()))
        yield "suspended"

    coro = impl.pass_through(reenter())
    assert coro.send(None) == "suspended"
    assert attempts == [("ValueError", "coroutine already executing")] * 3
    coro.close()


class YieldsOnce:
    """Awaitable and its own iterator, without throw(): yields once, then returns {}."""

    def __init__(self) -> None:
        self.done = False

    def __await__(self) -> YieldsOnce:
        return self

    def __iter__(self) -> YieldsOnce:
        return self

    def __next__(self) -> str:
        if self.done:
            raise StopIteration({})
        self.done = True
        return "y"


class LooksUpThrow(YieldsOnce):
    """Runs `on_lookup` when asked for throw(), which it does not have."""

    def __init__(self, on_lookup: Callable[[], object]) -> None:
        super().__init__()
        self.on_lookup: Callable[[], object] | None = on_lookup

    def __getattr__(self, name: str) -> Any:
        if name == "throw" and self.on_lookup is not None:
            on_lookup, self.on_lookup = self.on_lookup, None
            on_lookup()
        raise AttributeError(name)


def reentry_error(reenter: Callable[[], object]) -> type[Exception]:
    """An exception class whose construction runs `reenter` first."""

    class Reentering(Exception):
        def __init__(self, *args: object) -> None:
            reenter()
            super().__init__(*args)

    return Reentering


# What a re-entrant call into a coroutine suspended on YieldsOnce gets.
REENTRY_OUTCOMES = {"send": ("stop", {}), "throw": ("KeyError", "'k'"), "close": ("ok", None)}
REENTRIES = list(REENTRY_OUTCOMES)


def reenter_by(how: str, coro: Any, seen: list[tuple[str, object]]) -> None:
    """One re-entrant call into `coro`, its outcome recorded in `seen`."""
    action = {"send": lambda: coro.send(None), "throw": lambda: coro.throw(KeyError("k")), "close": coro.close}[how]
    seen.append(outcome(action))


@pytest.mark.parametrize("how", REENTRIES)
@pytest.mark.parametrize("impl", both("reentered-by-thrown-exception"))
def test_reentry_while_building_the_thrown_exception(impl: Any, how: str) -> None:
    # The exception is built while the coroutine still counts as suspended:
    # re-entering it may finish or close it, and the throw then finds it so.
    seen: list[tuple[str, object]] = []
    coro = impl.pass_through(YieldsOnce())
    assert coro.send(None) == "y"
    thrown = outcome(lambda: coro.throw(reentry_error(lambda: reenter_by(how, coro, seen))))
    assert seen == [REENTRY_OUTCOMES[how]]
    assert thrown == REUSED
    assert outcome(lambda: coro.send(None)) == REUSED


@pytest.mark.parametrize("impl", both("started-by-thrown-exception"))
def test_a_fresh_coroutine_started_while_building_the_thrown_exception(impl: Any) -> None:
    # The exception goes in where the body then stands: at its await.
    seen: list[tuple[str, object]] = []
    coro = impl.pass_through(YieldsOnce())
    error = reentry_error(lambda: reenter_by("send", coro, seen))
    assert outcome(lambda: coro.throw(error)) == ("Reentering", "")
    assert seen == [("ok", "y")]
    assert outcome(lambda: coro.send(None)) == REUSED


@pytest.mark.parametrize("how", REENTRIES)
@pytest.mark.parametrize("impl", both("reentered-by-throw-lookup"))
def test_reentry_while_looking_up_the_awaited_iterators_throw(impl: Any, how: str) -> None:
    seen: list[tuple[str, object]] = []
    coro = impl.pass_through(LooksUpThrow(lambda: reenter_by(how, coro, seen)))
    assert coro.send(None) == "y"
    thrown = outcome(lambda: coro.throw(IndexError("i")))
    assert seen == [REENTRY_OUTCOMES[how]]
    assert thrown == REUSED


@pytest.mark.parametrize("impl", both("throw-lookup-moved-off"))
def test_throw_found_after_its_lookup_moved_the_coroutine_off(impl: Any) -> None:
    # The interpreter calls a throw() whose lookup closed the coroutine; the
    # native coroutine refuses, as for any coroutine that is finished.
    class ClosingLookup(YieldsOnce):
        def __getattr__(self, name: str) -> Any:
            if name == "throw":
                coro.close()
                return lambda *args: "tick"
            raise AttributeError(name)

    coro = impl.pass_through(ClosingLookup())
    assert coro.send(None) == "y"
    assert outcome(lambda: coro.throw(IndexError("i"))) == ("ok", "tick")


@pytest.mark.parametrize("how", REENTRIES)
@pytest.mark.parametrize("state", ["running", "completed"])
@pytest.mark.parametrize("impl", both("class-made-before-refusal"))
def test_a_class_thrown_into_a_coroutine_that_refuses_it_is_made_first(impl: Any, state: str, how: str) -> None:
    seen: list[tuple[str, object]] = []
    made: list[tuple[str, object]] = []

    @types.coroutine
    def throws_into_itself() -> Generator[object, object]:
        made.append(outcome(lambda: coro.throw(reentry_error(lambda: reenter_by(how, coro, seen)))))
        yield "suspended"

    coro = impl.pass_through(throws_into_itself() if state == "running" else YieldsOnce())
    if state == "running":
        assert coro.send(None) == "suspended"
        assert made == [("ValueError", "coroutine already executing")]
        assert seen == [("ValueError", "coroutine already executing")]
        coro.close()
    else:
        drive(coro)
        assert outcome(lambda: coro.throw(reentry_error(lambda: reenter_by(how, coro, seen)))) == REUSED
        assert seen == [REUSED if how != "close" else ("ok", None)]


class ReentersWhenReleased(YieldsOnce):
    """Its throw() ends the await; its finaliser re-enters the coroutine."""

    def __init__(self, seen: list[tuple[str, object]]) -> None:
        super().__init__()
        self.seen = seen
        self.coro: Any = None

    def throw(self, *args: object) -> object:
        raise StopIteration("ended by throw")

    def __del__(self) -> None:
        if self.coro is not None:
            reenter_by("send", self.coro, self.seen)


@pytest.mark.parametrize("impl", both("iterator-released-while-running"))
def test_an_iterator_ended_by_throw_is_released_while_the_body_runs(impl: Any) -> None:
    seen: list[tuple[str, object]] = []
    # The coroutine holds the only reference to the iterator once it awaits it.
    holder = [ReentersWhenReleased(seen)]
    coro = impl.pass_through(AwaitWith(holder.pop))
    assert coro.send(None) == "y"
    coro.cr_await.coro = coro
    assert outcome(lambda: coro.throw(IndexError("i"))) == ("stop", "ended by throw")
    assert seen == [("ValueError", "coroutine already executing")]


class StopsWithError:
    """An iterator that ends at once by raising `error`."""

    def __init__(self, error: BaseException) -> None:
        self.error = error

    def __iter__(self) -> StopsWithError:
        return self

    def __next__(self) -> object:
        raise self.error


class StopWithValueProperty(StopIteration):
    """A StopIteration whose `value` property is not what it was raised with."""

    @property
    def value(self) -> object:
        return "from the property"


@pytest.mark.parametrize("impl", both("stop-iteration-value"))
def test_the_await_takes_the_value_a_stop_iteration_was_raised_with(impl: Any) -> None:
    coro = impl.pass_through(AwaitWith(lambda: StopsWithError(StopWithValueProperty("raised with"))))
    assert outcome(lambda: coro.send(None)) == ("stop", "raised with")


@pytest.mark.parametrize("impl", both("throw-into-fresh"))
def test_throw_into_a_fresh_coroutine_never_runs_the_body(impl: Any) -> None:
    events: list[str] = []
    coro = impl.guarded(AwaitWith(lambda: events.append("awaited") or steps()), recording_cleanup(events))
    error = KeyError("k")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # F821 is a false alarm from the del below: the lambda runs inside raised_by, before it.
        assert raised_by(lambda: coro.throw(error)) is error  # noqa: F821
        del coro
        gc.collect()
    assert events == []
    assert caught == []


def a_traceback() -> types.TracebackType:
    return raised_by(lambda: fail(IndexError("tb"))).__traceback__


DEPRECATED = ["DeprecationWarning"]


@pytest.mark.parametrize(
    ("impl", "args", "expected", "warned", "still_suspended"),
    for_both(
        pytest.param((KeyError("k"),), ("stop", "caught KeyError('k')"), [], False, id="throw-instance"),
        pytest.param((KeyError,), ("stop", "caught KeyError()"), [], False, id="throw-class"),
        pytest.param((KeyError, "v"), ("stop", "caught KeyError('v')"), DEPRECATED, False, id="throw-class-and-value"),
        pytest.param(
            (KeyError, ("a", "b")),
            ("stop", "caught KeyError('a', 'b')"),
            DEPRECATED,
            False,
            id="throw-class-and-argument-tuple",
        ),
        pytest.param(
            (KeyError, KeyError("k")),
            ("stop", "caught KeyError('k')"),
            DEPRECATED,
            False,
            id="throw-class-and-instance",
        ),
        pytest.param(
            (KeyError, "v", None),
            ("stop", "caught KeyError('v')"),
            DEPRECATED,
            False,
            id="throw-class-value-no-traceback",
        ),
        pytest.param(
            (KeyError, "v", a_traceback()),
            ("stop", "caught KeyError('v')"),
            DEPRECATED,
            False,
            id="throw-class-value-traceback",
        ),
        pytest.param(
            (KeyError("k"), None), ("stop", "caught KeyError('k')"), DEPRECATED, False, id="throw-instance-and-none"
        ),
        pytest.param(
            (KeyError("k"), "v"),
            ("TypeError", "instance exception may not have a separate value"),
            DEPRECATED,
            False,
            id="throw-instance-and-value",
        ),
        pytest.param(
            (1,),
            ("TypeError", "exceptions must be classes or instances deriving from BaseException, not int"),
            [],
            False,
            id="throw-not-an-exception",
        ),
        pytest.param(
            (object,),
            ("TypeError", "exceptions must be classes or instances deriving from BaseException, not type"),
            [],
            False,
            id="throw-not-an-exception-class",
        ),
        pytest.param(
            (KeyError, "v", "tb"),
            ("TypeError", "throw() third argument must be a traceback object"),
            DEPRECATED,
            False,
            id="throw-bad-traceback",
        ),
        pytest.param((), ("TypeError", "throw expected at least 1 argument, got 0"), [], True, id="throw-no-arguments"),
        pytest.param(
            (KeyError, "v", None, None),
            ("TypeError", "throw expected at most 3 arguments, got 4"),
            [],
            True,
            id="throw-four-arguments",
        ),
    ),
)
def test_throw_arguments(
    impl: Any, args: tuple[Any, ...], expected: tuple[str, object], warned: list[str], still_suspended: bool
) -> None:
    coro = impl.pass_through(catching())
    coro.send(None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert outcome(lambda: coro.throw(*args)) == expected
    assert [w.category.__name__ for w in caught] == warned
    assert coro.cr_suspended is still_suspended
    coro.close()


@pytest.mark.parametrize(
    ("impl", "args"),
    for_both(
        pytest.param((KeyError("k"),), id="iterator-throw-instance"),
        pytest.param((KeyError,), id="iterator-throw-class"),
        pytest.param((KeyError, KeyError("k"), None), id="iterator-throw-three-arguments"),
    ),
)
def test_throw_hands_the_awaited_iterator_the_arguments_as_given(impl: Any, args: tuple[Any, ...]) -> None:
    iterator = RecordingIterator()
    coro = impl.pass_through(AwaitWith(lambda: iterator))
    coro.send(None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert coro.throw(*args) == "tick"
    assert iterator.thrown == [args]


@pytest.mark.parametrize(
    ("impl", "act"),
    for_both(
        pytest.param(
            lambda f: drive(f.pass_through(AwaitWith(lambda: fail(StopIteration("s"))))),
            id="await-raises-stop-iteration",
        ),
        pytest.param(
            lambda f: drive(f.guarded(suspend(), lambda: fail(StopIteration("s")))),
            id="cleanup-call-raises-stop-iteration",
        ),
    ),
)
def test_stop_iteration_leaving_the_body_becomes_runtime_error(impl: Any, act: Callable[[Any], object]) -> None:
    error = raised_by(lambda: act(impl))
    assert (type(error), str(error)) == (RuntimeError, "coroutine raised StopIteration")
    assert repr(error.__cause__) == "StopIteration('s')"
    assert error.__context__ is error.__cause__
    assert error.__suppress_context__ is True


# ---- guarded: replacing, passing through, cleaning up ---------------------------------------


def plain_cleanup(events: list[str], original: BaseException | None) -> Callable[[], Awaitable[None]]:
    return recording_cleanup(events)


def raising_cleanup(events: list[str], original: BaseException | None) -> Callable[[], Awaitable[None]]:
    return recording_cleanup(events, error=IndexError("c"))


def chaining_cleanup(events: list[str], original: BaseException | None) -> Callable[[], Awaitable[None]]:
    async def cleanup() -> None:
        events.append("cleanup")
        try:
            raise IndexError("a")
        except IndexError:
            raise TypeError("b")  # noqa: B904 - the implicit context is the point

    return cleanup


def reraising_cleanup(events: list[str], original: BaseException | None) -> Callable[[], Awaitable[None]]:
    assert original is not None
    return recording_cleanup(events, error=original)


def observing_cleanup(events: list[str], original: BaseException | None) -> Callable[[], Awaitable[None]]:
    async def cleanup() -> None:
        events.append(f"handling {sys.exception()!r}")

    return cleanup


CLEANED = ["cleanup", "cleaned"]


@pytest.mark.parametrize(
    ("impl", "make_error", "make_cleanup", "expected_chain", "expected_events"),
    for_both(
        pytest.param(
            lambda: KeyError("k"),
            plain_cleanup,
            ["ValueError('replaced')", "KeyError('k')"],
            CLEANED,
            id="exception-replaced",
        ),
        pytest.param(
            lambda: TimeoutError(),
            plain_cleanup,
            ["ValueError('replaced')", "TimeoutError()"],
            CLEANED,
            id="exception-subclass-replaced",
        ),
        pytest.param(
            lambda: KeyboardInterrupt(), plain_cleanup, ["KeyboardInterrupt()"], CLEANED, id="keyboard-interrupt-passes"
        ),
        pytest.param(lambda: SystemExit(3), plain_cleanup, ["SystemExit(3)"], CLEANED, id="system-exit-passes"),
        pytest.param(
            lambda: asyncio.CancelledError("c"),
            plain_cleanup,
            ["CancelledError('c')"],
            CLEANED,
            id="cancelled-error-passes",
        ),
        pytest.param(lambda: GeneratorExit(), plain_cleanup, ["GeneratorExit()"], CLEANED, id="generator-exit-passes"),
        pytest.param(None, raising_cleanup, ["IndexError('c')"], CLEANED, id="cleanup-raises-after-success"),
        pytest.param(
            lambda: KeyError("k"),
            raising_cleanup,
            ["IndexError('c')", "ValueError('replaced')", "KeyError('k')"],
            CLEANED,
            id="cleanup-raises-while-replacing",
        ),
        pytest.param(
            lambda: KeyboardInterrupt(),
            raising_cleanup,
            ["IndexError('c')", "KeyboardInterrupt()"],
            CLEANED,
            id="cleanup-raises-while-passing",
        ),
        pytest.param(
            lambda: KeyError("k"),
            chaining_cleanup,
            ["TypeError('b')", "IndexError('a')", "ValueError('replaced')", "KeyError('k')"],
            ["cleanup"],
            id="cleanup-raises-a-chained-error",
        ),
        pytest.param(
            lambda: KeyError("k"),
            reraising_cleanup,
            ["KeyError('k')", "ValueError('replaced')"],
            CLEANED,
            id="cleanup-reraises-the-original",
        ),
        pytest.param(
            lambda: KeyError("k"),
            observing_cleanup,
            ["ValueError('replaced')", "KeyError('k')"],
            ["handling ValueError('replaced')"],
            id="cleanup-sees-the-exception",
        ),
    ),
)
def test_guarded_errors(
    impl: Any,
    make_error: Callable[[], BaseException] | None,
    make_cleanup: Callable[[list[str], BaseException | None], Callable[[], Awaitable[None]]],
    expected_chain: list[str],
    expected_events: list[str],
) -> None:
    events: list[str] = []
    error = make_error() if make_error is not None else None
    awaited = failing(error) if error is not None else suspend()
    raised = raised_by(lambda: drive(impl.guarded(awaited, make_cleanup(events, error))))
    assert context_chain(raised) == expected_chain
    assert raised.__cause__ is None
    assert events == expected_events


@pytest.mark.parametrize("impl", both("replacement-chains-to-the-original"))
def test_replacement_has_the_original_as_its_context(impl: Any) -> None:
    original = KeyError("k")
    replaced = raised_by(lambda: drive(impl.guarded(failing(original), recording_cleanup([]))))
    assert replaced.args == ("replaced",)
    assert replaced.__context__ is original
    assert (replaced.__cause__, replaced.__suppress_context__) == (None, False)


@pytest.mark.parametrize("impl", both("base-exception-identity"))
def test_base_exception_passes_through_unchanged(impl: Any) -> None:
    interrupt = KeyboardInterrupt()
    assert raised_by(lambda: drive(impl.guarded(failing(interrupt), recording_cleanup([])))) is interrupt
    assert interrupt.__context__ is None


@pytest.mark.parametrize("impl", both("outer-handler"))
def test_chaining_inside_an_outer_handler(impl: Any) -> None:
    try:
        raise RuntimeError("outer")
    except RuntimeError:
        raised = raised_by(lambda: drive(impl.guarded(failing(KeyError("k")), recording_cleanup([]))))
        assert repr(sys.exception()) == "RuntimeError('outer')"
    assert context_chain(raised) == ["ValueError('replaced')", "KeyError('k')", "RuntimeError('outer')"]
    assert sys.exception() is None


@pytest.mark.parametrize("impl", both("guarded-success"))
def test_guarded_returns_after_the_cleanup(impl: Any) -> None:
    events: list[str] = []
    coro = impl.guarded(suspend("a"), cleanup_suspending(events))
    assert run_by_hand(coro, ["sent"]) == (["a", "cleaning"], ("stop", ["sent"]))
    assert events == CLEANED


# ---- asyncio ----------------------------------------------------------------------------------


@pytest.mark.parametrize("impl", both("asyncio-run"))
def test_asyncio_run(impl: Any) -> None:
    assert asyncio.run(impl.add_async("a")) == "a!"
    assert asyncio.run(impl.pass_through(asyncio.sleep(0, "slept")), debug=True) == "slept"


async def resolved_soon(value: object) -> object:
    future = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(future.set_result, value)
    return await future


@pytest.mark.parametrize(
    ("impl", "make_awaited", "expected"),
    for_both(
        pytest.param(lambda: asyncio.sleep(0.001, "slept"), "slept", id="sleep"),
        pytest.param(lambda: asyncio.ensure_future(asyncio.sleep(0, "task")), "task", id="task"),
        pytest.param(lambda: NATIVE.pass_through(resolved_soon(5)), 5, id="native-awaiting-a-future"),
        pytest.param(
            lambda: PYTHON.pass_through(NATIVE.pass_through(resolved_soon(6))), 6, id="python-awaiting-native"
        ),
        pytest.param(
            lambda: NATIVE.pass_through(PYTHON.pass_through(resolved_soon(7))), 7, id="native-awaiting-python"
        ),
        pytest.param(lambda: NATIVE.guarded(resolved_soon(8), lambda: asyncio.sleep(0)), 8, id="guarded-in-the-loop"),
        pytest.param(
            lambda: asyncio.gather(*(NATIVE.add_async(str(i)) for i in range(3))), ["0!", "1!", "2!"], id="gather"
        ),
    ),
)
def test_awaiting_in_the_event_loop(
    impl: Any, loop: asyncio.AbstractEventLoop, make_awaited: Callable[[], Any], expected: object
) -> None:
    async def main() -> object:
        return await impl.pass_through(make_awaited())

    assert loop.run_until_complete(main()) == expected


@pytest.mark.parametrize("impl", both("gather-many"))
def test_gather_of_many_tasks(impl: Any, loop: asyncio.AbstractEventLoop) -> None:
    async def main() -> list[object]:
        tasks = [asyncio.create_task(impl.pass_through(asyncio.sleep(0, i))) for i in range(200)]
        texts = [impl.add_async(str(i)) for i in range(200)]
        return await asyncio.gather(*tasks, *texts)

    assert loop.run_until_complete(main()) == list(range(200)) + [f"{i}!" for i in range(200)]


@pytest.mark.parametrize("impl", both("cancelled"))
def test_cancelled_task_runs_the_cleanup_which_may_suspend(impl: Any, loop: asyncio.AbstractEventLoop) -> None:
    events: list[str] = []

    async def main() -> tuple[bool, tuple[object, ...]]:
        never = loop.create_future()
        cleanup = recording_cleanup(events, suspend_with=lambda: asyncio.sleep(0))
        task = asyncio.create_task(impl.guarded(never, cleanup))
        await asyncio.sleep(0)
        task.cancel("stop")
        try:
            await task
        except asyncio.CancelledError as exc:
            return never.cancelled(), exc.args
        raise AssertionError("the task was not cancelled")

    assert loop.run_until_complete(main()) == (True, ("stop",))
    assert events == CLEANED


@pytest.mark.parametrize("impl", both("wait-for"))
def test_wait_for_times_out_and_runs_the_cleanup(impl: Any, loop: asyncio.AbstractEventLoop) -> None:
    events: list[str] = []

    async def main() -> object:
        coro = impl.guarded(asyncio.sleep(10), recording_cleanup(events, suspend_with=lambda: asyncio.sleep(0)))
        return await asyncio.wait_for(coro, 0.01)

    assert outcome(lambda: loop.run_until_complete(main())) == ("TimeoutError", "")
    assert events == CLEANED


@pytest.mark.parametrize("impl", both("alru-cache"))
def test_alru_cache_wraps_the_coroutine_function(impl: Any, loop: asyncio.AbstractEventLoop) -> None:
    cached = alru_cache(maxsize=8)(impl.add_async)

    async def main() -> list[object]:
        first = await asyncio.gather(cached("a"), cached("a"))
        return [*first, await cached("a"), await cached("b", "?")]

    assert loop.run_until_complete(main()) == ["a!", "a!", "a!", "b?"]
    info = cached.cache_info()
    assert (info.hits, info.misses) == (2, 2)


# ---- never awaited, dropped while suspended --------------------------------------------------------

NEVER_AWAITED = [(RuntimeWarning, "coroutine 'add_async' was never awaited")]


@pytest.mark.parametrize(
    ("impl", "act", "expected"),
    for_both(
        pytest.param(lambda coro: None, NEVER_AWAITED, id="dropped-fresh"),
        pytest.param(lambda coro: outcome(lambda: coro.send(1)), NEVER_AWAITED, id="refused-send-then-dropped"),
        pytest.param(lambda coro: coro.__await__(), NEVER_AWAITED, id="wrapper-made-then-dropped"),
        pytest.param(lambda coro: coro.close(), [], id="closed-fresh"),
        pytest.param(lambda coro: outcome(lambda: coro.throw(KeyError)), [], id="thrown-into-fresh"),
        pytest.param(drive, [], id="completed"),
    ),
)
def test_never_awaited_warning(impl: Any, act: Callable[[Any], object], expected: list[tuple[type, str]]) -> None:
    gc.collect()  # nothing left over from earlier tests warns in here
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coro = impl.add_async("a")
        act(coro)
        del coro
        gc.collect()
    assert [(w.category, str(w.message)) for w in caught] == expected
    # The warning names the coroutine as its source, which keeps it alive.
    assert [type(w.source).__name__ for w in caught] == ["coroutine"] * len(expected)


@pytest.mark.parametrize("impl", both("never-awaited-as-error"))
def test_never_awaited_warning_turned_error_is_unraisable(impl: Any, monkeypatch: pytest.MonkeyPatch) -> None:
    reported: list[tuple[type, str, str]] = []
    monkeypatch.setattr(
        sys,
        "unraisablehook",
        lambda u: reported.append((u.exc_type, str(u.exc_value), getattr(u.object, "__qualname__", None))),
    )
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        impl.add_async("a")
        gc.collect()
    assert reported == [(RuntimeWarning, "coroutine 'add_async' was never awaited", "add_async")]


@pytest.mark.parametrize(
    ("impl", "make_cleanup", "expected_events", "expected_unraisable"),
    for_both(
        pytest.param(recording_cleanup, ["awaited closed", "cleanup", "cleaned"], [], id="dropped-suspended"),
        pytest.param(
            cleanup_suspending,
            ["awaited closed", "cleanup"],
            [(RuntimeError, "coroutine ignored GeneratorExit")],
            id="dropped-cleanup-suspends",
        ),
    ),
)
def test_dropping_a_suspended_coroutine_closes_it(
    impl: Any,
    make_cleanup: Callable[[list[str]], Any],
    expected_events: list[str],
    expected_unraisable: list[tuple[type, str]],
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    events: list[str] = []
    reported: list[tuple[type, str]] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append((u.exc_type, str(u.exc_value))))
    coro = impl.guarded(watched(events), make_cleanup(events))
    coro.send(None)
    del coro
    gc.collect()
    assert events == expected_events
    assert reported == expected_unraisable


# ---- reference cycles ---------------------------------------------------------------------------------


class Holder:
    """An awaitable (and a cleanup) that can hold the coroutine using it."""

    def __init__(self, events: list[str]) -> None:
        self.events = events
        self.coro: Any = None

    def __await__(self) -> Generator[object, object]:
        yield "held"

    async def cleanup(self) -> None:
        self.events.append("cleanup")


def cycle_through_awaited(impl: Any, events: list[str], loop: asyncio.AbstractEventLoop) -> Any:
    holder = Holder(events)
    holder.coro = impl.guarded(holder, holder.cleanup)
    holder.coro.send(None)
    return holder.coro


def cycle_through_future(impl: Any, events: list[str], loop: asyncio.AbstractEventLoop) -> Any:
    future = loop.create_future()
    coro = impl.guarded(future, recording_cleanup(events))
    future.add_done_callback(lambda _, coro=coro: coro)  # the future holds the coroutine
    coro.send(None)
    return coro


def cycle_through_fresh_arguments(impl: Any, events: list[str], loop: asyncio.AbstractEventLoop) -> Any:
    holder = Holder(events)
    holder.coro = impl.guarded(holder, holder.cleanup)
    return holder.coro


@pytest.mark.parametrize(
    ("impl", "make_cycle", "expected_events", "expected_warnings"),
    for_both(
        pytest.param(cycle_through_awaited, ["cleanup"], [], id="cycle-through-the-awaited-object"),
        pytest.param(cycle_through_future, ["cleanup", "cleaned"], [], id="cycle-through-a-future"),
        pytest.param(cycle_through_fresh_arguments, [], [RuntimeWarning], id="cycle-through-fresh-arguments"),
    ),
)
def test_cycles_through_a_coroutine_are_collected(
    impl: Any,
    make_cycle: Callable[..., Any],
    expected_events: list[str],
    expected_warnings: list[type],
    loop: asyncio.AbstractEventLoop,
) -> None:
    events: list[str] = []
    gc.collect()  # nothing left over from earlier tests warns in here
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coro = weakref.ref(make_cycle(impl, events, loop))
        gc.collect()
        assert coro() is None
    assert events == expected_events
    assert [w.category for w in caught] == expected_warnings


# ---- leaks --------------------------------------------------------------------------------------------

TEXT = "".join(["le", "ak"])  # noqa: FLY002 - made at run time, so its reference count is not fixed


async def tidy() -> None:
    """A cleanup that suspends once, in or out of an event loop."""
    await asyncio.sleep(0)


async def quick() -> None:
    """A cleanup that finishes without suspending."""


async def failing_tidy() -> None:
    raise IndexError(TEXT)


def step_then(coro: Any, action: Callable[[Any], object]) -> object:
    """Runs `coro` to its first suspension, then `action(coro)`."""
    coro.send(None)
    return action(coro)


def throw_and_finish(coro: Any, error: BaseException) -> object:
    coro.send(None)
    coro.throw(error)
    return drive(coro)


def refused_send() -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # still fresh when dropped
        probe.pass_through(suspend(TEXT)).send(TEXT)


def never_awaited() -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        probe.add_async(TEXT)


def throw_deprecated(coro: Any) -> object:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return coro.throw(KeyError, TEXT, None)


def awaited_elsewhere() -> object:
    inner = probe.pass_through(suspend(TEXT))
    inner.send(None)
    return drive(probe.pass_through(inner))


# The coroutine under test of a `throw_reentered` row, which its exception class re-enters.
REENTERED: list[Any] = []
REENTERING = {how: reentry_error(lambda how=how: reenter_by(how, REENTERED[-1], [])) for how in REENTRY_OUTCOMES}


def throw_reentered(how: str) -> object:
    """A throw whose exception, while built, re-enters the coroutine by `how`."""
    REENTERED[:] = [probe.pass_through(YieldsOnce())]
    try:
        REENTERED[-1].send(None)
        return REENTERED[-1].throw(REENTERING[how])
    finally:
        REENTERED.clear()


async def cancelled(awaitable: Any) -> None:
    task = asyncio.ensure_future(awaitable)
    await asyncio.sleep(0)
    task.cancel()
    await task


class OnLoop:
    """A leak row run to its end on the module's event loop: `make` gives the awaitable."""

    def __init__(self, make: Callable[[], Awaitable[object]]) -> None:
        self.make = make


def on_loop(
    make: Callable[[], Awaitable[object]],
    raises: type[BaseException] | None,
    *,
    id: str,  # noqa: A002 - as pytest.param names it
) -> Any:
    return pytest.param(OnLoop(make), raises, id=f"loop-{id}")


@pytest.mark.parametrize(
    ("operation", "raises"),
    [
        pytest.param(lambda: drive(probe.add_async(TEXT)), None, id="add-by-hand"),
        pytest.param(lambda: probe.add_async(), TypeError, id="add-binding-error"),
        pytest.param(lambda: probe.add_async(1), TypeError, id="add-argument-type-error"),
        pytest.param(lambda: drive(probe.pass_through(suspend(TEXT)), TEXT), None, id="pass-through-by-hand"),
        pytest.param(lambda: drive(probe.pass_through(probe.add_async(TEXT))), None, id="pass-through-native"),
        pytest.param(lambda: drive(probe.pass_through(TEXT)), TypeError, id="pass-through-not-awaitable"),
        pytest.param(
            lambda: drive(probe.pass_through(failing(KeyError(TEXT)))), KeyError, id="pass-through-awaited-raises"
        ),
        pytest.param(
            lambda: drive(probe.pass_through(AwaitWith(lambda: fail(StopIteration(TEXT))))),
            RuntimeError,
            id="pass-through-stop-iteration",
        ),
        pytest.param(awaited_elsewhere, RuntimeError, id="pass-through-awaited-elsewhere"),
        pytest.param(lambda: list(probe.pass_through(suspend(TEXT)).__await__()), None, id="wrapper"),
        pytest.param(lambda: drive(probe.guarded(suspend(TEXT), tidy)), None, id="guarded-by-hand"),
        pytest.param(lambda: drive(probe.guarded(failing(KeyError(TEXT)), tidy)), ValueError, id="guarded-replaced"),
        pytest.param(
            lambda: throw_and_finish(probe.guarded(suspend(TEXT), tidy), KeyboardInterrupt()),
            KeyboardInterrupt,
            id="guarded-base-exception-thrown-in",
        ),
        pytest.param(
            lambda: drive(probe.guarded(failing(KeyError(TEXT)), failing_tidy)), IndexError, id="guarded-cleanup-raises"
        ),
        pytest.param(refused_send, TypeError, id="send-value-to-fresh"),
        pytest.param(lambda: probe.pass_through(suspend(TEXT)).throw(KeyError(TEXT)), KeyError, id="throw-into-fresh"),
        pytest.param(
            lambda: step_then(probe.pass_through(catching()), throw_deprecated),
            StopIteration,
            id="throw-three-arguments",
        ),
        pytest.param(
            lambda: step_then(probe.pass_through(catching()), lambda c: c.throw(TEXT)),
            TypeError,
            id="throw-invalid-argument",
        ),
        *[
            pytest.param(functools.partial(throw_reentered, how), RuntimeError, id=f"throw-reentered-by-{how}")
            for how in REENTRIES
        ],
        pytest.param(lambda: probe.guarded(suspend(TEXT), quick).close(), None, id="close-fresh"),
        pytest.param(
            lambda: step_then(probe.guarded(suspend(TEXT), quick), lambda c: c.close()), None, id="close-suspended"
        ),
        pytest.param(
            lambda: step_then(probe.guarded(suspend(TEXT), lambda: suspend(TEXT)), lambda c: c.close()),
            RuntimeError,
            id="close-ignored",
        ),
        pytest.param(
            lambda: step_then(probe.guarded(suspend(TEXT), quick), lambda c: None), None, id="dropped-suspended"
        ),
        pytest.param(never_awaited, None, id="never-awaited"),
        on_loop(lambda: probe.add_async(TEXT), None, id="add"),
        on_loop(lambda: probe.pass_through(failing(KeyError(TEXT))), KeyError, id="pass-through-raises"),
        on_loop(lambda: probe.guarded(asyncio.sleep(0, TEXT), tidy), None, id="guarded"),
        on_loop(lambda: probe.guarded(failing(KeyError(TEXT)), tidy), ValueError, id="guarded-replaced"),
        on_loop(lambda: cancelled(probe.guarded(asyncio.sleep(1), tidy)), asyncio.CancelledError, id="cancelled"),
        on_loop(lambda: pass_through(probe.pass_through(asyncio.sleep(0, TEXT))), None, id="awaited-by-python"),
    ],
)
def test_coroutines_do_not_leak(
    operation: Callable[[], object] | OnLoop, raises: type[BaseException] | None, loop: asyncio.AbstractEventLoop
) -> None:
    if isinstance(operation, OnLoop):
        make = operation.make
        operation = lambda: loop.run_until_complete(make())  # noqa: E731
    assert_no_leaks(operation, raises=raises, watch=(TEXT, tidy, quick))
