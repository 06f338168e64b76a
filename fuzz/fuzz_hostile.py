"""Feeds hostile objects to Range, merge_ranges, DataConstraint, the drift trainer and the coefficient helpers.

Hostile values (fuzzlib.Hostile, Boolish, DeleteHook and tests/hostile.py)
raise from their comparisons, arithmetic, truth, hashing, attribute lookups,
deep copies, conversions and text forms, or first tamper with the objects
registered as victims of the run: clear or refill the list being merged,
reassign or delete a range's attributes, replace its class, give Range or
DataConstraint class attributes, swap module globals the native code looks up
(deepcopy, np, get_primitive_value, ConstraintKind, DriftDetectionModel) and
copy's dispatch table. Every change to a class or module is undone when the
run ends.

Two moves reach further. A callback (a special method, an attribute read, a
property the run puts on Range or DataConstraint for count, min, max, columns
and the like) may find the lists and dicts that hold it or its argument with
gc.get_referrers and clear, truncate, refill, overwrite or grow them: the
native code's private result lists, running sums and records included. A
deep copy is ordinarily a fresh object, so such a container may hold its only
reference. And a callback may make the call under test again while the
first is still running (two levels deep).

Any ordinary exception is fine. Findings are SystemError, a reference kept or
dropped (sentinel objects passed through the calls must return to their
reference counts), and whatever AddressSanitizer and UBSan catch.
"""

from __future__ import annotations

import copy
import operator
import sys
import types
from typing import Any

import atheris

with atheris.instrument_imports(include=["fuzzlib", "hostile", "service", "zemko_trelm_utils"]):
    import fuzzlib
    from fuzzlib import VICTIMS, Sentinels, attempt, attempt_again, junk, pick, run_scope, set_temporarily
    from service.core.constraints import maviel
    from zemko_trelm_utils.drift import tamsel
    from zemko_trelm_utils.drift.batch.constraints import pindor
    from zemko_trelm_utils.fairness.batch.utils.indirect_bias import velquor


class SubRange(pindor.Range):
    """A Range subclass that objects may be switched to and from."""


class Constraint(maviel.DataConstraint):
    """A concrete constraint whose check hands back what it was given."""

    def _check_violations(self, payload: Any, result_df: Any) -> Any:
        return {"rows": payload, "result": result_df}


class OtherConstraint(maviel.DataConstraint):
    """A sibling class that a constraint may be switched to."""


fuzzlib.MUTABLE_CLASSES.extend([pindor.Range, SubRange, maviel.DataConstraint, Constraint, OtherConstraint])


class Frame:
    """Enough of a data frame for the checks: dropna, len, columns.values and copy, all following a plan."""

    def __init__(self, fdp: atheris.FuzzedDataProvider, values: Any) -> None:
        self.hostile = fuzzlib.Hostile(fdp)
        self.values = values
        self.rows = fdp.ConsumeIntInRange(0, 3)
        self.columns = types.SimpleNamespace(values=values)

    def dropna(self, subset: Any = None) -> Any:
        fuzzlib.mutate(self.rows * 3, self.rows)
        return self.hostile if self.rows == 3 else self

    def __len__(self) -> int:
        return len(self.hostile) if self.rows == 3 else self.rows

    def copy(self) -> Any:
        return self


class Mapping:
    """An options mapping read through get, which follows a plan."""

    def __init__(self, fdp: atheris.FuzzedDataProvider, entries: dict[str, Any]) -> None:
        self.entries = entries
        self.hostile = fuzzlib.Hostile(fdp)

    def get(self, key: Any, default: Any = None) -> Any:
        self.hostile.__bool__()  # may raise or tamper first
        return self.entries.get(key, default)


class FakeModel:
    """Stands in for DriftDetectionModel: no training, accuracies chosen by the run."""

    accuracies: tuple[Any, Any] = (0.9, 0.1)

    def __init__(self, *args: Any) -> None:
        self.base_client_accuracy, self.base_predicted_accuracy = FakeModel.accuracies

    def generate(self, *args: Any) -> None:
        fuzzlib.mutate(4, len(args))

    @staticmethod
    def create_model_tar(*args: Any) -> None:
        pass


class FakeConstraints:
    def __init__(self, value: Any) -> None:
        self.value = value

    def to_json(self) -> Any:
        return self.value


class FakeManager:
    result: Any = None

    def learn_constraints(self, *args: Any, **kwargs: Any) -> Any:
        return FakeManager.result


