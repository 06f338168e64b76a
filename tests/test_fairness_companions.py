"""Tests for the helpers of the batch fairness jobs: group filters on real Spark frames,
the millisecond clock, nested lookups and the model types."""

from __future__ import annotations

import time
from decimal import Decimal
from types import SimpleNamespace
from typing import Any, NamedTuple

import numpy as np
import pytest
from pyspark.sql import Column, DataFrame, SparkSession
from pyspark.sql.types import (
    BooleanType,
    DoubleType,
    IntegerType,
    StringType,
    StructField,
    StructType,
)

from zemko_trelm_utils.fairness.batch.utils import constants
from zemko_trelm_utils.fairness.batch.utils.date_util import DateUtil
from zemko_trelm_utils.fairness.batch.utils.python_util import get
from zemko_trelm_utils.fairness.batch.utils.sql_utils import SQLUtils

QUOTE = "O'Brien"
DOUBLE_QUOTE = 'say "hi"'
INJECTION = "x' OR '1'='1"

SCHEMA = StructType(
    [
        StructField("id", IntegerType()),
        StructField("name", StringType()),
        StructField("flag", BooleanType()),
        StructField("n", IntegerType()),
        StructField("score", DoubleType()),
        StructField("home country", StringType()),
        StructField("a.b", IntegerType()),
        StructField("odd`name", StringType()),
    ]
)
ROWS = [
    # id  name          flag   n     score  home country  a.b   odd`name
    (0, "alice", True, 1, 0.5, "France", 10, "p"),
    (1, QUOTE, False, 2, 1.5, "Ireland", 20, "q"),
    (2, DOUBLE_QUOTE, None, 3, 2.5, "France", 30, None),
    (3, None, True, 4, None, None, 40, "p"),
    (4, "alice", False, 5, 2.5, "Chile", None, "q"),
    (5, "bob", True, None, 3.0, "Ireland", 10, "p"),
]
ALL = {row[0] for row in ROWS}


@pytest.fixture(scope="module")
def frame(spark: SparkSession) -> DataFrame:
    return spark.createDataFrame(ROWS, SCHEMA)


def selected(frame: DataFrame, condition: Column) -> set[int]:
    return {row["id"] for row in frame.filter(condition).select("id").collect()}


# ---- categorical groups ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("column", "operator", "values", "expected"),
    [
        ("name", "==", ["alice"], {0, 4}),
        ("name", "==", [QUOTE], {1}),
        ("name", "==", [DOUBLE_QUOTE], {2}),
        ("name", "==", [INJECTION], set()),
        ("name", "==", ["alice", "bob"], {0, 4, 5}),
        ("name", "==", [None], {3}),
        ("name", "==", ["bob", None], {3, 5}),
        ("name", "==", [np.str_("alice")], {0, 4}),
        ("name", "==", [], set()),
        ("name", "!=", ["alice"], {1, 2, 3, 5}),
        ("name", "!=", [QUOTE, None], {0, 2, 4, 5}),
        ("name", "!=", [INJECTION], ALL),
        ("name", "!=", [], ALL),
        ("flag", "==", [True], {0, 3, 5}),
        ("flag", "==", [False], {1, 4}),
        ("flag", "==", [None], {2}),
        ("flag", "==", [np.bool_(False)], {1, 4}),
        ("flag", "!=", [True], {1, 2, 4}),
        ("n", "==", [3], {2}),
        ("n", "==", [2, 5, None], {1, 4, 5}),
        ("score", "==", [2.5], {2, 4}),
        ("home country", "==", ["Ireland"], {1, 5}),
        ("a.b", "==", [10], {0, 5}),
        ("odd`name", "==", ["q"], {1, 4}),
        ("odd`name", "!=", ["p"], {1, 2, 4}),
    ],
)
def test_cat_filter_selects_the_rows_of_the_group(
    frame: DataFrame, column: str, operator: str, values: list[Any], expected: set[int]
) -> None:
    assert selected(frame, SQLUtils.get_cat_filter_query(column, operator, values)) == expected


