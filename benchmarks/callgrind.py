"""Instructions per call of each benchmarked operation, three ways and its floor, counted by callgrind.

Run from the repository root::

    .venv/bin/python benchmarks/callgrind.py                            # every operation (about 20 minutes)
    .venv/bin/python benchmarks/callgrind.py --only pindor.merge_ranges --impl native   # one figure, quickly
    .venv/bin/python benchmarks/callgrind.py --list                     # the operations' names

For every operation the benchmarks time, and for each implementation (the
plain-Python twin, the twin compiled by Cython, the native module, and the
benchmark's floor), one process runs under ``valgrind --tool=callgrind
--instr-atstart=no``: it builds the benchmark's data, makes the calls once
unmeasured (so the interpreter has specialised the code and every cache is
warm), then, with the collector paused, counts the instructions of an empty
run (the same driver over no element) and of a run of ``k`` calls, each
bracketed by client requests (``CALLGRIND_DUMP_STATS_AT``, through a small C
module built on first use). Instructions per call are the difference divided
by ``k``; for ``merge_ranges`` they are per range of the data set (one call
over 100,000 ranges). The driver is the one each benchmark uses:
``deque(map(op, values), maxlen=0)`` for single operations, a plain loop for
whole calls, one coroutine run by the event loop for the awaited checks, so
the floor's figure is what the driver and the cheapest call cost, and the
native module's distance above it is the module's own. The counts do not
depend on the machine's load; on one machine, one interpreter and one build
they repeat to within a few instructions per call (``--repeat 2`` shows it),
except for the authenticator, whose signing keys are new on every run.

Each worker imports whatever the running interpreter has installed, so after
rebuilding the native modules into ``.venv`` the same command measures the
new build. ``PYTHONHASHSEED`` is fixed for the workers. The Spark-bound
operations of velquor are not counted: their work runs in the JVM (Spark's
executors, JIT-compiled as they go), which callgrind cannot follow at a
usable speed or count reproducibly, and the module's own Python-side work is a
millisecond against seconds of Spark; ``bench_velquor.py`` times them.

valgrind comes from Debian's ``valgrind`` package, with the headers the
client-request module is built against; ``scripts/run-benchmarks.sh``
installs it when missing, and this script stops saying so if it is not there.
"""

from __future__ import annotations

import argparse
import fnmatch
import gc
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass, field
from operator import attrgetter
from pathlib import Path
from typing import Any

BENCHMARKS = Path(__file__).resolve().parent
if str(BENCHMARKS) not in sys.path:
    sys.path.insert(0, str(BENCHMARKS))
import compiled_twins  # noqa: E402 - beside this file

ROOT = BENCHMARKS.parent
if str(ROOT) not in sys.path:
    sys.path.append(str(ROOT))  # the twins

IMPLEMENTATIONS = ("python", "compiled", "native", "floor")
SEED = 20240607  # the benchmarks' default seed
HASH_SEED = "0"
DEFAULT_OUT = ROOT / "build" / "callgrind"

# A pair of runs: the empty one (the driver over nothing) and the one with k calls; and the units per call.
type Runs = tuple[Callable[[], object], Callable[[], object]]


class CallgrindError(RuntimeError):
    """valgrind is missing, or a worker failed."""


# ---- the client-request module --------------------------------------------------------------

REQUESTS_SOURCE = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <valgrind/callgrind.h>

static PyObject *dump(PyObject *self, PyObject *name) {
    const char *text = PyUnicode_AsUTF8(name);
    if (text == NULL) return NULL;
    CALLGRIND_DUMP_STATS_AT(text);
    Py_RETURN_NONE;
}
static PyObject *start(PyObject *self, PyObject *unused) { CALLGRIND_START_INSTRUMENTATION; Py_RETURN_NONE; }
static PyObject *stop(PyObject *self, PyObject *unused) { CALLGRIND_STOP_INSTRUMENTATION; Py_RETURN_NONE; }
static PyObject *running(PyObject *self, PyObject *unused) { return PyLong_FromLong(RUNNING_ON_VALGRIND); }

