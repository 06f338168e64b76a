"""Numeric ranges with observation counts, and the merging of range lists.

The plain-Python twin of ``zemko_trelm_utils.drift.batch.constraints.pindor``:
it binds the native module's names in its order, with the same classes and
operations. Bounds
and counts go through the interpreter's generic arithmetic and comparisons, so
ints, floats, array-library scalars and mixes of them all work.
"""

from __future__ import annotations

from collections.abc import Sequence
from copy import deepcopy
from typing import Any, Self

import numpy as np

from zemko_trelm_utils.drift.batch.util.constraint_utils import get_primitive_value


class Range:
    """A numeric interval [min, max] that remembers how many observations it summarises."""

    def __init__(self, bounds: Sequence[Any], count: Any) -> None:
        self.min = bounds[0]
        self.max = bounds[1]
        self.count = count

    def has(self, value: Any, threshold: Any = 1) -> Any:
        # A chained comparison: a false lower test is returned as it is (an array scalar stays one)
        # and the upper end is then never computed.
        return self.min - threshold <= value <= self.max + threshold

    def is_close_to(self, another_range: Any, threshold: Any = 1) -> bool:
        if self.min > another_range.max + threshold:
            return False
        if self.max + threshold < another_range.min:
            return False
        return True

    def merge(self, another_range: Any) -> Self:
        # On ties this range keeps its own bound; steps already taken stay taken if a later one fails.
        other_min, own_min = another_range.min, self.min
        self.min = other_min if other_min < own_min else own_min
        other_max, own_max = another_range.max, self.max
        self.max = other_max if other_max > own_max else own_max
        self.count = self.count + another_range.count
        return self

    def to_json(self) -> dict[str, Any]:
        return {"min": get_primitive_value(self.min), "max": get_primitive_value(self.max), "count": self.count}

    # The text form goes through the object's own to_json, so a subclass that redefines it changes the text too.
    def __str__(self) -> str:
        return str(self.to_json())

    def __repr__(self) -> str:
        return str(self.to_json())


def merge_ranges(ranges: Sequence[Any], buffer: Any = 0.1, discard: Any = False, is_integer: Any = False) -> Any:
    if len(ranges) == 0:
        return ranges
    global_min = min(r.min for r in ranges)
    global_max = max(r.max for r in ranges)
    threshold = buffer * (global_max - global_min)
    if is_integer:
        threshold = int(np.ceil(threshold))

    result: list[Any] = []
    ranges_copy = sorted(ranges, key=lambda r: r.min)
    for interval in ranges_copy:
        # Closeness is tested against the last merged range as it stands, so a chain of near
        # neighbours fuses into one range.
        if not result or not result[-1].is_close_to(interval, threshold):
            result.append(deepcopy(interval))
        else:
            result[-1].merge(interval)

    if discard:
        # A merged range survives when it holds more than half a percent of all observations.
        global_count = sum(r.count for r in ranges)
        limit = 0.005 * global_count
        result = [r for r in result if r.count > limit]
    return result
