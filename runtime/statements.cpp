#include "statements.hpp"

namespace rt::detail {

namespace {

// type(obj).<name> bound to obj, as the interpreter looks up the methods of
// the statements (_PyObject_LookupSpecial, checked on CPython 3.13: the type's
// MRO only, then the found object's __get__); null when the type has none.
Ref lookup_special(PyObject* obj, PyObject* name) {
    // Held from the lookup on: binding may run code that changes the type.
    Ref found = Ref::borrow(_PyType_Lookup(Py_TYPE(obj), name));
    if (!found) return {};
    descrgetfunc bind = Py_TYPE(found.get())->tp_descr_get;
    if (bind == nullptr) return found;
    return steal_checked(bind(found, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

// Worded as Python/bytecodes.c words them for BEFORE_WITH and
// BEFORE_ASYNC_WITH on CPython 3.13.
[[noreturn, gnu::cold]] void fail_protocol(PyObject* manager, const char* protocol, const char* missed) {
    if (missed != nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the %scontext manager protocol (missed %s method)",
                     Py_TYPE(manager)->tp_name, protocol, missed);
    } else {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the %scontext manager protocol",
                     Py_TYPE(manager)->tp_name, protocol);
    }
    throw_error();
}

}  // namespace

Entered enter(PyObject* manager) {
    Ref enter = lookup_special(manager, "__enter__"_id);
    if (!enter) fail_protocol(manager, "", nullptr);
    Ref exit = lookup_special(manager, "__exit__"_id);
    if (!exit) fail_protocol(manager, "", "__exit__");
    Ref value = call(enter);
    return {std::move(exit), std::move(value)};
}

Ref enter_async(PyObject* manager, Kept& exit) {
    Ref enter = lookup_special(manager, "__aenter__"_id);
    if (!enter) fail_protocol(manager, "asynchronous ", nullptr);
    exit.set(lookup_special(manager, "__aexit__"_id));
    if (!exit) fail_protocol(manager, "asynchronous ", "__aexit__");
    return call(enter);
}

Ref call_exit(PyObject* exit, PyObject* exc) {
    Ref traceback = Ref::steal(PyException_GetTraceback(exc));
    return call(exit, reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, traceback ? traceback.get() : Py_None);
}

bool exit_after(PyObject* exit, PyObject* exc) {
    Handling handling(exc);
    Ref outcome = call_exit(exit, exc);
    return truthy(outcome);
}

void exit_normally(PyObject* exit) { call(exit, Py_None, Py_None, Py_None); }

}  // namespace rt::detail
