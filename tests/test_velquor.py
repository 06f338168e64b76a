"""Tests for the indirect-bias correlation module: the module frame, argument
checks, the coefficient aggregation, the attribute selection, the correlation
identification model and the majority/minority mappings.

Most of the selection and mapping logic is driven without Spark: a subclass of
``CorrelationUtils`` whose model step returns given model details, and a
subclass of ``MappingUtils`` whose two attribute mappings report what they were
handed, together with small stand-ins for a data frame. The Spark tests use
small deterministic frames and fit each model once (module-scoped fixtures);
where the unseeded train/test split enters, they check structure and
invariants instead of numbers.

The tests that take the ``velquor`` fixture run against the native module and
its plain-Python twin; the module-scoped Spark fixtures fit their models once
for each. The leak checks are the native module's alone.
"""

from __future__ import annotations

import contextlib
import functools
import itertools
import logging
import math
import operator
import os
import statistics
import types
import uuid
import warnings
from collections import OrderedDict
from collections.abc import Callable, Iterator
from types import ModuleType
from typing import Any

import numpy as np
import pyspark.sql.functions as F
import pytest
from pyspark.errors import AnalysisException, ArrayIndexOutOfBoundsException, IllegalArgumentException
from pyspark.ml import Pipeline
from pyspark.ml.classification import LogisticRegression
from pyspark.ml.feature import (
    IndexToString,
    OneHotEncoder,
    QuantileDiscretizer,
    StandardScaler,
    StringIndexer,
    VectorAssembler,
)
from pyspark.ml.linalg import DenseVector
from pyspark.ml.regression import LinearRegression

from hostile import Emptying, empty_holders
from leakcheck import assert_no_leaks
from zemko_trelm_utils import extras
from zemko_trelm_utils.fairness.batch.utils import constants, date_util, python_util, sql_utils
from zemko_trelm_utils.fairness.batch.utils.date_util import DateUtil
from zemko_trelm_utils.fairness.batch.utils.indirect_bias import velquor as native
from zemko_trelm_utils.fairness.batch.utils.sql_utils import SQLUtils

LOGGER_NAME = "zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor"
INFO = logging.INFO
CLASSIFICATION = constants.CLASSIFICATION_MODEL_TYPE
REGRESSION = constants.REGRESSION_MODEL_TYPE

IDENTIFYING = "Identifying correlated attributes for {}"
LOW_QUALITY = (
    "The quality of the generated correlation identification model is below threshold. "
    "Hence returning empty correlations for the protected attribute {}"
)
NONE_CORRELATED = "There are no correlated attributes for protected attribute '{}'"
FIND_TIME = "Time taken to find correlated attributes for the protected attribute {} is {} seconds."
BUILD_START = "Started building correlation identification model for the protected attribute {}"
LOGISTIC = "Building logistic regression model to identify correlated attributes for {}"
LINEAR = "Building linear regression model to identify correlated attributes for {}"
BUILD_TIME = "Time taken to build correlation identification model for the protected attribute {} is {} seconds."
MAPPING_START = "Started finding correlated majority/minority for the protected attribute {}"
MAPPING_TIME = "Time taken to find correlated majority/minority for the protected attribute {} is {} seconds."

TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"

CORRELATION_OPERATIONS = [
    "find_correlated_attributes",
    "build_correlation_identification_model",
    "get_aggregate_coefficients",
]
MAPPING_OPERATIONS = [
    "find_correlated_maj_min",
    "find_maj_min_mapping",
    "get_mapping_for_categorical_corr_attr",
    "get_mapping_for_numerical_corr_attr",
    "get_formatted_correlation_values",
]


# ---- helpers and stand-ins --------------------------------------------------------------


class Boom(Exception):
    """Raised by the stand-ins that must not be touched."""


class Text(str):
    pass


class Listing(list):
    pass


class Record(dict):
    pass


class Untouchable:
    """A data frame that fails on any use."""

    def __getattribute__(self, name: str) -> Any:
        raise Boom(name)


class Clock:
    """A millisecond clock that moves on 2.5 seconds per reading."""

    def __init__(self) -> None:
        self.now = 1_000
        self.readings = 0

    def __call__(self) -> int:
        self.readings += 1
        self.now += 2_500
        return self.now - 2_500


def stopped_clock() -> int:
    raise Boom("clock")


@pytest.fixture
def clock(monkeypatch: pytest.MonkeyPatch) -> Clock:
    fake = Clock()
    monkeypatch.setattr(DateUtil, "current_milli_time", fake)
    return fake


def logged(caplog: pytest.LogCaptureFixture) -> list[tuple[str, int, str]]:
    """The records of the module logger and the root logger, in order."""
    return [(r.name, r.levelno, r.getMessage()) for r in caplog.records if r.name in (LOGGER_NAME, "root")]


def module_lines(*messages: str) -> list[tuple[str, int, str]]:
    return [(LOGGER_NAME, INFO, message) for message in messages]


class _ListHandler(logging.Handler):
    def __init__(self, records: list[tuple[str, int, str]]) -> None:
        super().__init__(logging.DEBUG)
        self.records = records

    def emit(self, record: logging.LogRecord) -> None:
        if record.name in (LOGGER_NAME, "root"):
            self.records.append((record.name, record.levelno, record.getMessage()))


@contextlib.contextmanager
def captured_logs() -> Iterator[list[tuple[str, int, str]]]:
    """caplog for module-scoped fixtures: the module and root records at INFO and above."""
    records: list[tuple[str, int, str]] = []
    handler = _ListHandler(records)
    root = logging.getLogger()
    level = root.level
    root.addHandler(handler)
    root.setLevel(INFO)
    try:
        yield records
    finally:
        root.removeHandler(handler)
        root.setLevel(level)


@pytest.fixture
def silent() -> Iterator[None]:
    """No log records while leak checks run (a capturing handler would keep them)."""
    logging.disable(logging.CRITICAL)
    try:
        yield
    finally:
        logging.disable(logging.NOTSET)


class SelectOnly:
    """A training frame of which only column selection is used."""

    def __init__(self) -> None:
        self.selected = types.SimpleNamespace(name="selected frame")

    def select(self, columns: list[str]) -> Any:
        self.columns = columns
        return self.selected


def model_stub(velquor: ModuleType, details: dict[str, Any], calls: list[Any] | None = None) -> type:
    """CorrelationUtils whose model step returns ``details`` (and records its arguments)."""

    class Stubbed(velquor.CorrelationUtils):
        @classmethod
        def build_correlation_identification_model(cls, *args: Any, **kwargs: Any) -> dict[str, Any]:
            if calls is not None:
                calls.append((cls, args, kwargs))
            return details

    return Stubbed


def classifier(
    coefficients: Any, features: list[str] | None = None, accuracy: Any = 0.9, model_type: Any = CLASSIFICATION
) -> dict[str, Any]:
    features = list("abcdefghij"[: len(coefficients)]) if features is None else features
    return {
        "model_type": model_type,
        "accuracy": accuracy,
        "training_features": features,
        "feature_coefficients": coefficients,
    }


def regressor(coefficients: Any, normalized_rmse: Any = 0.5) -> dict[str, Any]:
    return {
        "model_type": REGRESSION,
        "normalized_rmse": normalized_rmse,
        "training_features": list("abcdefghij"[: len(coefficients)]),
        "feature_coefficients": coefficients,
    }


def entries(*pairs: tuple[str, float]) -> list[dict[str, Any]]:
    return [{"feature": name, "correlation_value": share} for name, share in pairs]


MONITORED = {"feature_columns": ["a", "b"], "categorical_columns": ["b"]}


def select_attributes(velquor: ModuleType, details: dict[str, Any], protected: str = "sex") -> list[dict[str, Any]]:
    return model_stub(velquor, details).find_correlated_attributes(SelectOnly(), dict(MONITORED), protected)


@functools.cache
def reporting(velquor: ModuleType) -> Any:
    """The module's ``MappingUtils`` with the attribute mappings of ``Reported``."""
    return type("Reported", (Reported, velquor.MappingUtils), {})


# ---- module frame ------------------------------------------------------------------------


class TestModule:
    def test_load_binds_imports_companions_and_the_logger(self, velquor: ModuleType) -> None:
        expected = {
            "LogisticRegression": LogisticRegression,
            "OneHotEncoder": OneHotEncoder,
            "StringIndexer": StringIndexer,
            "IndexToString": IndexToString,
            "VectorAssembler": VectorAssembler,
            "StandardScaler": StandardScaler,
            "QuantileDiscretizer": QuantileDiscretizer,
            "LinearRegression": LinearRegression,
            "Pipeline": Pipeline,
            "F": F,
            "logging": logging,
            "np": np,
            "statistics": statistics,
            "itemgetter": operator.itemgetter,
            "constants": constants,
            "DateUtil": date_util.DateUtil,
            "get": python_util.get,
            "SQLUtils": sql_utils.SQLUtils,
            "logger": logging.getLogger(LOGGER_NAME),
        }
        for name, value in expected.items():
            assert getattr(velquor, name) is value, name

    @pytest.mark.parametrize(
        ("name", "value"),
        [
            ("MODEL_ACCURACY_THRESHOLD", 0.75),
            ("CORRELATION_COEFFICIENT_THRESHOLD", 0.15),
            ("CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD", 0.6),
            ("BINS_COUNT", 10),
        ],
    )
    def test_constants(self, velquor: ModuleType, name: str, value: float) -> None:
        constant = getattr(velquor, name)
        assert (constant, type(constant)) == (value, type(value))

    @pytest.mark.parametrize(
        ("name", "operations"), [("CorrelationUtils", CORRELATION_OPERATIONS), ("MappingUtils", MAPPING_OPERATIONS)]
    )
    def test_classes_are_plain_and_their_operations_class_methods(
        self, velquor: ModuleType, name: str, operations: list[str]
    ) -> None:
        cls = getattr(velquor, name)
        assert (cls.__bases__, type(cls)) == ((object,), type)

        class Sub(cls):  # type: ignore[misc,valid-type]
            pass

        for name in operations:
            assert getattr(cls, name).__self__ is cls
            assert getattr(Sub, name).__self__ is Sub

    def test_documentation(self, velquor: ModuleType) -> None:
        assert velquor.CorrelationUtils.__doc__ == "Class for correlation identification utilities"


