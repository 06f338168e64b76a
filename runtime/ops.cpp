/*
 * Implements the out-of-line helpers declared in ops.hpp: imports, keyword calls, indexing,
 * mapping lookups, string concatenation and dict building. Each wraps C API calls with
 * steal_checked or check, so a failure is thrown as rt::Error and every Ref releases what it holds
 * on the way out.
 */
#include "ops.hpp"

namespace rt {

Ref import(const char* module) { return steal_checked(PyImport_ImportModule(module)); }

Ref import_from(const char* module, const char* name) {
    Ref name_obj = str(name);
    Ref fromlist = tuple(name_obj);
    // With a fromlist the import system also loads `module.name` when it is a
    // submodule, exactly as the `from ... import` statement does.
    Ref mod = steal_checked(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist, 0));
    PyObject* value = nullptr;
    // A positive result means the attribute exists; if it is absent, an ImportError is built in
    // the interpreter's wording.
    if (check(PyObject_GetOptionalAttr(mod, name_obj, &value)) > 0) return Ref::steal(value);

    Ref path;
    // When the module has no __file__, the message says "(unknown location)" and the error's path
    // is None.
    if (check(PyObject_GetOptionalAttr(mod, "__file__"_id, &value)) > 0) path = Ref::steal(value);
    Ref module_name = str(module);
    Ref message = path ? steal_checked(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name_obj.get(),
                                                            module_name.get(), path.get()))
                       : steal_checked(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                            name_obj.get(), module_name.get()));
    PyErr_SetImportError(message, module_name, path ? path.get() : Py_None);
    throw_error();
}

// Slot 0 stays free so PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee prepend self there. For args
// {a, b} and kwargs {x=c}, stack[1..3] is a, b, c, nargsf is 2 with the offset flag, and kwnames
// is ("x",).
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<Keyword> kwargs) {
    constexpr std::size_t max_args = 16;
    PyObject* stack[max_args + 1];
    // The limit counts positional and keyword values together, so the stack never overruns its 16
    // slots.
    if (args.size() + kwargs.size() > max_args) raise(PyExc_SystemError, "call_kw: too many arguments");
    std::size_t n = 1;
    for (PyObject* a : args) stack[n++] = a;
    Ref kwnames = steal_checked(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    Py_ssize_t k = 0;
    for (const Keyword& kw : kwargs) {
        PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(kw.name));
        stack[n++] = kw.value;
    }
    return steal_checked(PyObject_Vectorcall(callable, stack + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             kwargs.size() ? kwnames.get() : nullptr));
}

Ref item(PyObject* obj, Py_ssize_t index) {
    // Lists and tuples answer directly; everything else (and a negative
    // index, counted from the end) goes through the generic protocol with an
    // int key, as `obj[0]` does.
    if (index < 0) return steal_checked(PyObject_GetItem(obj, integer(index)));
    if (PyList_CheckExact(obj)) {
        // The item is borrowed from the container, so Ref::borrow adds the reference the caller
        // will own.
        if (index < PyList_GET_SIZE(obj)) return Ref::borrow(PyList_GET_ITEM(obj, index));
        raise(PyExc_IndexError, "list index out of range");
    }
    if (PyTuple_CheckExact(obj)) {
        if (index < PyTuple_GET_SIZE(obj)) return Ref::borrow(PyTuple_GET_ITEM(obj, index));
        raise(PyExc_IndexError, "tuple index out of range");
    }
    Ref key = integer(index);
    return steal_checked(PyObject_GetItem(obj, key));
}

Ref mapping_get(PyObject* mapping, PyObject* key, PyObject* fallback) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* value = nullptr;
        // PyDict_GetItemRef gives a new reference when the key is found. A missing key returns the
        // fallback, or None, without calling any get method.
        if (check(PyDict_GetItemRef(mapping, key, &value)) > 0) return Ref::steal(value);
        return Ref::borrow(fallback ? fallback : Py_None);
    }
    return fallback ? call_method(mapping, "get"_id, key, fallback) : call_method(mapping, "get"_id, key);
}

Ref concat(PyObject* const* parts, Py_ssize_t count) {
    // Pure-ASCII pieces (the usual case for messages) are copied straight
    // into the result; anything else is left to str.join.
    Py_ssize_t total = 0;
    bool ascii = true;
    // The scan stops at the first part that is not an exact ASCII str. For parts "ab" and "c",
    // total becomes 3.
    for (Py_ssize_t i = 0; i < count && ascii; ++i) {
        ascii = PyUnicode_CheckExact(parts[i]) && PyUnicode_IS_ASCII(parts[i]);
        if (ascii) total += PyUnicode_GET_LENGTH(parts[i]);
    }
    if (ascii) {
        // A maximum character of 127 makes a one-byte ASCII string of exactly `total` characters,
        // which the loop then fills.
        Ref result = steal_checked(PyUnicode_New(total, 127));
        Py_UCS1* out = PyUnicode_1BYTE_DATA(result.get());
        for (Py_ssize_t i = 0; i < count; ++i) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(parts[i]);
            std::copy_n(PyUnicode_1BYTE_DATA(parts[i]), n, out);
            out += n;
        }
        return result;
    }
    Ref pieces = steal_checked(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(pieces.get(), i, Py_NewRef(parts[i]));
    Ref empty = str("");
    // str.join also raises the interpreter's TypeError when a part is not a str.
    return steal_checked(PyUnicode_Join(empty, pieces));
}

Ref dict(std::initializer_list<Entry> entries) {
    Ref result = steal_checked(PyDict_New());
    // Entries are inserted in order, so a repeated key keeps its last value.
    for (const Entry& e : entries) set_item(result, e.key, e.value);
    return result;
}

}  // namespace rt
