"""How well the drift trainer's artefacts estimate a client model's accuracy on unlabelled batches.

Real data sets x client models x batches under five families of shift. Each data set is split
three ways: the client model learns from one part, the drift trainer gets the second (the
reference rows, which the client never saw) and batches are drawn from the third (the test pool).
For each batch the client's actual accuracy is set beside the estimate of every method in
``METHODS``; the learned constraints are checked on the reference rows, on clean batches and on
corrupted ones.

    .venv/bin/python benchmarks/drift_accuracy.py [--quick] [--seed S] [--optimise] [--out FILE]

The result is a set of Markdown tables on stdout (and in ``--out``); progress goes to stderr.
"""

from __future__ import annotations

import argparse
import gzip
import sys
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.datasets import load_breast_cancer, load_digits, load_wine
from sklearn.ensemble import HistGradientBoostingClassifier, RandomForestClassifier
from sklearn.feature_selection import f_classif
from sklearn.isotonic import IsotonicRegression
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import mutual_info_score
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from service.core.constraints.constraint_set import DataConstraintSet
from service.core.entity.drift_detection_model import DriftDetectionModel
from zemko_trelm_utils.drift.tamsel import DriftTrainer

ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.append(str(ROOT))  # the examples' German credit loader names the data's columns
from examples.german_credit import COLUMNS as GERMAN_COLUMNS  # noqa: E402

LABEL = "__label"
# The shared data folder sits beside the repository's checkout.
GERMAN_CREDIT = ROOT / ".." / "shared" / "data" / "german-credit" / "german.data.gz"

# Shares of the client-train / reference / test-pool split.
CLIENT_SHARE = 0.4
REFERENCE_SHARE = 0.3
BATCH_ROWS = 300
# A subpopulation smaller than this is too noisy to score.
MIN_SUBPOPULATION_ROWS = 25
COVARIATE_WEIGHT_RATIO = 20.0
FAMILIES = ["i.i.d.", "subpopulation", "label shift", "covariate shift", "corruption"]
CORRUPTIONS = ["scaling", "offset", "unit change", "category dropped", "new category"]
NUMERIC_CORRUPTIONS = CORRUPTIONS[:3]
NEW_CATEGORY = "__unseen_category"


@dataclass(frozen=True)
class Dataset:
    name: str
    frame: pd.DataFrame  # the features and the label column LABEL
    categorical: list[str]

    @property
    def features(self) -> list[str]:
        return [c for c in self.frame.columns if c != LABEL]

    @property
    def numeric(self) -> list[str]:
        return [c for c in self.features if c not in self.categorical]


@dataclass(frozen=True)
class Batch:
    family: str
    description: str
    frame: pd.DataFrame  # features and LABEL, index 0..n-1
    corruption: str | None = None
    column: str | None = None  # the corrupted column


@dataclass
class Scored:
    """A frame with the client's class probabilities and predictions."""

    frame: pd.DataFrame
    probabilities: np.ndarray
    predictions: np.ndarray

    @property
    def correct(self) -> np.ndarray:
        return np.asarray(self.predictions == self.frame[LABEL].to_numpy())

    @property
    def confidence(self) -> np.ndarray:
        return np.asarray(self.probabilities.max(axis=1))


@dataclass
class Artefacts:
    """What the methods may use: the client, its scores on the reference rows and the trainer's output."""

    dataset: Dataset
    client: Pipeline
    reference: Scored
    drift_model: DriftDetectionModel | None
    constraints: DataConstraintSet | None


# A method builds, from the trained artefacts, the estimator of a batch's accuracy; it returns
# None when it cannot estimate with these artefacts (a drift model dropped by its quality check).
Estimator = Callable[[Scored], float]
Method = Callable[[Artefacts], Estimator | None]


def constant(artefacts: Artefacts) -> Estimator:
    """The client's accuracy on the reference rows, whatever the batch."""
    accuracy = float(artefacts.reference.correct.mean())
    return lambda batch: accuracy