# ---- arguments ----------------------------------------------------------------------------


def _fca(**kw: Any) -> Callable[[Any], object]:
    args = {"training_data": Untouchable(), "model_details": {}, "protected_attribute": "sex"} | kw
    return lambda m: m.CorrelationUtils.find_correlated_attributes(**args)


def _build(**kw: Any) -> Callable[[Any], object]:
    args = {"data": Untouchable(), "features": ["a"], "categorical_features": [], "label_column": "sex"} | kw
    return lambda m: m.CorrelationUtils.build_correlation_identification_model(*args.values())


def _maj_min(**kw: Any) -> Callable[[Any], object]:
    args = {"training_data": Untouchable(), "protected_attribute_details": {}, "correlated_attributes": []} | kw
    return lambda m: m.MappingUtils.find_correlated_maj_min(*args.values())


def _group(**kw: Any) -> Callable[[Any], object]:
    args = {
        "data": Untouchable(),
        "protected_attribute": "race",
        "maj_min": ["x"],
        "correlated_attributes": ["a"],
        "categorical_columns": ["race"],
    } | kw
    return lambda m: m.MappingUtils.find_maj_min_mapping(*args.values())


ARGUMENT_TYPES = [
    # (call, parameter, expected type, given type, given a subclass)
    pytest.param(_fca(model_details=None), "model_details", "dict", "NoneType", False, id="fca-details-none"),
    pytest.param(_fca(model_details=[]), "model_details", "dict", "list", False, id="fca-details-list"),
    pytest.param(_fca(model_details=Record()), "model_details", "dict", "Record", True, id="fca-details-subclass"),
    pytest.param(
        _fca(protected_attribute=b"sex"), "protected_attribute", "str", "bytes", False, id="fca-protected-bytes"
    ),
    pytest.param(
        _fca(protected_attribute=Text("sex")), "protected_attribute", "str", "Text", True, id="fca-protected-subclass"
    ),
    pytest.param(
        _fca(model_details=None, protected_attribute=None),
        "model_details",
        "dict",
        "NoneType",
        False,
        id="fca-first-wrong-parameter-reported",
    ),
    pytest.param(_build(features=("a",)), "features", "list", "tuple", False, id="build-features-tuple"),
    pytest.param(_build(features=Listing(["a"])), "features", "list", "Listing", True, id="build-features-subclass"),
    pytest.param(
        _build(categorical_features=None),
        "categorical_features",
        "list",
        "NoneType",
        False,
        id="build-categorical-none",
    ),
    pytest.param(_build(label_column=None), "label_column", "str", "NoneType", False, id="build-label-none"),
    pytest.param(
        _maj_min(protected_attribute_details=[("feature", "race")]),
        "protected_attribute_details",
        "dict",
        "list",
        False,
        id="maj-min-details-list",
    ),
    pytest.param(
        _maj_min(protected_attribute_details=OrderedDict(feature="race")),
        "protected_attribute_details",
        "dict",
        "collections.OrderedDict",
        True,
        id="maj-min-details-subclass",
    ),
    pytest.param(
        _maj_min(correlated_attributes=("age",)),
        "correlated_attributes",
        "list",
        "tuple",
        False,
        id="maj-min-correlated-tuple",
    ),
    pytest.param(
        _maj_min(correlated_attributes=None),
        "correlated_attributes",
        "list",
        "NoneType",
        False,
        id="maj-min-correlated-none",
    ),
    pytest.param(
        _group(protected_attribute=None), "protected_attribute", "str", "NoneType", False, id="group-protected-none"
    ),
    pytest.param(_group(maj_min=None), "maj_min", "list", "NoneType", False, id="group-maj-min-none"),
    pytest.param(_group(maj_min=Listing()), "maj_min", "list", "Listing", True, id="group-maj-min-subclass"),
    pytest.param(
        _group(correlated_attributes="age"), "correlated_attributes", "list", "str", False, id="group-correlated-text"
    ),
    pytest.param(
        _group(categorical_columns={"race"}), "categorical_columns", "list", "set", False, id="group-categorical-set"
    ),
    pytest.param(
        lambda m: m.MappingUtils.get_mapping_for_categorical_corr_attr(Untouchable(), 1),
        "correlated_attribute",
        "str",
        "int",
        False,
        id="categorical-attribute-int",
    ),
    pytest.param(
        lambda m: m.MappingUtils.get_mapping_for_categorical_corr_attr(Untouchable(), Text("a")),
        "correlated_attribute",
        "str",
        "Text",
        True,
        id="categorical-attribute-subclass",
    ),
    pytest.param(
        lambda m: m.MappingUtils.get_mapping_for_numerical_corr_attr(Untouchable(), None),
        "correlated_attribute",
        "str",
        "NoneType",
        False,
        id="numerical-attribute-none",
    ),
    pytest.param(
        lambda m: m.MappingUtils.get_formatted_correlation_values([("x", 0.5)]),
        "correlation_info",
        "dict",
        "list",
        False,
        id="formatted-list",
    ),
    pytest.param(
        lambda m: m.MappingUtils.get_formatted_correlation_values(Record(x=0.5)),
        "correlation_info",
        "dict",
        "Record",
        True,
        id="formatted-subclass",
    ),
]


class TestArguments:
    def test_keywords_are_accepted(self, velquor: ModuleType, clock: Clock) -> None:
        assert velquor.CorrelationUtils.get_aggregate_coefficients(coefficient_matrix=[[-1, 2]]) == [1, 2]
        assert velquor.MappingUtils.get_formatted_correlation_values(correlation_info={"x": 1.0}) == [
            {"feature_value": "x", "relative_weight": 1.0}
        ]
        result = model_stub(velquor, classifier([0.6, -0.3, 0.1])).find_correlated_attributes(
            protected_attribute="sex", model_details=dict(MONITORED), training_data=SelectOnly()
        )
        assert result == entries(("a", 0.6), ("b", 0.3))

    @pytest.mark.parametrize(("call", "parameter", "expected", "given", "subclass"), ARGUMENT_TYPES)
    def test_refused_before_anything_else(
        self,
        velquor: ModuleType,
        call: Callable[[Any], object],
        parameter: str,
        expected: str,
        given: str,
        subclass: bool,
        monkeypatch: pytest.MonkeyPatch,
        caplog: pytest.LogCaptureFixture,
    ) -> None:
        caplog.set_level(INFO)
        monkeypatch.setattr(DateUtil, "current_milli_time", stopped_clock)
        with pytest.raises(TypeError) as info:
            call(velquor)
        assert str(info.value) == TYPE_ERROR.format(parameter, expected, given)
        notes = getattr(info.value, "__notes__", [])
        assert len(notes) == subclass and all(type(note) is str and note for note in notes)
        assert logged(caplog) == []

    def test_missing_categorical_columns_reach_the_model_check(
        self, velquor: ModuleType, clock: Clock, caplog: pytest.LogCaptureFixture
    ) -> None:
        caplog.set_level(INFO)
        frame = SelectOnly()
        with pytest.raises(TypeError) as info:
            velquor.CorrelationUtils.find_correlated_attributes(frame, {"feature_columns": ["a"]}, "sex")
        assert str(info.value) == TYPE_ERROR.format("categorical_features", "list", "NoneType")
        assert frame.columns == ["a", "sex"]
        assert logged(caplog) == module_lines(IDENTIFYING.format("sex"))

    def test_missing_group_list_is_refused_after_the_start_line(
        self, velquor: ModuleType, clock: Clock, caplog: pytest.LogCaptureFixture
    ) -> None:
        caplog.set_level(INFO)
        with pytest.raises(TypeError) as info:
            velquor.MappingUtils.find_correlated_maj_min(
                Table(RACE_TYPES), {"feature": "race", "minority": []}, ["age"]
            )
        assert str(info.value) == TYPE_ERROR.format("maj_min", "list", "NoneType")
        assert logged(caplog) == [("root", INFO, MAPPING_START.format("race"))]


# ---- coefficient aggregation -------------------------------------------------------------


class TestAggregateCoefficients:
    @pytest.mark.parametrize(
        ("matrix", "expected"),
        [
            ([[1.0, -2.0], [-0.5, 0.5]], [1.5, 2.5]),
            ([[-0.2, 0.3, 0.0]], [0.2, 0.3, 0.0]),
            (np.array([[1.0, -2.0, 0.25], [-3.0, 0.0, 0.25], [0.5, 0.5, -0.5]]), [4.5, 2.5, 1.0]),
            ([[1, -2], [3, 4]], [4, 6]),
            ([[1, -2, 3], [-4]], [5, 2, 3]),  # a shorter row adds to the first positions only
            ([[]], []),
        ],
    )
    def test_sums_of_absolute_values_per_position(self, velquor: ModuleType, matrix: Any, expected: list[Any]) -> None:
        result = velquor.CorrelationUtils.get_aggregate_coefficients(matrix)
        assert type(result) is list and result == expected

    def test_integer_start_becomes_float_once_a_float_is_added(self, velquor: ModuleType) -> None:
        result = velquor.CorrelationUtils.get_aggregate_coefficients([[1, 2.5], [-3, 1]])
        assert [(value, type(value)) for value in result] == [(4, int), (3.5, float)]

    @pytest.mark.parametrize(
        ("matrix", "error"), [([], IndexError), ([[1], [1, 2]], IndexError), ([[1, "x"]], TypeError)]
    )
    def test_failures(self, velquor: ModuleType, matrix: Any, error: type[Exception]) -> None:
        with pytest.raises(error):
            velquor.CorrelationUtils.get_aggregate_coefficients(matrix)


