"""The ``ztu drift check`` verdicts on the accuracy benchmark's data sets: clean held-out batches should
exit 0, batches under a label shift or a corruption 1.

Each data set is split as in ``drift_accuracy.py``: a logistic regression (the client model) learns from
40%, ``ztu drift train`` gets 30% (the reference rows) and batches are drawn from the rest with that
script's families "i.i.d.", "label shift" and "corruption". Every batch is checked without its labels
and with them; the table gives both exit statuses and the rules that fired.

    .venv/bin/python benchmarks/drift_verdicts.py [--dataset NAME ...] [--seed S] [--out FILE]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import sys
import tempfile
import time
from collections.abc import Sequence
from pathlib import Path

import joblib
from sklearn.model_selection import train_test_split

from drift_accuracy import CLIENT_SHARE, DATASETS, LABEL, REFERENCE_SHARE, batches, client_model, markdown
from zemko_trelm_utils.cli.app import run

FAMILIES = ("i.i.d.", "label shift", "corruption")


def ztu(*argv: str | Path) -> tuple[int, float]:
    """Exit status and seconds of one ``ztu`` command, its output dropped."""
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        status = run([str(a) for a in argv])
    return status, time.perf_counter() - start


def fired(result: Path) -> str:
    rules = json.loads(result.read_text())["rules"]
    return ", ".join(rule["rule"] for rule in rules if rule["triggered"]) or "none"


def verdicts(name: str, seed: int, folder: Path) -> tuple[list[list[str]], float]:
    """One table row per batch of the data set, and the seconds ``ztu drift train`` took."""
    dataset = DATASETS[name]()
    client_train, rest = train_test_split(
        dataset.frame, train_size=CLIENT_SHARE, random_state=seed, stratify=dataset.frame[LABEL]
    )
    reference, pool = train_test_split(
        rest, train_size=REFERENCE_SHARE / (1 - CLIENT_SHARE), random_state=seed, stratify=rest[LABEL]
    )
    model = client_model("logistic regression", dataset, seed).fit(client_train[dataset.features], client_train[LABEL])
    joblib.dump(model, folder / "model.joblib")
    reference.to_csv(folder / "reference.csv", index=False)
    archive = folder / "drift.tar.gz"
    status, seconds = ztu(
        "drift", "train", "--reference", folder / "reference.csv", "--label", LABEL,
        "--model", folder / "model.joblib", "--out", archive, "--quiet",
    )  # fmt: skip
    if status != 0:
        raise SystemExit(f"{name}: ztu drift train exited {status}")
    shares = reference[LABEL].value_counts(normalize=True)
    rows = []
    for batch in batches(dataset, client_train, pool, seed, quick=False):
        if batch.family not in FAMILIES:
            continue
        data = folder / "batch.csv"
        batch.frame.to_csv(data, index=False)
        expected = 0 if batch.family == "i.i.d." else 1
        description = batch.description
        if batch.family == "label shift":
            target = description.split()[-1]
            share = next(float(v) for k, v in shares.items() if str(k) == target)
            description += f" (reference {share:.0%})"
        statuses = []
        for labels in ([], ["--label", LABEL]):
            result = folder / "result.json"
            status, _ = ztu(
                "drift", "check", "--archive", archive, "--data", data, "--model", folder / "model.joblib",
                "--json", result, "--quiet", *labels,
            )  # fmt: skip
            statuses.append((status, fired(result)))
        (plain, plain_rules), (labelled, labelled_rules) = statuses
        rows.append(
            [
                name,
                batch.family,
                description,
                str(expected),
                str(plain),
                str(labelled),
                plain_rules,
                labelled_rules,
            ]
        )
        print(f"{name}: {description}: {plain} / {labelled}", file=sys.stderr, flush=True)
    return rows, seconds


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--dataset", action="append", choices=list(DATASETS), help="only this data set (repeatable)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--out", type=Path, help="also write the table to this file")
    args = parser.parse_args(argv)
    rows: list[list[str]] = []
    timings = []
    with tempfile.TemporaryDirectory(prefix="drift-verdicts-") as scratch:
        for name in args.dataset or list(DATASETS):
            found, seconds = verdicts(name, args.seed, Path(scratch))
            rows += found
            timings.append(f"{name} {seconds:.1f} s")
    header = ["data set", "family", "batch", "expected", "exit", "exit with labels", "rules", "rules with labels"]
    text = markdown(header, rows) + f"\n\n`ztu drift train`: {', '.join(timings)}.\n"
    print(text, end="")
    if args.out is not None:
        args.out.write_text(text)


if __name__ == "__main__":
    main()
