"""Leak check for native operations.

Runs an operation many times and fails when memory traced by the
interpreter's allocators, the number of live GC-tracked objects, or the
reference count of watched objects grows with the number of calls. Use it for
success paths and error paths alike (pass ``raises=`` for the latter).
"""

from __future__ import annotations

import gc
import os
import sys
import tracemalloc
from collections.abc import Callable, Iterable

# Allowed growth per call. A leaked reference to any new object costs at least
# 16 bytes per call, so these bounds catch one leaked object per call while
# tolerating caches that fill once.
_BYTES_PER_CALL = 4.0
_OBJECTS_PER_CALL = 0.05

# Under the sanitizer run (PYTHONMALLOC=malloc with the sanitizer's allocator)
# traced memory drifts even for pure Python code, so only object and
# reference counts are checked there; the regular run checks memory too.
_CHECK_MEMORY = os.environ.get("ZEMKO_SANITIZE") != "1"


def _run(
    operation: Callable[[], object], raises: type[BaseException] | tuple[type[BaseException], ...] | None, times: int
) -> None:
    if raises is None:
        for _ in range(times):
            operation()
        return
    for _ in range(times):
        try:
            operation()
        except raises:
            pass
        else:
            raise AssertionError(f"{operation!r} did not raise {raises!r}")


def _memory_growth(
    operation: Callable[[], object],
    raises: type[BaseException] | tuple[type[BaseException], ...] | None,
    iterations: int,
) -> int:
    """Bytes of traced memory that ``iterations`` runs of ``operation`` leave behind."""
    tracemalloc.start()
    try:
        memory_before = tracemalloc.get_traced_memory()[0]
        _run(operation, raises, iterations)
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - memory_before
    finally:
        tracemalloc.stop()


def assert_no_leaks(
    operation: Callable[[], object],
    *,
    raises: type[BaseException] | tuple[type[BaseException], ...] | None = None,
    watch: Iterable[object] = (),
    iterations: int = 3000,
    warmup: int = 300,
) -> None:
    """Fail when running ``operation`` ``iterations`` times leaks memory or references."""
    watched = list(watch)
    _run(operation, raises, warmup)
    gc.collect()
    refcounts = [sys.getrefcount(obj) for obj in watched]
    objects_before = len(gc.get_objects())
    memory_growth = _memory_growth(operation, raises, iterations)
    if _CHECK_MEMORY and memory_growth > _BYTES_PER_CALL * iterations:
        # Traced memory counts every thread's allocations, and some libraries
        # allocate in background threads (py4j's, while a Spark session is
        # open). A leak grows again on a second run; a stray allocation
        # rarely does.
        memory_growth = min(memory_growth, _memory_growth(operation, raises, iterations))
    object_growth = len(gc.get_objects()) - objects_before

    assert not _CHECK_MEMORY or memory_growth <= _BYTES_PER_CALL * iterations, (
        f"memory grew by {memory_growth} bytes over {iterations} calls"
    )
    assert object_growth <= _OBJECTS_PER_CALL * iterations, (
        f"{object_growth} more live objects after {iterations} calls"
    )
    # Counted exactly as before the run, so that temporaries hold the same
    # number of extra references both times.
    after = [sys.getrefcount(obj) for obj in watched]
    assert after == refcounts, f"reference counts of watched objects changed: {refcounts} -> {after}"
