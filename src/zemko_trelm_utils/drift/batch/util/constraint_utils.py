"""Helpers shared by the drift constraints."""

from __future__ import annotations

import numpy as np


def get_primitive_value(value: object) -> object:
    """Return the plain Python value of an array-library scalar.

    NumPy scalars (``np.float64``, ``np.int32``, ``np.bool_``...) become the
    equivalent ``float``, ``int`` or ``bool``; anything else is returned as it is.
    """
    if isinstance(value, np.generic):
        return value.item()
    return value
