"""The benchmarks' tooling: the twins compiled by Cython (the benchmarks' third column) and the callgrind counts.

One compiled twin, pindor's, is built into a fresh folder and must be compiled code giving the twin's
results; callgrind's dumps are read and turned into instructions per call on made-up dumps, and one real
count, the floor of ``Range.has`` (which imports nothing heavy), runs under valgrind twice and must repeat.
Together about twenty seconds. The sanitizer run skips the two that start a compiler or valgrind: the
preloaded sanitizer runtimes would be in them too, and valgrind cannot run them.
"""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from types import ModuleType

import pytest

ROOT = Path(__file__).resolve().parent.parent
BENCHMARKS = ROOT / "benchmarks"

not_under_sanitizers = pytest.mark.skipif(
    os.environ.get("ZEMKO_SANITIZE") == "1",
    reason="the sanitizer runtimes are preloaded into every child process, which valgrind cannot run",
)


def load(name: str) -> ModuleType:
    if str(BENCHMARKS) not in sys.path:
        sys.path.insert(0, str(BENCHMARKS))
    existing = sys.modules.get(name)
    if existing is not None:
        return existing
    spec = importlib.util.spec_from_file_location(name, BENCHMARKS / f"{name}.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module  # dataclasses look their module up by name
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def twins_builder() -> ModuleType:
    return load("compiled_twins")


@pytest.fixture(scope="module")
def callgrind() -> ModuleType:
    return load("callgrind")


# ---- the compiled twins --------------------------------------------------------------------------


def test_only_type_parameter_lists_change_in_the_compiled_copy(twins_builder: ModuleType) -> None:
    original = (ROOT / "twins" / "_arguments.py").read_text(encoding="utf-8").splitlines()
    copied = twins_builder.source_text("_arguments").splitlines()
    changed = [(a, b) for a, b in zip(original, copied, strict=True) if a != b]
    assert changed == [("def checked_when_called[**P, R](", "def checked_when_called(")]
    assert twins_builder.source_text("pindor") == (ROOT / "twins" / "pindor.py").read_text(encoding="utf-8")


def test_the_cache_key_follows_the_sources(twins_builder: ModuleType, monkeypatch: pytest.MonkeyPatch) -> None:
    key = twins_builder.build_key()
    assert twins_builder.build_key() == key
    real = twins_builder.source_text
    monkeypatch.setattr(
        twins_builder, "source_text", lambda name: real(name) + ("# edited\n" if name == "pindor" else "")
    )
    assert twins_builder.build_key() != key


@not_under_sanitizers
def test_a_compiled_twin_is_compiled_and_gives_the_twins_results(tmp_path: Path) -> None:
    # A process of its own: the compiled package is imported once per process.
    script = textwrap.dedent(
        f"""
        import random, sys
        sys.path.insert(0, {str(BENCHMARKS)!r})
        sys.path.append({str(ROOT)!r})
        from pathlib import Path
        import compiled_twins
        from twins import pindor as twin

        compiled = compiled_twins.load("pindor", cache=Path({str(tmp_path)!r}), names=("pindor",))
        assert compiled.__name__ == "cytwins.pindor", compiled.__name__
        assert compiled_twins.is_compiled(compiled), compiled.__file__
        assert type(compiled.merge_ranges).__name__ == "cython_function_or_method"
        assert type(compiled.Range.merge).__name__ == "cython_function_or_method"
        rng = random.Random(5)
        bounds = [sorted([rng.uniform(0, 100), rng.uniform(0, 100)]) for _ in range(300)]
        counts = [rng.randrange(1, 50) for _ in bounds]
        for options in ({{}}, {{"buffer": 1e-4}}, {{"buffer": 1e-3, "discard": True, "is_integer": True}}):
            ours = compiled.merge_ranges([compiled.Range(b, c) for b, c in zip(bounds, counts)], **options)
            theirs = twin.merge_ranges([twin.Range(b, c) for b, c in zip(bounds, counts)], **options)
            assert [r.to_json() for r in ours] == [r.to_json() for r in theirs], options
        for make in (compiled.Range, twin.Range):
            r = make([1, 5], 2)
            results = [r.has(6), r.has(7), r.is_close_to(twin.Range([6, 8], 1)), r.is_close_to(twin.Range([7, 8], 1))]
            assert results == [True, False, True, False], (make, results)
        print("ok")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=False, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ok"]
    built = list(tmp_path.glob("*/cytwins/pindor*.so"))
    assert len(built) == 1, list(tmp_path.rglob("*"))


# ---- the callgrind tool --------------------------------------------------------------------------

DUMP = """# callgrind format
version: 1
creator: callgrind-3.19.0
pid: 4242
cmd:  python benchmarks/callgrind.py --worker pindor.Range.has
part: {part}


desc: I1 cache:
desc: Timerange: Basic block 1000 - 2000
desc: Trigger: {trigger}

positions: line
events: Ir
summary: {total}


totals: {total}
"""


def test_a_dump_gives_its_trigger_and_instruction_count(callgrind: ModuleType) -> None:
    text = DUMP.format(part=2, trigger="Client Request: calls", total=17769412)
    assert callgrind.read_dump(text) == ("calls", 17769412)
    # The dump at exit names no client request; its summary may be garbage (it wraps around).
    text = DUMP.format(part=4, trigger="Program termination", total=1249).replace(
        "summary: 1249", "summary: 18446744073656248678"
    )
    assert callgrind.read_dump(text) == (None, 1249)
    with pytest.raises(callgrind.CallgrindError):
        callgrind.read_dump(text.replace("events: Ir", "events: Dr"))
    with pytest.raises(callgrind.CallgrindError):
        callgrind.read_dump(text.replace("totals: 1249", "").replace("summary: 18446744073656248678", ""))


def test_instructions_per_unit_are_the_counted_runs_difference(callgrind: ModuleType) -> None:
    dumps = {"begin": 815, "empty": 1_000, "calls": 1_000 + 20_000 * 887}
    assert callgrind.per_unit(dumps, 20_000, 1) == 887
    # merge_ranges: one call over 100,000 ranges, per range.
    assert callgrind.per_unit({"empty": 300, "calls": 300 + 5_000 * 100_000}, 1, 100_000) == 5_000


def test_operations_are_chosen_by_name_prefix_or_pattern(callgrind: ModuleType) -> None:
    def names(*patterns: str) -> list[str]:
        return [operation.name for operation in callgrind.selected(patterns)]

    assert len(names("pindor.merge_ranges")) == 3
    assert names("pindor.Range") == [
        "pindor.Range.has",
        "pindor.Range.is_close_to",
        "pindor.Range.merge",
        "pindor.Range(bounds, count)",
    ]
    assert names("pindor.Range.merge") == ["pindor.Range.merge"]
    assert names("maviel") == ["maviel.get_violation_info", "maviel.check_violations"]
    assert names("*has", "tamsel.get_archive") == ["pindor.Range.has", "tamsel.get_archive"]
    assert len(names()) == len(callgrind.OPERATIONS)
    with pytest.raises(callgrind.CallgrindError):
        names("pindor.Range.hass")
    assert not any(name.startswith("velquor") for name in names())  # the JVM's work is not counted


def test_the_table_holds_each_figure_and_the_verdict(callgrind: ModuleType) -> None:
    figure = callgrind.Figure
    figures = {
        ("pindor.Range.has", impl): figure("pindor.Range.has", impl, value, 100, 1)
        for impl, value in (("python", 1492.0), ("compiled", 969.4), ("native", 1000.0), ("floor", 499.0))
    }
    operations = callgrind.selected(["pindor.Range.has", "pindor.Range.merge"])
    table = callgrind.rows(figures, operations)
    assert table[0] == ["pindor.Range.has", "call", "1,492", "969", "1,000", "499", "1.032", "1.492", "MISSED"]
    assert table[1][2:] == ["-"] * 7
    markdown = callgrind.render(table, markdown=True).splitlines()
    assert markdown[0].startswith("| operation | per | python | compiled | native | floor |")
    assert len(markdown) == 4


@not_under_sanitizers
def test_a_real_count_repeats(callgrind: ModuleType, tmp_path: Path) -> None:
    callgrind.valgrind()  # the set-up installs valgrind: its absence is a failure here, saying how to install it
    requests = callgrind.requests_module(tmp_path)
    operation = callgrind.BY_NAME["pindor.Range.has"]
    first, second = (callgrind.measure(operation, "floor", 2_000, tmp_path, requests) for _ in range(2))
    # deque(map(id, values)): the driver and a built-in call, some hundreds of instructions.
    assert 50 < first.per_unit < 5_000
    assert abs(first.per_unit - second.per_unit) <= 1.0, (first, second)
    assert sorted(path.name for path in tmp_path.iterdir() if not path.name.startswith("requests-")) == []
