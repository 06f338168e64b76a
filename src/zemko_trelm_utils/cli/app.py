"""The ``ztu`` command line: its parser, the commands and their exit statuses.

Exit statuses: 0 done (for ``drift check``: no drift), 1 drift found, 2 bad input or usage, said in one
line on standard error (``--debug`` shows the traceback instead).
"""

from __future__ import annotations

import argparse
import json
import sys
import traceback
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import Any, NoReturn

from tqdm import tqdm

from zemko_trelm_utils.cli.inputs import InputError, one_line

PROGRAM = "ztu"
# The master of ``drift check --spark`` given without one: an embedded session on every core.
SPARK_CHECK_MASTER = "local[*]"
PICKLE_WARNING = (
    "Loading a pickle or joblib file runs the code in it: use only model files (and drift archives, "
    "which hold a pickled drift model) from a source you trust."
)


class Parser(argparse.ArgumentParser):
    """Usage errors in one line, naming the command and where its help is."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


class Steps:
    """A progress bar over a command's steps, on standard error; off when that is not a terminal or
    with ``--quiet``.
    """

    def __init__(self, total: int, show: bool) -> None:
        self.bar = tqdm(
            total=total, disable=not show, file=sys.stderr, leave=False, bar_format="{l_bar}{bar}| {n}/{total}"
        )
        self.started = False

    def __call__(self, name: str) -> None:
        if self.started:
            self.bar.update()
        self.started = True
        self.bar.set_description_str(name)

    def close(self) -> None:
        self.bar.close()


def shows_progress(args: argparse.Namespace) -> bool:
    return not args.quiet and sys.stderr.isatty()


@contextmanager
def steps(args: argparse.Namespace, total: int) -> Iterator[Steps]:
    bar = Steps(total, shows_progress(args))
    try:
        yield bar
    finally:
        bar.close()


def warn(lines: Sequence[str]) -> None:
    for line in lines:
        print(f"{PROGRAM}: warning: {line}", file=sys.stderr)


def write_json(path: Path, value: Any) -> None:
    try:
        path.write_text(json.dumps(value, indent=2, default=str) + "\n", encoding="utf-8")
    except OSError as error:
        raise InputError(f"{path}: cannot write the JSON result: {one_line(error)}") from error


# Commands


def drift_train(args: argparse.Namespace) -> int:
    from zemko_trelm_utils.cli import drift
    from zemko_trelm_utils.cli.inputs import choose_columns, load_model, read_table, require_column

    with steps(args, 6) as step:
        step("reading the reference rows")
        reference = read_table(args.reference)
        require_column(reference, args.label, "label", args.reference)
        step("loading the model")
        model = load_model(args.model)
        columns = choose_columns(reference, args.features, args.categorical, [args.label], model)
        result = drift.train(
            reference,
            args.label,
            model,
            columns,
            args.out,
            optimise=not args.no_optimise,
            progress=shows_progress(args),
            step=step,
        )
    warn(result.warnings)
    print(*result.lines(), sep="\n")
    return 0


def drift_check(args: argparse.Namespace) -> int:
    from zemko_trelm_utils.cli import drift, report
    from zemko_trelm_utils.cli.inputs import load_model, read_table, require_column

    thresholds = drift.Thresholds(
        max_accuracy_drop=args.max_accuracy_drop,
        max_flagged_share=args.max_flagged_share,
        feature_psi=args.feature_psi,
        alpha=args.alpha,
    )
    with steps(args, 8) as step:
        step("reading the archive")
        stored = drift.StoredArchive.read(args.archive)
        step("reading the batch")
        batch = read_table(args.data)
        if args.label is not None:
            require_column(batch, args.label, "label", args.data)
        step("loading the model")
        model = load_model(args.model)
        result = drift.check(
            stored, args.data, batch, model, label=args.label, thresholds=thresholds, spark_master=args.spark, step=step
        )
        step("writing the report")
        if args.report is not None:
            report.write(args.report, report.drift_report(result))
        if args.json is not None:
            write_json(args.json, result.to_json())
    print(*result.lines(), sep="\n")
    if args.report is not None:
        print(f"report: {args.report}")
    if args.json is not None:
        print(f"JSON: {args.json}")
    return result.exit_status


def fairness(args: argparse.Namespace) -> int:
    from zemko_trelm_utils.cli import report
    from zemko_trelm_utils.cli.fairness import run
    from zemko_trelm_utils.cli.inputs import choose_columns, read_table, require_column

    with steps(args, 3) as step:
        step("reading the data")
        frame = read_table(args.data)
        require_column(frame, args.protected, "protected", args.data)
        columns = choose_columns(frame, args.features, args.categorical, [args.protected])
        step(f"finding correlated attributes on Spark {args.master}")
        result = run(args.data, frame, args.protected, args.majority, args.minority, columns, args.master)
        step("writing the report")
        if args.report is not None:
            report.write(args.report, report.fairness_report(result))
        if args.json is not None:
            write_json(args.json, result.to_json())
    print(*result.lines(), sep="\n")
    if args.report is not None:
        print(f"report: {args.report}")
    if args.json is not None:
        print(f"JSON: {args.json}")
    return 0


# The parser


def share(text: str) -> float:
    """A number from 0 to 1."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"must be from 0 to 1, got {text}")
    return value


def positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be above 0, got {text}")
    return value


def parser() -> argparse.ArgumentParser:
    from service.core.entity.feature_drift import ALPHA, PSI_MAJOR
    from zemko_trelm_utils.cli.drift import MAX_ACCURACY_DROP, MAX_FLAGGED_SHARE

    common = Parser(add_help=False)
    common.add_argument("--quiet", action="store_true", help="no progress bars")
    common.add_argument("--debug", action="store_true", help="show the traceback of a failure")
    formatter = argparse.RawDescriptionHelpFormatter

    top = Parser(
        prog=PROGRAM,
        description="Drift and indirect-bias checks of a model's data, from the command line.",
        epilog=f"{PICKLE_WARNING}\nExit status: 0 done (no drift), 1 drift found, 2 bad input or usage.",
        formatter_class=formatter,
    )
    commands = top.add_subparsers(dest="command", metavar="COMMAND", required=True, parser_class=Parser)

    drift = commands.add_parser("drift", help="train a drift archive, check batches against it")
    drift_commands = drift.add_subparsers(dest="drift_command", metavar="COMMAND", required=True, parser_class=Parser)

    train = drift_commands.add_parser(
        "train",
        parents=[common],
        help="learn the drift archive from labelled reference rows",
        description=(
            "Train the drift detection model and learn the data constraints on labelled reference rows "
            "(rows the model never saw in its training), summarise each column, and write the drift archive."
        ),
        epilog=PICKLE_WARNING,
        formatter_class=formatter,
    )
    train.add_argument(
        "--reference", type=Path, required=True, metavar="FILE", help="the reference rows: CSV or Parquet"
    )
    train.add_argument("--label", required=True, metavar="COL", help="the label column")
    train.add_argument(
        "--model",
        type=Path,
        required=True,
        metavar="MODEL",
        help="the client model, pickled or saved with joblib: anything with predict_proba and predict",
    )
    train.add_argument(
        "--out", type=Path, required=True, metavar="ARCHIVE", help="where to write the archive (.tar.gz)"
    )
    train.add_argument(
        "--features",
        nargs="+",
        metavar="COL",
        help="feature columns (default: the columns the model was fitted on, else every column but the label)",
    )
    train.add_argument(
        "--categorical",
        nargs="*",
        metavar="COL",
        help="categorical columns (default: the features that are not numbers)",
    )
    train.add_argument("--no-optimise", action="store_true", help="skip the drift model's parameter search")
    train.set_defaults(run=drift_train)

    check = drift_commands.add_parser(
        "check",
        parents=[common],
        help="check a batch against a drift archive",
        description=(
            "Check a batch against a drift archive: the client model's estimated accuracy, the constraints "
            "each row breaks and each column's drift from the reference rows. Exit status 0: no drift; "
            "1: drift; 2: bad input or usage."
        ),
        epilog=PICKLE_WARNING,
        formatter_class=formatter,
    )
    check.add_argument("--archive", type=Path, required=True, metavar="ARCHIVE", help="the drift archive")
    check.add_argument("--data", type=Path, required=True, metavar="FILE", help="the batch: CSV or Parquet")
    check.add_argument("--model", type=Path, required=True, metavar="MODEL", help="the client model (pickle or joblib)")
    check.add_argument("--label", metavar="COL", help="the label column, when the batch has labels")
    check.add_argument("--report", type=Path, metavar="HTML", help="write the HTML report here")
    check.add_argument("--json", type=Path, metavar="FILE", help="write the result as JSON here")
    check.add_argument(
        "--max-accuracy-drop",
        type=share,
        default=MAX_ACCURACY_DROP,
        metavar="X",
        help=f"drift when the accuracy falls more than this below the reference's (default {MAX_ACCURACY_DROP})",
    )
    check.add_argument(
        "--max-flagged-share",
        type=share,
        default=MAX_FLAGGED_SHARE,
        metavar="X",
        help=f"drift when more than this share of rows break a constraint (default {MAX_FLAGGED_SHARE})",
    )
    check.add_argument(
        "--feature-psi",
        type=positive,
        default=PSI_MAJOR,
        metavar="X",
        help=f"a column drifts from this population stability index on (default {PSI_MAJOR}: a major shift)",
    )
    check.add_argument(
        "--alpha",
        type=share,
        default=ALPHA,
        metavar="X",
        help=f"level of the columns' tests, shared out over the columns (default {ALPHA})",
    )
    check.add_argument(
        "--spark",
        nargs="?",
        const=SPARK_CHECK_MASTER,
        metavar="MASTER",
        help=(
            "check the constraints on Spark, for big batches: on MASTER, or without one on an embedded local "
            f"session using every core ({SPARK_CHECK_MASTER}; needs pyspark and Java 17 or 21); the file is "
            "read by Spark where it runs, the rest of the check runs here"
        ),
    )
    check.set_defaults(run=drift_check)

    bias = commands.add_parser(
        "fairness",
        parents=[common],
        help="find the attributes correlated with a protected attribute, on Spark",
        description=(
            "Find the attributes correlated with a protected attribute, with their shares, and how its "
            "majority and minority groups are distributed over them. Runs on Spark: an embedded local "
            "session by default (Java 17 or 21 needed), or any master."
        ),
        formatter_class=formatter,
    )
    bias.add_argument("--data", type=Path, required=True, metavar="FILE", help="the data: CSV or Parquet")
    bias.add_argument("--protected", required=True, metavar="COL", help="the protected attribute")
    bias.add_argument("--majority", nargs="+", required=True, metavar="V", help="its majority group values")
    bias.add_argument("--minority", nargs="+", required=True, metavar="V", help="its minority group values")
    bias.add_argument(
        "--features",
        nargs="+",
        metavar="COL",
        help="attributes to consider (default: every column but the protected one)",
    )
    bias.add_argument(
        "--categorical", nargs="*", metavar="COL", help="categorical attributes (default: those that are not numbers)"
    )
    bias.add_argument("--report", type=Path, metavar="HTML", help="write the HTML report here")
    bias.add_argument("--json", type=Path, metavar="FILE", help="write the result as JSON here")
    bias.add_argument("--master", default="local[2]", metavar="URL", help="Spark master (default: local[2], embedded)")
    bias.set_defaults(run=fairness)
    return top


def run(argv: Sequence[str] | None = None) -> int:
    """Run the command line ``argv`` (default: the process's) and return its exit status."""
    args = parser().parse_args(argv)
    command: Callable[[argparse.Namespace], int] = args.run
    try:
        return command(args)
    except KeyboardInterrupt:
        return 130
    except Exception as error:  # noqa: BLE001 - every failure becomes one line and status 2
        if args.debug:
            traceback.print_exc()
        else:
            detail = one_line(error) if isinstance(error, InputError) else f"{type(error).__name__}: {one_line(error)}"
            print(
                f"{PROGRAM}: error: {detail}" + ("" if isinstance(error, InputError) else " (--debug shows where)"),
                file=sys.stderr,
            )
        return 2


def main(argv: Sequence[str] | None = None) -> NoReturn:
    sys.exit(run(argv))
