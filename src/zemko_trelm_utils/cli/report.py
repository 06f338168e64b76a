"""The HTML reports: one self-contained file each (styles and SVG plots inline, no scripts, nothing
fetched when it is viewed), the verdict first.
"""

from __future__ import annotations

import html
import time
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from service.core.entity.feature_drift import ColumnDrift, numeric_values
from zemko_trelm_utils.cli import plots
from zemko_trelm_utils.cli.drift import EXAMPLE_ROWS, Check
from zemko_trelm_utils.cli.fairness import Fairness, value_text
from zemko_trelm_utils.cli.inputs import InputError, one_line

# Shown for a statistic that was not measured.
NONE = "\N{EN DASH}"
# Plots for the columns that moved most; the table lists them all.
PLOTTED_COLUMNS = 12

STYLE = """
body { font-family: "DejaVu Sans", Helvetica, Arial, sans-serif; margin: 0 auto; max-width: 1100px;
       padding: 0 24px 48px; color: #222; }
header.verdict { margin: 0 -24px 24px; padding: 22px 24px; color: #fff; }
header.verdict h1 { margin: 0 0 6px; font-size: 34px; letter-spacing: 1px; }
header.verdict p { margin: 2px 0; font-size: 15px; }
header.drift { background: #b3261e; }
header.stable { background: #2e7d32; }
header.info { background: #37474f; }
h2 { border-bottom: 2px solid #ddd; padding-bottom: 4px; margin-top: 36px; }
table { border-collapse: collapse; margin: 8px 0 16px; font-size: 13px; }
th, td { border: 1px solid #ddd; padding: 4px 8px; text-align: left; vertical-align: top; }
th { background: #f3f3f3; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.drifted td { background: #fdecea; }
tr.moderate td { background: #fff8e1; }
.fired { color: #b3261e; font-weight: bold; }
.passed { color: #2e7d32; }
.plots { display: flex; flex-wrap: wrap; gap: 12px 24px; }
.plot { flex: 0 0 auto; }
.plot svg { max-width: 520px; height: auto; }
.note { color: #555; font-size: 13px; }
code { background: #f3f3f3; padding: 0 3px; }
"""


def write(path: Path, text: str) -> None:
    try:
        path.write_text(text, encoding="utf-8")
    except OSError as error:
        raise InputError(f"{path}: cannot write the report: {one_line(error)}") from error


def page(title: str, body: Iterable[str]) -> str:
    return (
        '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
        f"<title>{esc(title)}</title>\n<style>{STYLE}</style>\n</head>\n<body>\n"
        + "\n".join(body)
        + "\n</body>\n</html>\n"
    )


def esc(value: Any) -> str:
    return html.escape(str(value))


def table(header: Sequence[str], rows: Iterable[Sequence[Any]], row_classes: Sequence[str] | None = None) -> str:
    """An HTML table; cells that are numbers are right-aligned, strings are escaped."""
    lines = ["<table>", "<tr>" + "".join(f"<th>{esc(h)}</th>" for h in header) + "</tr>"]
    for i, row in enumerate(rows):
        css = f' class="{row_classes[i]}"' if row_classes and row_classes[i] else ""
        cells = "".join(
            f'<td class="num">{esc(c)}</td>' if isinstance(c, int | float | np.number) else f"<td>{esc(c)}</td>"
            for c in row
        )
        lines.append(f"<tr{css}>{cells}</tr>")
    lines.append("</table>")
    return "\n".join(lines)


def number(value: float | None, digits: int = 3) -> str:
    return NONE if value is None or not np.isfinite(value) else f"{value:.{digits}f}"


def p_text(value: float) -> str:
    return "< 1e-16" if value < 1e-16 else f"{value:.2g}"


# Drift


def drift_report(result: Check) -> str:
    """The report of a checked batch."""
    return page(f"Drift report: {result.data.name}", _drift_sections(result))


