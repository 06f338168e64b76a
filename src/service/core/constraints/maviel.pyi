"""The base class of learned data constraints and their violation messages."""

import uuid as uuid
from abc import abstractmethod as abstractmethod
from collections import OrderedDict as OrderedDict
from typing import Any

import pandas

from service.core.constraints.constants import (
    ConstraintKind as ConstraintKind,
    ConstraintName as ConstraintName,
)

pd = pandas

class DataConstraint:
    """Base class of the statistical data constraints.

    A concrete constraint sets its ``columns`` and supplies ``learn_constraints``, ``to_json``
    and ``_check_violations``; the base gives it an id, the checking frame and the messages.
    """

    # Given to __init__; a concrete constraint always passes both.
    name: ConstraintName
    kind: ConstraintKind
    id: str
    columns: list[str]
    content: dict[str, Any]
    constraint_learned: bool
    def __init__(self, name: ConstraintName | None = None, kind: ConstraintKind | None = None) -> None:
        """A fresh UUID as ``id``, no columns, empty content, not learned."""

    @abstractmethod
    def learn_constraints(self) -> None: ...
    @abstractmethod
    def to_json(self) -> dict[str, Any]: ...
    @abstractmethod
    def _check_violations(self, payload: pandas.DataFrame, result_df: pandas.DataFrame | None) -> dict[Any, Any]:
        """Violations in ``payload`` (no value missing in ``columns``), keyed by row label."""

    def check_violations(self, payload: pandas.DataFrame, result_df: pandas.DataFrame | None) -> dict[Any, Any]:
        """``_check_violations`` on the rows with no value missing in ``columns``; else ``{}``."""

    @abstractmethod
    def from_json(self, json_obj: dict[str, Any]) -> None:
        """Load "id", "kind", "columns" and "content" into this instance; it is then learned."""

    def get_violation_info(self, code: str, parameters: list[Any]) -> dict[str, dict[str, Any]]:
        """``{id: {"name", "code", "parameters", "columns", "message"}}`` for a code from
        QRBDD9001E to QRBDD9010E, ``parameters`` filling the message's ``{0}`` and ``{1}``.

        An unknown code raises ``AttributeError``, too few parameters ``IndexError``.
        """
