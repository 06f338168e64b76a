"""The wheel users install: what it holds, its platform tag, and that it works on its own.

Builds the wheel once with the documented script, then installs it into fresh virtual environments
and makes one real call into every native module there: once with the Spark extra's pyspark, once
without it, where everything but the indirect-bias calls works and those say what is missing.
"""

from __future__ import annotations

import importlib.metadata
import json
import os
import re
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
# What the Spark extra brings (pyspark and its own dependency), and the package itself.
SPARK_DISTRIBUTIONS = ("pyspark", "py4j")
PACKAGE = "zemko-trelm-utils-core"
SPARK_INSTALL = f"pip install '{PACKAGE}[spark]'"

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


def dependencies_without(folder: Path, distributions: tuple[str, ...]) -> Path:
    """A folder with this test environment's installed packages, as links, except those of
    ``distributions``: the dependencies of an environment where they were never installed.
    """
    platlib = Path(sysconfig.get_path("platlib"))
    left_out = set()
    for name in distributions:
        for file in importlib.metadata.distribution(name).files or ():
            top = Path(file).parts[0]
            if top != "..":  # console scripts, outside the site-packages folder
                left_out.add(top)
    dependencies = folder / "dependencies"
    dependencies.mkdir()
    for entry in platlib.iterdir():
        if entry.name not in left_out:
            (dependencies / entry.name).symlink_to(entry)
    return dependencies


def fresh_environment(wheel: Path, folder: Path, *, spark: bool = True) -> Path:
    """A new virtual environment in ``folder`` with the wheel installed; its interpreter.

    Its dependencies come from this test environment rather than the network: a path file puts
    its site-packages after the fresh environment's own, so the wheel's modules win. Without
    ``spark`` the path file names a copy of it without pyspark (and without the package itself).
    """
    environment = folder / "venv"
    venv.EnvBuilder(with_pip=False).create(environment)
    python = environment / "bin" / "python"
    subprocess.run([*pip(python), "install", "--quiet", "--no-deps", "--no-index", wheel], check=True)
    site = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    dependencies = (
        Path(sysconfig.get_path("platlib")) if spark else dependencies_without(folder, (*SPARK_DISTRIBUTIONS, PACKAGE))
    )
    (Path(site) / "test_dependencies.pth").write_text(f"{dependencies}\n")
    return python


def pip(python: Path) -> list[str | Path]:
    """This environment's pip, working on the environment of ``python``."""
    return [sys.executable, "-m", "pip", "--disable-pip-version-check", "--python", python]


def clean_environ() -> dict[str, str]:
    return {key: value for key, value in os.environ.items() if not key.startswith(("PYTHON", "ZTU_"))}


@pytest.mark.parametrize("spark", [True, False], ids=["with-spark", "without-spark"])
def test_installed_wheel_works_in_a_fresh_environment(wheel: Path, tmp_path: Path, spark: bool) -> None:
    """Every native module loads from the wheel and makes its call, with the Spark extra and without
    it; without it pyspark is missing indeed, the wheel's own requirements are met all the same, and
    the indirect-bias calls say what is missing (``wheel_smoke.py``).
    """
    python = fresh_environment(wheel, tmp_path, spark=spark)
    site = Path(
        subprocess.run(
            [python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.strip()
    )
    checked = subprocess.run([*pip(python), "check"], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    # The extra asks for pyspark: met where it is installed, unmet (and nowhere to get it) where not.
    extra = subprocess.run(
        [*pip(python), "install", "--dry-run", "--no-index", f"{PACKAGE}[spark] @ {wheel.as_uri()}"],
        capture_output=True,
        text=True,
    )
    if spark:
        assert extra.returncode == 0, extra.stdout + extra.stderr
    else:
        assert extra.returncode != 0 and "pyspark" in extra.stderr, extra.stdout + extra.stderr
    has_pyspark = subprocess.run(
        [python, "-I", "-c", "import importlib.util; print(importlib.util.find_spec('pyspark') is not None)"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    assert has_pyspark == str(spark)

    result = subprocess.run(
        [python, "-I", ROOT / "tests" / "wheel_smoke.py", "--spark" if spark else "--no-spark"],
        cwd=tmp_path,
        env=clean_environ(),
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    loaded = [Path(line) for line in result.stdout.splitlines()]
    assert len(loaded) == len(NATIVE_MODULES)
    assert all(path.is_relative_to(site) for path in loaded), loaded


@pytest.mark.parametrize("spark", [True, False], ids=["with-spark", "without-spark"])
def test_installed_wheel_runs_the_command(wheel: Path, tmp_path: Path, spark: bool) -> None:
    """``ztu drift train`` and ``check`` on the German credit walk-through's files, and ``ztu fairness``
    (with Java), from the wheel's console script; ``python -m zemko_trelm_utils`` is the same command.
    Without the Spark extra the drift commands work the same, and ``ztu fairness`` says what is missing.
    """
    python = fresh_environment(wheel, tmp_path, spark=spark)
    ztu = python.parent / "ztu"
    files = tmp_path / "files"
    subprocess.run([sys.executable, "-m", "examples.german_credit", files], cwd=ROOT, check=True, capture_output=True)
    environ = clean_environ()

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
    fairness = ("fairness", "--data", "applicants.csv", "--protected", "age_group",
                "--majority", "25 or older", "--minority", "under 25",
                "--features", "present_employment", "housing", "job", "number_of_existing_credits")  # fmt: skip
    if not spark:
        refused = command(ztu, *fairness)
        assert refused.returncode == 2, refused.stdout + refused.stderr
        assert "ztu fairness needs pyspark, which is not installed" in refused.stderr, refused.stderr
        assert SPARK_INSTALL in refused.stderr, refused.stderr
        return
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        pytest.skip("Java 17 or 21 is needed for ztu fairness (Spark)")
    bias = command(ztu, *fairness, "--json", "bias.json")
    assert bias.returncode == 0, bias.stderr
    assert json.loads((files / "bias.json").read_text())["correlated_attributes"]


def test_installed_wheel_gives_the_pytest_plugin_without_spark(wheel: Path, tmp_path: Path) -> None:
    """pytest finds the wheel's plugin through its entry point, in an environment without pyspark: the
    README's example test file of a user's service passes on its fixtures, and ``ztu_spark`` skips,
    saying what is missing."""
    python = fresh_environment(wheel, tmp_path, spark=False)
    tests = tmp_path / "tests"
    tests.mkdir()
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    (example,) = re.findall(r"```python\n(# tests/test_service\.py.*?)```", readme, re.S)
    (tests / "test_service.py").write_text(example)
    (tests / "test_spark.py").write_text("def test_spark(ztu_spark):\n    raise AssertionError\n")
    done = subprocess.run(
        [python, "-I", "-m", "pytest", "-rs", "-p", "no:cacheprovider", "tests"],
        cwd=tmp_path,
        env=clean_environ(),
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "2 passed, 1 skipped" in done.stdout, done.stdout
    assert "The ztu_spark fixture needs pyspark, which is not installed" in done.stdout, done.stdout
    assert SPARK_INSTALL in done.stdout, done.stdout
