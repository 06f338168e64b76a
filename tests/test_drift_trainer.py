"""Tests for DriftTrainer: configuration and input validation, model generation
and constraint learning, the drift archive, and leaks.

The drift detection model and the constraint manager are replaced by the small
doubles below (the trainer looks both names up in its module namespace when it
calls them), so each test decides the accuracies and the learned constraints
and sees exactly what the trainer handed over.

The tests that take the ``tamsel`` fixture run against the native module and its
plain-Python twin; the doubles stand in for the companions of both. The leak
checks are the native module's alone.
"""

from __future__ import annotations

import ast
import functools
import gc
import gzip
import inspect
import io
import json
import logging
import os
import pathlib
import pickle
import subprocess
import sys
import tarfile
import textwrap
import types
import warnings
from collections.abc import Callable, Iterator, Mapping, Sequence
from types import ModuleType
from typing import Any

import numpy as np
import pandas as pd
import pytest
import sklearn

from leakcheck import assert_no_leaks
from modules import BY_NAME
from zemko_trelm_utils.drift import tamsel as native

IMPLEMENTATIONS = BY_NAME["tamsel"].both()

Call = tuple[tuple[Any, ...], dict[str, Any]]

# The companions bound when the module was loaded, before any test replaces them.
LOADED_COMPANIONS = {
    "DataConstraintMgr": native.DataConstraintMgr,
    "DriftDetectionModel": native.DriftDetectionModel,
}

DOC = (
    "\n        Wrapper class to validate the input and provide methods to train drift model and archive it. "
    "This class is packaged in zemko_trelm_utils library and used in notebook.\n    "
)
QUALITY_MESSAGE = (
    "The trained drift detection model did not meet quality standards . Drop in accuracy cannot be detected."
)
NOTHING_TO_ARCHIVE = "Archive creation cannot proceed as drift detection model or constraints json does not exist"
DEPRECATED = "Call to deprecated method. This method will be removed in the next release."
UNSUPPORTED = (
    "Drift detection is not supported for {}. Supported types for model drift are: ['binary', 'multiclass']. "
    "Supported types for data drift are: ['binary', 'multiclass', 'regression']"
)
FEATURES_NOT_A_LIST = "'feature_columns should be a non empty list"
CATEGORICAL_NOT_A_LIST = "'categorical_columns' should be a list of values"
MISSING_FEATURES = "Feature columns missing in training data.Details:"
CATEGORICAL_NOT_FEATURES = "'categorical_columns' should be subset of feature columns.Details:"
VERSION = f"scikit-learn-{sklearn.__version__}"
ARCHIVE_NAME = "drift_detection_model.tar.gz"

MODEL_MEMBER = "drift_detection_model.pkl"
PROPERTIES_MEMBER = "ddm_properties.json"
CONSTRAINTS_MEMBER = "data_drift_constraints.json"

COLUMNS = ("age", "income", "city", "label")
FEATURES = ["age", "income", "city"]


# ---- doubles ------------------------------------------------------------------


class Frame:
    """A training data frame: column names and independent copies."""

    def __init__(self, columns: Sequence[str]) -> None:
        self.columns = types.SimpleNamespace(values=tuple(columns))
        self.copy_count = 0
        self.copy_call: Call | None = None
        self.last_copy: Frame | None = None

    def copy(self, *args: Any, **kwargs: Any) -> Frame:
        duplicate = Frame(self.columns.values)
        self.copy_count += 1
        self.copy_call = (args, kwargs)
        self.last_copy = duplicate
        return duplicate


class Model:
    """A drift detection model: records how it was built and trained."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        self.init_call: Call = (args, kwargs)
        self.generate_calls: list[Call] = []

    def generate(self, *args: Any, **kwargs: Any) -> str:
        self.generate_calls.append((args, kwargs))
        return "result the trainer ignores"


class SealedModel(Model):
    """A model whose accuracies must never be read."""

    @property
    def base_client_accuracy(self) -> float:
        raise AssertionError("base_client_accuracy was read")

    @property
    def base_predicted_accuracy(self) -> float:
        raise AssertionError("base_predicted_accuracy was read")


class ModelClass:
    """Stands in for the DriftDetectionModel class: builds models, takes persisting calls."""

    def __init__(self) -> None:
        self.kind: type[Model] = Model
        self.accuracies: tuple[Any, Any] | None = (0.8, 0.8)
        self.built: list[Model] = []
        self.tar_calls: list[Call] = []
        self.tar_error: BaseException | None = None
        self.generate_error: BaseException | None = None

    def __call__(self, *args: Any, **kwargs: Any) -> Model:
        model = self.kind(*args, **kwargs)
        if self.accuracies is not None:
            model.base_client_accuracy, model.base_predicted_accuracy = self.accuracies
        if self.generate_error is not None:
            error = self.generate_error

            def failing_generate(*_: Any) -> None:
                raise error

            model.generate = failing_generate  # type: ignore[method-assign]
        self.built.append(model)
        return model

    def create_model_tar(self, *args: Any, **kwargs: Any) -> str:
        self.tar_calls.append((args, kwargs))
        if self.tar_error is not None:
            raise self.tar_error
        return "result the trainer ignores"


CONSTRAINTS_JSON = {"columns": ["age", "city"], "name": "résumé", "bounds": [0.9, 1, True, None], "nested": {}}


class Constraints:
    """Learned constraints whose truth and JSON form the test decides."""

    def __init__(self, value: Any = CONSTRAINTS_JSON, *, truthy: bool = True) -> None:
        self.value = value
        self.truthy = truthy
        self.to_json_calls: list[Call] = []

    def __bool__(self) -> bool:
        return self.truthy

    def to_json(self, *args: Any, **kwargs: Any) -> Any:
        self.to_json_calls.append((args, kwargs))
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class Manager:
    def __init__(self, owner: ManagerClass) -> None:
        self.owner = owner

    def learn_constraints(self, *args: Any, **kwargs: Any) -> Any:
        self.owner.learn_calls.append((args, kwargs))
        if isinstance(self.owner.result, BaseException):
            raise self.owner.result
        return self.owner.result


class ManagerClass:
    """Stands in for the DataConstraintMgr class."""

    def __init__(self) -> None:
        self.created: list[Call] = []
        self.learn_calls: list[Call] = []
        self.result: Any = Constraints()

    def __call__(self, *args: Any, **kwargs: Any) -> Manager:
        self.created.append((args, kwargs))
        return Manager(self)


def stand_in[Double](monkeypatch: pytest.MonkeyPatch, name: str, double: Double) -> Double:
    """``double`` in place of the companion ``name``, in the native module and in its twin."""
    for module in IMPLEMENTATIONS:
        monkeypatch.setattr(module, name, double)
    return double


@pytest.fixture(autouse=True)
def models(monkeypatch: pytest.MonkeyPatch) -> ModelClass:
    return stand_in(monkeypatch, "DriftDetectionModel", ModelClass())


@pytest.fixture(autouse=True)
def managers(monkeypatch: pytest.MonkeyPatch) -> ManagerClass:
    return stand_in(monkeypatch, "DataConstraintMgr", ManagerClass())


# ---- helpers ------------------------------------------------------------------

ABSENT = object()


def options(**entries: Any) -> dict[str, Any]:
    """A valid binary-problem input; an entry given as ABSENT is left out."""
    base: dict[str, Any] = {
        "problem_type": "binary",
        "label_column": "label",
        "feature_columns": list(FEATURES),
        "categorical_columns": ["city"],
    }
    merged = base | entries
    return {key: value for key, value in merged.items() if value is not ABSENT}


def build(cls: type, **entries: Any) -> Any:
    """A trainer of the class ``cls`` on the valid input with ``entries``."""
    return cls(Frame(COLUMNS), options(**entries))


@functools.cache
def made(tamsel: ModuleType, mixin: type) -> Any:
    """The trainer ``mixin`` as a subclass of the module's ``DriftTrainer``."""
    return type(mixin.__name__, (mixin, tamsel.DriftTrainer), {})


def failure(call: Callable[[], object]) -> Exception:
    with pytest.raises(Exception) as info:
        call()
    return info.value


def assert_same(actual: Sequence[object], expected: Sequence[object]) -> None:
    """The very objects expected, in order."""
    assert len(actual) == len(expected)
    for got, want in zip(actual, expected, strict=True):
        assert got is want, (got, want)


def assert_same_items(actual: Mapping[str, object], expected: Mapping[str, object]) -> None:
    assert sorted(actual) == sorted(expected)
    for key, want in expected.items():
        assert actual[key] is want, (key, actual[key], want)


def typed(values: Sequence[object]) -> list[tuple[type, object]]:
    return [(type(value), value) for value in values]


def json_bytes(value: object) -> bytes:
    return json.dumps(value, indent=4).encode("utf8")


def read_archive(archive: bytes) -> list[tuple[tarfile.TarInfo, bytes]]:
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
        result = []
        for info in tar.getmembers():
            handle = tar.extractfile(info)
            assert handle is not None
            result.append((info, handle.read()))
        return result


def member_names(archive: bytes) -> list[str]:
    return [info.name for info, _ in read_archive(archive)]


def member(archive: bytes, name: str) -> bytes:
    contents = {info.name: data for info, data in read_archive(archive)}
    return contents[name]


def trained(
    tamsel: ModuleType, models: ModelClass, problem_type: str, accuracies: tuple[float, float] = (0.8, 0.8)
) -> Any:
    """A trainer after model generation and constraint learning."""
    models.accuracies = accuracies
    trainer = build(tamsel.DriftTrainer, problem_type=problem_type)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        trainer.generate_drift_detection_model("score")
    trainer.learn_constraints()
    return trainer


# ---- module and class -----------------------------------------------------------


