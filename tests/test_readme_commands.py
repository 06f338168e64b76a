"""The README's ``ztu`` walk-through runs as it is shown.

The ``console`` blocks of the section "The ztu command" are run in order, in one new folder: each
``$ `` line is a shell command, the lines after it its expected standard output (``...`` matches
anything, runs of white space match each other); ``echo $?`` shows the exit status of the command
before it. ``ztu`` and ``python`` are this environment's, ``examples`` is importable. A block that runs
``ztu fairness`` is skipped without Java.
"""

from __future__ import annotations

import doctest
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
SECTION = "## The ztu command"
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


@dataclass(frozen=True)
class Step:
    line: int
    command: str
    expected: str


def console_blocks(text: str) -> list[list[Step]]:
    """The section's console blocks, each as its commands with their expected output."""
    start = text.index(f"\n{SECTION}\n")
    end = text.find("\n## ", start + 1)
    first_line = text[:start].count("\n") + 2
    lines = text[start + 1 : end if end >= 0 else None].splitlines()
    blocks: list[list[Step]] = []
    inside = False
    for number, line in enumerate(lines, first_line):
        if line.startswith("```"):
            inside = line == "```console"
            if inside:
                blocks.append([])
            continue
        if not inside:
            continue
        if line.startswith("$ "):
            blocks[-1].append(Step(number, line[2:], ""))
        elif blocks[-1]:
            step = blocks[-1][-1]
            blocks[-1][-1] = Step(step.line, step.command, step.expected + line + "\n")
    return blocks


BLOCKS = console_blocks(README.read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def folder(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("walk-through")


def test_the_section_has_commands() -> None:
    commands = [step.command.split()[:3] for block in BLOCKS for step in block]
    for wanted in (["ztu", "drift", "train"], ["ztu", "drift", "check"], ["ztu", "fairness"]):
        assert any(command[: len(wanted)] == wanted for command in commands), wanted


@pytest.mark.parametrize("block", BLOCKS, ids=[f"README.md:{block[0].line}" for block in BLOCKS])
def test_console_block_runs_as_shown(block: list[Step], folder: Path) -> None:
    if any(re.match(r"ztu fairness\b", step.command) for step in block) and shutil.which("java") is None:
        pytest.skip("Java 17 or 21 is needed for ztu fairness (Spark)")
    environ = os.environ | {
        "PATH": f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}",
        "PYTHONPATH": str(ROOT),
    }
    checker = doctest.OutputChecker()
    status = 0
    for step in block:
        if step.command == "echo $?":
            output = f"{status}\n"
        else:
            done = subprocess.run(
                ["bash", "-c", step.command], cwd=folder, env=environ, capture_output=True, text=True, timeout=600
            )
            status, output = done.returncode, done.stdout
            assert status in (0, 1), f"README.md:{step.line}: {step.command}\n{done.stderr}"
        assert checker.check_output(step.expected, output, FLAGS), (
            f"README.md:{step.line}: {step.command}\nexpected:\n{step.expected}\ngot:\n{output}"
        )
