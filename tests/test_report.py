"""The HTML reports: self-contained (nothing fetched when viewed), the verdict first, and rendered by
headless Chromium without console errors into a screenshot whose top shows the verdict's colour.

The browser is Debian's ``chromium`` (``scripts/setup-env.sh`` installs it when it can); without it the
rendering tests are skipped, saying so.
"""

from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from matplotlib import image

import cli_data
from cli_data import DRIFTS, LABEL
from zemko_trelm_utils.cli import drift, fairness, inputs, report

WIDTH, HEIGHT = 1280, 2000
# The verdict banner's colours (report.STYLE): drift, stable, information.
BANNERS = {"drift": (0xB3, 0x26, 0x1E), "stable": (0x2E, 0x7D, 0x32), "info": (0x37, 0x47, 0x4F)}
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
needs_chromium = pytest.mark.skipif(
    CHROMIUM is None,
    reason="headless Chromium is not installed (Debian package chromium; scripts/setup-env.sh installs it as root)",
)


@pytest.fixture(scope="module")
def checked(tmp_path_factory: pytest.TempPathFactory) -> dict[str, drift.Check]:
    """A clean and a drifted batch checked against an archive trained on the small applicant data."""
    folder = tmp_path_factory.mktemp("report")
    paths = cli_data.write_files(folder)
    model = inputs.load_model(paths["model"])
    reference = pd.read_csv(paths["reference"])
    columns = inputs.choose_columns(reference, None, None, [LABEL], model)
    archive = folder / "drift.tar.gz"
    drift.train(reference, LABEL, model, columns, archive, optimise=False)
    stored = drift.StoredArchive.read(archive)
    batch = pd.read_csv(paths["batch"])
    changed = DRIFTS["income scaled by 1.5"](DRIFTS["half the rows in a new region"](batch))
    return {
        "stable": drift.check(stored, paths["batch"], batch, model, label=LABEL),
        "drift": drift.check(stored, folder / "changed.csv", changed, model, label=LABEL),
    }


def fairness_result() -> fairness.Fairness:
    columns = inputs.Columns(["height", "part_time"], ["part_time"], None, None)
    mapping = [
        {
            "feature_value": group,
            "correlations": [
                {"feature": "part_time", "values": [{"feature_value": "yes", "relative_weight": weight}]},
                {"feature": "height", "values": [{"feature_value": [150.0, 170.5], "relative_weight": 0.5}]},
            ],
        }
        for group, weight in (("male", 0.08), ("female", 0.57))
    ]
    return fairness.Fairness(
        data=Path("people.csv"),
        rows=1000,
        protected="sex",
        majority=["male"],
        minority=["female"],
        columns=columns,
        group_rows={"male": 550, "female": 450},
        correlated=[
            {"feature": "part_time", "correlation_value": 0.6},
            {"feature": "height", "correlation_value": 0.4},
        ],
        majority_mapping=mapping[:1],
        minority_mapping=mapping[1:],
        master="local[2]",
        seconds=1.0,
    )


def pages(checked: dict[str, drift.Check]) -> dict[str, str]:
    return {
        "drift": report.drift_report(checked["drift"]),
        "stable": report.drift_report(checked["stable"]),
        "info": report.fairness_report(fairness_result()),
    }


# Attributes through which a page fetches something when viewed.
FETCHES = re.compile(r"""(?:src|href)\s*=\s*["']?(?!#|data:)[^"'\s>]+|url\(\s*["']?(?!#|data:)|@import|<script|<link""")


@pytest.mark.parametrize("kind", BANNERS)
def test_report_is_self_contained_with_the_verdict_first(checked: dict[str, drift.Check], kind: str) -> None:
    text = pages(checked)[kind]
    assert not FETCHES.findall(text)
    body = text[text.index("<body>") :]
    assert body.index(f'<header class="verdict {kind}">') < body.index("<h2>")
    headline = {
        "drift": "<h1>DRIFT</h1>",
        "stable": "<h1>NO DRIFT</h1>",
        "info": "<h1>2 attributes correlated with sex</h1>",
    }
    assert headline[kind] in body


def test_drift_report_holds_every_part(checked: dict[str, drift.Check]) -> None:
    text = pages(checked)["drift"]
    for part in (
        "Accuracy of the client model",
        "batch, estimated",
        "batch, actual",
        "Per-column drift",
        "learned ranges",
        "Constraint violations",
        "QRBDD9002E",
        "Rows most likely mispredicted",
    ):
        assert part in text, part
    # Accuracy, then one plot per column compared: four features, the prediction and the label.
    assert text.count("<svg") == 1 + 6
    # The drifted columns lead the table.
    table = text[text.index("Per-column drift") :]
    assert table.index(">income<") < table.index(">age<")


def test_archive_without_summaries_reports_columns_unavailable(checked: dict[str, drift.Check]) -> None:
    result = checked["stable"]
    older = drift.Check(**{**result.__dict__, "drifts": None, "drifts_missing": "no summaries"})
    text = report.drift_report(older)
    assert "Unavailable: no summaries." in text


def screenshot(page: Path, shot: Path) -> str:
    """Render ``page`` into ``shot``; Chromium's log, which holds the page's console messages."""
    assert CHROMIUM is not None
    done = subprocess.run(
        [
            CHROMIUM,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--hide-scrollbars",
            "--enable-logging=stderr",
            "--v=0",
            f"--window-size={WIDTH},{HEIGHT}",
            f"--screenshot={shot}",
            page.as_uri(),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stderr


@needs_chromium
@pytest.mark.parametrize("kind", BANNERS)
def test_report_renders_in_headless_chromium(checked: dict[str, drift.Check], tmp_path: Path, kind: str) -> None:
    page = tmp_path / f"{kind}.html"
    page.write_text(pages(checked)[kind], encoding="utf-8")
    shot = tmp_path / f"{kind}.png"
    log = screenshot(page, shot)
    assert not [line for line in log.splitlines() if ":CONSOLE" in line], log
    pixels = image.imread(shot)
    assert pixels.shape[:2] == (HEIGHT, WIDTH)
    assert shot.stat().st_size > 20_000
    # The banner spans the top of the page in the verdict's colour, with the white headline on it.
    top = (pixels[10:90, :, :3] * 255).round().astype(int)
    colour = np.array(BANNERS[kind])
    banner = np.all(np.abs(top - colour) <= 2, axis=2).mean()
    white = np.all(top >= 250, axis=2).mean()
    assert banner > 0.5, banner
    assert 0.005 < white < 0.4, white
    # Below it, the plots: a page of text alone would be nearly all white.
    body = (pixels[200:, :, :3] * 255).round().astype(int)
    assert np.all(body >= 250, axis=2).mean() < 0.97