def calibrated_confidence(artefacts: Artefacts) -> Estimator:
    """Mean of the top-class probability after isotonic calibration on the reference rows."""
    reference = artefacts.reference
    calibration = IsotonicRegression(y_min=0.0, y_max=1.0, out_of_bounds="clip")
    calibration.fit(reference.confidence, reference.correct.astype(float))
    return lambda batch: float(np.mean(calibration.predict(batch.confidence)))


def thresholded_confidence(artefacts: Artefacts) -> Estimator:
    """Share of batch rows whose top-class probability reaches the threshold at which the share
    of reference rows reaching it is closest to the reference accuracy.
    """
    reference = artefacts.reference
    accuracy = reference.correct.mean()
    candidates = np.unique(reference.confidence)
    shares = np.array([(reference.confidence >= c).mean() for c in candidates])
    threshold = candidates[np.argmin(np.abs(shares - accuracy))]
    return lambda batch: float(np.mean(batch.confidence >= threshold))


def drift_model_accuracy(artefacts: Artefacts) -> Estimator | None:
    """The drift detection model's ``predict_accuracy``."""
    model = artefacts.drift_model
    if model is None:
        return None
    features = artefacts.dataset.features
    return lambda batch: model.predict_accuracy(batch.frame[features], batch.probabilities)


# The drift model's estimate record, where the installed companion has one: called like
# ``predict_accuracy``, its result carries the estimate as ``.estimate``.
ESTIMATE_RECORD = "estimate_accuracy"


def drift_model_estimate(artefacts: Artefacts) -> Estimator | None:
    """The ``.estimate`` of the drift detection model's estimate record."""
    model = artefacts.drift_model
    if model is None:
        return None
    estimate = getattr(model, ESTIMATE_RECORD)
    features = artefacts.dataset.features
    return lambda batch: float(estimate(batch.frame[features], batch.probabilities).estimate)


METHODS: dict[str, Method] = {
    "constant": constant,
    "calibrated conf.": calibrated_confidence,
    "thresholded conf.": thresholded_confidence,
    "drift model": drift_model_accuracy,
}
if hasattr(DriftDetectionModel, ESTIMATE_RECORD):
    METHODS["drift model (record)"] = drift_model_estimate


# Data sets


def breast_cancer() -> Dataset:
    return _sklearn_dataset("breast cancer", load_breast_cancer(as_frame=True).frame)


def wine() -> Dataset:
    return _sklearn_dataset("wine", load_wine(as_frame=True).frame)


def digits() -> Dataset:
    return _sklearn_dataset("digits", load_digits(as_frame=True).frame)


def _sklearn_dataset(name: str, frame: pd.DataFrame) -> Dataset:
    return Dataset(name, frame.rename(columns={"target": LABEL}), [])


def german_credit() -> Dataset:
    if not GERMAN_CREDIT.is_file():
        raise SystemExit(
            f"The German credit data is missing: expected {GERMAN_CREDIT.resolve()} "
            "(the shared data folder beside the repository, ../shared/data/german-credit/)."
        )
    with gzip.open(GERMAN_CREDIT, "rt") as text:
        frame = pd.read_csv(text, sep=" ", header=None, names=[*GERMAN_COLUMNS, LABEL])
    frame[LABEL] = frame[LABEL].map({1: "good", 2: "bad"})
    categorical = [c for c in GERMAN_COLUMNS if not pd.api.types.is_numeric_dtype(frame[c])]
    return Dataset("german credit", frame, categorical)


DATASETS: dict[str, Callable[[], Dataset]] = {
    "breast cancer": breast_cancer,
    "wine": wine,
    "digits": digits,
    "german credit": german_credit,
}


# Client models


def client_model(name: str, dataset: Dataset, seed: int) -> Pipeline:
    encode = ColumnTransformer(
        [
            ("categories", OneHotEncoder(handle_unknown="ignore"), dataset.categorical),
            ("numbers", StandardScaler(), dataset.numeric),
        ]
    )
    classifier: Any
    if name == "logistic regression":
        classifier = LogisticRegression(max_iter=2000)
    elif name == "gradient boosting":
        classifier = HistGradientBoostingClassifier(random_state=seed)
    else:
        classifier = RandomForestClassifier(n_estimators=100, random_state=seed, n_jobs=1)
    return make_pipeline(encode, classifier)


