"""The type stubs of the native modules agree with the modules as installed.

mypy's stubtest imports each module and compares it with its ``.pyi``: every
public name, each signature (parameter names, kinds and defaults), the
classes' methods, properties and class/static methods, coroutine functions
against ``async def``, and the values of ``Final`` constants.
"""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

from modules import MODULES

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
