"""``ztu drift train`` and ``ztu drift check``: the drift archive from reference rows, and a batch checked
against it, with the verdict and what it rests on.

A batch drifts when any of these holds (each threshold is an option of ``check``):

- the client's estimated accuracy is more than ``max_accuracy_drop`` (0.05) below its accuracy on the
  reference rows, and the estimate's 95% interval lies wholly below the reference accuracy;
- with labels, the actual accuracy is more than ``max_accuracy_drop`` below the reference accuracy,
  and a one-sided binomial test finds it below the reference accuracy at 1%;
- more than ``max_flagged_share`` (10%) of its rows break a learned constraint (on clean batches of the
  accuracy benchmark's data sets at most 2% do);
- a column drifts (``service.core.entity.feature_drift``): a feature, the client's prediction or, with
  labels, the label, at PSI ``feature_psi`` (0.25) and test level ``alpha`` (1%, shared out).
"""

from __future__ import annotations

import time
import warnings
from collections import Counter
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
from scipy import stats

from service.core.constraints.constraint_set import DataConstraintSet
from service.core.entity.drift_archive import (
    CONSTRAINTS_MEMBER,
    SUMMARIES_MEMBER,
    add_members,
    json_bytes,
    read_members,
    replaced_whole,
)
from service.core.entity.drift_detection_model import DriftDetectionModel
from service.core.entity.drift_estimate import AccuracyEstimate
from service.core.entity.feature_drift import ALPHA, PSI_MAJOR, ColumnDrift, ReferenceSummaries
from zemko_trelm_utils.cli.inputs import PARQUET_SUFFIXES, ClientModel, Columns, InputError, one_line
from zemko_trelm_utils.drift.tamsel import DriftTrainer
from zemko_trelm_utils.extras import spark_installed, spark_missing

MAX_ACCURACY_DROP = 0.05
MAX_FLAGGED_SHARE = 0.10
ACTUAL_DROP_ALPHA = 0.01
MISPREDICTED_ROWS = 10
EXAMPLE_ROWS = 3

# Called between the steps of a command, with the step that starts.
Step = Callable[[str], None]


def _no_step(name: str) -> None:
    pass


@dataclass(frozen=True)
class Thresholds:
    """When a batch counts as drifted (see the module's description)."""

    max_accuracy_drop: float = MAX_ACCURACY_DROP
    max_flagged_share: float = MAX_FLAGGED_SHARE
    feature_psi: float = PSI_MAJOR
    alpha: float = ALPHA

    def to_json(self) -> dict[str, float]:
        return {
            "max_accuracy_drop": self.max_accuracy_drop,
            "max_flagged_share": self.max_flagged_share,
            "feature_psi": self.feature_psi,
            "alpha": self.alpha,
        }


# Training


@dataclass(frozen=True)
class Training:
    """What ``train`` learned and wrote."""

    archive: Path
    archive_bytes: int
    rows: int
    label: str
    classes: list[str]
    columns: Columns
    client_accuracy: float
    drift_model: DriftDetectionModel | None
    drift_model_message: str | None
    constraints: Counter[str]
    summarised: int
    warnings: list[str]
    seconds: float

    def lines(self) -> list[str]:
        """What the command prints."""
        model = self.drift_model
        if model is not None and model.base_predicted_accuracy is not None and model.base_client_accuracy is not None:
            kept = (
                f"drift model: kept; on its {model.holdout_rows} hold-out rows it estimates "
                f"{model.base_predicted_accuracy:.3f} for an actual {model.base_client_accuracy:.3f}"
            )
        else:
            kept = f"drift model: dropped by the quality check ({self.drift_model_message or 'no model'})"
        constraints = ", ".join(
            f"{n} {name.replace('_constraint', '').replace('_', ' ')}" for name, n in self.constraints.items()
        )
        return [
            f"reference: {self.rows} rows, label {self.label!r} with classes {', '.join(self.classes)}",
            *self.columns.notes(),
            f"client accuracy on the reference rows: {self.client_accuracy:.3f}",
            kept,
            f"constraints: {sum(self.constraints.values())} learned ({constraints or 'none'})",
            f"reference summaries: {self.summarised} columns (features, prediction and label)",
            f"archive: {self.archive} ({self.archive_bytes:,} bytes), in {self.seconds:.1f} s",
        ]


