"""Calls every public callable of the five native modules with fuzz-chosen argument mixes.

The callables are found by walking the modules: module functions, classes
(called to construct), their methods (unbound through the class and bound on
a sample instance), class and static methods, and properties (read, set and
deleted), plus the runtime's test module when it is built. Each call gets a
fuzz-chosen number of positional arguments and keywords (the callable's own
parameter names, misspelt ones, names given twice, non-ASCII names, str
subclasses, names whose __eq__ raises) with junk values.

A plain Python function with the same signature and qualified name is called
the same way: when it fails to bind, the native callable must fail with the
same exception and, for plain-str keywords, the same text. Whatever the body
then does with the junk, only ordinary exceptions may come out. Coroutine
functions' coroutines are stepped and closed. Function objects' introspection
attributes are read, set and restored.

Nothing reaches the network, a Spark JVM or the file system outside a
temporary folder: the authenticator's environment and HTTP factories and the
trainer's model and constraint manager are replaced by fakes.
"""

from __future__ import annotations

import inspect
import os
import pickle
import sys
import tempfile
import types
from collections.abc import Callable
from typing import Any

import atheris

with atheris.instrument_imports(include=["fuzzlib", "service", "zemko_trelm_utils"]):
    import fuzzlib
    from fuzzlib import Finding, attempt, junk, pick
    from service.core.constraints import maviel
    from zemko_trelm_utils.common.security import authenticator
    from zemko_trelm_utils.drift import tamsel
    from zemko_trelm_utils.drift.batch.constraints import pindor
    from zemko_trelm_utils.fairness.batch.utils.indirect_bias import velquor

try:
    import _runtime_probe as probe
except ImportError:  # built only with the test set-up
    probe = None

# ---- fakes: no network, no training, no files outside the temporary folder ------------

WORKDIR = tempfile.mkdtemp(prefix="fuzz-binding-")
os.chdir(WORKDIR)
CREDENTIALS = os.path.join(WORKDIR, "credentials")
with open(CREDENTIALS, "w", encoding="utf-8") as _file:
    _file.write("qaro-secret")


class FakeEnv:
    @staticmethod
    def is_zpx() -> bool:
        return len(CALLS) % 2 == 0

    @staticmethod
    def get_zpx_iam_public_keys_url() -> str:
        return "https://zpx.invalid/key"

    @staticmethod
    def get_cloud_iam_public_keys_url() -> str:
        return "https://cloud.invalid/keys"


class FakeResponse:
    ok = True
    content = b"not a key"

    def json(self) -> Any:
        return {"keys": [{"kid": "k", "n": None, "e": None}]}

    def raise_for_status(self) -> None:
        pass

    async def text(self) -> str:
        return "not a key"


class FakeClient:
    def get(self, url: Any, **kwargs: Any) -> Any:
        return FakeResponse()

    async def close(self) -> None:
        pass


class FakeAsyncClient:
    async def get(self, url: Any, **kwargs: Any) -> Any:
        return FakeResponse()

    async def close(self) -> None:
        pass


class FakeRest:
    @staticmethod
    def request_with_retry(verify_ssl: Any = True) -> FakeClient:
        return FakeClient()

    @staticmethod
    def get_retry_client(client_session: Any = None) -> FakeAsyncClient:
        return FakeAsyncClient()


class FakeModel:
    def __init__(self, *args: Any) -> None:
        self.base_client_accuracy, self.base_predicted_accuracy = 0.9, 0.1

    def generate(self, *args: Any) -> None:
        pass

    @staticmethod
    def create_model_tar(*args: Any) -> None:
        pass


class FakeManager:
    def learn_constraints(self, *args: Any, **kwargs: Any) -> Any:
        return types.SimpleNamespace(to_json=lambda: {"constraints": []})


authenticator.Env = FakeEnv  # type: ignore[attr-defined]
authenticator.RestUtil = FakeRest  # type: ignore[attr-defined]
authenticator.RestAsyncUtil = FakeRest  # type: ignore[attr-defined]
authenticator.QARO_SERVICE_CREDENTIALS_PATH = CREDENTIALS  # type: ignore[attr-defined]
tamsel.DriftDetectionModel = FakeModel  # type: ignore[attr-defined]
tamsel.DataConstraintMgr = FakeManager  # type: ignore[attr-defined]

CALLS: list[int] = []

# ---- the callables ----------------------------------------------------------------------


class Target:
    """One way of calling a native callable, and a Python stub bound the same way."""

    def __init__(self, label: str, call: Callable[..., Any], stub: Callable[..., Any], names: list[str]) -> None:
        self.label, self.call, self.stub, self.names = label, call, stub, names


def is_native(obj: Any) -> bool:
    return type(obj).__name__ == "function" and not isinstance(obj, types.FunctionType)


