// _runtime_probe: a module used only by the test suite to exercise the
// runtime directly (binding kinds, errors, class building, statements, module
// state) independently of any product module.
#include "runtime.hpp"

using namespace rt::literals;
using rt::Args;
using rt::Ref;

namespace {

struct State {
    Ref kept;  // what keep() was last given
    auto refs() { return std::tie(kept); }
};

// Returns the bound arguments as a tuple, so tests can see what binding did.
Ref echo(const Args& a) {
    return rt::tuple(a.str("text"_id), a.list("items"_id), a.dict("options"_id), a["flag"_id], a["extra"_id]);
}

// len(items), reading `items` as a list although it is declared plain.
Ref list_size(const Args& a) { return rt::integer(a.list("items"_id).size()); }

// Stores `value` in the module's state and returns what was there (None at first).
Ref keep(const Args& a) {
    State& state = a.state<State>();
    Ref previous = state.kept ? state.kept : rt::none();
    state.kept = Ref::borrow(a["value"_id]);
    return previous;
}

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
    co_return co_await rt::finally(
        [&]() -> rt::Coroutine {
            try {
                co_return co_await rt::await(Ref::borrow(a["awaitable"_id]));
            } catch (rt::Error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                rt::raise_while_handling(e, PyExc_ValueError, "replaced");
            }
        },
        [&]() -> rt::Coroutine { co_return co_await rt::await(rt::call(a["cleanup"_id])); });
}

// The empty result of a statement whose exception was suppressed is what a
// Python function that falls off its end returns.
Ref or_none(Ref result) { return result ? std::move(result) : rt::none(); }

// def with_manager(manager, body):
//     with manager as value:
//         return body(value)
Ref with_manager(const Args& a) {
    return or_none(rt::with(a["manager"_id], [&](PyObject* value) { return rt::call(a["body"_id], value); }));
}

// def finally_plain(body, cleanup):
//     try:
//         return body()
//     finally:
//         cleanup()
Ref finally_plain(const Args& a) {
    return rt::finally([&] { return rt::call(a["body"_id]); }, [&] { rt::call(a["cleanup"_id]); });
}

// async def async_with_manager(manager, body):
//     async with manager as value:
//         return await body(value)
rt::Coroutine async_with_manager(Args a) {
    Ref result = co_await rt::async_with(Ref::borrow(a["manager"_id]), [&](PyObject* value) -> rt::Coroutine {
        Ref awaitable = rt::call(a["body"_id], value);
        co_return co_await rt::await(std::move(awaitable));
    });
    co_return or_none(std::move(result));
}

// async def async_with_made(make, body):
//     async with make() as value:
//         return await body(value)
rt::Coroutine async_with_made(Args a) {
    Ref manager = rt::call(a["make"_id]);
    Ref result = co_await rt::async_with(std::move(manager), [&](PyObject* value) -> rt::Coroutine {
        Ref awaitable = rt::call(a["body"_id], value);
        co_return co_await rt::await(std::move(awaitable));
    });
    co_return or_none(std::move(result));
}

// async def hold(make, awaitable):
//     held = make()
//     await awaitable
//     return held
rt::Coroutine hold(Args a) {
    rt::Kept held(a, rt::call(a["make"_id]));
    co_await rt::await(Ref::borrow(a["awaitable"_id]));
    co_return held.take();
}

// async def add(left, right): return left + right  (awaits nothing)
rt::Coroutine add_async(Args a) { co_return rt::add(a["left"_id], a["right"_id]); }

void load(rt::Module& m, State&) {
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
    m.function({.name = "list_size", .params = {{"items"}}, .impl = list_size});
    m.function({.name = "keep", .params = {{"value"}}, .impl = keep});
    m.function({.name = "replace_key_error", .params = {{"action"}}, .impl = replace_key_error});
    m.function({.name = "lookup_global", .params = {{"name"}}, .impl = lookup_global});
    m.function({.name = "format_text", .params = {{"template"}, {"first"}, {"second"}}, .impl = format_text});
    m.function({.name = "shared_default", .params = {{"value", make_list}}, .impl = shared_default});
    m.function({.name = "pass_through", .params = {{"awaitable"}}, .async_impl = pass_through});
    m.function({.name = "guarded", .params = {{"awaitable"}, {"cleanup"}}, .async_impl = guarded});
    m.function({.name = "with_manager", .params = {{"manager"}, {"body"}}, .impl = with_manager});
    m.function({.name = "finally_plain", .params = {{"body"}, {"cleanup"}}, .impl = finally_plain});
    m.function({.name = "async_with_manager", .params = {{"manager"}, {"body"}}, .async_impl = async_with_manager});
    m.function({.name = "async_with_made", .params = {{"make"}, {"body"}}, .async_impl = async_with_made});
    m.function({.name = "hold", .params = {{"make"}, {"awaitable"}}, .async_impl = hold});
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