def _drift_sections(result: Check) -> Iterable[str]:
    kind = "drift" if result.drifted else "stable"
    fired = [rule.text for rule in result.rules if rule.triggered]
    reasons = "".join(f"<p>{esc(text)}</p>" for text in fired) or "<p>No rule found drift.</p>"
    yield (
        f'<header class="verdict {kind}"><h1>{esc(result.verdict)}</h1>{reasons}'
        f"<p>{result.rows:,} rows of {esc(result.data)}, checked against {esc(result.archive.path)}</p></header>"
    )

    yield "<h2>Accuracy of the client model</h2>"
    points: list[tuple[str, float, tuple[float, float] | None]] = []
    if result.reference_accuracy is not None:
        points.append(("reference rows", result.reference_accuracy, None))
    e = result.estimate
    if e is not None:
        points.append(("batch, estimated", e.estimate, (e.lower, e.upper)))
    if result.actual_accuracy is not None:
        points.append(("batch, actual", result.actual_accuracy, None))
    if points:
        yield f'<div class="plot">{plots.accuracy(points)}</div>'
    rows: list[list[Any]] = []
    if result.reference_accuracy is not None:
        rows.append(
            ["reference rows", number(result.reference_accuracy), "", "client's accuracy on the reference rows"]
        )
    if e is not None:
        trust = "reliable" if e.reliable else f"unreliable: {e.reason}"
        rows.append(["batch, estimated", number(e.estimate), f"[{number(e.lower)}, {number(e.upper)}]", trust])
    else:
        rows.append(["batch, estimated", NONE, "", f"unavailable: {result.estimate_missing}"])
    if result.actual_accuracy is not None:
        rows.append(["batch, actual", number(result.actual_accuracy), "", "from the labels"])
    yield table(["accuracy", "value", "95% interval", "note"], rows)

    yield "<h2>Rules</h2>"
    yield table(
        ["rule", "result", "measured"],
        [[rule.name, "DRIFT" if rule.triggered else "ok", rule.text] for rule in result.rules],
        ["drifted" if rule.triggered else "" for rule in result.rules],
    )

    yield from _column_sections(result)
    yield from _violation_sections(result)
    yield from _mispredicted_sections(result)
    t = result.thresholds
    yield (
        f'<p class="note">Thresholds: accuracy drop {t.max_accuracy_drop:g}, flagged rows {t.max_flagged_share:g}, '
        f"column PSI {t.feature_psi:g} with the test at {t.alpha:g} shared out over the columns. "
        f"Checked in {result.seconds:.1f} s; written {esc(time.strftime('%Y-%m-%d %H:%M:%S'))} by ztu.</p>"
    )


def _column_sections(result: Check) -> Iterable[str]:
    yield "<h2>Per-column drift</h2>"
    if result.drifts is None:
        yield f'<p class="note">Unavailable: {esc(result.drifts_missing)}.</p>'
        return
    yield (
        '<p class="note">PSI: population stability index over the reference deciles or categories '
        "(0.1 moderate, 0.25 major); JS: Jensen-Shannon distance; KS: Kolmogorov-Smirnov statistic; "
        "W/sd: Wasserstein distance in reference standard deviations. A column drifts when its test "
        "rejects and its PSI reaches the threshold.</p>"
    )
    ordered = result.drifted_most(len(result.drifts))
    yield table(
        ["column", "role", "kind", "PSI", "JS", "test", "p-value", "KS", "W/sd", "outside range", "level"],
        [
            [
                d.column,
                d.role,
                d.kind,
                number(d.psi),
                number(d.js_distance),
                d.test,
                p_text(d.p_value),
                number(d.ks_statistic),
                number(d.wasserstein),
                NONE if d.outside_share is None else f"{d.outside_share:.1%}",
                "drifted" if d.drifted else d.level,
            ]
            for d in ordered
        ],
        ["drifted" if d.drifted else ("moderate" if d.level != "stable" else "") for d in ordered],
    )
    ranges = result.archive.learned_ranges()
    shown = ordered[:PLOTTED_COLUMNS]
    if len(ordered) > len(shown):
        yield f'<p class="note">Plots of the {len(shown)} columns that moved most.</p>'
    figures = []
    for i, d in enumerate(shown):
        figures.append(f'<div class="plot">{_column_plot(result, d, ranges, f"column{i}")}{_category_notes(d)}</div>')
    yield '<div class="plots">' + "".join(figures) + "</div>"


def _column_plot(result: Check, d: ColumnDrift, ranges: dict[str, list[tuple[float, float]]], name: str) -> str:
    summaries = result.archive.summaries
    summary = (
        next((s for s in summaries.columns if s.column == d.column and s.role == d.role), None) if summaries else None
    )
    title = f"{d.column}  (PSI {number(d.psi, 2)})"
    if d.kind == "numeric" and summary is not None and d.role == "feature":
        batch = numeric_values(result.batch[d.column])
        return plots.numeric_distribution(name, title, summary.points, batch, ranges.get(d.column, []))
    return plots.category_shares(name, title, d.bins, d.reference_shares, d.batch_shares)


def _category_notes(d: ColumnDrift) -> str:
    notes = []
    if d.missing_categories:
        notes.append("missing: " + ", ".join(d.missing_categories[:10]))
    if d.new_categories:
        notes.append("new: " + ", ".join(f"{k} ({v})" for k, v in list(d.new_categories.items())[:10]))
    if d.changed_categories:
        notes.append(
            "changed: " + ", ".join(f"{k} {r:.1%} → {b:.1%}" for k, (r, b) in list(d.changed_categories.items())[:8])
        )
    return "".join(f'<p class="note">{esc(n)}</p>' for n in notes)


