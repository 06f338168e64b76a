"""Fuzzes the authenticator's token extraction, kid parsing, key-set parsing and key fetches.

No network: the module's environment component and both HTTP client
factories are replaced (in the native module and in its plain-Python twin
``twins/authenticator.py`` alike) by fakes whose answers come from
the fuzz data. Each run makes the same calls on both and compares:

- Authenticator(header, verify_exp) and the two property setters, for
  arbitrary header texts (the word in its accepted spellings, white space,
  line breaks, non-ASCII text, bytes, str subclasses, junk);
- _parse_kid_from_access_token on raw texts and on tokens whose header JSON
  is fuzz-chosen;
- _parse_cloud_pubkey on arbitrary JSON (fuzz bytes through json.loads) and
  on key sets mixing real RSA/EC keys with broken entries;
- get_cloud_pubkey / get_zpx_pubkey (undecorated, so no cache hides a call)
  with fake responses;
- the coroutine twins, driven step by step with send, throw and close in a
  fuzz-chosen order, over fake awaitables that suspend, return, raise, or are
  not proper awaitables at all: yields, results, errors and the fake client's
  calls (including whether close() was awaited) must match;
- the same coroutines and authenticate_async (over a validator whose
  validate_async returns the plan's awaitable) while their own callbacks
  re-enter them: the awaited iterator's __next__, send, throw and close, the
  lookups of those, its finaliser, and the constructors of the exceptions it
  raises or that are thrown in as classes send into, throw into or close the
  coroutine under test. What each re-entry met is compared too (except from
  finalisers and a StopIteration's value, whose timing the interpreter does
  not fix).
"""

from __future__ import annotations

import json
import sys
import types
from collections.abc import Callable, Iterator
from typing import Any

import atheris

with atheris.instrument_imports(include=["fuzzlib", "jwt", "zemko_trelm_utils", "twins"]):
    import jwt  # imported here to be instrumented

    import fuzzlib
    from fuzzlib import Finding, Lazy, Outcome, attempt, junk, pick, same_outcome
    from twins import authenticator as twin
    from zemko_trelm_utils.common.security import authenticator as native
from zemko_trelm_utils.testing.tokens import b64url, ec_identity, rsa_identity

RSA = rsa_identity("rsa-1")
EC = ec_identity("ec-1")
REAL_KEYS = [RSA.jwk(), EC.jwk(), RSA.renamed("rsa-2").jwk()]
KIDS = ["rsa-1", "rsa-2", "ec-1", "other", ""]


class World:
    """What the fakes answer in one call, and what they were asked, for one of the two modules."""

    def __init__(self) -> None:
        self.log: list[Any] = []
        self.plan: Any = None


WORLD = World()


class FakeEnv:
    """The environment component: deployment and URLs from the current plan."""

    @staticmethod
    def is_zpx() -> Any:
        return WORLD.plan.is_zpx

    @staticmethod
    def get_zpx_iam_public_keys_url() -> Any:
        return WORLD.plan.url

    @staticmethod
    def get_cloud_iam_public_keys_url() -> Any:
        return WORLD.plan.url


class FakeResponse:
    def __init__(self, plan: Any) -> None:
        self.plan = plan
        self.ok = plan.ok
        self.content = plan.content

    def json(self) -> Any:
        WORLD.log.append("json")
        if self.plan.body_error:
            raise ValueError("body is not JSON")
        return self.plan.body

    def raise_for_status(self) -> None:
        WORLD.log.append("raise_for_status")
        if not self.plan.ok:
            raise fuzzlib.Boom("status")


class FakeClient:
    def get(self, url: Any) -> FakeResponse:
        WORLD.log.append(("get", url))
        return FakeResponse(WORLD.plan)


class FakeRestUtil:
    @staticmethod
    def request_with_retry(verify_ssl: Any = True) -> FakeClient:
        WORLD.log.append(("request_with_retry", verify_ssl))
        return FakeClient()


class Suspending:
    """An awaitable that suspends ``pauses`` times, then returns ``value`` or raises ``error``."""

    def __init__(self, pauses: int, value: Any = None, error: BaseException | None = None) -> None:
        self.pauses, self.value, self.error = pauses, value, error

    def __await__(self) -> Iterator[Any]:
        for pause in range(self.pauses):
            yield ("pause", pause)
        if self.error is not None:
            raise self.error
        return self.value


