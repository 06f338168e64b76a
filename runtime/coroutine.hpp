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
// A body may also `co_await` another rt::Coroutine (a lambda or a function
// returning one): that one runs as part of the body, to its end, its awaits
// suspending the whole coroutine, and gives its result or throws its
// exception where it was awaited. This is how the statements of
// statements.hpp take a body that awaits. C++ forbids co_await inside a
// catch handler: cleanup that awaits (a `finally`, the exit of an
// `async with`) is rt::finally or rt::async_with, not a hand-written handler.
//
// What the collector sees. It cannot look into a C++ frame. Through the
// coroutine object it sees the bound arguments, the iterator the body awaits,
// the exception the body handles, and what the body keeps in rt::Kept. Any
// other reference a frame holds across a co_await counts for the collector
// as held from outside: the object behind it stays alive while the body is
// suspended, and a reference cycle through it and back to the coroutine is
// never collected. Hence the rule for every body (and every coroutine a body
// awaits):
//
//   Across a co_await, hold Python objects only in the arguments (read
//   through Args) and in rt::Kept. A Ref or rt::Error must end before the
//   co_await, and so must an rt::Handling. Build the awaitable in a
//   statement of its own: the temporaries of the co_await's full expression
//   (the arguments of the call that made the awaitable) live until it ends.
//
// The runtime's own awaiting code keeps to it: rt::await hands the iterator
// to the coroutine object and holds nothing else while suspended, and
// rt::finally and rt::async_with keep what they hold (the exception in
// flight, the manager's exit, the body's result) in rt::Kept.
#pragma once

#include "function.hpp"

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>

namespace rt {

class Coroutine;
struct CoroutinePromise;
using CoroutineHandle = std::coroutine_handle<CoroutinePromise>;

// The state of one C++ frame; the body's frame (the root) also holds what it
// shares with the Python object that drives it.
struct CoroutinePromise {
    Ref result;                  // what the frame returned
    std::exception_ptr failure;  // what the frame threw
    CoroutinePromise* root = this;
    CoroutineHandle continuation;  // the frame that awaits this one; null for the body

    // The body's promise only.
    CoroutineHandle current;  // the innermost running or suspended frame
    Ref awaiting;             // the iterator the coroutine is suspended on
    Ref yielded;              // the value that iterator yielded, on its way out
    Ref received;             // what the iterator finished with ...
    Ref received_error;       // ... or the exception it raised (or one thrown in)
    Kept** kept = nullptr;    // the coroutine object's list of rt::Kept

    // Frames come from the interpreter's small-object allocator, which is
    // faster than the C++ heap for the few hundred bytes a body needs.
    static void* operator new(std::size_t size) {
        void* frame = PyObject_Malloc(size);
        if (frame == nullptr) throw std::bad_alloc();
        return frame;
    }
    static void operator delete(void* frame) noexcept { PyObject_Free(frame); }

    // At its end a frame that was awaited goes straight on with the frame
    // that awaited it; the body's frame returns to the driver.
    struct FinalStep {
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(CoroutineHandle frame) noexcept {
            CoroutinePromise& promise = frame.promise();
            if (!promise.continuation) return std::noop_coroutine();
            promise.root->current = promise.continuation;
            return promise.continuation;
        }
        void await_resume() const noexcept {}
    };

    Coroutine get_return_object() noexcept;
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalStep final_suspend() noexcept { return {}; }
    void return_value(Ref value) noexcept { result = std::move(value); }
    void unhandled_exception() noexcept { failure = std::current_exception(); }
};

// A C++ frame, owned until the Python object takes it (a body) or until the
// frame that awaits it is done with it.
class Coroutine {
public:
    using promise_type = CoroutinePromise;
    using Handle = CoroutineHandle;

