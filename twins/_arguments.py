"""Arguments as the native modules bind them, where plain Python would not do the same on its own.

A native operation checks a parameter declared ``str``, ``list`` or ``dict``
for exactly that type while it binds its arguments, before its body runs: None
and instances of subclasses are refused with a ``TypeError`` worded as the
binding words it (``runtime/function.cpp``, ``fail_argument_type``), and a
refused subclass instance carries a note saying why. A parameter declared
``bool`` is reduced to its truth value first. The twins call ``exact_type`` at
the top of such an operation, after reducing its ``bool`` parameters, in the
order of the parameters.

A native coroutine function binds and checks its arguments when it is called,
as a Python ``async def`` cannot: ``checked_when_called`` makes the call do it.
"""

from __future__ import annotations

import ctypes
import functools
import inspect
from collections.abc import Callable, Coroutine
from typing import Any

# ``PyErr_Format``'s ``%.200s``: at most 200 bytes of the UTF-8 text.
_PRECISION = 200

SUBCLASS_NOTE = "subclasses of built-in types are refused here; pass an instance of the type itself"

# A type object begins with the variable-size object header (the object header, then ob_size); tp_name follows.
_TP_NAME_OFFSET = object.__basicsize__ + ctypes.sizeof(ctypes.c_ssize_t)


def c_type_name(cls: type) -> str:
    """The name C code prints for a type: its ``tp_name``, which names the module of a type that C code
    made (``collections.OrderedDict``, ``collections.deque``) where ``__name__`` does not."""
    name = ctypes.c_char_p.from_address(id(cls) + _TP_NAME_OFFSET).value
    assert name is not None
    return _c_text(name)


def _c_text(text: bytes) -> str:
    """What ``%.200s`` makes of a C string: its first 200 bytes, a character cut in two replaced."""
    return text[:_PRECISION].decode("utf-8", "replace")


def argument_type_error(name: str, value: object, expected: type) -> TypeError:
    """The error for ``value`` given to the parameter ``name`` declared as the built-in ``expected``."""
    error = TypeError(
        f"Argument '{_c_text(name.encode('utf-8'))}' has incorrect type "
        f"(expected {c_type_name(expected)}, got {c_type_name(type(value))})"
    )
    if isinstance(value, expected):
        error.add_note(SUBCLASS_NOTE)
    return error


def exact_type(name: str, value: object, expected: type) -> None:
    """Refuse anything but an instance of exactly ``expected`` (None and subclasses too)."""
    if type(value) is not expected:
        raise argument_type_error(name, value, expected)


def checked_when_called[**P, R](
    **expected: type,
) -> Callable[[Callable[P, Coroutine[Any, Any, R]]], Callable[P, Coroutine[Any, Any, R]]]:
    """Check the named parameters of a coroutine function when it is called, not when it first runs.

    The call binds the arguments with the interpreter's own errors; the bound
    values are then read from the new coroutine's frame, and a coroutine whose
    arguments are refused is closed before it ever runs.
    """

    def decorate(function: Callable[P, Coroutine[Any, Any, R]]) -> Callable[P, Coroutine[Any, Any, R]]:
        @functools.wraps(function)
        def call(*args: P.args, **kwargs: P.kwargs) -> Coroutine[Any, Any, R]:
            coroutine = function(*args, **kwargs)
            frame = getattr(coroutine, "cr_frame", None)
            assert frame is not None
            try:
                for name, kind in expected.items():
                    exact_type(name, frame.f_locals[name], kind)
            except TypeError:
                coroutine.close()  # never started, so it does not warn
                raise
            return coroutine

        return inspect.markcoroutinefunction(call)

    return decorate
