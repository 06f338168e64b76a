"""Indirect bias on Spark: the attributes correlated with a protected attribute, and its majority/minority
groups described through them.

The plain-Python twin of
``zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor``: it binds the
native module's names in its order and logs through a logger of the native
module's name. Where plain Python would differ on its own, it follows the
native module:
- parameters declared ``str``, ``list`` or ``dict`` are checked for exactly
  that type on entry, before anything is logged (``twins._arguments``);
- boolean columns are indexed in their text form ("true"/"false"), since
  Spark's string indexer refuses a boolean column;
- a group whose attribute holds no usable number maps a numerical attribute to
  an empty list (the quantile fit fails on such a frame; only then is the
  frame checked for a usable value);
- the categorical mapping collects each value with its count in one Spark
  job, so a null value stays None;
- coefficients that are all zero fail with the interpreter's float division
  error whatever their numeric type (numpy floats would give NaN).
"""

from __future__ import annotations

# The names the native module binds when it loads, in its order.
try:
    from pyspark.ml.classification import LogisticRegression
    from pyspark.ml.feature import (
        OneHotEncoder,  # noqa: F401 - bound only
        StringIndexer,
        IndexToString,  # noqa: F401 - bound only
        VectorAssembler,
        StandardScaler,
        QuantileDiscretizer,
    )
    from pyspark.ml.regression import LinearRegression
    from pyspark.ml import Pipeline
    import pyspark.sql.functions as F
except ImportError:
    pass

import logging
import numpy as np
import statistics
from operator import itemgetter
from zemko_trelm_utils.fairness.batch.utils import constants
from zemko_trelm_utils.fairness.batch.utils.date_util import DateUtil
from zemko_trelm_utils.fairness.batch.utils.python_util import get  # noqa: F401 - bound only
from zemko_trelm_utils.fairness.batch.utils.sql_utils import SQLUtils

import functools
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from twins._arguments import exact_type
from zemko_trelm_utils.extras import note_spark_missing

if TYPE_CHECKING:
    from pyspark.sql import DataFrame

logger = logging.getLogger("zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor")


def _needs_spark[**P, R](operation: Callable[P, R]) -> Callable[P, R]:
    """Without pyspark the imports above left the Spark names unbound: a failure of ``operation``
    keeps its type and message and gains a note saying what is missing and how to install it."""

    @functools.wraps(operation)
    def checked(*args: P.args, **kwargs: P.kwargs) -> R:
        try:
            return operation(*args, **kwargs)
        except Exception as error:
            note_spark_missing(
                error, "The indirect-bias module (zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor)"
            )
            raise

    return checked


MODEL_ACCURACY_THRESHOLD = 0.75
CORRELATION_COEFFICIENT_THRESHOLD = 0.15
CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD = 0.6
BINS_COUNT = 10


