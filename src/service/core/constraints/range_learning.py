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
        positions = _positions(values.to_numpy())
        edges = np.histogram_bin_edges(positions, bins=BINS)
        bins = np.clip(np.searchsorted(edges, positions, side="right") - 1, 0, BINS - 1)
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
    numbers = as_numbers(values)
    inside = np.zeros(len(numbers), dtype=bool)
    for r in ranges:
        inside |= (numbers >= r.min) & (numbers <= r.max)
    return inside


def as_numbers(values: pd.Series) -> np.ndarray:
    """``values`` as an array to compare with range ends: integers stay integers, so that values near
    the ends of int64 are compared exactly; anything else becomes float, non-numbers NaN.
    """
    numbers = pd.to_numeric(values, errors="coerce")
    if numbers.dtype.kind in "iu":
        return numbers.to_numpy()
    return numbers.to_numpy(dtype=float, na_value=np.nan)


def _positions(numbers: np.ndarray) -> np.ndarray:
    """Each number's distance above the smallest, as floats to bin.

    The distance is taken before the conversion to float, in integer arithmetic for integers: near
    the ends of int64 neighbouring floats are 1024 or more apart, so integers converted first can
    fall on a handful of floats and leave nothing to bin. A difference of int64 values that
    overflows wraps around, and read as uint64 it is still exact.
    """
    offsets: np.ndarray
    if numbers.dtype.kind == "u":
        unsigned = numbers.astype(np.uint64)
        offsets = unsigned - unsigned.min()
    elif numbers.dtype.kind == "i":
        signed = numbers.astype(np.int64)
        offsets = (signed - signed.min()).view(np.uint64)
    else:
        floats = numbers.astype(float)
        offsets = floats - floats.min()
    return offsets.astype(float)


def ranges_text(ranges: Iterable[Range]) -> str:
    """Readable ``ranges`` for messages, e.g. "[18, 40], [55.25, 70.5]" (6 significant digits)."""
    return ", ".join(f"[{_number_text(o['min'])}, {_number_text(o['max'])}]" for o in ranges_to_json(ranges))


def _number_text(value: Any) -> str:
    return f"{value:.6g}" if isinstance(value, float) else str(value)
