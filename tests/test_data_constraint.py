"""Tests for DataConstraint: the record, loading it from JSON, the checking frame and violation messages.

The tests that take the ``maviel`` fixture run against the native module and its plain-Python twin. The
concrete constraints they build are mixins made into subclasses of the ``DataConstraint`` under test
(``made``). The leak checks are the native module's alone.
"""

from __future__ import annotations

import enum
import functools
import inspect
import pickle
import types
import uuid
from abc import abstractmethod
from collections import OrderedDict
from collections.abc import Callable
from decimal import Decimal
from types import ModuleType
from typing import Any

import numpy as np
import pandas as pd
import pytest

from leakcheck import assert_no_leaks
from service.core.constraints import maviel as native
from service.core.constraints.constants import ConstraintKind, ConstraintName
from twins import maviel as twin

NAME = ConstraintName.NUMERIC_RANGE_CONSTRAINT
KIND = ConstraintKind.SINGLE_COLUMN
ATTRIBUTES = ["name", "id", "kind", "columns", "content", "constraint_learned"]

# The violation messages as users read them; "message" is template.format(*parameters).
TEMPLATES = {
    "QRBDD9001E": "The values of the {0} and {1} features rarely occur together.",
    "QRBDD9002E": "The {0} feature value falls outside of the training data distribution.",
    "QRBDD9003E": "The {0} feature values are typically between the range of {1}.",
    "QRBDD9004E": "For the {0} feature the value of {1} feature falls outside of the training data distribution.",
    "QRBDD9005E": "For the {0} feature the value of the {1} feature is outside of its typical value ranges.",
    "QRBDD9006E": "The {0} feature value is unexpected.",
    "QRBDD9007E": (
        "The {0} and {1} feature values are causing a drop in accuracy. The {0} feature has a large impact on drift. "
        "The {1} feature has some impact on drift. The feature values are similar to those in the training data, "
        "but the model is known to provide incorrect predictions for similar transactions in the training data."
    ),
    "QRBDD9008E": (
        "Review the {0} and {1} feature values to determine why the model may be providing incorrect predictions. "
        "Supplement the training data with similar records with corrected predictions and retrain the model."
    ),
    "QRBDD9009E": (
        "The {0} and {1} feature values are unexpected compared to the training data. The feature values exhibit "
        "the following inconsistencies."
    ),
    "QRBDD9010E": (
        "These transactions are not causing drift so no action may be needed. Review the {0} and {1} features to "
        "determine why their values are not consistent with the training data. If a value is unexpected, a data "
        "entry or data processing problem may exist or the type of data the model is processing may be slowly "
        "changing."
    ),
}
ONE_PLACEHOLDER = {"QRBDD9002E", "QRBDD9006E"}


# ---- helpers ----------------------------------------------------------------


def constraint(maviel: ModuleType, columns: list[Any] | None = None, name: Any = NAME) -> Any:
    built = maviel.DataConstraint(name, KIND)
    built.columns = ["age", "income"] if columns is None else columns
    return built


@functools.cache
def made(maviel: ModuleType, mixin: type) -> Any:
    """The concrete constraint ``mixin`` as a subclass of the module's ``DataConstraint``."""
    return type(mixin.__name__, (mixin, maviel.DataConstraint), {})


def expected_record(owner: Any, code: str, parameters: list[Any]) -> dict[Any, dict[str, Any]]:
    return {
        owner.id: {
            "name": owner.name.value,
            "code": code,
            "parameters": parameters,
            "columns": owner.columns,
            "message": TEMPLATES[code].format(*parameters),
        }
    }


def error_text(operation: Callable[[], object], error: type[BaseException]) -> str:
    with pytest.raises(error) as info:
        operation()
    return str(info.value)


class Recorded:
    """A JSON object that can only be read through get(key), recording each key asked for."""

    def __init__(self, data: dict[str, Any], fail_on: str | None = None) -> None:
        self.data = data
        self.fail_on = fail_on
        self.keys: list[str] = []

    def get(self, key: str) -> Any:
        self.keys.append(key)
        if key == self.fail_on:
            raise LookupError(key)
        return self.data.get(key)


class Checker:
    """A concrete constraint whose own check records what the frame hands it."""

    def __init__(self, columns: list[Any]) -> None:
        super().__init__(NAME, KIND)
        self.columns = columns
        self.received: list[tuple[Any, Any]] = []
        self.answer: dict[str, Any] = {"checked": True}

    def _check_violations(self, payload: pd.DataFrame, result_df: pd.DataFrame) -> dict[str, Any]:
        self.received.append((payload, result_df))
        return self.answer


TS = pd.Timestamp("2024-05-01")


def payload() -> pd.DataFrame:
    return pd.DataFrame(
        {
            "age": [31.0, np.nan, 45.0, 52.0, 28.0],
            "city": ["Oslo", "Rome", None, "Lima", "Kyiv"],
            "seen": [TS, TS, TS, pd.NaT, TS],
            "note": [None, "a", "b", "c", np.nan],
        },
        index=[10, 20, 30, 40, 50],
    )


# ---- the module and the class -------------------------------------------------


def test_module_binds_its_imports(maviel: ModuleType) -> None:
    assert maviel.uuid is uuid
    assert maviel.abstractmethod is abstractmethod
    assert maviel.OrderedDict is OrderedDict
    assert maviel.pd is pd
    assert maviel.ConstraintKind is ConstraintKind
    assert maviel.ConstraintName is ConstraintName


def test_class_is_a_plain_class_with_a_class_private_preprocess(maviel: ModuleType) -> None:
    cls = maviel.DataConstraint
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__module__ == maviel.__name__
    assert cls.__name__ == cls.__qualname__ == "DataConstraint"
    assert "_DataConstraint__preprocess" in vars(cls)
    assert "__preprocess" not in vars(cls)
    assert not inspect.isabstract(cls)