def value(fdp: atheris.FuzzedDataProvider, sentinels: Sentinels) -> Any:
    """Mostly hostile values, sometimes a sentinel, sometimes any junk."""
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind <= 4:
        return fuzzlib.hostile(fdp)
    if kind == 5:
        return sentinels.make(len(sentinels.items))
    if kind <= 7:
        return fuzzlib.number(fdp)
    return junk(fdp, 2)


def tamper_globals(fdp: atheris.FuzzedDataProvider, sentinels: Sentinels) -> None:
    """Replaces, for this run, a name that the native code looks up when it runs."""
    choice = fdp.ConsumeIntInRange(0, 12)
    replacement = value(fdp, sentinels)
    if choice == 0:
        set_temporarily(pindor, "deepcopy", replacement if fdp.ConsumeBool() else copy.copy)
    elif choice == 1:
        set_temporarily(pindor, "np", replacement)
    elif choice == 2:
        set_temporarily(pindor, "get_primitive_value", replacement)
    elif choice == 3:
        table = copy._deepcopy_dispatch  # type: ignore[attr-defined]
        cls = pick(fdp, [pindor.Range, SubRange, int, float])
        # Restored by presence, never by the truth of what was there: that may be hostile too.
        if cls in table:
            old = table[cls]
            VICTIMS.restorers.append(lambda: table.__setitem__(cls, old))
        else:
            VICTIMS.restorers.append(lambda: table.pop(cls, None))
        table[cls] = pick(fdp, [lambda x, memo: x, lambda x, memo: replacement, replacement])
    elif choice == 4:
        set_temporarily(maviel, "ConstraintKind", replacement)
    elif choice == 5:
        set_temporarily(maviel, "uuid", replacement)
    elif choice == 6:
        set_temporarily(tamsel, "DriftDetectionModel", replacement)
    elif choice == 7:
        set_temporarily(pindor.Range, pick(fdp, ["min", "max", "count", "__deepcopy__"]), replacement)
    elif choice == 8:
        set_temporarily(pindor.Range, "extra", property(lambda self: 1, lambda self, v: fuzzlib.mutate(v % 13, v)))
    elif choice == 9:
        set_temporarily(pindor, "sum", replacement)
    else:
        # A property whose reads tamper with the containers holding their instance
        # (gc.get_referrers): the private result list that holds a fresh copy, say.
        cls = pick(fdp, fuzzlib.MUTABLE_CLASSES)
        name = pick(fdp, PROPERTY_NAMES)
        set_temporarily(cls, name, fuzzlib.hostile_property(fdp, name))


# Attributes that the native code reads from ranges and constraints.
PROPERTY_NAMES = ["count", "count", "min", "max", "columns", "name", "kind", "content", "id"]


def make_range(fdp: atheris.FuzzedDataProvider, sentinels: Sentinels) -> Any:
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind == 0:
        bounds: Any = fuzzlib.hostile(fdp)
    elif kind == 1:
        bounds = [value(fdp, sentinels)]
    else:
        bounds = [value(fdp, sentinels), value(fdp, sentinels)]
    if kind == 9:
        return types.SimpleNamespace(min=value(fdp, sentinels), max=value(fdp, sentinels), count=value(fdp, sentinels))
    outcome = attempt(lambda: (SubRange if kind == 8 else pindor.Range)(bounds, value(fdp, sentinels)))
    if not outcome.ok:
        return fuzzlib.hostile(fdp)
    r = outcome.value
    if fdp.ConsumeIntInRange(0, 5) == 0:
        # Attributes that the native copy and the merge fast paths must notice.
        name = pick(fdp, ["is_close_to", "merge", "extra", "__x", "note"])
        r.__dict__[name] = value(fdp, sentinels)
    VICTIMS.add(r)
    return r


def text_forms(target: Any) -> tuple[Any, str, str]:
    return pindor.Range.to_json(target), str(target), repr(target)