def train(
    reference: pd.DataFrame,
    label: str,
    model: ClientModel,
    columns: Columns,
    archive: Path,
    *,
    optimise: bool = True,
    progress: bool = False,
    step: Step = _no_step,
) -> Training:
    """Train the drift model and learn the constraints on ``reference`` (labelled rows the client
    never saw in its training), add the reference summaries and write the archive to ``archive``.
    """
    start = time.perf_counter()
    labelled = reference.dropna(subset=[label])
    classes = sorted({str(v) for v in labelled[label]})
    if len(classes) < 2:
        raise InputError(f"the label column {label!r} holds {len(classes)} class; the drift model needs at least 2")
    step("scoring the reference rows")
    _, predictions = score(model, labelled[columns.features])
    client_accuracy = float(np.mean(_same(predictions, labelled[label].to_numpy())))

    def client_score(frame: pd.DataFrame) -> tuple[Any, Any]:
        return model.predict_proba(frame), model.predict(frame)

    options = {
        "problem_type": "binary" if len(classes) == 2 else "multiclass",
        "label_column": label,
        "feature_columns": columns.features,
        "categorical_columns": columns.categorical or None,
        "model_drift": {"score": client_score, "optimise": optimise},
    }
    step("training the drift model and learning the constraints")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        trainer = DriftTrainer(labelled.reset_index(drop=True), options)
        trained = trainer.run(progress_bar=progress)
    if trained is None:
        raise InputError("the trainer gave no archive: nothing was learned from these rows")
    step("summarising the reference columns")
    summaries = ReferenceSummaries.learn(
        labelled,
        columns.features,
        columns.categorical,
        label_column=label,
        predictions=predictions,
        client_accuracy=client_accuracy,
    )
    content = add_members(trained, [(SUMMARIES_MEMBER, json_bytes(summaries.to_json()))])
    step("writing the archive")
    try:
        with replaced_whole(archive) as out:
            out.write(content)
    except OSError as error:
        raise InputError(f"{archive}: cannot write the archive: {one_line(error)}") from error
    constraints = trainer.constraints
    return Training(
        archive=archive,
        archive_bytes=len(content),
        rows=len(labelled),
        label=label,
        classes=classes,
        columns=columns,
        client_accuracy=client_accuracy,
        drift_model=trainer.drift_detection_model,
        drift_model_message=trainer.ddm_message,
        constraints=Counter(c.name.value for c in constraints) if constraints else Counter(),
        summarised=len(summaries.columns),
        warnings=[" ".join(str(w.message).split()) for w in caught],
        seconds=time.perf_counter() - start,
    )


# Checking


@dataclass(frozen=True)
class StoredArchive:
    """A drift archive read back: the drift model, constraints and reference summaries, each None
    when the archive lacks it (an archive written by the trainer alone has no summaries).
    """

    path: Path
    model: DriftDetectionModel | None
    constraints: DataConstraintSet | None
    summaries: ReferenceSummaries | None
    properties: dict[str, Any]

    @classmethod
    def read(cls, path: Path) -> StoredArchive:
        """Unpickling the drift model runs code: read only archives from a source you trust."""
        if not path.is_file():
            raise InputError(f"{path}: no such file")
        try:
            members = read_members(path)
            model = members.model()
            constraints = members.json(CONSTRAINTS_MEMBER)
            summaries = members.json(SUMMARIES_MEMBER)
            properties = members.json("ddm_properties.json")
            return cls(
                path,
                model if isinstance(model, DriftDetectionModel) else None,
                None if constraints is None else DataConstraintSet.from_json(constraints),
                None if summaries is None else ReferenceSummaries.from_json(summaries),
                properties or {},
            )
        except Exception as error:
            raise InputError(f"{path}: cannot read it as a drift archive: {one_line(error)}") from error

    def feature_columns(self) -> list[str]:
        if self.summaries is not None:
            return self.summaries.feature_columns
        if self.model is not None:
            return [str(c) for c in self.model.feature_columns]
        if self.constraints is not None:
            return [str(c) for c in self.constraints.constrained_columns()]
        raise InputError(f"{self.path}: the archive names no feature columns")

    def reference_accuracy(self) -> float | None:
        """The client's accuracy on the reference rows: all of them when measured, else the drift
        model's hold-out rows.
        """
        if self.summaries is not None and self.summaries.client_accuracy is not None:
            return self.summaries.client_accuracy
        if self.model is not None:
            if self.model.outcomes is not None:
                return self.model.outcomes.accuracy
            return self.model.base_client_accuracy
        return None

    def learned_ranges(self) -> dict[str, list[tuple[float, float]]]:
        """Per numeric column, the value ranges its range constraint learned."""
        found: dict[str, list[tuple[float, float]]] = {}
        for constraint in self.constraints or ():
            if constraint.name.value == "numeric_range_constraint" and constraint.content:
                found[str(constraint.columns[0])] = [(r["min"], r["max"]) for r in constraint.content["ranges"]]
        return found