class PlainIterator:
    """An __await__ result that is an iterator but not a generator: no send, throw or close of its own."""

    def __init__(self, pauses: int, value: Any) -> None:
        self.pauses, self.value = pauses, value

    def __iter__(self) -> PlainIterator:
        return self

    def __next__(self) -> Any:
        if self.pauses <= 0:
            raise StopIteration(self.value)
        self.pauses -= 1
        return ("plain", self.pauses)


class IteratorAwaitable:
    def __init__(self, pauses: int, value: Any) -> None:
        self.pauses, self.value = pauses, value

    def __await__(self) -> PlainIterator:
        return PlainIterator(self.pauses, self.value)


class BadAwaitable:
    """__await__ returns something that is not an iterator."""

    def __await__(self) -> Any:
        return 42


# ---- re-entering the coroutine under test ----------------------------------------
#
# The callbacks a coroutine makes (the awaited iterator's __next__, send, throw
# and close, the lookups of those, the iterator's finaliser, the constructor of
# an exception it raises or is thrown, a StopIteration's value) may step the
# very coroutine that is running them, or waiting on them: send into it, throw
# into it, close it. The interpreter's own coroutines refuse while running
# (ValueError) and after finishing (RuntimeError); the native ones must refuse
# alike, never run a frame twice or resume a finished one.


NOTHING = 9  # a move that leaves the coroutine alone


class Reentry:
    """The coroutine under test, and what callbacks do to it, from the plan's moves."""

    def __init__(self) -> None:
        self.coroutine: Any = None
        self.moves: list[int] = []
        self.constructor_move = NOTHING
        self.cursors = [0, 0]  # compared callbacks, finalisers (whose timing may differ)
        self.events: list[Any] = []
        self.aside: list[Any] = []
        self.depth = 0
        self.budgets = [0, 0]
        self.session = 0
        self.findings: list[Finding] = []

    def start(self, coroutine: Any, moves: list[int], constructor_move: int, events: list[Any]) -> None:
        self.coroutine, self.moves, self.constructor_move, self.events = coroutine, moves, constructor_move, events
        self.cursors = [0, 0]
        self.depth = 0
        # Re-entries per coroutine (each may run callbacks that re-enter in turn), kept
        # apart for finalisers, so that when they run cannot change what the others do.
        self.budgets = [16, 16]

    def stop(self) -> None:
        self.coroutine, self.moves, self.constructor_move, self.events = None, [], NOTHING, []
        self.session += 1


REENTRY = Reentry()


def reenter(where: str, *, compared: bool = True) -> None:
    """Steps the coroutine under test from inside one of its callbacks, as the plan's next move says."""
    state = REENTRY
    cursor = 0 if compared else 1
    if state.coroutine is None or not state.moves or state.depth >= 2 or state.budgets[cursor] <= 0:
        return
    move = state.moves[state.cursors[cursor] % len(state.moves)]
    state.cursors[cursor] += 1
    if move == NOTHING:
        return
    state.budgets[cursor] -= 1
    event = reenter_with(move)
    if event is not None:
        (state.events if compared else state.aside).append((f"re-entered from {where}", *event))


def reenter_from_constructor(name: str) -> None:
    """The re-entry of an exception's constructor: the run's one constructor move, no cursor, no budget.

    A class given to throw() is made before the coroutine's state is looked
    at, also when it is running or finished; so that such constructions cannot
    shift what other callbacks do, constructors take no move from the cursors.
    """
    state = REENTRY
    if state.coroutine is None or state.constructor_move == NOTHING or state.depth >= 2:
        return
    event = reenter_with(state.constructor_move)
    if event is not None:
        state.events.append((f"re-entered from {name}()", *event))


def reenter_with(move: int) -> tuple[Any, ...] | None:
    state = REENTRY
    state.depth += 1
    try:
        return step(state.coroutine, move)
    except Finding as finding:  # raised here it would only reach the coroutine
        state.findings.append(finding)
        return None
    finally:
        state.depth -= 1


class ReentrantBoom(fuzzlib.Boom):
    """Thrown or raised as a class, it is made inside the coroutine's machinery: its constructor re-enters."""

    def __init__(self, *args: Any) -> None:
        reenter_from_constructor(type(self).__name__)
        super().__init__(*args)


