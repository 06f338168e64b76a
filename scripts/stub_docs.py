"""Writes a native module's documentation table from its stub: the stub is the one source of both.

    python scripts/stub_docs.py STUB.pyi HEADER.hpp NAMESPACE

The build runs this for every native module with a stub (``CMakeLists.txt``). It reads the stub with
``ast`` and writes a C++ header that defines ``NAMESPACE::docs``, an ``rt::Docs`` (``runtime/docs.hpp``):
the module's docstring and, by qualified name (``Range``, ``Range.has``, ``merge_ranges``), the
docstring of every function, class and method the stub documents, exactly as the stub writes it
(``ast.get_docstring(..., clean=False)``: ``help()`` and ``inspect.getdoc`` clean it as they do any
docstring). The module passes the table to ``RT_MODULE``, and the runtime gives each function and
class it makes the text of its qualified name. Classes marked ``@type_check_only`` exist only in the
stub and are left out. Of two definitions with one name (a property's getter and setter), the first
counts. The header is rewritten only when its text changes, so a change of the stub that leaves the
documentation as it was rebuilds nothing.
"""

from __future__ import annotations

import ast
import sys
from collections.abc import Iterator
from pathlib import Path

Definition = ast.FunctionDef | ast.AsyncFunctionDef | ast.ClassDef


def stub_only(node: Definition) -> bool:
    """A class the stub declares for type checkers alone (``@type_check_only``)."""
    return any(
        (isinstance(decorator, ast.Name) and decorator.id == "type_check_only")
        or (isinstance(decorator, ast.Attribute) and decorator.attr == "type_check_only")
        for decorator in node.decorator_list
    )


def documented(body: list[ast.stmt], prefix: str = "") -> Iterator[tuple[str, str]]:
    """(qualified name, docstring) of every definition in ``body`` that has one, classes' members too."""
    for node in body:
        if not isinstance(node, Definition) or stub_only(node):
            continue
        qualname = prefix + node.name
        doc = ast.get_docstring(node, clean=False)
        if doc is not None:
            yield qualname, doc
        if isinstance(node, ast.ClassDef):
            yield from documented(node.body, qualname + ".")


def literal(text: str) -> str:
    """``text`` as C++ string literals, one per line of the text (adjacent literals are joined).

    Everything but printable ASCII is escaped, non-ASCII as the octal escapes of its UTF-8 bytes (an
    octal escape ends after three digits, so a digit after it stays a digit).
    """
    pieces = []
    for line in text.splitlines(keepends=True) or [""]:
        escaped = []
        for byte in line.encode("utf-8"):
            char = chr(byte)
            if char == "\\" or char == '"':
                escaped.append("\\" + char)
            elif char == "\n":
                escaped.append("\\n")
            elif char == "?":
                escaped.append("\\?")  # no trigraph can form
            elif 0x20 <= byte < 0x7F:
                escaped.append(char)
            else:
                escaped.append(f"\\{byte:03o}")
        pieces.append('"' + "".join(escaped) + '"')
    return "\n        ".join(pieces)


def header(stub: Path, namespace: str) -> str:
    tree = ast.parse(stub.read_text(encoding="utf-8"), filename=str(stub))
    entries: dict[str, str] = {}
    for qualname, doc in documented(tree.body):
        entries.setdefault(qualname, doc)
    module_doc = ast.get_docstring(tree, clean=False)
    lines = [
        f"// Generated from {stub.name} by scripts/stub_docs.py when the module is built: the docstrings the",
        "// stub carries, by qualified name. Edit the stub, not this file.",
        "#pragma once",
        "",
        '#include "docs.hpp"',
        "",
        f"namespace {namespace} {{",
        "",
        "inline constexpr rt::Doc entries[] = {",
    ]
    lines += [f"    {{{literal(qualname)},\n        {literal(doc)}}}," for qualname, doc in entries.items()]
    lines += [
        "};",
        "",
        f"inline constexpr rt::Docs docs{{{'nullptr' if module_doc is None else literal(module_doc)}, entries}};",
        "",
        f"}}  // namespace {namespace}",
        "",
    ]
    if not entries:
        raise SystemExit(f"{stub}: documents nothing")
    return "\n".join(lines)


def main() -> None:
    stub, target, namespace = sys.argv[1:]
    text = header(Path(stub), namespace)
    path = Path(target)
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
