"""Learning value clusters of a numeric column as merged ``Range`` objects."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np
import pandas as pd

from zemko_trelm_utils.drift.batch.constraints.pindor import Range

# Gap, as a share of the column's whole span, that two clusters must at least leave between them.
MERGE_BUFFER = 0.05
# A cluster holds at least this many values and this share of the column; thinner ones join
# their nearest neighbour instead of standing apart (or being dropped), so no training value
# falls outside the ranges and no sliver of a few values becomes a range of its own.
MIN_CLUSTER_ROWS = 10
MIN_CLUSTER_SHARE = 0.02
# Share of new values from the training distribution that may fall beyond one end of the ranges
# when nothing else is said: half a percent per end.
DEFAULT_TAIL_RATE = 0.005
# Skewness above which a positive column's upper tail is also sized on the log scale: amounts,
# areas and measurement errors spread multiplicatively, and their largest values lie further out
# than an exponential tail fitted to the raw values would put them.
LOG_TAIL_SKEWNESS = 0.5
# Significant digits of the span to which float range ends are rounded outwards.
END_DIGITS = 3


def learn_ranges(values: pd.Series, is_integer: bool, tail_rate: float = DEFAULT_TAIL_RATE) -> list[Range]:
    """Clusters of the numeric ``values`` (others ignored) as disjoint ranges in ascending order.

    Clusters are split only at gaps wider than ``MERGE_BUFFER`` of the span, and each holds at
    least ``MIN_CLUSTER_ROWS`` values and ``MIN_CLUSTER_SHARE`` of them, so every training value
    lies in a range. Each cluster end is then widened by a margin estimated from the values next
    to it (the mean excess of its outermost values, an exponential tail), sized so that a new value
    from the same distribution falls beyond it with probability about ``tail_rate``; the margin
    shrinks as the sample grows and is zero once it holds more than ``1 / tail_rate`` values. An
    end left at the sample's extreme would flag about ``1 / (n + 1)`` of new values, far above
    ``tail_rate``, so a positive margin moves a whole-number end out by at least one; the upper
    end of a positive, right-skewed float column (``LOG_TAIL_SKEWNESS``) takes the larger of that
    margin and the same margin sized on the logarithms of its values. An end
    cluster heaped on a single value (no spread of its own) takes the margin of the whole column's
    outermost values. Clusters whose widened ends meet are fused, and widened float ends are
    rounded outwards to ``END_DIGITS`` significant digits of the span (so are float ends that are
    not widened); a column without negative values is not widened below 0.
    """
    if pd.api.types.is_bool_dtype(values.dtype):
        values = values.astype(int)
    numbers = pd.to_numeric(values, errors="coerce").dropna().to_numpy()
    if numbers.size == 0:
        return []
    numbers = np.sort(numbers, kind="stable")
    positions = _positions(numbers)
    n = len(numbers)
    span = float(positions[-1])
    buffer = MERGE_BUFFER * span
    if is_integer or bool(np.all(np.mod(numbers, 1) == 0)):
        # Whole numbers (also in a float column) split only where some whole number was never seen.
        buffer = max(buffer, 1.0)
    clusters = _clusters(positions, buffer, max(MIN_CLUSTER_ROWS, int(np.ceil(MIN_CLUSTER_SHARE * n))))
    factor = float(np.log(1.0 / (n * tail_rate))) if 0 < n * tail_rate < 1 else 0.0
    # An end cluster heaped on one value has no spread to size the column's tail from.
    column_low, column_high = _edge_margins(positions)
    multiplicative = numbers.dtype.kind == "f" and float(numbers[0]) > 0 and _skewness(numbers) > LOG_TAIL_SKEWNESS
    widened: list[tuple[int, int, float, float]] = []
    for first, last in clusters:
        low, high = _edge_margins(positions[first : last + 1])
        if positions[first] == positions[last]:
            low, high = (column_low if first == 0 else 0.0), (column_high if last == n - 1 else 0.0)
        low, high = low * factor, high * factor
        if multiplicative and last == n - 1 and first < last:
            logs = np.log(numbers[first : last + 1])
            log_high = _edge_margins(logs - logs[0])[1] * factor
            high = max(high, float(numbers[last]) * float(np.expm1(log_high)))
        if widened and positions[first] - low - (positions[widened[-1][1]] + widened[-1][3]) <= buffer:
            start, _, start_margin, _ = widened.pop()
            widened.append((start, last, start_margin, high))
        else:
            widened.append((first, last, low, high))
    return [
        Range(list(_ends(numbers[first], numbers[last], low, high, span, is_integer)), last - first + 1)
        for first, last, low, high in widened
    ]


def _skewness(numbers: np.ndarray) -> float:
    spread = float(numbers.std())
    return float(((numbers - numbers.mean()) ** 3).mean()) / spread**3 if spread > 0 else 0.0


def _clusters(positions: np.ndarray, buffer: float, min_rows: int) -> list[tuple[int, int]]:
    """(first, last) indexes of the clusters of the sorted ``positions``: runs split at gaps wider
    than ``buffer``, then the thinnest run below ``min_rows`` joined to its nearer neighbour, again
    and again, until every run holds ``min_rows`` values or one run is left.
    """
    cuts = np.flatnonzero(np.diff(positions) > buffer)
    firsts = [0, *(int(c) + 1 for c in cuts)]
    lasts = [*(int(c) for c in cuts), len(positions) - 1]
    runs = list(zip(firsts, lasts, strict=True))
    while len(runs) > 1:
        sizes = [last - first + 1 for first, last in runs]
        thinnest = int(np.argmin(sizes))
        if sizes[thinnest] >= min_rows:
            break
        first, last = runs[thinnest]
        before = positions[first] - positions[runs[thinnest - 1][1]] if thinnest > 0 else np.inf
        after = positions[runs[thinnest + 1][0]] - positions[last] if thinnest + 1 < len(runs) else np.inf
        other = thinnest - 1 if before <= after else thinnest + 1
        low, high = sorted((thinnest, other))
        runs[low : high + 1] = [(runs[low][0], runs[high][1])]
    return runs


def _edge_margins(cluster: np.ndarray) -> tuple[float, float]:
    """The scale of an exponential tail at the low and at the high end of the sorted ``cluster``:
    the mean excess of its ``sqrt(n)`` outermost values over the next value in, but at least the
    cluster's width over ``sqrt(n)``, since values heaped on a few numbers show no excess at all
    (0 for a single point).
    """
    size = len(cluster)
    k = min(size - 1, max(1, int(np.ceil(np.sqrt(size)))))
    if k < 1:
        return 0.0, 0.0
    floor = float(cluster[-1] - cluster[0]) / np.sqrt(size)
    low = float(cluster[k] - cluster[:k].mean())
    high = float(cluster[-k:].mean() - cluster[-k - 1])
    return max(low, floor), max(high, floor)


def _ends(low: Any, high: Any, low_margin: float, high_margin: float, span: float, is_integer: bool) -> tuple[Any, Any]:
    """The ends of a cluster from ``low`` to ``high`` widened by the margins: whole numbers within
    the type's limits for integers (margins rounded up, so that a positive one moves the end),
    floats rounded outwards to ``END_DIGITS`` digits of ``span`` (also when not widened).
    """
    is_whole = isinstance(low, np.integer) or (is_integer and float(low).is_integer())
    if is_whole and low_margin <= 0 and high_margin <= 0:
        return low, high
    if low >= 0:
        # Values never negative in training (amounts, counts, ages) are not expected to turn negative.
        low_margin = min(low_margin, float(low))
    if is_whole:
        info = np.iinfo(low.dtype) if isinstance(low, np.integer) else np.iinfo(np.int64)
        return (
            max(int(info.min), int(low) - int(np.ceil(low_margin))),
            min(int(info.max), int(high) + int(np.ceil(high_margin))),
        )
    wide_low, wide_high = float(low) - low_margin, float(high) + high_margin
    if span > 0:
        step = 10.0 ** (np.floor(np.log10(span)) - (END_DIGITS - 1))
        wide_low = min(wide_low, float(np.floor(wide_low / step) * step))
        wide_high = max(wide_high, float(np.ceil(wide_high / step) * step))
        wide_low, wide_high = float(f"{wide_low:.12g}"), float(f"{wide_high:.12g}")
    return min(wide_low, float(low)), max(wide_high, float(high))


def ranges_to_json(ranges: Iterable[Range]) -> list[dict[str, Any]]:
    """The JSON objects of ``ranges`` ({"min", "max", "count"} each)."""
    return [r.to_json() for r in ranges]


def ranges_from_json(objects: Iterable[dict[str, Any]]) -> list[Range]:
    """``Range`` objects rebuilt from their JSON objects."""
    return [Range([o["min"], o["max"]], o["count"]) for o in objects]


def within(values: pd.Series, ranges: Iterable[Range]) -> np.ndarray:
    """Per value, whether it lies in one of ``ranges`` (ends included); non-numbers never do."""
    return within_numbers(as_numbers(values), ranges)


def within_numbers(numbers: np.ndarray, ranges: Iterable[Range]) -> np.ndarray:
    """Per number (as ``as_numbers`` gives them), whether it lies in one of ``ranges`` (ends
    included); NaN never does.
    """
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
