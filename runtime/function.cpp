/*
 * Gives C++ implementations a Python function object that behaves like a `def`: make_function
 * builds one from a FunctionDef and a module, and the object is called through
 * function_vectorcall. A call binds the vectorcall arguments into one slot per parameter the way
 * CPython binds them (positionals, keywords, count checks, defaults, then reductions and exact
 * type checks) and wording errors as the interpreter does. The bound slots then go either to the
 * plain implementation wrapped in Args or, for a coroutine function, to make_coroutine, which
 * returns an unstarted coroutine object. The type slots and getters supply the attributes that
 * inspect, pickle, help() and method binding read.
 */
#include "function.hpp"

#include "coroutine.hpp"

#include <cstddef>

namespace rt {

namespace {

// Only the first `nparams` entries of kinds, names and defaults are valid; the other fields are
// owned references, or null while the object is being built or after clearing.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl impl;
    AsyncImpl async_impl;  // set for coroutine functions, instead of impl
    Py_ssize_t nparams;
    // make_function refuses a parameter without a default after one with a default, so slots [0,
    // nrequired) are required and [nrequired, nparams) all have defaults.
    Py_ssize_t nrequired;  // parameters without a default; they come first
    bool has_kinds;        // some parameter is reduced or type-checked
    Kind kinds[max_params];
    PyObject* names[max_params];     // interned
    PyObject* defaults[max_params];  // null for required parameters
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* globals;
    PyObject* builtins;    // the defining module's builtins, as a Python function keeps them
    PyObject* defined_in;  // the defining module, whose state the implementation reads
    PyObject* dict;
    PyObject* weakrefs;
};

extern PyTypeObject function_type;

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// ---- binding errors: worded as Python/ceval.c words them -------------------

[[gnu::cold]] void error_too_many_positional(FunctionObject* f, Py_ssize_t given) {
    // Example: nrequired 1, nparams 3 and 4 given yields "f() takes from 1 to 3 positional
    // arguments but 4 were given"; with no defaults, nparams 1 and 2 given, it yields "takes 1
    // positional argument but 2 were given".
    Py_ssize_t defcount = f->nparams - f->nrequired;
    Ref sig = defcount ? steal_checked(PyUnicode_FromFormat("from %zd to %zd", f->nrequired, f->nparams))
                       : steal_checked(PyUnicode_FromFormat("%zd", f->nparams));
    bool plural = defcount ? true : f->nparams != 1;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", f->qualname, sig.get(),
                 plural ? "s" : "", given, given == 1 ? "was" : "were");
}

// Lists the reprs of the names whose slots in [from, to) are still empty, so one message reports
// every missing parameter rather than only the first.
[[gnu::cold]] void error_missing(FunctionObject* f, PyObject* const* slots, Py_ssize_t from, Py_ssize_t to) {
    Ref names = steal_checked(PyList_New(0));
    for (Py_ssize_t i = from; i < to; ++i) {
        if (slots[i] == nullptr) append(names, steal_checked(PyObject_Repr(f->names[i])));
    }
    Py_ssize_t missing = PyList_GET_SIZE(names.get());
    Ref joined;
    if (missing == 1) {
        joined = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else if (missing == 2) {
        joined = steal_checked(
            PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0), PyList_GET_ITEM(names.get(), 1)));
    } else {
        // For three or more names the last is cut from the list and joined after the rest, giving
        // "'a', 'b', and 'c'" for a, b and c.
        Ref last = Ref::borrow(PyList_GET_ITEM(names.get(), missing - 1));
        check(PyList_SetSlice(names, missing - 1, missing, nullptr));
        Ref head = steal_checked(PyUnicode_Join(", "_id, names));
        joined = steal_checked(PyUnicode_FromFormat("%U, and %U", head.get(), last.get()));
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname, missing,
                 missing == 1 ? "" : "s", joined.get());
}