class CorrelationUtils:
    """Class for correlation identification utilities"""

    @classmethod
    @_needs_spark
    def build_correlation_identification_model(
        cls, data: DataFrame, features: list[str], categorical_features: list[str], label_column: str
    ) -> dict[str, Any]:
        exact_type("features", features, list)
        exact_type("categorical_features", categorical_features, list)
        exact_type("label_column", label_column, str)
        start_time = DateUtil.current_milli_time()
        logger.info(
            "Started building correlation identification model for the protected attribute {}".format(label_column)
        )
        model_details: dict[str, Any] = {}
        stages: list[Any] = []
        prediction_column = label_column

        for feature in categorical_features:
            stages.append(StringIndexer(inputCol=feature, outputCol=feature + "Index"))

        column_types = dict(data.dtypes)
        if column_types.get(label_column) in ("string", "boolean"):
            model_type = constants.CLASSIFICATION_MODEL_TYPE
            prediction_column = "encoded_label"
            stages.append(StringIndexer(inputCol=label_column, outputCol=prediction_column))
            indexed_columns = categorical_features + [label_column]
        else:
            model_type = constants.REGRESSION_MODEL_TYPE
            indexed_columns = categorical_features
        model_details["model_type"] = model_type

        # Spark's string indexer refuses boolean columns: the indexers see their text form instead.
        as_text = {
            column: F.col(column).cast("string") for column in indexed_columns if column_types.get(column) == "boolean"
        }
        if as_text:
            data = data.withColumns(as_text)

        # The order of the numerical features is the set's; the assembler and "training_features" share it.
        numerical_features = list(set(features) - set(categorical_features))
        assembler_inputs = [feature + "Index" for feature in categorical_features] + numerical_features
        stages.append(VectorAssembler(inputCols=assembler_inputs, outputCol="vectorized_features"))
        stages.append(StandardScaler(inputCol="vectorized_features", outputCol="features"))

        pipeline = Pipeline(stages=stages)
        transformed = pipeline.fit(data).transform(data)

        if model_type == constants.CLASSIFICATION_MODEL_TYPE:
            logger.info(
                "Building logistic regression model to identify correlated attributes for {}".format(label_column)
            )
            model = LogisticRegression(featuresCol="features", labelCol="encoded_label", regParam=0.01)
            transformed = transformed.select(["features", "encoded_label"] + data.columns)
            training_part, test_part = transformed.randomSplit([0.8, 0.2])
            fitted = model.fit(training_part)
            model_details["accuracy"] = fitted.evaluate(test_part).accuracy
            coefficient_matrix = fitted.coefficientMatrix.toArray()
            coefficients: Any = cls.get_aggregate_coefficients(coefficient_matrix)
        else:
            logger.info(
                "Building linear regression model to identify correlated attributes for {}".format(label_column)
            )
            regression = LinearRegression(
                featuresCol="features", labelCol=label_column, regParam=0.3, elasticNetParam=0.8
            )
            transformed = transformed.select(["features", label_column])
            training_part, test_part = transformed.randomSplit([0.8, 0.2])
            fitted_regression = regression.fit(training_part)
            rmse = fitted_regression.evaluate(test_part).rootMeanSquaredError
            std_dev = test_part.select(F.stddev(label_column)).first()[0]  # type: ignore[index]
            model_details["normalized_rmse"] = rmse / std_dev if std_dev != 0 else 0
            coefficients = fitted_regression.coefficients

        model_details["training_features"] = categorical_features + numerical_features
        model_details["feature_coefficients"] = coefficients
        logger.info(
            "Time taken to build correlation identification model for the protected attribute {} is {} seconds.".format(
                label_column, (DateUtil.current_milli_time() - start_time) / 1000
            )
        )
        return model_details

    @classmethod
    def get_aggregate_coefficients(cls, coefficient_matrix: np.ndarray[Any, Any]) -> list[Any]:
        # The weight of a feature: the sum of the absolute values of its coefficients over every row.
        aggregate: list[Any] = [0] * len(coefficient_matrix[0])
        for row in coefficient_matrix:
            absolute_row = [abs(value) for value in row]
            for position in range(len(absolute_row)):
                aggregate[position] += absolute_row[position]
        return aggregate

    @classmethod
    @_needs_spark
    def find_correlated_attributes(
        cls, training_data: DataFrame, model_details: dict[str, Any], protected_attribute: str
    ) -> list[dict[str, Any]]:
        exact_type("model_details", model_details, dict)
        exact_type("protected_attribute", protected_attribute, str)
        logger.info("Identifying correlated attributes for {}".format(protected_attribute))
        start_time = DateUtil.current_milli_time()
        correlated_attribute_info: list[dict[str, Any]] = []
        features = model_details.get("feature_columns")
        categorical_features = model_details.get("categorical_columns")
        data = training_data.select(features + [protected_attribute])  # type: ignore[operator]
        details = cls.build_correlation_identification_model(
            data,
            features,  # type: ignore[arg-type]
            categorical_features,  # type: ignore[arg-type]
            protected_attribute,
        )

        model_type = details["model_type"]
        if (model_type == constants.CLASSIFICATION_MODEL_TYPE and details["accuracy"] < MODEL_ACCURACY_THRESHOLD) or (
            model_type == constants.REGRESSION_MODEL_TYPE and details["normalized_rmse"] > 1
        ):
            logger.info(
                "The quality of the generated correlation identification model is below threshold. "
                "Hence returning empty correlations for the protected attribute {}".format(protected_attribute)
            )
            return correlated_attribute_info

        # Each absolute coefficient's share of their sum, rounded. All-zero coefficients have no shares:
        # that is a division by zero, whatever their numeric type (numpy floats would give NaN instead).
        absolute_coefficients = [abs(coefficient) for coefficient in details["feature_coefficients"]]
        total = sum(absolute_coefficients)
        shares = []
        for coefficient in absolute_coefficients:
            share = float(coefficient)
            if total == 0:
                raise ZeroDivisionError("float division by zero")
            shares.append(round(share / total, 4))

        mean = statistics.mean(shares)
        deviation = statistics.stdev(shares)
        tau = mean - deviation if mean > deviation else mean + deviation

        candidates = {}
        for position, feature in enumerate(details["training_features"]):
            if shares[position] > tau:
                candidates[feature] = shares[position]
        ordered = sorted(candidates.items(), key=itemgetter(1), reverse=True)
        top_entries = [(feature, round(float(share), 4)) for feature, share in ordered[:5]]

        selected = [entry for entry in top_entries if entry[1] >= CORRELATION_COEFFICIENT_THRESHOLD]
        if not selected and sum(share for _, share in top_entries) >= CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD:
            running_total: float = 0
            for entry in top_entries:
                running_total += entry[1]
                selected.append(entry)
                if running_total >= CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD:
                    break

        if selected:
            for feature, share in selected:
                correlated_attribute_info.append({"feature": feature, "correlation_value": share})
        else:
            logger.info("There are no correlated attributes for protected attribute '{}'".format(protected_attribute))

        logger.info(
            "Time taken to find correlated attributes for the protected attribute {} is {} seconds.".format(
                protected_attribute, (DateUtil.current_milli_time() - start_time) / 1000
            )
        )
        return correlated_attribute_info