@pytest.mark.parametrize(
    ("attribute", "abstract"),
    [
        ("learn_constraints", True),
        ("to_json", True),
        ("_check_violations", True),
        ("from_json", True),
        ("__init__", False),
        ("_DataConstraint__preprocess", False),
        ("check_violations", False),
        ("get_violation_info", False),
    ],
)
def test_abstract_markers_are_visible_but_do_not_stop_construction(
    maviel: ModuleType, attribute: str, abstract: bool
) -> None:
    operation = vars(maviel.DataConstraint)[attribute]
    assert getattr(operation, "__isabstractmethod__", False) is abstract
    assert isinstance(maviel.DataConstraint(), maviel.DataConstraint)


# ---- construction -------------------------------------------------------------


OTHER = object()


@pytest.mark.parametrize(
    ("call", "name", "kind"),
    [
        pytest.param(lambda m: m.DataConstraint(), None, None, id="no-arguments"),
        pytest.param(lambda m: m.DataConstraint(NAME), NAME, None, id="name-only"),
        pytest.param(lambda m: m.DataConstraint(NAME, KIND), NAME, KIND, id="positional"),
        pytest.param(lambda m: m.DataConstraint(kind=KIND), None, KIND, id="kind-keyword-only"),
        pytest.param(lambda m: m.DataConstraint(kind=KIND, name=NAME), NAME, KIND, id="keywords-reversed"),
        pytest.param(lambda m: m.DataConstraint("free text", OTHER), "free text", OTHER, id="unchecked-types"),
    ],
)
def test_constructor_sets_the_attributes_in_order(
    maviel: ModuleType, call: Callable[[ModuleType], Any], name: Any, kind: Any
) -> None:
    made = call(maviel)
    assert list(vars(made)) == ATTRIBUTES
    assert made.name is name
    assert made.kind is kind
    assert type(made.id) is str
    assert made.columns == [] and type(made.columns) is list
    assert made.content == {} and type(made.content) is dict
    assert made.constraint_learned is False


def test_id_is_the_text_of_a_fresh_random_uuid(maviel: ModuleType) -> None:
    ids = [maviel.DataConstraint(NAME, KIND).id for _ in range(50)]
    assert len(set(ids)) == len(ids)
    for text in ids:
        parsed = uuid.UUID(text)
        assert len(text) == 36
        assert parsed.version == 4
        assert str(parsed) == text  # lower-case hex in 8-4-4-4-12 groups


def test_instances_do_not_share_their_columns_or_content(maviel: ModuleType) -> None:
    first, second = maviel.DataConstraint(NAME, KIND), maviel.DataConstraint(NAME, KIND)
    assert first.id != second.id
    assert first.columns is not second.columns
    assert first.content is not second.content
    first.columns.append("age")
    first.content["min"] = 1
    assert second.columns == [] and second.content == {}


class FixedId:
    def __str__(self) -> str:
        return "fixed-id"


class GeneratorDown(Exception):
    pass


def test_uuid_module_is_looked_up_when_an_instance_is_built(
    maviel: ModuleType, monkeypatch: pytest.MonkeyPatch
) -> None:
    calls: list[str] = []

    def uuid4() -> FixedId:
        calls.append("uuid4")
        return FixedId()

    monkeypatch.setattr(maviel, "uuid", types.SimpleNamespace(uuid4=uuid4))
    made = maviel.DataConstraint(NAME)
    assert made.id == "fixed-id" and type(made.id) is str
    assert calls == ["uuid4"]


def test_failing_id_generator_stops_construction_after_the_name(
    maviel: ModuleType, monkeypatch: pytest.MonkeyPatch
) -> None:
    def uuid4() -> None:
        raise GeneratorDown

    monkeypatch.setattr(maviel, "uuid", types.SimpleNamespace(uuid4=uuid4))
    blank = maviel.DataConstraint.__new__(maviel.DataConstraint)
    with pytest.raises(GeneratorDown):
        blank.__init__(NAME, KIND)
    assert vars(blank) == {"name": NAME}


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda c: c.learn_constraints(), id="learn_constraints"),
        pytest.param(lambda c: c.to_json(), id="to_json"),
        pytest.param(lambda c: c._check_violations(payload(), payload()), id="_check_violations"),
    ],
)
def test_abstract_bodies_raise_not_implemented_without_message(
    maviel: ModuleType, call: Callable[[Any], object]
) -> None:
    with pytest.raises(NotImplementedError) as info:
        call(constraint(maviel, maviel))
    assert type(info.value) is NotImplementedError
    assert info.value.args == ()
    assert str(info.value) == ""


# ---- from_json ----------------------------------------------------------------


SOME_UUID = "0f8fad5b-d9cb-469f-a165-70867728950e"


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(
            {"id": SOME_UUID, "kind": "single_column", "columns": ["age"], "content": {"min": 1}}, id="uuid-id"
        ),
        pytest.param(
            {"id": "not a uuid", "kind": "two_column", "columns": ["a", "b"], "content": {}}, id="any-text-id"
        ),
        pytest.param({"id": 17, "kind": "single_column", "columns": ("x",), "content": [1, 2]}, id="no-validation"),
        pytest.param({"kind": "single_column", "columns": ["age"], "content": {"min": 1}}, id="missing-id"),
        pytest.param({"id": SOME_UUID, "kind": "two_column"}, id="missing-columns-and-content"),
        pytest.param(
            {"id": SOME_UUID, "kind": ConstraintKind.TWO_COLUMN, "columns": [], "content": {}}, id="kind-as-member"
        ),
    ],
)
def test_from_json_loads_into_the_instance_through_get(maviel: ModuleType, data: dict[str, Any]) -> None:
    loaded = maviel.DataConstraint(NAME, KIND)
    source = Recorded(data)
    assert loaded.from_json(source) is None
    assert source.keys == ["id", "kind", "columns", "content"]
    assert list(vars(loaded)) == ATTRIBUTES
    assert loaded.name is NAME
    assert loaded.id is data.get("id")
    assert loaded.kind is ConstraintKind(data["kind"])
    assert loaded.columns is data.get("columns")
    assert loaded.content is data.get("content")
    assert loaded.constraint_learned is True


