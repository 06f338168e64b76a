"""The example job: learned value ranges, a drift walk-through, token authentication, then indirect bias.

1. Value ranges: how a numeric feature's training values become a few merged
   ``Range`` objects that new values are checked against (``examples.ranges``).
2. Drift walk-through on generated customer data (``examples.customers``):
   train the user's churn model on half the labelled rows, hand it to a
   ``DriftTrainer`` together with the other half (rows the model never saw),
   run the trainer and write its archive, read the archive back, then check a
   drifted batch against the learned data constraints and let the drift
   detection model estimate the user's model accuracy on it, as a record with
   its interval, the share of rows outside the reference data and whether it
   can be trusted.
3. Token authentication: bearer tokens of the cloud and of the on-premises
   platform, valid, expired, forged and service tokens, checked against a
   local key server synchronously and awaited (``examples.authentication``).
4. Indirect bias on generated job applicants in a local Spark session
   (``examples.fairness``): find the attributes that stand in for the
   protected attribute ``sex``, then how their values split its majority and
   minority groups.
5. The drift report of the drifted customer batch, as ``ztu drift check
   --report`` writes it: an HTML file beside the archive, whose path is printed.

Run from the repository root::

    python -m examples.main
"""

from __future__ import annotations

import tempfile
from collections import Counter
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from examples import authentication, customers, fairness, ranges
from examples.customers import CATEGORICAL, FEATURES, LABEL, NUMERIC
from examples.drift_report import print_violations, read_archive
from service.core.entity.drift_detection_model import DriftDetectionModel
from service.core.entity.feature_drift import ReferenceSummaries
from zemko_trelm_utils.cli.drift import StoredArchive, check
from zemko_trelm_utils.cli.report import drift_report
from zemko_trelm_utils.drift.tamsel import DriftTrainer

SEED = 11
TRAINING_ROWS = 4_000
BATCH_ROWS = 1_000
ARCHIVE_NAME = "customer_churn_drift.tar.gz"


def train_user_model(training: pd.DataFrame) -> Pipeline:
    """The user's model: one-hot categories, scaled numbers, logistic regression."""
    encode = ColumnTransformer(
        [("categories", OneHotEncoder(handle_unknown="ignore"), CATEGORICAL), ("numbers", StandardScaler(), NUMERIC)]
    )
    model = Pipeline([("encode", encode), ("classify", LogisticRegression(max_iter=1000))])
    return model.fit(training[FEATURES], training[LABEL])


def heading(text: str) -> None:
    print(f"\n== {text}")


