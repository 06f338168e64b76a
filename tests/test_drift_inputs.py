"""Training data through DriftTrainer.run: data that cannot be learned from is refused before any
scoring or learning, with the column and the problem named; data that can is learned from.
"""

from __future__ import annotations

import json

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.manager import DataConstraintMgr

INT64 = np.iinfo(np.int64)


@pytest.mark.parametrize(
    ("values", "ranges", "outside"),
    [
        # Integers so close to the end of int64 that all of them round to one float.
        pytest.param(INT64.max - np.arange(200), [[INT64.max - 199, INT64.max]], [INT64.max - 200], id="int64-max"),
        pytest.param(INT64.min + np.arange(200), [[INT64.min, INT64.min + 199]], [INT64.min + 200], id="int64-min"),
        pytest.param(
            np.uint64(2**64 - 1) - np.arange(200, dtype=np.uint64),
            [[2**64 - 200, 2**64 - 1]],
            [2**64 - 201],
            id="uint64-max",
        ),
        # A span wider than int64 itself.
        pytest.param(
            np.concatenate([INT64.min + np.arange(100), INT64.max - np.arange(100)]),
            [[INT64.min, INT64.min + 99], [INT64.max - 99, INT64.max]],
            [INT64.min + 100, INT64.max - 100, 0],
            id="int64-both-ends",
        ),
    ],
)
def test_integers_near_the_ends_of_their_type_are_binned_and_checked_exactly(
    values: np.ndarray, ranges: list[list[int]], outside: list[int]
) -> None:
    training = pd.DataFrame({"count": values})
    learned = DataConstraintMgr().learn_constraints(training, ["count"], None, False)
    stored = json.loads(json.dumps(learned.to_json()))["constraints"]
    assert [[r["min"], r["max"]] for r in stored[0]["content"]["ranges"]] == ranges
    assert learned.check(training) == []
    payload = pd.DataFrame({"count": np.array(outside, dtype=values.dtype)})
    assert [row["row"] for row in learned.check(payload)] == list(range(len(outside)))