def test_from_json_accepts_a_plain_dict_and_keeps_the_stored_id_over_a_store_load_cycle(maviel: ModuleType) -> None:
    stored = {"id": SOME_UUID, "name": "ignored", "kind": "two_column", "columns": ["a", "b"], "content": {"n": 3}}
    first, second = maviel.DataConstraint(NAME, KIND), maviel.DataConstraint(NAME, KIND)
    first.from_json(stored)
    second.from_json(stored)
    assert first.id == second.id == SOME_UUID
    assert first.name is NAME
    assert first.columns is second.columns is stored["columns"]


def test_from_json_looks_up_constraint_kind_when_called(maviel: ModuleType, monkeypatch: pytest.MonkeyPatch) -> None:
    seen: list[Any] = []

    def kind_of(value: Any) -> str:
        seen.append(value)
        return "made-kind"

    monkeypatch.setattr(maviel, "ConstraintKind", kind_of)
    loaded = maviel.DataConstraint()
    loaded.from_json({"id": "x", "kind": "anything", "columns": [], "content": {}})
    assert seen == ["anything"]
    assert loaded.kind == "made-kind"


@pytest.mark.parametrize(
    "kind",
    [pytest.param(None, id="missing"), "SINGLE_COLUMN", "nope", 1, pytest.param(["single_column"], id="unhashable")],
)
def test_from_json_with_a_bad_kind_fails_after_replacing_only_the_id(maviel: ModuleType, kind: Any) -> None:
    data = {"id": SOME_UUID, "columns": ["age"], "content": {"min": 1}}
    if kind is not None:
        data["kind"] = kind
    loaded = maviel.DataConstraint(NAME, KIND)
    before = dict(vars(loaded))
    source = Recorded(data)
    expected = error_text(lambda: ConstraintKind(kind), ValueError)
    with pytest.raises(ValueError) as info:
        loaded.from_json(source)
    assert str(info.value) == expected
    assert source.keys == ["id", "kind"]
    assert loaded.id == SOME_UUID
    for attribute in ("name", "kind", "columns", "content", "constraint_learned"):
        assert getattr(loaded, attribute) is before[attribute]


def test_from_json_has_no_rollback_when_a_read_fails(maviel: ModuleType) -> None:
    loaded = maviel.DataConstraint(NAME, None)
    content_before = loaded.content
    source = Recorded({"id": "x", "kind": "two_column", "columns": ["a"], "content": {}}, fail_on="content")
    with pytest.raises(LookupError):
        loaded.from_json(source)
    assert (loaded.id, loaded.kind, loaded.columns) == ("x", ConstraintKind.TWO_COLUMN, ["a"])
    assert loaded.content is content_before
    assert loaded.constraint_learned is False


@pytest.mark.parametrize(
    "json_obj",
    [None, 5, "text", ["id"], object(), pytest.param(types.SimpleNamespace(items=list), id="items-only")],
    ids=repr,
)
def test_from_json_without_get_fails_before_changing_anything(maviel: ModuleType, json_obj: Any) -> None:
    loaded = maviel.DataConstraint(NAME, KIND)
    before = dict(vars(loaded))
    expected = error_text(lambda: json_obj.get, AttributeError)
    with pytest.raises(AttributeError) as info:
        loaded.from_json(json_obj)
    assert str(info.value) == expected
    assert vars(loaded) == before
    assert all(getattr(loaded, key) is value for key, value in before.items())


# ---- check_violations -----------------------------------------------------------


@pytest.mark.parametrize(
    ("columns", "labels"),
    [
        pytest.param(["age"], [10, 30, 40, 50], id="nan"),
        pytest.param(["city"], [10, 20, 40, 50], id="none"),
        pytest.param(["seen"], [10, 20, 30, 50], id="nat"),
        pytest.param(["note"], [20, 30, 40], id="none-and-nan"),
        pytest.param(["seen", "age", "city"], [10, 50], id="several"),
        pytest.param([], [10, 20, 30, 40, 50], id="no-columns-keeps-all"),
        pytest.param(None, [], id="columns-none-considers-all"),
    ],
)
def test_rows_missing_a_value_in_the_constraint_columns_are_dropped(
    maviel: ModuleType, columns: Any, labels: list[int]
) -> None:
    frame, result_df = payload(), payload()
    untouched = frame.copy(deep=True)
    checker = made(maviel, Checker)(columns)
    outcome = checker.check_violations(frame, result_df)
    pd.testing.assert_frame_equal(frame, untouched)
    if not labels:
        assert outcome == {} and checker.received == []
        return
    assert outcome is checker.answer
    [(received, passed_result)] = checker.received
    assert list(received.index) == labels
    pd.testing.assert_frame_equal(received, frame.dropna(subset=columns))
    assert passed_result is result_df


