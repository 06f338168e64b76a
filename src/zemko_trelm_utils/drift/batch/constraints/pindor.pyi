"""Numeric ranges with observation counts, and the merging of range lists."""

from collections.abc import Sequence
from copy import deepcopy as deepcopy
from typing import Any, Self

import numpy

from zemko_trelm_utils.drift.batch.util.constraint_utils import (
    get_primitive_value as get_primitive_value,
)

np = numpy

# A bound or a count: Python numbers (an int is accepted where float is) or numpy scalars.
type _Number = float | numpy.number[Any]

class Range:
    """A numeric interval [min, max] that remembers how many observations it summarises."""

    min: _Number
    max: _Number
    count: _Number
    def __init__(self, bounds: Sequence[_Number], count: _Number) -> None:
        """``bounds`` is ``[min, max]``; ``count`` the number of observations summarised."""

    def has(self, value: _Number, threshold: _Number = 1) -> bool | numpy.bool_:
        """``min - threshold <= value <= max + threshold``; numpy operands may give a numpy bool."""

    def is_close_to(self, another_range: Range, threshold: _Number = 1) -> bool:
        """True when the gap between the two ranges is at most ``threshold``."""

    def merge(self, another_range: Range) -> Self:
        """Widen this range to cover ``another_range``, add its count, and return this range."""

    def to_json(self) -> dict[str, Any]:
        """``{"min", "max", "count"}`` with numpy bounds converted to plain Python numbers."""

def merge_ranges[RangeT: Range](
    ranges: list[RangeT], buffer: float = 0.1, discard: bool = False, is_integer: bool = False
) -> list[RangeT]:
    """Sort by ``min`` and fuse neighbours whose gap is at most ``buffer`` times the overall span.

    ``is_integer`` rounds the allowed gap up to a whole number; ``discard`` drops merged ranges
    holding 0.5% of all observations or fewer. Returns new ranges (an empty input as it is).
    """
