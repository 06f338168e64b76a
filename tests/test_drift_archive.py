"""Writing the drift archive to a file: replaced whole or not at all, in the format of a file
written in place, with the permissions of a file made by ``open``.
"""

from __future__ import annotations

import errno
import io
import os
import pathlib
import pickle
import stat
import subprocess
import sys
import tarfile
import textwrap
from collections.abc import Callable, Iterator
from typing import Any

import pandas as pd
import pytest

from service.core.entity import DriftDetectionModel, drift_archive
from zemko_trelm_utils.drift.tamsel import DriftTrainer

NAME = "drift_detection_model.tar.gz"
PROPERTIES = {"drift_model_version": "scikit-learn-1.0"}
CONSTRAINTS_JSON = {"constraints": [{"name": "numeric_range_constraint", "columns": ["age"]}]}


def trainer(model: Any) -> DriftTrainer:
    """A regression trainer holding ``model`` as its drift model: create_archive needs nothing else."""
    frame = pd.DataFrame({"age": [20, 30], "spend": [1.0, 2.0]})
    made = DriftTrainer(frame, {"problem_type": "regression", "label_column": "spend", "feature_columns": ["age"]})
    made.drift_detection_model = model
    return made


@pytest.fixture
def good_archive(tmp_path: pathlib.Path) -> Iterator[tuple[pathlib.Path, bytes]]:
    """A folder holding one good archive, and that archive's bytes."""
    trainer({"weights": [1, 2, 3]}).create_archive(str(tmp_path), NAME)
    archive = tmp_path / NAME
    yield archive, archive.read_bytes()


# A child process, so that the size limit and the ignored signal end with it. SIGXFSZ is ignored so
# that a write past the limit fails with EFBIG instead of killing the process.
SIZE_LIMITED = textwrap.dedent(
    """
    import errno, os, resource, signal, sys
    import pandas as pd
    from zemko_trelm_utils.drift.tamsel import DriftTrainer

    folder, name = sys.argv[1:]
    frame = pd.DataFrame({"age": [20, 30], "spend": [1.0, 2.0]})
    trainer = DriftTrainer(frame, {"problem_type": "regression", "label_column": "spend", "feature_columns": ["age"]})
    trainer.drift_detection_model = os.urandom(64 * 1024)  # does not compress below the limit
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    try:
        trainer.create_archive(folder, name)
    except OSError as error:
        sys.exit(0 if error.errno == errno.EFBIG else f"unexpected {error!r}")
    sys.exit("the archive was written in spite of the size limit")
    """
)


@pytest.mark.parametrize("existing", [True, False], ids=["over-a-good-archive", "new-file"])
def test_a_full_disk_keeps_the_good_archive(good_archive: tuple[pathlib.Path, bytes], existing: bool) -> None:
    archive, content = good_archive
    if not existing:
        archive.unlink()
    done = subprocess.run(
        [sys.executable, "-c", SIZE_LIMITED, str(archive.parent), NAME], capture_output=True, text=True, check=False
    )
    assert done.returncode == 0, done.stderr
    # The earlier archive is untouched (or there still is none), and no partial file is left.
    assert [p.name for p in archive.parent.iterdir()] == ([NAME] if existing else [])
    if existing:
        assert archive.read_bytes() == content


def fail_on_second_member(monkeypatch: pytest.MonkeyPatch) -> None:
    addfile = tarfile.TarFile.addfile
    added = []

    def failing(self: tarfile.TarFile, tarinfo: tarfile.TarInfo, fileobj: Any = None) -> None:
        added.append(tarinfo.name)
        if len(added) == 2:
            raise OSError(errno.ENOSPC, "No space left on device")
        addfile(self, tarinfo, fileobj)

    monkeypatch.setattr(tarfile.TarFile, "addfile", failing)


def fail_os_call(name: str) -> Callable[[pytest.MonkeyPatch], None]:
    def inject(monkeypatch: pytest.MonkeyPatch) -> None:
        def failing(*args: Any) -> None:
            raise OSError(errno.EIO, f"{name} failed")

        monkeypatch.setattr(drift_archive.os, name, failing)

    return inject


def nothing(monkeypatch: pytest.MonkeyPatch) -> None:
    pass


MODEL = {"weights": [4, 5, 6]}