@pytest.mark.parametrize(
    "frame",
    [
        pytest.param(payload().assign(age=np.nan), id="every-row-missing"),
        pytest.param(payload().iloc[0:0], id="no-rows"),
    ],
)
def test_nothing_left_to_check_gives_a_new_empty_dict(maviel: ModuleType, frame: pd.DataFrame) -> None:
    checker = made(maviel, Checker)(["age"])
    first = checker.check_violations(frame, None)
    second = checker.check_violations(frame, None)
    assert first == {} and type(first) is dict
    assert first is not second
    assert checker.received == []
    # The base, which has no check of its own, gets there too.
    assert maviel.DataConstraint().check_violations(frame.iloc[0:0], None) == {}
    assert constraint(maviel, ["age"]).check_violations(frame, None) == {}


@pytest.mark.parametrize("result_df", [payload(), None, pytest.param(object(), id="object")])
def test_result_frame_is_handed_on_as_given(maviel: ModuleType, result_df: Any) -> None:
    checker = made(maviel, Checker)([])
    checker.check_violations(payload(), result_df)
    assert checker.received[0][1] is result_df


def test_base_without_its_own_check_raises_for_rows_left(maviel: ModuleType) -> None:
    with pytest.raises(NotImplementedError) as info:
        constraint(maviel, ["age"]).check_violations(payload(), payload())
    assert str(info.value) == ""


@pytest.mark.parametrize("columns", [["salary"], ["age", "salary", "bonus"]])
def test_unknown_column_raises_the_pandas_key_error(maviel: ModuleType, columns: list[str]) -> None:
    checker = made(maviel, Checker)(columns)
    expected = error_text(lambda: payload().dropna(subset=columns), KeyError)
    with pytest.raises(KeyError) as info:
        checker.check_violations(payload(), None)
    assert str(info.value) == expected
    assert checker.received == []


class OwnPrivatePreprocess(Checker):
    def __preprocess(self, payload: pd.DataFrame) -> pd.DataFrame:  # stored as _OwnPrivatePreprocess__preprocess
        raise AssertionError("the subclass's private operation must not be used")


class ReplacedPreprocess(Checker):
    def _DataConstraint__preprocess(self, payload: pd.DataFrame) -> Any:
        self.received.append(("preprocess", payload))
        return self.replacement


def test_subclass_private_preprocess_does_not_replace_the_base_one(maviel: ModuleType) -> None:
    checker = made(maviel, OwnPrivatePreprocess)(["age"])
    assert "_OwnPrivatePreprocess__preprocess" in vars(OwnPrivatePreprocess)
    checker.check_violations(payload(), None)
    assert list(checker.received[0][0].index) == [10, 30, 40, 50]


@pytest.mark.parametrize(
    ("replacement", "outcome"),
    [
        pytest.param(payload().iloc[[4]], "checked", id="frame"),
        pytest.param(payload().iloc[0:0], "empty", id="empty-frame"),
        pytest.param([], "empty", id="empty-list"),
        pytest.param(["row"], "checked", id="any-sized"),
    ],
)
def test_preprocess_overridden_under_the_class_private_name_is_used(
    maviel: ModuleType, replacement: Any, outcome: str
) -> None:
    checker = made(maviel, ReplacedPreprocess)(["age"])
    checker.replacement = replacement
    frame = payload()
    result = checker.check_violations(frame, "result")
    assert checker.received[0] == ("preprocess", frame)
    if outcome == "empty":
        assert result == {} and len(checker.received) == 1
    else:
        assert result is checker.answer
        assert checker.received[1][0] is replacement
        assert checker.received[1][1] == "result"


def test_preprocess_returns_the_filtered_frame(maviel: ModuleType) -> None:
    frame = payload()
    filtered = constraint(maviel, ["city"])._DataConstraint__preprocess(frame)
    assert list(filtered.index) == [10, 20, 40, 50]
    assert len(frame) == 5


class StubFrame:
    """Answers dropna(subset=...) with a fixed result, so that leak checks measure the frame code, not pandas."""

    def __init__(self, kept: Any) -> None:
        self.kept = kept
        self.subset: Any = None

    def dropna(self, subset: Any) -> Any:
        self.subset = subset
        if self.kept is KeyError:
            raise KeyError(list(subset))
        return self.kept


def test_check_violations_reaches_the_payload_only_through_dropna_and_the_length_of_its_result(
    maviel: ModuleType,
) -> None:
    checker, frame = made(maviel, Checker)(["age"]), StubFrame(["row"])
    assert checker.check_violations(frame, "result") is checker.answer
    assert frame.subset is checker.columns
    assert checker.received == [(["row"], "result")]
    assert made(maviel, Checker)(["age"]).check_violations(StubFrame(()), "result") == {}


# ---- concrete subclasses ----------------------------------------------------------


class AgeRange:
    """A complete constraint: learns a range, stores and loads it, reports rows outside of it."""

    def __init__(self) -> None:
        super().__init__(NAME, KIND)

    def learn_constraints(self, frame: pd.DataFrame, column: str) -> None:  # type: ignore[override]
        self.columns = [column]
        self.content = {"min": float(frame[column].min()), "max": float(frame[column].max())}
        self.constraint_learned = True

    def to_json(self) -> dict[str, Any]:
        return {
            "id": self.id,
            "name": self.name.value,
            "kind": self.kind.value,
            "columns": self.columns,
            "content": self.content,
        }

    def from_json(self, json_obj: Any) -> None:
        super().from_json(json_obj)
        self.content = dict(self.content)

    def _check_violations(self, payload: pd.DataFrame, result_df: pd.DataFrame) -> dict[str, Any]:
        column = self.columns[0]
        low, high = self.content["min"], self.content["max"]
        outside = payload[(payload[column] < low) | (payload[column] > high)]
        result_df.loc[outside.index, "flagged"] = True
        if len(outside) == 0:
            return {}
        return self.get_violation_info("QRBDD9003E", [column, [low, high]])


