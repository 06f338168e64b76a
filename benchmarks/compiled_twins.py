"""The plain-Python twins compiled by Cython: the benchmarks' third implementation.

The question the compiled column answers is what a team would get by compiling
the Python instead of writing C++: each ``twins/<name>.py`` is compiled as it
is, in Cython's pure-Python mode with its default directives but one (below),
and imported as the package ``cytwins``, beside the plain ``twins`` and the
native modules, so one process can run all three on the same data.

The build runs on first use and is cached: a copy of the sources goes into
``build/compiled-twins/<key>/cytwins/`` (``--cache DIR`` or the environment
variable ``ZTU_COMPILED_TWINS`` for another folder), where ``<key>`` is a hash
of the sources, the Cython version, the interpreter and the compiler command,
so a changed twin, Cython or Python builds anew and an unchanged one is only
imported. Each module is translated by ``python -m cython`` and compiled with
the compiler and flags the interpreter was built with (``sysconfig``: ``CC``,
``CFLAGS``, ``CCSHARED``, ``LDSHARED``, as setuptools uses them), two modules at
a time; a cold build of all six takes about a minute on two cores.

Three things differ from compiling each file on its own with the defaults:

- ``annotation_typing`` is off. On, Cython enforces the annotations as types at
  run time: ``-> dict[...]`` refuses to return anything but a ``dict``,
  ``code: str`` refuses a subclass of ``str`` with Cython's own error, and
  so on, which the twins (and the modules they mirror) do not do; the
  benchmark's stand-in constraint, whose check returns the frame it is given,
  then fails. Off, the compiled code does what the twin does, in every case,
  and the annotations stay annotations.
- ``twins/_arguments.py`` declares ``checked_when_called[**P, R]`` with the
  type-parameter syntax of Python 3.12, which Cython 3.3 cannot parse. The
  copy drops the bracketed parameter list of such a ``def`` (nothing else):
  under ``from __future__ import annotations`` the parameters are never
  evaluated, so the function does the same.
- The twins import ``twins._arguments``; while a compiled twin is imported,
  that name stands for the compiled ``cytwins._arguments``, so the argument
  checks run compiled too (the plain ``twins`` are left as they were).
- ``checked_when_called`` reads a new coroutine's arguments from its frame
  (``cr_frame.f_locals``), which a coroutine compiled by Cython does not
  expose: compiled, the decorated coroutine functions of the authenticator
  fail on every call. The compiled package's ``_arguments`` gets
  ``frame_free_checked_when_called`` below instead, which reads the same
  values by binding the call's arguments to the function's signature. The two
  functions it decorates sit behind ``alru_cache``, so it runs only when a key
  is fetched, never on the timed (cached) path.

Cython is pinned in the ``test`` extra of ``pyproject.toml``, which
``scripts/setup-env.sh`` (and with it ``scripts/run-benchmarks.sh``) installs.

    .venv/bin/python benchmarks/compiled_twins.py   # builds (or finds) the package, prints its folder
"""

from __future__ import annotations

import argparse
import functools
import hashlib
import importlib
import importlib.metadata
import importlib.util
import inspect
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from collections.abc import Callable, Coroutine, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from pathlib import Path
from types import ModuleType
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
TWINS = ROOT / "twins"
PACKAGE = "cytwins"
# Every twin file; _arguments first, since the others import it.
MODULES = ("_arguments", "pindor", "maviel", "tamsel", "authenticator", "velquor")
DEFAULT_CACHE = ROOT / "build" / "compiled-twins"
CACHE_VARIABLE = "ZTU_COMPILED_TWINS"
# Bumped when the recipe below changes in a way the key would not see.
RECIPE = "1"
# Cython's options: Python 3 semantics, annotations not taken as C or exact types (see the docstring).
CYTHON_OPTIONS = ("-3", "-X", "annotation_typing=False")

