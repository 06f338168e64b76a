"""Property tests: DataConstraint.get_violation_info against its plain-Python twin and the message table.

Parameters are any mix of text (all of unicode, braces included), numbers,
None, containers and objects with their own ``__str__``, ``__repr__`` and
``__format__`` (some of which fail or return the wrong type); codes are the
ten known ones or near misses. The native record must equal the one the twin
builds for the same constraint, and every failure must be the same exception
with the same text and notes, read in the same order (id, name, then the
message); every known code must render the documented template.
"""

from __future__ import annotations

import collections
import math
from decimal import Decimal
from fractions import Fraction
from types import SimpleNamespace
from typing import Any

import numpy as np
from hypothesis import given, strategies as st

from properties_common import Later, built, mostly, observe, property_settings
from service.core.constraints import maviel
from service.core.constraints.constants import ConstraintName
from test_data_constraint import TEMPLATES
from twins import maviel as twin

# ---- odd parameters -----------------------------------------------------------------------------


class Shown:
    """Its own text for str(), repr() and format(); format() is what the message uses."""

    def __init__(self, text: str, representation: str, formatted: str | None) -> None:
        self.text, self.representation, self.formatted = text, representation, formatted

    def __str__(self) -> str:
        return self.text

    def __repr__(self) -> str:
        return self.representation

    def __format__(self, style: str) -> str:
        return self.text if self.formatted is None else self.formatted + style


class OnlyStr:
    """Formatting falls back to object.__format__, which is str()."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __str__(self) -> str:
        return self.text


class OnlyRepr:
    """Without __str__, str() and so formatting fall back to repr()."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __repr__(self) -> str:
        return self.text


class StrFails:
    def __str__(self) -> str:
        raise LookupError("no text for this one")


class StrNotText:
    def __str__(self) -> str:
        return 42  # type: ignore[return-value]


class FormatNotText:
    def __format__(self, style: str) -> str:
        return b"bytes"  # type: ignore[return-value]


class FormatFails:
    def __format__(self, style: str) -> str:
        raise ArithmeticError(f"cannot format with {style!r}")


class LoudText(str):
    """A str subclass with its own __format__ and __str__: format() wins."""

    def __format__(self, style: str) -> str:
        return f"<{str.__str__(self)}>"

    def __str__(self) -> str:
        return "never shown"


TEXTS = st.text(max_size=12)
PLAIN_VALUES = st.one_of(
    TEXTS,
    st.integers(),
    st.integers(min_value=2**64, max_value=2**300),
    st.floats(),
    st.sampled_from([None, True, False, math.nan, -0.0, Decimal("1.50"), Fraction(2, 3), b"b\x00", 1j]),
    st.integers(-5, 5).map(np.int64),
    st.floats(width=32).map(np.float32),
)
ODD_VALUES = st.one_of(
    # Distinct texts for str(), repr() and format(), so that a message shows which one was used.
    st.builds(Shown, TEXTS.map("s:".__add__), TEXTS.map("r:".__add__), st.none() | TEXTS.map("f:".__add__)),
    st.builds(OnlyStr, TEXTS),
    st.builds(OnlyRepr, TEXTS),
    TEXTS.map(lambda text: Later(LoudText, text)),
    st.sampled_from([StrFails(), StrNotText(), FormatNotText(), FormatFails(), object, SimpleNamespace(a=1)]),
)
SCALARS = st.integers(0, 1).flatmap(lambda n: ODD_VALUES if n else PLAIN_VALUES)
# Containers render their items with repr(); they come one time in four.
CONTAINERS = st.recursive(
    SCALARS,
    lambda inner: st.one_of(
        st.lists(inner, max_size=3),
        st.tuples(inner, inner),
        st.dictionaries(st.one_of(TEXTS, st.integers()), inner, max_size=2),
    ),
    max_leaves=4,
)
PARAMETER = st.integers(0, 3).flatmap(lambda n: CONTAINERS if n == 0 else SCALARS)


class Items(list[Any]):
    pass


class Code(str):
    pass


KNOWN_CODES = st.sampled_from(sorted(TEMPLATES))
CODES = mostly(
    KNOWN_CODES,
    st.one_of(
        KNOWN_CODES.map(str.lower),
        KNOWN_CODES.map(lambda code: code + " "),
        TEXTS,
        KNOWN_CODES.map(lambda code: Later(Code, code)),
        st.sampled_from([None, 9001, b"QRBDD9001E"]),
    ),
)
PARAMETER_LISTS = mostly(
    st.lists(PARAMETER, max_size=4),
    st.one_of(
        st.lists(PARAMETER, max_size=3).map(lambda items: Later(Items, items)),
        st.lists(PARAMETER, max_size=3).map(tuple),
        st.sampled_from([None, "ab", collections.deque(["a", "b"])]),
    ),
)
NAMES = mostly(
    st.one_of(st.sampled_from(list(ConstraintName)), st.builds(SimpleNamespace, value=PARAMETER)),
    st.sampled_from([None, "no value attribute", SimpleNamespace()]),
)
IDS = mostly(st.one_of(st.uuids().map(str), TEXTS, st.integers()), st.sampled_from([(1, 2), None, ["unhashable"]]))
COLUMNS = st.one_of(st.lists(TEXTS, max_size=3), st.none(), st.just(("age",)))


def described(parameters: Any, columns: Any) -> Any:
    """The record with the shared lists checked by identity and left out of the comparison."""

    def describe(record: Any) -> Any:
        assert type(record) is dict
        [(identifier, inner)] = record.items()
        assert type(inner) is dict
        assert list(inner) == ["name", "code", "parameters", "columns", "message"]
        assert inner["parameters"] is parameters
        assert inner["columns"] is columns
        assert type(inner["message"]) is str
        return identifier, inner["name"], inner["code"], inner["message"]

    return describe


@property_settings(400)
@given(code=CODES, parameters=PARAMETER_LISTS, name=NAMES, identifier=IDS, columns=COLUMNS)
def test_record_and_failures_match_the_rendered_table(
    code: Any, parameters: Any, name: Any, identifier: Any, columns: Any
) -> None:
    code, parameters, name = built(code), built(parameters), built(name)
    owner = maviel.DataConstraint(name)
    owner.id, owner.columns = identifier, columns
    describe = described(parameters, columns)
    native = observe(lambda: owner.get_violation_info(code, parameters), describe)
    # The twin's operation on the same native constraint: both read its attributes the same way.
    reference = observe(lambda: twin.DataConstraint.get_violation_info(owner, code, parameters), describe)
    assert native == reference


@property_settings(200)
@given(code=KNOWN_CODES, parameters=st.lists(PARAMETER, min_size=2, max_size=4), keyword=st.booleans())
def test_every_known_code_renders_its_template(code: str, parameters: list[Any], keyword: bool) -> None:
    parameters = built(parameters)
    owner = maviel.DataConstraint(ConstraintName.NUMERIC_RANGE_CONSTRAINT)
    call = (
        (lambda: owner.get_violation_info(parameters=parameters, code=code))
        if keyword
        else (lambda: owner.get_violation_info(code, parameters))
    )
    native = observe(call, lambda record: record[owner.id]["message"])
    reference = observe(lambda: TEMPLATES[code].format(*parameters), lambda message: message)
    assert native == reference