@dataclass(frozen=True)
class Rule:
    """One reason for the verdict: what was measured, the limit, and whether it was passed."""

    name: str
    triggered: bool
    text: str

    def to_json(self) -> dict[str, Any]:
        return {"rule": self.name, "triggered": self.triggered, "text": self.text}


@dataclass(frozen=True)
class ViolationGroup:
    """The rows breaking constraints of one message code over the same columns."""

    code: str
    constraint: str
    columns: list[str]
    rows: list[Any]
    message: str

    def to_json(self) -> dict[str, Any]:
        return {
            "code": self.code,
            "constraint": self.constraint,
            "columns": self.columns,
            "rows": len(self.rows),
            "example_rows": [_plain(r) for r in self.rows[:EXAMPLE_ROWS]],
            "message": self.message,
        }


@dataclass
class Check:
    """A batch checked against a drift archive: the verdict and everything it rests on."""

    data: Path
    archive: StoredArchive
    batch: pd.DataFrame
    features: list[str]
    thresholds: Thresholds
    predictions: np.ndarray
    reference_accuracy: float | None
    estimate: AccuracyEstimate | None
    estimate_missing: str | None
    actual_accuracy: float | None
    flagged: np.ndarray
    violations: list[ViolationGroup]
    unchecked_columns: list[str]
    drifts: list[ColumnDrift] | None
    drifts_missing: str | None
    mispredicted: pd.DataFrame | None
    rules: list[Rule] = field(default_factory=list)
    seconds: float = 0.0
    # The Spark master the constraints were checked on; None when checked in this process.
    spark_master: str | None = None

    @property
    def drifted(self) -> bool:
        return any(rule.triggered for rule in self.rules)

    @property
    def exit_status(self) -> int:
        return 1 if self.drifted else 0

    @property
    def verdict(self) -> str:
        return "DRIFT" if self.drifted else "NO DRIFT"

    @property
    def rows(self) -> int:
        return len(self.batch)

    def drifted_most(self, count: int = 5) -> list[ColumnDrift]:
        """The columns that moved most, by PSI."""
        if not self.drifts:
            return []
        return sorted(self.drifts, key=lambda d: -(d.psi if np.isfinite(d.psi) else -1.0))[:count]

    def lines(self) -> list[str]:
        """The short summary the command prints."""
        lines = [f"verdict: {self.verdict}", *(f"  {rule.text}" for rule in self.rules if rule.triggered)]
        lines.append(f"batch: {self.rows} rows of {self.data}")
        if self.reference_accuracy is not None:
            lines.append(f"reference accuracy: {self.reference_accuracy:.3f}")
        if self.estimate is not None:
            e = self.estimate
            trust = "reliable" if e.reliable else f"unreliable: {e.reason}"
            lines.append(f"estimated accuracy: {e.estimate:.3f}, 95% interval [{e.lower:.3f}, {e.upper:.3f}], {trust}")
        else:
            lines.append(f"estimated accuracy: unavailable ({self.estimate_missing})")
        if self.actual_accuracy is not None:
            lines.append(f"actual accuracy: {self.actual_accuracy:.3f}")
        flagged = int(self.flagged.sum())
        on_spark = "" if self.spark_master is None else f" (checked on Spark {self.spark_master})"
        lines.append(
            f"flagged rows: {flagged} of {self.rows} ({flagged / max(self.rows, 1):.1%}) break a constraint{on_spark}"
        )
        if self.drifts is None:
            lines.append(f"per-column drift: unavailable ({self.drifts_missing})")
        else:
            moved = sum(d.drifted for d in self.drifts)
            lines.append(f"per-column drift: {moved} of {len(self.drifts)} columns drifted; moved most:")
            width = max((len(d.column) for d in self.drifted_most()), default=0)
            for d in self.drifted_most():
                mark = "drifted" if d.drifted else d.level
                lines.append(f"  {d.column:<{width}}  PSI {d.psi:6.3f}  p {d.p_value:.2g}  {mark}")
        return lines

    def to_json(self) -> dict[str, Any]:
        e = self.estimate
        return {
            "verdict": "drift" if self.drifted else "no drift",
            "exit_status": self.exit_status,
            "data": str(self.data),
            "archive": str(self.archive.path),
            "rows": self.rows,
            "rules": [rule.to_json() for rule in self.rules],
            "thresholds": self.thresholds.to_json(),
            "accuracy": {
                "reference": self.reference_accuracy,
                "estimated": None
                if e is None
                else {
                    "estimate": e.estimate,
                    "lower": e.lower,
                    "upper": e.upper,
                    "reliable": e.reliable,
                    "reason": e.reason,
                    "outside_share": e.outside_share,
                },
                "estimate_unavailable": self.estimate_missing,
                "actual": self.actual_accuracy,
            },
            "flagged": {"rows": int(self.flagged.sum()), "share": float(self.flagged.mean()) if self.rows else 0.0},
            "unchecked_columns": self.unchecked_columns,
            "constraints_checked_on_spark": self.spark_master,
            "violations": [group.to_json() for group in self.violations],
            "columns": None if self.drifts is None else [d.to_json() for d in self.drifts],
            "columns_unavailable": self.drifts_missing,
            "mispredicted": []
            if self.mispredicted is None
            else [
                {"row": _plain(row), **{str(k): _plain(v) for k, v in values.items()}}
                for row, values in self.mispredicted.iterrows()
            ],
            "seconds": self.seconds,
        }