CLIENT_MODELS = ["logistic regression", "gradient boosting", "random forest"]


def score(client: Pipeline, frame: pd.DataFrame, features: Sequence[str]) -> Scored:
    inputs = frame[list(features)]
    return Scored(frame, np.asarray(client.predict_proba(inputs)), np.asarray(client.predict(inputs)))


# Batches


def informative(dataset: Dataset, frame: pd.DataFrame) -> tuple[list[str], list[str]]:
    """Numeric and categorical features, each ordered by their association with the label."""
    labels = frame[LABEL].to_numpy()
    numeric = dataset.numeric
    with warnings.catch_warnings():
        # Constant columns (the blank border of the digits) have no F value; they sort last.
        warnings.simplefilter("ignore", (UserWarning, RuntimeWarning))
        f_values, _ = f_classif(frame[numeric].to_numpy(dtype=float), labels)
    order = np.argsort(-np.nan_to_num(np.asarray(f_values), nan=-1.0), kind="stable")
    information = {c: float(mutual_info_score(frame[c].astype(str), labels)) for c in dataset.categorical}
    categorical = sorted(dataset.categorical, key=lambda c: -information[c])
    return [numeric[i] for i in order], categorical


def batches(dataset: Dataset, client_train: pd.DataFrame, pool: pd.DataFrame, seed: int, quick: bool) -> list[Batch]:
    """The batches of every family, drawn from ``pool``."""
    rng = np.random.default_rng(seed)
    numeric, categorical = informative(dataset, client_train)
    per_family = 1 if quick else 2
    rows = min(BATCH_ROWS, len(pool))
    found: list[Batch] = []

    def add(
        family: str, description: str, frame: pd.DataFrame, corruption: str | None = None, column: str | None = None
    ) -> None:
        found.append(Batch(family, description, frame.reset_index(drop=True), corruption, column))

    def draw(weights: np.ndarray | None = None) -> pd.DataFrame:
        """Uniform: half the pool (at most BATCH_ROWS), no row twice; weighted: with replacement."""
        if weights is None:
            return pool.iloc[rng.choice(len(pool), min(rows, len(pool) // 2), replace=False)]
        return pool.iloc[rng.choice(len(pool), rows, p=weights / weights.sum())]

    for i in range(per_family):
        add("i.i.d.", f"hold-out sample {i + 1}", draw())

    for description, rows_of in _subpopulations(pool, numeric[:per_family], categorical[:per_family]):
        if len(rows_of) >= MIN_SUBPOPULATION_ROWS:
            add("subpopulation", description, rows_of.iloc[: BATCH_ROWS * 2])

    classes = sorted(pool[LABEL].unique())
    labels = pool[LABEL].to_numpy()
    for target in classes[: per_family if len(classes) > 2 else 2]:
        # Most of the batch from one class, the rest spread evenly over the others.
        share = np.where(labels == target, 0.7, 0.3 / (len(classes) - 1))
        counts = pd.Series(labels).value_counts()
        weights = share / counts.loc[labels].to_numpy()
        add("label shift", f"70% {target}", draw(weights))

    for column in numeric[:per_family]:
        # Weights by rank, so that a few extreme values cannot make up the whole batch: the
        # highest row weighs COVARIATE_WEIGHT_RATIO times the lowest.
        rank = pool[column].rank(pct=True).to_numpy()
        for sign, direction in ((1.0, "high"), (-1.0, "low")):
            add("covariate shift", f"{direction} {column}", draw(COVARIATE_WEIGHT_RATIO ** (sign * rank)))
    for column in categorical[:1]:
        common = pool[column].value_counts().index[0]
        add("covariate shift", f"more {column}={common}", draw(np.where(pool[column] == common, 5.0, 1.0)))

    for corruption in CORRUPTIONS:
        corrupted = _corrupt(corruption, draw(), numeric, categorical, rng)
        if corrupted is not None:
            add("corruption", f"{corruption} of {corrupted[0]}", corrupted[1], corruption, corrupted[0])
    return found


def _subpopulations(
    pool: pd.DataFrame, numeric: list[str], categorical: list[str]
) -> Iterator[tuple[str, pd.DataFrame]]:
    for column in numeric:
        low, high = pool[column].quantile([1 / 3, 2 / 3])
        yield f"{column} <= {low:g}", pool[pool[column] <= low]
        yield f"{column} >= {high:g}", pool[pool[column] >= high]
    for column in categorical:
        counts = pool[column].value_counts()
        for value in (counts.index[0], counts.index[len(counts) // 2]):
            yield f"{column} = {value}", pool[pool[column] == value]


def _corrupt(
    corruption: str,
    batch: pd.DataFrame,
    numeric: list[str],
    categorical: list[str],
    rng: np.random.Generator,
) -> tuple[str, pd.DataFrame] | None:
    """(the corrupted column, the corrupted copy of ``batch``), or None when the data set has no column for it."""
    frame = batch.copy()
    if corruption in NUMERIC_CORRUPTIONS:
        column = numeric[0]
        values = frame[column].astype(float)
        if corruption == "scaling":
            frame[column] = values * 1.5
        elif corruption == "offset":
            frame[column] = values + values.std()
        else:
            frame[column] = values * 1000.0
        return column, frame
    if not categorical:
        return None
    column = categorical[0]
    if corruption == "category dropped":
        # The most common category is no longer delivered: its rows arrive without a value.
        common = frame[column].value_counts().index[0]
        frame[column] = frame[column].where(frame[column] != common, None)
        return column, frame
    # Half of the rows carry a category never seen before.
    frame[column] = frame[column].where(rng.random(len(frame)) >= 0.5, NEW_CATEGORY)
    return column, frame


# Running


@dataclass
class Results:
    # One record per (data set, client model, batch, method): actual accuracy and estimate.
    estimates: list[dict[str, Any]] = field(default_factory=list)
    # One record per (data set, what was checked): share of rows flagged.
    flagged: list[dict[str, Any]] = field(default_factory=list)
    # One record per (data set, numeric corruption): share of rows whose corrupted value left the
    # reference rows' range, and the share of those rows flagged.
    beyond: list[dict[str, Any]] = field(default_factory=list)
    dropped_models: list[str] = field(default_factory=list)


def train(dataset: Dataset, client: Pipeline, reference: pd.DataFrame, optimise: bool) -> Artefacts:
    features = dataset.features
    client_frame_features = features

    def client_scores(batch: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
        inputs = batch[client_frame_features]
        return np.asarray(client.predict_proba(inputs)), np.asarray(client.predict(inputs))

    options = {
        "problem_type": "binary" if reference[LABEL].nunique() == 2 else "multiclass",
        "label_column": LABEL,
        "feature_columns": features,
        "categorical_columns": dataset.categorical or None,
        "model_drift": {"score": client_scores, "optimise": optimise},
    }
    trainer = DriftTrainer(reference, options)
    trainer.run(progress_bar=False)
    return Artefacts(
        dataset, client, score(client, reference, features), trainer.drift_detection_model, trainer.constraints
    )


def flagged_rows(constraints: DataConstraintSet | None, frame: pd.DataFrame) -> np.ndarray:
    """Per row of ``frame``, whether the constraints report it (all False without constraints)."""
    if constraints is None:
        return np.zeros(len(frame), dtype=bool)
    return np.asarray(frame.index.isin([record["row"] for record in constraints.check(frame)]))


def flagged_share(constraints: DataConstraintSet | None, frame: pd.DataFrame) -> float:
    if constraints is None:
        return float("nan")
    return float(flagged_rows(constraints, frame).mean())


def beyond_reference(constraints: DataConstraintSet | None, reference: pd.DataFrame, batch: Batch) -> dict[str, float]:
    """Of a numerically corrupted ``batch``: the share of rows whose corrupted value lies outside the
    reference rows' smallest to largest value (rows a range check can tell from clean ones at all),
    and the share of those that the constraints flag.
    """
    assert batch.column is not None
    values = batch.frame[batch.column]
    outside = ((values < reference[batch.column].min()) | (values > reference[batch.column].max())).to_numpy()
    flagged = flagged_rows(constraints, batch.frame)
    caught = float(flagged[outside].mean()) if outside.any() and constraints is not None else float("nan")
    return {"beyond": float(outside.mean()), "caught": caught}


def run(dataset_names: Sequence[str], model_names: Sequence[str], seed: int, quick: bool, optimise: bool) -> Results:
    results = Results()
    for dataset_name in dataset_names:
        dataset = DATASETS[dataset_name]()
        labels = dataset.frame[LABEL]
        client_train, rest = train_test_split(
            dataset.frame, train_size=CLIENT_SHARE, random_state=seed, stratify=labels
        )
        reference, pool = train_test_split(
            rest,
            train_size=REFERENCE_SHARE / (1 - CLIENT_SHARE),
            random_state=seed,
            stratify=rest[LABEL],
        )
        drawn = batches(dataset, client_train, pool, seed, quick)
        constraints: DataConstraintSet | None = None
        for model_name in model_names:
            _progress(f"{dataset_name} / {model_name}: training")
            client = client_model(model_name, dataset, seed).fit(client_train[dataset.features], client_train[LABEL])
            artefacts = train(dataset, client, reference, optimise)
            constraints = artefacts.constraints
            if artefacts.drift_model is None:
                results.dropped_models.append(f"{dataset_name} / {model_name}")
            estimators = {name: method(artefacts) for name, method in METHODS.items()}
            for batch in drawn:
                scored = score(client, batch.frame, dataset.features)
                actual = float(scored.correct.mean())
                for name, estimator in estimators.items():
                    results.estimates.append(
                        {
                            "data set": dataset_name,
                            "client model": model_name,
                            "family": batch.family,
                            "batch": batch.description,
                            "method": name,
                            "actual": actual,
                            "estimate": np.nan if estimator is None else estimator(scored),
                        }
                    )
        # The constraints come from the reference rows alone, so every client model's trainer learns the same.
        checks = [("reference rows", reference)] + [
            (b.corruption or "clean held-out", b.frame) for b in drawn if b.family in ("i.i.d.", "corruption")
        ]
        for what, frame in checks:
            results.flagged.append(
                {"data set": dataset_name, "checked": what, "flagged": flagged_share(constraints, frame)}
            )
        for batch in drawn:
            if batch.corruption in NUMERIC_CORRUPTIONS:
                found = beyond_reference(constraints, reference, batch)
                results.beyond.append({"data set": dataset_name, "corruption": batch.corruption, **found})
    return results


# Tables


def markdown(header: Sequence[str], rows: Sequence[Sequence[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def absolute_error(errors: pd.Series) -> str:
    return f"{errors.abs().mean():.3f} / {errors.abs().max():.3f}"


def signed_error(errors: pd.Series) -> str:
    return f"{errors.mean():+.3f}"


def error_table(
    estimates: pd.DataFrame, by: str, order: Sequence[str], cell: Callable[[pd.Series], str] = absolute_error
) -> str:
    """``cell`` of every method's errors (estimate - actual) per value of ``by``, then over everything."""
    methods = list(METHODS)
    header = [by, "batches", "actual acc.", *methods]
    rows = []
    groups = [(value, estimates[estimates[by] == value]) for value in order if (estimates[by] == value).any()]
    for value, group in [*groups, ("all", estimates)]:
        first = group[group["method"] == methods[0]]
        row = [value, str(len(first)), f"{first['actual'].mean():.3f}"]
        for method in methods:
            of_method = group[group["method"] == method]
            errors = (of_method["estimate"] - of_method["actual"]).dropna()
            row.append(cell(errors) if len(errors) else "n/a")
        rows.append(row)
    return markdown(header, rows)


def flagged_table(flagged: pd.DataFrame) -> str:
    checked = ["reference rows", "clean held-out", *CORRUPTIONS]
    header = ["data set", *checked]
    rows = []
    for dataset, group in flagged.groupby("data set", sort=False):
        shares = group.groupby("checked")["flagged"].mean()
        rows.append([str(dataset), *(f"{shares[c]:.3f}" if c in shares.index else "n/a" for c in checked)])
    return markdown(header, rows)


def beyond_table(beyond: pd.DataFrame) -> str:
    header = ["data set", *NUMERIC_CORRUPTIONS]
    rows = []
    for dataset, group in beyond.groupby("data set", sort=False):
        means = group.groupby("corruption")[["beyond", "caught"]].mean()
        shares: dict[str, list[float]] = {
            str(k): [float(x) for x in v] for k, v in zip(means.index, means.to_numpy(), strict=True)
        }
        cells = []
        for corruption in NUMERIC_CORRUPTIONS:
            outside, caught = shares[corruption]
            cells.append(f"{outside:.3f} / " + ("n/a" if np.isnan(caught) else f"{caught:.3f}"))
        rows.append([str(dataset), *cells])
    return markdown(header, rows)


def details_table(estimates: pd.DataFrame) -> str:
    """One line per batch: its actual accuracy and every method's estimate."""
    keys = ["data set", "client model", "family", "batch"]
    wide = estimates.pivot_table(index=keys, columns="method", values="estimate", sort=False, dropna=False)
    actual = estimates.groupby(keys, sort=False)["actual"].first()
    rows = [
        [*(str(k) for k in key), f"{actual[key]:.3f}", *(f"{wide.loc[key, m]:.3f}" for m in METHODS)]
        for key in actual.index
    ]
    return markdown([*keys, "actual acc.", *METHODS], rows)


def report(
    results: Results, dataset_names: Sequence[str], model_names: Sequence[str], seconds: float, details: bool
) -> str:
    estimates = pd.DataFrame(results.estimates)
    parts = [
        "### Accuracy estimates: mean / max absolute error by shift family",
        error_table(estimates, "family", FAMILIES),
        "### Accuracy estimates: mean / max absolute error by client model",
        error_table(estimates, "client model", model_names),
        "### Accuracy estimates: mean / max absolute error by data set",
        error_table(estimates, "data set", dataset_names),
        "### Accuracy estimates: mean signed error (estimate - actual) by shift family",
        error_table(estimates, "family", FAMILIES, signed_error),
        "### Constraints: share of rows flagged",
        flagged_table(pd.DataFrame(results.flagged)),
        "### Constraints: corrupted values beyond the reference rows' range / share of those rows flagged",
        beyond_table(pd.DataFrame(results.beyond)),
    ]
    if details:
        parts += ["### Accuracy estimates per batch", details_table(estimates)]
    if results.dropped_models:
        parts.append("Drift models dropped by the quality check: " + ", ".join(results.dropped_models) + ".")
    parts.append(f"Data sets: {', '.join(dataset_names)}; client models: {', '.join(model_names)}; {seconds:.0f} s.")
    return "\n\n".join(parts) + "\n"


def _progress(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--quick", action="store_true", help="one data set, one client model, one batch per family")
    parser.add_argument("--seed", type=int, default=0, help="seed of the splits, the client models and the batches")
    parser.add_argument("--optimise", action="store_true", help="train the drift model with its parameter search")
    parser.add_argument("--out", type=Path, help="also write the tables to this file")
    parser.add_argument("--details", action="store_true", help="add a table of every batch's estimates")
    parser.add_argument("--dataset", action="append", choices=list(DATASETS), help="only this data set (repeatable)")
    parser.add_argument("--model", action="append", choices=CLIENT_MODELS, help="only this client model (repeatable)")
    args = parser.parse_args(argv)
    dataset_names = args.dataset or (["breast cancer"] if args.quick else list(DATASETS))
    model_names = args.model or (CLIENT_MODELS[:1] if args.quick else CLIENT_MODELS)
    start = time.perf_counter()
    results = run(dataset_names, model_names, args.seed, args.quick, args.optimise)
    text = report(results, dataset_names, model_names, time.perf_counter() - start, args.details)
    print(text, end="")
    if args.out is not None:
        args.out.write_text(text)


if __name__ == "__main__":
    main()
