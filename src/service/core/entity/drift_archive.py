"""The drift archive: gzip tar of the drift model, its properties and the constraints, which the
trainer writes, and members of our own added after those three (the reference summaries).
"""

from __future__ import annotations

import contextlib
import io
import json
import os
import pickle
import secrets
import stat
import tarfile
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

MODEL_MEMBER = "drift_detection_model.pkl"
PROPERTIES_MEMBER = "ddm_properties.json"
CONSTRAINTS_MEMBER = "data_drift_constraints.json"
# Ours, after the trainer's: the reference rows' column summaries (``feature_drift.ReferenceSummaries``).
SUMMARIES_MEMBER = "reference_summaries.json"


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
    the properties (always; {} for None), the constraints JSON (when given). ``path`` is replaced
    whole or, on any error, left as it was (see ``replaced_whole``).
    """
    members = []
    if model is not None:
        members.append((MODEL_MEMBER, pickle.dumps(model)))
    members.append((PROPERTIES_MEMBER, json_bytes({} if properties is None else properties)))
    if constraints_json is not None:
        members.append((CONSTRAINTS_MEMBER, json_bytes(constraints_json)))
    # The tar is named after ``path``, not the file written: gzip records the name in its header,
    # and the archive must read as it would had it been written in place.
    with (
        replaced_whole(path) as out,
        tarfile.open(name=os.fspath(path), mode="w:gz", fileobj=out) as archive,
    ):
        for name, content in members:
            info = tarfile.TarInfo(name)
            info.size = len(content)
            archive.addfile(info, io.BytesIO(content))


def add_members(archive: bytes, members: Sequence[tuple[str, bytes]]) -> bytes:
    """``archive`` with ``members`` (name, content) added after its own, which are copied unchanged
    and in their order. A name the archive already holds raises ``ValueError``.
    """
    with (
        tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as source,
        io.BytesIO() as buffer,
    ):
        with tarfile.open(fileobj=buffer, mode="w:gz") as target:
            present = set()
            for info in source.getmembers():
                present.add(info.name)
                target.addfile(info, source.extractfile(info) if info.isfile() else None)
            for name, content in members:
                if name in present:
                    raise ValueError(f"The drift archive already holds a member {name!r}")
                info = tarfile.TarInfo(name)
                info.size = len(content)
                target.addfile(info, io.BytesIO(content))
        return buffer.getvalue()


@dataclass(frozen=True)
class ArchiveMembers:
    """The members of a drift archive, read back: (name, size) in order, and each one's content."""

    names: list[tuple[str, int]]
    contents: dict[str, bytes]

    def json(self, name: str) -> Any | None:
        """A JSON member's value, or None when the archive lacks it."""
        content = self.contents.get(name)
        return None if content is None else json.loads(content)

    def model(self) -> Any | None:
        """The unpickled drift detection model, or None when the archive lacks it. Unpickling runs
        code: read only archives from a source you trust.
        """
        content = self.contents.get(MODEL_MEMBER)
        return None if content is None else pickle.loads(content)


def read_members(path: str | os.PathLike[str]) -> ArchiveMembers:
    """Every regular file of the archive at ``path``; ``tarfile.TarError`` or ``OSError`` when it is
    none, ``ValueError`` when it lacks the properties every drift archive has.
    """
    with tarfile.open(Path(path), mode="r:gz") as archive:
        names, contents = [], {}
        for info in archive.getmembers():
            member = archive.extractfile(info) if info.isfile() else None
            if member is not None:
                names.append((info.name, info.size))
                contents[info.name] = member.read()
    if PROPERTIES_MEMBER not in contents:
        raise ValueError(f"{os.fspath(path)} is not a drift archive: it has no {PROPERTIES_MEMBER}")
    return ArchiveMembers(names, contents)


@contextlib.contextmanager
def replaced_whole(path: str | os.PathLike[str]) -> Iterator[IO[bytes]]:
    """A new file beside ``path`` that replaces ``path`` once the block has written it.

    A write that fails part way (a full disk, a file size limit, an error in the block) must not
    cost the caller the file already at ``path``: the block writes a temporary file in the same
    folder, which is synced and then renamed over ``path``, and the folder synced after it, so
    ``path`` holds the old content or the whole new one, even after a crash. On any error the
    temporary file is removed. A new file is created as ``open`` would create it (mode 0o666 less
    the umask), not with the owner-only mode of ``tempfile.mkstemp``; a replaced one keeps its mode.
    """
    # A symbolic link is written through, as an in-place write would: the link stays and its
    # target gets the new archive.
    target = os.path.realpath(path)
    folder, name = os.path.split(target)
    folder = folder or os.curdir
    temporary = os.path.join(folder, f".{name}.{secrets.token_hex(8)}.tmp")
    try:
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    except OSError as error:
        # A missing or read-only folder: name the file the caller asked for, not one it never heard of.
        error.filename = os.fspath(path)
        raise
    try:
        # Over an existing archive, its permissions stay, as they would for a write in place.
        with contextlib.suppress(FileNotFoundError):
            os.fchmod(descriptor, stat.S_IMODE(os.stat(target).st_mode))
        with os.fdopen(descriptor, "wb") as out:
            yield out
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    _sync_folder(folder)


def _sync_folder(folder: str) -> None:
    """Make a rename in ``folder`` durable."""
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