def test_complete_subclass_learns_stores_loads_and_reports(maviel: ModuleType) -> None:
    learned = made(maviel, AgeRange)()
    learned.learn_constraints(pd.DataFrame({"age": [20.0, 60.0]}), "age")
    loaded = made(maviel, AgeRange)()
    loaded.from_json(learned.to_json())
    assert (loaded.id, loaded.kind, loaded.columns, loaded.content) == (
        learned.id,
        KIND,
        ["age"],
        {"min": 20.0, "max": 60.0},
    )
    assert loaded.constraint_learned is True

    frame = pd.DataFrame({"age": [25.0, np.nan, 70.0, 10.0]})
    result_df = pd.DataFrame({"flagged": [False] * 4})
    record = loaded.check_violations(frame, result_df)
    assert list(result_df["flagged"]) == [False, False, True, True]
    assert record == {
        learned.id: {
            "name": "numeric_range_constraint",
            "code": "QRBDD9003E",
            "parameters": ["age", [20.0, 60.0]],
            "columns": ["age"],
            "message": "The age feature values are typically between the range of [20.0, 60.0].",
        }
    }


class Unfinished:
    pass


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda c: c.learn_constraints(), id="learn_constraints"),
        pytest.param(lambda c: c.to_json(), id="to_json"),
        pytest.param(lambda c: c.check_violations(payload(), None), id="check_violations"),
    ],
)
def test_subclass_leaving_operations_undefined_fails_only_when_they_are_called(
    maviel: ModuleType, call: Callable[[Any], Any]
) -> None:
    unfinished = made(maviel, Unfinished)(NAME, KIND)
    assert list(vars(unfinished)) == ATTRIBUTES
    with pytest.raises(NotImplementedError) as info:
        call(unfinished)
    assert str(info.value) == ""
    unfinished.from_json({"id": "i", "kind": "single_column", "columns": ["age"], "content": {}})
    assert unfinished.constraint_learned is True


# ---- get_violation_info: records and messages ----------------------------------------


@pytest.mark.parametrize("code", list(TEMPLATES))
def test_every_code_gives_its_message_in_a_record_keyed_by_the_id(maviel: ModuleType, code: str) -> None:
    owner = constraint(maviel, maviel)
    parameters: list[Any] = ["age", "income"]
    record = owner.get_violation_info(code, parameters)
    assert record == expected_record(owner, code, parameters)
    assert list(record) == [owner.id]
    inner = record[owner.id]
    assert list(inner) == ["name", "code", "parameters", "columns", "message"]
    assert inner["name"] == "numeric_range_constraint"
    assert inner["code"] is code
    assert "{" not in inner["message"] and "age" in inner["message"]
    assert ("income" in inner["message"]) is (code not in ONE_PLACEHOLDER)


def test_record_shares_the_parameters_and_columns_lists(maviel: ModuleType) -> None:
    owner = constraint(maviel, ["age"])
    parameters: list[Any] = ["age"]
    inner = owner.get_violation_info("QRBDD9006E", parameters)[owner.id]
    assert inner["parameters"] is parameters
    assert inner["columns"] is owner.columns
    parameters.append("later")
    owner.columns.append("income")
    assert inner["parameters"] == ["age", "later"]
    assert inner["columns"] == ["age", "income"]


def test_each_call_builds_a_new_record(maviel: ModuleType) -> None:
    owner = constraint(maviel, maviel)
    first = owner.get_violation_info("QRBDD9001E", ["a", "b"])
    second = owner.get_violation_info("QRBDD9001E", ["a", "b"])
    assert first == second
    assert first is not second and first[owner.id] is not second[owner.id]


def test_arguments_bind_by_keyword_and_code_may_be_built_at_run_time(maviel: ModuleType) -> None:
    owner = constraint(maviel, maviel)
    code = "".join(["QRBDD", "90", "05E"])  # noqa: FLY002 - an equal text that is not the interned constant
    parameters: list[Any] = ["x", "y"]
    assert owner.get_violation_info(parameters=parameters, code=code) == expected_record(owner, code, parameters)


class Spec:
    """Renders through its own __format__, recording the format spec it is given."""

    def __init__(self) -> None:
        self.specs: list[str] = []

    def __format__(self, spec: str) -> str:
        self.specs.append(spec)
        return f"<spec {len(self.specs)}>"


class LoudText(str):
    def __format__(self, spec: str) -> str:
        return "LOUD " + str.__str__(self).upper()


class ShownText(str):
    def __str__(self) -> str:
        return "shown"


class Plain:
    def __repr__(self) -> str:
        return "Plain()"


@pytest.mark.parametrize(
    "value",
    [
        7,
        0,
        10**30,
        2.5,
        -0.0,
        1e100,
        float("nan"),
        float("inf"),
        True,
        None,
        [1, 2],
        (3, "x"),
        {"k": 1},
        Decimal("1.50"),
        np.float64(0.1),
        np.int64(3),
        NAME,
        pytest.param(Plain(), id="object-repr"),
        pytest.param(LoudText("quiet"), id="str-subclass-format"),
        pytest.param(ShownText("hidden"), id="str-subclass-str"),
        pytest.param("", id="empty-text"),
        pytest.param("{1} {0}", id="braces-in-text"),
    ],
    ids=repr,
)
def test_parameters_are_rendered_as_str_format_renders_them(maviel: ModuleType, value: Any) -> None:
    owner = constraint(maviel, maviel)
    for code, parameters in (("QRBDD9003E", ["x", value]), ("QRBDD9007E", [value, value]), ("QRBDD9006E", [value])):
        assert owner.get_violation_info(code, parameters)[owner.id]["message"] == TEMPLATES[code].format(*parameters)