class MappingUtils:
    __doc__ = (
        "Class for computing the indirect majority/minority of correlated attributes from the majority/minority of "
        "the protected attribute"
    )

    @classmethod
    @_needs_spark
    def find_correlated_maj_min(
        cls, training_data: DataFrame, protected_attribute_details: dict[str, Any], correlated_attributes: list[str]
    ) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
        exact_type("protected_attribute_details", protected_attribute_details, dict)
        exact_type("correlated_attributes", correlated_attributes, list)
        start_time = DateUtil.current_milli_time()
        protected_attribute: Any = protected_attribute_details.get("feature")
        majority: Any = protected_attribute_details.get("majority")
        minority: Any = protected_attribute_details.get("minority")
        # The start goes to the root logger itself (logging.info would also configure it when it has no handler).
        logging.getLogger().info(
            "Started finding correlated majority/minority for the protected attribute {}".format(protected_attribute)
        )
        data = training_data.select([protected_attribute] + correlated_attributes)
        categorical_columns = [name for name, kind in data.dtypes if kind in ("string", "boolean")]
        majority_mapping = cls.find_maj_min_mapping(
            data, protected_attribute, majority, correlated_attributes, categorical_columns
        )
        minority_mapping = cls.find_maj_min_mapping(
            data, protected_attribute, minority, correlated_attributes, categorical_columns
        )
        logger.info(
            "Time taken to find correlated majority/minority for the protected attribute {} is {} seconds.".format(
                protected_attribute, (DateUtil.current_milli_time() - start_time) / 1000
            )
        )
        return majority_mapping, minority_mapping

    @classmethod
    @_needs_spark
    def find_maj_min_mapping(
        cls,
        data: DataFrame,
        protected_attribute: str,
        maj_min: list[Any],
        correlated_attributes: list[str],
        categorical_columns: list[str],
    ) -> list[dict[str, Any]]:
        exact_type("protected_attribute", protected_attribute, str)
        exact_type("maj_min", maj_min, list)
        exact_type("correlated_attributes", correlated_attributes, list)
        exact_type("categorical_columns", categorical_columns, list)
        maj_min_mapping = []
        for group in maj_min:
            attr_correlations = []
            if protected_attribute in categorical_columns:
                query = SQLUtils.get_cat_filter_query(protected_attribute, "==", [group])
            else:
                query = SQLUtils.get_num_filter_query(protected_attribute, [group])
            group_rows = data.filter(query)
            for attribute in correlated_attributes:
                if attribute in categorical_columns:
                    values = cls.get_mapping_for_categorical_corr_attr(group_rows, attribute)
                else:
                    values = cls.get_mapping_for_numerical_corr_attr(group_rows, attribute)
                attr_correlations.append({"feature": attribute, "values": values})
            maj_min_mapping.append({"feature_value": group, "correlations": attr_correlations})
        return maj_min_mapping

    @classmethod
    @_needs_spark
    def get_mapping_for_categorical_corr_attr(
        cls, spark_df: DataFrame, correlated_attribute: str
    ) -> list[dict[str, Any]]:
        exact_type("correlated_attribute", correlated_attribute, str)
        # Value and count come from one collection of the grouped count, so that a null value stays
        # None and the mapping costs one Spark job.
        rows = spark_df.groupBy(correlated_attribute).count().collect()
        values = [row[0] for row in rows]
        counts = [row[1] for row in rows]
        total = sum(counts)
        if total == 0:
            return []
        weights = {value: round(count / total, 4) for value, count in zip(values, counts)}
        ordered = sorted(weights.items(), key=itemgetter(1), reverse=True)
        kept = {value: weight for value, weight in ordered[:10] if weight > 0}
        return cls.get_formatted_correlation_values(kept)

    @classmethod
    @_needs_spark
    def get_mapping_for_numerical_corr_attr(
        cls, spark_df: DataFrame, correlated_attribute: str
    ) -> list[dict[str, Any]]:
        exact_type("correlated_attribute", correlated_attribute, str)
        bucket_column = "{}_buckets".format(correlated_attribute)
        discretizer = QuantileDiscretizer(
            numBuckets=BINS_COUNT,
            inputCol=correlated_attribute,
            outputCol=bucket_column,
            relativeError=0.01,
            handleInvalid="skip",
        )
        try:
            bucketizer = discretizer.fit(spark_df)
        except Exception as error:
            # Spark's fit cannot split a column without usable values (no rows, or only nulls and NaN);
            # such a group has no buckets. Checked only on this failure path, so a usable group costs
            # no extra Spark job.
            from pyspark.errors import ArrayIndexOutOfBoundsException

            if not isinstance(error, ArrayIndexOutOfBoundsException):
                raise
            column = F.col(correlated_attribute)
            usable = spark_df.filter(column.isNotNull() & ~F.isnan(column)).limit(1)
            if len(usable.take(1)) != 0:
                raise
            return []
        buckets = (
            bucketizer.transform(spark_df)
            .groupBy(bucket_column)
            .agg(
                F.count(correlated_attribute).alias("count"),
                F.min(correlated_attribute).alias("min"),
                F.max(correlated_attribute).alias("max"),
            )
            .collect()
        )
        ordered = sorted([row.asDict() for row in buckets], key=itemgetter("count"), reverse=True)

        intervals = []
        counts = []
        total = 0
        for bucket in ordered:
            intervals.append([bucket["min"], bucket["max"]])
            counts.append(bucket["count"])
            total += bucket["count"]
        if total == 0:
            return []

        corr_values = []
        for interval, count in zip(intervals, counts):
            weight = count / total
            if weight > 0:
                corr_values.append({"feature_value": interval, "relative_weight": round(float(weight), 4)})
        return corr_values

    @classmethod
    def get_formatted_correlation_values(cls, correlation_info: dict[Any, Any]) -> list[dict[str, Any]]:
        exact_type("correlation_info", correlation_info, dict)
        corr_values = []
        for value, weight in correlation_info.items():
            corr_values.append({"feature_value": value, "relative_weight": weight})
        return corr_values