class ReentrantBaseBoom(fuzzlib.BaseBoom):
    def __init__(self, *args: Any) -> None:
        reenter_from_constructor(type(self).__name__)
        super().__init__(*args)


class ReentrantExpired(jwt.ExpiredSignatureError):
    """What authenticate_async maps to ValueError, re-entering as it is made."""

    def __init__(self, *args: Any) -> None:
        reenter_from_constructor(type(self).__name__)
        super().__init__(*args)


class ReentrantTypeError(TypeError):
    def __init__(self, *args: Any) -> None:
        reenter_from_constructor(type(self).__name__)
        super().__init__(*args)


class ReentrantStop(StopIteration):
    """Ends an awaited iterator: its constructor re-enters, and so does a read of its value.

    The interpreter reads a StopIteration's value from the object, not through
    the attribute, so a re-entry from the property is not compared.
    """

    def __init__(self, *args: Any) -> None:
        reenter_from_constructor(type(self).__name__)
        super().__init__(*args)

    @property  # type: ignore[override]
    def value(self) -> Any:
        reenter("StopIteration.value", compared=False)
        return self.args[0] if self.args else None


# What a hooked iterator ends with: its value, or an error (classes are made where they are raised).
ENDINGS: list[Any] = [
    None,
    ReentrantStop,
    ReentrantBoom,
    fuzzlib.Boom("ended"),
    ReentrantExpired,
    ReentrantTypeError,
    ReentrantBaseBoom,
    jwt.InvalidAlgorithmError("algorithm"),
    UnboundLocalError("unbound"),
]


class HookIterator:
    """An awaited iterator (not a generator) whose every step first re-enters the coroutine awaiting it."""

    def __init__(self, pauses: int, value: Any, ending: Any, absorbs: bool) -> None:
        self.session = REENTRY.session
        self.pauses, self.value, self.ending, self.absorbs = pauses, value, ending, absorbs

    def _reenter(self, where: str, *, compared: bool = True) -> None:
        if REENTRY.session == self.session:
            reenter(where, compared=compared)

    def __iter__(self) -> HookIterator:
        return self

    def _step(self) -> Any:
        if self.pauses > 0:
            self.pauses -= 1
            return ("hook", self.pauses)
        if self.ending is ReentrantStop:
            raise ReentrantStop(self.value)
        if self.ending is not None:
            raise self.ending
        raise StopIteration(self.value)

    def __next__(self) -> Any:
        self._reenter("__next__")
        return self._step()

    def __del__(self) -> None:
        self._reenter("__del__", compared=False)


class HookGenerator(HookIterator):
    """Has send, throw and close of its own, each re-entering first."""

    def send(self, value: Any) -> Any:
        self._reenter("send")
        return self._step()

    def throw(self, *thrown: Any) -> Any:
        self._reenter("throw")
        if self.absorbs:
            return self._step()
        raise thrown[0]  # a class is made here, as the interpreter's own iterators do

    def close(self) -> None:
        self._reenter("close")


class HookLookup(HookIterator):
    """No send, throw or close of its own: the coroutine's lookups of them run __getattr__, which re-enters."""

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_") or name not in ("send", "throw", "close"):
            raise AttributeError(name)
        self._reenter(f"lookup of {name}")
        # The native coroutine differs here on purpose: when the lookup's own re-entry has
        # moved it off this iterator (finished, closed, or awaiting another), it throws into
        # the body where it stands instead of calling the method found, which the interpreter
        # would call. Finding nothing then is the same to both.
        moved_off = name == "throw" and REENTRY.coroutine is not None and REENTRY.coroutine.cr_await is not self
        if not self.absorbs or moved_off:
            raise AttributeError(name)
        if name == "close":
            return lambda: None
        return lambda *given: self._step()


class HookAwaitable:
    def __init__(self, kind: type[HookIterator], pauses: int, value: Any, ending: Any, absorbs: bool) -> None:
        self.iterator = kind(pauses, value, ending, absorbs)

    def __await__(self) -> HookIterator:
        reenter("__await__")
        iterator, self.iterator = self.iterator, None  # the coroutine holds the only reference
        return iterator


HOOKS: dict[int, type[HookIterator]] = {5: HookIterator, 6: HookGenerator, 7: HookLookup}