// The interpreter's own closest-name suggestion (the one behind "Did you
// mean ...?" in tracebacks and in this very message).
[[gnu::cold]] Ref suggest_keyword(FunctionObject* f, PyObject* keyword) {
    // When the module or its call fails, the error is cleared and no suggestion is made, so the
    // caller's TypeError is still raised.
    PyObject* suggestions = PyImport_ImportModule("_suggestions");
    if (suggestions == nullptr) {
        PyErr_Clear();
        return {};
    }
    Ref module = Ref::steal(suggestions);
    Ref candidates = steal_checked(PyList_New(f->nparams));
    for (Py_ssize_t i = 0; i < f->nparams; ++i) PyList_SET_ITEM(candidates.get(), i, Py_NewRef(f->names[i]));
    PyObject* found = PyObject_CallMethod(module, "_generate_suggestions", "OO", candidates.get(), keyword);
    if (found == nullptr) {
        PyErr_Clear();
        return {};
    }
    Ref result = Ref::steal(found);
    // None from the suggester means no parameter name is close enough.
    return result.get() == Py_None ? Ref() : result;
}

[[gnu::cold]] void error_unexpected_keyword(FunctionObject* f, PyObject* keyword) {
    Ref suggestion;
    // Errors while building the suggestion are dropped, so the unexpected-keyword TypeError is
    // always what the caller sees.
    try {
        suggestion = suggest_keyword(f, keyword);
    } catch (Error&) {
        PyErr_Clear();
    }
    if (suggestion) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", f->qualname,
                     keyword, suggestion.get());
    } else {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, keyword);
    }
}

// Always returns false with an exception set, so apply_kinds can return its result directly as a
// failed bind.
[[gnu::cold]] bool fail_argument_type(PyObject* name, PyObject* given, PyTypeObject* expected) {
    const char* parameter = PyUnicode_AsUTF8(name);
    if (parameter == nullptr) return false;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", parameter,
                 expected->tp_name, Py_TYPE(given)->tp_name);
    // The check is on the exact type, so an instance of a subclass fails it; the note tells the
    // caller why a value of a seemingly right type was refused. If add_note fails, its own error
    // replaces the TypeError.
    if (PyObject_TypeCheck(given, expected)) {
        PyObject* exc = PyErr_GetRaisedException();
        PyObject* done = PyObject_CallMethod(exc, "add_note", "s",
                                             "subclasses of built-in types are refused here; "
                                             "pass an instance of the type itself");
        Py_XDECREF(done);
        if (done == nullptr) {
            Py_DECREF(exc);
            return false;
        }
        PyErr_SetRaisedException(exc);
    }
    return false;
}

// Only these kinds are checked by exact type; boolean is reduced rather than checked, and plain
// takes anything.
PyTypeObject* exact_type_of(Kind kind) {
    switch (kind) {
        case Kind::str: return &PyUnicode_Type;
        case Kind::list: return &PyList_Type;
        case Kind::dict: return &PyDict_Type;
        default: return nullptr;
    }
}

// Reduces `boolean` parameters, then checks the typed ones: every reduction
// happens before any type check, so a failing truth test wins.
bool apply_kinds(FunctionObject* f, PyObject** slots) {
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        if (f->kinds[i] != Kind::boolean) continue;
        // The slot ends up holding the bool singleton in place of the argument, so the
        // implementation reads a real bool; a raising __bool__ fails the call.
        int truth = PyObject_IsTrue(slots[i]);
        if (truth < 0) return false;
        slots[i] = truth ? Py_True : Py_False;
    }
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        PyTypeObject* expected = exact_type_of(f->kinds[i]);
        if (expected != nullptr && Py_TYPE(slots[i]) != expected) {
            return fail_argument_type(f->names[i], slots[i], expected);
        }
    }
    return true;
}

