"""Shared pieces of the property tests: the hypothesis settings and the way outcomes are compared.

The property tests run every generated input through a native operation and
through its plain-Python twin (or, for the argument binding, a ``def`` with the
same parameters) and compare what a caller can observe: the result (its type
included), or the exception's type, text, notes and context, and the warnings
issued on the way.

The settings are derandomized and keep no example database, so a run is
reproducible; what hypothesis itself caches goes to the temporary directory,
not the working tree (``HYPOTHESIS_STORAGE_DIRECTORY`` still wins). Set
``PROPERTY_EXAMPLES`` to a larger number (and ``PROPERTY_SEED`` to any text
to leave the fixed sequence) for a deeper search.
"""

from __future__ import annotations

import os
import tempfile
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.configuration import set_hypothesis_home_dir

if not os.environ.get("HYPOTHESIS_STORAGE_DIRECTORY"):
    set_hypothesis_home_dir(os.path.join(tempfile.gettempdir(), "zemko-trelm-utils-hypothesis"))

_EXAMPLES = int(os.environ.get("PROPERTY_EXAMPLES", "0"))
_RANDOM = bool(os.environ.get("PROPERTY_SEED"))


def property_settings(max_examples: int) -> settings:
    """Settings for one property: ``max_examples`` unless ``PROPERTY_EXAMPLES`` asks for more."""
    return settings(
        max_examples=max(max_examples, _EXAMPLES),
        deadline=None,
        derandomize=not _RANDOM,
        database=None,
        suppress_health_check=[HealthCheck.too_slow],
    )


def mostly(usual: st.SearchStrategy[Any], unusual: st.SearchStrategy[Any]) -> st.SearchStrategy[Any]:
    """``usual`` seven times in eight: an argument is wrong now and then, not most of the time."""
    return st.integers(0, 7).flatmap(lambda n: unusual if n == 0 else usual)


def typed(value: Any) -> tuple[str, str]:
    """A comparable fingerprint that tells 1 from 1.0 and np.float64(1) from 1.0; nan matches nan."""
    return type(value).__name__, repr(value)


@dataclass(frozen=True)
class Failure:
    """What a caller sees of an exception."""

    kind: type[BaseException]
    text: str
    notes: tuple[str, ...]
    context: type[BaseException] | None
    cause: type[BaseException] | None

    @classmethod
    def of(cls, error: BaseException) -> Failure:
        context = None if error.__context__ is None else type(error.__context__)
        cause = None if error.__cause__ is None else type(error.__cause__)
        return cls(type(error), str(error), tuple(getattr(error, "__notes__", ())), context, cause)


@dataclass(frozen=True)
class Outcome:
    """A result (as described by the caller of ``observe``) or a failure, and the warnings issued."""

    result: Any
    failure: Failure | None
    warned: tuple[tuple[type[Warning], str], ...]


def observe(
    operation: Callable[[], Any],
    describe: Callable[[Any], Any] = typed,
    catch: tuple[type[BaseException], ...] = (Exception,),
) -> Outcome:
    """Runs ``operation`` once, recording every warning, and describes its result or its failure."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = operation()
        except catch as error:
            return Outcome(None, Failure.of(error), _warned(caught))
        described = describe(result)
    return Outcome(described, None, _warned(caught))


def _warned(caught: list[warnings.WarningMessage]) -> tuple[tuple[type[Warning], str], ...]:
    return tuple((w.category, str(w.message)) for w in caught)


# ---- values built inside the test ---------------------------------------------------------------


@dataclass(frozen=True)
class Later:
    """A value that the test builds, not hypothesis: ``factory(argument)``.

    Hypothesis reads a drawn str or list subclass instance back as a plain
    str or list when it replays and shrinks a failing example; handing it the
    recipe instead keeps the replay faithful.
    """

    factory: Callable[[Any], Any]
    argument: Any

    def __repr__(self) -> str:
        return f"{getattr(self.factory, '__name__', self.factory)}({self.argument!r})"


def built(value: Any) -> Any:
    """``value`` with every ``Later`` in it (inside lists, tuples and dicts too) replaced by what it builds."""
    if isinstance(value, Later):
        return value.factory(built(value.argument))
    if type(value) is list:
        return [built(item) for item in value]
    if type(value) is tuple:
        return tuple(built(item) for item in value)
    if type(value) is dict:
        return {key: built(item) for key, item in value.items()}
    return value