def range_calls(fdp: atheris.FuzzedDataProvider, sentinels: Sentinels) -> None:
    ranges: list[Any] = [make_range(fdp, sentinels) for _ in range(fdp.ConsumeIntInRange(0, 6))]
    VICTIMS.add(ranges)
    for _ in range(fdp.ConsumeIntInRange(1, 5)):
        if fdp.ConsumeIntInRange(0, 3) == 0:
            tamper_globals(fdp, sentinels)
        op = fdp.ConsumeIntInRange(0, 8)
        target = pick(fdp, ranges) if ranges else fuzzlib.hostile(fdp)
        other = pick(fdp, ranges) if ranges and fdp.ConsumeBool() else value(fdp, sentinels)
        argument = value(fdp, sentinels)
        if op == 0:
            attempt_again(pindor.Range.has, target, argument)
        elif op == 1:
            attempt_again(pindor.Range.has, target, argument, value(fdp, sentinels))
        elif op == 2:
            attempt_again(pindor.Range.is_close_to, target, other, argument)
        elif op == 3:
            attempt_again(pindor.Range.merge, target, other)
        elif op == 4:
            attempt_again(copy.deepcopy, target)
        elif op == 5:
            attempt_again(text_forms, target)
        else:
            given: Any = ranges if op != 8 else tuple(ranges)
            keywords = {}
            if fdp.ConsumeBool():
                keywords["buffer"] = value(fdp, sentinels)
            if fdp.ConsumeBool():
                keywords["discard"] = value(fdp, sentinels) if fdp.ConsumeBool() else True
            if fdp.ConsumeBool():
                keywords["is_integer"] = value(fdp, sentinels) if fdp.ConsumeBool() else True
            outcome = attempt_again(pindor.merge_ranges, given, **keywords)
            if outcome.ok:
                VICTIMS.add(outcome.value)
                if isinstance(outcome.value, list):
                    ranges.extend(outcome.value[:4])


