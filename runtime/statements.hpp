// Python statements, written once.
//
// `with`, `async with` and `try: ... finally:` as the interpreter runs them
// (checked against CPython 3.13's BEFORE_WITH, BEFORE_ASYNC_WITH,
// WITH_EXCEPT_START and the handlers the compiler puts around them), on the
// handling scope of error.hpp. Module code writes each as one call:
//
//   with manager as value: ...        rt::with(manager, [&](PyObject* value) { ...; return result; })
//   async with manager as value: ...  co_await rt::async_with(manager, [&](PyObject* value) -> rt::Coroutine {...})
//   try: ... finally: ...             rt::finally(body, cleanup)
//                                     co_await rt::finally(body, cleanup)  (a body that awaits)
//
// What the statements do, as Python does it:
// - The manager's __enter__ and __exit__ (__aenter__, __aexit__) are looked
//   up on its type, both before it is entered, and bound to it; a manager
//   without them fails with the interpreter's TypeError. The value of the
//   entry is the body's `as` target: borrowed, alive while the body runs.
// - The exit is called exactly once: with None, None, None when the body ends
//   normally (its result is discarded); else with the exception's type, the
//   exception and its traceback (None without one) while the exception is
//   handled, so sys.exception() is that exception during the call and an
//   exception raised by the exit is chained to it (its __context__).
// - A truthy exit result (its truth is also taken while handling) suppresses
//   the exception: the statement then returns an empty result (a null Ref),
//   as an assignment in the body leaves its target unbound. Otherwise the
//   exception propagates unchanged.
// - `async with` awaits the results of __aenter__ and __aexit__ (refusing
//   objects that are not awaitable in the words of `async with`), the exit's
//   also while handling.
// - `finally` runs the cleanup on both paths, while the body's exception is
//   handled if there is one; an exception of the cleanup replaces the body's,
//   chained to it; else the body's result or exception goes on.
//
// Bodies and cleanups are callables. For rt::with and a plain rt::finally
// they return a Ref or nothing. rt::async_with and the awaiting rt::finally
// are coroutines to co_await inside a body; their callables may return an
// rt::Coroutine (usually a lambda `[&]() -> rt::Coroutine { ... }`), which
// runs as part of the awaiting body. A lambda captures the body's locals by
// reference: the statement keeps the lambda until it is done, and the body
// waits for the statement (a Ref captured by value would be held across the
// awaits where the collector cannot see it). What the statements themselves
// hold across their awaits is kept where it can (coroutine.hpp).
#pragma once

#include "coroutine.hpp"

#include <concepts>
#include <optional>
#include <type_traits>

