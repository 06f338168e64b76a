"""Small labelled data, a client model and batches for the tests of the ``ztu`` command and its report.

Loan applicants: two numeric features and two categorical ones; the label depends on income and plan,
so a logistic regression is right on most rows but not all, and a drift model has errors to learn.
"""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path

import joblib
import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

LABEL = "approved"
NUMERIC = ["age", "income"]
CATEGORICAL = ["plan", "region"]
FEATURES = NUMERIC + CATEGORICAL
PLANS = ["basic", "standard", "premium"]
REGIONS = ["north", "south", "east", "west"]


def applicants(rng: np.random.Generator, rows: int) -> pd.DataFrame:
    plan = rng.choice(PLANS, rows, p=[0.5, 0.35, 0.15])
    income = rng.normal(50.0, 12.0, rows).round(1) + np.where(plan == "premium", 25.0, 0.0)
    frame = pd.DataFrame(
        {
            "age": rng.integers(18, 70, rows),
            "income": income,
            "plan": plan,
            "region": rng.choice(REGIONS, rows),
        }
    )
    score = (income - 55.0) / 10.0 + np.where(plan == "basic", -0.8, 0.4) + rng.normal(0.0, 1.0, rows)
    frame[LABEL] = np.where(score > 0, "yes", "no")
    return frame


def client_model(training: pd.DataFrame) -> Pipeline:
    encode = ColumnTransformer(
        [("categories", OneHotEncoder(handle_unknown="ignore"), CATEGORICAL), ("numbers", StandardScaler(), NUMERIC)]
    )
    model = Pipeline([("encode", encode), ("classify", LogisticRegression(max_iter=1000))])
    return model.fit(training[FEATURES], training[LABEL])


# Changes a batch may go through upstream, by name: each drifts the batch.
def _scaled_income(batch: pd.DataFrame) -> pd.DataFrame:
    return batch.assign(income=batch["income"] * 1.5)


def _income_in_cents(batch: pd.DataFrame) -> pd.DataFrame:
    return batch.assign(income=batch["income"] * 100.0)


def _only_basic_plan(batch: pd.DataFrame) -> pd.DataFrame:
    return batch.assign(plan="basic")


def _new_region(batch: pd.DataFrame) -> pd.DataFrame:
    return batch.assign(region=np.where(np.arange(len(batch)) % 2 == 0, "overseas", batch["region"]))


def _region_dropped(batch: pd.DataFrame) -> pd.DataFrame:
    return batch.assign(region=batch["region"].where(batch["region"] != "north", None))


DRIFTS: dict[str, Callable[[pd.DataFrame], pd.DataFrame]] = {
    "income scaled by 1.5": _scaled_income,
    "income in cents": _income_in_cents,
    "only the basic plan": _only_basic_plan,
    "half the rows in a new region": _new_region,
    "region north arrives empty": _region_dropped,
}


def write_files(folder: Path, seed: int = 0) -> dict[str, Path]:
    """The client model (joblib), reference rows and a clean batch (CSV) in ``folder``."""
    rng = np.random.default_rng(seed)
    model = client_model(applicants(rng, 600))
    paths = {"model": folder / "model.joblib", "reference": folder / "reference.csv", "batch": folder / "batch.csv"}
    joblib.dump(model, paths["model"])
    applicants(rng, 800).to_csv(paths["reference"], index=False)
    applicants(rng, 400).to_csv(paths["batch"], index=False)
    return paths