static PyMethodDef methods[] = {
    {"dump", dump, METH_O, "Dump the counts since the last dump, naming the dump."},
    {"start", start, METH_NOARGS, "Start instrumenting."},
    {"stop", stop, METH_NOARGS, "Stop instrumenting."},
    {"running", running, METH_NOARGS, "How many valgrinds this process runs under (0: none)."},
    {NULL, NULL, 0, NULL},
};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_callgrind_requests", NULL, 0, methods};
PyMODINIT_FUNC PyInit__callgrind_requests(void) { return PyModule_Create(&module); }
"""
HEADER_FILE = Path("/usr/include/valgrind/callgrind.h")


def valgrind() -> str:
    """The valgrind command, or a CallgrindError saying how to get it."""
    found = shutil.which("valgrind")
    if found is None or not HEADER_FILE.exists():
        raise CallgrindError(
            "valgrind (with its headers) is missing: install Debian's valgrind package"
            " (apt-get install valgrind; scripts/run-benchmarks.sh does it when it can)"
        )
    return found


def requests_module(cache: Path) -> Path:
    """The folder holding ``_callgrind_requests``, built there first if need be."""
    command = [*compiled_twins.compile_command(), *compiled_twins.link_command()]
    key = hashlib.sha256("\0".join([REQUESTS_SOURCE, sys.version, *command]).encode()).hexdigest()[:16]
    folder = cache / f"requests-{key}"
    target = folder / f"_callgrind_requests{compiled_twins.suffix()}"
    if target.exists():
        return folder
    cache.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix=".requests-", dir=cache))
    try:
        (work / "_callgrind_requests.c").write_text(REQUESTS_SOURCE)
        compiled_twins.run([*compiled_twins.compile_command(), "-c", "_callgrind_requests.c", "-o", "r.o"], work)
        compiled_twins.run([*compiled_twins.link_command(), "r.o", "-o", target.name], work)
        try:
            work.rename(folder)
        except OSError:
            if not target.exists():
                raise
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return folder


# ---- the operations -----------------------------------------------------------------------------


@dataclass(frozen=True)
class Operation:
    """One measured operation: its name, what a figure counts (a call or a range), the calls of the
    counted run, and ``prepare(implementation, k)``, which builds the data and returns the empty run,
    the run of ``k`` calls and the units per call (1, or the ranges one merge_ranges call merges)."""

    name: str
    unit: str
    k: int
    prepare: Callable[[str, int], tuple[Runs, int]] = field(repr=False)
    floor: str  # what the floor is, as the table's note says


def mapped(f: Callable[..., object], columns: list[list[Any]], k: int) -> Runs:
    """The benchmarks' ``deque(map(f, *columns), maxlen=0)`` over no element and over the first k."""
    some = [column[:k] for column in columns]
    none: list[list[Any]] = [[] for _ in columns]
    return (lambda: deque(map(f, *none), maxlen=0)), (lambda: deque(map(f, *some), maxlen=0))


def looped(call: Callable[[], object], k: int) -> Runs:
    """A loop making ``call()`` no time and k times."""

    def runs(n: int) -> Callable[[], object]:
        def run() -> None:
            for _ in range(n):
                call()

        return run

    return runs(0), runs(k)


def pick(implementation: str, **choices: Any) -> Any:
    return choices[implementation]


# ---- pindor


def pindor_merge(title: str) -> Callable[[str, int], tuple[Runs, int]]:
    def prepare(implementation: str, k: int) -> tuple[Runs, int]:
        import bench_pindor as bench

        cases = {
            case: (bounds, counts, options) for case, bounds, counts, options in bench.merge_cases(random.Random(SEED))
        }
        bounds, counts, options = cases[title]
        from twins import pindor as twin
        from zemko_trelm_utils.drift.batch.constraints import pindor as native

        cls = pindor_classes(implementation)
        ranges = [cls(b, c) for b, c in zip(bounds, counts, strict=True)]
        merge = pick(
            implementation,
            python=twin.merge_ranges,
            compiled=bench.cy_merge_ranges,
            native=native.merge_ranges,
            floor=None,
        )
        by_min = attrgetter("min")
        call: Callable[[], object] = (
            (lambda: sorted(ranges, key=by_min)) if merge is None else (lambda: merge(ranges, **options))
        )
        return looped(call, k), len(ranges)

    return prepare


def pindor_classes(implementation: str) -> Any:
    import bench_pindor as bench
    from twins import pindor as twin
    from zemko_trelm_utils.drift.batch.constraints import pindor as native

    return pick(implementation, python=twin.Range, compiled=bench.CyRange, native=native.Range, floor=native.Range)