def awaitable(shape: int, pauses: int, value: Any, error: BaseException | None = None) -> Any:
    """The awaitable a fake returns, in one of several shapes (5-7: iterators that re-enter)."""
    if shape in HOOKS:
        plan = WORLD.plan
        ending = error if error is not None else plan.ending
        return HookAwaitable(HOOKS[shape], pauses, value, ending, plan.absorbs)
    if shape == 0 or error is not None:
        return Suspending(pauses, value, error)
    if shape == 1:
        return IteratorAwaitable(pauses, value)
    if shape == 2:
        return BadAwaitable()
    if shape == 3:
        return value  # not awaitable at all
    return Suspending(pauses, value)


class FakeAsyncResponse:
    def __init__(self, plan: Any) -> None:
        self.plan = plan

    def raise_for_status(self) -> None:
        WORLD.log.append("raise_for_status")
        if not self.plan.ok:
            raise fuzzlib.Boom("status")

    def json(self) -> Any:
        WORLD.log.append("json")
        return awaitable(self.plan.shapes[1], self.plan.pauses[1], self.plan.body, self.plan.body_exception())

    def text(self) -> Any:
        WORLD.log.append("text")
        return awaitable(self.plan.shapes[1], self.plan.pauses[1], self.plan.content_text, self.plan.body_exception())


class FakeAsyncClient:
    def get(self, url: Any, **kwargs: Any) -> Any:
        WORLD.log.append(("get", url, sorted(kwargs.items())))
        plan = WORLD.plan
        error = fuzzlib.Boom("transport") if plan.get_fails == 1 else None
        if plan.get_fails == 2:
            error = fuzzlib.BaseBoom("transport")
        return awaitable(plan.shapes[0], plan.pauses[0], FakeAsyncResponse(plan), error)

    def close(self) -> Any:
        WORLD.log.append("close")
        return awaitable(WORLD.plan.shapes[2], WORLD.plan.pauses[2], None)


class FakeRestAsyncUtil:
    @staticmethod
    def get_retry_client(client_session: Any = None) -> FakeAsyncClient:
        WORLD.log.append(("get_retry_client", client_session))
        if WORLD.plan.client_fails:
            raise fuzzlib.Boom("client")
        return FakeAsyncClient()


for _module in (native, twin):
    _module.Env = FakeEnv  # type: ignore[attr-defined]
    _module.RestUtil = FakeRestUtil  # type: ignore[attr-defined]
    _module.RestAsyncUtil = FakeRestAsyncUtil  # type: ignore[attr-defined]


class Plan:
    """Everything the fakes will answer during one call, drawn from the fuzz data."""

    def __init__(self, fdp: atheris.FuzzedDataProvider) -> None:
        self.is_zpx = pick(fdp, [True, False, 0, 1, "", "yes", None])
        self.url = pick(fdp, ["https://keys.example/jwks", "", None, "u", 7, fuzzlib.text(fdp, 8)])
        self.ok = fdp.ConsumeIntInRange(0, 4) != 0
        self.body_error = fdp.ConsumeIntInRange(0, 6) == 0
        self.body = key_set(fdp)
        self.content = pick(fdp, [b"pem", "not bytes".encode("utf-16"), b"\xff\xfe", fdp.ConsumeBytes(8)])
        self.content_text = pick(fdp, ["pem", "", None, 3])
        self.get_fails = fdp.ConsumeIntInRange(0, 7) % 4 if fdp.ConsumeIntInRange(0, 2) == 0 else 0
        self.client_fails = fdp.ConsumeIntInRange(0, 9) == 0
        self.shapes = [fdp.ConsumeIntInRange(0, 8) if fdp.ConsumeIntInRange(0, 3) == 0 else 0 for _ in range(3)]
        self.pauses = [fdp.ConsumeIntInRange(0, 2) for _ in range(3)]
        self.body_fails = fdp.ConsumeIntInRange(0, 5) == 0
        # The re-entering iterators: how they end, whether their throw takes the
        # exception (and their lookups find something), what callbacks do.
        self.ending = pick(fdp, ENDINGS) if fdp.ConsumeIntInRange(0, 2) == 0 else None
        self.absorbs = fdp.ConsumeBool()
        self.moves = [fdp.ConsumeIntInRange(0, NOTHING) for _ in range(fdp.ConsumeIntInRange(1, 6))]
        self.constructor_move = fdp.ConsumeIntInRange(0, NOTHING)
        self.claims = pick(fdp, [{"sub": "x"}, {}, None, "claims"])

    def body_exception(self) -> BaseException | None:
        return ValueError("body is not JSON") if self.body_fails else None


