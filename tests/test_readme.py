"""The README's examples run as they are shown.

Every ``python`` and ``pycon`` block of README.md is run, section by section: a
section is a ``###`` heading with its ``####`` subsections (a ``##`` heading
without ``###`` ones counts as one section). Within a section the blocks run in
the order they appear, in one namespace, so a later block uses what an earlier
one defined: ``python`` blocks are executed, ``pycon`` blocks are checked as
doctests (``...`` matches anything, runs of white space match each other).

Each section starts from a clean state: temporary files go to pytest's own
folder and the deployment variables are unset; the environment variables and
the native modules' constants (the credentials path among them) are put back
as they were afterwards, whatever an example changed. A name that an example uses without defining it is looked up
in ``PROVIDED``: the Spark section gets the suite's local Spark session.
"""

from __future__ import annotations

import ast
import builtins
import doctest
import importlib
import os
import re
import tempfile
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest

from modules import MODULES

README = Path(__file__).resolve().parent.parent / "README.md"
RUN = ("python", "pycon")
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE

NATIVE_MODULES = [module.dotted for module in MODULES]
DEPLOYMENT_VARIABLES = [
    "ZTU_DEPLOYMENT",
    "ZTU_CLOUD_IAM_PUBLIC_KEYS_URL",
    "ZTU_ZPX_IAM_PUBLIC_KEYS_URL",
    "ZTU_HTTP_DEADLINE_SECONDS",
    "ZTU_HTTP_MAX_BODY_BYTES",
]

# Names the examples may use without defining them, and how the test provides each.
PROVIDED: dict[str, Callable[[pytest.FixtureRequest], Any]] = {
    "spark": lambda request: request.getfixturevalue("spark"),
}

FENCE = re.compile(r"^(\s*)```(\S*)\s*$")


@dataclass
class Block:
    section: str  # the heading it is under
    language: str
    line: int  # 1-based line of the block's first line of code
    code: str


@dataclass
class Section:
    title: str
    line: int
    blocks: list[Block] = field(default_factory=list)


def read_blocks(text: str) -> list[Block]:
    """Every fenced block with the ``##`` or ``###`` heading it is under, in the README's order.

    Indented fences (blocks inside list items) are read too, with their indentation taken off.
    """
    blocks = []
    title = "(top)"
    lines = text.splitlines()
    index = 0
    while index < len(lines):
        line = lines[index]
        heading = re.match(r"^(#{2,3}) (.+)$", line)
        if heading:
            title = heading.group(2).strip()
        fence = FENCE.match(line)
        if fence is None:
            index += 1
            continue
        indent, language = fence.group(1), fence.group(2)
        end = index + 1
        while end < len(lines) and not FENCE.match(lines[end]):
            end += 1
        if end == len(lines):
            raise AssertionError(f"README.md:{index + 1}: the code block is not closed")
        code = "\n".join(text_line.removeprefix(indent) for text_line in lines[index + 1 : end]) + "\n"
        blocks.append(Block(title, language, index + 2, code))
        index = end + 1
    return blocks


def read_sections(blocks: list[Block]) -> list[Section]:
    """The sections with ``python`` or ``pycon`` blocks, in the README's order."""
    sections: dict[str, Section] = {}
    for block in blocks:
        if block.language in RUN:
            sections.setdefault(block.section, Section(block.section, block.line)).blocks.append(block)
    return list(sections.values())


BLOCKS = read_blocks(README.read_text(encoding="utf-8"))
SECTIONS = read_sections(BLOCKS)


def sources(block: Block) -> list[str]:
    """The Python source of a block: the whole of a ``python`` block, each example of a ``pycon`` one."""
    if block.language == "python":
        return [block.code]
    return [example.source for example in doctest.DocTestParser().get_examples(block.code)]


def free_names(section: Section) -> set[str]:
    """Names the section's code reads at its top level but never binds, and that are not builtins."""
    bound: set[str] = set()
    free: set[str] = set()
    for block in section.blocks:
        for source in sources(block):
            tree = ast.parse(source)
            for node in ast.walk(tree):
                if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
                    bound.add(node.id)
                elif isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef | ast.ClassDef):
                    bound.add(node.name)
                elif isinstance(node, ast.Import | ast.ImportFrom):
                    bound.update((alias.asname or alias.name).split(".")[0] for alias in node.names)
                elif isinstance(node, ast.arg):
                    bound.add(node.arg)
            free.update(
                node.id
                for node in ast.walk(tree)
                if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load) and node.id not in bound
            )
    return {name for name in free - bound if not hasattr(builtins, name)}


def start_clean(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    """Temporary files in tmp_path, the deployment variables unset; these, and the native
    modules' constants (the credentials path among them), are put back after the test."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    for name in DEPLOYMENT_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    for dotted in NATIVE_MODULES:
        module = importlib.import_module(dotted)
        for name, value in vars(module).items():
            if name.isupper():
                monkeypatch.setattr(module, name, value)


def restore_environment(saved: dict[str, str]) -> None:
    """The process environment as it was when ``saved`` was taken."""
    for name in set(os.environ) - set(saved):
        del os.environ[name]
    for name, value in saved.items():
        if os.environ.get(name) != value:
            os.environ[name] = value


def stop_servers(namespace: dict[str, Any]) -> None:
    """Stop any key server an example left running (an example that failed half-way)."""
    from zemko_trelm_utils.testing.key_server import KeyServer

    for value in namespace.values():
        if isinstance(value, KeyServer):
            value.stop()


def run_block(block: Block, namespace: dict[str, Any], title: str) -> None:
    if block.language == "python":
        # Padded so that a traceback names the README's own line numbers.
        code = compile("\n" * (block.line - 1) + block.code, str(README), "exec")
        exec(code, namespace)
        return
    test = doctest.DocTestParser().get_doctest(
        block.code, namespace, f"README.md [{title}]", str(README), block.line - 1
    )
    report: list[str] = []
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    result = runner.run(test, out=report.append, clear_globs=False)
    namespace.update(test.globs)  # the test ran on its own copy of the namespace
    assert result.failed == 0, "".join(report)


def test_readme_has_examples_of_every_native_module() -> None:
    code = "".join(block.code for section in SECTIONS for block in section.blocks)
    missing = [name for name in NATIVE_MODULES if name not in code]
    assert not missing, f"no README example imports {missing}"


def test_readme_examples_are_in_runnable_blocks() -> None:
    """Interactive examples are fenced as pycon (so they are run), and each pycon block has some."""
    for block in BLOCKS:
        if block.language == "pycon":
            assert ">>> " in block.code, f"README.md:{block.line}: a pycon block without examples"
        else:
            assert not re.search(r"^>>> ", block.code, re.MULTILINE), f"README.md:{block.line}: not fenced as pycon"


@pytest.mark.parametrize("section", SECTIONS, ids=[section.title for section in SECTIONS])
def test_readme_section_runs(
    section: Section, request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    needed = free_names(section)
    unknown = needed - PROVIDED.keys()
    assert not unknown, f"README.md:{section.line} ({section.title}) uses names it never defines: {sorted(unknown)}"
    # What the test provides is made first: a Spark session started here keeps its files where Spark wants them.
    namespace: dict[str, Any] = {"__name__": "readme", **{name: PROVIDED[name](request) for name in needed}}
    environment = dict(os.environ)
    start_clean(monkeypatch, tmp_path)
    try:
        for block in section.blocks:
            run_block(block, namespace, section.title)
    finally:
        stop_servers(namespace)
        restore_environment(environment)