# ---- attribute selection (model details given) -------------------------------------------


SELECTION = [
    pytest.param(classifier([0.6, -0.3, 0.1]), [("a", 0.6), ("b", 0.3)], id="two-above-individual-threshold"),
    pytest.param(classifier([1, 1, 1, 7]), [("d", 0.7)], id="mean-not-above-deviation"),
    pytest.param(classifier([1] * 10), [], id="equal-shares-none-above-cut-off"),
    pytest.param(classifier([14] * 5 + [10] * 3), [(name, 0.14) for name in "abcde"], id="cumulative-rule"),
    pytest.param(
        classifier([2, -2, 3, 3]),
        [("c", 0.3), ("d", 0.3), ("a", 0.2), ("b", 0.2)],
        id="equal-shares-keep-feature-order",
    ),
    pytest.param(classifier([16] * 6 + [4]), [(name, 0.16) for name in "abcde"], id="five-top-entries-only"),
    pytest.param(classifier([10] * 9 + [1]), [], id="top-shares-below-cumulative-threshold"),
    pytest.param(
        classifier([0.1392, 0.1304, 0.1286, 0.1227, 0.0791] + [0.05] * 8, features=list("abcdefghijklm")),
        [("a", 0.1392), ("b", 0.1304), ("c", 0.1286), ("d", 0.1227), ("e", 0.0791)],
        id="top-shares-added-as-sum-adds",  # one by one they add up to 0.5999999999999999
    ),
    pytest.param(classifier([1, 2]), [("b", 0.6667), ("a", 0.3333)], id="shares-rounded"),
    pytest.param(classifier([5, 1, 4], features=["a", "b", "a"]), [("a", 0.4)], id="repeated-name-keeps-later-share"),
    pytest.param(regressor(np.array([-0.6, 0.3, 0.1])), [("a", 0.6), ("b", 0.3)], id="signed-numpy-coefficients"),
    pytest.param(regressor(DenseVector([0.0, -17.0, 17.0])), [("b", 0.5), ("c", 0.5)], id="spark-vector"),
]


class TestAttributeSelection:
    @pytest.mark.parametrize(("details", "expected"), SELECTION)
    def test_selection(
        self,
        velquor: ModuleType,
        details: dict[str, Any],
        expected: list[tuple[str, float]],
        clock: Clock,
        caplog: pytest.LogCaptureFixture,
    ) -> None:
        caplog.set_level(INFO)
        result = select_attributes(velquor, details)
        assert result == entries(*expected)
        assert all(list(entry) == ["feature", "correlation_value"] for entry in result)
        assert all(type(entry["correlation_value"]) is float for entry in result)
        middle = [] if expected else [NONE_CORRELATED.format("sex")]
        assert logged(caplog) == module_lines(IDENTIFYING.format("sex"), *middle, FIND_TIME.format("sex", 2.5))

    def test_model_step_called_through_cls_with_the_selected_columns(self, velquor: ModuleType, clock: Clock) -> None:
        calls: list[Any] = []
        utils = model_stub(velquor, classifier([0.6, -0.3, 0.1]), calls)
        frame = SelectOnly()
        monitored = {"feature_columns": ["age", "city"], "categorical_columns": ["city"], "other": 1}
        utils.find_correlated_attributes(frame, monitored, "sex")
        assert frame.columns == ["age", "city", "sex"]
        [(cls, args, kwargs)] = calls
        assert (cls, kwargs) == (utils, {})
        assert args == (frame.selected, ["age", "city"], ["city"], "sex")
        assert args[1] is monitored["feature_columns"] and args[2] is monitored["categorical_columns"]
        assert monitored == {"feature_columns": ["age", "city"], "categorical_columns": ["city"], "other": 1}
        assert clock.readings == 2

    @pytest.mark.parametrize(
        ("details", "accepted"),
        [
            pytest.param(classifier([0.6, -0.3, 0.1], accuracy=0.75), True, id="accuracy-at-threshold"),
            pytest.param(classifier([0.6, -0.3, 0.1], accuracy=0.7499), False, id="accuracy-below"),
            pytest.param(regressor([0.6, -0.3, 0.1], normalized_rmse=1), True, id="rmse-at-limit"),
            pytest.param(regressor([0.6, -0.3, 0.1], normalized_rmse=1.0001), False, id="rmse-above"),
            pytest.param(regressor([0.6, -0.3, 0.1], normalized_rmse=0), True, id="rmse-zero"),
            pytest.param(
                classifier([0.6, -0.3, 0.1], accuracy=0.1, model_type="clustering"),
                True,
                id="other-model-type-not-checked",
            ),
        ],
    )
    def test_quality_check(
        self,
        velquor: ModuleType,
        details: dict[str, Any],
        accepted: bool,
        clock: Clock,
        caplog: pytest.LogCaptureFixture,
    ) -> None:
        caplog.set_level(INFO)
        result = select_attributes(velquor, details)
        if accepted:
            assert result == entries(("a", 0.6), ("b", 0.3))
            assert logged(caplog)[-1] == (LOGGER_NAME, INFO, FIND_TIME.format("sex", 2.5))
        else:
            assert result == []
            assert logged(caplog) == module_lines(IDENTIFYING.format("sex"), LOW_QUALITY.format("sex"))

    # A module None stands for the module under test.
    @pytest.mark.parametrize(
        ("module", "name", "value", "details", "expected"),
        [
            pytest.param(
                None, "MODEL_ACCURACY_THRESHOLD", 0.95, classifier([0.6, -0.3, 0.1]), [], id="accuracy-threshold"
            ),
            pytest.param(
                None,
                "CORRELATION_COEFFICIENT_THRESHOLD",
                0.65,
                classifier([0.6, -0.3, 0.1]),
                [("a", 0.6)],
                id="individual-threshold-then-cumulative-stops-early",
            ),
            pytest.param(
                None,
                "CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD",
                0.25,
                classifier([14] * 5 + [10] * 3),
                [("a", 0.14), ("b", 0.14)],
                id="cumulative-stops-early",
            ),
            pytest.param(
                None,
                "CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD",
                0.75,
                classifier([14] * 5 + [10] * 3),
                [],
                id="cumulative-not-reached",
            ),
            pytest.param(
                constants,
                "CLASSIFICATION_MODEL_TYPE",
                "binary",
                classifier([0.6, -0.3, 0.1], accuracy=0.1),
                [("a", 0.6), ("b", 0.3)],
                id="model-type-read-at-use",
            ),
            pytest.param(
                constants,
                "REGRESSION_MODEL_TYPE",
                "linear",
                regressor([0.6, -0.3, 0.1], normalized_rmse=5),
                [("a", 0.6), ("b", 0.3)],
                id="regression-type-read-at-use",
            ),
        ],
    )
    def test_constants_are_read_at_call_time(
        self,
        velquor: ModuleType,
        module: Any,
        name: str,
        value: Any,
        details: dict[str, Any],
        expected: list[tuple[str, float]],
        clock: Clock,
        monkeypatch: pytest.MonkeyPatch,
    ) -> None:
        monkeypatch.setattr(velquor if module is None else module, name, value)
        assert select_attributes(velquor, details) == entries(*expected)

    @pytest.mark.parametrize(
        ("details", "error", "message"),
        [
            pytest.param(classifier(np.zeros(3)), ZeroDivisionError, "float division by zero", id="numpy-zeros"),
            pytest.param(classifier([0, 0, 0]), ZeroDivisionError, "float division by zero", id="int-zeros"),
            pytest.param(
                regressor(DenseVector([0.0, -0.0])), ZeroDivisionError, "float division by zero", id="vector-zeros"
            ),
            pytest.param(classifier([1.0]), statistics.StatisticsError, None, id="one-coefficient"),
            pytest.param(classifier([]), statistics.StatisticsError, None, id="no-coefficients"),
        ],
    )
    def test_coefficient_failures(
        self,
        velquor: ModuleType,
        details: dict[str, Any],
        error: type[Exception],
        message: str | None,
        clock: Clock,
        caplog: pytest.LogCaptureFixture,
    ) -> None:
        caplog.set_level(INFO)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(error) as info:
                select_attributes(velquor, details)
        if message is not None:
            assert str(info.value) == message
        assert logged(caplog) == module_lines(IDENTIFYING.format("sex"))

    @pytest.mark.parametrize(
        ("monitored", "message"),
        [
            ({"categorical_columns": []}, "unsupported operand type(s) for +: 'NoneType' and 'list'"),
            (
                {"feature_columns": ("a",), "categorical_columns": []},
                'can only concatenate tuple (not "list") to tuple',
            ),
        ],
    )
    def test_feature_columns_must_be_a_list(
        self, velquor: ModuleType, monitored: dict[str, Any], message: str, clock: Clock
    ) -> None:
        with pytest.raises(TypeError) as info:
            model_stub(velquor, classifier([1, 2])).find_correlated_attributes(SelectOnly(), monitored, "sex")
        assert str(info.value) == message


# ---- mapping orchestration (stand-in frames) ---------------------------------------------


RACE_TYPES = [("race", "string"), ("age", "int"), ("city", "string"), ("member", "boolean"), ("other", "double")]


