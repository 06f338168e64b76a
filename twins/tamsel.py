"""The drift trainer: drift detection model, data constraints and the drift archive.

The plain-Python twin of ``zemko_trelm_utils.drift.tamsel``: it binds the
native module's names in its order, with the same class and operations.
"""

from __future__ import annotations

import io
import json
import logging  # noqa: F401 - bound, as the native module binds it
import pickle
import tarfile
import warnings
from io import BytesIO
from pathlib import Path
from typing import TYPE_CHECKING, Any

import sklearn

from service.core.constraints.manager import DataConstraintMgr
from service.core.entity.drift_detection_model import DriftDetectionModel
from twins._arguments import exact_type

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence

    import pandas as pd

    from service.core.entity.drift_detection_model import ProgressCallback, ScoreFunction

# A warning is attributed to the first caller outside the twins, as the native module, which has no
# frames of its own, has it attributed to its caller.
_OWN_FRAMES = (str(Path(__file__).parent),)


def _json_bytes(value: Any) -> bytes:
    return json.dumps(value, indent=4).encode("utf8")


def _add_member(tar: tarfile.TarFile, name: str, size: int, buffer: BytesIO) -> None:
    info = tarfile.TarInfo(name)
    info.size = size
    tar.addfile(tarinfo=info, fileobj=buffer)


def _constraints_json(constraints: Any) -> Any:
    return constraints.to_json() if constraints else None