class TestModule:
    def test_load_binds_modules_and_companions(self, tamsel: ModuleType) -> None:
        from service.core.constraints import manager
        from service.core.entity import drift_detection_model

        expected = {
            "io": io,
            "json": json,
            "logging": logging,
            "pickle": pickle,
            "sklearn": sklearn,
            "tarfile": tarfile,
            "warnings": warnings,
            "BytesIO": io.BytesIO,
            "DataConstraintMgr": manager.DataConstraintMgr,
            "DriftDetectionModel": drift_detection_model.DriftDetectionModel,
            "DriftTrainer": tamsel.DriftTrainer,
        }
        namespace = vars(tamsel) | LOADED_COMPANIONS
        for name, value in expected.items():
            assert namespace[name] is value, name

    @pytest.mark.parametrize(
        "setup",
        [
            pytest.param("sys.modules['sklearn'] = None", id="sklearn"),
            pytest.param(
                "import service.core.constraints\n"
                "sys.modules['service.core.constraints.manager'] = "
                "types.ModuleType('service.core.constraints.manager')",
                id="constraint-manager-name",
            ),
            pytest.param(
                "import service.core.entity\n"
                "sys.modules['service.core.entity.drift_detection_model'] = "
                "types.ModuleType('service.core.entity.drift_detection_model')",
                id="drift-model-name",
            ),
        ],
    )
    def test_missing_dependency_fails_the_import(self, tamsel: ModuleType, setup: str) -> None:
        script = (
            "import sys, types\n"
            + setup
            + textwrap.dedent(
                """
            try:
                import {module}
            except ImportError:
                print("ImportError")
            except BaseException as exc:
                print("other", type(exc).__name__, exc)
            else:
                print("imported")
            """
            ).format(module=tamsel.__name__)
        )
        env = os.environ | {"PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
        done = subprocess.run(
            [sys.executable, "-c", script], check=False, capture_output=True, text=True, env=env, timeout=120
        )
        assert done.stdout.strip() == "ImportError", done.stdout + done.stderr

    def test_class_frame(self, tamsel: ModuleType) -> None:
        cls = tamsel.DriftTrainer
        assert type(cls) is type
        assert cls.__bases__ == (object,)
        assert cls.__module__ == tamsel.__name__
        assert cls.__qualname__ == "DriftTrainer"
        assert cls.__doc__ == DOC

    def test_create_model_tar_is_static(self, tamsel: ModuleType) -> None:
        assert isinstance(vars(tamsel.DriftTrainer)["create_model_tar"], staticmethod)


# ---- configuration -------------------------------------------------------------------


class GetOnly:
    """A mapping that may be read only through get; every read is logged."""

    def __init__(self, label: str, entries: dict[str, Any], log: list[tuple[str, str]]) -> None:
        self._label = label
        self._entries = entries
        self._log = log

    def get(self, key: str, default: Any = None) -> Any:
        self._log.append((self._label, key))
        return self._entries.get(key, default)

    def _refuse(self, *args: Any, **kwargs: Any) -> Any:
        raise AssertionError("read other than through get")

    __getitem__ = __contains__ = __iter__ = __len__ = __bool__ = keys = items = values = _refuse


class LoggingDict(dict[str, Any]):
    """A dict subclass whose get is the only sanctioned way in."""

    def __init__(self, label: str, entries: dict[str, Any], log: list[tuple[str, str]]) -> None:
        super().__init__(entries)
        self._label = label
        self._log = log

    def get(self, key: str, default: Any = None) -> Any:  # type: ignore[override]
        self._log.append((self._label, key))
        return super().get(key, default)


MappingKind = Callable[[str, dict[str, Any], list[tuple[str, str]]], Any]


def _reads(prefix: Sequence[str], nested: bool = True) -> list[tuple[str, str]]:
    top = [("top", key) for key in prefix]
    columns = [("top", "label_column"), ("top", "feature_columns"), ("top", "categorical_columns")]
    model_drift = [
        ("model_drift", key)
        for key in ("optimise", "score", "batch_size", "check_for_ddm_quality", "ddm_quality_check_threshold")
    ]
    data_drift = [
        ("data_drift", key) for key in ("two_column_learner_limit", "categorical_unique_threshold", "user_overrides")
    ]
    return [
        *top,
        *columns,
        *columns,
        ("top", "model_drift"),
        *(model_drift if nested else []),
        ("top", "data_drift"),
        *(data_drift if nested else []),
    ]


class TestConfiguration:
    def test_defaults(self, tamsel: ModuleType) -> None:
        frame = Frame(COLUMNS)
        entries = options()
        trainer = tamsel.DriftTrainer(frame, entries)
        assert trainer.enable_drift is True
        assert trainer._enable_model_drift is True
        assert trainer._enable_data_drift is True
        assert trainer.training_data_frame is frame
        assert trainer.label_column is entries["label_column"]
        assert trainer.feature_columns is entries["feature_columns"]
        assert trainer.categorical_columns is entries["categorical_columns"]
        assert typed(
            [
                trainer.optimise,
                trainer.score,
                trainer.batch_size,
                trainer.check_for_ddm_quality,
                trainer.ddm_quality_check_threshold,
            ]
        ) == typed([True, None, 5000, True, 0.3])
        assert typed([trainer.two_column_learner_limit, trainer.categorical_unique_threshold]) == typed([200, 0.8])
        assert type(trainer.user_overrides) is list
        assert trainer.user_overrides == []
        for name in ("drift_detection_model", "constraints", "ddm_message", "ddm_properties"):
            assert getattr(trainer, name) is None, name
        assert set(vars(trainer)) == {
            "enable_drift",
            "_enable_model_drift",
            "_enable_data_drift",
            "training_data_frame",
            "label_column",
            "feature_columns",
            "categorical_columns",
            "optimise",
            "score",
            "batch_size",
            "check_for_ddm_quality",
            "ddm_quality_check_threshold",
            "two_column_learner_limit",
            "categorical_unique_threshold",
            "user_overrides",
            "drift_detection_model",
            "constraints",
            "ddm_message",
            "ddm_properties",
        }

    def test_given_values_are_stored_unchanged(self, tamsel: ModuleType) -> None:
        enable, optimise, score, batch, threshold = [1], object(), object(), object(), object()
        limit, unique, overrides = object(), object(), object()
        trainer = build(
            tamsel.DriftTrainer,
            enable_drift=enable,
            categorical_columns=None,
            model_drift={
                "optimise": optimise,
                "score": score,
                "batch_size": batch,
                "ddm_quality_check_threshold": threshold,
            },
            data_drift={
                "two_column_learner_limit": limit,
                "categorical_unique_threshold": unique,
                "user_overrides": overrides,
            },
        )
        assert_same(
            [
                trainer.enable_drift,
                trainer.optimise,
                trainer.score,
                trainer.batch_size,
                trainer.ddm_quality_check_threshold,
                trainer.two_column_learner_limit,
                trainer.categorical_unique_threshold,
                trainer.user_overrides,
                trainer.categorical_columns,
            ],
            [enable, optimise, score, batch, threshold, limit, unique, overrides, None],
        )

    @pytest.mark.parametrize(
        ("model_drift", "expected"),
        [
            ({}, True),
            ({"check_for_ddm_quality": None}, True),
            ({"check_for_ddm_quality": True}, True),
            ({"check_for_ddm_quality": 1}, True),
            ({"check_for_ddm_quality": "true"}, True),
            ({"check_for_ddm_quality": "FALSE"}, True),
            ({"check_for_ddm_quality": ""}, True),
            ({"check_for_ddm_quality": "no"}, True),
            ({"check_for_ddm_quality": []}, True),
            ({"check_for_ddm_quality": False}, False),
            ({"check_for_ddm_quality": "false"}, False),
            ({"check_for_ddm_quality": "False"}, False),
            ({"check_for_ddm_quality": 0}, False),
            ({"check_for_ddm_quality": 0.0}, False),
        ],
        ids=repr,
    )
    def test_quality_check_option_becomes_a_bool(
        self, tamsel: ModuleType, model_drift: dict[str, Any], expected: bool
    ) -> None:
        assert build(tamsel.DriftTrainer, model_drift=model_drift).check_for_ddm_quality is expected

    @pytest.mark.parametrize(
        ("equal_to", "compared"),
        [
            (None, [False, "false", "False", 0]),
            ("false", [False, "false"]),
            (0, [False, "false", "False", 0]),
        ],
    )
    def test_quality_check_option_is_compared_in_order(
        self, tamsel: ModuleType, equal_to: object, compared: list[object]
    ) -> None:
        seen: list[object] = []

        class Option:
            def __eq__(self, other: object) -> bool:
                seen.append(other)
                return equal_to is not None and other == equal_to and type(other) is type(equal_to)

            __hash__ = None  # type: ignore[assignment]

        trainer = build(tamsel.DriftTrainer, model_drift={"check_for_ddm_quality": Option()})
        assert typed(seen) == typed(compared)
        assert trainer.check_for_ddm_quality is (equal_to is None)

    @pytest.mark.parametrize("top_level", [False, "false", True, object()], ids=repr)
    @pytest.mark.parametrize("problem_type", ["binary", "multiclass", "regression"])
    def test_top_level_quality_check_never_survives(
        self, tamsel: ModuleType, top_level: object, problem_type: str
    ) -> None:
        trainer = build(tamsel.DriftTrainer, problem_type=problem_type, check_for_ddm_quality=top_level)
        assert trainer.check_for_ddm_quality is True
        trainer = build(
            tamsel.DriftTrainer,
            problem_type=problem_type,
            check_for_ddm_quality=top_level,
            model_drift={"check_for_ddm_quality": "False"},
        )
        assert trainer.check_for_ddm_quality is False

    @pytest.mark.parametrize(
        ("problem_type", "model_drift", "data_drift"),
        [("binary", True, True), ("multiclass", True, True), ("regression", False, True)],
    )
    def test_problem_type_decides_the_flags(
        self, tamsel: ModuleType, problem_type: str, model_drift: bool, data_drift: bool
    ) -> None:
        trainer = build(tamsel.DriftTrainer, problem_type=problem_type)
        assert trainer._enable_model_drift is model_drift
        assert trainer._enable_data_drift is data_drift

    def test_each_trainer_gets_its_own_overrides_list(self, tamsel: ModuleType) -> None:
        first, second = build(tamsel.DriftTrainer), build(tamsel.DriftTrainer, data_drift={})
        assert first.user_overrides == [] == second.user_overrides
        assert first.user_overrides is not second.user_overrides

    @pytest.mark.parametrize("mapping", [GetOnly, LoggingDict], ids=["get-only", "dict-subclass"])
    @pytest.mark.parametrize(
        ("problem_type", "prefix"),
        [
            ("binary", ["enable_drift", "problem_type", "check_for_ddm_quality"]),
            ("regression", ["enable_drift", "problem_type"]),
        ],
    )
    def test_options_are_read_only_through_get_in_order(
        self, tamsel: ModuleType, mapping: MappingKind, problem_type: str, prefix: list[str]
    ) -> None:
        log: list[tuple[str, str]] = []
        score, overrides = object(), object()
        entries = options(
            problem_type=problem_type,
            model_drift=mapping("model_drift", {"score": score, "check_for_ddm_quality": "false"}, log),
            data_drift=mapping("data_drift", {"user_overrides": overrides}, log),
        )
        trainer = tamsel.DriftTrainer(Frame(COLUMNS), mapping("top", entries, log))
        assert log == _reads(prefix)
        assert trainer.score is score
        assert trainer.user_overrides is overrides
        assert trainer.check_for_ddm_quality is False
        assert typed([trainer.batch_size, trainer.two_column_learner_limit]) == typed([5000, 200])

    def test_absent_nested_mappings_use_the_defaults(self, tamsel: ModuleType) -> None:
        log: list[tuple[str, str]] = []
        trainer = tamsel.DriftTrainer(Frame(COLUMNS), GetOnly("top", options(), log))
        assert log == _reads(["enable_drift", "problem_type", "check_for_ddm_quality"], nested=False)
        assert typed(
            [
                trainer.optimise,
                trainer.batch_size,
                trainer.check_for_ddm_quality,
                trainer.ddm_quality_check_threshold,
                trainer.two_column_learner_limit,
                trainer.categorical_unique_threshold,
            ]
        ) == typed([True, 5000, True, 0.3, 200, 0.8])

    @pytest.mark.parametrize(
        "entries",
        [
            pytest.param({"model_drift": ["optimise"]}, id="model-drift-list"),
            pytest.param({"model_drift": None}, id="model-drift-none"),
            pytest.param({"data_drift": 5}, id="data-drift-int"),
            pytest.param({"data_drift": "x"}, id="data-drift-str"),
        ],
    )
    def test_nested_options_without_get_fail(self, tamsel: ModuleType, entries: dict[str, Any]) -> None:
        with pytest.raises(AttributeError):
            build(tamsel.DriftTrainer, **entries)

    def test_real_data_frame(self, tamsel: ModuleType, models: ModelClass) -> None:
        frame = pd.DataFrame({"age": [30, 40], "income": [1.0, 2.0], "city": ["a", "b"], "label": [0, 1]})
        trainer = tamsel.DriftTrainer(frame, options())
        trainer.generate_drift_detection_model("score")
        ((args, _),) = models.built[0].generate_calls
        assert args[1] is not frame
        assert args[1].equals(frame)


class TestDisabled:
    @pytest.mark.parametrize("enable", [False, 0, "", None, []], ids=repr)
    def test_only_the_switch_is_stored(self, tamsel: ModuleType, enable: object) -> None:
        log: list[tuple[str, str]] = []
        trainer = tamsel.DriftTrainer(None, GetOnly("top", {"enable_drift": enable, "problem_type": "foo"}, log))
        assert vars(trainer) == {"enable_drift": enable}
        assert trainer.enable_drift is enable
        assert log == [("top", "enable_drift")]

    @pytest.mark.parametrize("persist", [False, True])
    def test_run_does_nothing(
        self, tamsel: ModuleType, persist: bool, models: ModelClass, managers: ManagerClass
    ) -> None:
        trainer = tamsel.DriftTrainer(None, {"enable_drift": False})
        assert trainer.run(persist) is None
        assert trainer.run(persist_archive=persist, path_prefix="p", file_name="f") is None
        assert models.built == [] and models.tar_calls == [] and managers.created == []

    @pytest.mark.parametrize(
        "operation",
        [
            pytest.param(lambda t: t.generate_drift_detection_model("score"), id="generate"),
            pytest.param(lambda t: t.learn_constraints(), id="learn"),
            pytest.param(lambda t: t.create_archive(), id="create-archive"),
            pytest.param(lambda t: t.get_archive(), id="get-archive"),
        ],
    )
    def test_stateful_operations_fail(self, tamsel: ModuleType, operation: Callable[[Any], object]) -> None:
        trainer = tamsel.DriftTrainer(Frame(COLUMNS), {"enable_drift": ""})
        with pytest.raises(AttributeError):
            operation(trainer)


# ---- validation --------------------------------------------------------------------------


class Names(list[str]):
    pass


class BrokenColumns(Exception):
    pass


class BrokenFrame:
    @property
    def columns(self) -> Any:
        raise BrokenColumns


def _label_message(value: object) -> str:
    return f"'label_column':{value} missing in training data"


class TestValidation:
    @pytest.mark.parametrize(
        ("entries", "message"),
        [
            ({"problem_type": "foo"}, UNSUPPORTED.format("foo")),
            ({"problem_type": ABSENT}, UNSUPPORTED.format("None")),
            ({"problem_type": None}, UNSUPPORTED.format("None")),
            ({"problem_type": "Binary"}, UNSUPPORTED.format("Binary")),
            ({"problem_type": 1}, UNSUPPORTED.format("1")),
            ({"problem_type": ["binary"]}, UNSUPPORTED.format("['binary']")),
            ({"label_column": "target"}, _label_message("target")),
            ({"label_column": ABSENT}, _label_message("None")),
            ({"label_column": 7}, _label_message("7")),
            ({"label_column": "Label"}, _label_message("Label")),
            ({"feature_columns": ABSENT}, FEATURES_NOT_A_LIST),
            ({"feature_columns": None}, FEATURES_NOT_A_LIST),
            ({"feature_columns": []}, FEATURES_NOT_A_LIST),
            ({"feature_columns": ("age", "city")}, FEATURES_NOT_A_LIST),
            ({"feature_columns": Names(["age", "city"])}, FEATURES_NOT_A_LIST),
            ({"feature_columns": "age"}, FEATURES_NOT_A_LIST),
            ({"feature_columns": {"age": 1, "city": 2}}, FEATURES_NOT_A_LIST),
            ({"categorical_columns": ("city",)}, CATEGORICAL_NOT_A_LIST),
            ({"categorical_columns": Names(["city"])}, CATEGORICAL_NOT_A_LIST),
            ({"categorical_columns": "city"}, CATEGORICAL_NOT_A_LIST),
            ({"categorical_columns": {"city": 1}}, CATEGORICAL_NOT_A_LIST),
            ({"categorical_columns": ()}, CATEGORICAL_NOT_A_LIST),
        ],
        ids=lambda v: repr(v)[:60] if isinstance(v, dict) else None,
    )
    def test_failed_check_message(self, tamsel: ModuleType, entries: dict[str, Any], message: str) -> None:
        error = failure(lambda: build(tamsel.DriftTrainer, **entries))
        assert type(error) is Exception
        assert error.args == (message,)

    @pytest.mark.parametrize(
        ("entries", "prefix", "missing"),
        [
            ({"feature_columns": ["age", "height"]}, MISSING_FEATURES, {"height"}),
            (
                {"feature_columns": ["age", "height", "weight", "height", "zip"]},
                MISSING_FEATURES,
                {"height", "weight", "zip"},
            ),
            ({"categorical_columns": ["city", "label"]}, CATEGORICAL_NOT_FEATURES, {"label"}),
            ({"categorical_columns": ["zip", "city", "label", "zip"]}, CATEGORICAL_NOT_FEATURES, {"zip", "label"}),
            (
                {"feature_columns": ["age"], "categorical_columns": ["age", "city", "income"]},
                CATEGORICAL_NOT_FEATURES,
                {"city", "income"},
            ),
        ],
    )
    def test_missing_names_are_listed_once_each(
        self, tamsel: ModuleType, entries: dict[str, Any], prefix: str, missing: set[str]
    ) -> None:
        error = failure(lambda: build(tamsel.DriftTrainer, **entries))
        assert type(error) is Exception
        (message,) = error.args
        assert message.startswith(prefix)
        listed = ast.literal_eval(message.removeprefix(prefix))
        assert type(listed) is list
        assert sorted(listed) == sorted(missing)
        assert message == prefix + str(listed)

    @pytest.mark.parametrize(
        "categorical",
        [ABSENT, None, [], ["city"], ["age", "income", "city"], ["city", "city"]],
        ids=repr,
    )
    def test_accepted_categorical_columns(self, tamsel: ModuleType, categorical: object) -> None:
        build(tamsel.DriftTrainer, categorical_columns=categorical)

    @pytest.mark.parametrize(
        ("entries", "message"),
        [
            ({"problem_type": "foo", "label_column": "target", "feature_columns": None}, UNSUPPORTED.format("foo")),
            ({"label_column": "target", "feature_columns": None}, _label_message("target")),
            ({"label_column": ABSENT, "feature_columns": ["zip"]}, _label_message("None")),
            ({"feature_columns": ("zip",), "categorical_columns": "x"}, FEATURES_NOT_A_LIST),
            ({"feature_columns": ["zip"], "categorical_columns": "x"}, MISSING_FEATURES + "['zip']"),
            ({"feature_columns": ["age"], "categorical_columns": ("zip",)}, CATEGORICAL_NOT_A_LIST),
        ],
    )
    def test_first_failed_check_wins(self, tamsel: ModuleType, entries: dict[str, Any], message: str) -> None:
        assert failure(lambda: build(tamsel.DriftTrainer, **entries)).args == (message,)

    def test_problem_type_is_checked_before_the_frame_is_read(self, tamsel: ModuleType) -> None:
        assert failure(lambda: tamsel.DriftTrainer(BrokenFrame(), options(problem_type="foo"))).args == (
            UNSUPPORTED.format("foo"),
        )
        with pytest.raises(BrokenColumns):
            tamsel.DriftTrainer(BrokenFrame(), options())

    def test_errors_from_the_input_propagate(self, tamsel: ModuleType) -> None:
        class Failing(dict[str, Any]):
            def get(self, key: str, default: Any = None) -> Any:  # type: ignore[override]
                if key == "feature_columns":
                    raise KeyError("no features today")
                return super().get(key, default)

        with pytest.raises(KeyError, match="no features today"):
            tamsel.DriftTrainer(Frame(COLUMNS), Failing(options()))

    def test_revalidation_never_resets_a_flag(self, tamsel: ModuleType) -> None:
        trainer = build(tamsel.DriftTrainer)
        assert trainer._validate_drift_input(trainer.training_data_frame, options(problem_type="foo")) is None
        assert trainer._validate_drift_input(trainer.training_data_frame, options(problem_type="regression")) is None
        assert trainer._enable_model_drift is True
        assert trainer._enable_data_drift is True

    def test_revalidation_still_checks_the_columns(self, tamsel: ModuleType) -> None:
        trainer = build(tamsel.DriftTrainer)
        error = failure(
            lambda: trainer._validate_drift_input(
                trainer.training_data_frame, options(problem_type="foo", label_column="x")
            )
        )
        assert error.args == (_label_message("x"),)

    def test_revalidation_raises_flags_and_reads_the_top_level_quality_check(self, tamsel: ModuleType) -> None:
        trainer = build(tamsel.DriftTrainer, problem_type="regression")
        marker = object()
        trainer._validate_drift_input(
            trainer.training_data_frame, options(problem_type="regression", check_for_ddm_quality=marker)
        )
        assert trainer.check_for_ddm_quality is True
        trainer._validate_drift_input(trainer.training_data_frame, options(check_for_ddm_quality=marker))
        assert trainer._enable_model_drift is True
        assert trainer.check_for_ddm_quality is marker
        trainer._validate_drift_input(trainer.training_data_frame, options(problem_type="multiclass"))
        assert trainer.check_for_ddm_quality is None


# ---- model generation ---------------------------------------------------------------------


class TestModelGeneration:
    @pytest.mark.parametrize("style", ["positional", "keyword"])
    def test_trains_a_new_model_on_a_copy(self, tamsel: ModuleType, models: ModelClass, style: str) -> None:
        trainer = build(tamsel.DriftTrainer)
        frame = trainer.training_data_frame
        score, optimise, callback, progress, batch = object(), object(), object(), object(), object()
        if style == "positional":
            result = trainer.generate_drift_detection_model(score, optimise, callback, progress, batch, False)
        else:
            result = trainer.generate_drift_detection_model(
                batch_size=batch,
                progress_bar=progress,
                callback=callback,
                optimise=optimise,
                score=score,
                check_for_ddm_quality=None,
            )
        assert result is None
        (model,) = models.built
        assert trainer.drift_detection_model is model
        assert model.init_call[1] == {}
        assert_same(model.init_call[0], [trainer.label_column, trainer.feature_columns, trainer.categorical_columns])
        assert frame.copy_count == 1
        assert frame.copy_call == ((), {})
        ((args, kwargs),) = model.generate_calls
        assert kwargs == {}
        assert_same(args, [score, frame.last_copy, optimise, callback, progress, batch])

    def test_defaults(self, tamsel: ModuleType, models: ModelClass) -> None:
        trainer = build(tamsel.DriftTrainer)
        score = object()
        trainer.generate_drift_detection_model(score)
        ((args, _),) = models.built[0].generate_calls
        assert args[0] is score
        assert args[1] is trainer.training_data_frame.last_copy
        assert typed(args[2:]) == typed([True, None, True, 5000])

    @pytest.mark.parametrize(
        ("accuracies", "threshold", "kept"),
        [
            ((0.90, 0.55), ABSENT, False),
            ((0.55, 0.90), ABSENT, False),
            ((0.80, 0.55), ABSENT, True),
            ((0.75, 0.50), 0.25, True),
            ((0.50, 0.75), 0.25, True),
            ((0.75, 0.49), 0.25, False),
            ((1, 0), 1, True),
            ((2, 0), 1, False),
            ((0.9, 0.1), 0.9, True),
        ],
        ids=str,
    )
    def test_quality_check(
        self, tamsel: ModuleType, models: ModelClass, accuracies: tuple[float, float], threshold: object, kept: bool
    ) -> None:
        models.accuracies = accuracies
        trainer = build(tamsel.DriftTrainer)
        extra = {} if threshold is ABSENT else {"ddm_quality_check_threshold": threshold}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            trainer.generate_drift_detection_model("score", **extra)
        assert (trainer.drift_detection_model is models.built[0]) is kept
        assert trainer._enable_model_drift is kept
        assert len(caught) == (0 if kept else 1)
        if kept:
            assert trainer.drift_detection_model is not None
            assert trainer.ddm_message is None and trainer.ddm_properties is None

    @pytest.mark.parametrize("check", [False, 0, "", None, []], ids=repr)
    def test_disabled_check_never_reads_the_accuracies(
        self, tamsel: ModuleType, models: ModelClass, check: object
    ) -> None:
        models.kind, models.accuracies = SealedModel, None
        trainer = build(tamsel.DriftTrainer)
        trainer.generate_drift_detection_model("score", check_for_ddm_quality=check)
        assert trainer.drift_detection_model is models.built[0]
        assert trainer._enable_model_drift is True
        assert trainer.ddm_message is None

    @pytest.mark.parametrize("problem_type", ["binary", "multiclass"])
    def test_failed_model_is_discarded_and_reported(
        self, tamsel: ModuleType, models: ModelClass, problem_type: str
    ) -> None:
        models.accuracies = (0.90, 0.55)
        trainer = build(tamsel.DriftTrainer, problem_type=problem_type)
        with pytest.warns(UserWarning) as record:
            assert trainer.generate_drift_detection_model("score") is None
        assert len(record) == 1
        assert record[0].category is UserWarning
        assert str(record[0].message) == QUALITY_MESSAGE
        assert trainer.ddm_message == QUALITY_MESSAGE
        assert trainer.drift_detection_model is None
        assert trainer._enable_model_drift is False
        model = models.built[0]
        assert list(trainer.ddm_properties.items()) == [
            ("model_drift_enabled", "false"),
            ("base_model_accuracy", 0.90),
            ("base_predicted_accuracy", 0.55),
            ("message", QUALITY_MESSAGE),
        ]
        assert trainer.ddm_properties["base_model_accuracy"] is model.base_client_accuracy
        assert trainer.ddm_properties["base_predicted_accuracy"] is model.base_predicted_accuracy

    def test_failure_without_data_drift_keeps_properties_unset(self, tamsel: ModuleType, models: ModelClass) -> None:
        models.accuracies = (0.1, 0.9)
        trainer = build(tamsel.DriftTrainer)
        trainer._enable_data_drift = False
        with pytest.warns(UserWarning, match="did not meet quality standards"):
            trainer.generate_drift_detection_model("score")
        assert trainer.ddm_properties is None
        assert trainer.ddm_message == QUALITY_MESSAGE
        assert trainer.drift_detection_model is None

    def test_regression_trains_nothing(self, tamsel: ModuleType, models: ModelClass) -> None:
        trainer = build(tamsel.DriftTrainer, problem_type="regression")
        assert trainer.generate_drift_detection_model("score") is None
        assert models.built == []
        assert trainer.training_data_frame.copy_count == 0
        assert trainer.drift_detection_model is None

    def test_after_a_failure_nothing_more_is_trained(self, tamsel: ModuleType, models: ModelClass) -> None:
        models.accuracies = (0.9, 0.1)
        trainer = build(tamsel.DriftTrainer)
        with pytest.warns(UserWarning):
            trainer.generate_drift_detection_model("score")
        properties = trainer.ddm_properties
        models.accuracies = (0.5, 0.5)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            trainer.generate_drift_detection_model("score")
        assert len(models.built) == 1
        assert trainer.drift_detection_model is None
        assert trainer.ddm_properties is properties

    def test_second_generation_replaces_the_model(self, tamsel: ModuleType, models: ModelClass) -> None:
        trainer = build(tamsel.DriftTrainer)
        trainer.generate_drift_detection_model("score")
        trainer.generate_drift_detection_model("score")
        assert len(models.built) == 2
        assert trainer.drift_detection_model is models.built[1]

    def test_training_errors_propagate_after_the_model_is_stored(self, tamsel: ModuleType, models: ModelClass) -> None:
        models.generate_error = MemoryError("out of budget")
        trainer = build(tamsel.DriftTrainer)
        with pytest.raises(MemoryError, match="out of budget"):
            trainer.generate_drift_detection_model("score")
        assert trainer.drift_detection_model is models.built[0]

    def test_unusable_accuracies_propagate(self, tamsel: ModuleType, models: ModelClass) -> None:
        models.accuracies = (None, 0.5)
        trainer = build(tamsel.DriftTrainer)
        with pytest.raises(TypeError):
            trainer.generate_drift_detection_model("score")
        assert trainer.drift_detection_model is models.built[0]
        assert trainer._enable_model_drift is True

    def test_copy_errors_propagate(self, tamsel: ModuleType, models: ModelClass) -> None:
        class NoCopy(Frame):
            def copy(self, *args: Any, **kwargs: Any) -> Frame:
                raise BrokenColumns

        trainer = tamsel.DriftTrainer(NoCopy(COLUMNS), options())
        with pytest.raises(BrokenColumns):
            trainer.generate_drift_detection_model("score")
        assert models.built == []


# ---- constraint learning ---------------------------------------------------------------


def _wide_trainer(tamsel: ModuleType, count: int, **entries: Any) -> Any:
    names = [f"f{i}" for i in range(count)]
    return tamsel.DriftTrainer(
        Frame([*names, "label"]),
        options(feature_columns=names, categorical_columns=None, **entries),
    )


class TestConstraintLearning:
    @pytest.mark.parametrize(
        ("count", "limit", "expected"),
        [
            (200, ABSENT, True),
            (201, ABSENT, False),
            (1, ABSENT, True),
            (3, 3, True),
            (3, 2, False),
            (1, 0, False),
            (5, 4.5, False),
            (4, 4.5, True),
            (3, np.int64(3), True),
            (3, np.int64(2), False),
        ],
    )
    def test_two_column_learner_follows_the_feature_count(
        self, tamsel: ModuleType, managers: ManagerClass, count: int, limit: object, expected: bool
    ) -> None:
        trainer = _wide_trainer(tamsel, count)
        if limit is ABSENT:
            trainer.learn_constraints()
        else:
            trainer.learn_constraints(two_column_learner_limit=limit)
        assert managers.learn_calls[-1][1]["enable_two_col_learner"] is expected

    @pytest.mark.parametrize(("count", "expected"), [(200, True), (201, False)])
    def test_run_uses_the_configured_limit(
        self, tamsel: ModuleType, managers: ManagerClass, count: int, expected: bool
    ) -> None:
        _wide_trainer(tamsel, count, problem_type="regression").run()
        _wide_trainer(
            tamsel, count, problem_type="regression", data_drift={"two_column_learner_limit": count - 1}
        ).run()
        assert [kwargs["enable_two_col_learner"] for _, kwargs in managers.learn_calls] == [expected, False]

    @pytest.mark.parametrize("style", ["positional", "keyword"])
    def test_arguments_are_passed_on(self, tamsel: ModuleType, managers: ManagerClass, style: str) -> None:
        trainer = build(tamsel.DriftTrainer)
        progress, unique, debug, overrides = object(), object(), object(), object()
        if style == "positional":
            result = trainer.learn_constraints(progress, 500, unique, debug, overrides)
        else:
            result = trainer.learn_constraints(
                user_overrides=overrides,
                debug=debug,
                progress_bar=progress,
                categorical_unique_threshold=unique,
                two_column_learner_limit=500,
            )
        assert result is None
        assert managers.created == [((), {})]
        ((args, kwargs),) = managers.learn_calls
        assert_same(args, [trainer.training_data_frame, trainer.feature_columns, trainer.categorical_columns, progress])
        assert kwargs.pop("enable_two_col_learner") is True
        assert_same_items(kwargs, {"categorical_unique_threshold": unique, "debug": debug, "user_overrides": overrides})
        assert trainer.constraints is managers.result

    def test_defaults(self, tamsel: ModuleType, managers: ManagerClass) -> None:
        trainer = build(tamsel.DriftTrainer)
        trainer.learn_constraints()
        ((args, kwargs),) = managers.learn_calls
        assert args[3] is True
        assert typed([kwargs["enable_two_col_learner"], kwargs["categorical_unique_threshold"], kwargs["debug"]]) == (
            typed([True, 0.8, False])
        )
        assert kwargs["user_overrides"] == []

    def test_default_overrides_list_is_shared(self, tamsel: ModuleType, managers: ManagerClass) -> None:
        shared = inspect.signature(tamsel.DriftTrainer.learn_constraints).parameters["user_overrides"].default
        first, second = build(tamsel.DriftTrainer), build(tamsel.DriftTrainer, problem_type="regression")
        for trainer in (first, second, first):
            trainer.learn_constraints()
        for _, kwargs in managers.learn_calls:
            assert kwargs["user_overrides"] is shared
        assert shared == []
        assert first.user_overrides is not shared

    def test_second_learning_replaces_the_constraints(self, tamsel: ModuleType, managers: ManagerClass) -> None:
        trainer = build(tamsel.DriftTrainer)
        trainer.learn_constraints()
        managers.result = Constraints()
        trainer.learn_constraints()
        assert len(managers.created) == 2
        assert trainer.constraints is managers.result

    def test_without_data_drift_nothing_is_learned(self, tamsel: ModuleType, managers: ManagerClass) -> None:
        trainer = build(tamsel.DriftTrainer)
        trainer._enable_data_drift = False
        assert trainer.learn_constraints() is None
        assert managers.created == []
        assert trainer.constraints is None

    def test_manager_errors_propagate(self, tamsel: ModuleType, managers: ManagerClass) -> None:
        managers.result = LookupError("cannot learn")
        trainer = build(tamsel.DriftTrainer)
        with pytest.raises(LookupError, match="cannot learn"):
            trainer.learn_constraints()
        assert trainer.constraints is None


# ---- run -----------------------------------------------------------------------------------

ARCHIVE = object()


Recorded = tuple[str, tuple[Any, ...], dict[str, Any]]


class Recording:
    """Replaces the operations that run drives and records how it calls them (a mixin: ``made``)."""

    def _record(self, operation: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        # Kept out of the trainer's attributes until the first call, so construction is untouched.
        self.__dict__.setdefault("calls", []).append((operation, args, kwargs))

    def generate_drift_detection_model(self, *args: Any, **kwargs: Any) -> None:
        self._record("generate", args, kwargs)

    def learn_constraints(self, *args: Any, **kwargs: Any) -> None:
        self._record("learn", args, kwargs)

    def get_archive(self, *args: Any, **kwargs: Any) -> object:
        self._record("get_archive", args, kwargs)
        return ARCHIVE

    def create_archive(self, *args: Any, **kwargs: Any) -> str:
        self._record("create_archive", args, kwargs)
        return "result run ignores"


def recorded(trainer: Any) -> list[Recorded]:
    return trainer.__dict__.get("calls", [])


class TruthError(Exception):
    pass


class Undecidable:
    def __bool__(self) -> bool:
        raise TruthError


class Text(str):
    pass


class TestRun:
    def test_drives_the_operations_with_keywords(self, tamsel: ModuleType) -> None:
        score, batch, optimise, threshold = object(), object(), object(), object()
        limit, unique, overrides, callback = object(), object(), object(), object()
        trainer = build(
            made(tamsel, Recording),
            model_drift={
                "score": score,
                "batch_size": batch,
                "optimise": optimise,
                "ddm_quality_check_threshold": threshold,
                "check_for_ddm_quality": "false",
            },
            data_drift={
                "two_column_learner_limit": limit,
                "categorical_unique_threshold": unique,
                "user_overrides": overrides,
            },
        )
        assert trainer.run(callback=callback) is ARCHIVE
        (generate, learn, archive) = recorded(trainer)
        assert generate[:2] == ("generate", ())
        assert_same_items(
            generate[2],
            {
                "score": score,
                "batch_size": batch,
                "optimise": optimise,
                "ddm_quality_check_threshold": threshold,
                "check_for_ddm_quality": False,
                "callback": callback,
                "progress_bar": True,
            },
        )
        assert learn[:2] == ("learn", ())
        assert_same_items(
            learn[2],
            {
                "two_column_learner_limit": limit,
                "categorical_unique_threshold": unique,
                "user_overrides": overrides,
                "debug": False,
                "progress_bar": True,
            },
        )
        assert archive == ("get_archive", (), {})

    @pytest.mark.parametrize(
        ("given", "expected"),
        [
            pytest.param({"path_prefix": "out/dir", "file_name": "model.tgz"}, None, id="given"),
            pytest.param({}, {"path_prefix": ".", "file_name": ARCHIVE_NAME}, id="defaults"),
        ],
    )
    def test_persisting_hands_over_path_and_name(
        self, tamsel: ModuleType, given: dict[str, str], expected: dict[str, str] | None
    ) -> None:
        trainer = build(made(tamsel, Recording))
        assert trainer.run(True, *given.values()) is None
        assert [call[0] for call in recorded(trainer)] == ["generate", "learn", "create_archive"]
        _, args, kwargs = recorded(trainer)[-1]
        assert args == ()
        if expected is None:
            assert_same_items(kwargs, given)
        else:
            assert kwargs == expected

    @pytest.mark.parametrize(
        ("arguments", "persist", "debug", "progress"),
        [
            ({}, False, False, True),
            ({"persist_archive": []}, False, False, True),
            ({"persist_archive": 1}, True, False, True),
            ({"persist_archive": "no"}, True, False, True),
            ({"persist_archive": None}, False, False, True),
            ({"debug": "yes"}, False, True, True),
            ({"debug": 0.0}, False, False, True),
            ({"progress_bar": 0}, False, False, False),
            ({"progress_bar": [0]}, False, False, True),
            ({"progress_bar": ""}, False, False, False),
        ],
        ids=repr,
    )
    def test_flags_are_reduced_to_bools(
        self, tamsel: ModuleType, arguments: dict[str, Any], persist: bool, debug: bool, progress: bool
    ) -> None:
        trainer = build(made(tamsel, Recording))
        trainer.run(**arguments)
        generate, learn, last = recorded(trainer)
        assert generate[2]["progress_bar"] is progress
        assert learn[2]["progress_bar"] is progress
        assert learn[2]["debug"] is debug
        assert last[0] == ("create_archive" if persist else "get_archive")

    def test_flags_by_position(self, tamsel: ModuleType) -> None:
        trainer = build(made(tamsel, Recording))
        assert trainer.run(1, "p", "f", None, [], "") is None
        generate, learn, last = recorded(trainer)
        assert generate[2]["progress_bar"] is False
        assert learn[2]["debug"] is False
        assert last == ("create_archive", (), {"path_prefix": "p", "file_name": "f"})

    @pytest.mark.parametrize("parameter", ["persist_archive", "debug", "progress_bar"])
    def test_undecidable_flag_fails_before_anything_runs(self, tamsel: ModuleType, parameter: str) -> None:
        trainer = build(made(tamsel, Recording))
        with pytest.raises(TruthError):
            trainer.run(**{parameter: Undecidable()})
        assert recorded(trainer) == []

    @pytest.mark.parametrize(
        ("value", "got", "noted"),
        [
            (None, "NoneType", False),
            (1, "int", False),
            (b"out", "bytes", False),
            (pathlib.PurePosixPath("out"), "PurePosixPath", False),
            (Text("out"), "Text", True),
        ],
        ids=["none", "int", "bytes", "path", "str-subclass"],
    )
    @pytest.mark.parametrize("parameter", ["path_prefix", "file_name"])
    @pytest.mark.parametrize("enabled", [True, False], ids=["enabled", "disabled"])
    def test_path_and_name_must_be_exactly_str(
        self, tamsel: ModuleType, parameter: str, value: object, got: str, noted: bool, enabled: bool
    ) -> None:
        trainer = build(made(tamsel, Recording)) if enabled else made(tamsel, Recording)(None, {"enable_drift": False})
        for call in (
            lambda: trainer.run(True, **{parameter: value}),
            lambda: trainer.run(True, *({"path_prefix": ".", "file_name": "f"} | {parameter: value}).values()),
        ):
            with pytest.raises(TypeError) as info:
                call()
            assert str(info.value) == f"Argument '{parameter}' has incorrect type (expected str, got {got})"
            notes = getattr(info.value, "__notes__", [])
            if noted:
                assert len(notes) == 1 and isinstance(notes[0], str) and notes[0]
            else:
                assert notes == []
        assert recorded(trainer) == []

    def test_regression_run_archives_constraints_only(self, tamsel: ModuleType, models: ModelClass) -> None:
        archive = build(tamsel.DriftTrainer, problem_type="regression").run()
        assert isinstance(archive, bytes)
        assert member_names(archive) == [PROPERTIES_MEMBER, CONSTRAINTS_MEMBER]
        assert models.built == []

    def test_run_returns_the_archive(self, tamsel: ModuleType, models: ModelClass, managers: ManagerClass) -> None:
        trainer = build(tamsel.DriftTrainer)
        archive = trainer.run()
        assert member_names(archive) == [MODEL_MEMBER, PROPERTIES_MEMBER, CONSTRAINTS_MEMBER]
        assert member(archive, MODEL_MEMBER) == pickle.dumps(models.built[0])
        assert member(archive, CONSTRAINTS_MEMBER) == json_bytes(CONSTRAINTS_JSON)
        assert trainer.constraints is managers.result

    def test_failed_model_leaves_properties_and_constraints(self, tamsel: ModuleType, models: ModelClass) -> None:
        models.accuracies = (0.90, 0.55)
        trainer = build(tamsel.DriftTrainer, problem_type="multiclass")
        with pytest.warns(UserWarning, match="did not meet quality standards"):
            archive = trainer.run()
        assert member_names(archive) == [PROPERTIES_MEMBER, CONSTRAINTS_MEMBER]
        assert list(json.loads(member(archive, PROPERTIES_MEMBER))) == [
            "model_drift_enabled",
            "base_model_accuracy",
            "base_predicted_accuracy",
            "message",
            "drift_model_version",
        ]

    def test_run_persists_through_the_model_component(
        self, tamsel: ModuleType, models: ModelClass, managers: ManagerClass
    ) -> None:
        trainer = build(tamsel.DriftTrainer)
        assert trainer.run(persist_archive=True, path_prefix="p", file_name="f") is None
        ((args, kwargs),) = models.tar_calls
        assert kwargs == {}
        assert_same(args[:3], [models.built[0], CONSTRAINTS_JSON, None])
        assert args[3:] == ("p", "f")

    def test_nothing_to_archive(self, tamsel: ModuleType, managers: ManagerClass) -> None:
        managers.result = Constraints(truthy=False)
        assert build(tamsel.DriftTrainer, problem_type="regression").run() is None
        error = failure(lambda: build(tamsel.DriftTrainer, problem_type="regression").run(persist_archive=True))
        assert type(error) is Exception
        assert error.args == (NOTHING_TO_ARCHIVE,)

    def test_errors_propagate_and_written_state_stays(
        self, tamsel: ModuleType, models: ModelClass, managers: ManagerClass
    ) -> None:
        managers.result = LookupError("cannot learn")
        trainer = build(tamsel.DriftTrainer)
        with pytest.raises(LookupError):
            trainer.run()
        assert trainer.drift_detection_model is models.built[0]

    def test_subclass_replacing_generation_changes_run(self, tamsel: ModuleType, models: ModelClass) -> None:
        class NoModel(tamsel.DriftTrainer):
            def generate_drift_detection_model(self, **kwargs: Any) -> None:
                pass

        archive = build(NoModel).run()
        assert member_names(archive) == [PROPERTIES_MEMBER, CONSTRAINTS_MEMBER]
        assert models.built == []


# ---- the archive -------------------------------------------------------------------------------

SCENARIOS = {
    "regression": ("regression", (0.8, 0.8), [PROPERTIES_MEMBER, CONSTRAINTS_MEMBER]),
    "binary-pass": ("binary", (0.8, 0.8), [MODEL_MEMBER, PROPERTIES_MEMBER, CONSTRAINTS_MEMBER]),
    "binary-fail": ("binary", (0.9, 0.55), [PROPERTIES_MEMBER, CONSTRAINTS_MEMBER]),
    "multiclass-fail": ("multiclass", (0.1, 0.9), [PROPERTIES_MEMBER, CONSTRAINTS_MEMBER]),
}


@pytest.fixture(params=list(SCENARIOS))
def scenario(request: pytest.FixtureRequest, tamsel: ModuleType, models: ModelClass) -> tuple[Any, list[str]]:
    problem_type, accuracies, names = SCENARIOS[request.param]
    return trained(tamsel, models, problem_type, accuracies), names


@pytest.fixture
def collect_quietly() -> Iterator[None]:
    """Collects what a failed archive build left behind, without its complaints.

    Those complaints are the subject of test_failure_leaves_no_open_writer_behind.
    """
    yield
    hook = sys.unraisablehook
    sys.unraisablehook = lambda _: None
    try:
        gc.collect()
    finally:
        sys.unraisablehook = hook


class TestGetArchive:
    def test_members_in_order(self, tamsel: ModuleType, scenario: tuple[Any, list[str]]) -> None:
        trainer, names = scenario
        assert member_names(trainer.get_archive()) == names

    def test_member_contents(self, tamsel: ModuleType, scenario: tuple[Any, list[str]]) -> None:
        trainer, _ = scenario
        model = trainer.drift_detection_model
        archive = trainer.get_archive()
        contents = {info.name: data for info, data in read_archive(archive)}
        if model is not None:
            assert contents[MODEL_MEMBER] == pickle.dumps(model)
        assert contents[PROPERTIES_MEMBER] == json_bytes(trainer.ddm_properties)
        assert contents[CONSTRAINTS_MEMBER] == json_bytes(CONSTRAINTS_JSON)
        for info, data in read_archive(archive):
            assert info.size == len(data)

    def test_member_headers(self, tamsel: ModuleType, scenario: tuple[Any, list[str]]) -> None:
        trainer, _ = scenario
        for info, _ in read_archive(trainer.get_archive()):
            assert info.mode == 0o644
            assert (info.uid, info.gid, info.uname, info.gname) == (0, 0, "", "")
            assert info.mtime == 0
            assert info.type == tarfile.REGTYPE
            assert info.linkname == ""
            assert info.pax_headers == {}

    def test_compression_and_padding(self, tamsel: ModuleType, scenario: tuple[Any, list[str]]) -> None:
        # gzip at the highest level with no file name in its header, around a tar stream in whole
        # 10240-byte records.
        trainer, _ = scenario
        archive = trainer.get_archive()
        assert archive[:3] == b"\x1f\x8b\x08"
        assert not archive[3] & 0x08  # no file name
        assert archive[8] == 2  # compressed at the highest level
        assert len(gzip.decompress(archive)) % 10240 == 0

    def test_json_text_byte_for_byte(self, tamsel: ModuleType, models: ModelClass, managers: ManagerClass) -> None:
        managers.result = Constraints({"fields": ["é", 0.9, True, None], "count": 2, "z": {"a": []}})
        archive = trained(tamsel, models, "regression").get_archive()
        assert member(archive, CONSTRAINTS_MEMBER) == (
            b'{\n    "fields": [\n        "\\u00e9",\n        0.9,\n        true,\n        null\n    ],\n'
            b'    "count": 2,\n    "z": {\n        "a": []\n    }\n}'
        )
        assert member(archive, PROPERTIES_MEMBER) == b'{\n    "drift_model_version": "' + VERSION.encode() + b'"\n}'

    @pytest.mark.parametrize(
        ("problem_type", "accuracies", "expected"),
        [
            ("regression", (0.8, 0.8), {"drift_model_version": VERSION}),
            ("binary", (0.8, 0.8), {"drift_model_version": VERSION}),
            (
                "binary",
                (0.90, 0.55),
                {
                    "model_drift_enabled": "false",
                    "base_model_accuracy": 0.9,
                    "base_predicted_accuracy": 0.55,
                    "message": QUALITY_MESSAGE,
                    "drift_model_version": VERSION,
                },
            ),
        ],
        ids=["regression", "binary-pass", "binary-fail"],
    )
    def test_properties(
        self,
        tamsel: ModuleType,
        models: ModelClass,
        problem_type: str,
        accuracies: tuple[float, float],
        expected: dict[str, Any],
    ) -> None:
        trainer = trained(tamsel, models, problem_type, accuracies)
        archive = trainer.get_archive()
        assert list(trainer.ddm_properties.items()) == list(expected.items())
        text = member(archive, PROPERTIES_MEMBER)
        assert text == json_bytes(expected)
        assert list(json.loads(text).items()) == list(expected.items())
        buffer = trainer.ddm_properties_json
        assert type(buffer) is io.BytesIO
        assert not buffer.closed
        assert buffer.getvalue() == text
        assert buffer.tell() == len(text)

    def test_version_is_read_from_the_installed_package(
        self, tamsel: ModuleType, models: ModelClass, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.setattr(sklearn, "__version__", "0.0.test")
        trainer = trained(tamsel, models, "binary")
        trainer.get_archive()
        assert trainer.ddm_properties == {"drift_model_version": "scikit-learn-0.0.test"}

    def test_second_call_overwrites_the_version(self, tamsel: ModuleType, models: ModelClass) -> None:
        trainer = trained(tamsel, models, "binary")
        properties = {"kept": 1, "drift_model_version": "old", "last": 2}
        trainer.ddm_properties = properties
        first = trainer.get_archive()
        first_buffer = trainer.ddm_properties_json
        second = trainer.get_archive()
        assert trainer.ddm_properties is properties
        assert list(properties.items()) == [("kept", 1), ("drift_model_version", VERSION), ("last", 2)]
        assert trainer.ddm_properties_json is not first_buffer
        assert [(i.name, d) for i, d in read_archive(first)] == [(i.name, d) for i, d in read_archive(second)]

    @pytest.mark.parametrize(
        ("replacement", "names"),
        [
            pytest.param(None, [PROPERTIES_MEMBER, CONSTRAINTS_MEMBER], id="dropped"),
            pytest.param("another model", [MODEL_MEMBER, PROPERTIES_MEMBER, CONSTRAINTS_MEMBER], id="replaced"),
        ],
    )
    def test_model_is_read_again_for_its_member(
        self, tamsel: ModuleType, models: ModelClass, replacement: Any, names: list[str]
    ) -> None:
        # The first truth test runs the model's own code, which here replaces the trainer's model.
        trainer = trained(tamsel, models, "binary")

        class Replacing:
            def __bool__(self) -> bool:
                trainer.drift_detection_model = replacement
                return True

        trainer.drift_detection_model = Replacing()
        archive = trainer.get_archive()
        assert member_names(archive) == names
        if replacement is not None:
            assert member(archive, MODEL_MEMBER) == pickle.dumps(replacement)

    @pytest.mark.parametrize("constraints", [None, Constraints(truthy=False)], ids=["none", "falsy"])
    def test_nothing_to_archive(
        self, tamsel: ModuleType, models: ModelClass, managers: ManagerClass, constraints: object
    ) -> None:
        managers.result = constraints
        trainer = trained(tamsel, models, "regression")
        assert trainer.get_archive() is None
        assert trainer.ddm_properties is None
        assert "ddm_properties_json" not in vars(trainer)
        if isinstance(constraints, Constraints):
            assert constraints.to_json_calls == []

    def test_model_without_constraints(self, tamsel: ModuleType, models: ModelClass, managers: ManagerClass) -> None:
        managers.result = Constraints(truthy=False)
        trainer = trained(tamsel, models, "binary")
        assert member_names(trainer.get_archive()) == [MODEL_MEMBER, PROPERTIES_MEMBER]
        assert managers.result.to_json_calls == []

    def test_to_json_is_called_without_arguments(
        self, tamsel: ModuleType, models: ModelClass, managers: ManagerClass
    ) -> None:
        trained(tamsel, models, "regression").get_archive()
        assert managers.result.to_json_calls == [((), {})]

    @pytest.mark.usefixtures("collect_quietly")
    def test_constraint_failure_propagates_and_keeps_the_version(
        self, tamsel: ModuleType, models: ModelClass, managers: ManagerClass
    ) -> None:
        managers.result = Constraints(ArithmeticError("no json"))
        trainer = trained(tamsel, models, "binary")
        with pytest.raises(ArithmeticError, match="no json"):
            trainer.get_archive()
        assert trainer.ddm_properties == {"drift_model_version": VERSION}

    @pytest.mark.parametrize(
        ("setup", "error"),
        [
            pytest.param(lambda t: setattr(t, "ddm_properties", ()), TypeError, id="properties-without-items"),
            pytest.param(lambda t: setattr(t, "ddm_properties", {"x": object()}), TypeError, id="unwritable-property"),
            pytest.param(
                lambda t: setattr(t, "drift_detection_model", lambda: None),
                (pickle.PicklingError, AttributeError),
                id="unpicklable",
            ),
        ],
    )
    @pytest.mark.usefixtures("collect_quietly")
    def test_other_failures_propagate(
        self,
        tamsel: ModuleType,
        models: ModelClass,
        setup: Callable[[Any], None],
        error: type[Exception] | tuple[type[Exception], ...],
    ) -> None:
        trainer = trained(tamsel, models, "binary")
        setup(trainer)
        with pytest.raises(error):
            trainer.get_archive()

    @pytest.mark.parametrize(
        ("setup", "error"),
        [
            pytest.param(
                lambda t: setattr(t, "constraints", Constraints(ArithmeticError("no json"))),
                ArithmeticError,
                id="constraints-to-json",
            ),
            pytest.param(
                lambda t: setattr(t, "constraints", Constraints({"x": object()})), TypeError, id="constraints-dumps"
            ),
            pytest.param(lambda t: setattr(t, "ddm_properties", ()), TypeError, id="properties-without-items"),
            pytest.param(
                lambda t: setattr(t, "drift_detection_model", lambda: None),
                (pickle.PicklingError, AttributeError),
                id="unpicklable-model",
            ),
        ],
    )
    def test_failure_leaves_no_open_writer_behind(
        self,
        tamsel: ModuleType,
        models: ModelClass,
        setup: Callable[[Any], None],
        error: type[Exception] | tuple[type[Exception], ...],
        monkeypatch: pytest.MonkeyPatch,
    ) -> None:
        trainer = trained(tamsel, models, "binary")
        setup(trainer)
        gc.collect()
        complaints: list[str] = []
        monkeypatch.setattr(
            sys, "unraisablehook", lambda u: complaints.append(f"{u.exc_type.__name__}: {u.exc_value} in {u.object!r}")
        )
        with pytest.raises(error):
            trainer.get_archive()
        gc.collect()
        assert complaints == []

    def test_archive_buffer_is_closed_once_taken(
        self, tamsel: ModuleType, models: ModelClass, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        made: list[TrackedBuffer] = []

        class TrackedBuffer(io.BytesIO):
            def __init__(self, *args: Any) -> None:
                super().__init__(*args)
                self.final: bytes | None = None
                made.append(self)

            def close(self) -> None:
                if not self.closed:
                    self.final = self.getvalue()
                super().close()

        monkeypatch.setattr(tamsel, "BytesIO", TrackedBuffer)
        monkeypatch.setattr(tamsel, "io", types.SimpleNamespace(BytesIO=TrackedBuffer))
        trainer = trained(tamsel, models, "binary")
        archive = trainer.get_archive()
        assert [buffer for buffer in made if buffer.closed and buffer.final == archive]
        assert not trainer.ddm_properties_json.closed


class TestCreateArchive:
    def test_nothing_to_archive(self, tamsel: ModuleType, models: ModelClass, managers: ManagerClass) -> None:
        managers.result = Constraints(truthy=False)
        trainer = trained(tamsel, models, "regression")
        error = failure(trainer.create_archive)
        assert type(error) is Exception
        assert error.args == (NOTHING_TO_ARCHIVE,)
        assert models.tar_calls == []

    @pytest.mark.parametrize("style", ["defaults", "positional", "keyword"])
    def test_hands_everything_to_the_component(self, tamsel: ModuleType, models: ModelClass, style: str) -> None:
        trainer = trained(tamsel, models, "binary")
        prefix, name = object(), object()
        if style == "defaults":
            assert trainer.create_archive() is None
        elif style == "positional":
            assert trainer.create_archive(prefix, name) is None
        else:
            assert trainer.create_archive(file_name=name, path_prefix=prefix) is None
        ((args, kwargs),) = models.tar_calls
        assert kwargs == {}
        assert_same(args[:3], [trainer.drift_detection_model, CONSTRAINTS_JSON, None])
        if style == "defaults":
            assert args[3:] == (".", ARCHIVE_NAME)
        else:
            assert_same(args[3:], [prefix, name])

    def test_properties_before_and_after_get_archive(self, tamsel: ModuleType, models: ModelClass) -> None:
        trainer = trained(tamsel, models, "binary")
        trainer.create_archive()
        trainer.get_archive()
        trainer.create_archive()
        before, after = (args[2] for args, _ in models.tar_calls)
        assert before is None
        assert after is trainer.ddm_properties
        assert after == {"drift_model_version": VERSION}

    def test_failed_model(self, tamsel: ModuleType, models: ModelClass) -> None:
        trainer = trained(tamsel, models, "binary", (0.9, 0.55))
        trainer.create_archive("p", "f")
        ((args, _),) = models.tar_calls
        assert args[0] is None
        assert args[2] is trainer.ddm_properties
        assert list(args[2]) == ["model_drift_enabled", "base_model_accuracy", "base_predicted_accuracy", "message"]
        assert args[3:] == ("p", "f")

    def test_model_without_constraints(self, tamsel: ModuleType, models: ModelClass, managers: ManagerClass) -> None:
        managers.result = Constraints(truthy=False)
        trainer = trained(tamsel, models, "binary")
        trainer.create_archive()
        ((args, _),) = models.tar_calls
        assert args[:3] == (trainer.drift_detection_model, None, None)
        assert managers.result.to_json_calls == []

    def test_component_errors_propagate(self, tamsel: ModuleType, models: ModelClass) -> None:
        models.tar_error = OSError("disk full")
        with pytest.raises(OSError, match="disk full"):
            trained(tamsel, models, "binary").create_archive()


class TestCreateModelTar:
    @pytest.fixture(params=["class", "instance"])
    def create_model_tar(self, request: pytest.FixtureRequest, tamsel: ModuleType) -> Callable[..., object]:
        trainer = tamsel.DriftTrainer
        return trainer.create_model_tar if request.param == "class" else build(trainer).create_model_tar

    def test_defaults(self, tamsel: ModuleType, create_model_tar: Callable[..., object], models: ModelClass) -> None:
        model = object()
        with pytest.warns(DeprecationWarning) as record:
            assert create_model_tar(model) is None
        assert len(record) == 1
        assert record[0].category is DeprecationWarning
        assert str(record[0].message) == DEPRECATED
        ((args, kwargs),) = models.tar_calls
        assert kwargs == {}
        assert args[0] is model
        assert args[1:] == (None, ".", ARCHIVE_NAME)

    @pytest.mark.parametrize("style", ["positional", "keyword"])
    def test_arguments(
        self, tamsel: ModuleType, create_model_tar: Callable[..., object], models: ModelClass, style: str
    ) -> None:
        model, constraints, prefix, name = object(), Constraints(), object(), object()
        if style == "positional":
            call = functools.partial(create_model_tar, model, constraints, prefix, name)
        else:
            call = functools.partial(
                create_model_tar,
                file_name=name,
                path_prefix=prefix,
                constraints=constraints,
                drift_detection_model=model,
            )
        with pytest.warns(DeprecationWarning):
            call()
        ((args, kwargs),) = models.tar_calls
        assert kwargs == {}
        assert_same(args, [model, CONSTRAINTS_JSON, prefix, name])
        assert constraints.to_json_calls == [((), {})]

    @pytest.mark.parametrize("model", [None, 0], ids=repr)
    def test_no_test_for_missing_content(
        self, tamsel: ModuleType, create_model_tar: Callable[..., object], models: ModelClass, model: object
    ) -> None:
        falsy = Constraints(truthy=False)
        with pytest.warns(DeprecationWarning):
            create_model_tar(model, falsy)
        ((args, _),) = models.tar_calls
        assert args[:2] == (model, None)
        assert falsy.to_json_calls == []

    def test_warns_before_persisting(
        self, tamsel: ModuleType, create_model_tar: Callable[..., object], models: ModelClass
    ) -> None:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(DeprecationWarning, match=r"^Call to deprecated method"):
                create_model_tar(object())
        assert models.tar_calls == []
        models.tar_error = OSError("disk full")
        with pytest.warns(DeprecationWarning), pytest.raises(OSError):
            create_model_tar(object())


# ---- leaks ----------------------------------------------------------------------------------------


class PlainModel:
    base_client_accuracy = 0.8
    base_predicted_accuracy = 0.7

    def __init__(self, *args: Any) -> None:
        pass

    def generate(self, *args: Any) -> None:
        pass

    @staticmethod
    def create_model_tar(*args: Any) -> None:
        pass


class PlainConstraints:
    def to_json(self) -> dict[str, Any]:
        return {"columns": ["age"], "bounds": [0.5, 1]}


PLAIN_CONSTRAINTS = PlainConstraints()


class PlainManager:
    def learn_constraints(self, *args: Any, **kwargs: Any) -> PlainConstraints:
        return PLAIN_CONSTRAINTS


class PlainFrame:
    columns = types.SimpleNamespace(values=COLUMNS)

    def copy(self) -> PlainFrame:
        return self


def quietly(operation: Callable[[], object]) -> Callable[[], object]:
    def call() -> object:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return operation()

    return call


@pytest.fixture
def plain_companions(monkeypatch: pytest.MonkeyPatch, models: ModelClass, managers: ManagerClass) -> None:
    """Companions that record nothing, in place of the recording doubles."""
    monkeypatch.setattr(native, "DriftDetectionModel", PlainModel)
    monkeypatch.setattr(native, "DataConstraintMgr", PlainManager)


# An operation and the objects whose reference counts it must leave as they were.
Leak = tuple[Callable[[], object], tuple[object, ...]]


def leak(
    make: Callable[[], Leak],
    raises: type[BaseException] | None = None,
    *,
    iterations: int = 3000,
    id: str,  # noqa: A002 - as pytest.param names it
) -> Any:
    """A leak check row; `make` runs once the plain companions are in place."""
    return pytest.param(make, raises, iterations, id=id)


def plain_trainer(**entries: Any) -> Any:
    return native.DriftTrainer(PlainFrame(), options(**entries))


def constructing(entries: dict[str, Any]) -> Leak:
    frame = PlainFrame()
    return (lambda: native.DriftTrainer(frame, entries)), (frame, entries)


def refused(entries: dict[str, Any]) -> Callable[[], Leak]:
    """Construction from options with `entries`, which validation refuses."""
    return lambda: constructing(options(**entries))


def on_trainer(operation: Callable[[Any], object], *watch: object, **entries: Any) -> Leak:
    trainer = plain_trainer(**entries)
    return (lambda: operation(trainer)), (trainer, *watch)


def run_with_a_failed_model() -> object:
    # The plain model's accuracies differ by 0.1.
    return plain_trainer(model_drift={"ddm_quality_check_threshold": 0.05}).run()


def archiving() -> Leak:
    trainer = plain_trainer()
    trainer.generate_drift_detection_model("score")
    trainer.learn_constraints()
    return trainer.get_archive, (trainer, trainer.drift_detection_model, PLAIN_CONSTRAINTS)


REFUSED = {
    "problem-type": {"problem_type": "foo"},
    "label": {"label_column": "x"},
    "features-type": {"feature_columns": ()},
    "features-missing": {"feature_columns": ["age", "x", "y"]},
    "categorical-type": {"categorical_columns": "city"},
    "categorical-missing": {"categorical_columns": ["label", "x"]},
    "no-get": {"model_drift": None},
}
PLAIN_MODEL, PREFIX_SUBCLASS, UNDECIDABLE = PlainModel(), Text("p"), Undecidable()

LEAKS = [
    leak(
        lambda: constructing(options(model_drift={"batch_size": 10}, data_drift={"user_overrides": []})),
        id="construct",
    ),
    leak(lambda: constructing({"enable_drift": False}), id="construct-disabled"),
    *(leak(refused(entries), Exception, id=f"construct-refused-{name}") for name, entries in REFUSED.items()),
    leak(lambda: on_trainer(lambda t: t.run(), PLAIN_CONSTRAINTS), id="run-binary"),
    leak(lambda: on_trainer(lambda t: t.run(), PLAIN_CONSTRAINTS, problem_type="regression"), id="run-regression"),
    leak(lambda: on_trainer(lambda t: t.run(True, "p", "f", debug=1, progress_bar=[])), id="run-persisting-binary"),
    leak(
        lambda: on_trainer(lambda t: t.run(True, "p", "f", debug=1, progress_bar=[]), problem_type="regression"),
        id="run-persisting-regression",
    ),
    leak(lambda: (quietly(run_with_a_failed_model), ()), iterations=1500, id="run-failed-model"),
    leak(
        lambda: on_trainer(lambda t: t.run(path_prefix=PREFIX_SUBCLASS), PREFIX_SUBCLASS), TypeError, id="run-path-type"
    ),
    leak(lambda: on_trainer(lambda t: t.run(UNDECIDABLE), UNDECIDABLE), TruthError, id="run-undecidable-flag"),
    leak(lambda: on_trainer(lambda t: t.run(file_name=None, bogus=1)), TypeError, id="run-binding"),
    leak(archiving, id="get-archive"),
    leak(lambda: on_trainer(lambda t: t.create_archive()), Exception, id="create-archive-nothing-to-archive"),
    leak(
        lambda: (
            quietly(lambda: native.DriftTrainer.create_model_tar(PLAIN_MODEL, PLAIN_CONSTRAINTS, "p", "f")),
            (PLAIN_MODEL, PLAIN_CONSTRAINTS),
        ),
        id="create-model-tar",
    ),
]


@pytest.mark.usefixtures("plain_companions")
@pytest.mark.parametrize(("make", "raises", "iterations"), LEAKS)
def test_operations_do_not_leak(make: Callable[[], Leak], raises: type[BaseException] | None, iterations: int) -> None:
    operation, watch = make()
    assert_no_leaks(operation, raises=raises, watch=watch, iterations=iterations)