def check(
    stored: StoredArchive,
    data_path: Path,
    batch: pd.DataFrame,
    model: ClientModel,
    *,
    label: str | None = None,
    thresholds: Thresholds = Thresholds(),
    spark_master: str | None = None,
    step: Step = _no_step,
) -> Check:
    """Check ``batch`` against the archive ``stored``: score it with ``model``, estimate the client's
    accuracy, check the constraints, compare each column with the reference summaries, and decide.

    With ``spark_master`` the constraints are checked on Spark (see ``check_on_spark``), the rest here.
    """
    start = time.perf_counter()
    features = stored.feature_columns()
    lacking = [c for c in features if c not in batch.columns]
    if lacking:
        raise InputError(f"{data_path}: the batch lacks the feature columns {', '.join(map(repr, lacking))}")
    if len(batch) == 0:
        raise InputError(f"{data_path}: the batch has no rows")
    inputs = batch[features]
    step("scoring the batch")
    probabilities, predictions = score(model, inputs)

    step("estimating the accuracy")
    estimate, estimate_missing, mispredicted = None, None, None
    if stored.model is None:
        estimate_missing = "the archive holds no drift model (the quality check dropped it)"
    else:
        try:
            estimate = stored.model.estimate_accuracy(inputs, probabilities)
        except (RuntimeError, ValueError) as error:
            estimate_missing = one_line(error)
        else:
            right = stored.model.predict_correct_probability(inputs, probabilities)
            mispredicted = _mispredicted(batch, features, predictions, right, label)
    actual = None
    if label is not None:
        known = batch[label].notna().to_numpy()
        if known.any():
            actual = float(np.mean(_same(predictions[known], batch[label].to_numpy()[known])))

    step("checking the constraints" + ("" if spark_master is None else f" on Spark {spark_master}"))
    flagged = np.zeros(len(batch), dtype=bool)
    groups: list[ViolationGroup] = []
    unchecked: list[str] = []
    if stored.constraints is not None:
        if spark_master is None:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                found = stored.constraints.check(inputs, missing="report")
            unchecked = [str(c) for c in stored.constraints.unchecked_columns]
        else:
            found, unchecked = check_on_spark(stored.constraints, data_path, batch, features, spark_master)
        flagged = inputs.index.isin([entry["row"] for entry in found])
        groups = _group_violations(found)

    step("comparing the columns with the reference")
    drifts, drifts_missing = None, None
    if stored.summaries is None:
        drifts_missing = "the archive holds no reference summaries: it was written by the trainer alone"
    else:
        labels = batch[label] if label is not None else None
        drifts = stored.summaries.compare(
            inputs,
            predictions=predictions,
            labels=labels,
            alpha=thresholds.alpha,
            psi_threshold=thresholds.feature_psi,
        )
    result = Check(
        data=data_path,
        archive=stored,
        batch=batch,
        features=features,
        thresholds=thresholds,
        predictions=predictions,
        reference_accuracy=stored.reference_accuracy(),
        estimate=estimate,
        estimate_missing=estimate_missing,
        actual_accuracy=actual,
        flagged=np.asarray(flagged, dtype=bool),
        violations=groups,
        unchecked_columns=unchecked,
        drifts=drifts,
        drifts_missing=drifts_missing,
        mispredicted=mispredicted,
        spark_master=spark_master,
    )
    result.rules = rules(result, label)
    result.seconds = time.perf_counter() - start
    return result