// Binds like CPython's initialize_locals: positional arguments first, then
// keywords (unknown or repeated names fail here), then the count of
// positional arguments, then missing parameters, then defaults.
bool bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    // Extra positionals are left out of the slots for now; their count is reported only after
    // keywords, matching the order given above.
    Py_ssize_t n = nargs < f->nparams ? nargs : f->nparams;
    for (Py_ssize_t i = 0; i < n; ++i) slots[i] = args[i];
    for (Py_ssize_t i = n; i < f->nparams; ++i) slots[i] = nullptr;

    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                return false;
            }
            Py_ssize_t j = 0;
            while (j < f->nparams && f->names[j] != keyword) ++j;
            if (j == f->nparams) {
                for (j = 0; j < f->nparams; ++j) {
                    int same = PyObject_RichCompareBool(keyword, f->names[j], Py_EQ);
                    if (same < 0) return false;
                    if (same) break;
                }
            }
            if (j == f->nparams) {
                error_unexpected_keyword(f, keyword);
                return false;
            }
            // The slot is already taken either by a positional argument or by an earlier keyword
            // in this call.
            if (slots[j] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, keyword);
                return false;
            }
            // In vectorcall the keyword values follow the nargs positional values, in the order of
            // kwnames.
            slots[j] = args[nargs + k];
        }
    }

    if (nargs > f->nparams) {
        error_too_many_positional(f, nargs);
        return false;
    }
    // Slots below nargs are filled by positionals, so only the required ones after them can be
    // empty; the message then names all missing ones in that range.
    for (Py_ssize_t i = nargs; i < f->nrequired; ++i) {
        if (slots[i] == nullptr) {
            error_missing(f, slots, nargs, f->nrequired);
            return false;
        }
    }
    for (Py_ssize_t i = f->nrequired; i < f->nparams; ++i) {
        // Defaults stay owned by the function object; the slots only borrow them for the call.
        if (slots[i] == nullptr) slots[i] = f->defaults[i];
    }
    return !f->has_kinds || apply_kinds(f, slots);
}

// A call of a native function counts against the interpreter's recursion
// limit as a call of a Python function does, so code that recurses through
// native functions alone (a range whose bound is the range itself, printed)
// fails with RecursionError at the same depth as the Python, long before the
// C stack runs out. The counter and its headroom for raising the error are
// the thread state's (cpython/pystate.h, checked on CPython 3.13).
class PythonCallDepth {
public:
    PythonCallDepth() noexcept : thread_(PyThreadState_Get()) {}
    PythonCallDepth(const PythonCallDepth&) = delete;
    PythonCallDepth& operator=(const PythonCallDepth&) = delete;
    // enter() decrements the counter even when it fails, so this increment balances every call,
    // whether or not the limit was hit.
    ~PythonCallDepth() { ++thread_->py_recursion_remaining; }

    // False, with RecursionError set, when the limit is reached.
    bool enter() noexcept {
        // Example: with one level remaining the call passes and leaves 0; the next finds 0, drops
        // to -1 and fails unless headroom is in use. Headroom is raised while the error is made,
        // so code run to make it is not refused in turn.
        if (thread_->py_recursion_remaining-- > 0 || thread_->recursion_headroom > 0) return true;
        ++thread_->recursion_headroom;
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        --thread_->recursion_headroom;
        return false;
    }

private:
    PyThreadState* thread_;
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* slots[max_params];
    PyObject* const* bound = args;
    // The fast path applies only to a purely positional call with no kinds and an acceptable
    // count; with exactly nparams arguments the caller's array is used unchanged.
    if (kwnames != nullptr || f->has_kinds || nargs < f->nrequired || nargs > f->nparams) {
        // Binding reports most errors itself; the guard catches the rest (a
        // failed allocation while wording a message) before it reaches C.
        if (!guard(false, [&] { return bind(f, args, nargs, kwnames, slots); })) return nullptr;
        bound = slots;
    } else if (nargs < f->nparams) {
        // Positional call that leaves some defaults to fill in.
        for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        for (Py_ssize_t i = nargs; i < f->nparams; ++i) slots[i] = f->defaults[i];
        bound = slots;
    }
    // Entered only after binding, so a call that fails to bind never counts against the recursion
    // limit.
    PythonCallDepth depth;
    if (!depth.enter()) return nullptr;
    return guard<PyObject*>(nullptr, [&] {
        if (f->async_impl != nullptr) {
            // The coroutine object takes its own references to the bound values and names; the
            // body does not start here, only when the object is awaited or sent to.
            return make_coroutine(f->async_impl, bound, f->names, f->nparams, f->globals, f->builtins, f->defined_in,
                                  f->name, f->qualname)
                .release();
        }
        // Args sees the slots by borrowing them, and they remain valid for the whole call because
        // the caller holds the arguments and this function holds the defaults.
        return f->impl(Args(bound, f->names, f->nparams, f->globals, f->builtins, f->defined_in)).release();
    });
}