def constraint_calls(fdp: atheris.FuzzedDataProvider, sentinels: Sentinels) -> None:
    cls = pick(fdp, [maviel.DataConstraint, Constraint])
    made = attempt(lambda: cls(value(fdp, sentinels), value(fdp, sentinels)))
    if not made.ok:
        return
    constraint = made.value
    parameters = [value(fdp, sentinels) for _ in range(fdp.ConsumeIntInRange(0, 4))]
    columns = [value(fdp, sentinels) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    VICTIMS.add(constraint, parameters, columns)
    for _ in range(fdp.ConsumeIntInRange(1, 5)):
        if fdp.ConsumeIntInRange(0, 3) == 0:
            tamper_globals(fdp, sentinels)
        op = fdp.ConsumeIntInRange(0, 6)
        if op == 0:
            code = pick(fdp, ["QRBDD9001E", "QRBDD9002E", "QRBDD9007E", "QRBDD9010E", "nope"])
            if fdp.ConsumeBool():
                attempt(setattr, constraint, "name", pick(fdp, [fuzzlib.Colour.RED, fuzzlib.hostile(fdp), None]))
            # The run may have switched the constraint's class: even the lookup may fail.
            attempt_again(operator.methodcaller("get_violation_info", code, parameters), constraint)
        elif op == 1:
            entries = {"id": value(fdp, sentinels), "kind": "single_column", "columns": columns}
            entries["content"] = value(fdp, sentinels)
            source: Any = Mapping(fdp, entries) if fdp.ConsumeBool() else entries
            VICTIMS.add(entries)
            attempt_again(operator.methodcaller("from_json", source), constraint)
        elif op == 2:
            attempt(setattr, constraint, "columns", columns)
            frame = Frame(fdp, columns)
            threshold = value(fdp, sentinels)
            attempt_again(operator.methodcaller("check_violations", frame, threshold), constraint)
        elif op == 3:
            attempt_again(lambda frame: constraint._DataConstraint__preprocess(frame), Frame(fdp, columns))
        elif op == 4:
            attempt_again(lambda: (constraint.learn_constraints(), constraint.to_json()))
        elif op == 5:
            attempt(lambda: maviel.DataConstraint.__init__(constraint, value(fdp, sentinels)))
        else:
            attempt_again(lambda: copy.deepcopy(constraint))


OPTION_KEYS = [
    "enable_drift",
    "problem_type",
    "label_column",
    "feature_columns",
    "categorical_columns",
    "check_for_ddm_quality",
    "model_drift",
    "data_drift",
]


def trainer_input(fdp: atheris.FuzzedDataProvider, sentinels: Sentinels, columns: list[Any]) -> Any:
    entries: dict[str, Any] = {}
    for key in OPTION_KEYS:
        choice = fdp.ConsumeIntInRange(0, 5)
        if choice == 0:
            continue
        if key == "problem_type" and choice < 4:
            entries[key] = pick(fdp, ["binary", "multiclass", "regression", "other"])
        elif key in ("feature_columns", "categorical_columns") and choice < 4:
            entries[key] = [pick(fdp, columns) if columns else value(fdp, sentinels) for _ in range(choice)]
        elif key == "label_column" and choice < 4 and columns:
            entries[key] = pick(fdp, columns)
        elif key in ("model_drift", "data_drift") and choice < 4:
            nested = {
                "check_for_ddm_quality": value(fdp, sentinels),
                "batch_size": value(fdp, sentinels),
                "user_overrides": value(fdp, sentinels),
            }
            entries[key] = Mapping(fdp, nested) if choice == 3 else nested
        else:
            entries[key] = value(fdp, sentinels)
    VICTIMS.add(entries)
    return Mapping(fdp, entries) if fdp.ConsumeIntInRange(0, 3) == 0 else entries


def trainer_calls(fdp: atheris.FuzzedDataProvider, sentinels: Sentinels) -> None:
    columns = [pick(fdp, ["a", "b", "c"]) if fdp.ConsumeBool() else value(fdp, sentinels) for _ in range(3)]
    VICTIMS.add(columns)
    frame = Frame(fdp, columns if fdp.ConsumeIntInRange(0, 4) else fuzzlib.hostile(fdp))
    options = trainer_input(fdp, sentinels, columns)
    set_temporarily(tamsel, "DriftDetectionModel", FakeModel)
    set_temporarily(tamsel, "DataConstraintMgr", FakeManager)
    FakeModel.accuracies = (value(fdp, sentinels), value(fdp, sentinels))
    FakeManager.result = FakeConstraints(value(fdp, sentinels)) if fdp.ConsumeBool() else value(fdp, sentinels)
    made = attempt(lambda: tamsel.DriftTrainer(frame, options))
    if not made.ok:
        FakeModel.accuracies = (0.9, 0.1)
        FakeManager.result = None
        return
    trainer = made.value
    VICTIMS.add(trainer)
    for _ in range(fdp.ConsumeIntInRange(1, 4)):
        if fdp.ConsumeIntInRange(0, 3) == 0:
            tamper_globals(fdp, sentinels)
        op = fdp.ConsumeIntInRange(0, 4)
        if op == 0:
            attempt_again(
                lambda given: trainer._validate_drift_input(frame, given), trainer_input(fdp, sentinels, columns)
            )
        elif op == 1:
            model_input, quality = value(fdp, sentinels), value(fdp, sentinels)
            call = operator.methodcaller("generate_drift_detection_model", model_input, check_for_ddm_quality=quality)
            attempt_again(call, trainer)
        elif op == 2:
            limit = value(fdp, sentinels)
            attempt_again(operator.methodcaller("learn_constraints", two_column_learner_limit=limit), trainer)
        elif op == 3:
            attempt_again(lambda: trainer.get_archive())
        else:
            attempt_again(lambda: trainer.run(persist_archive=False))
    FakeModel.accuracies = (0.9, 0.1)
    FakeManager.result = None


def coefficient_calls(fdp: atheris.FuzzedDataProvider, sentinels: Sentinels) -> None:
    rows = [[value(fdp, sentinels) for _ in range(fdp.ConsumeIntInRange(0, 3))] for _ in range(3)]
    matrix: Any = rows if fdp.ConsumeIntInRange(0, 3) else fuzzlib.hostile(fdp)
    VICTIMS.add(rows, *rows)
    attempt_again(lambda: velquor.CorrelationUtils.get_aggregate_coefficients(matrix))
    info = {f"v{i}": value(fdp, sentinels) for i in range(fdp.ConsumeIntInRange(0, 3))}
    VICTIMS.add(info)
    attempt_again(lambda: velquor.MappingUtils.get_formatted_correlation_values(info))


ALL_TARGETS = {
    "ranges": [range_calls, range_calls],
    "constraints": [constraint_calls],
    "trainer": [trainer_calls],
    "coefficients": [coefficient_calls],
}
# FUZZ_HOSTILE_TARGETS=coefficients,trainer fuzzes only those.
TARGETS = fuzzlib.chosen_targets("hostile", ALL_TARGETS)


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    sentinels = Sentinels()
    with run_scope():
        pick(fdp, TARGETS)(fdp, sentinels)
    # Everything the run made is gone now (the scope undid the class and
    # module changes and let go of the victims): the sentinels must be back
    # to the references this function holds.
    sentinels.check()


if __name__ == "__main__":
    fuzzlib.setup_and_fuzz(test_one_input)
    sys.exit(0)