def pindor_has(implementation: str, k: int) -> tuple[Runs, int]:
    rng = random.Random(SEED)
    values = [rng.uniform(0.0, 3000.0) for _ in range(k)]
    if implementation == "floor":  # imports nothing: the quick figure the test suite counts
        return mapped(id, [values], k), 1
    receiver = pindor_classes(implementation)([1000.0, 2000.0], 1)
    return mapped(receiver.has, [values], k), 1


def pindor_pairwise(method: str) -> Callable[[str, int], tuple[Runs, int]]:
    def prepare(implementation: str, k: int) -> tuple[Runs, int]:
        import bench_pindor as bench

        cls = pindor_classes(implementation)
        others = [cls(b, 1) for b in bench.float_bounds(random.Random(SEED), k, span=3000.0, width=50.0)]
        # merge widens the receiver and grows its count; neither changes its cost.
        receiver = cls([1000.0, 2000.0], 0 if method == "merge" else 1)
        return mapped(id if implementation == "floor" else getattr(receiver, method), [others], k), 1

    return prepare


def pindor_build(implementation: str, k: int) -> tuple[Runs, int]:
    import bench_pindor as bench

    rng = random.Random(SEED)
    bounds, counts = bench.float_bounds(rng, k), bench.counts_for(rng, k)
    cls = slice if implementation == "floor" else pindor_classes(implementation)
    return mapped(cls, [bounds, counts], k), 1


# ---- maviel


def maviel_constraint(implementation: str, columns: list[Any]) -> Any:
    import bench_maviel as bench

    native, python, compiled = bench.make_constraints(columns)
    return pick(implementation, python=python, compiled=compiled, native=native, floor=native)


def maviel_violation_info(implementation: str, k: int) -> tuple[Runs, int]:
    import bench_maviel as bench

    constraint = maviel_constraint(implementation, bench.PARAMETERS)
    f = slice if implementation == "floor" else constraint.get_violation_info
    return mapped(f, [[bench.CODE] * k, [bench.PARAMETERS] * k], k), 1


def maviel_check(implementation: str, k: int) -> tuple[Runs, int]:
    import numpy as np
    import pandas as pd

    import bench_maviel as bench

    payload = bench.payload_frame(np.random.default_rng(SEED))
    result_df = pd.DataFrame(index=payload.index)
    constraint = maviel_constraint(implementation, bench.CONSTRAINT_COLUMNS)
    columns = constraint.columns
    call: Callable[[], object] = (
        (lambda: payload.dropna(subset=columns))
        if implementation == "floor"
        else (lambda: constraint.check_violations(payload, result_df))
    )
    return looped(call, k), 1


# ---- tamsel


def tamsel_frames() -> tuple[Any, Any, Any]:
    """The benchmark's data, drawn in its order: the str and object column frames, then the archive's."""
    import numpy as np

    import bench_tamsel as bench

    rng = np.random.default_rng(SEED)
    by_str, by_object = bench.training_frame(rng, False), bench.training_frame(rng, True)
    return by_str, by_object, rng


def tamsel_trainer(implementation: str) -> Any:
    import bench_tamsel as bench
    from twins import tamsel as twin
    from zemko_trelm_utils.drift import tamsel as native

    return pick(
        implementation,
        python=twin.DriftTrainer,
        compiled=bench.CyDriftTrainer,
        native=native.DriftTrainer,
        floor=None,
    )


def tamsel_build(object_columns: bool) -> Callable[[str, int], tuple[Runs, int]]:
    def prepare(implementation: str, k: int) -> tuple[Runs, int]:
        import bench_tamsel as bench

        by_str, by_object, _ = tamsel_frames()
        frame = by_object if object_columns else by_str
        options = bench.trainer_options(frame)
        cls = tamsel_trainer(implementation)
        if cls is None:
            cls = bench.validation_floor(options["feature_columns"], options["categorical_columns"])
        return mapped(cls, [[frame] * k, [options] * k], k), 1

    return prepare