// ---- type slots ----------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    for (Py_ssize_t i = 0; i < f->nparams; ++i) Py_VISIT(f->defaults[i]);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->defined_in);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    for (Py_ssize_t i = 0; i < f->nparams; ++i) Py_CLEAR(f->defaults[i]);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->defined_in);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    for (Py_ssize_t i = 0; i < f->nparams; ++i) Py_CLEAR(f->names[i]);
    // Resetting the count leaves no parameter slot that a later clear could read.
    f->nparams = 0;
    PyObject_GC_Del(self);
}

// As for a Python function: looked up on an instance it becomes a bound method; looked up on the
// class (obj null or None) it is itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// A string from __reduce__ makes pickle store a global reference, resolved on load by looking up
// __qualname__ in __module__.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickled by reference: pickle looks the qualified name up in __module__.
    return Py_NewRef(as_function(self)->qualname);
}

// Built from scratch on each access, from the current annotations dict and defaults, so changes to
// __annotations__ show in the next signature.
PyObject* get_signature(PyObject* self, void*) {
    return guard<PyObject*>(nullptr, [&] {
        FunctionObject* f = as_function(self);
        Ref inspect = import("inspect");
        Ref parameter = getattr(inspect, "Parameter"_id);
        Ref kind = getattr(parameter, "POSITIONAL_OR_KEYWORD"_id);
        Ref empty = getattr(parameter, "empty"_id);
        Ref params = steal_checked(PyList_New(0));
        // Annotations are held while inspect runs: __annotations__ is writable,
        // and inspect.Parameter may be anything by now.
        for (Py_ssize_t i = 0; i < f->nparams; ++i) {
            PyObject* found = nullptr;
            // PyDict_GetItemRef gives a new reference, or null without an error when the name has
            // no annotation.
            check(PyDict_GetItemRef(f->annotations, f->names[i], &found));
            Ref annotation = Ref::steal(found);
            Ref p = call_kw(parameter, {f->names[i], kind},
                            {{"default"_id, f->defaults[i] ? f->defaults[i] : empty.get()},
                             {"annotation"_id, annotation ? annotation.get() : empty.get()}});
            append(params, p);
        }
        PyObject* found = nullptr;
        check(PyDict_GetItemRef(f->annotations, "return"_id, &found));
        Ref returns = Ref::steal(found);
        Ref signature = getattr(inspect, "Signature"_id);
        return call_kw(signature, {params}, {{"return_annotation"_id, returns ? returns.get() : empty.get()}})
            .release();
    });
}

// Example: nparams 3 and nrequired 1 give a 2-tuple of the last two defaults; a function with no
// defaults gives None, as Python does.
PyObject* get_defaults(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (f->nrequired == f->nparams) Py_RETURN_NONE;
    PyObject* result = PyTuple_New(f->nparams - f->nrequired);
    if (result == nullptr) return nullptr;
    for (Py_ssize_t i = f->nrequired; i < f->nparams; ++i) {
        PyTuple_SET_ITEM(result, i - f->nrequired, Py_NewRef(f->defaults[i]));
    }
    return result;
}

PyObject* get_annotations(PyObject* self, void*) { return Py_NewRef(as_function(self)->annotations); }

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
        // Deleting leaves an empty dict behind, as for a Python function.
        PyObject* empty = PyDict_New();
        if (empty == nullptr) return -1;
        Py_XSETREF(as_function(self)->annotations, empty);
        return 0;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
// set_text refuses deletion and non-strings, so name and qualname are always str objects that the
// %U formats in error messages can print.
int set_name(PyObject* self, PyObject* value, void*) { return set_text(&as_function(self)->name, value, "__name__"); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->qualname, value, "__qualname__");
}

