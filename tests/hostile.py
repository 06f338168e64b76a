"""Hostile values for error-path tests: objects whose comparisons, arithmetic or truth test raise,
and values that empty the containers of the code under test while it runs.

Every raise is a ``Boom``, so that a test can tell the value's own failure from a
``TypeError`` the code under test might raise on its own.
"""

from __future__ import annotations

import gc
from typing import Any, Self


class Boom(Exception):
    """The error every hostile value raises."""


class Unorderable:
    """Arithmetic works (returns itself) but every comparison raises."""

    def __add__(self, other: Any) -> Unorderable:
        return self

    __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __add__

    def _fail(self, other: Any) -> bool:
        raise Boom("comparison")

    __lt__ = __le__ = __gt__ = __ge__ = _fail


class NoArithmetic:
    """Comparable (as zero) but every addition, subtraction or multiplication raises."""

    def _fail(self, other: Any) -> Any:
        raise Boom("arithmetic")

    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _fail

    def __lt__(self, other: Any) -> bool:
        return 0 < other  # noqa: SIM300 - int decides, whatever other is

    def __gt__(self, other: Any) -> bool:
        return 0 > other  # noqa: SIM300 - int decides, whatever other is

    def __le__(self, other: Any) -> bool:
        return 0 <= other  # noqa: SIM300 - int decides, whatever other is

    def __ge__(self, other: Any) -> bool:
        return 0 >= other  # noqa: SIM300 - int decides, whatever other is


class Untruthy:
    """Its truth test raises."""

    def __bool__(self) -> bool:
        raise Boom("truth")


class BadTruthComparisons:
    """Arithmetic works (returns itself) and comparisons succeed, but return an ``Untruthy``."""

    def __add__(self, other: Any) -> BadTruthComparisons:
        return self

    __radd__ = __sub__ = __rsub__ = __add__

    def _compare(self, other: Any) -> Untruthy:
        return Untruthy()

    __lt__ = __le__ = __gt__ = __ge__ = _compare


# ---- values that empty the containers of the code under test ---------------------------------
#
# Native code keeps its working values in private lists, but user code can reach
# them all the same: gc.get_referrers(value) finds every list (and tuple) that
# holds a value. These helpers do that from inside an operation, so a test can
# check that the code under test neither keeps a borrowed item nor trusts a
# length across user code.


def empty_holders(*values: object) -> None:
    """Empty every list that holds one of ``values``, directly or inside a tuple."""
    found: list[list[Any]] = []
    for value in values:
        holders = gc.get_referrers(value)
        for holder in holders:
            if type(holder) is list:
                found.append(holder)
            elif type(holder) is tuple:
                # (The list of referrers just made holds the tuple too.)
                found.extend(
                    outer for outer in gc.get_referrers(holder) if type(outer) is list and outer is not holders
                )
    for holder in found:
        holder.clear()


def _plain(value: Any) -> Any:
    return float.__float__(value) if isinstance(value, float) else value


class Emptying(float):
    """A float whose operations named in ``on`` first empty the lists holding it (and the other operand).

    Operations otherwise act as on the plain float; a numeric result is again an
    ``Emptying``, whose operations are those named in ``spawn`` (by default ``on``).
    The names are the dunder names without underscores: "add", "radd", "eq",
    "gt", "le", "float", "truediv", ...
    """

    on: tuple[str, ...]
    spawn: tuple[str, ...]

    def __new__(cls, value: Any = 0.0, on: tuple[str, ...] = (), spawn: tuple[str, ...] | None = None) -> Self:
        self = super().__new__(cls, _plain(value))
        self.on = on
        self.spawn = on if spawn is None else spawn
        return self

    def _act(self, name: str, *others: object) -> float:
        if name in self.on:
            empty_holders(self, *(other for other in others if isinstance(other, float)))
        return float.__float__(self)

    def _made(self, value: float) -> Emptying:
        return Emptying(value, self.spawn, self.spawn)

    def __float__(self) -> float:
        return self._act("float")

    def __abs__(self) -> Emptying:
        value = self._act("abs")
        return self if value >= 0 else self._made(-value)

    def __round__(self, digits: Any = None) -> Any:
        return self._made(round(self._act("round"), digits))

    def __add__(self, other: Any) -> Emptying:
        return self._made(self._act("add", other) + _plain(other))

    def __radd__(self, other: Any) -> Emptying:
        return self._made(_plain(other) + self._act("radd", other))

    def __sub__(self, other: Any) -> Emptying:
        return self._made(self._act("sub", other) - _plain(other))

    def __truediv__(self, other: Any) -> Emptying:
        return self._made(self._act("truediv", other) / _plain(other))

    def __rtruediv__(self, other: Any) -> Emptying:
        return self._made(_plain(other) / self._act("rtruediv", other))

    def __eq__(self, other: object) -> bool:
        return self._act("eq", other) == _plain(other)

    def __ne__(self, other: object) -> bool:
        return self._act("ne", other) != _plain(other)

    def __lt__(self, other: Any) -> bool:
        return self._act("lt", other) < _plain(other)

    def __le__(self, other: Any) -> bool:
        return self._act("le", other) <= _plain(other)

    def __gt__(self, other: Any) -> bool:
        return self._act("gt", other) > _plain(other)

    def __ge__(self, other: Any) -> bool:
        return self._act("ge", other) >= _plain(other)

    __hash__ = float.__hash__
