#include "error.hpp"

#include <cstdarg>

namespace rt {

Error Error::fetch() noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) {
        PyErr_SetString(PyExc_SystemError, "error raised without an exception set");
        exc = PyErr_GetRaisedException();
    }
    return Error(Ref::steal(exc));
}

bool Error::matches(PyObject* type) const noexcept {
    return PyErr_GivenExceptionMatches(exc_.get(), type) != 0;
}

void Error::restore() noexcept {
    PyErr_SetRaisedException(exc_.release());
}

void throw_error() {
    throw Error::fetch();
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_error();
}

void raise(PyObject* type, PyObject* message) {
    PyErr_SetObject(type, message);
    throw_error();
}

void raise_format(PyObject* type, const char* format, ...) {
    va_list vargs;
    va_start(vargs, format);
    PyErr_FormatV(type, format, vargs);
    va_end(vargs);
    throw_error();
}

void raise_while_handling(const Error& caught, PyObject* type, const char* message) {
    // The interpreter chains a new exception to the one being handled; making
    // `caught` the handled exception for the moment of raising gives the same
    // __context__ (cycle checks included) as a Python `raise` in `except`.
    PyObject* outer = PyErr_GetHandledException();
    PyErr_SetHandledException(caught.exception());
    PyErr_SetString(type, message);
    PyErr_SetHandledException(outer);
    Py_XDECREF(outer);
    throw_error();
}

}  // namespace rt
