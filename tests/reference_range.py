"""Range operations written out in plain Python: the oracle the native ones are checked against."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any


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