class DriftTrainer:
    __doc__ = (
        "\n        Wrapper class to validate the input and provide methods to train drift model and archive it. This "
        "class is packaged in zemko_trelm_utils library and used in notebook.\n    "
    )

    def __init__(self, training_dataframe: pd.DataFrame, drift_detection_input: Mapping[str, Any]) -> None:
        self.enable_drift = drift_detection_input.get("enable_drift", True)
        if not self.enable_drift:
            return
        self._enable_model_drift = False
        self._enable_data_drift = False
        self._validate_drift_input(training_dataframe, drift_detection_input)

        self.training_data_frame = training_dataframe
        self.label_column: Any = drift_detection_input.get("label_column")
        self.feature_columns: Any = drift_detection_input.get("feature_columns")
        self.categorical_columns: Any = drift_detection_input.get("categorical_columns")
        self.drift_detection_model: Any = None
        self.constraints: Any = None
        self.ddm_message: Any = None
        self.ddm_properties: Any = None

        model_drift_parameters = drift_detection_input.get("model_drift", {})
        self.optimise = model_drift_parameters.get("optimise", True)
        self.score = model_drift_parameters.get("score")
        self.batch_size = model_drift_parameters.get("batch_size", 5000)
        check_for_ddm_quality = model_drift_parameters.get("check_for_ddm_quality")
        # False when the option equals False, "false", "False" or 0 (compared in that order), else True.
        self.check_for_ddm_quality: Any = not any(check_for_ddm_quality == off for off in (False, "false", "False", 0))
        self.ddm_quality_check_threshold = model_drift_parameters.get("ddm_quality_check_threshold", 0.3)

        data_drift_parameters = drift_detection_input.get("data_drift", {})
        self.two_column_learner_limit = data_drift_parameters.get("two_column_learner_limit", 200)
        self.categorical_unique_threshold = data_drift_parameters.get("categorical_unique_threshold", 0.8)
        self.user_overrides = data_drift_parameters.get("user_overrides", [])

    def _validate_drift_input(
        self, training_data_frame: pd.DataFrame, drift_detection_input: Mapping[str, Any]
    ) -> None:
        # Sets the enablement flags from the problem type and checks the column lists; raises on the
        # first failed check. Never resets a flag.
        problem_type = drift_detection_input.get("problem_type")
        supported_model_drift_types = ["binary", "multiclass"]
        supported_data_drift_types = ["binary", "multiclass", "regression"]
        if problem_type in supported_model_drift_types:
            self._enable_model_drift = True
            self.check_for_ddm_quality = drift_detection_input.get("check_for_ddm_quality")
        if problem_type in supported_data_drift_types:
            self._enable_data_drift = True
        if not self._enable_model_drift and not self._enable_data_drift:
            raise Exception(
                (
                    "Drift detection is not supported for {}. Supported types for model drift are: {}. "
                    "Supported types for data drift are: {}"
                ).format(problem_type, supported_model_drift_types, supported_data_drift_types)
            )

        columns = list(training_data_frame.columns.values)
        label_column = drift_detection_input.get("label_column")
        if label_column not in columns:
            raise Exception("'label_column':{} missing in training data".format(label_column))

        feature_columns = drift_detection_input.get("feature_columns")
        if type(feature_columns) is not list or len(feature_columns) == 0:
            raise Exception("'feature_columns should be a non empty list")
        missing_features = list(set(feature_columns) - set(columns))
        if len(missing_features) > 0:
            raise Exception("Feature columns missing in training data.Details:{}".format(missing_features))

        categorical_columns = drift_detection_input.get("categorical_columns")
        if categorical_columns is None:
            return
        if type(categorical_columns) is not list:
            raise Exception("'categorical_columns' should be a list of values")
        if len(categorical_columns) > 0:
            not_features = list(set(categorical_columns) - set(feature_columns))
            if len(not_features) > 0:
                raise Exception(
                    "'categorical_columns' should be subset of feature columns.Details:{}".format(not_features)
                )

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
        if not self._enable_model_drift:
            return
        input_df = self.training_data_frame.copy()
        model = DriftDetectionModel(self.label_column, self.feature_columns, self.categorical_columns)
        self.drift_detection_model = model
        model.generate(score, input_df, optimise, callback, progress_bar, batch_size)
        if not check_for_ddm_quality:
            return

        client_accuracy: Any = model.base_client_accuracy
        predicted_accuracy: Any = model.base_predicted_accuracy
        if not abs(client_accuracy - predicted_accuracy) > ddm_quality_check_threshold:
            return
        message = (
            "The trained drift detection model did not meet quality standards . Drop in accuracy cannot be detected."
        )
        self.ddm_message = message
        if self._enable_data_drift:
            self.ddm_properties = {
                "model_drift_enabled": "false",
                "base_model_accuracy": client_accuracy,
                "base_predicted_accuracy": predicted_accuracy,
                "message": message,
            }
        self.drift_detection_model = None
        self._enable_model_drift = False
        warnings.warn(self.ddm_message, skip_file_prefixes=_OWN_FRAMES)

    def learn_constraints(
        self,
        progress_bar: bool = True,
        two_column_learner_limit: int = 200,
        categorical_unique_threshold: float = 0.8,
        debug: bool = False,
        # One list, made when the class is defined and shared by every call that leaves it out; never changed here.
        user_overrides: Sequence[dict[str, Any]] = [],
    ) -> None:
        if not self._enable_data_drift:
            return
        mgr = DataConstraintMgr()
        # The manager gets True or False, also when the limit is a numpy number (whose comparison
        # gives a numpy boolean).
        enable_two_col_learner = bool(len(self.feature_columns) <= two_column_learner_limit)
        self.constraints = mgr.learn_constraints(
            self.training_data_frame,
            self.feature_columns,
            self.categorical_columns,
            progress_bar,
            enable_two_col_learner=enable_two_col_learner,
            categorical_unique_threshold=categorical_unique_threshold,
            debug=debug,
            user_overrides=user_overrides,
        )

    def create_archive(self, path_prefix: str = ".", file_name: str = "drift_detection_model.tar.gz") -> None:
        if not self.drift_detection_model and not self.constraints:
            raise Exception(
                "Archive creation cannot proceed as drift detection model or constraints json does not exist"
            )
        DriftDetectionModel.create_model_tar(
            self.drift_detection_model, _constraints_json(self.constraints), self.ddm_properties, path_prefix, file_name
        )

    def run(
        self,
        persist_archive: bool = False,
        path_prefix: str = ".",
        file_name: str = "drift_detection_model.tar.gz",
        callback: ProgressCallback | None = None,
        debug: bool = False,
        progress_bar: bool = True,
    ) -> bytes | None:
        persist_archive, debug, progress_bar = bool(persist_archive), bool(debug), bool(progress_bar)
        exact_type("path_prefix", path_prefix, str)
        exact_type("file_name", file_name, str)
        if not self.enable_drift:
            return None
        self.generate_drift_detection_model(
            score=self.score,
            batch_size=self.batch_size,
            check_for_ddm_quality=self.check_for_ddm_quality,
            ddm_quality_check_threshold=self.ddm_quality_check_threshold,
            optimise=self.optimise,
            callback=callback,
            progress_bar=progress_bar,
        )
        self.learn_constraints(
            two_column_learner_limit=self.two_column_learner_limit,
            categorical_unique_threshold=self.categorical_unique_threshold,
            user_overrides=self.user_overrides,
            debug=debug,
            progress_bar=progress_bar,
        )
        if not persist_archive:
            return self.get_archive()
        self.create_archive(path_prefix=path_prefix, file_name=file_name)
        return None

    def get_archive(self) -> bytes | None:
        if not self.drift_detection_model and not self.constraints:
            return None
        # Each attribute is read where its member is written: what ran before may have replaced it.
        with BytesIO() as buffer:
            with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
                if self.drift_detection_model:
                    pickled = pickle.dumps(self.drift_detection_model)
                    _add_member(tar, "drift_detection_model.pkl", len(pickled), io.BytesIO(pickled))

                properties = self.ddm_properties
                if properties is None:
                    properties = {}
                    self.ddm_properties = properties
                properties["drift_model_version"] = "scikit-learn-{}".format(sklearn.__version__)
                properties_bytes = _json_bytes(properties)
                self.ddm_properties_json = io.BytesIO(properties_bytes)
                _add_member(tar, "ddm_properties.json", len(properties_bytes), self.ddm_properties_json)

                constraints = self.constraints
                if constraints:
                    constraints_bytes = _json_bytes(constraints.to_json())
                    _add_member(
                        tar, "data_drift_constraints.json", len(constraints_bytes), io.BytesIO(constraints_bytes)
                    )
            return buffer.getvalue()

    @staticmethod
    def create_model_tar(
        drift_detection_model: Any,
        constraints: Any = None,
        path_prefix: str = ".",
        file_name: str = "drift_detection_model.tar.gz",
    ) -> None:
        warnings.warn(
            "Call to deprecated method. This method will be removed in the next release.",
            DeprecationWarning,
            skip_file_prefixes=_OWN_FRAMES,
        )
        DriftDetectionModel.create_model_tar(
            drift_detection_model, _constraints_json(constraints), path_prefix, file_name
        )