    explicit Coroutine(Handle frame) noexcept : frame_(frame) {}
    Coroutine(Coroutine&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    Coroutine(const Coroutine&) = delete;
    Coroutine& operator=(const Coroutine&) = delete;
    Coroutine& operator=(Coroutine&&) = delete;
    ~Coroutine() {
        if (frame_) frame_.destroy();
    }

    [[nodiscard]] Handle release() noexcept { return std::exchange(frame_, {}); }

    // `co_await coroutine` inside a body: runs it to its end as part of the
    // body (its awaits suspend the whole coroutine) and gives its result or
    // throws its exception.
    class Awaited {
    public:
        explicit Awaited(Handle frame) noexcept : frame_(frame) {}
        Awaited(const Awaited&) = delete;
        Awaited& operator=(const Awaited&) = delete;
        ~Awaited() {
            if (frame_) frame_.destroy();
        }

        bool await_ready() const noexcept { return false; }
        Handle await_suspend(Handle awaiting) noexcept {
            CoroutinePromise& promise = frame_.promise();
            promise.root = awaiting.promise().root;
            promise.continuation = awaiting;
            promise.root->current = frame_;
            return frame_;
        }
        Ref await_resume() {
            CoroutinePromise& promise = frame_.promise();
            if (promise.failure) std::rethrow_exception(promise.failure);
            return std::move(promise.result);
        }

    private:
        Handle frame_;
    };
    Awaited operator co_await() && noexcept { return Awaited(release()); }

private:
    Handle frame_;
};

inline Coroutine CoroutinePromise::get_return_object() noexcept {
    current = CoroutineHandle::from_promise(*this);
    return Coroutine(current);
}

// A reference that a body holds across its suspensions where the collector
// sees it: a Python local of the body, as it were. Declared in the body
// (`rt::Kept client(a, make_client())`), it is listed on the coroutine object
// for as long as it lives. In a plain function, whose Args list nothing, it is
// an ordinary owned reference.
class Kept {
public:
    explicit Kept(const Args& a, Ref value = {}) noexcept : Kept(a.kept(), std::move(value)) {}
    explicit Kept(Kept** list, Ref value = {}) noexcept : value_(std::move(value)) {
        if (list == nullptr) return;
        next_ = *list;
        if (next_ != nullptr) next_->link_ = &next_;
        link_ = list;
        *list = this;
    }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() {
        if (link_ == nullptr) return;
        *link_ = next_;
        if (next_ != nullptr) next_->link_ = link_;
    }

    PyObject* get() const noexcept { return value_.get(); }
    operator PyObject*() const noexcept { return value_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(value_); }
    // Replaces the value (the old one is released after the new is in).
    void set(Ref value) noexcept { value_ = std::move(value); }
    Ref take() noexcept { return std::move(value_); }

    // Visits the value of every Kept listed from `head`.
    static int traverse(Kept* head, visitproc visit, void* arg) {
        for (Kept* k = head; k != nullptr; k = k->next_) Py_VISIT(k->value_.get());
        return 0;
    }

private:
    Kept* next_ = nullptr;
    Kept** link_ = nullptr;  // the pointer that points to this one
    Ref value_;
};

// `co_await rt::kept_list()` inside any frame of a body: the list that
// rt::Kept registers with, for code that has no Args at hand. Does not
// suspend.
class KeptList {
public:
    bool await_ready() const noexcept { return false; }
    bool await_suspend(CoroutineHandle frame) noexcept {
        list_ = frame.promise().root->kept;
        return false;
    }
    Kept** await_resume() const noexcept { return list_; }

private:
    Kept** list_ = nullptr;
};
inline KeptList kept_list() noexcept { return {}; }

// `co_await rt::await(obj)`: awaits a Python awaitable as `await obj` does.
// The first step runs before the body suspends, so an awaitable that is
// already complete (a cache hit) costs no suspension.
class Await {
public:
    // `async_with_method` ("__aenter__" or "__aexit__") words the refusal of
    // an object that is not awaitable as `async with` does.
    explicit Await(Ref awaitable, const char* async_with_method = nullptr) noexcept
        : awaitable_(std::move(awaitable)), async_with_method_(async_with_method) {}

    bool await_ready();
    void await_suspend(Coroutine::Handle frame) noexcept;
    Ref await_resume();

private:
    Ref awaitable_;
    const char* async_with_method_;
    Ref iterator_;
    Ref value_;  // the result when ready at once, else the first yielded value
    CoroutinePromise* promise_ = nullptr;
};

inline Await await(Ref awaitable) noexcept { return Await(std::move(awaitable)); }

// The iterator that `await obj` drives (the interpreter's rules: coroutines
// themselves, else obj.__await__(), which must give a plain iterator).
// With `async_with_method`, an object without __await__ is refused in the
// words of `async with`.
Ref awaitable_iterator(PyObject* obj, const char* async_with_method = nullptr);

// A new coroutine object running `body` over the bound arguments `args`
// (borrowed; the object keeps its own references).
Ref make_coroutine(AsyncImpl body, PyObject* const* args, PyObject* const* names, Py_ssize_t nargs, PyObject* globals,
                   PyObject* builtins, PyObject* module, PyObject* name, PyObject* qualname);

// Readies the coroutine types and registers the coroutine type with
// collections.abc.Coroutine. Both steps do nothing when done already; the
// definition of each coroutine function runs them, so they are done by the
// load of every module that has one.
void ready_coroutine_type();

}  // namespace rt
