"""Reading a value out of nested dicts, lists and objects by a path.

    get(details, "model.features.0.name")     # details["model"]["features"][0]["name"]
    get(details, ["columns", "a.b", 0])       # steps given one by one: a key holding a dot
    get(details, "model.threshold", 0.5)      # 0.5 when any step is missing

A text path is split at its dots; an empty path gives ``obj`` itself. Each step
is resolved against the value reached so far:

- a mapping: the step is a key; a text step that is an integer literal
  (``"0"``, ``"-1"``) falls back to the ``int`` key when the text key is absent;
- a list, tuple or other sequence (not text or bytes), with a step that is an
  ``int`` or an integer literal: the element at that index (negative indexes
  count from the end);
- anything else, with a text step: the attribute of that name (so the fields
  of a named tuple are reached by name).

A step that cannot be resolved (a missing key, an index out of range, a
missing attribute) makes ``get`` return ``default``. A value that is present
is returned as it is, also when it is ``None``.
"""

from __future__ import annotations

import re
from collections.abc import Mapping, Sequence

_INTEGER = re.compile(r"-?[0-9]+")


def _as_index(step: str | int) -> int | None:
    """The step as an integer index, or None when it is not one."""
    if isinstance(step, int):
        return None if isinstance(step, bool) else step
    return int(step) if _INTEGER.fullmatch(step) else None


def get(obj: object, path: str | Sequence[str | int], default: object = None) -> object:
    """The value at ``path`` inside ``obj``, or ``default`` when a step is missing.

    ``path`` is a dotted text (``"a.b.0"``) or a sequence of keys, indexes and
    attribute names; the module documentation gives the rule for each step.
    """
    steps: Sequence[str | int]
    if isinstance(path, str):  # noqa: SIM108 - one branch per kind of path reads better
        steps = path.split(".") if path else []
    else:
        steps = path
    current = obj
    for step in steps:
        if isinstance(current, Mapping):
            if step in current:
                current = current[step]
                continue
            index = _as_index(step)
            if isinstance(step, str) and index is not None and index in current:
                current = current[index]
                continue
            return default
        index = _as_index(step)
        if isinstance(current, Sequence) and not isinstance(current, (str, bytes, bytearray)) and index is not None:
            if not -len(current) <= index < len(current):
                return default
            current = current[index]
        elif isinstance(step, str):
            try:
                current = getattr(current, step)
            except AttributeError:
                return default
        else:
            return default
    return current