// __module__ and __doc__ take any object; deleting them leaves None.
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(as_function(self)->module); }
int set_module(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->module, Py_NewRef(value ? value : Py_None));
    return 0;
}
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(as_function(self)->doc); }
int set_doc(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr},
};

PyMemberDef function_members[] = {
    {"__globals__", Py_T_OBJECT_EX, offsetof(FunctionObject, globals), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr},
};

// HAVE_VECTORCALL routes tp_call through the vectorcall field; METHOD_DESCRIPTOR lets the
// interpreter call it with the instance as first argument without making a bound method. Without
// Py_TPFLAGS_BASETYPE it cannot be subclassed, so the exact type test in is_function suffices.
PyTypeObject function_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "function",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(FunctionObject, weakrefs),
    .tp_methods = function_methods,
    .tp_members = function_members,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(FunctionObject, dict),
};

// The annotation a parameter shows in __annotations__ and the signature when its Param gives none;
// plain parameters get none.
const char* default_annotation(Kind kind) {
    switch (kind) {
        case Kind::boolean: return "bool";
        case Kind::str: return "str";
        case Kind::list: return "list";
        case Kind::dict: return "dict";
        default: return nullptr;
    }
}

}  // namespace

// Called once for each parameter with a default when the function is made, so a factory runs then
// and its result is shared by every call, as with a Python default. Required gives a null Ref.
Ref Default::make() const {
    switch (tag_) {
        case Tag::required: return {};
        case Tag::none: return rt::none();
        case Tag::integer: return integer(integer_);
        case Tag::floating: return floating(floating_);
        case Tag::boolean: return boolean(integer_ != 0);
        case Tag::text: return str(text_);
        case Tag::factory: return factory_();
        case Tag::object: return Ref::borrow(object_);
    }
    return {};
}

// The fallback for a name that does not match by pointer; a comparison that raises (-1 with an
// error set) propagates instead of being read as unequal.
PyObject* Args::by_equal_name(PyObject* name) const {
    for (Py_ssize_t i = 0; i < count_; ++i) {
        int equal = PyUnicode_Compare(names_[i], name);
        if (equal == 0) return values_[i];
        if (equal == -1 && PyErr_Occurred()) throw_error();
    }
    // Asking for a parameter the function does not declare is a slip in the
    // module's own code: report it loudly rather than read a wrong slot.
    PyErr_Format(PyExc_SystemError, "no parameter named %R", name);
    throw_error();
}

// Binding guarantees the exact type only for parameters declared with a kind, which is why a
// mismatch here means a wrong declaration rather than a bad argument.
PyObject* Args::of_type(PyObject* name, PyTypeObject* type) const {
    PyObject* value = (*this)[name];
    if (Py_TYPE(value) != type) {
        // Binding checks the type of a parameter declared with the kind, so
        // this is a parameter declared without it: a slip in the module.
        PyErr_Format(PyExc_SystemError, "parameter %R is read as %s but not declared with that kind", name,
                     type->tp_name);
        throw_error();
    }
    return value;
}

// Looks in the module's globals, then in the builtins found when the function was made; the
// NameError carries `name` as the interpreter's does, and failing to set it still raises the
// NameError.
Ref Args::global(PyObject* name) const {
    PyObject* value = nullptr;
    if (check(PyDict_GetItemRef(globals_, name, &value)) > 0) return Ref::steal(value);
    if (check(PyDict_GetItemRef(builtins_, name, &value)) > 0) return Ref::steal(value);
    PyErr_Format(PyExc_NameError, "name '%S' is not defined", name);
    Error error = Error::fetch();
    if (PyObject_SetAttr(error.exception(), "name"_id, name) < 0) PyErr_Clear();
    throw error;
}

// A __builtins__ of any other type is ignored and the builtins module's dict is used instead.
Ref builtins_of(PyObject* globals) {
    // As the interpreter does for a function: the namespace's __builtins__
    // (a module or a dict), else the interpreter's builtins module.
    PyObject* found = nullptr;
    if (check(PyDict_GetItemRef(globals, "__builtins__"_id, &found)) > 0) {
        Ref given = Ref::steal(found);
        if (PyModule_Check(given.get())) return Ref::borrow(check(PyModule_GetDict(given)));
        if (PyDict_Check(given.get())) return given;
    }
    Ref module = import("builtins");
    return Ref::borrow(check(PyModule_GetDict(module)));
}

