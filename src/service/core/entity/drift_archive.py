"""Writing the drift archive: gzip tar of the drift model, its properties and the constraints."""

from __future__ import annotations

import io
import json
import os
import pickle
import tarfile
from typing import Any

MODEL_MEMBER = "drift_detection_model.pkl"
PROPERTIES_MEMBER = "ddm_properties.json"
CONSTRAINTS_MEMBER = "data_drift_constraints.json"


def json_bytes(value: Any) -> bytes:
    """``value`` as indented JSON text encoded to UTF-8."""
    return json.dumps(value, indent=4).encode("utf8")


def write_drift_archive(
    path: str | os.PathLike[str],
    model: Any | None,
    properties: dict[str, Any] | None,
    constraints_json: Any | None,
) -> None:
    """Write the archive to ``path``, members in this order: the pickled model (when given),
    the properties (always; {} for None), the constraints JSON (when given).
    """
    members = []
    if model is not None:
        members.append((MODEL_MEMBER, pickle.dumps(model)))
    members.append((PROPERTIES_MEMBER, json_bytes({} if properties is None else properties)))
    if constraints_json is not None:
        members.append((CONSTRAINTS_MEMBER, json_bytes(constraints_json)))
    with tarfile.open(path, mode="w:gz") as archive:
        for name, content in members:
            info = tarfile.TarInfo(name)
            info.size = len(content)
            archive.addfile(info, io.BytesIO(content))
