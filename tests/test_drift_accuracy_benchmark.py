"""The accuracy-estimation benchmark: its quick run gives tables of the expected shape, the label-free
baselines compute what they claim, and a missing data folder is reported by path.

The figures themselves are not checked: they are what the benchmark measures.
"""

from __future__ import annotations

import importlib.util
import re
import sys
from pathlib import Path
from types import ModuleType, SimpleNamespace
from typing import Any

import numpy as np
import pandas as pd
import pytest

BENCHMARK = Path(__file__).resolve().parent.parent / "benchmarks" / "drift_accuracy.py"
ERROR_CELL = re.compile(r"\d\.\d{3} / \d\.\d{3}|n/a")
SIGNED_CELL = re.compile(r"[+-]\d\.\d{3}|n/a")
SHARE_CELL = re.compile(r"[01]\.\d{3}|n/a")


def load() -> ModuleType:
    spec = importlib.util.spec_from_file_location("drift_accuracy", BENCHMARK)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up by name
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def bench() -> ModuleType:
    return load()


def tables(text: str) -> dict[str, list[list[str]]]:
    """Each "### " heading's Markdown table as rows of cells, the header first (separator left out)."""
    found: dict[str, list[list[str]]] = {}
    heading = ""
    for line in text.splitlines():
        if line.startswith("### "):
            heading = line[4:]
            found[heading] = []
        elif line.startswith("|") and not line.startswith("|---"):
            found[heading].append([cell.strip() for cell in line.strip("|").split("|")])
    return found


def test_quick_run_gives_tables_of_the_expected_shape(
    bench: ModuleType, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    out = tmp_path / "table.md"
    bench.main(["--quick", "--seed", "3", "--out", str(out)])
    printed = capsys.readouterr().out
    assert out.read_text() == printed
    found = tables(printed)
    methods = list(bench.METHODS)
    by_family, by_model, by_dataset, bias, flagged, beyond = found.values()
    expected_rows = {
        "family": [*bench.FAMILIES, "all"],
        "client model": ["logistic regression", "all"],
        "data set": ["breast cancer", "all"],
    }
    for table, cell in ((by_family, ERROR_CELL), (by_model, ERROR_CELL), (by_dataset, ERROR_CELL), (bias, SIGNED_CELL)):
        header, *rows = table
        assert header == [header[0], "batches", "actual acc.", *methods]
        assert [row[0] for row in rows] == expected_rows[header[0]]
        for row in rows:
            assert len(row) == len(header), row
            assert int(row[1]) > 0
            assert all(cell.fullmatch(text) for text in row[3:]), row
    header, *rows = flagged
    assert header == ["data set", "reference rows", "clean held-out", *bench.CORRUPTIONS]
    assert [row[0] for row in rows] == ["breast cancer"]
    assert all(SHARE_CELL.fullmatch(cell) for cell in rows[0][1:]), rows
    # The data set has no categorical column to drop a category from or add one to.
    assert rows[0][-2:] == ["n/a", "n/a"]
    header, *rows = beyond
    assert header == ["data set", *bench.NUMERIC_CORRUPTIONS]
    assert [row[0] for row in rows] == ["breast cancer"]
    assert all(re.fullmatch(r"[01]\.\d{3} / ([01]\.\d{3}|n/a)", cell) for cell in rows[0][1:]), rows


def artefacts(confidence: list[float], correct: list[bool]) -> Any:
    """Just enough of the trained artefacts for the baselines: reference rows of a binary client."""
    top = np.array(confidence)
    labels = np.array(["a"] * len(top))
    predictions = np.where(correct, "a", "b")
    frame = pd.DataFrame({"__label": labels})
    reference = SimpleNamespace(
        frame=frame,
        probabilities=np.column_stack([top, 1 - top]),
        predictions=predictions,
        correct=np.array(correct),
        confidence=top,
    )
    return SimpleNamespace(reference=reference, drift_model=None)


def batch(confidence: list[float]) -> Any:
    return SimpleNamespace(confidence=np.array(confidence))


REFERENCE = ([0.5, 0.6, 0.7, 0.8, 0.9], [False, True, False, True, True])


@pytest.mark.parametrize(
    ("method", "batch_confidence", "expected"),
    [
        # Reference accuracy 3/5, whatever the batch.
        ("constant", [0.99, 0.99], 0.6),
        # The share of reference rows at or above 0.7 is 3/5, the accuracy: two of four batch rows reach it.
        ("thresholded conf.", [0.55, 0.65, 0.7, 0.95], 0.5),
        # Isotonic fit: 0.5 -> 0, 0.6 and 0.7 pooled -> 1/2, 0.8 and 0.9 -> 1; beyond the ends clipped.
        ("calibrated conf.", [0.4, 0.65, 0.95], 0.5),
    ],
)
def test_baselines(bench: ModuleType, method: str, batch_confidence: list[float], expected: float) -> None:
    estimator = bench.METHODS[method](artefacts(*REFERENCE))
    assert estimator(batch(batch_confidence)) == pytest.approx(expected)


def test_drift_model_methods_need_a_model(bench: ModuleType) -> None:
    """A drift model dropped by its quality check leaves its methods without an estimator."""
    for name, method in bench.METHODS.items():
        if name.startswith("drift model"):
            assert method(artefacts(*REFERENCE)) is None


def test_an_estimate_record_on_the_drift_model_becomes_a_method(monkeypatch: pytest.MonkeyPatch) -> None:
    """Where the drift model offers ``estimate_accuracy``, its ``.estimate`` is measured too."""
    from service.core.entity.drift_detection_model import DriftDetectionModel

    monkeypatch.setattr(DriftDetectionModel, "estimate_accuracy", lambda *args: None, raising=False)
    monkeypatch.delitem(sys.modules, "drift_accuracy", raising=False)
    bench = load()
    calls = []

    def estimate_accuracy(frame: pd.DataFrame, probabilities: np.ndarray) -> SimpleNamespace:
        calls.append((list(frame.columns), probabilities.shape))
        return SimpleNamespace(estimate=0.25)

    trained = artefacts(*REFERENCE)
    trained.dataset = SimpleNamespace(features=["x"])
    trained.drift_model = SimpleNamespace(estimate_accuracy=estimate_accuracy)
    scored = SimpleNamespace(
        frame=pd.DataFrame({"x": [1.0, 2.0], "__label": ["a", "b"]}), probabilities=np.ones((2, 2))
    )
    estimator = bench.METHODS["drift model (record)"](trained)
    assert estimator(scored) == 0.25
    assert calls == [(["x"], (2, 2))]


def test_missing_german_credit_data_names_the_path(
    bench: ModuleType, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    missing = tmp_path / "german-credit" / "german.data.gz"
    monkeypatch.setattr(bench, "GERMAN_CREDIT", missing)
    with pytest.raises(SystemExit, match=re.escape(str(missing))):
        bench.german_credit()