def check_on_spark(
    constraints: DataConstraintSet, data_path: Path, batch: pd.DataFrame, features: list[str], master: str
) -> tuple[list[dict[str, Any]], list[str]]:
    """The constraint check of the batch file as Spark reads it, on ``master``: the flagged rows'
    records (labelled by their position in the file, as the rows of ``batch``, the same file as
    pandas read it) and the constrained columns it lacks.

    Parquet is read as it is typed; a CSV file with the column types pandas gave ``batch`` (whole
    numbers, numbers, booleans, text), so that both read the same values without Spark inferring
    types in a pass of its own. The file must be readable at its path where Spark runs (a shared
    file system for a cluster). A session already running in this process is used as it is.
    """
    if not spark_installed():
        raise InputError(spark_missing("ztu drift check --spark"))
    from zemko_trelm_utils.cli.spark import spark_session

    with spark_session(master, "ztu drift check") as session:
        from service.core.constraints.spark_check import check_spark

        path = str(data_path.resolve())
        if data_path.suffix.lower() in PARQUET_SUFFIXES:
            frame = session.read.parquet(path)
        else:
            frame = session.read.csv(path, header=True, schema=_spark_schema(batch), enforceSchema=False)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = check_spark(constraints, frame.select(*features), missing="report")
    if result.rows != len(batch):
        raise InputError(
            f"{data_path}: Spark read {result.rows} rows where pandas read {len(batch)}; check the file's format"
        )
    return result.violations or [], [str(c) for c in result.unchecked_columns]


def _spark_schema(batch: pd.DataFrame) -> Any:
    """The Spark schema of ``batch``'s columns as pandas typed them (anything else as text)."""
    from pyspark.sql.types import BooleanType, DataType, DoubleType, LongType, StringType, StructField, StructType

    def spark_type(values: pd.Series) -> DataType:
        if pd.api.types.is_bool_dtype(values.dtype):
            return BooleanType()
        if pd.api.types.is_integer_dtype(values.dtype):
            return LongType()
        if pd.api.types.is_float_dtype(values.dtype):
            return DoubleType()
        return StringType()

    return StructType([StructField(str(name), spark_type(batch[name])) for name in batch.columns])


