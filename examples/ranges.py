"""Learned value ranges of a numeric feature, the building block of the numeric constraints.

Seeded readings arrive in small batches, each from one of three operating
regimes, plus a few stray glitches; every batch becomes a ``Range`` (its
smallest and largest value and its size). ``merge_ranges`` folds them into
the learned ranges, and ``Range.has`` checks new values against those.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from zemko_trelm_utils.drift.batch.constraints.pindor import Range, merge_ranges

SEED = 7
REGIMES = [(120.0, 4.0), (300.0, 8.0), (640.0, 5.0)]  # centre and spread of each cluster
REGIME_WEIGHTS = [0.3, 0.5, 0.2]
BATCHES = 40
GLITCHES = [452.0, 456.0, 761.0]  # lone readings far from every regime


def batch_ranges(rng: np.random.Generator) -> list[Range]:
    """One range per batch of readings, in arrival order, rounded to whole units."""
    ranges = []
    for _ in range(BATCHES):
        centre, spread = REGIMES[rng.choice(len(REGIMES), p=REGIME_WEIGHTS)]
        batch = np.sort(np.round(rng.normal(centre, spread, rng.integers(5, 31))))
        ranges.append(Range([batch[0], batch[-1]], int(batch.size)))
    for glitch in GLITCHES:
        ranges.insert(int(rng.integers(len(ranges))), Range([glitch, glitch], 1))
    return ranges


def show(title: str, ranges: Sequence[Range]) -> None:
    """One line: the title, then each range as [min, max]xcount."""
    listed = "  ".join(f"[{r.min:.0f}, {r.max:.0f}]x{r.count}" for r in ranges)
    print(f"  {title:<44} {listed}")


def main() -> None:
    ranges = batch_ranges(np.random.default_rng(SEED))
    total = sum(r.count for r in ranges)
    low, high = min(r.min for r in ranges), max(r.max for r in ranges)
    print(f"{total} readings in {len(ranges)} batches, overall span [{low:.0f}, {high:.0f}]")

    # Neighbours fuse when their gap is at most buffer * span (default buffer
    # 0.1, here about 66 units); the result is sorted by min.
    show("merge_ranges(ranges)", merge_ranges(ranges))
    # A buffer of 0.005 allows a gap of 3.26 units, so the glitches at 452 and
    # 456 stay apart; is_integer rounds the allowed gap up to 4 and they fuse.
    show("merge_ranges(ranges, buffer=0.005)", merge_ranges(ranges, buffer=0.005))
    show("... and is_integer=True", merge_ranges(ranges, buffer=0.005, is_integer=True))
    # discard drops merged ranges holding 0.5% of all readings or fewer.
    learned = merge_ranges(ranges, discard=True)
    show("merge_ranges(ranges, discard=True)", learned)

    checks = []
    for value in (108.0, 131.0, 132.0, 456.0, 648.0, 761.0):
        inside = any(r.has(value) for r in learned)
        checks.append(f"{value:.0f} {'in' if inside else 'out'}")
    print(f"  new readings (has widens each range by 1): {', '.join(checks)}")
