// Errors.
//
// A Python exception travels through C++ code as rt::Error, which owns the
// raised exception object. The boundary (`guard`) catches it and makes it the
// interpreter's error indicator again, so C++ code never checks return codes:
// every failing C API call goes through `check`, which throws.
#pragma once

#include "ref.hpp"

#include <exception>
#include <new>
#include <utility>

namespace rt {

class Error final : public std::exception {
public:
    // Takes the interpreter's current error indicator (which must be set).
    static Error fetch() noexcept;
    // Inside a catch block: the C++ exception being handled as a Python
    // exception, as the boundary reports it (an rt::Error as it is,
    // std::bad_alloc as MemoryError, anything else as SystemError).
    static Error current() noexcept;

    const char* what() const noexcept override { return "Python exception"; }
    PyObject* exception() const noexcept { return exc_.get(); }
    bool matches(PyObject* type) const noexcept;
    // Sets the error indicator to this exception.
    void restore() noexcept;
    // Gives up the exception object (for code that must keep it elsewhere
    // and raise it again later with `reraise`).
    Ref take() noexcept { return std::move(exc_); }

private:
    explicit Error(Ref exc) noexcept : exc_(std::move(exc)) {}
    Ref exc_;
};

// Throws the interpreter's current error indicator.
[[noreturn]] void throw_error();

// Raises a new exception of `type` without arguments (`raise type`).
[[noreturn]] void raise(PyObject* type);
// Raises a new exception of `type` with `message`.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, PyObject* message);

// Raises `exc` again, unchanged, as a bare `raise` does: its traceback,
// context and cause stay as they are.
[[noreturn]] void reraise(Ref exc);

// Raises `type(message)` while `caught` is being handled, as a `raise` inside
// an `except` block does: `caught` becomes the new exception's __context__
// and no cause is set.
[[noreturn]] void raise_while_handling(const Error& caught, PyObject* type, const char* message);

// The exception-state item on top of the thread's stack: the innermost
// running coroutine's own, else the thread's. The interpreter keeps the
// handled exception (sys.exception()) there; the item's layout is
// cpython/pystate.h's _PyErr_StackItem, checked on CPython 3.13.
inline _PyErr_StackItem* exception_state() noexcept { return PyThreadState_Get()->exc_info; }

// While a Handling lives, `exc` is the exception being handled, as inside
// an `except` or `finally` block: sys.exception() returns it, and the
// interpreter chains exceptions raised meanwhile to it (their __context__,
// without making cycles). The top item is looked up again at the end, so a
// Handling may span the suspensions of a coroutine body.
class Handling {
public:
    explicit Handling(PyObject* exc) noexcept : previous_(Ref::steal(exception_state()->exc_value)) {
        exception_state()->exc_value = Py_XNewRef(exc);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling() {
        PyObject* handled = std::exchange(exception_state()->exc_value, previous_.release());
        Py_XDECREF(handled);
    }

private:
    Ref previous_;
};

// Runs `cleanup` while `caught` propagates, as the exit of a `with` block
// or a `finally` does: when the cleanup itself raises, its exception
// replaces `caught`, chained to it as Python chains it.
template <class Cleanup>
void clean_up_after(const Error& caught, Cleanup&& cleanup) {
    Handling handling(caught.exception());
    cleanup();
}

inline PyObject* check(PyObject* p) {
    if (p == nullptr) throw_error();
    return p;
}
inline int check(int status) {
    if (status < 0) throw_error();
    return status;
}
inline Ref steal_checked(PyObject* p) { return Ref::steal(check(p)); }
// For the C API's text results (PyUnicode_AsUTF8), null on failure.
inline const char* check_text(const char* text) {
    if (text == nullptr) throw_error();
    return text;
}

// Runs `body` and turns what it throws into the interpreter's error state.
// Returns the result, or `failed` when an error was raised.
template <class Result, class Body>
Result guard(Result failed, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        Error::current().restore();
    }
    return failed;
}

}  // namespace rt