def key_entry(fdp: atheris.FuzzedDataProvider) -> Any:
    kind = fdp.ConsumeIntInRange(0, 7)
    if kind <= 2:
        entry = dict(pick(fdp, REAL_KEYS))
        for _ in range(fdp.ConsumeIntInRange(0, 2)):
            field = pick(fdp, ["kid", "n", "e", "alg", "kty", "crv", "x"])
            if fdp.ConsumeBool():
                entry.pop(field, None)
            else:
                entry[field] = pick(fdp, [None, "", "RS256", "ES256", "HS256", "rsa-1", 5, [1], "AQAB"])
        return entry
    if kind == 3:
        return {"kid": pick(fdp, KIDS), "n": pick(fdp, [None, "AQAB"]), "e": pick(fdp, [None, "AQAB"])}
    if kind == 4:
        return {"kid": pick(fdp, KIDS)}
    return junk(fdp, 2, calm=True)


def key_set(fdp: atheris.FuzzedDataProvider) -> Any:
    kind = fdp.ConsumeIntInRange(0, 5)
    keys = [key_entry(fdp) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    if kind <= 1:
        return {"keys": keys}
    if kind == 2:
        return keys
    if kind == 3:
        try:
            return json.loads(fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64)))
        except ValueError:
            return {}
    if kind == 4:
        return fuzzlib.DictSubclass(keys=fuzzlib.ListSubclass(keys))
    return junk(fdp, 2, calm=True)


def header_text(fdp: atheris.FuzzedDataProvider) -> Any:
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind <= 5:
        word = pick(fdp, ["Bearer", "bearer", "|earer", "BEARER", "earer", "Bearer\n", "xBearer", ""])
        space = pick(fdp, ["", " ", "  ", "\t", " \u00a0", "\u2003"])
        token = fuzzlib.text(fdp, 16)
        rest = pick(fdp, ["", " ", "\n", "\nBearer other", "\r\nx", "\u2028y"])
        text = f"{fuzzlib.text(fdp, 3) if fdp.ConsumeBool() else ''}{word}{space}{token}{rest}"
        return fuzzlib.TextSubclass(text) if kind == 5 else text
    if kind == 6:
        return fuzzlib.text(fdp, 40)
    if kind == 7:
        return fdp.ConsumeBytes(16)
    return junk(fdp, 1, calm=True)


def token_text(fdp: atheris.FuzzedDataProvider) -> Any:
    kind = fdp.ConsumeIntInRange(0, 7)
    if kind <= 3:
        header: Any = {"alg": pick(fdp, ["RS256", "ES256", "none", "HS256", 3])}
        if fdp.ConsumeIntInRange(0, 3):
            header["kid"] = pick(fdp, KIDS) if fdp.ConsumeBool() else junk(fdp, 1, calm=True)
        if kind == 3:
            header = junk(fdp, 1, calm=True)
        try:
            encoded = b64url(json.dumps(header))
        except (TypeError, ValueError):
            encoded = b64url(fdp.ConsumeBytes(12))
        return f"{encoded}.{b64url(json.dumps({'sub': 'x'}))}.{b64url(fdp.ConsumeBytes(8))}"
    if kind == 4:
        return RSA.token() if fdp.ConsumeBool() else EC.token()
    if kind == 5:
        return ".".join(fuzzlib.text(fdp, 8) for _ in range(fdp.ConsumeIntInRange(0, 4)))
    if kind == 6:
        return fuzzlib.TextSubclass(RSA.token())
    return junk(fdp, 1, calm=True)


def key_description(value: Any) -> Any:
    """A key object as its public numbers; anything else as itself."""
    numbers = getattr(value, "public_numbers", None)
    return numbers() if callable(numbers) else value


def same_results(a: Outcome, b: Outcome, what: object) -> None:
    same_outcome(a, b, what)
    if a.ok:
        x, y = key_description(a.value), key_description(b.value)
        if not fuzzlib.same_value(x, y) and not (type(x) is type(y) and x == y):
            raise Finding(f"{what}: {a.value!r} vs {b.value!r}")


def in_world(plan: Plan, call: Any) -> tuple[Outcome, list[Any]]:
    WORLD.plan, WORLD.log = plan, []
    outcome = attempt(call)
    log = WORLD.log
    WORLD.plan, WORLD.log = None, []
    return outcome, log


