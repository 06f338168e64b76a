"""One real call into each native module, run by an interpreter that has only the installed wheel.

Prints each module's file, so the caller can check that the wheel's copy was the one loaded.
"""

from __future__ import annotations

import asyncio
import os
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

from service.core.constraints import maviel
from service.core.constraints.constants import ConstraintKind, ConstraintName
from zemko_trelm_utils.common.security import authenticator
from zemko_trelm_utils.drift import tamsel
from zemko_trelm_utils.drift.batch.constraints import pindor
from zemko_trelm_utils.fairness.batch.utils.indirect_bias import velquor
from zemko_trelm_utils.joblib.utils import environment


def ranges() -> None:
    merged = pindor.merge_ranges([pindor.Range([1, 3], 2), pindor.Range([2, 5], 4)])
    assert [(r.min, r.max, r.count) for r in merged] == [(1, 5, 6)], [r.to_json() for r in merged]
    assert pindor.Range([1, 3], 2).has(2.5)


def violation_message() -> None:
    constraint = maviel.DataConstraint(ConstraintName.CATEGORICAL_DISTRIBUTION_CONSTRAINT, ConstraintKind.SINGLE_COLUMN)
    info = constraint.get_violation_info("QRBDD9006E", ["city"])
    assert info[constraint.id]["message"] == "The city feature value is unexpected.", info


def drift_trainer() -> None:
    frame = pd.DataFrame({"age": [20, 30, 40, 50] * 5, "city": ["a", "b"] * 10, "label": ["y", "n"] * 10})
    options = {
        "problem_type": "binary",
        "label_column": "label",
        "feature_columns": ["age", "city"],
        "categorical_columns": ["city"],
    }
    trainer = tamsel.DriftTrainer(frame, options)
    trainer.learn_constraints(progress_bar=False)
    assert len(trainer.constraints) > 0


def correlation() -> None:
    coefficients = velquor.CorrelationUtils.get_aggregate_coefficients(np.array([[1.0, -3.0], [1.0, 1.0]]))
    assert coefficients == [2.0, 4.0], coefficients


def service_token() -> None:
    token = "qaro-wheel-smoke"
    with tempfile.TemporaryDirectory() as folder:
        credentials = Path(folder) / "service-credentials"
        credentials.write_text(token)
        authenticator.QARO_SERVICE_CREDENTIALS_PATH = str(credentials)
        os.environ[environment.DEPLOYMENT_VARIABLE] = environment.ZPX
        claims = authenticator.Authenticator(f"Bearer {token}").authenticate()
        awaited = asyncio.run(authenticator.Authenticator(f"Bearer {token}").authenticate_async())
    assert claims == awaited, (claims, awaited)


def main() -> None:
    for call in (ranges, violation_message, drift_trainer, correlation, service_token):
        call()
    for module in (maviel, pindor, tamsel, velquor, authenticator):
        print(module.__file__)


if __name__ == "__main__":
    main()
