"""Fuzzes DataConstraint's violation records and JSON loading against its plain-Python twin.

get_violation_info is called with fuzz-chosen codes (the ten real ones, codes
built at run time, str subclasses, unknown texts, non-texts) and parameter
lists of any length and content: texts with and without non-ASCII characters,
numbers, containers, values with their own __format__ (returning odd texts,
non-texts, raising, or emptying the very list being formatted), on
constraints whose name, id and columns are fuzz-chosen too. The result must
be what the twin's operation (``twins/maviel.py``) gives for the same
attributes, with the caller's parameters list and the constraint's columns
list themselves in the record; failures must match in type and text. from_json
is checked the same way against the twin's.
"""

from __future__ import annotations

import sys
import types
from typing import Any

import atheris

with atheris.instrument_imports(include=["fuzzlib", "service", "twins"]):
    import fuzzlib
    from fuzzlib import Finding, Lazy, Outcome, attempt, junk, pick, same_outcome
    from service.core.constraints import maviel
    from service.core.constraints.constants import ConstraintKind, ConstraintName
    from twins import maviel as twin
from test_data_constraint import TEMPLATES

CODES = list(TEMPLATES)

# The parameters list of the call being made, for Formatter to tamper with.
CURRENT: list[Any] = []


class Formatter:
    """A parameter whose __format__ is chosen by the fuzz data."""

    def __init__(self, fdp: atheris.FuzzedDataProvider) -> None:
        self.kind = fdp.ConsumeIntInRange(0, 5)
        self.text = fuzzlib.text(fdp, 12)

    def __format__(self, how: str) -> Any:
        if self.kind == 0:
            return self.text
        if self.kind == 1:
            if CURRENT:
                CURRENT[0].clear()
            return self.text
        if self.kind == 2:
            raise fuzzlib.Boom("format")
        if self.kind == 3:
            return 7  # not a str: format() refuses it
        if self.kind == 4:
            return fuzzlib.TextSubclass(self.text)
        if CURRENT:
            CURRENT[0].extend(["more"] * 30)
        return "é" + self.text


class ValueProperty:
    """A name whose value is a property computed on each read."""

    def __init__(self, value: Any) -> None:
        self._value = value

    @property
    def value(self) -> Any:
        return self._value


def parameter(fdp: atheris.FuzzedDataProvider) -> Any:
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind <= 3:
        return fuzzlib.text(fdp)
    if kind == 4:
        return Formatter(fdp)
    if kind == 5:
        return fuzzlib.number(fdp)
    if kind == 6:
        return "".join(["a", fuzzlib.text(fdp, 4)])
    return junk(fdp, 1, calm=True)


def code(fdp: atheris.FuzzedDataProvider) -> Any:
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind <= 4:
        return pick(fdp, CODES)
    if kind == 5:
        chosen = pick(fdp, CODES)
        return "".join([chosen[:5], chosen[5:]])  # equal, but not the interned object
    if kind == 6:
        return fuzzlib.TextSubclass(pick(fdp, CODES))
    if kind == 7:
        return fuzzlib.text(fdp, 12)
    return junk(fdp, 1, calm=True)


def name(fdp: atheris.FuzzedDataProvider) -> Any:
    kind = fdp.ConsumeIntInRange(0, 6)
    if kind <= 2:
        return pick(fdp, list(ConstraintName))
    if kind == 3:
        return fuzzlib.Colour.RED
    if kind == 4:
        return ValueProperty(junk(fdp, 1, calm=True))
    if kind == 5:
        return types.SimpleNamespace(value=junk(fdp, 1, calm=True))
    return junk(fdp, 1, calm=True)


def make_pair(fdp: atheris.FuzzedDataProvider) -> tuple[Any, Any]:
    """The same constraint twice: one to call natively, one with the same attributes for the twin's operation."""
    chosen_name = name(fdp)
    native = maviel.DataConstraint(chosen_name, fdp.ConsumeBool())
    reference = types.SimpleNamespace(name=chosen_name, id=native.id, columns=[])
    if fdp.ConsumeIntInRange(0, 4) == 0:
        native.id = reference.id = junk(fdp, 1, calm=True)
    if fdp.ConsumeBool():
        native.columns = [fuzzlib.text(fdp, 6) for _ in range(fdp.ConsumeIntInRange(0, 3))]
        reference.columns = list(native.columns)
    return native, reference


