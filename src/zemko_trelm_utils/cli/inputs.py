"""What the command reads: data files (CSV or Parquet), client models (pickle or joblib files) and the
feature and categorical columns, given or inferred.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Protocol

import joblib
import pandas as pd

PARQUET_SUFFIXES = {".parquet", ".pq"}


class InputError(Exception):
    """Bad input or usage: the command says this one line and exits with status 2."""


class ClientModel(Protocol):
    """What the command needs of a client model: scikit-learn's two prediction methods."""

    def predict_proba(self, features: pd.DataFrame) -> Any: ...

    def predict(self, features: pd.DataFrame) -> Any: ...


def read_table(path: Path) -> pd.DataFrame:
    """A data file as a frame: Parquet by its suffix (``.parquet``, ``.pq``), else CSV with a header
    row (compressed ones too, by their suffix).
    """
    if not path.is_file():
        raise InputError(f"{path}: no such file")
    try:
        if path.suffix.lower() in PARQUET_SUFFIXES:
            return pd.read_parquet(path)
        return pd.read_csv(path)
    except (ValueError, OSError, UnicodeDecodeError) as error:
        kind = "Parquet" if path.suffix.lower() in PARQUET_SUFFIXES else "CSV"
        raise InputError(f"{path}: cannot read it as {kind}: {one_line(error)}") from error


def load_model(path: Path) -> ClientModel:
    """The client model pickled (or dumped with joblib) in ``path``. Unpickling runs code from the
    file: load only models from a source you trust.
    """
    if not path.is_file():
        raise InputError(f"{path}: no such file")
    try:
        model = joblib.load(path)
    except Exception as error:
        raise InputError(f"{path}: cannot load a model from it: {one_line(error)}") from error
    missing = [name for name in ("predict_proba", "predict") if not callable(getattr(model, name, None))]
    if missing:
        raise InputError(
            f"{path}: the {type(model).__name__} in it has no {' or '.join(missing)}; "
            "the model must have predict_proba and predict"
        )
    return model  # type: ignore[no-any-return]


@dataclass(frozen=True)
class Columns:
    """The feature and categorical columns, and how each list came about (None when given)."""

    features: list[str]
    categorical: list[str]
    features_from: str | None
    categorical_from: str | None

    def notes(self) -> list[str]:
        """One line per inferred list, naming its columns."""
        lines = []
        if self.features_from is not None:
            lines.append(f"features inferred ({self.features_from}): {', '.join(self.features) or 'none'}")
        if self.categorical_from is not None:
            lines.append(f"categorical inferred ({self.categorical_from}): {', '.join(self.categorical) or 'none'}")
        return lines


def choose_columns(
    frame: pd.DataFrame,
    features: Sequence[str] | None,
    categorical: Sequence[str] | None,
    exclude: Sequence[str],
    model: object | None = None,
) -> Columns:
    """The given lists, checked against ``frame``; a list not given is inferred: the features are the
    columns the model was fitted on when it records them (scikit-learn's ``feature_names_in_``), else
    every column but ``exclude``; the categorical ones are the features whose values are not numbers.
    """
    features_from = None
    if features is None:
        fitted = getattr(model, "feature_names_in_", None)
        if fitted is not None:
            features, features_from = [str(c) for c in fitted], "the columns the model was fitted on"
        else:
            features = [str(c) for c in frame.columns if c not in exclude]
            features_from = f"every column but {', '.join(exclude)}" if exclude else "every column"
    lacking = [c for c in features if c not in frame.columns]
    if lacking:
        raise InputError(f"the data has no column {', '.join(map(repr, lacking))}; it has {list(frame.columns)}")
    if not features:
        raise InputError("no feature columns: name them with --features")
    categorical_from = None
    if categorical is None:
        categorical = [c for c in features if not is_number_column(frame[c])]
        categorical_from = "the features whose values are not numbers"
    strays = [c for c in categorical if c not in features]
    if strays:
        raise InputError(f"categorical columns that are not features: {', '.join(map(repr, strays))}")
    return Columns(list(features), list(categorical), features_from, categorical_from)


def is_number_column(values: pd.Series) -> bool:
    """Numbers, not booleans (which are categories)."""
    return pd.api.types.is_numeric_dtype(values.dtype) and not pd.api.types.is_bool_dtype(values.dtype)


def require_column(frame: pd.DataFrame, column: str, what: str, path: Path) -> None:
    if column not in frame.columns:
        raise InputError(f"{path}: no {what} column {column!r}; the columns are {list(frame.columns)}")


def one_line(error: BaseException) -> str:
    """An exception's message on one line, its type's name when it has none."""
    text = " ".join(str(error).split())
    return text or type(error).__name__
