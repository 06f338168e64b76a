"""Timings of the native drift trainer module against pure-Python baselines.

Run from the repository root::

    python benchmarks/bench_tamsel.py [--repeat N] [--seed S]

Every figure is the best of N timed runs (garbage collection paused while a
run is timed, as ``timeit`` does); the runs of the four callables of a line
take turns, so that a slow spell of the machine falls on all of them alike.
Each line gives four times:

* native: ``DriftTrainer`` from the extension module;
* python: the same operation of the module's plain-Python twin
  (``twins/tamsel.py``), on the same data;
* compiled: the same twin compiled by Cython (``compiled_twins.py``);
* floor: what the job costs at the very least under the same driver. For
  construction that is the work validation has to do whoever does it:
  reading the frame's column names, ``list(frame.columns.values)``, and the
  two set differences of the column checks. For ``get_archive`` it is the bare
  library calls that build the archive: ``pickle.dumps``,
  ``json.dumps(indent=4).encode("utf8")`` and the ``tarfile`` writer on a
  ``BytesIO`` buffer, called directly.

and four ratios: native/floor, the speed-up python/native, the ceiling
python/floor, the largest speed-up any implementation could reach there, and
native/compiled, which every line holds to at most 1.
Construction runs 100,000 times, once driven by a ``for`` loop and once by
``deque(map(...), maxlen=0)``, which leaves the loop itself to C.
"""

from __future__ import annotations

import gzip
import io
import json
import os
import pickle
import sys
import tarfile
from collections.abc import Callable, Iterator, Sequence
from functools import partial
from io import BytesIO
from itertools import chain
from typing import Any

import numpy as np
import pandas as pd
import sklearn

from zemko_trelm_utils.drift.tamsel import DriftTrainer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # harness.py sits next to this file
from harness import Row, best_of_each, compiled_twin, drivers, floor_goal, parse_options, report, speedup_goal
from twins.tamsel import DriftTrainer as PyDriftTrainer

CyDriftTrainer: type = compiled_twin("tamsel").DriftTrainer

BUILD_SIZE = 100_000
COLUMNS = 50  # the label and 49 features, 10 of them categorical
CATEGORICAL = 10
MODEL_BYTES = 5 * 1024 * 1024  # size of the model's weights
CONSTRAINTS_BYTES = 1_000_000  # size the constraints JSON text grows to, at least
SPEEDUP_TARGET = 5.0  # construction should be at least this much faster
ARCHIVE_TARGET = 1.05  # get_archive may cost at most this many bare archive writes
ARCHIVE_ROUNDS = 3  # the get_archive line takes this many times --repeat runs


# ---- floors -----------------------------------------------------------------------


def validation_floor(features: list[str], categorical: list[str]) -> Callable[[Any, Any], object]:
    """The unavoidable part of validating one input: the frame's column names
    and the two set differences (the column lists already at hand)."""

    def floor(frame: Any, options: Any) -> object:
        columns = list(frame.columns.values)
        return list(set(features) - set(columns)), list(set(categorical) - set(features))

    return floor


def archive_floor(model: Any, properties: dict[str, Any], constraints_json: Any) -> bytes:
    """The archive built with the bare library calls, nothing read from a trainer."""
    members = [
        ("drift_detection_model.pkl", pickle.dumps(model)),
        ("ddm_properties.json", json.dumps(properties, indent=4).encode("utf8")),
        ("data_drift_constraints.json", json.dumps(constraints_json, indent=4).encode("utf8")),
    ]
    buffer = BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for name, content in members:
            info = tarfile.TarInfo(name)
            info.size = len(content)
            tar.addfile(tarinfo=info, fileobj=io.BytesIO(content))
    return buffer.getvalue()


SPEEDUP_GOAL = speedup_goal(SPEEDUP_TARGET)
ARCHIVE_GOAL = floor_goal(ARCHIVE_TARGET)


# ---- data -------------------------------------------------------------------------


