"""Fixtures shared by the test files.

The shared tests of each native module take the fixture named after it (``maviel``, ``pindor``, ``tamsel``,
``velquor``, ``auth`` for the authenticator; ``modules.py`` lists them): it is the module itself, once as the
native module (test id ``native``) and once as its plain-Python twin (``python``), so every such test runs
against both and a difference between them is a bug in one. Tests of what only the native module has (its
exports, reference leaks, the binding's internals) use the native module alone. The fixtures are
module-scoped, so a test file's fixtures that build something once (a fitted Spark model) build it once per
implementation.
"""

from __future__ import annotations

from collections.abc import Callable
from types import ModuleType

import pytest
from pyspark.sql import SparkSession

from modules import IMPLEMENTATIONS, MODULES, NativeModule


@pytest.fixture(scope="session")
def spark(ztu_spark: SparkSession) -> SparkSession:
    """One local Spark session for the whole run: the package's own fixture (``zemko_trelm_utils.testing``,
    through its pytest plugin), which skips without Java."""
    return ztu_spark


def implementations(module: NativeModule) -> Callable[[pytest.FixtureRequest], ModuleType]:
    """The fixture of ``module``: the native module, then its twin."""

    def fixture(request: pytest.FixtureRequest) -> ModuleType:
        return module.load(request.param)

    fixture.__doc__ = f"``{module.dotted}``: native, then its plain-Python twin."
    return pytest.fixture(scope="module", params=IMPLEMENTATIONS, name=module.fixture_name)(fixture)


# pytest finds fixtures among this module's names: one per native module.
for _module in MODULES:
    globals()[f"{_module.name}_implementations"] = implementations(_module)
