// _runtime_probe: a module used only by the test suite to exercise the
// runtime directly (binding kinds, errors, class building) independently of
// any product module.
#include "runtime.hpp"

#include <optional>

using namespace rt::literals;
using rt::Args;
using rt::Ref;

namespace {

// Returns the bound arguments as a tuple, so tests can see what binding did.
Ref echo(const Args& a) { return rt::tuple(a["text"_id], a["items"_id], a["options"_id], a["flag"_id], a["extra"_id]); }

Ref make_list() { return rt::list(); }

// Calls `action()`; a KeyError it raises is replaced by ValueError("replaced").
Ref replace_key_error(const Args& a) {
    try {
        return rt::call(a["action"_id]);
    } catch (rt::Error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        rt::raise_while_handling(e, PyExc_ValueError, "replaced");
    }
}

Ref lookup_global(const Args& a) { return a.global(a["name"_id]); }

Ref format_text(const Args& a) { return rt::format(a["template"_id], a["first"_id], a["second"_id]); }

Ref shared_default(const Args& a) { return Ref::borrow(a["value"_id]); }

Ref counter_init(const Args& a) {
    rt::setattr(a["self"_id], "value"_id, a["value"_id]);
    return rt::none();
}

Ref counter_get(const Args& a) { return rt::getattr(a["self"_id], "value"_id); }

Ref counter_set(const Args& a) {
    rt::setattr(a["self"_id], "value"_id, a["new"_id]);
    return rt::none();
}

Ref counter_secret(const Args&) { return rt::str("secret"); }

Ref counter_call_secret(const Args& a) { return rt::call_method(a["self"_id], "_Counter__secret"_id); }

Ref counter_from_value(const Args& a) { return rt::call(a["cls"_id], a["value"_id]); }

Ref counter_twice(const Args& a) { return rt::multiply(a["number"_id], rt::integer(2)); }

// async def pass_through(awaitable): return await awaitable
rt::Coroutine pass_through(Args a) { co_return co_await rt::await(Ref::borrow(a["awaitable"_id])); }

// async def guarded(awaitable, cleanup):
//     try:
//         return await awaitable
//     except Exception:
//         raise ValueError("replaced")
//     finally:
//         await cleanup()
rt::Coroutine guarded(Args a) {
    std::optional<rt::Error> failure;
    Ref result;
    try {
        result = co_await rt::await(Ref::borrow(a["awaitable"_id]));
    } catch (rt::Error& e) {
        if (!e.matches(PyExc_Exception)) {
            failure.emplace(std::move(e));
        } else {
            try {
                rt::raise_while_handling(e, PyExc_ValueError, "replaced");
            } catch (rt::Error& replacement) {
                failure.emplace(std::move(replacement));
            }
        }
    }
    {
        // The cleanup runs while the failure propagates, as a `finally` does.
        std::optional<rt::Handling> handling;
        if (failure) handling.emplace(failure->exception());
        co_await rt::await(rt::call(a["cleanup"_id]));
    }
    if (failure) throw *failure;
    co_return result;
}

// async def add(left, right): return left + right  (awaits nothing)
rt::Coroutine add_async(Args a) { co_return rt::add(a["left"_id], a["right"_id]); }

void load(rt::Module& m) {
    m.set("CONSTANT", rt::str("module constant"));
    m.function({.name = "echo",
                .params = {{"text", {}, rt::Kind::str},
                           {"items", {}, rt::Kind::list},
                           {"options", {}, rt::Kind::dict},
                           {"flag", false, rt::Kind::boolean},
                           {"extra", rt::Default::none(), rt::Kind::plain, "pd.DataFrame"}},
                .impl = echo,
                .doc = "Return the bound arguments.",
                .returns = "tuple"});
    m.function({.name = "replace_key_error", .params = {{"action"}}, .impl = replace_key_error});
    m.function({.name = "lookup_global", .params = {{"name"}}, .impl = lookup_global});
    m.function({.name = "format_text", .params = {{"template"}, {"first"}, {"second"}}, .impl = format_text});
    m.function({.name = "shared_default", .params = {{"value", make_list}}, .impl = shared_default});
    m.function({.name = "pass_through", .params = {{"awaitable"}}, .async_impl = pass_through});
    m.function({.name = "guarded", .params = {{"awaitable"}, {"cleanup"}}, .async_impl = guarded});
    m.function({.name = "add_async", .params = {{"left", {}, rt::Kind::str}, {"right", "!"}}, .async_impl = add_async});

    rt::FunctionDef setter{.name = "value", .params = {{"self"}, {"new"}}, .impl = counter_set};
    m.cls("Counter")
        .doc("A counter built by the runtime.")
        .method({.name = "__init__", .params = {{"self"}, {"value", 0}}, .impl = counter_init})
        .property({.name = "current", .params = {{"self"}}, .impl = counter_get}, &setter)
        .method({.name = "__secret", .params = {{"self"}}, .impl = counter_secret})
        .method({.name = "call_secret", .params = {{"self"}}, .impl = counter_call_secret})
        .classmethod({.name = "from_value", .params = {{"cls"}, {"value"}}, .impl = counter_from_value})
        .staticmethod({.name = "twice", .params = {{"number"}}, .impl = counter_twice})
        .build();
}

}  // namespace

RT_MODULE(_runtime_probe, "_runtime_probe", "Test module for the native runtime.", load)