def tamsel_archive(implementation: str, k: int) -> tuple[Runs, int]:
    import sklearn

    import bench_tamsel as bench

    _, _, rng = tamsel_frames()
    frame = bench.training_frame(rng, object_columns=False)
    options = bench.trainer_options(frame)
    model = bench.ModelDouble(rng, bench.MODEL_BYTES)
    constraints = bench.ConstraintsDouble(bench.constraints_json(rng, bench.CONSTRAINTS_BYTES))
    cls = tamsel_trainer(implementation)
    if cls is None:
        properties = {"drift_model_version": f"scikit-learn-{sklearn.__version__}"}
        return looped(lambda: bench.archive_floor(model, properties, constraints.to_json()), k), 1
    trainer = cls(frame, options)
    trainer.drift_detection_model = model
    trainer.constraints = constraints
    return looped(trainer.get_archive, k), 1


# ---- authenticator

_AUTH_STACK = ExitStack()  # the key servers and the event loop live as long as the worker
KEYS = DEFAULT_OUT / "keys"


def kept_key(kid: str, make: Callable[[], Any]) -> Any:
    """The private key kept under ``kid`` in ``KEYS``, made by ``make`` and kept there on first use: every
    worker signs with the same keys, so a signature check costs the same in every count."""
    from cryptography.hazmat.primitives import serialization

    path = KEYS / f"{kid}.pem"
    if not path.exists():
        KEYS.mkdir(parents=True, exist_ok=True)
        text = make().private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
        fd, temporary = tempfile.mkstemp(dir=KEYS)
        with os.fdopen(fd, "wb") as file:
            file.write(text)
        os.replace(temporary, path)  # a concurrent first use may win: both keys are valid, one is kept
    return serialization.load_pem_private_key(path.read_bytes(), password=None)


def keep_auth_keys() -> tuple[Callable[..., Any], Callable[..., Any]]:
    """The authenticator benchmark's signing identities, with kept keys instead of new ones."""
    import bench_authenticator as bench
    from zemko_trelm_utils.testing import tokens as identity

    def rsa(kid: str = "rsa-1", alg: str = "RS256", bits: int = 2048) -> Any:
        return identity.Identity(
            kid, alg, kept_key(f"{kid}-{bits}", lambda: identity.rsa_identity(kid, alg, bits).private_key)
        )

    def ec(kid: str = "ec-1", alg: str = "ES256") -> Any:
        return identity.Identity(kid, alg, kept_key(f"{kid}-{alg}", lambda: identity.ec_identity(kid, alg).private_key))

    vars(bench).update(rsa_identity=rsa, ec_identity=ec)
    return rsa, ec


def auth_bench() -> Any:
    import bench_authenticator as bench

    keep_auth_keys()
    return bench.Bench(_AUTH_STACK, random.Random(SEED), 1)


@contextmanager
def nothing() -> Iterator[None]:
    yield


def in_deployment(context: Callable[[], Any], runs: Runs) -> Runs:
    """Both runs inside the deployment's environment (entered per run: the same cost in both)."""

    def wrap(run: Callable[[], object]) -> Callable[[], object]:
        def wrapped() -> object:
            with context():
                return run()

        return wrapped

    return wrap(runs[0]), wrap(runs[1])


def auth_check(case_name: str, awaited: bool) -> Callable[[str, int], tuple[Runs, int]]:
    def prepare(implementation: str, k: int) -> tuple[Runs, int]:
        import bench_authenticator as bench
        from zemko_trelm_utils.common.security import authenticator as native

        b = auth_bench()
        case = getattr(b, case_name)
        module = pick(implementation, python=b.python, compiled=b.compiled, native=native, floor=None)
        service = case.token.startswith("qaro-")

        def runs(n: int) -> Callable[[], object]:
            headers, tokens = [case.header] * n, [case.token] * n
            if module is not None:
                if awaited:
                    return bench.check_loop_async(b.loop, module.Authenticator, headers)
                return bench.check_loop(module.Authenticator, headers)
            if service and awaited:
                return bench.service_loop_async(b.loop, tokens, b.credentials)
            if service:
                return bench.service_loop(tokens, b.credentials)
            if awaited:
                return bench.decode_loop_async(b.loop, tokens, case.async_key(b.loop))
            return bench.decode_loop(tokens, case.key())

        return in_deployment(lambda: bench.deployment(case.kind, case.url), (runs(0), runs(k))), 1

    return prepare