@pytest.mark.parametrize("operator", ["=", "<>", "in", "LIKE", "", " =="])
def test_cat_filter_refuses_an_unknown_operator(operator: str) -> None:
    with pytest.raises(ValueError, match="unknown operator"):
        SQLUtils.get_cat_filter_query("name", operator, ["alice"])


@pytest.mark.parametrize(
    ("operator", "values", "shown"),
    [
        ("=", ["alice"], "'='"),
        (None, ["alice"], "None"),
        ("==\n", ["alice"], "'==\\n'"),
        # The operator is checked first, also when the values are refused too.
        ("in", "alice", "'in'"),
    ],
)
def test_cat_filter_unknown_operator_message(operator: Any, values: Any, shown: str) -> None:
    with pytest.raises(ValueError) as raised:
        SQLUtils.get_cat_filter_query("name", operator, values)
    assert str(raised.value) == f"unknown operator {shown} for a categorical filter; expected one of '==', '!='"


# ---- numerical groups -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("column", "values", "expected"),
    [
        ("n", [3], {2}),
        ("n", [2.0], {1}),
        ("n", [[2, 4]], {1, 2, 3}),
        ("n", [(2, 4)], {1, 2, 3}),
        ("n", [[3, 3]], {2}),
        ("n", [[6, 9]], set()),
        ("n", [1, [4, 5]], {0, 3, 4}),
        ("n", [[1, 1], [5, 9], 3], {0, 2, 4}),
        ("n", [np.int64(2), [np.float64(4.0), Decimal("5")]], {1, 3, 4}),
        ("n", [], set()),
        ("score", [2.5], {2, 4}),
        ("score", [[1.5, 2.5]], {1, 2, 4}),
        ("score", [[0.6, 1.4]], set()),
        ("score", [(1, 2)], {1}),
        ("score", [[float("-inf"), 1.5]], {0, 1}),
        ("a.b", [[15, 40]], {1, 2, 3}),
        ("a.b", [10], {0, 5}),
    ],
)
def test_num_filter_selects_the_rows_of_the_groups(
    frame: DataFrame, column: str, values: list[Any], expected: set[int]
) -> None:
    assert selected(frame, SQLUtils.get_num_filter_query(column, values)) == expected


