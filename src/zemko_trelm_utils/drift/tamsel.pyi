"""The drift trainer: drift detection model, data constraints and the drift archive."""

import io as io
import json as json
import logging as logging
import pickle as pickle
import tarfile as tarfile
import warnings as warnings
from collections.abc import Mapping, Sequence
from io import BytesIO as BytesIO
from typing import Any

import numpy
import pandas
import sklearn as sklearn

from service.core.constraints.constraint_set import DataConstraintSet
from service.core.constraints.manager import DataConstraintMgr as DataConstraintMgr
from service.core.entity.drift_detection_model import (
    DriftDetectionModel as DriftDetectionModel,
    ProgressCallback,
    ScoreFunction,
)

class DriftTrainer:
    # Validates a labelled training frame and the drift options, trains a drift detection model,
    # learns data constraints and packs both into a drift archive (a ``.tar.gz``). The docstring is
    # the class's own, as it has always read, blanks included: the native class takes it from here.
    # fmt: off
    """
        Wrapper class to validate the input and provide methods to train drift model and archive it. This class is packaged in zemko_trelm_utils library and used in notebook.
    """  # noqa: E501
    # fmt: on

    enable_drift: bool
    # The rest is set only when enable_drift is true.
    _enable_model_drift: bool
    _enable_data_drift: bool
    training_data_frame: pandas.DataFrame
    label_column: str
    feature_columns: list[str]
    categorical_columns: list[str] | None
    drift_detection_model: DriftDetectionModel | None
    constraints: DataConstraintSet | None
    ddm_message: str | None
    ddm_properties: dict[str, Any] | None
    # Set by get_archive: the archive's ddm_properties.json member.
    ddm_properties_json: BytesIO
    optimise: bool
    score: ScoreFunction | None
    batch_size: int
    check_for_ddm_quality: bool
    ddm_quality_check_threshold: float
    two_column_learner_limit: int | numpy.integer[Any]
    categorical_unique_threshold: float
    user_overrides: Sequence[dict[str, Any]]
    def __init__(self, training_dataframe: pandas.DataFrame, drift_detection_input: Mapping[str, Any]) -> None:
        """Read and check the options; raises ``Exception`` naming the first problem found."""

    def _validate_drift_input(
        self, training_data_frame: pandas.DataFrame, drift_detection_input: Mapping[str, Any]
    ) -> None: ...
    def generate_drift_detection_model(
        self,
        score: ScoreFunction,
        optimise: bool = True,
        callback: ProgressCallback | None = None,
        progress_bar: bool = True,
        batch_size: int = 5000,
        check_for_ddm_quality: bool = True,
        ddm_quality_check_threshold: float = 0.3,
    ) -> None:
        """Train the drift detection model (binary and multiclass problems only); a model whose
        estimated accuracy misses the actual one by more than the threshold is dropped, with a
        warning.
        """

    def learn_constraints(
        self,
        progress_bar: bool = True,
        two_column_learner_limit: int | numpy.integer[Any] = 200,
        categorical_unique_threshold: float = 0.8,
        debug: bool = False,
        user_overrides: Sequence[dict[str, Any]] = ...,
    ) -> None:
        """Learn the data constraints into ``constraints``; column pairs only up to
        ``two_column_learner_limit`` feature columns.
        """

    def create_archive(self, path_prefix: str = ".", file_name: str = "drift_detection_model.tar.gz") -> None:
        """Write the archive of the last run to ``path_prefix/file_name``."""

    def run(
        self,
        persist_archive: bool = False,
        path_prefix: str = ".",
        file_name: str = "drift_detection_model.tar.gz",
        callback: ProgressCallback | None = None,
        debug: bool = False,
        progress_bar: bool = True,
    ) -> bytes | None:
        """Train, learn and return the archive as bytes; with ``persist_archive`` write it to
        ``path_prefix/file_name`` and return ``None`` (also ``None`` when drift is disabled).
        """

    def get_archive(self) -> bytes | None:
        """The archive of the last run as bytes; ``None`` when there is nothing to archive."""

    @staticmethod
    @warnings.deprecated("Call to deprecated method. This method will be removed in the next release.")
    def create_model_tar(
        drift_detection_model: DriftDetectionModel | None,
        constraints: DataConstraintSet | None = None,
        path_prefix: str = ".",
        file_name: str = "drift_detection_model.tar.gz",
    ) -> None:
        """Deprecated: write an archive of the given model and constraints."""
