"""Learn the value ranges of a numeric feature and check new values against them.

A drift check summarises training data as a few numeric ranges, each with the
number of observations it covers. This example generates seeded readings that
arrive in small batches, each batch from one of three operating regimes plus
a few stray glitches; every batch becomes a ``Range`` (its smallest and
largest sorted value and its size). ``merge_ranges`` then folds those ranges
into the learned ranges in three ways, and ``Range.has`` checks new values.

Run from the repository root::

    python -m examples.main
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
    print(f"{title}: {len(ranges)} range(s)")
    for r in ranges:
        print(f"  [{r.min:5.0f}, {r.max:5.0f}]  count {r.count:4d}")


def main() -> None:
    ranges = batch_ranges(np.random.default_rng(SEED))
    total = sum(r.count for r in ranges)
    low, high = min(r.min for r in ranges), max(r.max for r in ranges)
    print(f"{total} readings in {len(ranges)} batches, overall span [{low:.0f}, {high:.0f}]")
    show("first batches", ranges[:6])
    print()

    # Neighbours fuse when their gap is at most buffer * span (default buffer
    # 0.1, here about 66 units); the result is sorted by min.
    show("merge_ranges(ranges)", merge_ranges(ranges))
    # A small buffer allows a gap of only 0.005 * 652 = 3.26 units, so the two
    # glitches 4 units apart stay separate; with is_integer the allowed gap is
    # rounded up to 4, which suits whole-unit readings, and they fuse.
    show("merge_ranges(ranges, buffer=0.005)", merge_ranges(ranges, buffer=0.005))
    show("merge_ranges(ranges, buffer=0.005, is_integer=True)", merge_ranges(ranges, buffer=0.005, is_integer=True))
    # discard drops merged ranges holding 0.5% of all readings or fewer.
    learned = merge_ranges(ranges, discard=True)
    show("merge_ranges(ranges, discard=True)", learned)
    print("as JSON:", [r.to_json() for r in learned])
    print()

    print("new readings (has widens each learned range by 1 unit on both sides):")
    for value in (100.0, 109.0, 131.0, 132.0, 310.5, 456.0, 648.0, 761.0):
        hit = next((r for r in learned if r.has(value)), None)
        where = f"in  [{hit.min:.0f}, {hit.max:.0f}]" if hit else "out"
        print(f"  {value:6.1f} -> {where}")


if __name__ == "__main__":
    main()