def compare(fdp: atheris.FuzzedDataProvider, native_call: Any, reference_call: Any, what: object) -> None:
    plan = Plan(fdp)
    a, native_log = in_world(plan, native_call)
    b, reference_log = in_world(plan, reference_call)
    same_results(a, b, what)
    if native_log != reference_log:
        raise Finding(f"{what}: fake calls {native_log!r} vs {reference_log!r}")


def check_authenticator(fdp: atheris.FuzzedDataProvider) -> None:
    header = header_text(fdp)
    verify_exp = junk(fdp, 1, calm=True) if fdp.ConsumeIntInRange(0, 3) == 0 else fdp.ConsumeBool()
    session = pick(fdp, [None, "session", 0])
    plan = Plan(fdp)
    a, _ = in_world(plan, lambda: native.Authenticator(header, verify_exp, client_session=session))
    b, _ = in_world(plan, lambda: twin.Authenticator(header, verify_exp, client_session=session))
    what = Lazy(lambda: f"Authenticator({header!r}, {verify_exp!r})")
    same_outcome(a, b, what)
    if not a.ok:
        return
    for attribute in ("access_token", "is_zpx", "iam_public_keys_url", "verify_exp", "_client_session"):
        x, y = getattr(a.value, attribute), getattr(b.value, attribute)
        if not fuzzlib.same_value(x, y):
            raise Finding(f"{what}: {attribute} {x!r} vs {y!r}")
    new_header, new_url = header_text(fdp), pick(fdp, ["", None, "https://other", 0, b"x"])
    for attribute, given in (("access_token", new_header), ("iam_public_keys_url", new_url)):
        x = attempt(lambda: setattr(a.value, attribute, given))  # noqa: B023 - called at once
        y = attempt(lambda: setattr(b.value, attribute, given))  # noqa: B023 - called at once
        same_outcome(x, y, Lazy(lambda: f"{what}: setting {attribute} to {given!r}"))  # noqa: B023
        if not fuzzlib.same_value(getattr(a.value, attribute), getattr(b.value, attribute)):
            raise Finding(f"{what}: {attribute} after setting {given!r}")


def check_kid(fdp: atheris.FuzzedDataProvider) -> None:
    token = token_text(fdp)
    a = attempt(lambda: native._parse_kid_from_access_token(token))
    b = attempt(lambda: twin._parse_kid_from_access_token(token))
    what = Lazy(lambda: f"_parse_kid_from_access_token({token!r})")
    if type(token) is str:
        same_results(a, b, what)
    else:
        same_outcome(a, b, what)


def check_key_set(fdp: atheris.FuzzedDataProvider) -> None:
    body, kid = key_set(fdp), pick(fdp, KIDS) if fdp.ConsumeIntInRange(0, 5) else junk(fdp, 1, calm=True)
    a = attempt(lambda: native._parse_cloud_pubkey(body, kid))
    b = attempt(lambda: twin._parse_cloud_pubkey(body, kid))
    same_results(a, b, Lazy(lambda: f"_parse_cloud_pubkey({body!r}, {kid!r})"))


def check_fetch(fdp: atheris.FuzzedDataProvider) -> None:
    token, url = token_text(fdp), pick(fdp, ["https://keys", "", 5])
    if fdp.ConsumeBool():
        compare(
            fdp,
            lambda: native.get_cloud_pubkey.__wrapped__(token, url),
            lambda: twin.get_cloud_pubkey.__wrapped__(token, url),
            Lazy(lambda: f"get_cloud_pubkey({token!r}, {url!r})"),
        )
    else:
        compare(
            fdp,
            lambda: native.get_zpx_pubkey.__wrapped__(url),
            lambda: twin.get_zpx_pubkey.__wrapped__(url),
            Lazy(lambda: f"get_zpx_pubkey({url!r})"),
        )


_STOP_VALUE = StopIteration.__dict__["value"]


def advance(call: Callable[[], Any]) -> Outcome:
    """``attempt(call)``, keeping a StopIteration's value: a key result compares by its numbers, not its text."""
    stopped: list[Any] = []

    def run() -> Any:
        try:
            return call()
        except StopIteration as stop:
            # As the interpreter reads it: from the object, past a subclass's property.
            stopped.append(_STOP_VALUE.__get__(stop, type(stop)))
            raise

    outcome = attempt(run)
    if stopped:
        outcome.value = stopped[0]
    return outcome


