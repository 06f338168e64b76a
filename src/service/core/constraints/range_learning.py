"""Learning value clusters of a numeric column as merged ``Range`` objects."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np
import pandas as pd

from zemko_trelm_utils.drift.batch.constraints.pindor import Range, merge_ranges

# Columns with at most this many distinct values start from one point range per value,
# wider ones from this many equal-width histogram bins.
BINS = 50
# Gap, as a share of the column's whole span, that still joins two clusters.
MERGE_BUFFER = 0.05


def learn_ranges(values: pd.Series, is_integer: bool) -> list[Range]:
    """Clusters of the numeric ``values`` (others ignored) as disjoint ranges in ascending order.

    Clusters holding no more than half a percent of the values are dropped as noise,
    so isolated training outliers can fall outside the result.
    """
    if pd.api.types.is_bool_dtype(values.dtype):
        values = values.astype(int)
    values = pd.to_numeric(values, errors="coerce").dropna()
    if values.empty:
        return []
    counts = values.value_counts(sort=False)
    if len(counts) <= BINS:
        counts = counts.sort_index()
        # The pairs of Series.items(), spelt out so that the labels are typed as the numbers
        # they are rather than as any Hashable.
        ranges = [Range([value, value], int(count)) for value, count in zip(counts.index, counts, strict=True)]
    else:
        edges = np.histogram_bin_edges(values.to_numpy(dtype=float), bins=BINS)
        bins = np.clip(
            np.searchsorted(edges, values.to_numpy(dtype=float), side="right") - 1,
            0,
            BINS - 1,
        )
        stats = values.groupby(bins).agg(["min", "max", "count"])
        ranges = [Range([lo, hi], int(n)) for lo, hi, n in zip(stats["min"], stats["max"], stats["count"], strict=True)]
    return merge_ranges(ranges, buffer=MERGE_BUFFER, discard=True, is_integer=is_integer)


def ranges_to_json(ranges: Iterable[Range]) -> list[dict[str, Any]]:
    """The JSON objects of ``ranges`` ({"min", "max", "count"} each)."""
    return [r.to_json() for r in ranges]


def ranges_from_json(objects: Iterable[dict[str, Any]]) -> list[Range]:
    """``Range`` objects rebuilt from their JSON objects."""
    return [Range([o["min"], o["max"]], o["count"]) for o in objects]


def within(values: pd.Series, ranges: Iterable[Range]) -> np.ndarray:
    """Per value, whether it lies in one of ``ranges`` (ends included); non-numbers never do."""
    numbers = pd.to_numeric(values, errors="coerce").to_numpy(dtype=float)
    inside = np.zeros(len(numbers), dtype=bool)
    for r in ranges:
        inside |= (numbers >= r.min) & (numbers <= r.max)
    return inside


def ranges_text(ranges: Iterable[Range]) -> str:
    """Readable ``ranges`` for messages, e.g. "[18, 40], [55.25, 70.5]" (6 significant digits)."""
    return ", ".join(f"[{_number_text(o['min'])}, {_number_text(o['max'])}]" for o in ranges_to_json(ranges))


def _number_text(value: Any) -> str:
    return f"{value:.6g}" if isinstance(value, float) else str(value)
