"""The wheel users install: what it holds, its platform tag, and that it works on its own.

Builds the wheel once with the documented script, then installs it into a fresh virtual
environment and makes one real call into every native module there.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import venv
import zipfile
from pathlib import Path

import pytest

from modules import MODULES

ROOT = Path(__file__).resolve().parent.parent
SOURCES = ROOT / "src"
# Where each native module lies in the wheel, without the file suffix.
NATIVE_MODULES = [module.path for module in MODULES]
EXTENSION_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")

pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def wheel(tmp_path_factory: pytest.TempPathFactory) -> Path:
    out = tmp_path_factory.mktemp("dist")
    result = subprocess.run(
        [sys.executable, ROOT / "scripts" / "build_wheel.py", "--out", out],
        check=True,
        capture_output=True,
        text=True,
    )
    path = Path(result.stdout.strip().splitlines()[-1])
    assert path.parent == out
    return path


def expected_members() -> set[str]:
    """The package's Python sources, stubs and markers, and one shared library per native module (the
    plain-Python twins, ``twins/`` beside ``src/``, are not part of it)."""
    members = {
        path.relative_to(SOURCES).as_posix()
        for path in SOURCES.rglob("*")
        if path.suffix in {".py", ".pyi"} or path.name == "py.typed"
    }
    return members | {f"{module}{EXTENSION_SUFFIX}" for module in NATIVE_MODULES}


def test_wheel_holds_exactly_the_package(wheel: Path) -> None:
    with zipfile.ZipFile(wheel) as archive:
        names = {name for name in archive.namelist() if not name.endswith("/")}
    metadata = {name for name in names if name.split("/")[0].endswith(".dist-info")}
    # entry_points.txt: the ztu command.
    assert {name.rsplit("/", 1)[1] for name in metadata} == {"METADATA", "WHEEL", "RECORD", "entry_points.txt"}
    assert names - metadata == expected_members()


def test_wheel_carries_the_platform_tag_auditwheel_reports(wheel: Path) -> None:
    shown = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", wheel], check=True, capture_output=True, text=True
    ).stdout
    # "... is consistent with the following platform tag: "manylinux_2_34_x86_64"."
    reported = shown.split("consistent with the following platform tag:", 1)[1].split('"')[1]
    assert wheel.name.endswith(f"-{reported}.whl")
    assert reported.startswith("manylinux_")


def test_installed_wheel_works_in_a_fresh_environment(wheel: Path, tmp_path: Path) -> None:
    environment = tmp_path / "venv"
    venv.EnvBuilder(with_pip=False).create(environment)
    python = environment / "bin" / "python"
    pip = [sys.executable, "-m", "pip", "--disable-pip-version-check", "--python", str(python)]
    subprocess.run([*pip, "install", "--quiet", "--no-deps", "--no-index", wheel], check=True)
    # The dependencies come from this test environment rather than the network: a path file
    # puts its site-packages after the fresh environment's own, so the wheel's modules win.
    site = Path(
        subprocess.run(
            [python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.strip()
    )
    (site / "test_dependencies.pth").write_text(f"{sysconfig.get_path('platlib')}\n")
    subprocess.run([*pip, "check"], check=True, capture_output=True)

    environ = {key: value for key, value in os.environ.items() if not key.startswith(("PYTHON", "ZTU_"))}
    result = subprocess.run(
        [python, "-I", ROOT / "tests" / "wheel_smoke.py"],
        cwd=tmp_path,
        env=environ,
        check=True,
        capture_output=True,
        text=True,
    )
    loaded = [Path(line) for line in result.stdout.splitlines()]
    assert len(loaded) == len(NATIVE_MODULES)
    assert all(path.is_relative_to(site) for path in loaded), loaded


def fresh_environment(wheel: Path, folder: Path) -> Path:
    """A new virtual environment in ``folder`` with the wheel installed (its dependencies from this
    test environment, after the fresh one's own site-packages); its interpreter.
    """
    environment = folder / "venv"
    venv.EnvBuilder(with_pip=False).create(environment)
    python = environment / "bin" / "python"
    pip = [sys.executable, "-m", "pip", "--disable-pip-version-check", "--python", str(python)]
    subprocess.run([*pip, "install", "--quiet", "--no-deps", "--no-index", wheel], check=True)
    site = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    (Path(site) / "test_dependencies.pth").write_text(f"{sysconfig.get_path('platlib')}\n")
    return python


def test_installed_wheel_runs_the_command(wheel: Path, tmp_path: Path) -> None:
    """``ztu drift train`` and ``check`` on the German credit walk-through's files, and ``ztu fairness``
    (with Java), from the wheel's console script; ``python -m zemko_trelm_utils`` is the same command.
    """
    python = fresh_environment(wheel, tmp_path)
    ztu = python.parent / "ztu"
    files = tmp_path / "files"
    subprocess.run([sys.executable, "-m", "examples.german_credit", files], cwd=ROOT, check=True, capture_output=True)
    environ = {key: value for key, value in os.environ.items() if not key.startswith(("PYTHON", "ZTU_"))}

    def command(*argv: str | Path) -> subprocess.CompletedProcess[str]:
        return subprocess.run([*argv], cwd=files, env=environ, capture_output=True, text=True, timeout=600)

    shown = command(python, "-I", "-m", "zemko_trelm_utils", "--help")
    assert shown.returncode == 0 and "usage: ztu" in shown.stdout, shown.stderr
    trained = command(ztu, "drift", "train", "--reference", "reference.csv", "--label", "credit_risk",
                      "--model", "model.joblib", "--out", "drift.tar.gz")  # fmt: skip
    assert trained.returncode == 0, trained.stderr
    assert "drift model: kept" in trained.stdout
    for batch, status in (("batch.csv", 0), ("drifted.csv", 1)):
        checked = command(ztu, "drift", "check", "--archive", "drift.tar.gz", "--data", batch,
                          "--model", "model.joblib", "--label", "credit_risk", "--report", f"{batch}.html")  # fmt: skip
        assert checked.returncode == status, (batch, checked.stdout, checked.stderr)
        assert (files / f"{batch}.html").read_text().count("<svg") > 5
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        pytest.skip("Java 17 or 21 is needed for ztu fairness (Spark)")
    bias = command(ztu, "fairness", "--data", "applicants.csv", "--protected", "age_group",
                   "--majority", "25 or older", "--minority", "under 25",
                   "--features", "present_employment", "housing", "job", "number_of_existing_credits",
                   "--json", "bias.json")  # fmt: skip
    assert bias.returncode == 0, bias.stderr
    assert json.loads((files / "bias.json").read_text())["correlated_attributes"]