@pytest.mark.parametrize(
    ("code", "parameters", "message"),
    [
        pytest.param(
            "QRBDD9002E",
            ["age"],
            "The age feature value falls outside of the training data distribution.",
            id="one-placeholder",
        ),
        pytest.param(
            "QRBDD9003E", ["x", [1, 2]], "The x feature values are typically between the range of [1, 2].", id="list"
        ),
        pytest.param(
            "QRBDD9001E",
            [LoudText("a"), None],
            "The values of the LOUD A and None features rarely occur together.",
            id="own-format-and-none",
        ),
        pytest.param(
            "QRBDD9007E",
            ["alpha", "beta"],
            "The alpha and beta feature values are causing a drop in accuracy. The alpha feature has a large impact "
            "on drift. The beta feature has some impact on drift. The feature values are similar to those in the "
            "training data, but the model is known to provide incorrect predictions for similar transactions in the "
            "training data.",
            id="each-placeholder-twice",
        ),
    ],
)
def test_message_reads_as_users_see_it(maviel: ModuleType, code: str, parameters: list[Any], message: str) -> None:
    owner = constraint(maviel, maviel)
    assert owner.get_violation_info(code, parameters)[owner.id]["message"] == message


def test_custom_format_is_called_once_per_placeholder_with_an_empty_format_spec(maviel: ModuleType) -> None:
    native, reference = Spec(), Spec()
    owner = constraint(maviel, maviel)
    message = owner.get_violation_info("QRBDD9007E", [native, "b"])[owner.id]["message"]
    assert message == TEMPLATES["QRBDD9007E"].format(reference, "b")
    assert native.specs == reference.specs == ["", ""]


class BadFormat:
    def __format__(self, spec: str) -> Any:
        return 42


class FormatFails:
    def __format__(self, spec: str) -> str:
        raise RuntimeError("cannot render")


@pytest.mark.parametrize(
    ("parameters", "error"),
    [
        pytest.param([BadFormat(), "b"], TypeError, id="format-returns-int"),
        pytest.param(["a", FormatFails()], RuntimeError, id="format-raises"),
    ],
)
def test_rendering_failures_are_those_of_str_format(
    maviel: ModuleType, parameters: list[Any], error: type[Exception]
) -> None:
    expected = error_text(lambda: TEMPLATES["QRBDD9001E"].format(*parameters), error)
    assert (
        error_text(lambda: constraint(maviel, maviel).get_violation_info("QRBDD9001E", parameters), error) == expected
    )


@pytest.mark.parametrize("code", list(TEMPLATES))
def test_extra_parameters_are_ignored(maviel: ModuleType, code: str) -> None:
    owner = constraint(maviel, maviel)
    parameters: list[Any] = ["a", "b", "c", object()]
    assert owner.get_violation_info(code, parameters)[owner.id]["message"] == TEMPLATES[code].format("a", "b")


@pytest.mark.parametrize(
    ("code", "parameters"),
    [(code, []) for code in TEMPLATES] + [(code, ["only"]) for code in TEMPLATES if code not in ONE_PLACEHOLDER],
)
def test_too_few_parameters_raise_the_str_format_index_error(
    maviel: ModuleType, code: str, parameters: list[Any]
) -> None:
    expected = error_text(lambda: TEMPLATES[code].format(*parameters), IndexError)
    assert expected.startswith("Replacement index")
    assert error_text(lambda: constraint(maviel, maviel).get_violation_info(code, parameters), IndexError) == expected


def test_placeholders_are_filled_in_order_before_a_missing_one_fails(maviel: ModuleType) -> None:
    native, reference = Spec(), Spec()
    with pytest.raises(IndexError):
        constraint(maviel, maviel).get_violation_info("QRBDD9007E", [native])
    with pytest.raises(IndexError):
        TEMPLATES["QRBDD9007E"].format(reference)
    assert native.specs == reference.specs


@pytest.mark.parametrize(
    ("code", "parameters"),
    [
        *(
            (code, ["a", "b"])
            for code in ["QRBDD9000E", "QRBDD9011E", "qrbdd9001e", "QRBDD9001E ", "QRBDD9001", "", "QRBDD9001E\x00"]
        ),
        pytest.param("QRBDD0000E", [], id="before-parameters-are-counted"),
    ],
)
def test_unknown_code_fails_on_the_missing_template(maviel: ModuleType, code: str, parameters: list[Any]) -> None:
    message = error_text(lambda: constraint(maviel, maviel).get_violation_info(code, parameters), AttributeError)
    assert message == "'NoneType' object has no attribute 'format'"


class Text(str):
    pass


class Items(list[Any]):
    pass


@pytest.mark.parametrize(
    ("code", "parameters", "reported", "got", "subclass"),
    [
        (None, ["a"], "code", "NoneType", False),
        (b"QRBDD9002E", ["a"], "code", "bytes", False),
        (9002, ["a"], "code", "int", False),
        (Text("QRBDD9002E"), ["a"], "code", "Text", True),
        (ConstraintName.NUMERIC_RANGE_CONSTRAINT, ["a"], "code", "ConstraintName", False),
        ("QRBDD9002E", None, "parameters", "NoneType", False),
        ("QRBDD9002E", ("a",), "parameters", "tuple", False),
        ("QRBDD9002E", "a", "parameters", "str", False),
        ("QRBDD9002E", Items(["a"]), "parameters", "Items", True),
        (None, None, "code", "NoneType", False),
        (Text("QRBDD9002E"), ("a",), "code", "Text", True),
        ("unknown", None, "parameters", "NoneType", False),
        ("QRBDD9001E", (), "parameters", "tuple", False),
    ],
    ids=lambda v: v if isinstance(v, str) and len(v) < 20 else None,
)
def test_code_and_parameters_must_be_exactly_str_and_list(
    maviel: ModuleType, code: Any, parameters: Any, reported: str, got: str, subclass: bool
) -> None:
    expected_type = {"code": "str", "parameters": "list"}[reported]
    owner = constraint(maviel, name=None)  # reading the name would fail: the type check must come first
    for call in (
        lambda: owner.get_violation_info(code, parameters),
        lambda: owner.get_violation_info(parameters=parameters, code=code),
    ):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == f"Argument '{reported}' has incorrect type (expected {expected_type}, got {got})"
        notes = getattr(info.value, "__notes__", [])
        if subclass:
            assert len(notes) == 1 and isinstance(notes[0], str) and notes[0]
        else:
            assert notes == []


