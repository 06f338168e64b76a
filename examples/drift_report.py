"""Reading a drift archive back and summarising constraint violations."""

from __future__ import annotations

import json
import pickle
import tarfile
from collections import Counter
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from service.core.constraints.constraint_set import DataConstraintSet

MODEL_MEMBER = "drift_detection_model.pkl"
PROPERTIES_MEMBER = "ddm_properties.json"
CONSTRAINTS_MEMBER = "data_drift_constraints.json"


@dataclass
class DriftArchive:
    """What a drift archive holds: its member names and sizes, the drift
    detection model (None when it was left out), the drift model properties
    and the data constraints (None when left out)."""

    members: list[tuple[str, int]]
    model: Any | None
    properties: dict[str, Any]
    constraints: DataConstraintSet | None


def read_archive(path: Path) -> DriftArchive:
    with tarfile.open(path, mode="r:gz") as tar:
        members = [(m.name, m.size) for m in tar.getmembers()]
        names = {name for name, _ in members}

        def read(name: str) -> bytes:
            member = tar.extractfile(name)
            if member is None:  # not a regular file
                raise ValueError(f"{path}: {name} is not a file")
            return member.read()

        model = pickle.loads(read(MODEL_MEMBER)) if MODEL_MEMBER in names else None
        properties = json.loads(read(PROPERTIES_MEMBER))
        constraints = (
            DataConstraintSet.from_json(json.loads(read(CONSTRAINTS_MEMBER))) if CONSTRAINTS_MEMBER in names else None
        )
    return DriftArchive(members, model, properties, constraints)


def records(found: list[dict[str, Any]]) -> list[tuple[Any, dict[str, Any]]]:
    """(row label, violation record) pairs from ``DataConstraintSet.check``, in order."""
    return [
        (entry["row"], record) for entry in found for violation in entry["violations"] for record in violation.values()
    ]


def print_violations(found: list[dict[str, Any]], rows: int, indent: str = "    ", width: int = 120) -> None:
    """Counts per message code (violations and rows), then one example message per code."""
    pairs = records(found)
    print(f"{indent}{len(found)} of {rows} rows break at least one constraint, {len(pairs)} violations in all")
    if not pairs:
        return
    per_code = Counter(record["code"] for _, record in pairs)
    rows_per_code = {code: len({row for row, record in pairs if record["code"] == code}) for code in per_code}
    name_of = {record["code"]: record["name"] for _, record in pairs}
    print(f"{indent}{'code':<11} {'constraint':<38} {'violations':>10} {'rows':>6}")
    for code, count in sorted(per_code.items()):
        print(f"{indent}{code:<11} {name_of[code]:<38} {count:>10} {rows_per_code[code]:>6}")
    print(f"{indent}examples:")
    shown: set[str] = set()
    for row, record in pairs:
        if record["code"] in shown:
            continue
        shown.add(record["code"])
        message = record["message"]
        if len(message) > width:
            message = message[: width - 3] + "..."
        print(f"{indent}  row {row:>4}  {record['code']}  {message}")