// Builds the object field by field behind a Ref so that any failure releases what exists so far;
// it is tracked by the collector only once complete, and a coroutine function is then marked for
// inspect.
Ref make_function(const FunctionDef& def, PyObject* module, PyObject* qualname_prefix) {
    // Readying a ready type only tests its flag.
    check(PyType_Ready(&function_type));
    auto nparams = static_cast<Py_ssize_t>(def.params.size());
    if (nparams > max_params) raise(PyExc_SystemError, "too many parameters for a native function");

    auto* f = PyObject_GC_New(FunctionObject, &function_type);
    if (f == nullptr) throw_error();
    // Every field is valid (null or owned) before anything can fail, so the
    // half-built object is safely released by its Ref.
    f->vectorcall = function_vectorcall;
    f->impl = def.impl;
    f->async_impl = def.async_impl;
    // nparams grows only as each name is stored, so clearing and dealloc touch only slots that
    // were set up.
    f->nparams = 0;
    f->nrequired = 0;
    f->has_kinds = false;
    f->name = f->qualname = f->module = f->doc = f->annotations = f->globals = f->builtins = f->defined_in = f->dict =
        f->weakrefs = nullptr;
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(f));

    f->name = str(def.name).release();
    // Example: prefix "Range" and name "has" give "Range.has"; without a prefix the qualified name
    // is the plain name.
    f->qualname = qualname_prefix ? steal_checked(PyUnicode_FromFormat("%U.%s", qualname_prefix, def.name)).release()
                                  : Py_NewRef(f->name);
    f->module = check(PyModule_GetNameObject(module));
    f->doc = def.doc ? str(def.doc).release() : Py_NewRef(Py_None);
    // PyModule_GetDict returns a borrowed dict, hence the new reference.
    f->globals = Py_NewRef(check(PyModule_GetDict(module)));
    f->builtins = builtins_of(f->globals).release();
    f->defined_in = Py_NewRef(module);
    f->annotations = steal_checked(PyDict_New()).release();

    bool seen_default = false;
    for (const Param& p : def.params) {
        Py_ssize_t i = f->nparams;
        f->names[i] = check(PyUnicode_InternFromString(p.name));
        f->defaults[i] = nullptr;
        f->kinds[i] = p.kind;
        // Counted before the default is made: if making it fails, dealloc still releases the name
        // while defaults[i] is still null.
        f->nparams = i + 1;
        if (p.value.given()) {
            f->defaults[i] = p.value.make().release();
            if (f->defaults[i] == nullptr) throw_error();
            seen_default = true;
        } else if (seen_default) {
            raise(PyExc_SystemError, "parameter without a default follows parameter with a default");
        } else {
            f->nrequired = i + 1;
        }
        if (p.kind != Kind::plain) f->has_kinds = true;
        const char* annotation = p.annotation ? p.annotation : default_annotation(p.kind);
        if (annotation) set_item(f->annotations, f->names[i], str(annotation));
    }
    if (def.returns) set_item(f->annotations, "return"_id, str(def.returns));
    // Tracked only now, when every field the traverse function visits is valid.
    PyObject_GC_Track(f);
    if (def.async_impl != nullptr) {
        ready_coroutine_type();
        // inspect.iscoroutinefunction (and so asyncio's) looks for this mark.
        Ref inspect = import("inspect");
        // The mark is set on the object itself, so inspect.iscoroutinefunction reports true even
        // though the type is not a Python function.
        call(getattr(inspect, "markcoroutinefunction"_id), owner);
    }
    return owner;
}

int set_text(PyObject** slot, PyObject* value, const char* attribute) noexcept {
    // Deletion (a null value) is refused along with non-strings.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

// An exact type test, which is enough because the type cannot be subclassed.
bool is_function(PyObject* obj) noexcept { return Py_TYPE(obj) == &function_type; }

}  // namespace rt