# Steps: 0 send(None), 1 throw(Boom()), 2 throw(BaseBoom()), 3 close(), 4 throw(ReentrantBoom),
# 5 throw(ReentrantBoom, None, None), 6 send a value, 7 throw(ReentrantStop), 8 throw(ReentrantBaseBoom).
# The classes are made inside throw(), and their constructors re-enter the coroutine.
STEPS = 9


def step(coroutine: Any, code: int) -> tuple[Any, ...]:
    """Steps the coroutine once as ``code`` says; what happened, as an event."""
    if code == 3:
        closing = attempt(lambda: coroutine.close())
        return ("close", closing.value, closing.error, closing.message)
    if code == 0:
        outcome = advance(lambda: coroutine.send(None))
    elif code == 1:
        outcome = advance(lambda: coroutine.throw(fuzzlib.Boom("thrown")))
    elif code == 2:
        outcome = advance(lambda: coroutine.throw(fuzzlib.BaseBoom("thrown")))
    elif code == 4:
        outcome = advance(lambda: coroutine.throw(ReentrantBoom))
    elif code == 5:
        outcome = advance(lambda: coroutine.throw(ReentrantBoom, None, None))
    elif code == 6:
        outcome = advance(lambda: coroutine.send("sent"))
    elif code == 7:
        outcome = advance(lambda: coroutine.throw(ReentrantStop))
    else:
        outcome = advance(lambda: coroutine.throw(ReentrantBaseBoom))
    if outcome.ok:
        return ("yield", outcome.value)
    if outcome.error is StopIteration:
        return ("returned", outcome.value)
    return ("raised", outcome.error, outcome.message)


def drive(coroutine_function: Any, args: tuple[Any, ...], steps: list[int], plan: Plan) -> list[Any]:
    """Calls the coroutine function and steps the coroutine as ``steps`` says; returns what happened.

    Meanwhile the callbacks re-enter the coroutine as the plan's moves say;
    what those re-entries met is among the events.
    """
    events: list[Any] = []
    made = attempt(lambda: coroutine_function(*args))
    if not made.ok:
        return [("call raised", made.error, made.message)]
    coroutine = made.value
    REENTRY.start(coroutine, plan.moves, plan.constructor_move, events)
    try:
        for code in steps:
            event = step(coroutine, code)
            events.append(event)
            if event[0] == "returned":
                stop = attempt(lambda: coroutine.send(None))  # a finished coroutine refuses to go on
                events.append(("finished", stop.error, stop.message))
        # Abandoned wherever it stands: closing it is what its deallocation does.
        closing = attempt(lambda: coroutine.close())
        events.append(("final close", closing.error, closing.message))
    finally:
        REENTRY.stop()
    if REENTRY.findings:
        finding = REENTRY.findings[0]
        REENTRY.findings.clear()
        raise finding
    return events


def compare_coroutines(plan: Plan, pair: tuple[Any, Any], args: tuple[Any, ...], steps: list[int], what: Any) -> None:
    """Drives the native coroutine function and its reference alike in the same world; both must do the same."""
    WORLD.plan, WORLD.log = plan, []
    native_events = drive(pair[0], args, steps, plan)
    native_log = WORLD.log
    WORLD.plan, WORLD.log = plan, []
    reference_events = drive(pair[1], args, steps, plan)
    reference_log = WORLD.log
    WORLD.plan, WORLD.log = None, []
    if len(native_events) != len(reference_events):
        raise Finding(f"{what}: {native_events!r} vs {reference_events!r}")
    for x, y in zip(native_events, reference_events, strict=True):
        if x[0] != y[0] or len(x) != len(y) or not all(same_event(p, q) for p, q in zip(x[1:], y[1:], strict=True)):
            raise Finding(f"{what}: {native_events!r} vs {reference_events!r}")
    if native_log != reference_log:
        raise Finding(f"{what}: fake calls {native_log!r} vs {reference_log!r}")