@pytest.mark.parametrize(
    ("inject", "model", "error", "message"),
    [
        pytest.param(fail_on_second_member, MODEL, OSError, "No space left on device", id="while-adding-members"),
        pytest.param(fail_os_call("fsync"), MODEL, OSError, "fsync failed", id="syncing"),
        pytest.param(fail_os_call("replace"), MODEL, OSError, "replace failed", id="renaming"),
        pytest.param(nothing, lambda: None, pickle.PicklingError, "lambda", id="unpicklable-model"),
    ],
)
def test_a_failed_write_keeps_the_good_archive(
    good_archive: tuple[pathlib.Path, bytes],
    monkeypatch: pytest.MonkeyPatch,
    inject: Callable[[pytest.MonkeyPatch], None],
    model: Any,
    error: type[Exception],
    message: str,
) -> None:
    archive, content = good_archive
    inject(monkeypatch)
    with pytest.raises(error, match=message):
        trainer(model).create_archive(str(archive.parent), NAME)
    assert [p.name for p in archive.parent.iterdir()] == [NAME]
    assert archive.read_bytes() == content


def written_in_place(path: pathlib.Path, members: list[tuple[str, bytes]]) -> None:
    """The archive as it was written before: tarfile opening the destination itself."""
    with tarfile.open(path, mode="w:gz") as archive:
        for name, content in members:
            info = tarfile.TarInfo(name)
            info.size = len(content)
            archive.addfile(info, io.BytesIO(content))


def without_gzip_time(content: bytes) -> bytes:
    """The gzip stream with the time of writing (header bytes 4 to 7) blanked."""
    return content[:4] + bytes(4) + content[8:]


def test_the_archive_reads_as_one_written_in_place(tmp_path: pathlib.Path) -> None:
    model = {"weights": [1, 2, 3]}
    # Written over an older archive, so that replacing is exercised too.
    (tmp_path / NAME).write_bytes(b"older archive")
    DriftDetectionModel.create_model_tar(model, CONSTRAINTS_JSON, PROPERTIES, str(tmp_path), NAME)
    reference = tmp_path / "reference" / NAME
    reference.parent.mkdir()
    written_in_place(
        reference,
        [
            ("drift_detection_model.pkl", pickle.dumps(model)),
            ("ddm_properties.json", drift_archive.json_bytes(PROPERTIES)),
            ("data_drift_constraints.json", drift_archive.json_bytes(CONSTRAINTS_JSON)),
        ],
    )
    # Byte for byte, the gzip header's file name included; only the time of writing differs.
    assert without_gzip_time((tmp_path / NAME).read_bytes()) == without_gzip_time(reference.read_bytes())


@pytest.mark.parametrize(
    ("umask", "mode"),
    [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664), (0o000, 0o666)],
    ids=lambda value: f"{value:03o}",
)
@pytest.mark.parametrize("existing", [True, False], ids=["over-a-file", "new-file"])
def test_the_archive_gets_the_mode_of_a_new_file_or_keeps_its_own(
    tmp_path: pathlib.Path, umask: int, mode: int, existing: bool
) -> None:
    if existing:
        # A replaced archive keeps the mode it had, as a write in place would.
        (tmp_path / NAME).write_bytes(b"older archive")
        (tmp_path / NAME).chmod(0o640)
        mode = 0o640
    previous = os.umask(umask)
    try:
        DriftDetectionModel.create_model_tar(None, CONSTRAINTS_JSON, str(tmp_path), NAME)
    finally:
        os.umask(previous)
    assert stat.S_IMODE((tmp_path / NAME).stat().st_mode) == mode


def test_a_missing_folder_is_reported_with_the_archive_path(tmp_path: pathlib.Path) -> None:
    target = tmp_path / "missing"
    with pytest.raises(FileNotFoundError) as raised:
        DriftDetectionModel.create_model_tar(None, CONSTRAINTS_JSON, str(target), NAME)
    assert raised.value.filename == str(target / NAME)
    assert not target.exists()


def test_a_symbolic_link_is_written_through(tmp_path: pathlib.Path) -> None:
    (tmp_path / "archives").mkdir()
    real = tmp_path / "archives" / NAME
    real.write_bytes(b"old")
    link = tmp_path / NAME
    link.symlink_to(real)
    drift_archive.write_drift_archive(link, None, PROPERTIES, None)
    assert link.is_symlink()
    with tarfile.open(real) as archive:
        assert archive.getnames() == ["ddm_properties.json"]