class ModelDouble:
    """A picklable stand-in for a trained drift detection model, its size in its weights."""

    def __init__(self, rng: np.random.Generator, size: int) -> None:
        self.label_column = "label"
        self.parameters = {"classifier__learning_rate": 0.1, "classifier__max_leaf_nodes": 31}
        self.weights = rng.normal(size=size // 8)
        self.base_client_accuracy = 0.84
        self.base_predicted_accuracy = 0.82


class ConstraintsDouble:
    """A stand-in for learned constraints: ``to_json`` returns a prepared value."""

    def __init__(self, value: Any) -> None:
        self.value = value

    def to_json(self) -> Any:
        return self.value


def training_frame(rng: np.random.Generator, object_columns: bool) -> pd.DataFrame:
    """A small frame with the label and the feature columns; its column index
    holds strings (pandas' own choice) or Python objects."""
    names = [f"feature_{i:02d}" for i in range(COLUMNS - 1)] + ["label"]
    index = pd.Index(names, dtype=object) if object_columns else pd.Index(names)
    return pd.DataFrame(rng.normal(size=(20, COLUMNS)), columns=index)


def trainer_options(frame: pd.DataFrame) -> dict[str, Any]:
    """A valid input naming every option."""
    features = [c for c in frame.columns if c != "label"]
    return {
        "enable_drift": True,
        "problem_type": "binary",
        "label_column": "label",
        "feature_columns": features,
        "categorical_columns": features[:CATEGORICAL],
        "model_drift": {
            "optimise": True,
            "score": lambda frame: (frame, frame),
            "batch_size": 5000,
            "check_for_ddm_quality": "False",
            "ddm_quality_check_threshold": 0.3,
        },
        "data_drift": {
            "two_column_learner_limit": 200,
            "categorical_unique_threshold": 0.8,
            "user_overrides": [{"features": features[:2], "learn_two_column_constraints": False}],
        },
    }


def constraints_json(rng: np.random.Generator, size: int) -> dict[str, Any]:
    """Learned constraints in their JSON form: numeric ranges per category of a
    column pair, added until the indented text holds ``size`` bytes."""
    constraints: list[dict[str, Any]] = []
    written = 0
    while written < size:
        n = len(constraints)
        categories = [
            {
                "value": f"category_{c}",
                "ranges": [
                    {"min": round(float(lo), 4), "max": round(float(lo + width), 4), "count": int(count)}
                    for lo, width, count in zip(
                        rng.normal(0, 100, 4), rng.exponential(10, 4), rng.integers(20, 5000, 4), strict=True
                    )
                ],
            }
            for c in range(8)
        ]
        constraint = {
            "name": "numeric_categorical_range_constraint",
            "id": f"{n:08x}-5a1e-4c2b-9d3f-{n:012x}",
            "kind": "two_column",
            "columns": [f"feature_{n % 10:02d}", f"feature_{10 + n % 39:02d}"],
            "content": {"categories": categories},
        }
        constraints.append(constraint)
        # In the whole text each of its lines sits two levels deeper (8 blanks)
        # and is followed by a comma and a line break.
        text = json.dumps(constraint, indent=4)
        written += len(text) + 8 * (text.count("\n") + 1) + 2
    return {"constraints": constraints}


def same_state(native: Any, python: Any) -> bool:
    """Whether a native and a Python trainer hold the same attributes."""
    names = [name for name in vars(python) if name != "training_data_frame"]
    return native.training_data_frame is python.training_data_frame and all(
        getattr(native, name) == getattr(python, name) for name in names
    )


def failure(make: Callable[[], object]) -> str:
    try:
        make()
    except Exception as error:  # noqa: BLE001 - the message is what is compared
        return f"{type(error).__name__}: {error}"
    return "no error"


# ---- measurements -----------------------------------------------------------------


def bench_build(rng: np.random.Generator, repeat: int) -> Iterator[Row]:
    for title, object_columns in (("str", False), ("object", True)):  # the column index's dtype
        frame = training_frame(rng, object_columns)
        options = trainer_options(frame)
        native_trainer = DriftTrainer(frame, options)
        if not same_state(native_trainer, PyDriftTrainer(frame, options)):
            raise SystemExit("DriftTrainer: native and Python trainers differ")
        if not same_state(native_trainer, CyDriftTrainer(frame, options)):
            raise SystemExit("DriftTrainer: native and compiled twin's trainers differ")
        for change in (
            {"problem_type": "ranking"},
            {"label_column": "target"},
            {"feature_columns": tuple(options["feature_columns"])},
            {"feature_columns": ["feature_00", "age"]},
            {"categorical_columns": ["age"]},
        ):
            wrong = options | change
            native, python, compiled = (
                failure(partial(cls, frame, wrong)) for cls in (DriftTrainer, PyDriftTrainer, CyDriftTrainer)
            )
            if native != python or native != compiled or native == "no error":
                raise SystemExit(
                    f"DriftTrainer {change}: native {native!r}, Python {python!r}, compiled twin {compiled!r}"
                )

        features, categorical = options["feature_columns"], options["categorical_columns"]
        yield from drivers(
            f"DriftTrainer, {title} cols x{BUILD_SIZE:,}",
            DriftTrainer,
            PyDriftTrainer,
            CyDriftTrainer,
            validation_floor(features, categorical),
            [[frame] * BUILD_SIZE, [options] * BUILD_SIZE],
            repeat,
            SPEEDUP_GOAL,
            take_turns=True,
        )


def bench_archive(rng: np.random.Generator, repeat: int) -> Iterator[Row]:
    frame = training_frame(rng, object_columns=False)
    options = trainer_options(frame)
    model = ModelDouble(rng, MODEL_BYTES)
    constraints = ConstraintsDouble(constraints_json(rng, CONSTRAINTS_BYTES))
    native, python, compiled = (
        DriftTrainer(frame, options),
        PyDriftTrainer(frame, options),
        CyDriftTrainer(frame, options),
    )
    # The doubles take the places of a trained model and learned constraints, which the
    # trainers only pickle and ask for to_json(): set as such, past the attributes' types.
    trainer: Any
    for trainer in (native, python, compiled):
        trainer.drift_detection_model = model
        trainer.constraints = constraints
    properties = {"drift_model_version": f"scikit-learn-{sklearn.__version__}"}

    archives = [
        native.get_archive(),
        python.get_archive(),
        compiled.get_archive(),
        archive_floor(model, properties, constraints.to_json()),
    ]
    # The gzip header carries the time of writing; the tar streams inside must be equal.
    streams = {None if archive is None else gzip.decompress(archive) for archive in archives}
    if len(streams) != 1 or None in streams:
        raise SystemExit("get_archive: native, Python, compiled twin's and bare archives differ")

    pickled = len(pickle.dumps(model)) / 1e6
    text = len(json.dumps(constraints.to_json(), indent=4)) / 1e6
    # The goal is within a few percent of the floor, about the spread of single
    # runs, so this line takes three times as many runs.
    native_time, python_time, compiled_time, floor_time = best_of_each(
        [
            native.get_archive,
            python.get_archive,
            compiled.get_archive,
            lambda: archive_floor(model, properties, constraints.to_json()),
        ],
        ARCHIVE_ROUNDS * repeat,
    )
    yield Row(
        f"get_archive {pickled:.1f} MB model, {text:.1f} MB constraints",
        native_time,
        python_time,
        compiled_time,
        floor_time,
        ARCHIVE_GOAL,
    )


def main(argv: Sequence[str] | None = None) -> int:
    options = parse_options(__doc__.splitlines()[0], argv)
    repeat = options.repeat
    rng = np.random.default_rng(options.seed)
    return report("tamsel", repeat, chain(bench_build(rng, repeat), bench_archive(rng, repeat)))


if __name__ == "__main__":
    raise SystemExit(main())