def auth_build(implementation: str, k: int) -> tuple[Runs, int]:
    import bench_authenticator as bench
    from zemko_trelm_utils.common.security import authenticator as native

    b = auth_bench()
    case = b.cloud
    cls = pick(
        implementation,
        python=b.python.Authenticator,
        compiled=b.compiled.Authenticator,
        native=native.Authenticator,
        floor=bench.NoOp,
    )
    return in_deployment(lambda: bench.deployment(case.kind, case.url), mapped(cls, [[case.header] * k], k)), 1


# ---- the list

DECODE = "bare jwt.decode with the cached key"
OPERATIONS = (
    Operation("pindor.merge_ranges[floats, buffer=0.1]", "range", 1, pindor_merge("floats, buffer=0.1"), "sort"),
    Operation("pindor.merge_ranges[floats, buffer=1e-6]", "range", 1, pindor_merge("floats, buffer=1e-6"), "sort"),
    Operation(
        "pindor.merge_ranges[ints, 1e-5, discard+is_integer]",
        "range",
        1,
        pindor_merge("ints, 1e-5, discard+is_integer"),
        "sort",
    ),
    Operation("pindor.Range.has", "call", 20_000, pindor_has, "id"),
    Operation("pindor.Range.is_close_to", "call", 20_000, pindor_pairwise("is_close_to"), "id"),
    Operation("pindor.Range.merge", "call", 20_000, pindor_pairwise("merge"), "id"),
    Operation("pindor.Range(bounds, count)", "call", 20_000, pindor_build, "slice"),
    Operation("maviel.get_violation_info", "call", 10_000, maviel_violation_info, "slice"),
    Operation("maviel.check_violations", "call", 3, maviel_check, "dropna"),
    Operation("tamsel.DriftTrainer[str cols]", "call", 100, tamsel_build(False), "column names, set differences"),
    Operation("tamsel.DriftTrainer[object cols]", "call", 300, tamsel_build(True), "column names, set differences"),
    Operation("tamsel.get_archive", "call", 1, tamsel_archive, "bare pickle, json, tarfile"),
    Operation("authenticator.authenticate[cloud RS256]", "call", 100, auth_check("cloud", False), DECODE),
    Operation("authenticator.authenticate[ZPX RS256]", "call", 100, auth_check("zpx_rsa", False), DECODE),
    Operation("authenticator.authenticate[ZPX ES256]", "call", 100, auth_check("zpx_ec", False), DECODE),
    Operation(
        "authenticator.authenticate[ZPX service token]",
        "call",
        300,
        auth_check("service", False),
        "file read, compare_digest",
    ),
    Operation("authenticator.authenticate_async[cloud RS256]", "call", 100, auth_check("cloud", True), DECODE),
    Operation("authenticator.authenticate_async[ZPX RS256]", "call", 100, auth_check("zpx_rsa", True), DECODE),
    Operation(
        "authenticator.authenticate_async[ZPX service token]",
        "call",
        50,
        auth_check("service", True),
        "aiofiles read, compare_digest",
    ),
    Operation("authenticator.Authenticator(header)", "call", 1_000, auth_build, "empty class"),
)
BY_NAME = {operation.name: operation for operation in OPERATIONS}


def selected(patterns: Sequence[str]) -> list[Operation]:
    """The operations a pattern names: the exact name, a prefix up to a ``.`` or ``[``
    (``pindor``, ``pindor.merge_ranges``, ``pindor.Range``), or a shell pattern (``*has``)."""
    if not patterns:
        return list(OPERATIONS)
    chosen = []
    for operation in OPERATIONS:
        name = operation.name
        for pattern in patterns:
            if (
                name == pattern
                or (name.startswith(pattern) and name[len(pattern)] in ".[(")
                or fnmatch.fnmatchcase(name, pattern)
            ):
                chosen.append(operation)
                break
    if not chosen:
        raise CallgrindError(f"no operation matches {', '.join(patterns)}: see --list")
    return chosen


# ---- the worker, under valgrind --------------------------------------------------------------------