def check_violation_info(fdp: atheris.FuzzedDataProvider) -> None:
    native, reference = make_pair(fdp)
    given_code = code(fdp)
    items = [parameter(fdp) for _ in range(fdp.ConsumeIntInRange(0, 4))]
    kind = fdp.ConsumeIntInRange(0, 9)
    native_parameters: Any = list(items)
    reference_parameters: Any = list(items)
    if kind == 8:
        native_parameters = reference_parameters = tuple(items)
    elif kind == 9:
        native_parameters, reference_parameters = fuzzlib.ListSubclass(items), fuzzlib.ListSubclass(items)
    CURRENT[:] = [native_parameters]
    a = attempt(lambda: native.get_violation_info(given_code, native_parameters))
    CURRENT[:] = [reference_parameters]
    b = attempt(lambda: twin.DataConstraint.get_violation_info(reference, given_code, reference_parameters))
    CURRENT.clear()
    what = Lazy(lambda: f"get_violation_info({given_code!r}, {items!r}) with name {reference.name!r}")
    same_outcome(a, b, what)
    if a.ok:
        compare_records(a, b, native, native_parameters, what)
    if not same_list(native_parameters, reference_parameters):
        raise Finding(f"{what}: parameters afterwards {native_parameters!r} vs {reference_parameters!r}")


def same_list(a: Any, b: Any) -> bool:
    return type(a) is type(b) and len(a) == len(b) and all(x is y for x, y in zip(a, b, strict=True))


def compare_records(a: Outcome, b: Outcome, native: Any, parameters: Any, what: object) -> None:
    got, expected = a.value, b.value
    if type(got) is not dict or len(got) != 1 or list(got) != list(expected):
        raise Finding(f"{what}: record {got!r}, expected {expected!r}")
    inner, expected_inner = got[native.id], next(iter(expected.values()))
    if type(inner) is not dict or list(inner) != ["name", "code", "parameters", "columns", "message"]:
        raise Finding(f"{what}: inner record {inner!r}")
    if inner["parameters"] is not parameters or inner["columns"] is not native.columns:
        raise Finding(f"{what}: the record must hold the caller's parameters and the constraint's columns")
    if inner["code"] is not expected_inner["code"]:
        raise Finding(f"{what}: code {inner['code']!r}")
    if not fuzzlib.same_value(inner["name"], expected_inner["name"]):
        raise Finding(f"{what}: name {inner['name']!r} vs {expected_inner['name']!r}")
    if type(inner["message"]) is not str or inner["message"] != expected_inner["message"]:
        raise Finding(f"{what}: message {inner['message']!r} vs {expected_inner['message']!r}")


class GetOnly:
    """A mapping read only through get."""

    def __init__(self, entries: dict[str, Any]) -> None:
        self.entries = entries

    def get(self, key: str) -> Any:
        return self.entries.get(key)


ATTRIBUTES = ("name", "id", "kind", "columns", "content", "constraint_learned")


def check_from_json(fdp: atheris.FuzzedDataProvider) -> None:
    native = maviel.DataConstraint(name(fdp))
    reference = types.SimpleNamespace(**{n: getattr(native, n) for n in ATTRIBUTES})
    entries: dict[str, Any] = {}
    for key in ("id", "kind", "columns", "content"):
        choice = fdp.ConsumeIntInRange(0, 4)
        if choice == 0:
            continue
        if key == "kind" and choice < 4:
            entries[key] = pick(fdp, [k.value for k in ConstraintKind])
        else:
            entries[key] = junk(fdp, 1, calm=True)
    json_obj: Any = entries
    if fdp.ConsumeIntInRange(0, 3) == 0:
        json_obj = GetOnly(entries)
    elif fdp.ConsumeIntInRange(0, 5) == 0:
        json_obj = junk(fdp, 1, calm=True)
    a = attempt(lambda: native.from_json(json_obj))
    b = attempt(lambda: twin.DataConstraint.from_json(reference, json_obj))
    what = Lazy(lambda: f"from_json({entries!r})")
    same_outcome(a, b, what)
    if a.ok and a.value is not None:
        raise Finding(f"{what}: returned {a.value!r}")
    for attribute in ATTRIBUTES:
        x, y = getattr(native, attribute), getattr(reference, attribute)
        if x is not y:
            raise Finding(f"{what}: {attribute} {x!r} vs {y!r}")


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    for _ in range(fdp.ConsumeIntInRange(1, 3)):
        if fdp.ConsumeIntInRange(0, 4):
            check_violation_info(fdp)
        else:
            check_from_json(fdp)


if __name__ == "__main__":
    fuzzlib.setup_and_fuzz(test_one_input)
    sys.exit(0)