# ``def name[**P, R](``: a type-parameter list, which Cython 3.3 cannot parse.
TYPE_PARAMETERS = re.compile(r"^(\s*(?:async\s+)?def\s+\w+)\[[^\]\n]*\](?=\()", re.MULTILINE)


class BuildError(RuntimeError):
    """Cython or the C compiler failed; the message holds the command and its output."""


# ---- the sources and the key -------------------------------------------------------------


def source_text(name: str) -> str:
    """The twin's source as it is compiled: unchanged, but for type-parameter lists (see the docstring)."""
    return TYPE_PARAMETERS.sub(r"\1", (TWINS / f"{name}.py").read_text(encoding="utf-8"))


def cython_version() -> str:
    try:
        return importlib.metadata.version("cython")
    except importlib.metadata.PackageNotFoundError:
        raise BuildError(
            "Cython is not installed in this environment: it comes with the package's test extra"
            " (scripts/setup-env.sh installs it; or: pip install -e '.[test]')"
        ) from None


def compile_command() -> list[str]:
    cc, cflags, ccshared = (sysconfig.get_config_var(name) or "" for name in ("CC", "CFLAGS", "CCSHARED"))
    include = sysconfig.get_paths()["include"]
    return [*shlex.split(cc), *shlex.split(cflags), *shlex.split(ccshared), f"-I{include}"]


def link_command() -> list[str]:
    return shlex.split(sysconfig.get_config_var("LDSHARED") or "cc -shared")


def suffix() -> str:
    return str(sysconfig.get_config_var("EXT_SUFFIX") or ".so")


def build_key() -> str:
    digest = hashlib.sha256()
    for part in (RECIPE, *CYTHON_OPTIONS, cython_version(), sys.version, suffix(), *compile_command(), *link_command()):
        digest.update(part.encode() + b"\0")
    for name in MODULES:
        digest.update(name.encode() + b"\0" + source_text(name).encode() + b"\0")
    return digest.hexdigest()[:16]


def cache_root(cache: Path | None = None) -> Path:
    if cache is not None:
        return cache
    return Path(os.environ[CACHE_VARIABLE]) if os.environ.get(CACHE_VARIABLE) else DEFAULT_CACHE


# ---- the build -------------------------------------------------------------------------------


def run(command: Sequence[str], cwd: Path) -> None:
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise BuildError(f"{shlex.join(command)} failed ({done.returncode}):\n{done.stdout}{done.stderr}")


def compile_module(folder: Path, name: str) -> Path:
    """Translates and compiles ``folder/cytwins/<name>.py``; returns the extension module's path."""
    package = folder / PACKAGE
    c_file, o_file = package / f"{name}.c", package / f"{name}.o"
    run([sys.executable, "-m", "cython", *CYTHON_OPTIONS, "-o", str(c_file), str(package / f"{name}.py")], folder)
    run([*compile_command(), "-c", str(c_file), "-o", str(o_file)], folder)
    target = package / f"{name}{suffix()}"
    run([*link_command(), str(o_file), "-o", str(target)], folder)
    return target


def modules_folder(names: Sequence[str] = MODULES, cache: Path | None = None, *, quiet: bool = False) -> Path:
    """The folder holding the compiled package ``cytwins`` of ``names`` (built there first if need be)."""
    root = cache_root(cache)
    key = build_key() if tuple(names) == MODULES else f"{build_key()}-{'-'.join(names)}"
    final = root / key
    if (final / PACKAGE / "__init__.py").exists():
        return final
    root.mkdir(parents=True, exist_ok=True)
    if not quiet:
        print(f"compiling the twins with Cython {cython_version()} into {final} ...", file=sys.stderr, flush=True)
    work = Path(tempfile.mkdtemp(prefix=f".{key}-", dir=root))
    try:
        package = work / PACKAGE
        package.mkdir()
        (package / "__init__.py").write_text(
            '"""The plain-Python twins compiled by Cython (built by the benchmarks)."""\n'
        )
        for name in names:
            (package / f"{name}.py").write_text(source_text(name), encoding="utf-8")
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            list(pool.map(lambda name: compile_module(work, name), names))
        for leftover in (*package.glob("*.o"), *package.glob("*.py")):
            if leftover.name != "__init__.py":
                leftover.unlink()  # the .c files stay, to be read beside a profile
        try:
            work.rename(final)  # atomic: a concurrent build of the same key may have won
        except OSError:
            if not (final / PACKAGE / "__init__.py").exists():
                raise
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return final


