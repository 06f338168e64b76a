"""Range operations written out in plain Python: the oracle the native ones are checked against."""

from __future__ import annotations

from collections.abc import Sequence
from copy import deepcopy
from typing import Any

import numpy as np


class ReferenceRange:
    """The range formulas in plain Python."""

    def __init__(self, bounds: Sequence[Any], count: Any) -> None:
        self.min = bounds[0]
        self.max = bounds[1]
        self.count = count

    def has(self, value: Any, threshold: Any = 1) -> Any:
        return self.min - threshold <= value <= self.max + threshold

    def is_close_to(self, another_range: Any, threshold: Any = 1) -> bool:
        if self.min > another_range.max + threshold:
            return False
        if self.max + threshold < another_range.min:
            return False
        return True

    def merge(self, another_range: Any) -> ReferenceRange:
        self.min = another_range.min if another_range.min < self.min else self.min
        self.max = another_range.max if another_range.max > self.max else self.max
        self.count = self.count + another_range.count
        return self


def reference_merge_ranges(
    ranges: Sequence[Any], buffer: Any = 0.1, discard: Any = False, is_integer: Any = False
) -> Any:
    """The merging algorithm in plain Python."""
    if len(ranges) == 0:
        return ranges
    global_min = min(r.min for r in ranges)
    global_max = max(r.max for r in ranges)
    threshold = buffer * (global_max - global_min)
    if is_integer:
        threshold = int(np.ceil(threshold))
    result: list[Any] = []
    for interval in sorted(ranges, key=lambda r: r.min):
        if not result or not result[-1].is_close_to(interval, threshold):
            result.append(deepcopy(interval))
        else:
            result[-1].merge(interval)
    if discard:
        global_count = sum(r.count for r in ranges)
        result = [r for r in result if r.count > 0.005 * global_count]
    return result