def worker(name: str, implementation: str, k: int, requests_folder: Path) -> None:
    """Runs in the measured process: prepares, warms up, then counts the empty run and the run of k calls."""
    sys.path.insert(0, str(requests_folder))
    import _callgrind_requests as requests  # type: ignore[import-not-found]  # built by requests_module

    (empty, calls), units = BY_NAME[name].prepare(implementation, k)
    empty()
    calls()  # unmeasured: the interpreter specialises the code, caches fill
    gc.collect()
    gc.disable()
    requests.start()
    requests.dump("begin")
    empty()
    requests.dump("empty")
    calls()
    requests.dump("calls")
    requests.stop()
    gc.enable()
    print(json.dumps({"units": units, "valgrind": requests.running()}))
    _AUTH_STACK.close()


# ---- reading callgrind's output ---------------------------------------------------------------------

TRIGGER = re.compile(r"^desc: Trigger: Client Request: (.*)$", re.MULTILINE)
TOTALS = re.compile(r"^(?:totals|summary): (\d+)", re.MULTILINE)
EVENTS = re.compile(r"^events: (.*)$", re.MULTILINE)


def read_dump(text: str) -> tuple[str | None, int]:
    """The client request that triggered a callgrind dump (None for others) and its instruction count
    (the first event, ``Ir``, of the ``totals:`` line, else of ``summary:``)."""
    events = EVENTS.search(text)
    if events is None or events.group(1).split()[0] != "Ir":
        raise CallgrindError("not a callgrind dump counting instructions (no 'events: Ir' line)")
    trigger = TRIGGER.search(text)
    totals = re.search(r"^totals: (\d+)", text, re.MULTILINE) or TOTALS.search(text)
    if totals is None:
        raise CallgrindError("callgrind dump without totals")
    return (trigger.group(1) if trigger else None), int(totals.group(1))


def per_unit(dumps: dict[str, int], k: int, units: int) -> float:
    """Instructions per unit: (the run of k calls - the empty run) / (k * units per call)."""
    return (dumps["calls"] - dumps["empty"]) / (k * units)


@dataclass(frozen=True)
class Figure:
    operation: str
    implementation: str
    per_unit: float
    k: int
    units: int


def measure(operation: Operation, implementation: str, k: int, out: Path, requests_folder: Path) -> Figure:
    """One worker under callgrind; its dumps are read, then removed."""
    folder = Path(tempfile.mkdtemp(prefix="cg-", dir=out))
    command = [
        valgrind(),
        "--tool=callgrind",
        "--instr-atstart=no",
        "--dump-line=no",
        f"--callgrind-out-file={folder}/callgrind.out",
        sys.executable,
        str(Path(__file__).resolve()),
        "--worker",
        operation.name,
        "--impl",
        implementation,
        "--k",
        str(k),
        "--requests",
        str(requests_folder),
    ]
    env = os.environ | {"PYTHONHASHSEED": HASH_SEED}
    done = subprocess.run(command, capture_output=True, text=True, env=env, check=False, cwd=ROOT)
    try:
        if done.returncode != 0:
            raise CallgrindError(
                f"{operation.name} ({implementation}): the worker failed ({done.returncode}):\n{done.stderr[-4000:]}"
            )
        report = json.loads(done.stdout.strip().splitlines()[-1])
        if not report["valgrind"]:
            raise CallgrindError("the worker did not run under valgrind")
        dumps: dict[str, int] = {}
        for path in folder.iterdir():
            trigger, count = read_dump(path.read_text(errors="replace"))
            if trigger is not None:
                dumps[trigger] = count
        return Figure(operation.name, implementation, per_unit(dumps, k, report["units"]), k, report["units"])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# ---- the table -------------------------------------------------------------------------------------------


def cell(value: float | None) -> str:
    if value is None:
        return "-"
    return f"{value:,.0f}" if value >= 100 else f"{value:,.1f}"


def ratio(a: float | None, b: float | None) -> str:
    return "-" if a is None or b is None or b == 0 else f"{a / b:.3f}"


def rows(figures: dict[tuple[str, str], Figure], operations: Sequence[Operation]) -> list[list[str]]:
    table = []
    for operation in operations:
        value = {impl: getattr(figures.get((operation.name, impl)), "per_unit", None) for impl in IMPLEMENTATIONS}
        native, compiled = value["native"], value["compiled"]
        verdict = "-" if native is None or compiled is None else ("ok" if native <= compiled else "MISSED")
        table.append(
            [
                operation.name,
                operation.unit,
                *(cell(value[impl]) for impl in IMPLEMENTATIONS),
                ratio(native, compiled),
                ratio(value["python"], native),
                verdict,
            ]
        )
    return table