# ---- importing ---------------------------------------------------------------------------------


def frame_free_checked_when_called(
    **expected: type,
) -> Callable[[Callable[..., Coroutine[Any, Any, Any]]], Callable[..., Coroutine[Any, Any, Any]]]:
    """``twins._arguments.checked_when_called`` for compiled coroutine functions, which have no frame
    locals to read: the checked values come from binding the call's arguments to the signature."""
    arguments = sys.modules[f"{PACKAGE}._arguments"]

    def decorate(function: Callable[..., Coroutine[Any, Any, Any]]) -> Callable[..., Coroutine[Any, Any, Any]]:
        signature = inspect.signature(function)

        @functools.wraps(function)
        def call(*args: Any, **kwargs: Any) -> Coroutine[Any, Any, Any]:
            coroutine = function(*args, **kwargs)  # binds with the interpreter's own errors
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            try:
                for name, kind in expected.items():
                    arguments.exact_type(name, bound.arguments[name], kind)
            except TypeError:
                coroutine.close()  # never started, so it does not warn
                raise
            return coroutine

        return inspect.markcoroutinefunction(call)

    return decorate


@contextmanager
def arguments_aliased(compiled: ModuleType) -> Iterator[None]:
    """``twins._arguments`` stands for the compiled ``cytwins._arguments`` while compiled twins import it."""
    name = "twins._arguments"
    before = sys.modules.get(name)
    sys.modules[name] = compiled
    try:
        yield
    finally:
        if before is None:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = before


def package(names: Sequence[str] = MODULES, cache: Path | None = None) -> ModuleType:
    """The package ``cytwins`` (built first if need be), imported once per process."""
    existing = sys.modules.get(PACKAGE)
    if existing is not None:
        return existing
    folder = modules_folder(names, cache) / PACKAGE
    spec = importlib.util.spec_from_file_location(
        PACKAGE, folder / "__init__.py", submodule_search_locations=[str(folder)]
    )
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[PACKAGE] = module
    spec.loader.exec_module(module)
    return module


def load(name: str, cache: Path | None = None, names: Sequence[str] = MODULES) -> ModuleType:
    """The compiled twin ``cytwins.<name>`` of ``twins/<name>.py``, compiled code through and through.

    ``names`` are the twins the package is built with (all of them, unless a test wants a quicker build);
    the first ``load`` of a process fixes the package.
    """
    if name not in names or not set(names) <= set(MODULES):
        raise ValueError(f"no twin named {name!r} among {', '.join(names)} (the twins: {', '.join(MODULES)})")
    package(names, cache)
    if "_arguments" in names:
        arguments = importlib.import_module(f"{PACKAGE}._arguments")
        vars(arguments)["checked_when_called"] = frame_free_checked_when_called
        with arguments_aliased(arguments):
            module = importlib.import_module(f"{PACKAGE}.{name}")
    else:
        module = importlib.import_module(f"{PACKAGE}.{name}")
    if not is_compiled(module):
        raise BuildError(f"{module.__name__} was imported from {module.__file__}, not from a compiled module")
    return module


def is_compiled(module: ModuleType) -> bool:
    """Whether ``module`` was loaded from an extension module (not from Python source)."""
    return str(getattr(module, "__file__", "")).endswith(suffix())


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--cache", type=Path, help=f"cache folder (default ${CACHE_VARIABLE} or {DEFAULT_CACHE})")
    args = parser.parse_args(argv)
    print(modules_folder(cache=args.cache))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
