"""Wall-clock time for the timing lines of the batch fairness jobs."""

from __future__ import annotations

import time


class DateUtil:
    """Clock helpers; every method is called on the class itself."""

    @staticmethod
    def current_milli_time() -> int:
        """The wall-clock time in whole milliseconds since the Unix epoch.

        Not monotonic: a clock adjustment can move it backwards.
        """
        return time.time_ns() // 1_000_000
