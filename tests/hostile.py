"""Hostile values for error-path tests: objects whose comparisons, arithmetic or truth test raise.

Every raise is a ``Boom``, so that a test can tell the value's own failure from a
``TypeError`` the code under test might raise on its own.
"""

from __future__ import annotations

from typing import Any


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