def rules(result: Check, label: str | None) -> list[Rule]:
    """The verdict's rules, each with what it measured."""
    t = result.thresholds
    found = []
    reference = result.reference_accuracy
    e = result.estimate
    if reference is not None and e is not None:
        drop = reference - e.estimate
        fired = drop > t.max_accuracy_drop and e.upper < reference
        found.append(
            Rule(
                "estimated accuracy drop",
                fired,
                f"estimated accuracy {e.estimate:.3f}, {_below(drop)} the reference {reference:.3f} "
                f"(limit {t.max_accuracy_drop:g} below, with the 95% interval wholly below)",
            )
        )
    if reference is not None and result.actual_accuracy is not None and label is not None:
        known = result.batch[label].notna().to_numpy()
        right = int(np.sum(_same(result.predictions[known], result.batch[label].to_numpy()[known])))
        p_value = float(stats.binomtest(right, int(known.sum()), reference, alternative="less").pvalue)
        drop = reference - result.actual_accuracy
        fired = drop > t.max_accuracy_drop and p_value < ACTUAL_DROP_ALPHA
        found.append(
            Rule(
                "actual accuracy drop",
                fired,
                f"actual accuracy {result.actual_accuracy:.3f}, {_below(drop)} the reference {reference:.3f} "
                f"(limit {t.max_accuracy_drop:g} below, binomial test p {p_value:.2g})",
            )
        )
    share = float(result.flagged.mean())
    found.append(
        Rule(
            "flagged rows",
            share > t.max_flagged_share,
            f"{share:.1%} of the rows break a constraint (limit {t.max_flagged_share:.0%})",
        )
    )
    if result.drifts is not None:
        moved = [d.column for d in result.drifts if d.drifted]
        found.append(
            Rule(
                "column drift",
                bool(moved),
                f"{len(moved)} column{'s' if len(moved) != 1 else ''} drifted"
                + (f" ({', '.join(moved[:5])}{', ...' if len(moved) > 5 else ''})" if moved else "")
                + f" (PSI from {t.feature_psi:g}, test at {t.alpha:g})",
            )
        )
    return found


def _below(drop: float) -> str:
    return f"{drop:.3f} below" if drop >= 0 else f"{-drop:.3f} above"


def score(model: ClientModel, features: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
    """The client's class probabilities and predictions; ``InputError`` when it cannot score."""
    try:
        probabilities = np.asarray(model.predict_proba(features), dtype=float)
        predictions = np.asarray(model.predict(features)).reshape(-1)
    except Exception as error:
        raise InputError(f"the model cannot score the rows: {one_line(error)}") from error
    if probabilities.ndim != 2 or len(probabilities) != len(features) or len(predictions) != len(features):
        raise InputError(
            f"the model gave probabilities of shape {probabilities.shape} and {len(predictions)} predictions "
            f"for {len(features)} rows"
        )
    return probabilities, predictions


def _same(predictions: np.ndarray, labels: np.ndarray) -> np.ndarray:
    """Per row, whether the prediction is the label (compared as text when their types differ)."""
    equal = np.asarray(predictions == labels)
    if equal.shape == predictions.shape and (equal.any() or predictions.dtype == labels.dtype):
        return equal
    return np.asarray([str(p) == str(v) for p, v in zip(predictions, labels, strict=True)])


def _group_violations(found: list[dict[str, Any]]) -> list[ViolationGroup]:
    """The violation records by message code and columns, most rows first."""
    groups: dict[tuple[str, tuple[str, ...]], ViolationGroup] = {}
    for entry in found:
        for violation in entry["violations"]:
            for record in violation.values():
                key = (record["code"], tuple(str(c) for c in record["columns"]))
                group = groups.get(key)
                if group is None:
                    group = groups[key] = ViolationGroup(
                        record["code"], record["name"], list(key[1]), [], record["message"]
                    )
                if not group.rows or group.rows[-1] != entry["row"]:
                    group.rows.append(entry["row"])
    return sorted(groups.values(), key=lambda g: (-len(g.rows), g.code, g.columns))


def _mispredicted(
    batch: pd.DataFrame, features: Sequence[str], predictions: np.ndarray, right: np.ndarray, label: str | None
) -> pd.DataFrame:
    """The rows the client most likely got wrong: the drift model's probability of a right
    prediction, the prediction (and the label), then the features.
    """
    order = np.argsort(right, kind="stable")[:MISPREDICTED_ROWS]
    rows = batch.iloc[order]
    table = pd.DataFrame({"P(right)": right[order], "prediction": predictions[order]}, index=rows.index)
    if label is not None:
        table["label"] = rows[label].to_numpy()
    return pd.concat([table, rows[list(features)]], axis=1)


def _plain(value: Any) -> Any:
    """A value JSON can write: numpy scalars as Python ones, NaN as None."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not np.isfinite(value):
        return None
    if value is None or isinstance(value, str | int | float | bool):
        return value
    return str(value)
