"""Generated customer data for the drift walk-through.

Each row is a subscription customer: three numeric features (``age``,
``income``, ``tenure``), three categorical ones (``region``, ``plan``,
``contract``) and the binary label ``churned``. The data has structure for
the constraint learner to find: premium customers are never on a monthly
contract and earn more than the others. The label has a pattern a linear
model cannot represent: older customers on the basic plan churn more the
longer they stay, while everybody else churns less. That region is where the
user's model goes wrong, and where the drifted batch moves.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

LABEL = "churned"
NUMERIC = ["age", "income", "tenure"]
CATEGORICAL = ["region", "plan", "contract"]
FEATURES = NUMERIC + CATEGORICAL

REGIONS = ["north", "south", "east", "west"]
PLANS = ["basic", "standard", "premium"]
INCOME_BY_PLAN = {"basic": (38_000.0, 8_000.0), "standard": (60_000.0, 10_000.0), "premium": (95_000.0, 12_000.0)}


def customers(rng: np.random.Generator, rows: int, age_shift: int = 0, basic_share: float = 0.5) -> pd.DataFrame:
    """``rows`` customers with their labels; ``age_shift`` adds years to every
    age and ``basic_share`` sets the share of basic-plan customers."""
    rest = (1.0 - basic_share) / 0.5
    plan = rng.choice(PLANS, rows, p=[basic_share, 0.35 * rest, 0.15 * rest])
    premium = plan == "premium"
    contract = np.where(
        premium,
        rng.choice(["annual", "biennial"], rows),
        rng.choice(["monthly", "annual", "biennial"], rows, p=[0.6, 0.3, 0.1]),
    )
    mean = np.array([INCOME_BY_PLAN[p][0] for p in plan])
    spread = np.array([INCOME_BY_PLAN[p][1] for p in plan])
    frame = pd.DataFrame(
        {
            "age": rng.integers(18, 71, rows) + age_shift,
            "income": np.round(rng.normal(mean, spread), 2),
            "tenure": np.round(rng.exponential(4.0, rows), 1),
            "region": rng.choice(REGIONS, rows, p=[0.3, 0.3, 0.2, 0.2]),
            "plan": plan,
            "contract": contract,
        }
    )
    return label(rng, frame)


def label(rng: np.random.Generator, frame: pd.DataFrame) -> pd.DataFrame:
    """``frame`` with the column ``churned`` drawn from the churn pattern."""
    age, tenure = frame["age"].to_numpy(), frame["tenure"].to_numpy()
    logit = (
        -1.0
        + 0.04 * (age - 40)
        - 0.25 * tenure
        + np.where(frame["contract"] == "monthly", 1.2, -0.4)
        + 0.8 * (frame["income"] < 35_000)
    )
    blind_spot = (age >= 55) & (frame["plan"] == "basic").to_numpy()
    logit = np.where(blind_spot, -2.0 + 0.6 * tenure, logit)
    frame[LABEL] = (rng.random(len(frame)) < 1.0 / (1.0 + np.exp(-logit))).astype(int)
    return frame


def drifted(rng: np.random.Generator, rows: int) -> pd.DataFrame:
    """A batch that has moved away from the training data:

    - customers are ten years older (some past the oldest age in training) and
      mostly on the basic plan, the region where the user's model is weak;
    - a new region, "central", appears;
    - some premium customers are on monthly contracts, a combination never
      seen in training;
    - some premium customers earn what basic-plan customers earn.
    """
    batch = customers(rng, rows, age_shift=10, basic_share=0.75)
    batch.loc[rng.random(rows) < 0.08, "region"] = "central"
    premium = batch.index[batch["plan"] == "premium"]
    batch.loc[premium[: len(premium) // 2], "contract"] = "monthly"
    batch.loc[premium[len(premium) // 2 :][:10], "income"] = 21_500.0
    return label(rng, batch)
