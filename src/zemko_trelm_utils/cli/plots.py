"""The report's plots, drawn with matplotlib and returned as inline SVG text.

Text stays text (``svg.fonttype`` "none"), so the plots are small and searchable, and each plot's clip
paths get ids of their own (the hash salt is the plot's name), so that many plots can share one page.
"""

from __future__ import annotations

import io
from collections.abc import Sequence

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.axes import Axes
from matplotlib.figure import Figure

REFERENCE_COLOUR = "#4c72b0"
BATCH_COLOUR = "#dd8452"
RANGE_COLOUR = "#55a868"
HISTOGRAM_BINS = 40
SHOWN_CATEGORIES = 15


def svg(figure: Figure, name: str) -> str:
    """The figure as an ``<svg>`` element, without the XML prologue; the figure is closed."""
    buffer = io.StringIO()
    with matplotlib.rc_context({"svg.fonttype": "none", "svg.hashsalt": name}):
        figure.savefig(buffer, format="svg", bbox_inches="tight")
    plt.close(figure)
    text = buffer.getvalue()
    return text[text.index("<svg") :]


def _figure(width: float, height: float) -> tuple[Figure, Axes]:
    figure, axes = plt.subplots(figsize=(width, height), dpi=96)
    axes.spines[["top", "right"]].set_visible(False)
    return figure, axes


def accuracy(rows: Sequence[tuple[str, float, tuple[float, float] | None]], name: str = "accuracy") -> str:
    """One point per accuracy (label, value, interval or None), on one scale."""
    figure, axes = _figure(6.5, 0.45 * len(rows) + 0.8)
    for y, (_, value, interval) in enumerate(reversed(rows)):
        colour = BATCH_COLOUR if interval is not None else REFERENCE_COLOUR
        if interval is not None:
            axes.errorbar(
                value,
                y,
                xerr=[[value - interval[0]], [interval[1] - value]],
                fmt="o",
                color=colour,
                capsize=5,
                lw=2,
            )
        else:
            axes.plot(value, y, "o", color=colour, markersize=8)
        axes.annotate(f"{value:.3f}", (value, y), textcoords="offset points", xytext=(0, 8), ha="center", fontsize=9)
    axes.set_yticks(range(len(rows)), [label for label, _, _ in reversed(rows)])
    values = [v for _, v, _ in rows] + [e for _, _, i in rows if i is not None for e in i]
    low, high = min(values), max(values)
    pad = max(0.05, (high - low) * 0.2)
    axes.set_xlim(max(0.0, low - pad), min(1.0, high + pad))
    axes.set_ylim(-0.6, len(rows) - 0.3)
    axes.set_xlabel("accuracy")
    axes.grid(axis="x", alpha=0.3)
    return svg(figure, name)


def numeric_distribution(
    name: str,
    column: str,
    reference: Sequence[float],
    batch: np.ndarray,
    ranges: Sequence[tuple[float, float]],
) -> str:
    """Reference and batch histograms on shared bins (shares of each side's rows), the learned
    ranges shaded behind them.
    """
    figure, axes = _figure(5.2, 2.4)
    ref = np.asarray(reference, dtype=float)
    new = batch[np.isfinite(batch)]
    everything = np.concatenate([ref, new])
    if everything.size:
        low, high = float(everything.min()), float(everything.max())
        if low == high:
            low, high = low - 0.5, high + 0.5
        edges = np.linspace(low, high, HISTOGRAM_BINS + 1)
        for values, colour, label, filled in (
            (ref, REFERENCE_COLOUR, "reference", True),
            (new, BATCH_COLOUR, "batch", False),
        ):
            if values.size:
                weights = np.full(values.size, 1.0 / values.size)
                axes.hist(
                    values,
                    bins=edges.tolist(),
                    weights=weights,
                    histtype="stepfilled" if filled else "step",
                    color=colour,
                    alpha=0.45 if filled else 1.0,
                    lw=1.8,
                    label=label,
                )
        for i, (start, end) in enumerate(ranges):
            axes.axvspan(
                start, end, color=RANGE_COLOUR, alpha=0.12, lw=0, label="learned ranges" if i == 0 else None, zorder=0
            )
        axes.set_xlim(low - (high - low) * 0.02, high + (high - low) * 0.02)
    axes.set_title(column, fontsize=10, loc="left")
    axes.set_ylabel("share of rows")
    axes.legend(fontsize=8, frameon=False)
    return svg(figure, name)


def category_shares(
    name: str, column: str, bins: Sequence[str], reference: Sequence[float], batch: Sequence[float]
) -> str:
    """Side-by-side bars of each category's share of the reference's and the batch's rows; the
    ``SHOWN_CATEGORIES`` largest only.
    """
    order = sorted(range(len(bins)), key=lambda i: -max(reference[i], batch[i]))[:SHOWN_CATEGORIES]
    order.reverse()
    figure, axes = _figure(5.2, 0.28 * len(order) + 0.9)
    y = np.arange(len(order))
    axes.barh(y + 0.2, [reference[i] for i in order], height=0.4, color=REFERENCE_COLOUR, label="reference")
    axes.barh(y - 0.2, [batch[i] for i in order], height=0.4, color=BATCH_COLOUR, label="batch")
    axes.set_yticks(y, [_short(bins[i]) for i in order], fontsize=8)
    axes.set_xlabel("share of rows")
    axes.set_title(column, fontsize=10, loc="left")
    axes.legend(fontsize=8, frameon=False, loc="lower right")
    return svg(figure, name)


def shares(name: str, labels: Sequence[str], values: Sequence[float], xlabel: str) -> str:
    """Horizontal bars, largest on top, each with its value."""
    figure, axes = _figure(6.0, 0.4 * len(labels) + 0.9)
    y = np.arange(len(labels))[::-1]
    axes.barh(y, values, color=REFERENCE_COLOUR)
    for position, value in zip(y, values, strict=True):
        axes.annotate(f"{value:.3f}", (value, position), textcoords="offset points", xytext=(4, -3), fontsize=9)
    axes.set_yticks(y, [_short(label) for label in labels])
    axes.set_xlim(0, max(values, default=1.0) * 1.2 or 1.0)
    axes.set_xlabel(xlabel)
    return svg(figure, name)


def _short(text: str, width: int = 28) -> str:
    return text if len(text) <= width else text[: width - 1] + "…"