def _violation_sections(result: Check) -> Iterable[str]:
    yield "<h2>Constraint violations</h2>"
    flagged = int(result.flagged.sum())
    share = flagged / max(result.rows, 1)
    yield f"<p>{flagged:,} of {result.rows:,} rows ({share:.1%}) break at least one constraint.</p>"
    if result.spark_master is not None:
        yield f'<p class="note">Checked on Spark {esc(result.spark_master)}.</p>'
    if result.unchecked_columns:
        yield f'<p class="note">Not checked, the batch lacks them: {esc(", ".join(result.unchecked_columns))}.</p>'
    if not result.violations:
        return
    rows = []
    for group in result.violations:
        examples = []
        for row in group.rows[:EXAMPLE_ROWS]:
            values = ", ".join(f"{c}={_cell(result.batch.at[row, c])}" for c in group.columns if c in result.batch)
            examples.append(f"row {row}: {values}")
        rows.append(
            [
                group.code,
                group.constraint,
                ", ".join(group.columns),
                len(group.rows),
                group.message,
                "; ".join(examples),
            ]
        )
    yield table(["code", "constraint", "columns", "rows", "message (first row)", "example rows"], rows)


def _mispredicted_sections(result: Check) -> Iterable[str]:
    yield "<h2>Rows most likely mispredicted</h2>"
    frame = result.mispredicted
    if frame is None:
        yield f'<p class="note">Unavailable: {esc(result.estimate_missing)}.</p>'
        return
    yield '<p class="note">By the drift model\'s probability that the client model is right on the row.</p>'
    moved = [d.column for d in result.drifted_most(8) if d.role == "feature" and d.column in frame.columns]
    columns = ["P(right)", "prediction", *(["label"] if "label" in frame.columns else [])]
    columns += moved + [c for c in frame.columns if c not in columns and c not in moved][: max(0, 8 - len(moved))]
    yield table(
        ["row", *columns],
        [[str(index), *(_cell(frame.at[index, c]) for c in columns)] for index in frame.index],
    )


def _cell(value: Any) -> Any:
    if isinstance(value, float | np.floating):
        return NONE if pd.isna(value) else float(f"{value:.4g}")
    if isinstance(value, np.integer):
        return int(value)
    return value


# Fairness


def fairness_report(result: Fairness) -> str:
    return page(f"Indirect bias: {result.protected} in {result.data.name}", _fairness_sections(result))


def _fairness_sections(result: Fairness) -> Iterable[str]:
    count = len(result.correlated)
    headline = f"{count} attribute{'s' if count != 1 else ''} correlated with {result.protected}"
    names = ", ".join(e["feature"] for e in result.correlated) or "none"
    yield (
        f'<header class="verdict info"><h1>{esc(headline)}</h1><p>{esc(names)}</p>'
        f"<p>{result.rows:,} rows of {esc(result.data)}; majority {esc(', '.join(map(str, result.majority)))}, "
        f"minority {esc(', '.join(map(str, result.minority)))}</p></header>"
    )
    yield "<h2>Correlated attributes</h2>"
    if result.correlated:
        yield '<p class="note">Each attribute\'s share of the weight of a model predicting the protected one.</p>'
        labels = [e["feature"] for e in result.correlated]
        values = [e["correlation_value"] for e in result.correlated]
        yield f'<div class="plot">{plots.shares("correlated", labels, values, "share of the weight")}</div>'
        yield table(
            ["attribute", "share"], [[label, round(value, 4)] for label, value in zip(labels, values, strict=True)]
        )
    else:
        yield "<p>No attribute predicts the protected attribute well enough to stand in for it.</p>"
    yield "<h2>Majority and minority groups</h2>"
    yield (
        '<p class="note">Per correlated attribute, its most frequent values or quantile intervals, with the share '
        "of each group's rows that hold them.</p>"
    )
    groups = [
        (title, group)
        for title, mapping in (("majority", result.majority_mapping), ("minority", result.minority_mapping))
        for group in mapping
    ]
    header = ["value"] + [
        f"{title}: {group['feature_value']} ({result.group_rows.get(str(group['feature_value']), 0):,} rows)"
        for title, group in groups
    ]
    for attribute in [e["feature"] for e in result.correlated]:
        shares: dict[str, list[float | None]] = {}
        for column, (_, group) in enumerate(groups):
            for correlation in group["correlations"]:
                if correlation["feature"] != attribute:
                    continue
                for entry in correlation["values"]:
                    row = shares.setdefault(value_text(entry["feature_value"]), [None] * len(groups))
                    row[column] = round(float(entry["relative_weight"]), 4)
        yield f"<h3>{esc(attribute)}</h3>"
        yield table(header, [[value, *(NONE if v is None else v for v in row)] for value, row in shares.items()])
    yield f'<p class="note">Spark {esc(result.master)}, {result.seconds:.1f} s; written by ztu.</p>'
