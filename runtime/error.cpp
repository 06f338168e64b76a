#include "error.hpp"

namespace rt {

Error Error::fetch() noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) {
        PyErr_SetString(PyExc_SystemError, "error raised without an exception set");
        exc = PyErr_GetRaisedException();
    }
    return Error(Ref::steal(exc));
}

Error Error::current() noexcept {
    try {
        throw;
    } catch (const Error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return fetch();
}

bool Error::matches(PyObject* type) const noexcept { return PyErr_GivenExceptionMatches(exc_.get(), type) != 0; }

void Error::restore() noexcept { PyErr_SetRaisedException(exc_.release()); }

void throw_error() { throw Error::fetch(); }

void raise(PyObject* type) {
    PyErr_SetNone(type);
    throw_error();
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_error();
}

void raise(PyObject* type, PyObject* message) {
    PyErr_SetObject(type, message);
    throw_error();
}

void reraise(Ref exc) {
    PyErr_SetRaisedException(exc.release());
    throw_error();
}

void raise_while_handling(const Error& caught, PyObject* type, const char* message) {
    // As a `raise` inside `except`: the caught exception becomes the new one's
    // __context__ (replacing whatever the interpreter chained it to), and no
    // cause is set. The caught exception was raised by code called from here,
    // so it cannot be in the new exception's own chain.
    PyErr_SetString(type, message);
    Error replacement = Error::fetch();
    PyException_SetContext(replacement.exception(), Py_NewRef(caught.exception()));
    throw replacement;
}

}  // namespace rt
