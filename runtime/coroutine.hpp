// Coroutine functions.
//
// An `async def` twin is written as a C++20 coroutine returning
// rt::Coroutine: it reads its bound arguments from `Args` and awaits Python
// awaitables with `co_await rt::await(obj)`, which gives the awaitable's
// result or throws its exception into the body as rt::Error.
//
// Calling the function object binds the arguments (errors are raised at the
// call, as for `async def`) and returns a Python coroutine object that owns
// the arguments and the C++ frame, which has not started yet. The object
// speaks the coroutine protocol (send, throw, close, __await__, am_send, the
// cr_* attributes) and is registered as a collections.abc.Coroutine, so
// `await`, asyncio tasks and asyncio.run take it as a coroutine. While the
// body awaits, the object drives the awaited iterator: values it yields pass
// out to the caller (the event loop), values sent and exceptions thrown pass
// in. A coroutine that is never awaited warns as Python's do; one that is
// dropped while suspended is closed (GeneratorExit thrown into the body), so
// its cleanup runs and everything it holds is released.
//
// A body catches with try/catch, but C++ forbids co_await inside a handler:
// cleanup that awaits (a `finally`) keeps the caught rt::Error in a
// std::optional, awaits after the handler, then rethrows.
#pragma once

#include "function.hpp"

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>

namespace rt {

class Coroutine;

// The state a coroutine body shares with the Python object that drives it.
struct CoroutinePromise {
    Ref result;                  // what the body returned
    std::exception_ptr failure;  // what the body threw
    Ref awaiting;                // the iterator the body is suspended on
    Ref yielded;                 // the value that iterator yielded, on its way out
    Ref received;                // what the iterator finished with ...
    Ref received_error;          // ... or the exception it raised (or one thrown in)

    // Frames come from the interpreter's small-object allocator, which is
    // faster than the C++ heap for the few hundred bytes a body needs.
    static void* operator new(std::size_t size) {
        void* frame = PyObject_Malloc(size);
        if (frame == nullptr) throw std::bad_alloc();
        return frame;
    }
    static void operator delete(void* frame) noexcept { PyObject_Free(frame); }

    Coroutine get_return_object() noexcept;
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(Ref value) noexcept { result = std::move(value); }
    void unhandled_exception() noexcept { failure = std::current_exception(); }
};

// The C++ frame of a coroutine body, owned until the Python object takes it.
class Coroutine {
public:
    using promise_type = CoroutinePromise;
    using Handle = std::coroutine_handle<CoroutinePromise>;

    explicit Coroutine(Handle frame) noexcept : frame_(frame) {}
    Coroutine(Coroutine&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    Coroutine(const Coroutine&) = delete;
    Coroutine& operator=(const Coroutine&) = delete;
    Coroutine& operator=(Coroutine&&) = delete;
    ~Coroutine() {
        if (frame_) frame_.destroy();
    }

    [[nodiscard]] Handle release() noexcept { return std::exchange(frame_, {}); }

private:
    Handle frame_;
};

inline Coroutine CoroutinePromise::get_return_object() noexcept {
    return Coroutine(Coroutine::Handle::from_promise(*this));
}

// `co_await rt::await(obj)`: awaits a Python awaitable as `await obj` does.
// The first step runs before the body suspends, so an awaitable that is
// already complete (a cache hit) costs no suspension.
class Await {
public:
    explicit Await(Ref awaitable) noexcept : awaitable_(std::move(awaitable)) {}

    bool await_ready();
    void await_suspend(Coroutine::Handle frame) noexcept;
    Ref await_resume();

private:
    Ref awaitable_;
    Ref iterator_;
    Ref value_;  // the result when ready at once, else the first yielded value
    CoroutinePromise* promise_ = nullptr;
};

inline Await await(Ref awaitable) noexcept { return Await(std::move(awaitable)); }

// The iterator that `await obj` drives (the interpreter's rules: coroutines
// themselves, else obj.__await__(), which must give a plain iterator).
Ref awaitable_iterator(PyObject* obj);

// A new coroutine object running `body` over the bound arguments `args`
// (borrowed; the object keeps its own references).
Ref make_coroutine(AsyncImpl body, PyObject* const* args, PyObject* const* names, Py_ssize_t nargs, PyObject* globals,
                   PyObject* builtins, PyObject* name, PyObject* qualname);

}  // namespace rt
