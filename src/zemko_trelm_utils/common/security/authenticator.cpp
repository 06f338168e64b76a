// zemko_trelm_utils.common.security.authenticator
//
// Bearer-token validation for the monitoring service. `Authenticator` takes
// the token out of the authorisation header and hands it to the validator of
// the deployment: `CloudTokenAuthenticator` checks a JSON Web Token against
// the identity service's key set, `ZPXTokenAuthenticator` checks a service
// token against the credentials file or a JSON Web Token against the
// platform's public key. The signing keys are fetched by the module functions
// below and cached for two hours, synchronously and with asyncio.
#include "authenticator_docs.hpp"
#include "runtime.hpp"

using namespace rt::literals;
using rt::Args;
using rt::Ref;

namespace {

// ValueError texts raised below. map_validation_failure uses the expiry text only for an expired
// signature, and the invalid-token text for invalid-algorithm, TypeError and UnboundLocalError
// failures.
constexpr const char* invalid_token = "The IAM token is invalid.";
constexpr const char* expired_token = "The IAM Token expired.";
constexpr const char* invalid_keys_url = "The IAM public keys url is invalid.";
constexpr const char* invalid_service_token = "The service access token is invalid.";
// Raised as a plain Exception, both when a synchronous response is not ok and in place of any
// Exception-family failure inside the asynchronous request.
constexpr const char* failed_fetch = "Failed while getting IAM public keys.";

// Used as the annotation of every client_session parameter; it is text only, and nothing here
// checks the argument's type.
constexpr const char* session_annotation = "ClientSession | None";
// Both limits go to every key cache built in load: at most 1024 entries each, with each entry
// dropped 7200 seconds after it was stored.
constexpr long cache_size = 1024;
constexpr long cache_seconds = 7200;

// Made at load, kept with the module.
struct State {
    Ref re_search;       // re.search as the module found it
    Ref bearer_pattern;  // re.compile("[B|b]earer(.*)")
    Ref compare_digest;  // hmac.compare_digest
    auto refs() { return std::tie(re_search, bearer_pattern, compare_digest); }
};

// ---- Authenticator ------------------------------------------------------------

// re.search("[B|b]earer(.*)", text), with the pattern compiled once while the
// module's `re.search` is the one it was loaded with.
Ref search_bearer(const Args& a, PyObject* text) {
    const State& state = a.state<State>();
    // `re.search` is looked up on every call, so a replacement set on the module's `re` after load
    // is honoured. The precompiled pattern is used only while `re.search` is still the function
    // captured in State.
    Ref search = rt::getattr(a.global("re"_id), "search"_id);
    if (search.get() == state.re_search.get()) return rt::call_method(state.bearer_pattern, "search"_id, text);
    return rt::call(search, "[B|b]earer(.*)"_id, text);
}

// Reads the mangled attribute that the access_token setter writes; before the first assignment
// this read raises AttributeError.
Ref get_access_token(const Args& a) { return rt::getattr(a["self"_id], "_Authenticator__access_token"_id); }

Ref set_access_token(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* bearer_token = a["bearer_token"_id];
    // An empty string or None is rejected before matching, so the regex never sees a falsy value.
    if (!rt::truthy(bearer_token)) rt::raise(PyExc_ValueError, invalid_token);
    Ref match = search_bearer(a, bearer_token);
    if (match.get() == Py_None) rt::raise(PyExc_ValueError, invalid_token);
    // Group 1 is everything after the first "Bearer" or "bearer" found anywhere in the text, with
    // surrounding whitespace stripped. "Bearer  abc.def " stores "abc.def", and "Bearer" alone
    // stores "".
    Ref token = rt::call_method(rt::call_method(match, "group"_id, rt::integer(1)), "strip"_id);
    rt::setattr(self, "_Authenticator__access_token"_id, token);
    return rt::none();
}

Ref get_keys_url(const Args& a) { return rt::getattr(a["self"_id], "_Authenticator__iam_public_keys_url"_id); }

// Setter behind the iam_public_keys_url property; a falsy URL raises ValueError and leaves any
// earlier URL in place.
Ref set_keys_url(const Args& a) {
    if (!rt::truthy(a["iam_public_keys_url"_id])) rt::raise(PyExc_ValueError, invalid_keys_url);
    rt::setattr(a["self"_id], "_Authenticator__iam_public_keys_url"_id, a["iam_public_keys_url"_id]);
    return rt::none();
}

// These assignments go through the class's properties, so the raw header is matched and stripped
// by set_access_token and the environment's URL is checked by set_keys_url. A bad header therefore
// fails construction with ValueError before any validator exists.
Ref authenticator_init(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* bearer_token = a["bearer_token"_id];
    PyObject* verify_exp = a["verify_exp"_id];
    PyObject* client_session = a["client_session"_id];
    rt::setattr(self, "access_token"_id, bearer_token);
    // is_zpx is computed once here and decides both the key URL below and, later, the validator
    // class in _get_authenticator.
    rt::setattr(self, "is_zpx"_id, rt::call_method(a.global("Env"_id), "is_zpx"_id));
    Ref env = a.global("Env"_id);
    Ref url = rt::truthy(rt::getattr(self, "is_zpx"_id)) ? rt::call_method(env, "get_zpx_iam_public_keys_url"_id)
                                                         : rt::call_method(env, "get_cloud_iam_public_keys_url"_id);
    rt::setattr(self, "iam_public_keys_url"_id, url);
    rt::setattr(self, "verify_exp"_id, verify_exp);
    rt::setattr(self, "_client_session"_id, client_session);
    return rt::none();
}

// Builds a fresh validator on every call from this instance's stripped token and checked URL, so
// later changes to those attributes take effect on the next authenticate.
Ref get_authenticator(const Args& a) {
    PyObject* self = a["self"_id];
    Ref validator_class = rt::truthy(rt::getattr(self, "is_zpx"_id)) ? a.global("ZPXTokenAuthenticator"_id)
                                                                     : a.global("CloudTokenAuthenticator"_id);
    Ref access_token = rt::getattr(self, "access_token"_id);
    Ref url = rt::getattr(self, "iam_public_keys_url"_id);
    Ref verify_exp = rt::getattr(self, "verify_exp"_id);
    Ref session = rt::getattr(self, "_client_session"_id);
    // Arguments go by keyword and match the names in the shared validator_params.
    return rt::call_kw(validator_class, {},
                       {{"access_token"_id, access_token},
                        {"iam_public_keys_url"_id, url},
                        {"verify_exp"_id, verify_exp},
                        {"client_session"_id, session}});
}

// The except clauses of authenticate(): expiry and bad tokens become
// ValueError, raised while `caught` is handled; anything else propagates.
[[noreturn]] void map_validation_failure(const Args& a, const rt::Error& caught) {
    // jwt is read from module globals only when a failure is being mapped.
    Ref jwt = a.global("jwt"_id);
    // Expiry is tested first and gets its own message. A caught exception that matches nothing
    // listed is rethrown unchanged, for example the ValueError for a bad service token or the
    // plain Exception for a failed key fetch.
    if (caught.matches(rt::getattr(jwt, "ExpiredSignatureError"_id))) {
        rt::raise_while_handling(caught, PyExc_ValueError, expired_token);
    }
    // TypeError covers, among others, the non-str key check in _validate_jwt_token, and
    // UnboundLocalError covers an unread credentials file; both surface as an invalid token.
    Ref invalid = rt::tuple(rt::getattr(jwt, "InvalidAlgorithmError"_id), PyExc_TypeError, PyExc_UnboundLocalError);
    if (caught.matches(invalid)) rt::raise_while_handling(caught, PyExc_ValueError, invalid_token);
    throw caught;
}

// Failures while building the validator and inside validate() both pass through the same mapping.
Ref authenticate(const Args& a) {
    try {
        Ref validator = rt::call_method(a["self"_id], "_get_authenticator"_id);
        return rt::call_method(validator, "validate"_id);
    } catch (rt::Error& e) {
        map_validation_failure(a, e);
    }
}

// Args is taken by value because the coroutine outlives the call that created it, and a reference
// would dangle.
rt::Coroutine authenticate_async(Args a) {
    try {
        // The validator is let go before the await: its validate_async()
        // coroutine, which the await hands to the coroutine object, holds it.
        Ref validating = rt::call_method(rt::call_method(a["self"_id], "_get_authenticator"_id), "validate_async"_id);
        // Errors raised during the await reach the same handler as those raised while creating the
        // coroutine, so async callers see the same ValueError mapping as authenticate.
        co_return co_await rt::await(std::move(validating));
    } catch (rt::Error& e) {
        map_validation_failure(a, e);
    }
}

// ---- the validators -----------------------------------------------------------

// Both validators store the same four attributes and check nothing.
Ref validator_init(const Args& a) {
    // No property runs here, so the token and URL are stored exactly as passed. A caller that
    // builds a validator directly gets no stripping and no empty-URL check.
    PyObject* self = a["self"_id];
    rt::setattr(self, "access_token"_id, a["access_token"_id]);
    rt::setattr(self, "iam_public_keys_url"_id, a["iam_public_keys_url"_id]);
    rt::setattr(self, "verify_exp"_id, a["verify_exp"_id]);
    rt::setattr(self, "_client_session"_id, a["client_session"_id]);
    return rt::none();
}

// jwt.decode(jwt=self.access_token, key=pubkey, algorithms=ALL_ASYMMETRIC_ALGORITHMS, options=options)
Ref decode_token(const Args& a, PyObject* pubkey, PyObject* options) {
    // Algorithms are limited to the six RSA and ECDSA names set at load, so jwt.decode rejects a
    // token signed with any other algorithm.
    Ref decode = rt::getattr(a.global("jwt"_id), "decode"_id);
    Ref token = rt::getattr(a["self"_id], "access_token"_id);
    Ref algorithms = a.global("ALL_ASYMMETRIC_ALGORITHMS"_id);
    return rt::call_kw(decode, {},
                       {{"jwt"_id, token}, {"key"_id, pubkey}, {"algorithms"_id, algorithms}, {"options"_id, options}});
}

Ref cloud_jwt_decode(const Args& a) {
    // Issued-at and audience are never checked; expiry is checked only when the instance's
    // verify_exp is true.
    Ref options = rt::dict({{"verify_iat"_id, Py_False},
                            {"verify_exp"_id, rt::getattr(a["self"_id], "verify_exp"_id)},
                            {"verify_aud"_id, Py_False}});
    return decode_token(a, a["pubkey"_id], options);
}

Ref cloud_validate(const Args& a) {
    PyObject* self = a["self"_id];
    // get_cloud_pubkey is the cached module function, keyed on both the token and the URL.
    // Validating the same token again within the cache lifetime therefore skips the key fetch.
    Ref fetch = a.global("get_cloud_pubkey"_id);
    Ref pubkey = rt::call(fetch, rt::getattr(self, "access_token"_id), rt::getattr(self, "iam_public_keys_url"_id));
    // Decoding goes through method lookup on self, so a subclass can replace that step alone.
    return rt::call_method(self, "_jwt_decode"_id, pubkey);
}

rt::Coroutine cloud_validate_async(Args a) {
    PyObject* self = a["self"_id];
    // The async key cache is keyed on all three arguments, so one token fetched through two
    // different sessions is cached twice.
    Ref fetching = rt::call(a.global("get_cloud_pubkey_async"_id), rt::getattr(self, "access_token"_id),
                            rt::getattr(self, "iam_public_keys_url"_id), rt::getattr(self, "_client_session"_id));
    Ref pubkey = co_await rt::await(std::move(fetching));
    co_return rt::call_method(self, "_jwt_decode"_id, pubkey);
}

// Text equality of the presented token and the stored credentials, in time
// that does not depend on where they differ. The UTF-8 forms (lone
// surrogates kept) are equal exactly when the texts are.
bool same_service_token(const Args& a, PyObject* token, rt::Str credentials) {
    // A token that is not exactly a str, including a str subclass, takes the ordinary !=
    // comparison instead of compare_digest.
    if (!PyUnicode_CheckExact(token)) return !rt::compare_true(token, credentials, Py_NE);
    Ref token_bytes = rt::steal_checked(PyUnicode_AsEncodedString(token, "utf-8", "surrogatepass"));
    Ref credential_bytes = rt::steal_checked(PyUnicode_AsEncodedString(credentials, "utf-8", "surrogatepass"));
    // hmac.compare_digest accepts bytes of any content but str only when it is ASCII, which is why
    // both sides are encoded first.
    return rt::truthy(rt::call(a.state<State>().compare_digest, token_bytes, credential_bytes));
}

Ref validate_service_credentials(const Args& a) {
    // service_creds is the file text exactly as read, with no stripping, so every character of it
    // must match the token.
    if (!same_service_token(a, rt::getattr(a["self"_id], "access_token"_id), a.str("service_creds"_id))) {
        rt::raise(PyExc_ValueError, invalid_service_token);
    }
    // Service identities carry no iat or exp. Every field is the internal-service name except
    // sub_type, which is SERVICE_ID.
    Ref internal = a.global("INTERNAL_SERVICE"_id);
    Ref service_id = a.global("SERVICE_ID"_id);
    return rt::dict({{"name"_id, internal},
                     {"email"_id, internal},
                     {"sub"_id, internal},
                     {"sub_type"_id, service_id},
                     {"iam_id"_id, internal},
                     {"account"_id, rt::dict({{"bss"_id, internal}})}});
}

Ref validate_jwt_token(const Args& a) {
    PyObject* self = a["self"_id];
    // The key comes from the cached get_zpx_pubkey for this instance's URL.
    Ref pubkey = rt::call(a.global("get_zpx_pubkey"_id), rt::getattr(self, "iam_public_keys_url"_id));
    // None passes on to jwt.decode; any other value that is not exactly a str raises TypeError,
    // which authenticate turns into the invalid-token ValueError.
    if (pubkey.get() != Py_None && !PyUnicode_CheckExact(pubkey.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(pubkey.get())->tp_name);
        rt::throw_error();
    }
    // Same options as the cloud decoder: only expiry can be checked, and only when verify_exp is
    // true.
    Ref options = rt::dict({{"verify_iat"_id, Py_False},
                            {"verify_aud"_id, Py_False},
                            {"verify_exp"_id, rt::getattr(self, "verify_exp"_id)}});
    Ref payload = decode_token(a, pubkey, options);
    auto claim = [&](PyObject* name) { return rt::mapping_get(payload, name); };
    // Claims are renamed into the shape the service path returns: username becomes name, uid fills
    // both iam_id and account.bss, and iat and exp are passed through.
    return rt::dict({{"name"_id, claim("username"_id)},
                     {"email"_id, claim("email"_id)},
                     {"sub"_id, claim("sub"_id)},
                     {"iam_id"_id, claim("uid"_id)},
                     {"account"_id, rt::dict({{"bss"_id, claim("uid"_id)}})},
                     {"iat"_id, claim("iat"_id)},
                     {"exp"_id, claim("exp"_id)}});
}

// The prefix alone decides between the credentials file and JWT decoding; the token is not
// otherwise examined here.
bool is_service_token(PyObject* token) { return rt::truthy(rt::call_method(token, "startswith"_id, "qaro-"_id)); }

// with open(QARO_SERVICE_CREDENTIALS_PATH, "r") as file: service_creds = file.read()
//
// Null when the manager swallowed a failed read, which leaves the
// credentials unbound.
Ref read_service_credentials(const Args& a) {
    // open and the path are module globals read at validation time; the file is opened in text
    // mode and read whole.
    Ref manager = rt::call(a.global("open"_id), a.global("QARO_SERVICE_CREDENTIALS_PATH"_id), "r"_id);
    return rt::with(manager, [](PyObject* file) { return rt::call_method(file, "read"_id); });
}

// A read that a context manager swallowed leaves the credentials unbound.
[[noreturn]] void fail_unbound_credentials() {
    rt::raise(PyExc_UnboundLocalError,
              "cannot access local variable 'service_creds' where it is not associated with "
              "a value");
}

// A token with the service prefix is judged only by the file comparison and never reaches
// jwt.decode; any other token is decoded against the platform key.
Ref zpx_validate(const Args& a) {
    PyObject* self = a["self"_id];
    if (is_service_token(rt::getattr(self, "access_token"_id))) {
        Ref service_creds = read_service_credentials(a);
        // Errors from open or read that the manager did not suppress have already propagated by
        // this point.
        if (!service_creds) fail_unbound_credentials();
        return rt::call_method(self, "_validate_service_credentials"_id, service_creds);
    }
    // This key goes to _validate_jwt_token as its str argument.
    Ref pubkey = rt::call(a.global("get_zpx_pubkey"_id), rt::getattr(self, "iam_public_keys_url"_id));
    return rt::call_method(self, "_validate_jwt_token"_id, pubkey);
}

rt::Coroutine zpx_validate_async(Args a) {
    PyObject* self = a["self"_id];
    if (is_service_token(rt::getattr(self, "access_token"_id))) {
        // async with aiofiles.open(QARO_SERVICE_CREDENTIALS_PATH, "r") as file:
        //     service_creds = await file.read()
        Ref manager = rt::call(rt::getattr(a.global("aiofiles"_id), "open"_id),
                               a.global("QARO_SERVICE_CREDENTIALS_PATH"_id), "r"_id);
        // Same steps as the synchronous path, with the file read through aiofiles; a null result
        // again means the async manager suppressed the read's exception.
        Ref service_creds = co_await rt::async_with(std::move(manager), [](PyObject* file) -> rt::Coroutine {
            Ref reading = rt::call_method(file, "read"_id);
            co_return co_await rt::await(std::move(reading));
        });
        if (!service_creds) fail_unbound_credentials();
        co_return rt::call_method(self, "_validate_service_credentials"_id, service_creds);
    }
    // The session goes to the async key fetch, which closes its own retry client only when no
    // session was given.
    Ref fetching = rt::call(a.global("get_zpx_pubkey_async"_id), rt::getattr(self, "iam_public_keys_url"_id),
                            rt::getattr(self, "_client_session"_id));
    Ref pubkey = co_await rt::await(std::move(fetching));
    co_return rt::call_method(self, "_validate_jwt_token"_id, pubkey);
}

// ---- key retrieval --------------------------------------------------------------

Ref parse_kid_from_access_token(const Args& a) {
    // The header is read without any signature check, only to learn which key signed the token. A
    // header that cannot be decoded raises jwt's own error here, outside the try, so it is not
    // turned into ValueError.
    Ref jwt_header = rt::call(rt::getattr(a.global("jwt"_id), "get_unverified_header"_id), a.str("access_token"_id));
    try {
        // A header without "kid" raises KeyError. Like any Exception-family error here, it becomes
        // ValueError with the invalid-token text, raised while the first error is handled.
        return rt::steal_checked(PyObject_GetItem(jwt_header, "kid"_id));
    } catch (rt::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        rt::raise_while_handling(e, PyExc_ValueError, invalid_token);
    }
}

// Plain subscript: a missing key raises KeyError instead of yielding None.
Ref item(PyObject* mapping, PyObject* key) { return rt::steal_checked(PyObject_GetItem(mapping, key)); }

// Accepts a bare list of keys or a dict whose "keys" entry is truthy; anything else leaves the
// empty list, so no key matches and ValueError follows. For example, {"keys": [{"kid": "k1", …},
// {"kid": "k2", …}]} with kid "k2" selects the second entry.
Ref parse_cloud_pubkey(const Args& a) {
    PyObject* fetched_resp = a["fetched_resp"_id];
    PyObject* kid = a["kid"_id];
    Ref fetched_keys = rt::list();
    if (PyList_Check(fetched_resp)) fetched_keys = Ref::borrow(fetched_resp);
    if (PyDict_Check(fetched_resp) && rt::truthy(rt::mapping_get(fetched_resp, "keys"_id))) {
        fetched_keys = rt::mapping_get(fetched_resp, "keys"_id);
    }

    Ref signing_key = rt::none();
    Ref keys = rt::steal_checked(PyObject_GetIter(fetched_keys));
    // The first entry whose kid equals the token's wins. Every entry before it must have a "kid"
    // item, or the loop raises KeyError.
    while (Ref key = Ref::steal(PyIter_Next(keys))) {
        if (rt::compare_true(item(key, "kid"_id), kid, Py_EQ)) {
            signing_key = key;
            break;
        }
    }
    // PyIter_Next returns null both at the end and on error, so the error indicator is what tells
    // an iteration failure from a plain miss.
    if (PyErr_Occurred()) rt::throw_error();

    // No match, or an "n" or "e" item that is None, raises ValueError; a missing "n" or "e" item
    // raises KeyError instead. Short-circuiting means n and e are read only from a found key.
    if (signing_key.get() == Py_None || item(signing_key, "n"_id).get() == Py_None ||
        item(signing_key, "e"_id).get() == Py_None) {
        rt::raise(PyExc_ValueError, invalid_token);
    }
    Ref jwk_class = a.global("PyJWK"_id);
    // The entry's own "alg" item names the algorithm, so an entry without one raises KeyError;
    // .key is the key object that jwt.decode is given.
    Ref py_signing_key = rt::call_kw(jwk_class, {signing_key}, {{"algorithm"_id, item(signing_key, "alg"_id)}});
    return rt::getattr(py_signing_key, "key"_id);
}

// RestUtil.request_with_retry(verify_ssl=...).get(url); the client goes as
// soon as the response is in.
Ref get_with_retry(const Args& a, bool verify_ssl, PyObject* url) {
    // A new retry client is made for each request, and nothing keeps it after get() returns.
    Ref client = rt::call_kw(rt::getattr(a.global("RestUtil"_id), "request_with_retry"_id), {},
                             {{"verify_ssl"_id, verify_ssl ? Py_True : Py_False}});
    return rt::call_method(client, "get"_id, url);
}

Ref get_cloud_pubkey(const Args& a) {
    // The kid is parsed before any request, so a token with an unreadable header or no kid fails
    // without a fetch.
    Ref kid = rt::call(a.global("_parse_kid_from_access_token"_id), a["access_token"_id]);
    // Cloud fetches verify TLS certificates; get_zpx_pubkey passes false.
    Ref response = get_with_retry(a, true, a["iam_public_keys_url"_id]);
    // A response that is not ok raises a plain Exception, which authenticate does not map, so it
    // reaches the caller unchanged.
    if (!rt::truthy(rt::getattr(response, "ok"_id))) rt::raise(PyExc_Exception, failed_fetch);
    Ref parse = a.global("_parse_cloud_pubkey"_id);
    return rt::call(parse, rt::call_method(response, "json"_id), kid);
}

Ref get_zpx_pubkey(const Args& a) {
    Ref response = get_with_retry(a, false, a["iam_public_keys_url"_id]);
    if (!rt::truthy(rt::getattr(response, "ok"_id))) rt::raise(PyExc_Exception, failed_fetch);
    // The raw body is decoded as UTF-8 and returned as the key text; bytes that are not valid
    // UTF-8 raise UnicodeDecodeError.
    return rt::call_method(rt::getattr(response, "content"_id), "decode"_id, "utf-8"_id);
}

// Both asynchronous fetches: a retry client on the caller's session (or its
// own), one GET, the status check and the body, every failure of the
// Exception family replaced by one message; the client is closed afterwards
// unless it was built on the caller's session. With `access_token` the body
// is the cloud key set, parsed for the token's key; without, the platform's
// public key as text.
rt::Coroutine fetch_key_async(Args a, PyObject* access_token, PyObject* url, PyObject* client_session) {
    // kid stays unset for the platform key, and whether it is set is what selects the cloud branch
    // below.
    rt::Kept kid(a);
    // This parse runs before the try, so its ValueError for a bad token reaches the caller as is.
    // A ValueError from _parse_cloud_pubkey inside the try is replaced by the fetch message.
    if (access_token != nullptr) kid.set(rt::call(a.global("_parse_kid_from_access_token"_id), access_token));
    // The retry client is also built before the try and before the finally exists, so a failure
    // here is neither replaced by the fetch message nor followed by a close.
    rt::Kept retry_client(a, rt::call_kw(rt::getattr(a.global("RestAsyncUtil"_id), "get_retry_client"_id), {},
                                         {{"client_session"_id, client_session}}));
    co_return co_await rt::finally(
        [&]() -> rt::Coroutine {
            try {
                if (kid) {
                    Ref getting = rt::call_method(retry_client, "get"_id, url);
                    rt::Kept response(a, co_await rt::await(std::move(getting)));
                    // raise_for_status turns an error status into an exception, which the handler
                    // below replaces with the fetch message.
                    rt::call_method(response, "raise_for_status"_id);
                    Ref reading = rt::call_method(response, "json"_id);
                    Ref body = co_await rt::await(std::move(reading));
                    co_return rt::call(a.global("_parse_cloud_pubkey"_id), body, kid);
                }
                // The platform key is fetched with ssl=False, matching the unverified synchronous
                // fetch.
                Ref getting = rt::call_kw(rt::getattr(retry_client, "get"_id), {url}, {{"ssl"_id, Py_False}});
                rt::Kept response(a, co_await rt::await(std::move(getting)));
                rt::call_method(response, "raise_for_status"_id);
                Ref reading = rt::call_method(response, "text"_id);
                co_return co_await rt::await(std::move(reading));
            } catch (rt::Error& e) {
                // Only Exception-family errors are replaced; BaseException kinds such as asyncio
                // cancellation pass through untouched.
                if (!e.matches(PyExc_Exception)) throw;
                rt::raise_while_handling(e, PyExc_Exception, failed_fetch);
            }
        },
        // finally: if not client_session: await retry_client.close()
        [&]() -> rt::Coroutine {
            // With a truthy caller session the client is left open; a client made for this call
            // alone is closed whether the fetch succeeded or failed.
            if (rt::truthy(client_session)) co_return Ref();
            Ref closing = rt::call_method(retry_client, "close"_id);
            co_return co_await rt::await(std::move(closing));
        });
}

rt::Coroutine get_cloud_pubkey_async(Args a) {
    // Passing the token selects the cloud branch of fetch_key_async.
    return fetch_key_async(a, a.str("access_token"_id), a.str("iam_public_keys_url"_id), a["client_session"_id]);
}

rt::Coroutine get_zpx_pubkey_async(Args a) {
    // A null token selects the platform branch, which returns the body as text.
    return fetch_key_async(a, nullptr, a.str("iam_public_keys_url"_id), a["client_session"_id]);
}

// ---- the module -------------------------------------------------------------------

// cachetools.cached(cache=TTLCache(maxsize=1024, ttl=7200), lock=lock)
Ref ttl_cached(const rt::Module& m, PyObject* lock) {
    // A new TTLCache is built on each call, so every decorated function owns its cache, and the
    // given lock serialises that cache's lookups and stores across threads.
    Ref ttl_cache = rt::call_kw(m.get("TTLCache"_id), {},
                                {{"maxsize"_id, rt::integer(cache_size)}, {"ttl"_id, rt::integer(cache_seconds)}});
    return rt::call_kw(m.get("cached"_id), {}, {{"cache"_id, ttl_cache}, {"lock"_id, lock}});
}

// alru_cache(maxsize=1024, ttl=7200)
Ref alru_cached(const rt::Module& m) {
    // Each call makes a separate async cache; entries are keyed on the call's arguments, session
    // object included.
    return rt::call_kw(m.get("alru_cache"_id), {},
                       {{"maxsize"_id, rt::integer(cache_size)}, {"ttl"_id, rt::integer(cache_seconds)}});
}

void load(rt::Module& m, State& state) {
    m.import("re");
    m.import_from("threading", "RLock");
    m.import_from("typing", "Any");
    m.import("aiofiles");
    m.import_from("aiohttp", "ClientSession");
    m.import("jwt");
    m.import_from("async_lru", "alru_cache");
    m.import_from("cachetools", "TTLCache");
    m.import_from("cachetools", "cached");
    m.import_from("jwt.api_jwk", "PyJWK");
    m.import_from("zemko_trelm_utils.joblib.utils.constants", "SERVICE_ID");
    m.import_from("zemko_trelm_utils.joblib.utils.environment", "Environment", "Env");
    m.import_from("zemko_trelm_utils.joblib.utils.rest_async_util", "RestAsyncUtil");
    m.import_from("zemko_trelm_utils.joblib.utils.rest_util", "RestUtil");

    // re.search and a compiled pattern are captured once, so search_bearer can use the compiled
    // pattern while `re.search` is unchanged.
    Ref re = rt::import("re");
    state.re_search = rt::getattr(re, "search"_id);
    state.bearer_pattern = rt::call_method(re, "compile"_id, "[B|b]earer(.*)"_id);
    // Kept in State rather than read from module globals, so same_service_token always calls the
    // function found at load.
    state.compare_digest = rt::import_from("hmac", "compare_digest");

    // Kept as a module global, so decode_token reads the current list on every call.
    m.set("ALL_ASYMMETRIC_ALGORITHMS",
          rt::list("RS256"_id, "RS384"_id, "RS512"_id, "ES256"_id, "ES384"_id, "ES512"_id));
    m.set("INTERNAL_SERVICE", rt::str("internal-service"));
    // The credentials file read by both validate paths of ZPXTokenAuthenticator.
    m.set("QARO_SERVICE_CREDENTIALS_PATH", rt::str("/aoj/.panpurc/byr-rtg"));

    // Assigning either attribute, including inside __init__, runs these setters.
    rt::FunctionDef access_token_setter{
        .name = "access_token", .params = {{"self"}, {"bearer_token"}}, .impl = set_access_token};
    rt::FunctionDef keys_url_setter{
        .name = "iam_public_keys_url", .params = {{"self"}, {"iam_public_keys_url"}}, .impl = set_keys_url};
    m.cls("Authenticator")
        .method({.name = "__init__",
                 .params = {{"self"},
                            {"bearer_token"},
                            {"verify_exp", true, rt::Kind::boolean},
                            {"client_session", rt::Default::none(), rt::Kind::plain, session_annotation}},
                 .impl = authenticator_init})
        .property({.name = "access_token", .params = {{"self"}}, .impl = get_access_token}, &access_token_setter)
        .property({.name = "iam_public_keys_url", .params = {{"self"}}, .impl = get_keys_url}, &keys_url_setter)
        .method({.name = "_get_authenticator", .params = {{"self"}}, .impl = get_authenticator})
        .method({.name = "authenticate", .params = {{"self"}}, .impl = authenticate})
        .method({.name = "authenticate_async", .params = {{"self"}}, .async_impl = authenticate_async})
        .build();

    // One parameter list serves both validator classes, so their constructors accept the same
    // keywords that _get_authenticator passes.
    std::vector<rt::Param> validator_params = {
        {"self"},
        {"access_token"},
        {"iam_public_keys_url"},
        {"verify_exp", true, rt::Kind::boolean},
        {"client_session", rt::Default::none(), rt::Kind::plain, session_annotation}};
    m.cls("CloudTokenAuthenticator")
        .method({.name = "__init__", .params = validator_params, .impl = validator_init})
        .method({.name = "_jwt_decode", .params = {{"self"}, {"pubkey"}}, .impl = cloud_jwt_decode})
        .method({.name = "validate", .params = {{"self"}}, .impl = cloud_validate})
        .method({.name = "validate_async", .params = {{"self"}}, .async_impl = cloud_validate_async})
        .build();
    m.cls("ZPXTokenAuthenticator")
        .method({.name = "__init__", .params = validator_params, .impl = validator_init})
        .method({.name = "_validate_service_credentials",
                 .params = {{"self"}, {"service_creds", {}, rt::Kind::str}},
                 .impl = validate_service_credentials})
        .method({.name = "_validate_jwt_token",
                 .params = {{"self"}, {"pubkey", {}, rt::Kind::str}},
                 .impl = validate_jwt_token})
        .method({.name = "validate", .params = {{"self"}}, .impl = zpx_validate})
        .method({.name = "validate_async", .params = {{"self"}}, .async_impl = zpx_validate_async})
        .build();

    // Each synchronous key cache gets its own re-entrant lock, which is also published as a module
    // attribute.
    Ref cloud_lock = rt::call(m.get("RLock"_id));
    m.set("cloud_pubkey_cache_lock", cloud_lock);
    m.function({.name = "_parse_kid_from_access_token",
                .params = {{"access_token", {}, rt::Kind::str}},
                .impl = parse_kid_from_access_token});
    m.function({.name = "_parse_cloud_pubkey", .params = {{"fetched_resp"}, {"kid"}}, .impl = parse_cloud_pubkey});
    // The module attribute is the TTL-cached wrapper, and that wrapper is what cloud_validate
    // finds through the globals.
    m.function(
        {.name = "get_cloud_pubkey", .params = {{"access_token"}, {"iam_public_keys_url"}}, .impl = get_cloud_pubkey},
        ttl_cached(m, cloud_lock));
    // Wrapped in an async LRU cache with the same size and lifetime as the synchronous one.
    m.function({.name = "get_cloud_pubkey_async",
                .params = {{"access_token", {}, rt::Kind::str},
                           {"iam_public_keys_url", {}, rt::Kind::str},
                           {"client_session", rt::Default::none(), rt::Kind::plain, session_annotation}},
                .async_impl = get_cloud_pubkey_async},
               alru_cached(m));
    Ref zpx_lock = rt::call(m.get("RLock"_id));
    m.set("zpx_pubkey_cache_lock", zpx_lock);
    // The platform key cache is keyed on the URL alone, so one fetched key serves every JWT
    // checked against that URL for the cache lifetime.
    m.function({.name = "get_zpx_pubkey", .params = {{"iam_public_keys_url"}}, .impl = get_zpx_pubkey},
               ttl_cached(m, zpx_lock));
    m.function({.name = "get_zpx_pubkey_async",
                .params = {{"iam_public_keys_url", {}, rt::Kind::str},
                           {"client_session", rt::Default::none(), rt::Kind::plain, session_annotation}},
                .async_impl = get_zpx_pubkey_async},
               alru_cached(m));
}

}  // namespace

// Registers the module under its dotted name with its docs, and runs load when the module is
// imported.
RT_MODULE(authenticator, "zemko_trelm_utils.common.security.authenticator", authenticator_docs::docs, load)
