"""The ``ztu`` command: training and checking from files, exit statuses, errors in one line, the JSON
result, archives of the trainer alone, and the fairness command on Spark.
"""

from __future__ import annotations

import io
import json
import pickle
import subprocess
import sys
import tarfile
from pathlib import Path
from typing import Any

import joblib
import numpy as np
import pandas as pd
import pytest

import cli_data
from cli_data import DRIFTS, FEATURES, LABEL
from service.core.entity.drift_archive import (
    CONSTRAINTS_MEMBER,
    MODEL_MEMBER,
    PROPERTIES_MEMBER,
    SUMMARIES_MEMBER,
    add_members,
)
from zemko_trelm_utils.cli.app import parser, run
from zemko_trelm_utils.drift.tamsel import DriftTrainer


def ztu(*argv: Any) -> int:
    return run([str(a) for a in argv])


@pytest.fixture(scope="module")
def files(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """The model, reference rows and clean batch, and the archive trained on them."""
    folder = tmp_path_factory.mktemp("ztu")
    paths = cli_data.write_files(folder)
    paths["archive"] = folder / "drift.tar.gz"
    status = ztu(
        "drift", "train", "--reference", paths["reference"], "--label", LABEL,
        "--model", paths["model"], "--out", paths["archive"], "--no-optimise", "--quiet",
    )  # fmt: skip
    assert status == 0
    return paths


def check(files: dict[str, Path], data: Path, *extra: Any) -> int:
    return ztu("drift", "check", "--archive", files["archive"], "--data", data, "--model", files["model"], *extra)


def test_train_says_what_it_inferred_and_learned(files: dict[str, Path], tmp_path: Path, capsys: Any) -> None:
    out = tmp_path / "again.tar.gz"
    status = ztu(
        "drift", "train", "--reference", files["reference"], "--label", LABEL, "--model", files["model"],
        "--out", out, "--no-optimise", "--quiet",
    )  # fmt: skip
    printed = capsys.readouterr().out
    assert status == 0
    assert "features inferred (the columns the model was fitted on): age, income, plan, region" in printed
    assert "categorical inferred (the features whose values are not numbers): plan, region" in printed
    assert "drift model: kept" in printed
    with tarfile.open(out) as archive:
        names = archive.getnames()
    # The trainer's three members first, as it wrote them, then ours.
    assert names == [MODEL_MEMBER, PROPERTIES_MEMBER, CONSTRAINTS_MEMBER, SUMMARIES_MEMBER]


def test_clean_batch_exits_0(files: dict[str, Path], capsys: Any) -> None:
    assert check(files, files["batch"], "--label", LABEL) == 0
    printed = capsys.readouterr().out
    assert printed.startswith("verdict: NO DRIFT\n")
    for line in (
        "reference accuracy:",
        "estimated accuracy:",
        "actual accuracy:",
        "flagged rows:",
        "per-column drift:",
    ):
        assert line in printed


@pytest.mark.parametrize("change", DRIFTS, ids=list(DRIFTS))
def test_drifted_batch_exits_1(files: dict[str, Path], tmp_path: Path, change: str, capsys: Any) -> None:
    drifted = tmp_path / "drifted.csv"
    DRIFTS[change](pd.read_csv(files["batch"])).to_csv(drifted, index=False)
    result = tmp_path / "result.json"
    assert check(files, drifted, "--json", result) == 1
    assert capsys.readouterr().out.startswith("verdict: DRIFT\n  ")
    stored = json.loads(result.read_text())
    assert (stored["verdict"], stored["exit_status"]) == ("drift", 1)
    assert any(rule["triggered"] for rule in stored["rules"])


def test_json_result_holds_the_verdict_and_its_grounds(files: dict[str, Path], tmp_path: Path) -> None:
    result = tmp_path / "result.json"
    assert check(files, files["batch"], "--label", LABEL, "--json", result) == 0
    stored = json.loads(result.read_text())
    assert stored["verdict"] == "no drift"
    assert [rule["rule"] for rule in stored["rules"]] == [
        "estimated accuracy drop",
        "actual accuracy drop",
        "flagged rows",
        "column drift",
    ]
    assert [c["column"] for c in stored["columns"]] == [*FEATURES, "prediction", LABEL]
    assert 0.5 < stored["accuracy"]["estimated"]["estimate"] <= 1.0
    assert stored["accuracy"]["reference"] == pytest.approx(stored["accuracy"]["actual"], abs=0.1)
    assert len(stored["mispredicted"]) == 10


LENIENT = ["--feature-psi", "100", "--max-flagged-share", "1", "--max-accuracy-drop", "1"]


@pytest.mark.parametrize(
    ("options", "status"),
    [
        ([], 1),
        # No rule can fire: the income in cents passes.
        (LENIENT, 0),
        # Each rule alone catches it.
        (["--feature-psi", "100", "--max-accuracy-drop", "1"], 1),
        (["--max-flagged-share", "1", "--max-accuracy-drop", "1"], 1),
    ],
)
def test_thresholds_are_options(files: dict[str, Path], tmp_path: Path, options: list[str], status: int) -> None:
    cents = tmp_path / "cents.csv"
    DRIFTS["income in cents"](pd.read_csv(files["batch"])).to_csv(cents, index=False)
    assert check(files, cents, *options) == status


def test_parquet_batches_are_read(files: dict[str, Path], tmp_path: Path) -> None:
    batch = tmp_path / "batch.parquet"
    pd.read_csv(files["batch"]).to_parquet(batch)
    assert check(files, batch) == 0


def test_archive_of_the_trainer_alone_checks_without_column_drift(
    files: dict[str, Path], tmp_path: Path, capsys: Any
) -> None:
    reference = pd.read_csv(files["reference"])
    model = joblib.load(files["model"])

    def score(frame: pd.DataFrame) -> tuple[Any, Any]:
        return model.predict_proba(frame), model.predict(frame)

    options = {
        "problem_type": "binary",
        "label_column": LABEL,
        "feature_columns": FEATURES,
        "categorical_columns": cli_data.CATEGORICAL,
        "model_drift": {"score": score, "optimise": False},
    }
    archive = DriftTrainer(reference, options).run(progress_bar=False)
    assert archive is not None
    older = tmp_path / "trainer.tar.gz"
    older.write_bytes(archive)
    result = tmp_path / "result.json"
    status = ztu(
        "drift", "check", "--archive", older, "--data", files["batch"], "--model", files["model"], "--json", result
    )
    assert status == 0
    assert "per-column drift: unavailable (the archive holds no reference summaries" in capsys.readouterr().out
    stored = json.loads(result.read_text())
    assert stored["columns"] is None
    assert [rule["rule"] for rule in stored["rules"]] == ["estimated accuracy drop", "flagged rows"]


def test_added_members_leave_the_trainers_unchanged() -> None:
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, content in ((PROPERTIES_MEMBER, b"{}"), (CONSTRAINTS_MEMBER, b'{"constraints": []}')):
            info = tarfile.TarInfo(name)
            info.size = len(content)
            archive.addfile(info, io.BytesIO(content))
    extended = add_members(buffer.getvalue(), [(SUMMARIES_MEMBER, b"[1]")])
    with tarfile.open(fileobj=io.BytesIO(extended)) as archive:
        read = [(m.name, m.mode, m.mtime, archive.extractfile(m).read()) for m in archive.getmembers()]  # type: ignore[union-attr]
    assert read == [
        (PROPERTIES_MEMBER, 0o644, 0, b"{}"),
        (CONSTRAINTS_MEMBER, 0o644, 0, b'{"constraints": []}'),
        (SUMMARIES_MEMBER, 0o644, 0, b"[1]"),
    ]
    with pytest.raises(ValueError, match=r"already holds a member 'ddm_properties\.json'"):
        add_members(extended, [(PROPERTIES_MEMBER, b"{}")])


class NoProbabilities:
    def predict(self, frame: pd.DataFrame) -> np.ndarray:
        return np.zeros(len(frame))


def _bad_inputs(files: dict[str, Path], folder: Path) -> dict[str, tuple[list[Any], str]]:
    """Per case, the command line and what its one line of error says."""
    not_archive = folder / "not-an-archive.tar.gz"
    not_archive.write_text("hello")
    no_proba = folder / "no-proba.pkl"
    no_proba.write_bytes(pickle.dumps(NoProbabilities()))
    garbage_model = folder / "garbage.joblib"
    garbage_model.write_bytes(b"\x00\x01 not a pickle")
    lacking = folder / "lacking.csv"
    pd.read_csv(files["batch"]).drop(columns="income").to_csv(lacking, index=False)
    bad_parquet = folder / "bad.parquet"
    bad_parquet.write_text("a,b\n1,2\n")
    common = ["--archive", files["archive"], "--model", files["model"]]
    train = [
        "drift",
        "train",
        "--reference",
        files["reference"],
        "--model",
        files["model"],
        "--out",
        folder / "x.tar.gz",
    ]
    return {
        "missing data file": (["drift", "check", *common, "--data", folder / "none.csv"], "none.csv: no such file"),
        "not an archive": (
            ["drift", "check", "--archive", not_archive, "--model", files["model"], "--data", files["batch"]],
            "cannot read it as a drift archive",
        ),
        "batch lacks a feature": (["drift", "check", *common, "--data", lacking], "lacks the feature columns 'income'"),
        "label not in the batch": (
            ["drift", "check", *common, "--data", files["batch"], "--label", "nope"],
            "no label column 'nope'",
        ),
        "unreadable Parquet": (["drift", "check", *common, "--data", bad_parquet], "cannot read it as Parquet"),
        "model without predict_proba": (
            ["drift", "check", "--archive", files["archive"], "--model", no_proba, "--data", files["batch"]],
            "has no predict_proba",
        ),
        "not a model file": (
            ["drift", "check", "--archive", files["archive"], "--model", garbage_model, "--data", files["batch"]],
            "cannot load a model from it",
        ),
        "label not in the reference": ([*train, "--label", "nope"], "no label column 'nope'"),
        "unknown feature": ([*train, "--label", LABEL, "--features", "age", "height"], "no column 'height'"),
        "categorical not a feature": (
            [*train, "--label", LABEL, "--features", "age", "income", "--categorical", "plan"],
            "categorical columns that are not features: 'plan'",
        ),
    }


def test_bad_input_exits_2_with_one_line(files: dict[str, Path], tmp_path: Path, capsys: Any) -> None:
    for case, (argv, said) in _bad_inputs(files, tmp_path).items():
        status = ztu(*argv)
        captured = capsys.readouterr()
        lines = captured.err.strip().splitlines()
        assert status == 2, case
        assert len(lines) == 1 and lines[0].startswith("ztu: error: "), (case, captured.err)
        assert said in lines[0], (case, lines[0])
        assert "Traceback" not in captured.err


def test_debug_shows_the_traceback(files: dict[str, Path], tmp_path: Path, capsys: Any) -> None:
    argv = ["drift", "check", "--archive", files["archive"], "--model", files["model"], "--data", tmp_path / "none.csv"]
    assert ztu(*argv, "--debug") == 2
    assert "Traceback (most recent call last)" in capsys.readouterr().err


@pytest.mark.parametrize(
    ("argv", "said"),
    [
        (["drift", "check", "--data", "x.csv"], "the following arguments are required: --archive, --model"),
        (["drift", "check", "--archive", "a", "--data", "b", "--model", "c", "--alpha", "2"], "must be from 0 to 1"),
        (["drift"], "the following arguments are required: COMMAND"),
        (["nonsense"], "invalid choice: 'nonsense'"),
    ],
)
def test_usage_errors_exit_2_with_one_line(argv: list[str], said: str, capsys: Any) -> None:
    with pytest.raises(SystemExit) as stopped:
        run(argv)
    err = capsys.readouterr().err.strip().splitlines()
    assert stopped.value.code == 2
    assert len(err) == 1 and said in err[0], err


def test_module_runs_as_the_command() -> None:
    shown = subprocess.run(
        [sys.executable, "-m", "zemko_trelm_utils", "drift", "check", "--help"], capture_output=True, text=True
    )
    assert shown.returncode == 0
    help_text = " ".join(shown.stdout.split())
    assert "usage: ztu drift check" in help_text
    assert "Loading a pickle or joblib file runs the code in it" in help_text


@pytest.mark.parametrize(
    ("options", "master"),
    [
        ([], None),
        (["--spark"], "local[*]"),
        (["--spark", "local[2]"], "local[2]"),
        (["--spark", "spark://cluster:7077", "--quiet"], "spark://cluster:7077"),
    ],
)
def test_spark_takes_an_optional_master(options: list[str], master: str | None) -> None:
    args = parser().parse_args(["drift", "check", "--archive", "a", "--data", "b", "--model", "c", *options])
    assert args.spark == master


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_spark_check_reports_what_the_pandas_check_reports(
    spark: Any, files: dict[str, Path], tmp_path: Path, suffix: str, capsys: Any
) -> None:
    # Rows breaking constraints of several kinds, and missing categories (the client model takes no
    # missing numbers), in a file of several partitions.
    batch = pd.concat([pd.read_csv(files["batch"])] * 4, ignore_index=True)
    rng = np.random.default_rng(5)
    batch.loc[rng.random(len(batch)) < 0.1, "income"] *= 100.0
    batch.loc[rng.random(len(batch)) < 0.05, "region"] = "overseas"
    batch.loc[rng.random(len(batch)) < 0.05, "plan"] = None
    data = tmp_path / f"batch{suffix}"
    if suffix == ".csv":
        batch.to_csv(data, index=False)
    else:
        batch.to_parquet(data, index=False)
    here, there = tmp_path / "here.json", tmp_path / "there.json"
    assert check(files, data, "--json", here, "--report", tmp_path / "here.html") == 1
    printed_here = capsys.readouterr().out
    assert check(files, data, "--json", there, "--report", tmp_path / "there.html", "--spark", "local[2]") == 1
    printed_there = capsys.readouterr().out
    expected, found = json.loads(here.read_text()), json.loads(there.read_text())
    assert expected["flagged"]["rows"] > 100 and len(expected["violations"]) >= 3
    assert (found.pop("constraints_checked_on_spark"), expected.pop("constraints_checked_on_spark")) == (
        "local[2]",
        None,
    )
    found.pop("seconds"), expected.pop("seconds")
    assert found == expected
    assert " break a constraint (checked on Spark local[2])\n" in printed_there
    assert printed_there.replace(" (checked on Spark local[2])", "").replace("there.", "here.") == printed_here
    # The report's violations section, note aside, is the same.
    sections = [
        path.read_text().split("<h2>Constraint violations</h2>")[1].split("<h2>")[0]
        for path in (tmp_path / "here.html", tmp_path / "there.html")
    ]
    assert sections[1].replace('\n<p class="note">Checked on Spark local[2].</p>', "") == sections[0]
    # The shared session is still the one running.
    assert spark.sparkContext._jsc is not None


def test_fairness_finds_the_proxy(spark: Any, tmp_path: Path, capsys: Any) -> None:
    rng = np.random.default_rng(1)
    rows = 600
    female = rng.random(rows) < 0.4
    data = pd.DataFrame(
        {
            "sex": np.where(female, "female", "male"),
            "part_time": np.where(rng.random(rows) < np.where(female, 0.8, 0.05), "yes", "no"),
            "height": np.where(female, rng.normal(165, 6, rows), rng.normal(178, 6, rows)).round(1),
            "region": rng.choice(["north", "south"], rows),
        }
    )
    path = tmp_path / "people.parquet"
    data.to_parquet(path)
    result = tmp_path / "fairness.json"
    status = ztu(
        "fairness", "--data", path, "--protected", "sex", "--majority", "male", "--minority", "female",
        "--json", result, "--report", tmp_path / "fairness.html", "--quiet",
    )  # fmt: skip
    assert status == 0
    stored = json.loads(result.read_text())
    found = {entry["feature"] for entry in stored["correlated_attributes"]}
    assert found and found <= {"part_time", "height"}
    assert [group["feature_value"] for group in stored["majority_mapping"]] == ["male"]
    assert "correlated attributes, with their share" in capsys.readouterr().out
    assert (tmp_path / "fairness.html").read_text().count("<svg") == 1