@pytest.mark.parametrize(
    ("name", "missing"),
    [(None, "'NoneType' object has no attribute 'value'"), ("free text", "'str' object has no attribute 'value'")],
)
def test_name_without_value_fails(maviel: ModuleType, name: Any, missing: str) -> None:
    assert (
        error_text(lambda: constraint(maviel, name=name).get_violation_info("QRBDD9002E", ["a"]), AttributeError)
        == missing
    )


def test_name_is_any_object_with_a_value(maviel: ModuleType) -> None:
    owner = constraint(maviel, name=types.SimpleNamespace(value=["not", "text"]))
    assert owner.get_violation_info("QRBDD9002E", ["a"])[owner.id]["name"] == ["not", "text"]


class Intercepting(enum.Enum):
    """Members whose class serves attribute reads itself: ``value`` is not read from ``_value_``."""

    A = "stored"

    def __getattribute__(self, attribute: str) -> Any:
        if attribute == "value":
            return "served"
        return super().__getattribute__(attribute)


def test_name_value_is_read_through_the_members_own_attribute_access(maviel: ModuleType) -> None:
    owner = constraint(maviel, name=Intercepting.A)
    assert owner.get_violation_info("QRBDD9002E", ["a"])[owner.id]["name"] == "served"


class Watched:
    """Attributes served by properties that log every read, to see what is read when."""

    def __init__(self, log: list[str], id_value: Any = "watched-id") -> None:  # no base constructor: read-only
        self.log = log
        self.id_value = id_value
        self.columns_value = ["age"]

    @property  # type: ignore[misc]
    def id(self) -> Any:
        self.log.append("id")
        return self.id_value

    @property  # type: ignore[misc]
    def name(self) -> Any:
        self.log.append("name")
        log = self.log

        class Name:
            @property
            def value(self) -> str:
                log.append("name.value")
                return "watched"

        return Name()

    @property  # type: ignore[misc]
    def columns(self) -> Any:
        self.log.append("columns")
        return self.columns_value


class Logged:
    def __init__(self, log: list[str]) -> None:
        self.log = log

    def __format__(self, spec: str) -> str:
        self.log.append("format")
        return "logged"


def test_id_name_value_and_columns_are_read_in_order_before_formatting(maviel: ModuleType) -> None:
    log: list[str] = []
    owner = made(maviel, Watched)(log)
    parameters: list[Any] = [Logged(log)]
    record = owner.get_violation_info("QRBDD9002E", parameters)
    assert log == ["id", "name", "name.value", "columns", "format"]
    assert record == {
        "watched-id": {
            "name": "watched",
            "code": "QRBDD9002E",
            "parameters": parameters,
            "columns": ["age"],
            "message": TEMPLATES["QRBDD9002E"].format("logged"),
        }
    }
    assert record["watched-id"]["columns"] is owner.columns_value


@pytest.mark.parametrize(
    ("call", "error", "log_after"),
    [
        pytest.param(
            lambda o, log: o.get_violation_info("QRBDD9999E", [Logged(log)]),
            AttributeError,
            ["id", "name", "name.value", "columns"],
            id="unknown-code",
        ),
        pytest.param(lambda o, log: o.get_violation_info(None, [Logged(log)]), TypeError, [], id="wrong-code-type"),
        pytest.param(
            lambda o, log: o.get_violation_info("QRBDD9002E", (Logged(log),)), TypeError, [], id="wrong-parameters-type"
        ),
        pytest.param(
            lambda o, log: o.get_violation_info("QRBDD9001E", [Logged(log)]),
            IndexError,
            ["id", "name", "name.value", "columns", "format"],
            id="too-few-parameters",
        ),
    ],
)
def test_what_is_read_before_a_failure(
    maviel: ModuleType, call: Callable[[Any, list[str]], Any], error: type[Exception], log_after: list[str]
) -> None:
    log: list[str] = []
    with pytest.raises(error):
        call(made(maviel, Watched)(log), log)
    assert log == log_after


def test_unhashable_id_fails_as_a_dict_key_after_formatting(maviel: ModuleType) -> None:
    log: list[str] = []
    expected = error_text(lambda: {["x"]: 1}, TypeError)
    assert (
        error_text(lambda: made(maviel, Watched)(log, ["x"]).get_violation_info("QRBDD9002E", [Logged(log)]), TypeError)
        == expected
    )
    assert log == ["id", "name", "name.value", "columns", "format"]


# ---- pickling --------------------------------------------------------------------------------


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickled_instance_comes_back_with_its_attributes(maviel: ModuleType, protocol: int) -> None:
    original = maviel.DataConstraint(NAME, KIND)
    original.from_json({"id": SOME_UUID, "kind": "two_column", "columns": ["a", "b"], "content": {"min": 1.5}})
    copy = pickle.loads(pickle.dumps(original, protocol))
    assert type(copy) is maviel.DataConstraint
    assert list(vars(copy)) == list(vars(original))
    assert vars(copy) == vars(original)
    assert copy.name is NAME and copy.kind is ConstraintKind.TWO_COLUMN
    assert copy.columns is not original.columns