class Rows:
    """The rows of one group: what ``filter`` returned for a query."""

    def __init__(self, query: Any) -> None:
        self.query = query


class Table:
    """A frame of known column types: ``select`` keeps the named columns, ``filter`` tags its rows."""

    def __init__(self, dtypes: list[tuple[str, str]]) -> None:
        self.dtypes = dtypes

    def select(self, columns: list[str]) -> Table:
        types = dict(self.dtypes)
        return Table([(column, types[column]) for column in columns])

    def filter(self, query: Any) -> Rows:
        return Rows(query)


class Reported:
    """Attribute mappings that report which one ran, on which group's rows, for which attribute (a mixin
    for ``MappingUtils``)."""

    @classmethod
    def get_mapping_for_categorical_corr_attr(cls, spark_df: Rows, correlated_attribute: str) -> list[Any]:
        return [("categorical", spark_df.query, correlated_attribute)]

    @classmethod
    def get_mapping_for_numerical_corr_attr(cls, spark_df: Rows, correlated_attribute: str) -> list[Any]:
        return [("numerical", spark_df.query, correlated_attribute)]


def _cat_query(column: str, operator: str, values: list[Any]) -> tuple[Any, ...]:
    return ("cat", column, operator, values)


def _num_query(column: str, values: list[Any]) -> tuple[Any, ...]:
    return ("num", column, values)


