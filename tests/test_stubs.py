"""The type stubs of the native modules agree with the modules as installed.

mypy's stubtest imports each module and compares it with its ``.pyi``: every
public name, each signature (parameter names, kinds and defaults), the
classes' methods, properties and class/static methods, coroutine functions
against ``async def``, and the values of ``Final`` constants. The docstrings
agree too: the modules take theirs from the stubs when they are built.
"""

from __future__ import annotations

import ast
import importlib.util
import inspect
import re
import subprocess
import sys
from pathlib import Path
from types import ModuleType

import pytest

from modules import MODULES, NativeModule

NATIVE_MODULES = [module.dotted for module in MODULES]

# scikit-learn ships no type information and has no stub package; the
# stubs use its names, which the checker then takes as Any.
MYPY_CONFIG = """\
[mypy]

[mypy-sklearn.*]
ignore_missing_imports = True
"""


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_stubs_match_the_native_modules(tmp_path: Path) -> None:
    config = tmp_path / "mypy.ini"
    config.write_text(MYPY_CONFIG)
    # Run outside the checkout, so that the installed package (its built
    # modules and its stubs) is what is found.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(config), *NATIVE_MODULES],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr


# ---- documentation ----------------------------------------------------------------------------
#
# The native modules take their docstrings from their stubs when they are built (scripts/stub_docs.py,
# runtime/docs.hpp): help() and inspect show what editors show. Where a class's own documentation is
# fixed, the stub carries that text as it reads, blanks included (the modules' own tests check those).

SOURCES = Path(__file__).resolve().parent.parent / "src"


def stub_definitions(module: ModuleType, path: str) -> list[tuple[str, object, str | None]]:
    """(qualified name, native object, the stub's docstring as written) for every function, class and
    method of the stub that the native module has: the first definition of a name (a property's
    getter, not its setter); a property stands for its getter, a class or static method for its function.
    """
    tree = ast.parse((SOURCES / f"{path}.pyi").read_text(encoding="utf-8"))
    found: dict[str, tuple[str, object, str | None]] = {}

    def walk(body: list[ast.stmt], prefix: str, owner: object) -> None:
        for node in body:
            if not isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef | ast.ClassDef):
                continue
            qualname = prefix + node.name
            try:
                native = inspect.getattr_static(owner, node.name)
            except AttributeError:
                continue  # declared for type checkers only; stubtest checks what must exist
            if isinstance(native, classmethod | staticmethod):
                native = native.__func__
            elif isinstance(native, property):
                native = native.fget
            found.setdefault(qualname, (qualname, native, ast.get_docstring(node, clean=False)))
            if isinstance(node, ast.ClassDef):
                walk(node.body, qualname + ".", native)

    walk(tree.body, "", module)
    return list(found.values())


@pytest.mark.parametrize("module", MODULES, ids=[module.name for module in MODULES])
def test_native_docstrings_are_the_stubs(module: NativeModule) -> None:
    native = module.load()
    tree = ast.parse((SOURCES / f"{module.path}.pyi").read_text(encoding="utf-8"))
    assert native.__doc__ == ast.get_docstring(tree, clean=False)
    definitions = stub_definitions(native, module.path)
    assert definitions
    differing = [
        (qualname, getattr(obj, "__doc__", None), doc)
        for qualname, obj, doc in definitions
        if getattr(obj, "__doc__", None) != doc or (doc is not None and inspect.getdoc(obj) != inspect.cleandoc(doc))
    ]
    assert not differing


def test_the_operations_users_call_most_are_documented() -> None:
    from service.core.constraints.maviel import DataConstraint
    from zemko_trelm_utils.common.security.authenticator import Authenticator
    from zemko_trelm_utils.drift.batch.constraints.pindor import merge_ranges
    from zemko_trelm_utils.drift.tamsel import DriftTrainer
    from zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor import CorrelationUtils

    for operation in (
        DriftTrainer.run,
        merge_ranges,
        CorrelationUtils.find_correlated_attributes,
        Authenticator.authenticate_async,
        DataConstraint.check_violations,
    ):
        assert inspect.getdoc(operation), operation


STUB_DOCS = SOURCES.parent / "scripts" / "stub_docs.py"
TRICKY_STUB = '''\
"""Module: "quotes", a back\\\\slash, tabs\tand ??= trigraph marks."""

class Thing:
    """Caf\u00e9 1\u00e92 \u2014 digits after non-ASCII.

    Indented.
    """

    def method(self) -> None:
        """One line."""

    def undocumented(self) -> None: ...
    @property
    def value(self) -> int:
        """The getter's."""

    @value.setter
    def value(self, new: int) -> None:
        """The setter's, which does not count."""

def function() -> None:
    """Ends with blanks.
    """
'''


ESCAPE = re.compile(rb"\\([0-7]{3}|.)")
LITERALS = r'((?:"(?:[^"\\]|\\.)*"\s*)+)'


def c_text(literals: str) -> str:
    """Adjacent C++ string literals as the text they hold: escapes undone, pieces joined."""
    pieces = re.findall(r'"((?:[^"\\]|\\.)*)"', literals)
    joined = b"".join(
        ESCAPE.sub(lambda m: bytes([int(m[1], 8)]) if len(m[1]) == 3 else {b"n": b"\n"}.get(m[1], m[1]), piece.encode())
        for piece in pieces
    )
    return joined.decode("utf-8")


def c_table(header: str) -> dict[str, str | None]:
    """A generated header's table read back, the module's docstring under "<module>"."""
    table: dict[str, str | None] = {
        c_text(name): c_text(doc) for name, doc in re.findall(r"\{" + LITERALS + r",\s*" + LITERALS + r"\},", header)
    }
    module = re.search(r"rt::Docs docs\{(.*), entries\};", header, re.S)
    assert module is not None
    table["<module>"] = None if module[1] == "nullptr" else c_text(module[1])
    return table


def test_the_generated_table_holds_the_stubs_docstrings_as_written(tmp_path: Path) -> None:
    stub = tmp_path / "thing.pyi"
    stub.write_text(TRICKY_STUB, encoding="utf-8")
    header = tmp_path / "thing_docs.hpp"
    subprocess.run([sys.executable, STUB_DOCS, stub, header, "thing_docs"], check=True)
    tree = ast.parse(TRICKY_STUB)
    thing = tree.body[1]
    assert isinstance(thing, ast.ClassDef)
    assert c_table(header.read_text(encoding="ascii")) == {
        "<module>": ast.get_docstring(tree, clean=False),
        "Thing": ast.get_docstring(thing, clean=False),
        "Thing.method": "One line.",
        "Thing.value": "The getter's.",
        "function": "Ends with blanks.\n    ",
    }
    assert "??" not in header.read_text(encoding="ascii")