def make_stub(function: Any) -> Callable[..., Any]:
    """A def with the native function's parameters, defaults and qualified name, doing nothing."""
    parameters = list(inspect.signature(function).parameters.values())
    namespace: dict[str, Any] = {}
    written = []
    for i, p in enumerate(parameters):
        if p.default is inspect.Parameter.empty:
            written.append(p.name)
        else:
            namespace[f"_default{i}"] = p.default
            written.append(f"{p.name}=_default{i}")
    exec(f"def stub({', '.join(written)}):\n    return None\n", namespace)  # built from the native signature
    stub = namespace["stub"]
    stub.__name__, stub.__qualname__ = function.__name__, function.__qualname__
    return stub  # type: ignore[no-any-return]


def sample_instances() -> dict[type, Any]:
    samples = {
        pindor.Range: pindor.Range([1, 5], 10),
        maviel.DataConstraint: maviel.DataConstraint(),
        tamsel.DriftTrainer: tamsel.DriftTrainer(None, {"enable_drift": False}),
        authenticator.Authenticator: authenticator.Authenticator("Bearer token"),
        authenticator.CloudTokenAuthenticator: authenticator.CloudTokenAuthenticator("t", "https://x"),
        authenticator.ZPXTokenAuthenticator: authenticator.ZPXTokenAuthenticator("qaro-secret", "https://x"),
    }
    if probe is not None:
        samples[probe.Counter] = probe.Counter(3)
    return samples


# Probe functions that make a slip of module code on purpose, which the runtime reports as a
# SystemError: list_size reads a parameter declared without the list kind as a list.
DELIBERATE_SLIPS = {"_runtime_probe.list_size"}


def collect() -> tuple[list[Target], list[tuple[Any, str]]]:
    modules = [pindor, maviel, tamsel, velquor, authenticator] + ([probe] if probe is not None else [])
    samples = sample_instances()
    targets: list[Target] = []
    properties: list[tuple[Any, str]] = []
    for module in modules:
        for name, obj in sorted(vars(module).items()):
            if f"{module.__name__}.{name}" in DELIBERATE_SLIPS:
                continue
            if isinstance(obj, types.FunctionType) and is_native(getattr(obj, "__wrapped__", None)):
                obj = obj.__wrapped__  # a cached module function: the native one underneath
            if is_native(obj):
                targets.append(Target(f"{module.__name__}.{name}", obj, make_stub(obj), parameter_names(obj)))
            elif isinstance(obj, type) and obj.__module__ == module.__name__:
                targets.extend(class_targets(obj, samples.get(obj), properties))
    return targets, properties


def parameter_names(function: Any) -> list[str]:
    return list(inspect.signature(function).parameters)


def class_targets(cls: type, sample: Any, properties: list[tuple[Any, str]]) -> list[Target]:
    found: list[Target] = []
    for name, attribute in vars(cls).items():
        label = f"{cls.__qualname__}.{name}"
        if isinstance(attribute, property):
            if sample is not None:
                properties.append((sample, name))
            continue
        if isinstance(attribute, classmethod | staticmethod):
            function = attribute.__func__
            if not is_native(function):
                continue
            stub = make_stub(function)
            bound_stub = types.MethodType(stub, cls) if isinstance(attribute, classmethod) else stub
            found.append(Target(label, getattr(cls, name), bound_stub, parameter_names(function)))
            continue
        if not is_native(attribute):
            continue
        stub = make_stub(attribute)
        names = parameter_names(attribute)
        if name == "__init__":
            found.append(Target(f"{cls.__qualname__}()", cls, types.MethodType(stub, object()), names))
        found.append(Target(label, attribute, stub, names))
        if sample is not None:
            found.append(Target(f"{label} (bound)", getattr(sample, name), stub.__get__(sample), names))
    return found


TARGETS, PROPERTIES = collect()

# ---- keywords -------------------------------------------------------------------------------


class HostileName(str):
    """A keyword name whose comparison raises."""

    __slots__ = ()

    def __eq__(self, other: object) -> bool:
        raise fuzzlib.Boom("keyword comparison")

    def __hash__(self) -> int:
        # Apart from the plain names in the keyword dict, so that building it compares nothing.
        return str.__hash__(self) + 1


def keyword(fdp: atheris.FuzzedDataProvider, names: list[str]) -> tuple[str, bool]:
    """A keyword name, and whether it is an exact str (so error texts must match exactly)."""
    kind = fdp.ConsumeIntInRange(0, 9)
    own = pick(fdp, names) if names else "x"
    if kind <= 4:
        return own, True
    if kind == 5:
        return (own[:-1] if len(own) > 1 else own + "s"), True
    if kind == 6:
        return pick(fdp, ["self", "cls", "zzz", "bufér", "", "kwargs", "args"]), True
    if kind == 7:
        return "".join([own[:1], own[1:]]), True  # equal to a parameter, but not the interned name
    if kind == 8:
        return fuzzlib.TextSubclass(own), False
    return HostileName(own), False


