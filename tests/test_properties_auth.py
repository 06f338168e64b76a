"""Property tests: the authenticator's parsing steps against its plain-Python twin on generated input.

- the bearer token taken out of any header text (through the constructor and
  through the ``access_token`` setter), and headers that are not text;
- the ``kid`` read from the header of any token, the header being any JSON
  value and the token any text;
- the signing key picked out of any parsed key set: arbitrary JSON, and key
  sets whose entries are real RSA and EC keys, damaged copies of them and
  random members;
- the service credential comparison of the on-premises validator.

Each result must match the twin's, its type included; each
failure must be the same exception with the same text and the same context.
Nothing here makes a request: the environment component is replaced by a
fixed cloud deployment.
"""

from __future__ import annotations

import json
from collections.abc import Iterator
from typing import Any

import pytest
from hypothesis import given, strategies as st

from properties_common import Later, built, mostly, observe, property_settings, typed
from twins import authenticator as twin
from zemko_trelm_utils.common.security import authenticator as auth
from zemko_trelm_utils.testing.tokens import b64url, ec_identity, rsa_identity

RSA = rsa_identity("rsa-1")
EC = ec_identity("ec-1", "ES256")


class CloudDeployment:
    """The environment component, fixed to a cloud deployment."""

    @staticmethod
    def is_zpx() -> bool:
        return False

    @staticmethod
    def get_cloud_iam_public_keys_url() -> str:
        return "https://iam.example/keys"

    @staticmethod
    def get_zpx_iam_public_keys_url() -> str:
        return "https://zpx.example/key"


@pytest.fixture(scope="module", autouse=True)
def cloud() -> Iterator[None]:
    with pytest.MonkeyPatch.context() as patch:
        for module in (auth, twin):
            patch.setattr(module, "Env", CloudDeployment)
        yield


class Text(str):
    pass


class Keys(list[Any]):
    pass


class Body(dict[str, Any]):
    pass


# ---- token extraction ----------------------------------------------------------------------------

# White space that str.strip() removes, line breaks that end the pattern's `.`, and some that do neither.
SPACES = st.text(
    alphabet=" \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u200b\u2028\u2029\u3000\ufeff", max_size=3
)
WORDS = st.sampled_from(["Bearer", "bearer", "|earer", "BEARER", "Bearer:", "earer", "Bea rer", "bEarer", "Basic", ""])
PIECES = st.one_of(st.text(max_size=8), st.text(alphabet="Bbear|r. -_=\n\r", max_size=8))
HEADER_TEXTS = st.one_of(
    st.tuples(PIECES, WORDS, SPACES, PIECES, SPACES, PIECES).map("".join),
    st.tuples(WORDS, SPACES, PIECES).map("".join),
    st.text(),
)
HEADERS = mostly(
    HEADER_TEXTS,
    st.one_of(
        HEADER_TEXTS.map(lambda text: Later(Text, text)),
        st.sampled_from([None, b"Bearer abc", b"", 0, 1, 2.5, [], ["Bearer abc"], ("Bearer", "abc"), object()]),
    ),
)


@property_settings(300)
@given(header=HEADERS)
def test_token_is_the_same_text_after_the_scheme_word(header: Any) -> None:
    header = built(header)
    native = observe(lambda: auth.Authenticator(header).access_token)
    expected = observe(lambda: twin.Authenticator(header).access_token)
    assert native == expected
    if native.failure is None:
        assert native.result[0] == "str"


@property_settings(200)
@given(first=HEADER_TEXTS, header=HEADERS)
def test_setter_takes_the_token_or_keeps_the_old_one(first: str, header: Any) -> None:
    header = built(header)
    held = [module.Authenticator("Bearer start") for module in (auth, twin)]

    def assign(authenticator: Any) -> Any:
        authenticator.access_token = header
        return authenticator.access_token

    native, expected = observe(lambda: assign(held[0])), observe(lambda: assign(held[1]))
    assert native == expected
    assert typed(held[0].access_token) == typed(held[1].access_token)


# ---- kid of a token ------------------------------------------------------------------------------

JSON_SCALARS = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=6))
JSON = st.recursive(
    JSON_SCALARS,
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=5), inner, max_size=3)),
    max_leaves=8,
)
HEADER_OBJECTS = st.builds(
    lambda fixed, extra: {**extra, **fixed},
    st.fixed_dictionaries(
        {},
        optional={
            "kid": st.one_of(st.sampled_from(["rsa-1", "ec-1", ""]), JSON),
            "alg": st.one_of(st.sampled_from(["RS256", "ES256", "HS256", "none"]), JSON),
            "typ": st.one_of(st.just("JWT"), JSON),
        },
    ),
    st.dictionaries(st.text(max_size=5), JSON, max_size=2),
)
# Every segment is decoded, so most are valid base64url; the rest are not.
SEGMENTS = mostly(
    st.one_of(JSON.map(lambda value: b64url(json.dumps(value))), st.binary(max_size=8).map(b64url)),
    st.one_of(st.text(alphabet="ABCabc0123-_=.+/", max_size=8), st.text(max_size=4)),
)


def token_with(header: Any, payload: str, signature: str, raw: bool) -> str:
    first = header if raw else b64url(json.dumps(header))
    return f"{first}.{payload}.{signature}"


