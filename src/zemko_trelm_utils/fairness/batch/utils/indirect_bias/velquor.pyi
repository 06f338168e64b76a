"""Indirect bias on Spark: the attributes correlated with a protected attribute, and its
majority/minority groups described through them.
"""

import logging as logging
import statistics as statistics
from logging import Logger
from operator import itemgetter as itemgetter
from typing import Any

import numpy
import pyspark.sql.functions
from pyspark.ml import Pipeline as Pipeline
from pyspark.ml.classification import LogisticRegression as LogisticRegression
from pyspark.ml.feature import (
    IndexToString as IndexToString,
    OneHotEncoder as OneHotEncoder,
    QuantileDiscretizer as QuantileDiscretizer,
    StandardScaler as StandardScaler,
    StringIndexer as StringIndexer,
    VectorAssembler as VectorAssembler,
)
from pyspark.ml.regression import LinearRegression as LinearRegression
from pyspark.sql import DataFrame

from zemko_trelm_utils.fairness.batch.utils import constants as constants
from zemko_trelm_utils.fairness.batch.utils.date_util import DateUtil as DateUtil
from zemko_trelm_utils.fairness.batch.utils.python_util import get as get
from zemko_trelm_utils.fairness.batch.utils.sql_utils import SQLUtils as SQLUtils

F = pyspark.sql.functions
np = numpy

logger: Logger

# Tunable: the operations read them when they run, so rebinding them takes effect.
MODEL_ACCURACY_THRESHOLD: float
CORRELATION_COEFFICIENT_THRESHOLD: float
CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD: float
BINS_COUNT: int

class CorrelationUtils:
    """Class for correlation identification utilities"""

    @classmethod
    def build_correlation_identification_model(
        cls,
        data: DataFrame,
        features: list[str],
        categorical_features: list[str],
        label_column: str,
    ) -> dict[str, Any]:
        """Train a model predicting ``label_column`` from the features; returns "model_type",
        "accuracy" or "normalized_rmse", "training_features" and "feature_coefficients".
        """

    @classmethod
    def get_aggregate_coefficients(cls, coefficient_matrix: numpy.ndarray[Any, Any]) -> list[float]:
        """Per column, the sum of the absolute coefficients over every row."""

    @classmethod
    def find_correlated_attributes(
        cls, training_data: DataFrame, model_details: dict[str, Any], protected_attribute: str
    ) -> list[dict[str, Any]]:
        """At most five ``{"feature", "correlation_value"}`` whose coefficient share stands out;
        ``[]`` when the model predicts the protected attribute poorly.
        """

class MappingUtils:
    """Class for computing the indirect majority/minority of correlated attributes from the
    majority/minority of the protected attribute
    """

    @classmethod
    def find_correlated_maj_min(
        cls,
        training_data: DataFrame,
        protected_attribute_details: dict[str, Any],
        correlated_attributes: list[str],
    ) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
        """The majority and the minority mappings, each group as
        ``{"feature_value", "correlations"}``.
        """

    @classmethod
    def find_maj_min_mapping(
        cls,
        data: DataFrame,
        protected_attribute: str,
        maj_min: list[Any],
        correlated_attributes: list[str],
        categorical_columns: list[str],
    ) -> list[dict[str, Any]]: ...
    @classmethod
    def get_mapping_for_categorical_corr_attr(
        cls, spark_df: DataFrame, correlated_attribute: str
    ) -> list[dict[str, Any]]:
        """The ten most frequent values, each ``{"feature_value", "relative_weight"}``."""

    @classmethod
    def get_mapping_for_numerical_corr_attr(
        cls, spark_df: DataFrame, correlated_attribute: str
    ) -> list[dict[str, Any]]:
        """Up to ``BINS_COUNT`` quantile buckets, each
        ``{"feature_value": [low, high], "relative_weight"}``.
        """

    @classmethod
    def get_formatted_correlation_values(cls, correlation_info: dict[Any, Any]) -> list[dict[str, Any]]:
        """``{value: weight}`` as a list of ``{"feature_value", "relative_weight"}``."""