def value(fdp: atheris.FuzzedDataProvider) -> Any:
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind == 0:
        return {"enable_drift": True, "problem_type": "binary", "label_column": "a", "feature_columns": ["a"]}
    if kind == 1:
        return types.SimpleNamespace(columns=types.SimpleNamespace(values=["a", "b"]), copy=lambda: None)
    if kind == 2:
        return pick(fdp, ["Bearer x", "qaro-secret", "QRBDD9001E", "https://x", "a"])
    return junk(fdp, 1)


# ---- calls ----------------------------------------------------------------------------------


def finish(result: Any) -> None:
    """Steps a coroutine a little and closes it; anything else is left alone."""
    if inspect.iscoroutine(result) or type(result).__name__ == "coroutine":
        for _ in range(3):
            if not attempt(lambda: result.send(None)).ok:
                break
        attempt(result.close)


def check_call(fdp: atheris.FuzzedDataProvider) -> None:
    target: Target = pick(fdp, TARGETS)
    args = [value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 6))]
    kwargs: dict[str, Any] = {}
    exact = True
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        name, plain = keyword(fdp, target.names)
        given = value(fdp)
        try:
            kwargs[name] = given
        except fuzzlib.Boom:  # two hostile names alike: their comparison raised
            continue
        exact = exact and plain
    CALLS.append(1)
    # Both calls must get the same arguments: callbacks that tamper with the
    # containers holding them (gc.get_referrers) leave these two alone.
    fuzzlib.VICTIMS.protect(args, kwargs)
    native = attempt(lambda: target.call(*args, **kwargs))
    if native.ok:
        fuzzlib.touch(native.value)  # a freed object it returned is reported here
        finish(native.value)
    stub = attempt(lambda: target.stub(*args, **kwargs))
    if stub.ok:
        return
    what = f"{target.label} with {len(args)} positional and keywords {list(kwargs)!r}"
    if native.error is not stub.error:
        raise Finding(f"{what}: binding failed with {stub!r} in Python, native {native!r}")
    if exact and native.message != stub.message:
        raise Finding(f"{what}: native {native.message!r}, Python {stub.message!r}")


def check_property(fdp: atheris.FuzzedDataProvider) -> None:
    if not PROPERTIES:
        return
    owner, name = pick(fdp, PROPERTIES)
    op = fdp.ConsumeIntInRange(0, 3)
    if op == 0:
        attempt(lambda: getattr(owner, name))
    elif op == 1:
        given = value(fdp)
        attempt(lambda: setattr(owner, name, given))
    elif op == 2:
        attempt(lambda: delattr(owner, name))
    else:
        descriptor = vars(type(owner))[name]
        for part in (descriptor.fget, descriptor.fset, descriptor.fdel):
            if part is not None:
                attempt(lambda: part(*[value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 3))]))  # noqa: B023


INTROSPECTION = ["__name__", "__qualname__", "__module__", "__doc__", "__annotations__", "__dict__"]


def check_introspection(fdp: atheris.FuzzedDataProvider) -> None:
    target: Target = pick(fdp, TARGETS)
    function = target.call
    while isinstance(function, types.MethodType):
        function = function.__func__
    if not is_native(function):
        return
    op = fdp.ConsumeIntInRange(0, 5)
    if op == 0:
        attempt(lambda: (inspect.signature(function), function.__defaults__, repr(function)))
    elif op == 1:
        attempt(lambda: pickle.loads(pickle.dumps(function)))
    elif op == 2:
        attempt(lambda: function.__get__(*[value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 3))]))
    else:
        name = pick(fdp, INTROSPECTION)
        saved = {n: getattr(function, n) for n in INTROSPECTION}
        saved_dict = dict(function.__dict__)
        fuzzlib.VICTIMS.protect(saved_dict)
        new = value(fdp)
        try:
            attempt(lambda: setattr(function, name, new) if op < 5 else delattr(function, name))
            attempt(lambda: (getattr(function, name), inspect.signature(function)))
        finally:
            for n in ("__name__", "__qualname__", "__module__", "__doc__", "__annotations__"):
                setattr(function, n, saved[n])
            function.__dict__.clear()
            function.__dict__.update(saved_dict)


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    with fuzzlib.run_scope():
        for _ in range(fdp.ConsumeIntInRange(1, 3)):
            kind = fdp.ConsumeIntInRange(0, 9)
            if kind <= 6:
                check_call(fdp)
            elif kind <= 8:
                check_property(fdp)
            else:
                check_introspection(fdp)
    del CALLS[:-1]


if __name__ == "__main__":
    fuzzlib.setup_and_fuzz(test_one_input)
    sys.exit(0)