COLUMNS = ["operation", "per", "python", "compiled", "native", "floor", "nat/cmp", "py/nat", "native <= compiled"]


def render(table: list[list[str]], markdown: bool) -> str:
    if markdown:
        lines = [
            "| " + " | ".join(COLUMNS) + " |",
            "|" + "|".join("---" if i < 2 else "---:" for i in range(len(COLUMNS))) + "|",
        ]
        return "\n".join([*lines, *("| " + " | ".join(row) + " |" for row in table)])
    widths = [max(len(row[i]) for row in [COLUMNS, *table]) for i in range(len(COLUMNS))]
    lines = []
    for row in [COLUMNS, *table]:
        lines.append(
            "  ".join(
                text.ljust(widths[i]) if i < 2 or i == len(COLUMNS) - 1 else text.rjust(widths[i])
                for i, text in enumerate(row)
            )
        )
    return "\n".join(lines)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--only", action="append", default=[], help="an operation, a prefix or a pattern; repeatable")
    parser.add_argument(
        "--impl", action="append", choices=IMPLEMENTATIONS, default=[], help="only these implementations; repeatable"
    )
    parser.add_argument("--k", type=int, help="calls in the counted run (default: each operation's own)")
    parser.add_argument("--repeat", type=int, default=1, help="measure each figure this many times, show the spread")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="workers at a time (default: CPUs)")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    parser.add_argument("--json", type=Path, help="also write every figure to this file")
    parser.add_argument("--list", action="store_true", help="list the operations and stop")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--requests", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.worker:
        worker(args.worker, args.impl[0], args.k, args.requests)
        return 0
    if args.list:
        for operation in OPERATIONS:
            print(f"{operation.name}  (per {operation.unit}, k={operation.k}, floor: {operation.floor})")
        return 0
    try:
        valgrind()
        operations = selected(args.only)
        implementations = [impl for impl in IMPLEMENTATIONS if not args.impl or impl in args.impl]
        compiled_twins.modules_folder()  # built here, not in the workers under valgrind
        if any(operation.name.startswith("authenticator.") for operation in operations):
            # The keys made here, before workers run side by side: the identities bench_authenticator.py uses.
            rsa, ec = keep_auth_keys()
            for kid in ("cloud-rsa-1", "zpx-rsa", "cloud-rsa-0"):
                rsa(kid)
            ec("zpx-ec")
        DEFAULT_OUT.mkdir(parents=True, exist_ok=True)
        requests_folder = requests_module(DEFAULT_OUT)
    except (CallgrindError, compiled_twins.BuildError) as error:
        print(f"callgrind.py: {error}", file=sys.stderr)
        return 2

    tasks = [
        (operation, impl, args.k or operation.k)
        for operation in operations
        for impl in implementations
        for _ in range(max(1, args.repeat))
    ]
    print(
        f"callgrind: {len(operations)} operations x {len(implementations)} implementations, Python"
        f" {sys.version.split()[0]} ({sys.executable}), {args.jobs} at a time",
        file=sys.stderr,
        flush=True,
    )
    found: dict[tuple[str, str], list[Figure]] = {}

    def one(task: tuple[Operation, str, int]) -> Figure:
        operation, impl, k = task
        figure = measure(operation, impl, k, DEFAULT_OUT, requests_folder)
        print(f"  {operation.name} {impl}: {figure.per_unit:,.1f} per {operation.unit}", file=sys.stderr, flush=True)
        return figure

    try:
        with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            for figure in pool.map(one, tasks):
                found.setdefault((figure.operation, figure.implementation), []).append(figure)
    except CallgrindError as error:
        print(f"callgrind.py: {error}", file=sys.stderr)
        return 1

    figures = {key: values[0] for key, values in found.items()}
    print(render(rows(figures, operations), args.markdown))
    if args.repeat > 1:
        spread = max(
            (max(f.per_unit for f in values) - min(f.per_unit for f in values)) / min(f.per_unit for f in values)
            for values in found.values()
        )
        print(f"largest spread between repeated counts of one figure: {spread:.4%}")
    if args.json:
        args.json.write_text(json.dumps([vars(f) for values in found.values() for f in values], indent=1))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