class NativeAgeRange(AgeRange, native.DataConstraint):
    """AgeRange on the native base, defined here so that pickle finds it by name."""


class TwinAgeRange(AgeRange, twin.DataConstraint):
    """AgeRange on the twin's base, defined here so that pickle finds it by name."""


def test_pickled_subclass_instance_keeps_working(maviel: ModuleType) -> None:
    learned = {native: NativeAgeRange, twin: TwinAgeRange}[maviel]()
    learned.learn_constraints(pd.DataFrame({"age": [1.0, 2.0]}), "age")
    copy = pickle.loads(pickle.dumps(learned))
    assert copy.to_json() == learned.to_json()


# ---- leaks ----------------------------------------------------------------------------------


LEAK_OWNER = constraint(native, ["age"])
LEAK_PARAMETERS: list[Any] = ["age", [1, 2]]
LEAK_JSON = {"id": SOME_UUID, "kind": "single_column", "columns": ["age"], "content": {"min": 1}}
LEAK_FRAME = payload()
LEAK_ROWS = StubFrame(["row"])
LEAK_NO_ROWS = StubFrame([])
LEAK_MISSING_COLUMN = StubFrame(KeyError)
LEAK_CHECKER = made(native, Checker)(["age"])
LEAK_CHECKER.answer = {}


def _check(frame: Any) -> Any:
    LEAK_CHECKER.received.clear()
    return LEAK_CHECKER.check_violations(frame, LEAK_FRAME)


def _load(data: Any) -> None:
    native.DataConstraint().from_json(data)


LEAK_CASES = [
    pytest.param(lambda: native.DataConstraint(NAME, KIND), None, id="construct"),
    pytest.param(lambda: native.DataConstraint(kind=KIND), None, id="construct-keyword"),
    pytest.param(lambda: _load(LEAK_JSON), None, id="from-json"),
    pytest.param(lambda: _load({"kind": "single_column"}), None, id="from-json-missing-keys"),
    pytest.param(lambda: _load({"id": "x", "kind": "bad"}), ValueError, id="from-json-bad-kind"),
    pytest.param(lambda: _load(None), AttributeError, id="from-json-no-get"),
    pytest.param(lambda: LEAK_OWNER.learn_constraints(), NotImplementedError, id="learn"),
    pytest.param(lambda: LEAK_OWNER.to_json(), NotImplementedError, id="to-json"),
    pytest.param(lambda: LEAK_OWNER._check_violations(LEAK_FRAME, LEAK_FRAME), NotImplementedError, id="own-check"),
    pytest.param(lambda: _check(LEAK_ROWS), None, id="check"),
    pytest.param(lambda: _check(LEAK_NO_ROWS), None, id="check-nothing-left"),
    pytest.param(lambda: _check(LEAK_MISSING_COLUMN), KeyError, id="check-missing-column"),
    pytest.param(lambda: LEAK_OWNER.check_violations(LEAK_ROWS, None), NotImplementedError, id="check-base"),
    pytest.param(lambda: LEAK_OWNER._DataConstraint__preprocess(LEAK_ROWS), None, id="preprocess"),
    pytest.param(lambda: LEAK_OWNER.get_violation_info("QRBDD9003E", LEAK_PARAMETERS), None, id="info"),
    pytest.param(lambda: LEAK_OWNER.get_violation_info("QRBDD9007E", [1.5, None, "extra"]), None, id="info-non-text"),
    pytest.param(
        lambda: LEAK_OWNER.get_violation_info(code="QRBDD9002E", parameters=[LoudText("x")]), None, id="info-keywords"
    ),
    pytest.param(lambda: LEAK_OWNER.get_violation_info("QRBDD9003E", ["x"]), IndexError, id="info-too-few"),
    pytest.param(lambda: LEAK_OWNER.get_violation_info("nope", LEAK_PARAMETERS), AttributeError, id="info-unknown"),
    pytest.param(lambda: LEAK_OWNER.get_violation_info(None, LEAK_PARAMETERS), TypeError, id="info-code-none"),
    pytest.param(
        lambda: LEAK_OWNER.get_violation_info(Text("QRBDD9002E"), LEAK_PARAMETERS),
        TypeError,
        id="info-code-subclass-note",
    ),
    pytest.param(lambda: LEAK_OWNER.get_violation_info("QRBDD9002E", ("a",)), TypeError, id="info-tuple"),
    pytest.param(
        lambda: LEAK_OWNER.get_violation_info("QRBDD9001E", ["a", FormatFails()]), RuntimeError, id="info-format-fails"
    ),
    pytest.param(
        lambda: constraint(native, name=None).get_violation_info("QRBDD9002E", ["a"]),
        AttributeError,
        id="info-name-none",
    ),
    pytest.param(lambda: LEAK_OWNER.get_violation_info("QRBDD9002E"), TypeError, id="info-binding"),
    pytest.param(lambda: native.DataConstraint(nme=NAME), TypeError, id="init-binding"),
    pytest.param(lambda: LEAK_OWNER.check_violations(1, 2, 3), TypeError, id="check-binding"),
    pytest.param(lambda: LEAK_OWNER.from_json(), TypeError, id="from-json-binding"),
]


@pytest.mark.parametrize(("operation", "raises"), LEAK_CASES)
def test_operations_do_not_leak(operation: Callable[[], object], raises: type[BaseException] | None) -> None:
    watch = (
        LEAK_OWNER,
        LEAK_OWNER.columns,
        LEAK_PARAMETERS,
        LEAK_FRAME,
        LEAK_ROWS,
        LEAK_ROWS.kept,
        LEAK_NO_ROWS,
        LEAK_JSON["columns"],
        NAME,
        KIND,
    )
    assert_no_leaks(operation, raises=raises, watch=watch)