@pytest.mark.parametrize(
    ("values", "message"),
    [
        (["3"], r"group at index 0 must be a number or a \[low, high\] pair of numbers, not '3'"),
        ([None], "group at index 0 must be a number"),
        ([True], "group at index 0 must be a number"),
        ([[1]], "group at index 0 must be a number"),
        ([[1, 2, 3]], "group at index 0 must be a number"),
        ([["a", "b"]], "group at index 0 must be a number"),
        ([[None, 3]], "group at index 0 must be a number"),
        ([[False, 1]], "group at index 0 must be a number"),
        ([{"low": 1, "high": 2}], "group at index 0 must be a number"),
        ([1, "x"], "group at index 1 must be a number"),
        ([[4, 2]], r"group at index 0 has low > high: \[4, 2\]"),
        ([[float("nan"), 1]], "group at index 0 has a NaN bound"),
    ],
)
# The filters build their column before they look at the values, which needs a running Spark
# context even for a call that is refused; without the session such a test would pass only
# after another one had started it.
@pytest.mark.usefixtures("spark")
def test_num_filter_refuses_a_malformed_group(values: list[Any], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        SQLUtils.get_num_filter_query("n", values)


@pytest.mark.parametrize(
    "query",
    [
        lambda: SQLUtils.get_num_filter_query("n", "12"),
        lambda: SQLUtils.get_cat_filter_query("name", "==", "alice"),
        lambda: SQLUtils.get_cat_filter_query("name", "==", None),  # type: ignore[arg-type]
    ],
    ids=["num-text", "cat-text", "cat-none"],
)
@pytest.mark.usefixtures("spark")
def test_values_must_be_a_list(query: Any) -> None:
    with pytest.raises(TypeError, match="values must be a list"):
        query()


@pytest.mark.parametrize(
    ("values", "message"),
    [
        ([[1, float("nan")]], "numerical group at index 0 has a NaN bound: [1, nan]"),
        ([(Decimal("NaN"), 1)], "numerical group at index 0 has a NaN bound: (Decimal('NaN'), 1)"),
        ([3, [np.float64("nan"), 2]], "numerical group at index 1 has a NaN bound: [np.float64(nan), 2]"),
        ([(5, Decimal("4.5"))], "numerical group at index 0 has low > high: (5, Decimal('4.5'))"),
        ([[np.int64(2), np.int64(1)]], "numerical group at index 0 has low > high: [np.int64(2), np.int64(1)]"),
        (
            [[1, 2], {1, 2}],
            "numerical group at index 1 must be a number or a [low, high] pair of numbers, not {1, 2}",
        ),
        (
            [np.str_("3")],
            "numerical group at index 0 must be a number or a [low, high] pair of numbers, not np.str_('3')",
        ),
    ],
)
@pytest.mark.usefixtures("spark")
def test_num_filter_malformed_group_message(values: list[Any], message: str) -> None:
    with pytest.raises(ValueError) as raised:
        SQLUtils.get_num_filter_query("n", values)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("values", "kind"),
    [
        (b"12", "bytes"),
        ({1, 2}, "set"),
        ({"low": 1, "high": 2}, "dict"),
        (5, "int"),
        (None, "NoneType"),
        ((v for v in [1, 2]), "generator"),
    ],
    ids=["bytes", "set", "dict", "int", "none", "generator"],
)
@pytest.mark.parametrize(
    "query",
    [
        lambda values: SQLUtils.get_num_filter_query("n", values),
        lambda values: SQLUtils.get_cat_filter_query("name", "==", values),
        lambda values: SQLUtils.get_cat_filter_query("name", "!=", values),
    ],
    ids=["num", "cat-equal", "cat-not-equal"],
)
@pytest.mark.usefixtures("spark")
def test_values_of_another_type_are_refused_by_name(query: Any, values: Any, kind: str) -> None:
    with pytest.raises(TypeError) as raised:
        query(values)
    assert str(raised.value) == f"values must be a list of values, not {kind}"


# ---- clock and model types ------------------------------------------------------------


def test_current_milli_time_is_whole_milliseconds_of_the_wall_clock() -> None:
    before = time.time_ns() // 1_000_000
    readings = [DateUtil.current_milli_time() for _ in range(200)]
    after = time.time_ns() // 1_000_000
    assert all(type(reading) is int for reading in readings)
    assert before <= readings[0] and readings[-1] <= after
    assert readings == sorted(readings)


def test_model_types_are_two_distinct_values() -> None:
    assert len({constants.CLASSIFICATION_MODEL_TYPE, constants.REGRESSION_MODEL_TYPE}) == 2


# ---- nested lookups -------------------------------------------------------------------


class Point(NamedTuple):
    x: int
    y: int


NESTED = {
    "model": {
        "features": [{"name": "age"}, {"name": "city"}],
        "threshold": None,
        "a.b": 1,
        0: "int key",
    },
    "point": Point(x=1, y=2),
    "job": SimpleNamespace(options={"k": "v"}),
}
MISSING = object()


@pytest.mark.parametrize(
    ("path", "expected"),
    [
        ("model.features.0.name", "age"),
        ("model.features.-1.name", "city"),
        (["model", "features", 1, "name"], "city"),
        ("model.features.2.name", MISSING),
        ("model.features.name", MISSING),
        ("model.features.0.name.0", MISSING),
        ("model.threshold", None),
        ("model.threshold.deeper", MISSING),
        ("model.unknown", MISSING),
        (["model", "a.b"], 1),
        ("model.a.b", MISSING),
        ("model.0", "int key"),
        ("point.x", 1),
        ("point.1", 2),
        ("job.options.k", "v"),
        ("job.unknown", MISSING),
        ("", NESTED),
        ([], NESTED),
    ],
)
def test_get_follows_the_path(path: Any, expected: object) -> None:
    assert get(NESTED, path, MISSING) == expected


def test_get_defaults_to_none() -> None:
    assert get(NESTED, "model.unknown") is None