@pytest.fixture
def tagged_queries(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(SQLUtils, "get_cat_filter_query", _cat_query)
    monkeypatch.setattr(SQLUtils, "get_num_filter_query", _num_query)


def _group_entry(group: Any, query: tuple[Any, ...], attributes: list[tuple[str, str]]) -> dict[str, Any]:
    return {
        "feature_value": group,
        "correlations": [{"feature": name, "values": [(kind, query, name)]} for name, kind in attributes],
    }


@pytest.mark.usefixtures("tagged_queries")
class TestMappingOrchestration:
    @pytest.mark.parametrize(
        ("protected_type", "kind"),
        [
            ("string", "cat"),
            ("boolean", "cat"),
            ("int", "num"),
            ("bigint", "num"),
            ("double", "num"),
            ("decimal(10,2)", "num"),
            ("date", "num"),
            ("timestamp", "num"),
        ],
    )
    def test_protected_attribute_type_decides_the_query(
        self, velquor: ModuleType, protected_type: str, kind: str, clock: Clock
    ) -> None:
        frame = Table([("p", protected_type), ("age", "int"), ("city", "string"), ("member", "boolean")])
        majority, minority = ["m1"], ["n1", "n2"]
        details = {"feature": "p", "majority": majority, "minority": minority}
        result = reporting(velquor).find_correlated_maj_min(frame, details, ["member", "age", "city"])

        def query(group: Any) -> tuple[Any, ...]:
            return ("cat", "p", "==", [group]) if kind == "cat" else ("num", "p", [group])

        attributes = [("member", "categorical"), ("age", "numerical"), ("city", "categorical")]
        assert type(result) is tuple
        assert result == (
            [_group_entry("m1", query("m1"), attributes)],
            [_group_entry(g, query(g), attributes) for g in minority],
        )
        assert result[0][0]["feature_value"] is majority[0]

    def test_groups_are_passed_unchanged(self, velquor: ModuleType, clock: Clock) -> None:
        interval, number = [18, 25], 65.5
        result = reporting(velquor).find_maj_min_mapping(Table([]), "age", [interval, number], ["city"], ["city"])
        assert result == [
            _group_entry(interval, ("num", "age", [interval]), [("city", "categorical")]),
            _group_entry(number, ("num", "age", [number]), [("city", "categorical")]),
        ]
        assert result[0]["feature_value"] is interval

    @pytest.mark.parametrize(
        ("maj_min", "correlated", "expected"),
        [
            ([], ["age"], []),
            (["x", "y"], [], [{"feature_value": "x", "correlations": []}, {"feature_value": "y", "correlations": []}]),
        ],
    )
    def test_empty_lists(
        self, velquor: ModuleType, maj_min: list[Any], correlated: list[str], expected: list[Any]
    ) -> None:
        assert reporting(velquor).find_maj_min_mapping(Table([]), "race", maj_min, correlated, ["race"]) == expected

    def test_group_mappings_called_through_cls(
        self, velquor: ModuleType, clock: Clock, caplog: pytest.LogCaptureFixture
    ) -> None:
        caplog.set_level(INFO)
        calls: list[Any] = []

        class Recorded(velquor.MappingUtils):
            @classmethod
            def find_maj_min_mapping(cls, *args: Any, **kwargs: Any) -> list[Any]:
                calls.append((args, kwargs))
                return [len(calls)]

        majority, minority, correlated = ["White"], [], ["age", "city", "member"]
        result = Recorded.find_correlated_maj_min(
            Table(RACE_TYPES), {"feature": "race", "majority": majority, "minority": minority}, correlated
        )
        assert result == ([1], [2])
        for (args, kwargs), group in zip(calls, [majority, minority], strict=True):
            data, protected, maj_min, attributes, categorical = args
            assert kwargs == {}
            assert [name for name, _ in data.dtypes] == ["race", "age", "city", "member"]
            assert (protected, maj_min, attributes, categorical) == (
                "race",
                group,
                correlated,
                ["race", "city", "member"],
            )
            assert maj_min is group and attributes is correlated
        assert logged(caplog) == [
            ("root", INFO, MAPPING_START.format("race")),
            (LOGGER_NAME, INFO, MAPPING_TIME.format("race", 2.5)),
        ]
        assert clock.readings == 2

    def test_empty_groups_give_a_tuple_of_empty_lists(self, velquor: ModuleType, clock: Clock) -> None:
        result = velquor.MappingUtils.find_correlated_maj_min(
            Table(RACE_TYPES), {"feature": "race", "majority": [], "minority": []}, ["age"]
        )
        assert (type(result), result) == (tuple, ([], []))

    @pytest.mark.parametrize(
        "info",
        [{}, {"a": 0.5, None: 0.25, True: 0.125, (1, 2): 0.0625}, {"only": 1.0}],
    )
    def test_formatted_values(self, velquor: ModuleType, info: dict[Any, Any]) -> None:
        result = velquor.MappingUtils.get_formatted_correlation_values(info)
        assert result == [{"feature_value": value, "relative_weight": weight} for value, weight in info.items()]
        assert all(list(entry) == ["feature_value", "relative_weight"] for entry in result)
        assert all(entry["feature_value"] is value for entry, value in zip(result, info, strict=True))


# ---- names left unbound by a failed Spark import -----------------------------------------


class TestUnboundSparkNames:
    @pytest.mark.parametrize(
        ("name", "call"),
        [
            ("QuantileDiscretizer", lambda m: m.MappingUtils.get_mapping_for_numerical_corr_attr(Untouchable(), "age")),
            (
                "StringIndexer",
                lambda m: m.CorrelationUtils.build_correlation_identification_model(
                    Table([("race", "string")]), ["a"], ["a"], "race"
                ),
            ),
            (
                "VectorAssembler",
                lambda m: m.CorrelationUtils.build_correlation_identification_model(
                    Table([("score", "int")]), ["a"], [], "score"
                ),
            ),
        ],
    )
    def test_name_error(
        self,
        velquor: ModuleType,
        name: str,
        call: Callable[[ModuleType], object],
        clock: Clock,
        monkeypatch: pytest.MonkeyPatch,
    ) -> None:
        monkeypatch.delattr(velquor, name)
        with pytest.raises(NameError) as info:
            call(velquor)
        assert str(info.value) == f"name '{name}' is not defined"
        # pyspark is installed here: the name was taken away by hand, and nothing is added.
        assert not hasattr(info.value, "__notes__")

    @pytest.mark.parametrize(
        ("name", "call"),
        [
            ("QuantileDiscretizer", lambda m: m.MappingUtils.get_mapping_for_numerical_corr_attr(Untouchable(), "age")),
            (
                "StringIndexer",
                lambda m: m.CorrelationUtils.find_correlated_attributes(
                    Table([("a", "string"), ("race", "string")]),
                    {"feature_columns": ["a"], "categorical_columns": ["a"]},
                    "race",
                ),
            ),
        ],
    )
    def test_without_pyspark_a_note_says_how_to_install_it(
        self,
        velquor: ModuleType,
        name: str,
        call: Callable[[ModuleType], object],
        clock: Clock,
        monkeypatch: pytest.MonkeyPatch,
    ) -> None:
        # As without the spark extra: the guarded import left the name unbound and pyspark is missing.
        monkeypatch.delattr(velquor, name)
        monkeypatch.setattr(extras, "spark_installed", lambda: False)
        with pytest.raises(NameError) as info:
            call(velquor)
        assert str(info.value) == f"name '{name}' is not defined"
        assert info.value.__notes__ == [
            "The indirect-bias module (zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor) needs pyspark,"
            " which is not installed; install the package with its Spark extra:"
            " pip install 'zemko-trelm-utils-core[spark]' (Spark also needs a Java 17 or 21 runtime)"
        ]


# ---- user code that empties the working lists ----------------------------------------------
#
# Values whose operations empty every list holding them (as code that finds the
# lists through gc.get_referrers can) reach the lists each operation builds for
# itself. The outcome is the one the plain Python gives: an ordinary exception,
# or a result from what was left; never a crash or a SystemError.


class EmptyingName(str):
    """A column name whose ``+`` first empties the lists holding it."""

    def __add__(self, other: str) -> str:
        empty_holders(self)
        return str(self) + other


class EmptyingRow(tuple[Any, ...]):
    """A collected row whose first item, when read, first empties the lists holding the row."""

    def __getitem__(self, index: Any) -> Any:
        if index == 0:
            empty_holders(self)
        return tuple.__getitem__(self, index)


class EmptyingBucket(dict[str, Any]):
    """A bucket of the numerical mapping whose "min", when read, first empties the lists holding it."""

    def __getitem__(self, key: str) -> Any:
        if key == "min":
            empty_holders(self)
        return dict.__getitem__(self, key)


class Collected:
    """A frame of which only the grouped collection is used: each ``collect`` makes the rows anew."""

    def __init__(self, make_rows: Callable[[], list[Any]]) -> None:
        self.make_rows = make_rows

    def groupBy(self, column: str) -> Collected:
        return self

    def count(self) -> Collected:
        return self

    def agg(self, *columns: Any) -> Collected:
        return self

    def collect(self) -> list[Any]:
        return self.make_rows()


class BucketRow:
    """A collected row of the numerical mapping: ``asDict`` makes its bucket anew."""

    def __init__(self, make: Callable[[], dict[str, Any]]) -> None:
        self.asDict = make


class Fitted:
    """The quantile discretizer and its fitted model: the frame passes through unchanged."""

    def __init__(self, **params: Any) -> None:
        self.params = params

    def fit(self, frame: Any) -> Fitted:
        return self

    def transform(self, frame: Any) -> Any:
        return frame


class Aggregate:
    def alias(self, name: str) -> str:
        return name


@pytest.fixture
def bucketing(velquor: ModuleType, monkeypatch: pytest.MonkeyPatch) -> None:
    """The numerical mapping without Spark: the discretizer and the aggregate functions are stand-ins."""
    monkeypatch.setattr(velquor, "QuantileDiscretizer", Fitted)
    stand_in = types.SimpleNamespace(**{name: lambda column: Aggregate() for name in ("count", "min", "max")})
    monkeypatch.setattr(velquor, "F", stand_in)


def _buckets(bucket: type, *counts: Any) -> Collected:
    """Two buckets, [1, 2] and [3, 4], with the given counts, of the bucket type given."""
    bounds = [(1, 2), (3, 4)]
    return Collected(
        lambda: [
            BucketRow(lambda low=low, high=high, count=count: bucket(min=low, max=high, count=count))
            for (low, high), count in zip(bounds, counts, strict=True)
        ]
    )


@pytest.fixture
def stages(velquor: ModuleType, monkeypatch: pytest.MonkeyPatch) -> dict[str, list[dict[str, Any]]]:
    """The pipeline stages as stand-ins that record their parameters; fitting the pipeline raises Boom."""
    made: dict[str, list[dict[str, Any]]] = {}

    def stage(kind: str) -> Callable[..., str]:
        def make(**params: Any) -> str:
            made.setdefault(kind, []).append(params)
            return kind

        return make

    for kind in ("StringIndexer", "VectorAssembler", "StandardScaler"):
        monkeypatch.setattr(velquor, kind, stage(kind))
    monkeypatch.setattr(velquor, "Pipeline", lambda **params: stopped_clock())
    return made


AGGREGATE_EMPTIED = [
    pytest.param(("radd", "add"), lambda v: ((v,), (v,)), "list assignment index out of range", id="sums-emptied"),
    pytest.param(
        ("radd", "add"), lambda v: ((v,), (v,), (v,)), "list assignment index out of range", id="rows-after-it"
    ),
    pytest.param(("radd", "add"), lambda v: ((v, v), (v, v)), "list index out of range", id="row-emptied"),
    pytest.param(("add",), lambda v: ((v, 1.0), (1.0, 1.0)), "list assignment index out of range", id="mid-row"),
]

SELECTION_EMPTIED = [
    pytest.param(
        lambda: classifier([Emptying(1.0, ("float",), ()), 1.0, 2.0]),
        {},
        statistics.StatisticsError,
        id="magnitudes-emptied-by-float",
    ),
    pytest.param(
        lambda: classifier([Emptying(0.6, (), ("float",)), -0.3, 0.1]),
        {},
        [("a", 0.6)],
        id="ordered-emptied-by-float",
    ),
    pytest.param(
        lambda: classifier([0.6, -0.3, 0.1]),
        {"CORRELATION_COEFFICIENT_THRESHOLD": lambda: Emptying(0.15, ("le",))},
        [("a", 0.6)],
        id="top-emptied-by-the-threshold",
    ),
    pytest.param(
        lambda: classifier([0.6, -0.3, 0.1]),
        {"CORRELATION_COEFFICIENT_THRESHOLD": lambda: Emptying(0.99, ("le",))},
        [],
        id="top-emptied-before-the-cumulative-rule",
    ),
]


class TestListsEmptiedByUserCode:
    @pytest.mark.parametrize(("on", "matrix", "message"), AGGREGATE_EMPTIED)
    def test_aggregate(
        self, velquor: ModuleType, on: tuple[str, ...], matrix: Callable[[Any], Any], message: str
    ) -> None:
        with pytest.raises(IndexError) as info:
            velquor.CorrelationUtils.get_aggregate_coefficients(matrix(Emptying(1.0, on)))
        assert str(info.value) == message

    @pytest.mark.parametrize(("details", "constants", "expected"), SELECTION_EMPTIED)
    def test_selection(
        self,
        velquor: ModuleType,
        details: Callable[[], dict[str, Any]],
        constants: dict[str, Callable[[], Any]],
        expected: Any,
        clock: Clock,
        monkeypatch: pytest.MonkeyPatch,
    ) -> None:
        for name, make in constants.items():
            monkeypatch.setattr(velquor, name, make())
        if isinstance(expected, list):
            assert select_attributes(velquor, details()) == entries(*expected)
        else:
            with pytest.raises(expected):
                select_attributes(velquor, details())

    def test_categorical_feature_list_emptied_by_the_index_name(
        self, velquor: ModuleType, stages: dict[str, list[dict[str, Any]]], clock: Clock
    ) -> None:
        frame = types.SimpleNamespace(dtypes=[("a", "int"), ("c", "string"), ("y", "int")])
        with pytest.raises(Boom):
            velquor.CorrelationUtils.build_correlation_identification_model(frame, ["a"], [EmptyingName("c")], "y")
        assert stages["StringIndexer"] == [{"inputCol": "c", "outputCol": "cIndex"}]
        assert stages["VectorAssembler"] == [{"inputCols": ["a"], "outputCol": "vectorized_features"}]

    @pytest.mark.parametrize(
        ("rows", "expected"),
        [
            pytest.param(lambda: [EmptyingRow(("x", 3)), EmptyingRow(("y", 1))], [], id="rows-emptied-by-a-value"),
            pytest.param(
                lambda: [("x", Emptying(3.0, (), ("gt",))), ("y", Emptying(1.0, (), ("gt",)))],
                [{"feature_value": "x", "relative_weight": 0.75}],
                id="ordered-emptied-by-a-weight",
            ),
        ],
    )
    def test_categorical_mapping(self, velquor: ModuleType, rows: Callable[[], list[Any]], expected: list[Any]) -> None:
        assert velquor.MappingUtils.get_mapping_for_categorical_corr_attr(Collected(rows), "v") == expected

    @pytest.mark.usefixtures("bucketing")
    @pytest.mark.parametrize(
        ("frame", "expected"),
        [
            pytest.param(
                _buckets(EmptyingBucket, 3, 1),
                [{"feature_value": [1, 2], "relative_weight": 1.0}],
                id="buckets-emptied-by-a-bound",
            ),
            pytest.param(
                _buckets(dict, Emptying(3.0, ("truediv",), ()), Emptying(1.0, ("truediv",), ())),
                [{"feature_value": [1, 2], "relative_weight": 0.75}],
                id="counts-emptied-by-the-division",
            ),
        ],
    )
    def test_numerical_mapping(self, velquor: ModuleType, frame: Collected, expected: list[Any]) -> None:
        assert velquor.MappingUtils.get_mapping_for_numerical_corr_attr(frame, "v") == expected


@pytest.mark.usefixtures("bucketing")
def test_failed_check_after_a_failed_fit_is_chained_to_it(velquor: ModuleType, monkeypatch: pytest.MonkeyPatch) -> None:
    # The frame is checked for usable values while the fit's failure is handled.
    def failing_fit(self: Fitted, frame: Any) -> Fitted:
        raise ArrayIndexOutOfBoundsException(message="no splits")

    monkeypatch.setattr(Fitted, "fit", failing_fit)
    with pytest.raises(Exception) as info:
        velquor.MappingUtils.get_mapping_for_numerical_corr_attr(Untouchable(), "v")
    assert type(info.value.__context__) is ArrayIndexOutOfBoundsException


@pytest.mark.usefixtures("clock")
def test_column_types_are_unpacked_in_pairs(velquor: ModuleType) -> None:
    frame = types.SimpleNamespace(select=lambda columns: types.SimpleNamespace(dtypes=[("race", "string", "extra")]))
    with pytest.raises(ValueError) as info:
        velquor.MappingUtils.find_correlated_maj_min(frame, {"feature": "race", "majority": [], "minority": []}, [])
    assert str(info.value) == "too many values to unpack (expected 2)"


class Transformed:
    """The transformed frame of a stand-in pipeline: the random split gives ``parts``."""

    def __init__(self, parts: Any) -> None:
        self.parts = parts

    def select(self, columns: list[str]) -> Transformed:
        return self

    def randomSplit(self, weights: list[float]) -> Any:
        return self.parts


@pytest.mark.usefixtures("stages", "clock")
@pytest.mark.parametrize(
    ("parts", "error", "message"),
    [
        (lambda: ["train", "test", "extra"], ValueError, "too many values to unpack (expected 2)"),
        (lambda: ["train"], ValueError, "not enough values to unpack (expected 2, got 1)"),
        (lambda: iter("abc"), ValueError, "too many values to unpack (expected 2)"),
        (lambda: None, TypeError, "cannot unpack non-iterable NoneType object"),
    ],
    ids=["three", "one", "iterator", "none"],
)
def test_split_is_unpacked_into_two_parts(
    velquor: ModuleType,
    parts: Callable[[], Any],
    error: type[Exception],
    message: str,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    fitted = types.SimpleNamespace(transform=lambda frame: Transformed(parts()))
    monkeypatch.setattr(velquor, "Pipeline", lambda **params: types.SimpleNamespace(fit=lambda frame: fitted))
    monkeypatch.setattr(velquor, "LinearRegression", lambda **params: "model")
    frame = types.SimpleNamespace(dtypes=[("a", "int"), ("y", "int")], columns=["a", "y"])
    with pytest.raises(error) as info:
        velquor.CorrelationUtils.build_correlation_identification_model(frame, ["a"], [], "y")
    assert str(info.value) == message


# ---- leaks -------------------------------------------------------------------------------


def refuse_all() -> None:
    """Every call of the argument type table, each refused."""
    for param in ARGUMENT_TYPES:
        call: Any = param.values[0]
        try:
            call(native)
        except TypeError:
            pass
        else:
            raise AssertionError(f"{call!r} was not refused")


def selecting(details: dict[str, Any]) -> tuple[Callable[[], object], list[Any]]:
    utils, frame, monitored = model_stub(native, details), SelectOnly(), dict(MONITORED)
    return (lambda: utils.find_correlated_attributes(frame, monitored, "sex")), [details, monitored]


def mapping_groups() -> tuple[Callable[[], object], list[Any]]:
    frame, correlated = Table(RACE_TYPES), ["age", "city"]
    details = {"feature": "race", "majority": ["White"], "minority": ["Black", "Asian"]}
    return (lambda: reporting(native).find_correlated_maj_min(frame, details, correlated)), [
        details,
        correlated,
    ]


def unbound_spark_name(patch: pytest.MonkeyPatch) -> tuple[Callable[[], object], list[Any]]:
    patch.delattr(native, "QuantileDiscretizer")
    return (lambda: native.MappingUtils.get_mapping_for_numerical_corr_attr(Untouchable(), "age")), []


SEARCHING_CALLS = 100 if os.environ.get("ZEMKO_SANITIZE") == "1" else 400


def emptied_sums() -> object:
    value = Emptying(1.0, ("radd", "add"))
    return native.CorrelationUtils.get_aggregate_coefficients(((value,), (value,)))


def emptied_ordering() -> object:
    return select_attributes(native, classifier([Emptying(0.6, (), ("float",)), -0.3, 0.1]))


MATRIX = np.array([[1.0, -2.0, 0.5], [0.25, 0.0, -1.0]])
CORRELATION_INFO = {"a": 0.5, None: 0.5}


def leak(
    make: Callable[[pytest.MonkeyPatch], tuple[Callable[[], object], list[Any]]],
    raises: type[BaseException] | None = None,
    *,
    iterations: int = 3000,
    warmup: int = 300,
    id: str,  # noqa: A002 - as pytest.param names it
) -> Any:
    """A leak check row: `make` gives the operation and the objects to watch."""
    return pytest.param(make, raises, iterations, warmup, id=id)


LEAKS = [
    leak(lambda _: ((lambda: native.CorrelationUtils.get_aggregate_coefficients(MATRIX)), [MATRIX]), id="aggregate"),
    leak(
        lambda _: ((lambda: native.CorrelationUtils.get_aggregate_coefficients([[1, 2], [3, 4, 5]])), []),
        IndexError,
        id="aggregate-ragged",
    ),
    leak(
        lambda _: (
            (lambda: native.MappingUtils.get_formatted_correlation_values(CORRELATION_INFO)),
            [CORRELATION_INFO, "a"],
        ),
        id="formatted-values",
    ),
    leak(lambda _: selecting(classifier([14] * 5 + [10] * 3)), id="selection-cumulative"),
    leak(lambda _: selecting(regressor(np.array([-0.6, 0.3, 0.1]))), id="selection-numpy-coefficients"),
    leak(lambda _: selecting(classifier([1] * 10)), id="selection-none-correlated"),
    leak(lambda _: selecting(classifier([0.6, 0.3, 0.1], accuracy=0.1)), id="selection-rejected"),
    leak(lambda _: selecting(classifier(np.zeros(3))), ZeroDivisionError, iterations=1500, id="selection-zeros"),
    leak(lambda _: mapping_groups(), iterations=1500, id="mapping-groups"),
    leak(unbound_spark_name, NameError, id="unbound-spark-name"),
    # Each call searches every object for the lists to empty: fewer calls, yet enough that the
    # Spark threads' stray allocations stay under the memory bound (which the sanitizer run,
    # where a search is slowest, does not check).
    leak(lambda _: (emptied_sums, []), IndexError, iterations=SEARCHING_CALLS, warmup=20, id="aggregate-sums-emptied"),
    leak(lambda _: (emptied_ordering, []), iterations=SEARCHING_CALLS, warmup=20, id="selection-ordering-emptied"),
    # Enough calls that the Spark session's py4j threads, which allocate
    # in the background while a session is open, cannot tip the balance.
    leak(lambda _: (refuse_all, []), iterations=1500, warmup=100, id="argument-types"),
]


@pytest.mark.usefixtures("silent", "tagged_queries")
@pytest.mark.parametrize(("make", "raises", "iterations", "warmup"), LEAKS)
def test_operations_do_not_leak(
    make: Callable[[pytest.MonkeyPatch], tuple[Callable[[], object], list[Any]]],
    raises: type[BaseException] | None,
    iterations: int,
    warmup: int,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    operation, watch = make(monkeypatch)
    assert_no_leaks(operation, raises=raises, watch=watch, iterations=iterations, warmup=warmup)


# ---- the correlation identification model on Spark ---------------------------------------


class Recording:
    """Mixin recording the model details, the data frame and the coefficient matrices of a run."""

    details: list[dict[str, Any]]
    data_columns: list[list[str]]
    matrices: list[Any]

    @classmethod
    def build_correlation_identification_model(cls, data: Any, *args: Any) -> dict[str, Any]:
        cls.data_columns.append(list(data.columns))
        details = super().build_correlation_identification_model(data, *args)  # type: ignore[misc]
        cls.details.append(details)
        return details

    @classmethod
    def get_aggregate_coefficients(cls, coefficient_matrix: Any) -> list[Any]:
        cls.matrices.append(coefficient_matrix)
        return super().get_aggregate_coefficients(coefficient_matrix)  # type: ignore[misc]


def recording(velquor: ModuleType) -> type:
    return type("Recorded", (Recording, velquor.CorrelationUtils), {"details": [], "data_columns": [], "matrices": []})


def run_model(velquor: ModuleType, operation: Callable[[type], Any]) -> types.SimpleNamespace:
    """Runs ``operation`` on a recording subclass with the fake clock; keeps result, error and log lines."""
    utils = recording(velquor)
    outcome = types.SimpleNamespace(result=None, error=None, utils=utils)
    with pytest.MonkeyPatch.context() as patch, captured_logs() as records:
        patch.setattr(DateUtil, "current_milli_time", Clock())
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                outcome.result = operation(utils)
            except Exception as error:  # noqa: BLE001  (kept for the tests to look at)
                outcome.error = error
    outcome.logs = records
    outcome.warnings = [w for w in caught if issubclass(w.category, RuntimeWarning)]
    return outcome


WORKCLASSES = ["Private", "State", "Self", "Never"]


@pytest.fixture(scope="module")
def three_classes(spark: Any, velquor: ModuleType) -> types.SimpleNamespace:
    """A string label of three classes that ``hours`` predicts; ``age`` named twice, ``city`` only categorical."""
    rows = [
        (
            20 + (i * 11) % 37,
            WORKCLASSES[i % 4],
            20.0 + 15.0 * (i % 3) + (i * 7 % 5) * 0.1,
            ["x", "y"][(i // 3) % 2],
            "ABC"[i % 3],
        )
        for i in range(240)
    ]
    frame = spark.createDataFrame(rows, "age int, workclass string, hours double, city string, race string")
    return run_model(
        velquor,
        lambda utils: utils.build_correlation_identification_model(
            frame, ["age", "workclass", "hours", "age"], ["workclass", "city"], "race"
        ),
    )


@pytest.fixture(scope="module")
def boolean_label(spark: Any, velquor: ModuleType) -> types.SimpleNamespace:
    """A boolean protected attribute that the boolean categorical feature ``flag`` nearly repeats."""
    rows = [(i % 2 == 0, (i % 2 == 0) != (i % 20 == 1), float((i * 13) % 17), f"r{i % 5}") for i in range(400)]
    frame = spark.createDataFrame(rows, "member boolean, flag boolean, tenure double, region string")
    monitored = {"feature_columns": ["tenure", "flag", "region"], "categorical_columns": ["flag", "region"]}
    return run_model(velquor, lambda utils: utils.find_correlated_attributes(frame, monitored, "member"))


@pytest.fixture(scope="module")
def numeric_label(spark: Any, velquor: ModuleType) -> types.SimpleNamespace:
    """A double label rising with ``hours`` and falling with ``age``; ``workclass`` plays no part."""
    rows = [(10.0 + i % 20, 20 + (i * 7) % 31, WORKCLASSES[i % 4]) for i in range(200)]
    rows = [(h, a, w, 3 * h - 2 * a + ((i * 5) % 7) * 0.1, "unused") for i, (h, a, w) in enumerate(rows)]
    frame = spark.createDataFrame(rows, "hours double, age int, workclass string, income double, note string")
    monitored = {"feature_columns": ["age", "hours", "workclass"], "categorical_columns": ["workclass"]}
    return run_model(velquor, lambda utils: utils.find_correlated_attributes(frame, monitored, "income"))


class TestCorrelationModel:
    def test_string_label_gives_classification(self, velquor: ModuleType, three_classes: types.SimpleNamespace) -> None:
        assert three_classes.error is None
        details = three_classes.result
        assert list(details) == ["model_type", "accuracy", "training_features", "feature_coefficients"]
        assert details["model_type"] == CLASSIFICATION
        assert type(details["accuracy"]) is float and 0 <= details["accuracy"] <= 1

    def test_training_features_categorical_first_then_numerical_once(
        self, velquor: ModuleType, three_classes: types.SimpleNamespace
    ) -> None:
        features = three_classes.result["training_features"]
        assert type(features) is list
        assert features[:2] == ["workclass", "city"] and sorted(features[2:]) == ["age", "hours"]

    def test_coefficients_aggregate_every_class_row_through_cls(
        self, velquor: ModuleType, three_classes: types.SimpleNamespace
    ) -> None:
        [matrix] = three_classes.utils.matrices
        assert np.shape(matrix) == (3, 4)  # one row per class, one column per assembled feature
        coefficients = three_classes.result["feature_coefficients"]
        assert type(coefficients) is list
        assert coefficients == pytest.approx(list(np.abs(matrix).sum(axis=0)))

    def test_coefficient_sits_at_its_feature_position(
        self, velquor: ModuleType, three_classes: types.SimpleNamespace
    ) -> None:
        details = three_classes.result
        strongest = int(np.argmax(details["feature_coefficients"]))
        assert details["training_features"][strongest] == "hours"

    def test_classification_log_lines(self, velquor: ModuleType, three_classes: types.SimpleNamespace) -> None:
        assert three_classes.logs == module_lines(
            BUILD_START.format("race"), LOGISTIC.format("race"), BUILD_TIME.format("race", 2.5)
        )

    def test_boolean_label_and_boolean_feature(self, velquor: ModuleType, boolean_label: types.SimpleNamespace) -> None:
        assert boolean_label.error is None
        [details] = boolean_label.utils.details
        assert list(details) == ["model_type", "accuracy", "training_features", "feature_coefficients"]
        assert details["model_type"] == CLASSIFICATION
        assert details["training_features"] == ["flag", "region", "tenure"]
        [matrix] = boolean_label.utils.matrices
        assert np.shape(matrix) == (1, 3)
        assert details["feature_coefficients"] == pytest.approx(list(np.abs(matrix[0])))
        assert int(np.argmax(details["feature_coefficients"])) == 0
        result = boolean_label.result
        assert result[0]["feature"] == "flag" and result[0]["correlation_value"] > 0.5
        assert boolean_label.utils.data_columns == [["tenure", "flag", "region", "member"]]

    def test_numeric_label_gives_regression_with_signed_aligned_coefficients(
        self, velquor: ModuleType, numeric_label: types.SimpleNamespace
    ) -> None:
        assert numeric_label.error is None
        [details] = numeric_label.utils.details
        assert list(details) == ["model_type", "normalized_rmse", "training_features", "feature_coefficients"]
        assert details["model_type"] == REGRESSION
        assert type(details["normalized_rmse"]) is float and 0 <= details["normalized_rmse"] < 1
        features = details["training_features"]
        assert features[0] == "workclass" and sorted(features[1:]) == ["age", "hours"]
        coefficients = details["feature_coefficients"]
        assert isinstance(coefficients, DenseVector) and len(coefficients) == 3
        assert coefficients[features.index("hours")] > 0 > coefficients[features.index("age")]
        assert numeric_label.utils.matrices == []

    def test_regression_selection_end_to_end(self, velquor: ModuleType, numeric_label: types.SimpleNamespace) -> None:
        result = numeric_label.result
        assert sorted(entry["feature"] for entry in result) == ["age", "hours"]
        shares = [entry["correlation_value"] for entry in result]
        assert shares == sorted(shares, reverse=True)
        assert all(type(share) is float and share == round(share, 4) for share in shares)
        assert numeric_label.utils.data_columns == [["age", "hours", "workclass", "income"]]
        assert numeric_label.logs == module_lines(
            IDENTIFYING.format("income"),
            BUILD_START.format("income"),
            LINEAR.format("income"),
            BUILD_TIME.format("income", 2.5),
            FIND_TIME.format("income", 7.5),
        )

    def test_constant_regression_label(self, velquor: ModuleType, spark: Any) -> None:
        rows = [(5, float(i % 13), ["a", "b"][i % 2]) for i in range(100)]
        frame = spark.createDataFrame(rows, "score int, hours double, kind string")
        monitored = {"feature_columns": ["hours", "kind"], "categorical_columns": ["kind"]}
        outcome = run_model(velquor, lambda utils: utils.find_correlated_attributes(frame, monitored, "score"))
        [details] = outcome.utils.details
        assert (details["normalized_rmse"], type(details["normalized_rmse"])) == (0, int)
        assert list(details["feature_coefficients"]) == [0.0, 0.0]
        # Zero coefficients have no shares: the interpreter's division error, not NaN.
        assert type(outcome.error) is ZeroDivisionError and str(outcome.error) == "float division by zero"
        assert outcome.warnings == []

    def test_missing_label_column_takes_regression_and_fails_in_the_frame_library(
        self, velquor: ModuleType, spark: Any
    ) -> None:
        frame = spark.createDataFrame([(float(i),) for i in range(10)], "hours double")
        outcome = run_model(
            velquor, lambda utils: utils.build_correlation_identification_model(frame, ["hours"], [], "missing")
        )
        assert isinstance(outcome.error, AnalysisException)
        assert outcome.logs == module_lines(BUILD_START.format("missing"), LINEAR.format("missing"))


# ---- the majority/minority mappings on Spark ---------------------------------------------


def check_buckets(result: list[dict[str, Any]], values: list[Any], most: int = 10) -> None:
    """Buckets are [lowest, highest] of the values they hold, disjoint, covering all values, largest first."""
    assert 0 < len(result) <= most
    total, covered, intervals = len(values), 0, []
    for entry in result:
        assert list(entry) == ["feature_value", "relative_weight"]
        interval = entry["feature_value"]
        assert type(interval) is list and len(interval) == 2
        low, high = interval
        assert low in values and high in values and low <= high
        inside = sum(1 for value in values if low <= value <= high)
        assert type(entry["relative_weight"]) is float
        assert entry["relative_weight"] == round(inside / total, 4)
        covered += inside
        intervals.append((low, high))
    assert covered == total
    intervals.sort()
    assert all(high < next_low for (_, high), (next_low, _) in itertools.pairwise(intervals))
    weights = [entry["relative_weight"] for entry in result]
    assert weights == sorted(weights, reverse=True)


def counting_order(frame: Any, column: str) -> list[Any]:
    return [row[0] for row in frame.groupBy(column).count().collect()]


def values_frame(spark: Any, values: list[Any], kind: str) -> Any:
    return spark.createDataFrame([(value,) for value in values], f"v {kind}")


class Watched:
    """A Spark frame that records which of its attributes are used."""

    def __init__(self, frame: Any) -> None:
        self._frame = frame
        self.used: list[str] = []

    def __getattr__(self, name: str) -> Any:
        self.used.append(name)
        return getattr(self._frame, name)


def spark_jobs(spark: Any, action: Callable[[], object]) -> int:
    """The number of Spark jobs that ``action`` runs."""
    group = f"velquor-{uuid.uuid4().hex}"
    context = spark.sparkContext
    context.setJobGroup(group, group)
    try:
        action()
    finally:
        context.setLocalProperty("spark.jobGroup.id", None)
    return len(context.statusTracker().getJobIdsForGroup(group))


class TestCategoricalMapping:
    @pytest.mark.parametrize(
        ("values", "kind", "expected"),
        [
            pytest.param(
                [f"v{i}" for i in range(12) for _ in range(20 - i)],
                "string",
                [(f"v{i}", round((20 - i) / 174, 4)) for i in range(10)],
                id="ten-most-frequent",
            ),
            pytest.param([None, None, "a"], "string", [(None, 0.6667), ("a", 0.3333)], id="null-stays-none"),
            pytest.param(
                [True, True, True, None, None, False],
                "boolean",
                [(True, 0.5), (None, 0.3333), (False, 0.1667)],
                id="boolean",
            ),
            pytest.param([], "string", [], id="no-rows"),
        ],
    )
    def test_values_by_weight(
        self, velquor: ModuleType, spark: Any, values: list[Any], kind: str, expected: list[tuple[Any, float]]
    ) -> None:
        result = velquor.MappingUtils.get_mapping_for_categorical_corr_attr(values_frame(spark, values, kind), "v")
        assert result == [{"feature_value": value, "relative_weight": weight} for value, weight in expected]
        assert all(type(entry["relative_weight"]) is float for entry in result)
        assert [entry["feature_value"] is None for entry in result] == [value is None for value, _ in expected]

    def test_equal_weights_keep_the_counting_order(self, velquor: ModuleType, spark: Any) -> None:
        frame = values_frame(spark, ["x", "x", "x", "y", "z"], "string")
        result = velquor.MappingUtils.get_mapping_for_categorical_corr_attr(frame, "v")
        rest = [value for value in counting_order(frame, "v") if value != "x"]
        assert result == [
            {"feature_value": "x", "relative_weight": 0.6},
            *({"feature_value": value, "relative_weight": 0.2} for value in rest),
        ]

    def test_one_grouped_count_collected_once(self, velquor: ModuleType, spark: Any) -> None:
        frame = values_frame(spark, ["a", None, "b", "a"], "string")
        watched = Watched(frame)
        mapping_jobs = spark_jobs(
            spark, lambda: velquor.MappingUtils.get_mapping_for_categorical_corr_attr(watched, "v")
        )
        assert watched.used == ["groupBy"]
        assert mapping_jobs == spark_jobs(spark, lambda: frame.groupBy("v").count().collect())

    def test_weight_rounding_to_zero_drops_the_value(self, velquor: ModuleType, spark: Any) -> None:
        frame = spark.range(30_000).select(
            F.when(F.col("id") == 0, "b").when(F.col("id") == 1, "c").otherwise("a").alias("v")
        )
        assert velquor.MappingUtils.get_mapping_for_categorical_corr_attr(frame, "v") == [
            {"feature_value": "a", "relative_weight": 0.9999}
        ]


class TestNumericalMapping:
    def test_thousand_distinct_values_with_nulls(self, velquor: ModuleType, spark: Any) -> None:
        frame = spark.range(1_050).select(F.when(F.col("id") < 1_000, F.col("id")).alias("v"))
        result = velquor.MappingUtils.get_mapping_for_numerical_corr_attr(frame, "v")
        assert len(result) == 10
        check_buckets(result, list(range(1_000)))  # the null rows count toward no bucket
        assert all(abs(entry["relative_weight"] - 0.1) <= 0.03 for entry in result)

    @pytest.mark.parametrize(
        ("values", "kind", "most"),
        [
            pytest.param([1] * 5 + [2] * 3 + [3] * 2, "int", 3, id="three-distinct"),
            pytest.param([0.5, 1.5, 2.5, math.nan, None, 2.5], "double", 3, id="nan-and-null-skipped"),
            pytest.param([7] * 4, "bigint", 1, id="one-value"),
        ],
    )
    def test_few_distinct_values(
        self, velquor: ModuleType, spark: Any, values: list[Any], kind: str, most: int
    ) -> None:
        result = velquor.MappingUtils.get_mapping_for_numerical_corr_attr(values_frame(spark, values, kind), "v")
        usable = [value for value in values if value is not None and not math.isnan(value)]
        check_buckets(result, usable, most=most)

    def test_bins_count_read_at_call_time(
        self, velquor: ModuleType, spark: Any, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.setattr(velquor, "BINS_COUNT", 4)
        result = velquor.MappingUtils.get_mapping_for_numerical_corr_attr(
            spark.range(1_000).withColumnRenamed("id", "v"), "v"
        )
        assert len(result) == 4
        check_buckets(result, list(range(1_000)), most=4)

    @pytest.mark.parametrize(
        ("values", "kind"),
        [
            pytest.param([], "int", id="no-rows"),
            pytest.param([None, None], "double", id="only-nulls"),
            pytest.param([math.nan, None], "double", id="only-nan"),
        ],
    )
    def test_group_without_usable_values(self, velquor: ModuleType, spark: Any, values: list[Any], kind: str) -> None:
        assert velquor.MappingUtils.get_mapping_for_numerical_corr_attr(values_frame(spark, values, kind), "v") == []

    def test_usable_group_is_not_checked_beforehand(self, velquor: ModuleType, spark: Any) -> None:
        frame = values_frame(spark, [1.0, 2.0, None, 3.0], "double")
        library = Watched(frame)
        discretizer = QuantileDiscretizer(
            numBuckets=10, inputCol="v", outputCol="v_buckets", relativeError=0.01, handleInvalid="skip"
        )
        discretizer.fit(library).transform(library)
        mapped = Watched(frame)
        check_buckets(velquor.MappingUtils.get_mapping_for_numerical_corr_attr(mapped, "v"), [1.0, 2.0, 3.0])
        assert set(mapped.used) <= set(library.used)  # what the discretizer itself reads, nothing more

    def test_discretizer_errors_propagate(self, velquor: ModuleType, spark: Any) -> None:
        with pytest.raises(IllegalArgumentException):
            velquor.MappingUtils.get_mapping_for_numerical_corr_attr(values_frame(spark, ["a", "b"], "string"), "v")


def _person(i: int) -> tuple[Any, ...]:
    white = i < 40
    if white:
        city = "North" if i < 20 else "South" if i < 32 else None
        hours = None if i % 10 == 9 else i * 1.5
    else:
        city, hours = ("South" if i < 55 else "East"), None
    return ("White" if white else "Black", city, i, hours, i % 3 == 0, i % 4)


@pytest.fixture(scope="module")
def people(spark: Any) -> Any:
    rows = [_person(i) for i in range(60)]
    return spark.createDataFrame(rows, "race string, city string, age bigint, hours double, member boolean, grade int")


def _weights(*pairs: tuple[Any, float]) -> list[dict[str, Any]]:
    return [{"feature_value": value, "relative_weight": weight} for value, weight in pairs]


@pytest.fixture(scope="module")
def race_mapping(people: Any, velquor: ModuleType) -> types.SimpleNamespace:
    calls: list[Any] = []
    with pytest.MonkeyPatch.context() as patch, captured_logs() as records:
        patch.setattr(DateUtil, "current_milli_time", Clock())
        cat_query, num_query = SQLUtils.get_cat_filter_query, SQLUtils.get_num_filter_query
        patch.setattr(SQLUtils, "get_cat_filter_query", lambda *args: calls.append(("cat", args)) or cat_query(*args))
        patch.setattr(SQLUtils, "get_num_filter_query", lambda *args: calls.append(("num", args)) or num_query(*args))
        result = velquor.MappingUtils.find_correlated_maj_min(
            people,
            {"feature": "race", "majority": ["White"], "minority": ["Black", "Asian"]},
            ["city", "age", "hours", "member"],
        )
    return types.SimpleNamespace(result=result, calls=calls, logs=records)


class TestGroupMapping:
    def test_structure_and_order(self, velquor: ModuleType, race_mapping: types.SimpleNamespace) -> None:
        majority, minority = race_mapping.result
        assert type(race_mapping.result) is tuple
        assert [group["feature_value"] for group in majority + minority] == ["White", "Black", "Asian"]
        for group in majority + minority:
            assert list(group) == ["feature_value", "correlations"]
            assert [list(entry) for entry in group["correlations"]] == [["feature", "values"]] * 4
            assert [entry["feature"] for entry in group["correlations"]] == ["city", "age", "hours", "member"]

    def test_categorical_attributes(self, velquor: ModuleType, race_mapping: types.SimpleNamespace) -> None:
        (white,), (black, asian) = race_mapping.result
        mapped = {
            group["feature_value"]: {entry["feature"]: entry["values"] for entry in group["correlations"]}
            for group in (white, black, asian)
        }
        assert mapped["White"]["city"] == _weights(("North", 0.5), ("South", 0.3), (None, 0.2))
        assert mapped["White"]["member"] == _weights((False, 0.65), (True, 0.35))
        assert mapped["Black"]["city"] == _weights(("South", 0.75), ("East", 0.25))
        assert mapped["Black"]["member"] == _weights((False, 0.7), (True, 0.3))
        assert mapped["Asian"]["city"] == [] and mapped["Asian"]["member"] == []

    def test_numerical_attributes(self, velquor: ModuleType, race_mapping: types.SimpleNamespace) -> None:
        (white,), (black, asian) = race_mapping.result
        mapped = {
            group["feature_value"]: {entry["feature"]: entry["values"] for entry in group["correlations"]}
            for group in (white, black, asian)
        }
        check_buckets(mapped["White"]["age"], list(range(40)))
        check_buckets(mapped["White"]["hours"], [i * 1.5 for i in range(40) if i % 10 != 9])
        check_buckets(mapped["Black"]["age"], list(range(40, 60)))
        assert mapped["Black"]["hours"] == []  # every value null
        assert mapped["Asian"]["age"] == [] and mapped["Asian"]["hours"] == []  # no rows

    def test_categorical_query_per_group(self, velquor: ModuleType, race_mapping: types.SimpleNamespace) -> None:
        assert race_mapping.calls == [("cat", ("race", "==", [group])) for group in ["White", "Black", "Asian"]]

    def test_log_lines(self, velquor: ModuleType, race_mapping: types.SimpleNamespace) -> None:
        assert race_mapping.logs == [
            ("root", INFO, MAPPING_START.format("race")),
            (LOGGER_NAME, INFO, MAPPING_TIME.format("race", 2.5)),
        ]

    @pytest.mark.parametrize(
        ("details", "correlated", "expected"),
        [
            pytest.param(
                {"feature": "grade", "majority": [1], "minority": [[2, 3]]},
                "member",
                ([_weights((False, 0.6667), (True, 0.3333))], [_weights((False, 0.6667), (True, 0.3333))]),
                id="numerical-groups",
            ),
            pytest.param(
                {"feature": "member", "majority": [True], "minority": [False]},
                "race",
                ([_weights(("White", 0.7), ("Black", 0.3))], [_weights(("White", 0.65), ("Black", 0.35))]),
                id="boolean-groups",
            ),
        ],
    )
    def test_protected_attribute_of_other_types(
        self,
        velquor: ModuleType,
        people: Any,
        details: dict[str, Any],
        correlated: str,
        expected: tuple[list[Any], list[Any]],
    ) -> None:
        majority, minority = velquor.MappingUtils.find_correlated_maj_min(people, details, [correlated])
        for groups, given, values in zip(
            (majority, minority), (details["majority"], details["minority"]), expected, strict=True
        ):
            assert groups == [
                {"feature_value": group, "correlations": [{"feature": correlated, "values": value}]}
                for group, value in zip(given, values, strict=True)
            ]