namespace rt {

namespace detail {

template <class F, class... Args>
concept returns_coroutine = std::same_as<std::invoke_result_t<F&, Args...>, Coroutine>;

// What BEFORE_WITH leaves: the bound __exit__ and the value of __enter__().
struct Entered {
    Ref exit;
    Ref value;
};
Entered enter(PyObject* manager);
// What BEFORE_ASYNC_WITH leaves: the bound __aexit__ (stored in `exit`) and
// the result of __aenter__(), still to be awaited.
Ref enter_async(PyObject* manager, Kept& exit);

// exit(type(exc), exc, exc.__traceback__ or None)
Ref call_exit(PyObject* exit, PyObject* exc);
// The exit of a body that raised `exc`: called while `exc` is handled; true
// when it suppresses the exception.
bool exit_after(PyObject* exit, PyObject* exc);
// The exit of a body that ended normally.
void exit_normally(PyObject* exit);

// rt::Handling for a frame that may suspend while it handles: the exception
// handled before is kept where the collector sees it.
class HandlingAcross {
public:
    HandlingAcross(Kept** list, PyObject* exc) noexcept
        : previous_(list, Ref::steal(std::exchange(exception_state()->exc_value, Py_XNewRef(exc)))) {}
    HandlingAcross(const HandlingAcross&) = delete;
    HandlingAcross& operator=(const HandlingAcross&) = delete;
    ~HandlingAcross() {
        // The top item is looked up again: the frame may have been resumed
        // from another driver than the one it started under.
        PyObject* handled = std::exchange(exception_state()->exc_value, previous_.take().release());
        Py_XDECREF(handled);
    }

private:
    Kept previous_;
};

}  // namespace detail

// with manager as value: body(value)
template <class Body>
auto with(PyObject* manager, Body&& body) {
    using Result = std::invoke_result_t<Body&, PyObject*>;
    detail::Entered entered = detail::enter(manager);
    if constexpr (std::is_void_v<Result>) {
        try {
            body(entered.value.get());
        } catch (...) {
            Error failure = Error::current();
            if (!detail::exit_after(entered.exit, failure.exception())) throw failure;
            return;
        }
        detail::exit_normally(entered.exit);
    } else {
        Result result{};
        try {
            result = body(entered.value.get());
        } catch (...) {
            Error failure = Error::current();
            if (!detail::exit_after(entered.exit, failure.exception())) throw failure;
            return Result{};
        }
        detail::exit_normally(entered.exit);
        return result;
    }
}

// async with manager as value: body(value)
template <class Body>
Coroutine async_with(Ref manager, Body body) {
    Kept** list = co_await kept_list();
    Kept exit(list), value(list), result(list), failure(list);
    Ref entering = detail::enter_async(manager, exit);
    manager = nullptr;  // the statement holds the manager no longer than that
    value.set(co_await Await(std::move(entering), "__aenter__"));
    try {
        if constexpr (detail::returns_coroutine<Body, PyObject*>) {
            result.set(co_await body(value.get()));
        } else {
            result.set(body(value.get()));
        }
    } catch (...) {
        failure.set(Error::current().take());
    }
    if (!failure) {
        Ref exiting = call(exit, Py_None, Py_None, Py_None);
        co_await Await(std::move(exiting), "__aexit__");
        co_return result.take();
    }
    bool suppressed;
    {
        detail::HandlingAcross handling(list, failure);
        Ref exiting = detail::call_exit(exit, failure);
        Ref outcome = co_await Await(std::move(exiting), "__aexit__");
        suppressed = truthy(outcome);
    }
    if (!suppressed) reraise(failure.take());
    co_return Ref();
}

// try: return body() finally: cleanup()
template <class Body, class Cleanup>
    requires(!detail::returns_coroutine<Body> && !detail::returns_coroutine<Cleanup>)
auto finally(Body&& body, Cleanup&& cleanup) {
    using Result = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<Result>) {
        try {
            body();
        } catch (...) {
            Error failure = Error::current();
            clean_up_after(failure, cleanup);
            throw failure;
        }
        cleanup();
    } else {
        Result result{};
        try {
            result = body();
        } catch (...) {
            Error failure = Error::current();
            clean_up_after(failure, cleanup);
            throw failure;
        }
        cleanup();
        return result;
    }
}

// try: return await body() finally: await cleanup(), inside a body; either
// callable may also be a plain one.
template <class Body, class Cleanup>
    requires(detail::returns_coroutine<Body> || detail::returns_coroutine<Cleanup>)
Coroutine finally(Body body, Cleanup cleanup) {
    Kept** list = co_await kept_list();
    Kept result(list), failure(list);
    try {
        if constexpr (detail::returns_coroutine<Body>) {
            result.set(co_await body());
        } else {
            result.set(body());
        }
    } catch (...) {
        failure.set(Error::current().take());
    }
    {
        std::optional<detail::HandlingAcross> handling;
        if (failure) handling.emplace(list, failure);
        if constexpr (detail::returns_coroutine<Cleanup>) {
            co_await cleanup();
        } else {
            cleanup();
        }
    }
    if (failure) reraise(failure.take());
    co_return result.take();
}

}  // namespace rt
