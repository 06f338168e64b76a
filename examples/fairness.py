"""Indirect bias: which attributes stand in for a protected one, and how they split its groups.

Generated job applicants carry the protected attribute ``sex`` and eight
other attributes. Three of them are proxies built into the data: the group
of the first name (by its last letter), the height and part-time work all
depend on ``sex``; the other five are noise. ``CorrelationUtils`` trains a
model that predicts ``sex`` from the other attributes and reports the ones
that carry most of its weight; ``MappingUtils`` then describes, for the
majority group and the minority group, how the values of those attributes
are distributed: the most frequent categories, or ten quantile intervals of
a number, each with the share of the group's rows that hold it.

Runs on a local Spark session (``zemko_trelm_utils.testing``), started and
stopped here.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import Any, Final

import numpy as np
import numpy.typing as npt
from pyspark.sql import DataFrame, SparkSession
from pyspark.sql.types import BooleanType, DoubleType, LongType, StringType, StructField, StructType

from zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor import CorrelationUtils, MappingUtils
from zemko_trelm_utils.testing.spark import local_session

SEED: Final = 5
ROWS: Final = 5_000

PROTECTED: Final = "sex"
MAJORITY: Final = ["male"]
MINORITY: Final = ["female"]
PROXIES: Final = ["first_name_group", "height_cm", "part_time"]
NOISE: Final = ["years_experience", "test_score", "region", "degree", "has_referral"]
FEATURES: Final = PROXIES + NOISE
CATEGORICAL: Final = ["first_name_group", "part_time", "region", "degree", "has_referral"]

SCHEMA: Final = StructType(
    [
        StructField(PROTECTED, StringType()),
        StructField("first_name_group", StringType()),
        StructField("height_cm", DoubleType()),
        StructField("part_time", BooleanType()),
        StructField("years_experience", LongType()),
        StructField("test_score", DoubleType()),
        StructField("region", StringType()),
        StructField("degree", StringType()),
        StructField("has_referral", BooleanType()),
    ]
)

FEMALE_SHARE: Final = 0.45
NAME_GROUPS: Final = ["ends in consonant", "ends in e/i/y", "ends in a"]
# Listed from the most frequent group overall to the least, so that the string
# indexer's codes (by frequency) rise with the share of women in the group.
NAME_GROUP_SHARES: Final = {"female": [0.20, 0.35, 0.45], "male": [0.65, 0.28, 0.07]}
HEIGHT: Final = {"female": (166.5, 7.0), "male": (174.0, 7.0)}  # mean and spread in cm
PART_TIME_SHARE: Final = {"female": 0.57, "male": 0.08}
TELLING_RATIO: Final = 3.0  # a value this many times as frequent in the minority group is shown at the end


def applicants(spark: SparkSession, rng: np.random.Generator, rows: int) -> DataFrame:
    """``rows`` generated applicants as a Spark frame of ``SCHEMA``, drawn from ``rng``.

    The three proxies are balanced so that each carries about a third of the
    weight of a model predicting ``sex``; the noise columns do not depend on it.
    """
    female = rng.random(rows) < FEMALE_SHARE
    sex = np.where(female, "female", "male")

    def by_sex(draw_female: npt.ArrayLike, draw_male: npt.ArrayLike) -> np.ndarray:
        return np.where(female, draw_female, draw_male)

    shares = np.where(female[:, None], NAME_GROUP_SHARES["female"], NAME_GROUP_SHARES["male"])
    name_group = np.array(NAME_GROUPS)[(rng.random(rows)[:, None] > shares.cumsum(axis=1)).sum(axis=1)]
    height = by_sex(rng.normal(*HEIGHT["female"], rows), rng.normal(*HEIGHT["male"], rows)).round(1)
    part_time = rng.random(rows) < by_sex(PART_TIME_SHARE["female"], PART_TIME_SHARE["male"])
    columns = [
        sex,
        name_group,
        height,
        part_time,
        rng.integers(0, 30, rows),
        rng.normal(70.0, 10.0, rows).round(2),
        rng.choice(["north", "south", "east", "west"], rows),
        rng.choice(["none", "bachelor", "master", "doctorate"], rows, p=[0.3, 0.4, 0.25, 0.05]),
        rng.random(rows) < 0.3,
    ]
    return spark.createDataFrame(list(zip(*(column.tolist() for column in columns), strict=True)), SCHEMA)


def describe_proxies() -> None:
    """How the proxies are drawn, one line each."""
    female, male = NAME_GROUP_SHARES["female"][-1], NAME_GROUP_SHARES["male"][-1]
    print(f"    {'first_name_group':<17} {NAME_GROUPS[-1]!r}: {female:.0%} of women, {male:.0%} of men")
    print(f"    {'height_cm':<17} mean {HEIGHT['female'][0]:.1f} cm for women, {HEIGHT['male'][0]:.1f} cm for men")
    print(
        f"    {'part_time':<17} {PART_TIME_SHARE['female']:.0%} of women work part time, "
        f"{PART_TIME_SHARE['male']:.0%} of men"
    )


def show_groups(title: str, mapping: Sequence[dict[str, Any]], counts: dict[str, int]) -> None:
    """Each group of a group mapping with its row count, then one line per correlated attribute."""
    for group in mapping:
        value = group["feature_value"]
        print(f"    {title} {PROTECTED} = {value!r} ({counts[value]:,} rows):")
        for correlation in group["correlations"]:
            show_values(correlation["feature"], correlation["values"])


def show_values(attribute: str, values: Sequence[dict[str, Any]], shown: int = 3) -> None:
    """The attribute and its first ``shown`` values or intervals with their weights; for a
    numerical attribute a second line with the range of its intervals and their middle half."""
    listed = ", ".join(f"{value_text(v['feature_value'])} {v['relative_weight']:.4f}" for v in values[:shown])
    if len(values) > shown:
        listed += f", +{len(values) - shown} more"
    print(f"      {attribute:<17} {listed}")
    if values and isinstance(values[0]["feature_value"], list):
        low = min(v["feature_value"][0] for v in values)
        high = max(v["feature_value"][1] for v in values)
        half_low, half_high = middle_half(values)
        print(
            f"      {'':<17} {len(values)} intervals over {number(low)}-{number(high)}, "
            f"the middle half of the rows in {number(half_low)}-{number(half_high)}"
        )


def value_text(value: Any) -> str:
    """A category as itself, a numerical bucket as [low, high]."""
    if isinstance(value, list):
        return f"[{number(value[0])}, {number(value[1])}]"
    return str(value)


def number(value: float) -> str:
    """A whole number as it is, another to one decimal, as the heights are drawn."""
    return f"{value}" if isinstance(value, int) else f"{value:.1f}"


def middle_half(values: Sequence[dict[str, Any]]) -> tuple[float, float]:
    """Where the middle half of the rows lies, to the bucket: the buckets taken in the order
    of their values, from the low end of the one where the first quarter of the weight ends
    to the high end of the one where the third quarter ends."""
    buckets = sorted(values, key=lambda v: v["feature_value"][0])
    total = sum(v["relative_weight"] for v in buckets)
    low: float | None = None
    running = 0.0
    for bucket in buckets:
        running += bucket["relative_weight"]
        if low is None and running >= total / 4:
            low = bucket["feature_value"][0]
        # Past three quarters of the weight is past the first quarter, so low is set by then.
        if low is not None and running >= 3 * total / 4:
            return low, bucket["feature_value"][1]
    # The running sum ends at the total, so the last bucket has returned at the latest.
    raise ValueError("the buckets' weights do not add up to their total")


def telling_values(majority: dict[str, Any], minority: dict[str, Any]) -> Iterator[tuple[str, Any, float, float]]:
    """Per categorical attribute, the value whose share in the minority group is the largest
    multiple (at least ``TELLING_RATIO``) of its share in the majority group:
    (attribute, value, minority weight, majority weight)."""
    for correlation, majority_correlation in zip(minority["correlations"], majority["correlations"], strict=False):
        values = correlation["values"]
        if not values or isinstance(values[0]["feature_value"], list):
            continue
        other = {v["feature_value"]: v["relative_weight"] for v in majority_correlation["values"]}

        def ratio(entry: dict[str, Any]) -> float:
            # Called only within this iteration (max and the test below), so ``other`` is the current one.
            return float(entry["relative_weight"] / other.get(entry["feature_value"], 1e-4))  # noqa: B023

        best = max(values, key=ratio)
        if ratio(best) >= TELLING_RATIO:
            yield (
                correlation["feature"],
                best["feature_value"],
                best["relative_weight"],
                other.get(best["feature_value"], 0.0),
            )


def main() -> None:
    spark = local_session("indirect-bias walk-through")
    try:
        data = applicants(spark, np.random.default_rng(SEED), ROWS).cache()
        counts: dict[str, int] = dict(data.groupBy(PROTECTED).count().collect())
        print(
            f"  {sum(counts.values()):,} applicants, {counts['female']:,} female and {counts['male']:,} male, "
            f"with {len(FEATURES)} attributes besides {PROTECTED!r}; drawn as proxies of it:"
        )
        describe_proxies()
        print(f"  and as noise: {', '.join(NOISE)}")

        # The model is trained on a random 80% of the rows and checked on the
        # rest, so the shares vary a little from run to run.
        model_details = {"feature_columns": FEATURES, "categorical_columns": CATEGORICAL}
        correlated = CorrelationUtils.find_correlated_attributes(data, model_details, PROTECTED)
        print(
            f"  find_correlated_attributes: the attributes that predict {PROTECTED!r}, "
            "with their share of the model's weight"
        )
        for entry in correlated:
            print(f"    {entry['feature']:<19} {entry['correlation_value']:.4f}")

        names = [entry["feature"] for entry in correlated]
        details = {"feature": PROTECTED, "majority": MAJORITY, "minority": MINORITY}
        majority, minority = MappingUtils.find_correlated_maj_min(data, details, names)
        print(f"  find_correlated_maj_min, majority {MAJORITY}, minority {MINORITY}: per group, each attribute's")
        print("  most frequent values or the intervals holding most rows, with their share of the group's rows")
        show_groups("majority", majority, counts)
        show_groups("minority", minority, counts)

        print(f"  values at least {TELLING_RATIO:g} times as frequent among {MINORITY[0]!r} as among {MAJORITY[0]!r}:")
        for attribute, value, minority_weight, majority_weight in telling_values(majority[0], minority[0]):
            print(
                f"    {f'{attribute} = {value!r}':<31} {minority_weight:.4f} of the {MINORITY[0]!r} rows, "
                f"{majority_weight:.4f} of the {MAJORITY[0]!r} rows"
            )
    finally:
        spark.stop()


if __name__ == "__main__":
    main()
