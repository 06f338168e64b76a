"""The native modules of the package, each paired with its plain-Python twin: the one list the suite reads.

The checks that go over every module (exports, stubs, the wheel and its smoke
test, the README, the argument binding) and the fixtures that run the shared
tests against both implementations (``conftest.py``) all read ``MODULES``; a new
module is one more entry here, and its twin ``twins/<name>.py``.
"""

from __future__ import annotations

import importlib
from dataclasses import dataclass
from types import ModuleType
from typing import Literal

# The two implementations of each module the shared tests run against, as their test ids name them.
type Implementation = Literal["native", "python"]
IMPLEMENTATIONS: tuple[Implementation, ...] = ("native", "python")


@dataclass(frozen=True)
class NativeModule:
    """A native module of the package, by its dotted import name, and its twin in ``twins``.

    ``fixture`` names the pytest fixture that gives the shared tests the module, native and as its twin
    (``conftest.py``); by default the module's own name.
    """

    dotted: str
    fixture: str = ""

    @property
    def name(self) -> str:
        """The module's own name, which is also its twin's: ``pindor``."""
        return self.dotted.rpartition(".")[2]

    @property
    def fixture_name(self) -> str:
        return self.fixture or self.name

    @property
    def path(self) -> str:
        """Its place in the package, as a path without the file suffix: ``zemko_trelm_utils/drift/tamsel``."""
        return self.dotted.replace(".", "/")

    @property
    def twin(self) -> str:
        """The dotted name of its plain-Python twin."""
        return f"twins.{self.name}"

    def load(self, implementation: Implementation = "native") -> ModuleType:
        """The native module, or its twin."""
        return importlib.import_module(self.dotted if implementation == "native" else self.twin)

    def both(self) -> tuple[ModuleType, ModuleType]:
        """The native module and its twin."""
        return self.load("native"), self.load("python")


MODULES = (
    NativeModule("zemko_trelm_utils.drift.batch.constraints.pindor"),
    NativeModule("service.core.constraints.maviel"),
    NativeModule("zemko_trelm_utils.drift.tamsel"),
    NativeModule("zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor"),
    NativeModule("zemko_trelm_utils.common.security.authenticator", fixture="auth"),
)
BY_NAME = {module.name: module for module in MODULES}