def main() -> None:
    print("== Learned value ranges")
    ranges.main()

    heading("Drift walk-through: the user's model")
    rng = np.random.default_rng(SEED)
    labelled = customers.customers(rng, TRAINING_ROWS)
    # The drift trainer learns where the user's model errs, so it needs labelled rows that
    # model never saw in its own training: half the rows train the model, half the trainer.
    half = len(labelled) // 2
    model_rows, training = labelled.iloc[:half], labelled.iloc[half:].reset_index(drop=True)
    model = train_user_model(model_rows)
    accuracy = (model.predict(training[FEATURES]) == training[LABEL]).mean()
    print(
        f"  {len(labelled)} labelled rows, features {FEATURES}, label {LABEL!r} "
        f"(churn rate {labelled[LABEL].mean():.1%})"
    )
    print(f"  logistic regression trained on {len(model_rows)} of them")
    print(f"  the other {len(training)} go to the drift trainer; the model's accuracy on them is {accuracy:.3f}")

    # The drift detection model scores the training data through this function:
    # a frame of the feature columns in, (class probabilities, predictions) out.
    def score(frame: pd.DataFrame) -> tuple[Any, Any]:
        return model.predict_proba(frame), model.predict(frame)

    heading("Training the drift model and learning the constraints")
    options = {
        "problem_type": "binary",
        "label_column": LABEL,
        "feature_columns": FEATURES,
        "categorical_columns": CATEGORICAL,
        "model_drift": {
            "score": score,
            # the defaults, spelt out: a parameter search, scoring 5000 rows at a
            # time, and the model dropped when its estimate misses by over 0.3
            "optimise": True,
            "batch_size": 5000,
            "check_for_ddm_quality": True,
            "ddm_quality_check_threshold": 0.3,
        },
        "data_drift": {
            # tenure says little per region, plan or contract: no column pairs for it
            "user_overrides": [{"features": ["tenure"], "learn_two_column_constraints": False}],
        },
    }
    trainer = DriftTrainer(training, options)
    archive = trainer.run(progress_bar=False)
    # run() returns None only when drift is disabled or the archive went to a file instead.
    if archive is None or trainer.constraints is None:
        raise SystemExit("The trainer gave no archive or no constraints: drift detection is off for these options.")
    path = Path(tempfile.mkdtemp(prefix="drift-walkthrough-")) / ARCHIVE_NAME
    path.write_bytes(archive)
    kept = trainer.drift_detection_model is not None
    print(
        f"  drift model {'kept' if kept else 'dropped'} by the quality check, "
        f"{len(trainer.constraints)} constraints learned"
    )
    print(f"  archive of {len(archive):,} bytes written to {path}")

    heading("Reading the archive back")
    stored = read_archive(path)
    for name, size in stored.members:
        print(f"  {name:<30} {size:>9,} bytes")
    print(f"  properties: {stored.properties}")
    ddm, constraints = stored.model, stored.constraints
    # The quality check can drop the drift model, and then the archive holds none.
    if not isinstance(ddm, DriftDetectionModel) or ddm.base_predicted_accuracy is None or constraints is None:
        raise SystemExit("The archive holds no drift detection model or no constraints: nothing more to show.")
    print(f"  {len(constraints)} constraints:")
    for name, count in Counter(constraint.name.value for constraint in constraints).items():
        print(f"    {count:>2} {name}")

    heading("Checking new data")
    fresh = customers.customers(rng, BATCH_ROWS)
    drifted = customers.drifted(rng, BATCH_ROWS)
    print("  fresh batch, drawn like the training data:")
    print_violations(constraints.check(fresh[FEATURES]), BATCH_ROWS)
    print("  drifted batch: ages +10 years, 75% on the basic plan, a new region, unusual combinations:")
    print_violations(constraints.check(drifted[FEATURES]), BATCH_ROWS)

    heading("Accuracy of the user's model: estimated by the drift model, and actual")
    print(f"  {'data':<16} {'estimated':>9} {'95% interval':>15} {'outside':>8}  {'actual':>6}  trust")
    print(f"  {'reference':<16} {ddm.base_predicted_accuracy:>9.3f} {'':>15} {'':>8}  {ddm.base_client_accuracy:>6.3f}")
    for title, batch in (("fresh batch", fresh), ("drifted batch", drifted)):
        probabilities, predictions = score(batch[FEATURES])
        # The record: the estimate, its interval, the share of rows outside what the reference
        # rows covered, and whether the estimate can be trusted (with the reason when not).
        record = ddm.estimate_accuracy(batch[FEATURES], probabilities)
        actual = (predictions == batch[LABEL].to_numpy()).mean()
        interval = f"[{record.lower:.3f}, {record.upper:.3f}]"
        trust = "reliable" if record.reliable else f"unreliable: {record.reason}"
        outside = f"{record.outside_share:.1%}"
        print(f"  {title:<16} {record.estimate:>9.3f} {interval:>15} {outside:>8}  {actual:>6.3f}  {trust}")

    heading("Token authentication walk-through")
    authentication.main()

    heading("Indirect bias walk-through: attributes that stand in for sex")
    fairness.main()

    heading("Drift report of the drifted batch")
    # What ztu drift check writes: the trainer's archive with the reference summaries beside it.
    summaries = ReferenceSummaries.learn(
        training,
        FEATURES,
        CATEGORICAL,
        label_column=LABEL,
        predictions=model.predict(training[FEATURES]),
        client_accuracy=float(accuracy),
    )
    checked = StoredArchive(path, ddm, constraints, summaries, {})
    result = check(checked, Path("drifted customers"), drifted, model, label=LABEL)
    page = path.with_name("drifted-batch-report.html")
    page.write_text(drift_report(result), encoding="utf-8")
    print(f"  verdict {result.verdict}: {sum(d.drifted for d in result.drifts or [])} columns drifted")
    print(f"  report written to {page}")


if __name__ == "__main__":
    main()
