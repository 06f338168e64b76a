"""What each native module keeps for as long as it lives.

A native module keeps what its load makes for later calls (a compiled
pattern, the message table, shared constants) in a state owned by the module
object, not in the process. So another module object loaded from the same
definition has a state of its own and works on its own, and once nothing
refers to it, it is collected with everything its load made.
"""

from __future__ import annotations

import gc
import importlib.util
import inspect
import types
import weakref
from collections.abc import Callable
from typing import Any

import pandas as pd
import pytest

from service.core.constraints.constants import ConstraintName


def load_again(name: str) -> types.ModuleType:
    """Another module object from the definition of `name`, loaded outside sys.modules."""
    found = importlib.util.find_spec(name)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def violation_message(module: Any) -> object:
    constraint = module.DataConstraint(ConstraintName.NUMERIC_RANGE_CONSTRAINT)
    return constraint.get_violation_info("QRBDD9006E", ["age"])[constraint.id]["message"]


def extracted_token(module: Any) -> object:
    holder = types.SimpleNamespace()
    module.Authenticator.access_token.fset(holder, "Bearer abc ")
    return holder._Authenticator__access_token


def shared_defaults(module: Any) -> object:
    frame = pd.DataFrame({"a": [1], "label": [0]})
    trainer = module.DriftTrainer(frame, {"problem_type": "binary", "label_column": "label", "feature_columns": ["a"]})
    generate = inspect.signature(module.DriftTrainer.generate_drift_detection_model).parameters
    learn = inspect.signature(module.DriftTrainer.learn_constraints).parameters
    return (
        trainer.batch_size is generate["batch_size"].default,
        trainer.ddm_quality_check_threshold is generate["ddm_quality_check_threshold"].default,
        trainer.two_column_learner_limit is learn["two_column_learner_limit"].default,
        trainer.categorical_unique_threshold is learn["categorical_unique_threshold"].default,
    )


# module: (an operation that uses what the module's load made, its result)
MODULES: dict[str, tuple[Callable[[Any], object], object]] = {
    "service.core.constraints.maviel": (violation_message, "The age feature value is unexpected."),
    "zemko_trelm_utils.common.security.authenticator": (extracted_token, "abc"),
    "zemko_trelm_utils.drift.tamsel": (shared_defaults, (True, True, True, True)),
    "zemko_trelm_utils.drift.batch.constraints.pindor": (lambda m: m.Range((1, 5), 3).has(6), True),
    "zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor": (
        lambda m: m.MappingUtils.get_formatted_correlation_values({"x": 0.5}),
        [{"feature_value": "x", "relative_weight": 0.5}],
    ),
    "_runtime_probe": (lambda m: (m.keep("kept"), m.keep(None)), (None, "kept")),
}


@pytest.mark.parametrize(("name", "use", "expected"), [(name, *row) for name, row in MODULES.items()], ids=MODULES)
def test_a_module_loaded_again_works_on_its_own(name: str, use: Callable[[Any], object], expected: object) -> None:
    original = importlib.import_module(name)
    other = load_again(name)
    assert other is not original
    assert use(other) == expected
    assert use(original) == expected


@pytest.mark.parametrize(("name", "use"), [(name, row[0]) for name, row in MODULES.items()], ids=MODULES)
def test_a_module_nothing_refers_to_is_collected(name: str, use: Callable[[Any], object]) -> None:
    other = load_again(name)
    use(other)
    watched = weakref.ref(other)
    del other
    gc.collect()
    assert watched() is None
