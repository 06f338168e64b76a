"""The files of the ``ztu`` walk-through, made from the German credit data (``examples/data/german-credit``).

    python -m examples.german_credit FOLDER

writes into FOLDER:

- ``model.joblib``: the client model, a logistic regression on one-hot categories and scaled numbers,
  fitted on 40% of the 1,000 applicants;
- ``reference.csv``: 30%, labelled rows the model never saw, for ``ztu drift train``;
- ``batch.csv``: the other 30%, labelled, a batch drawn like the reference rows;
- ``drifted.csv``: the same batch after upstream changes: durations arrive in weeks rather than
  months, and a broken join gives every applicant the ``status_sex`` code of single men (A93);
- ``applicants.csv``: all 1,000 applicants with their ``age_group`` ("under 25" or "25 or older") and
  ``sex`` (which the UCI data codes, with the marital status, in ``status_sex``), for ``ztu fairness``.

The label column is ``credit_risk`` ("good" or "bad"); categories keep their UCI codes (A11, ...).
"""

from __future__ import annotations

import gzip
import sys
from pathlib import Path
from typing import Final

import joblib
import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

DATA: Final = Path(__file__).resolve().parent / "data" / "german-credit" / "german.data.gz"
LABEL: Final = "credit_risk"
COLUMNS: Final = [
    "status",
    "duration",
    "credit_history",
    "purpose",
    "credit_amount",
    "savings",
    "present_employment",
    "installment_rate",
    "status_sex",
    "other_debtors",
    "present_residence_since",
    "property",
    "age",
    "installment_plans",
    "housing",
    "number_of_existing_credits",
    "job",
    "number_of_people_liable_for",
    "telephone",
    "foreign_worker",
]
# A92 female: divorced/separated/married; A95 female: single; the others male.
SEX: Final = {"A91": "male", "A92": "female", "A93": "male", "A94": "male", "A95": "female"}
SINGLE_MALE: Final = "A93"
SEED: Final = 3
YOUNG: Final = 25


def load() -> pd.DataFrame:
    """The 1,000 applicants, their attributes named and the label as "good" or "bad"."""
    with gzip.open(DATA, "rt") as text:
        frame = pd.read_csv(text, sep=" ", header=None, names=[*COLUMNS, LABEL])
    frame[LABEL] = frame[LABEL].map({1: "good", 2: "bad"})
    return frame


def client_model(training: pd.DataFrame) -> Pipeline:
    features = [c for c in training.columns if c != LABEL]
    categorical = [c for c in features if not pd.api.types.is_numeric_dtype(training[c])]
    numeric = [c for c in features if c not in categorical]
    encode = ColumnTransformer(
        [("categories", OneHotEncoder(handle_unknown="ignore"), categorical), ("numbers", StandardScaler(), numeric)]
    )
    model = Pipeline([("encode", encode), ("classify", LogisticRegression(max_iter=2000))])
    return model.fit(training[features], training[LABEL])


def drifted(batch: pd.DataFrame) -> pd.DataFrame:
    """``batch`` after the upstream changes: durations in weeks, every applicant's ``status_sex`` A93."""
    changed = batch.copy()
    changed["duration"] = (changed["duration"] * 52 / 12).round().astype(int)
    changed["status_sex"] = SINGLE_MALE
    return changed


def write(folder: Path) -> list[Path]:
    """Write the walk-through's files into ``folder`` (made when missing); their paths."""
    folder.mkdir(parents=True, exist_ok=True)
    frame = load()
    model_rows, rest = train_test_split(frame, train_size=0.4, random_state=SEED, stratify=frame[LABEL])
    reference, batch = train_test_split(rest, train_size=0.5, random_state=SEED, stratify=rest[LABEL])
    applicants = frame.assign(
        age_group=np.where(frame["age"] < YOUNG, f"under {YOUNG}", f"{YOUNG} or older"),
        sex=frame["status_sex"].map(SEX),
    )
    paths = {
        "model.joblib": None,
        "reference.csv": reference,
        "batch.csv": batch,
        "drifted.csv": drifted(batch),
        "applicants.csv": applicants,
    }
    joblib.dump(client_model(model_rows), folder / "model.joblib")
    for name, table in paths.items():
        if table is not None:
            table.to_csv(folder / name, index=False)
    return [folder / name for name in paths]


def main() -> None:
    if len(sys.argv) != 2:
        raise SystemExit("usage: python -m examples.german_credit FOLDER")
    for path in write(Path(sys.argv[1])):
        print(path)


if __name__ == "__main__":
    main()