def check_async(fdp: atheris.FuzzedDataProvider) -> None:
    session = pick(fdp, [None, "session", 0, ""])
    url = pick(fdp, ["https://keys", "", fuzzlib.TextSubclass("u"), 5])
    steps = [fdp.ConsumeIntInRange(0, 3) if fdp.ConsumeIntInRange(0, 3) == 0 else 0 for _ in range(8)]
    plan = Plan(fdp)
    if fdp.ConsumeBool():
        token = token_text(fdp)
        args: tuple[Any, ...] = (token, url, session)
        pair = (native.get_cloud_pubkey_async.__wrapped__, twin.get_cloud_pubkey_async.__wrapped__)
    else:
        args = (url, session)
        pair = (native.get_zpx_pubkey_async.__wrapped__, twin.get_zpx_pubkey_async.__wrapped__)
    compare_coroutines(plan, pair, args, steps, Lazy(lambda: f"{pair[1].__name__}{args!r} stepped {steps}"))


def same_event(x: Any, y: Any) -> bool:
    if isinstance(x, str) and isinstance(y, str) and "incorrect type" in x:
        return True  # the argument type error names the type by its C-level name
    a, b = key_description(x), key_description(y)
    return fuzzlib.same_value(a, b) or (type(a) is type(b) and bool(a == b))


class FakeValidator:
    """What _get_authenticator hands to authenticate_async: validate_async returns the plan's awaitable."""

    def validate_async(self) -> Any:
        WORLD.log.append("validate_async")
        plan = WORLD.plan
        if plan.client_fails:
            raise ReentrantExpired("expired")  # made while the coroutine runs
        return awaitable(plan.shapes[0], plan.pauses[0], plan.claims, plan.body_exception())


class NativeAuthenticator(native.Authenticator):
    def _get_authenticator(self) -> Any:
        WORLD.log.append("_get_authenticator")
        return FakeValidator()


class TwinAuthenticator(twin.Authenticator):
    def _get_authenticator(self) -> Any:
        WORLD.log.append("_get_authenticator")
        return FakeValidator()


def authenticators() -> tuple[Any, Any]:
    WORLD.plan = types.SimpleNamespace(is_zpx=False, url="https://keys.example/jwks")
    try:
        return NativeAuthenticator("Bearer token"), TwinAuthenticator("Bearer token")
    finally:
        WORLD.plan = None


def check_reentry(fdp: atheris.FuzzedDataProvider) -> None:
    """The coroutines stepped in any order while their callbacks re-enter them (authenticate_async included)."""
    steps = [
        fdp.ConsumeIntInRange(0, STEPS - 1) if fdp.ConsumeBool() else 0 for _ in range(fdp.ConsumeIntInRange(1, 6))
    ]
    target = fdp.ConsumeIntInRange(0, 2)
    plan = Plan(fdp)
    # Awaited iterators that re-enter (5-7), or that lack send, throw and close (1).
    plan.shapes = [pick(fdp, [1, 5, 6, 7]) if fdp.ConsumeIntInRange(0, 4) else plan.shapes[i] for i in range(3)]
    plan.pauses = [max(pauses, 1) for pauses in plan.pauses]
    session = pick(fdp, [None, "session"])
    if target == 0:
        native_one, reference_one = authenticators()
        bound = (native_one.authenticate_async, reference_one.authenticate_async)
        compare_coroutines(plan, bound, (), steps, Lazy(lambda: f"authenticate_async() stepped {steps}"))
        return
    if target == 1:
        args: tuple[Any, ...] = (RSA.token() if fdp.ConsumeBool() else token_text(fdp), "https://keys", session)
        pair = (native.get_cloud_pubkey_async.__wrapped__, twin.get_cloud_pubkey_async.__wrapped__)
    else:
        args = ("https://keys", session)
        pair = (native.get_zpx_pubkey_async.__wrapped__, twin.get_zpx_pubkey_async.__wrapped__)
    compare_coroutines(plan, pair, args, steps, Lazy(lambda: f"{pair[1].__name__}{args!r} stepped {steps}"))


ALL_CHECKS = {
    "authenticator": [check_authenticator],
    "kid": [check_kid],
    "keys": [check_key_set],
    "fetch": [check_fetch],
    "async": [check_async, check_async],
    "reentry": [check_reentry, check_reentry],
}
# FUZZ_AUTHENTICATOR_TARGETS=reentry fuzzes only those.
CHECKS = fuzzlib.chosen_targets("authenticator", ALL_CHECKS)


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    pick(fdp, CHECKS)(fdp)


if __name__ == "__main__":
    fuzzlib.setup_and_fuzz(test_one_input)
    sys.exit(0)