TOKENS = st.one_of(
    st.builds(token_with, HEADER_OBJECTS, SEGMENTS, SEGMENTS, st.just(False)),
    st.builds(token_with, HEADER_OBJECTS, SEGMENTS, SEGMENTS, st.just(False)),
    st.builds(token_with, JSON, SEGMENTS, SEGMENTS, st.just(False)),
    st.builds(token_with, st.text(alphabet="ABCabc0123-_=.+/\x00é", max_size=12), SEGMENTS, SEGMENTS, st.just(True)),
    st.text(max_size=20),
)
# Non-text tokens here have types whose C name is their __name__; the argument type error for the others
# (collections.deque, names past 200 bytes) is checked for every text parameter in test_properties_binding.
TOKEN_ARGUMENTS = mostly(
    TOKENS, st.one_of(TOKENS.map(lambda token: Later(Text, token)), st.sampled_from([None, b"a.b.c", 0, ["a.b.c"]]))
)


@property_settings(300)
@given(token=TOKEN_ARGUMENTS)
def test_kid_is_read_from_any_token_header_alike(token: Any) -> None:
    token = built(token)
    native = observe(lambda: auth._parse_kid_from_access_token(token))
    expected = observe(lambda: twin._parse_kid_from_access_token(token))
    assert native == expected


# ---- signing key out of a key set ----------------------------------------------------------------


def damaged(entry: dict[str, Any], changes: dict[str, Any], removed: list[str]) -> dict[str, Any]:
    copy = {name: value for name, value in entry.items() if name not in removed}
    copy.update(changes)
    return copy


MEMBER_NAMES = st.sampled_from(["kid", "n", "e", "alg", "kty", "crv", "x", "y", "use"])
MEMBER_VALUES = st.one_of(
    st.sampled_from(["rsa-1", "ec-1", "RSA", "EC", "RS256", "ES256", "HS256", "AQAB", "", None]),
    JSON_SCALARS,
    JSON,
)
REAL_ENTRIES = st.sampled_from([RSA.jwk(), EC.jwk(), RSA.renamed("other").jwk()])
DAMAGED_ENTRIES = REAL_ENTRIES.flatmap(
    lambda entry: st.builds(
        damaged,
        st.just(entry),
        st.dictionaries(MEMBER_NAMES, MEMBER_VALUES, max_size=2),
        st.lists(st.sampled_from(sorted(entry)), max_size=2),
    )
)
ENTRIES = st.one_of(
    REAL_ENTRIES, DAMAGED_ENTRIES, DAMAGED_ENTRIES, st.dictionaries(MEMBER_NAMES, MEMBER_VALUES, max_size=5), JSON
)
ENTRY_LISTS = st.lists(ENTRIES, max_size=4)
KEY_SETS = st.one_of(
    st.builds(lambda keys, extra: {**extra, "keys": keys}, ENTRY_LISTS, st.dictionaries(st.text(max_size=4), JSON)),
    ENTRY_LISTS,
    ENTRY_LISTS.map(lambda keys: Later(Keys, keys)),
    ENTRY_LISTS.map(lambda keys: Later(Body, {"keys": keys})),
    st.fixed_dictionaries({"keys": st.one_of(JSON_SCALARS, st.just([]), JSON)}),
    JSON,
)
KIDS = st.one_of(st.sampled_from(["rsa-1", "ec-1", "other"]), JSON)


def key_numbers(key: Any) -> tuple[str, Any]:
    return type(key).__name__, key.public_numbers()


@property_settings(300)
@given(key_set=KEY_SETS, kid=KIDS)
def test_signing_key_is_picked_from_any_key_set_alike(key_set: Any, kid: Any) -> None:
    key_set = built(key_set)
    before = repr(key_set)
    native = observe(lambda: auth._parse_cloud_pubkey(key_set, kid), describe=key_numbers)
    expected = observe(lambda: twin._parse_cloud_pubkey(key_set, kid), describe=key_numbers)
    assert native == expected
    assert repr(key_set) == before


# ---- service credentials -------------------------------------------------------------------------

CREDENTIALS = st.one_of(st.text(max_size=12), st.text(alphabet="qaro-5e3c", max_size=12).map("qaro-".__add__))


@property_settings(200)
@given(
    token=st.one_of(CREDENTIALS, CREDENTIALS.map(lambda text: Later(Text, text)), st.sampled_from([None, 0, b"qaro-"])),
    other=st.one_of(
        st.none(), CREDENTIALS, CREDENTIALS.map(lambda text: Later(Text, text)), st.sampled_from([b"qaro-", 0])
    ),
    pick=st.sampled_from(["the token", "its text", "another"]),
)
def test_service_credentials_are_compared_as_exact_text(token: Any, other: Any, pick: str) -> None:
    token, other = built(token), built(other)
    credentials = {"the token": token, "its text": str(token), "another": other}[pick]
    native = observe(lambda: auth.ZPXTokenAuthenticator(token, "url")._validate_service_credentials(credentials))
    expected = observe(lambda: twin.ZPXTokenAuthenticator(token, "url")._validate_service_credentials(credentials))
    assert native == expected
