// Object operations.
//
// Thin throwing wrappers over the C API for what module code does all the
// time: interned names, imports, attributes, calls (vectorcall), comparisons,
// truth tests, arithmetic, `str.format` and building lists, tuples and dicts.
// Every function returns an owned Ref or a plain value and throws rt::Error.
#pragma once

#include "error.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>

namespace rt {

// ---- interned names ------------------------------------------------------

template <std::size_t N>
struct FixedString {
    char text[N];
    constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// One interned str per distinct literal, created on first use and kept for
// the life of the process (interned strings are never freed anyway).
template <FixedString S>
PyObject* interned() {
    static PyObject* name = nullptr;
    if (name == nullptr) name = check(PyUnicode_InternFromString(S.text));
    return name;
}

inline namespace literals {
// "min"_id is the interned str "min" (a borrowed reference).
template <FixedString S>
PyObject* operator""_id() {
    return interned<S>();
}
}  // namespace literals

// ---- conversions ----------------------------------------------------------

inline Ref str(const char* text) { return steal_checked(PyUnicode_FromString(text)); }
inline Ref integer(long long v) { return steal_checked(PyLong_FromLongLong(v)); }
inline Ref floating(double v) { return steal_checked(PyFloat_FromDouble(v)); }
inline Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref none() { return Ref::borrow(Py_None); }

// ---- imports --------------------------------------------------------------

// `import module`: the module object itself (a package's submodule is
// returned, not its top-level package).
Ref import(const char* module);
// `from module import name`, with the interpreter's ImportError when absent.
Ref import_from(const char* module, const char* name);

// ---- attributes -----------------------------------------------------------

// `name` is an interned str ("x"_id). Objects that keep the generic
// attribute protocol are served by it directly: the same lookup, without
// re-interning the name on every call.
inline Ref getattr(PyObject* obj, PyObject* name) {
    getattrofunc get = Py_TYPE(obj)->tp_getattro;
    return steal_checked(get == PyObject_GenericGetAttr ? get(obj, name) : PyObject_GetAttr(obj, name));
}
inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    setattrofunc set = Py_TYPE(obj)->tp_setattro;
    check(set == PyObject_GenericSetAttr ? set(obj, name, value) : PyObject_SetAttr(obj, name, value));
}

// ---- calls ----------------------------------------------------------------

namespace detail {
inline PyObject* as_object(PyObject* o) noexcept { return o; }
inline PyObject* as_object(const Ref& o) noexcept { return o.get(); }
}  // namespace detail

// callable(args...), positional only.
template <class... Args>
Ref call(PyObject* callable, const Args&... args) {
    // One spare slot in front lets a bound method prepend `self` in place.
    PyObject* stack[sizeof...(Args) + 1] = {nullptr, detail::as_object(args)...};
    return steal_checked(
        PyObject_Vectorcall(callable, stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(args...), without creating a bound method.
template <class... Args>
Ref call_method(PyObject* obj, PyObject* name, const Args&... args) {
    PyObject* stack[sizeof...(Args) + 1] = {obj, detail::as_object(args)...};
    return steal_checked(
        PyObject_VectorcallMethod(name, stack, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

struct Keyword {
    PyObject* name;  // an interned str
    PyObject* value;
};

// callable(*args, **kwargs) with keywords passed by name.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<Keyword> kwargs);

// ---- comparisons, truth, arithmetic ----------------------------------------

// The comparison's own result (an array library's comparison returns its
// boolean scalar, not True or False).
inline Ref compare(PyObject* a, PyObject* b, int op) { return steal_checked(PyObject_RichCompare(a, b, op)); }
// The truth value of the comparison, as `if a < b:` takes it.
inline bool compare_true(PyObject* a, PyObject* b, int op) {
    Ref outcome = compare(a, b, op);
    return check(PyObject_IsTrue(outcome)) != 0;
}
inline bool truthy(PyObject* obj) { return check(PyObject_IsTrue(obj)) != 0; }

inline Ref add(PyObject* a, PyObject* b) { return steal_checked(PyNumber_Add(a, b)); }
inline Ref subtract(PyObject* a, PyObject* b) { return steal_checked(PyNumber_Subtract(a, b)); }
inline Ref multiply(PyObject* a, PyObject* b) { return steal_checked(PyNumber_Multiply(a, b)); }

// ---- containers -------------------------------------------------------------

inline Py_ssize_t length(PyObject* obj) {
    Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) throw_error();
    return n;
}
// obj[index], with the index as an int object (as `obj[0]` in Python).
Ref item(PyObject* obj, Py_ssize_t index);

template <class... Items>
Ref list(const Items&... items) {
    Ref result = steal_checked(PyList_New(sizeof...(Items)));
    Py_ssize_t i = 0;
    ((PyList_SET_ITEM(result.get(), i++, Py_NewRef(detail::as_object(items)))), ...);
    return result;
}

template <class... Items>
Ref tuple(const Items&... items) {
    Ref result = steal_checked(PyTuple_New(sizeof...(Items)));
    Py_ssize_t i = 0;
    ((PyTuple_SET_ITEM(result.get(), i++, Py_NewRef(detail::as_object(items)))), ...);
    return result;
}

// mapping.get(key) or, with `fallback`, mapping.get(key, fallback). An exact
// dict is read directly, which is what its own get does.
Ref mapping_get(PyObject* mapping, PyObject* key, PyObject* fallback = nullptr);

inline void append(PyObject* list, PyObject* item) { check(PyList_Append(list, item)); }

struct Entry {
    PyObject* key;
    PyObject* value;
};
// A new dict holding `entries` in this order.
Ref dict(std::initializer_list<Entry> entries);
inline void set_item(PyObject* dict, PyObject* key, PyObject* value) { check(PyDict_SetItem(dict, key, value)); }

// ---- text -------------------------------------------------------------------

// template.format(args...)
template <class... Args>
Ref format(PyObject* templ, const Args&... args) {
    return call_method(templ, "format"_id, args...);
}
inline Ref to_str(PyObject* obj) { return steal_checked(PyObject_Str(obj)); }
// "".join(parts) for str parts.
Ref concat(PyObject* const* parts, Py_ssize_t count);

}  // namespace rt
