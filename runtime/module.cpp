/*
 * Fills a module's namespace during its exec step, the way a Python module body would. A
 * ClassBuilder collects a class namespace (module, qualname, methods, properties, attributes under
 * mangled names). build then calls type(name, (object,), namespace), binds the class in the
 * module's globals and, when the namespace's own __init__ is a runtime function, installs a
 * vectorcall shortcut that makes instances without going through type.__call__. Module binds
 * imports, values and functions in the module's dict and gives functions the Docs text when they
 * have none. exec_module makes the State and stores its pointer before the load runs.
 */
#include "module.hpp"

#include <string>
#include <string_view>

namespace rt {

// ---- classes ------------------------------------------------------------

ClassBuilder::ClassBuilder(Module& module, const char* name)
    : module_(module), name_text_(name), name_(str(name)), namespace_(steal_checked(PyDict_New())) {
    // type() takes __module__ and __qualname__ from the namespace, so the class reports this
    // module and pickles by that qualified name.
    set_item(namespace_, "__module__"_id, module.name());
    set_item(namespace_, "__qualname__"_id, name_);
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    set_item(namespace_, "__doc__"_id, str(text));
    return *this;
}

Ref ClassBuilder::function(const FunctionDef& def) {
    Ref fn = make_function(def, module_.object(), name_);
    std::string qualname(name_text_);
    // Docs are keyed by qualified name: class "Point" with def "move" is looked up as
    // "Point.move".
    module_.document(fn, qualname.append(".").append(def.name));
    return fn;
}

Ref ClassBuilder::storage_name(const char* name) const {
    std::string_view text(name);
    // Only names with two leading underscores and no trailing pair are mangled: "__x" is, while
    // "__init__" and "__" are not.
    bool private_name = text.size() > 2 && text.starts_with("__") && !text.ends_with("__");
    std::string_view owner(check_text(PyUnicode_AsUTF8(name_)));
    // Leading underscores of the class name are dropped, so class "_Point" stores "__x" as
    // "_Point__x"; a class name made only of underscores leaves owner empty and the name
    // unmangled.
    owner.remove_prefix(std::min(owner.find_first_not_of('_'), owner.size()));
    if (!private_name || owner.empty()) return steal_checked(PyUnicode_InternFromString(name));
    std::string mangled(1, '_');
    mangled.append(owner).append(text);
    return steal_checked(PyUnicode_InternFromString(mangled.c_str()));
}

ClassBuilder& ClassBuilder::method(const FunctionDef& def, PyObject* decorator) {
    Ref fn = function(def);
    // The decorator's result, not the bare function, is what lands in the namespace.
    if (decorator != nullptr) fn = call(decorator, fn);
    set_item(namespace_, storage_name(def.name), fn);
    return *this;
}

ClassBuilder& ClassBuilder::classmethod(const FunctionDef& def) {
    Ref wrapped = steal_checked(PyClassMethod_New(function(def)));
    set_item(namespace_, storage_name(def.name), wrapped);
    return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const FunctionDef& def) {
    Ref wrapped = steal_checked(PyStaticMethod_New(function(def)));
    set_item(namespace_, storage_name(def.name), wrapped);
    return *this;
}

ClassBuilder& ClassBuilder::property(const FunctionDef& getter, const FunctionDef* setter) {
    Ref fget = function(getter);
    Ref prop = call(reinterpret_cast<PyObject*>(&PyProperty_Type), fget);
    // property.setter returns a new property with both accessors, as the decorator form does; it
    // is stored under the getter's name, whatever the setter's name is.
    if (setter != nullptr) prop = call_method(prop, "setter"_id, function(*setter));
    set_item(namespace_, storage_name(getter.name), prop);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, PyObject* value) {
    set_item(namespace_, storage_name(name), value);
    return *this;
}

namespace {

// Calls the class through type.__call__, as if no shortcut were installed.
PyObject* construct_generic(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard<PyObject*>(nullptr, [&] {
        Ref positional = steal_checked(PyTuple_New(nargs));
        for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
        Ref keywords;
        if (kwnames != nullptr) {
            keywords = steal_checked(PyDict_New());
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
                // In vectorcall form the keyword values follow the positional ones, so args[nargs
                // + k] pairs with kwnames[k].
                set_item(keywords, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]);
            }
        }
        // tp_call is called directly because calling the class would take its tp_vectorcall, which
        // is construct, and come straight back here.
        return steal_checked(PyType_Type.tp_call(cls, positional, keywords)).release();
    });
}

// Constructs an instance of a class whose __new__ is object's and whose
// __init__ is a runtime function, without the argument tuple and the slot
// lookups of type.__call__. Anything else (a replaced __init__ or __new__, an
// abstract class) takes the generic path, so behaviour is unchanged.
PyObject* construct(PyObject* cls, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Held from the lookup on: the class may lose its __init__ while the
    // instance is made.
    Ref init = Ref::borrow(_PyType_Lookup(type, "__init__"_id));
    if (!init || !is_function(init) || type->tp_new != PyBaseObject_Type.tp_new ||
        PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT)) {
        return construct_generic(cls, args, nargs, kwnames);
    }
    // object.__new__ ignores the arguments when __init__ is overridden, so allocating directly
    // gives the same instance.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    constexpr Py_ssize_t small = 8;
    PyObject* stack[small + 1];
    // Self takes one slot, so at most 7 arguments go through the stack: 7 arguments give total + 1
    // = 8, which fits, while 8 take the generic path.
    if (total + 1 > small) {
        Py_DECREF(self);
        return construct_generic(cls, args, nargs, kwnames);
    }
    stack[0] = self;
    for (Py_ssize_t i = 0; i < total; ++i) stack[i + 1] = args[i];
    // Self is counted as one extra positional argument; kwnames stays valid because the keyword
    // values keep their order after the positional ones.
    PyObject* outcome = PyObject_Vectorcall(init, stack, static_cast<std::size_t>(nargs + 1), kwnames);
    if (outcome == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    // The same check type.__call__ applies to the result of __init__.
    if (outcome != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(outcome)->tp_name);
        Py_DECREF(outcome);
        Py_DECREF(self);
        return nullptr;
    }
    Py_DECREF(outcome);
    return self;
}

}  // namespace

Ref ClassBuilder::build() {
    // A doc() text in the namespace wins over the Docs table.
    if (const char* text = module_.doc_for(name_text_);
        text != nullptr && !check(PyDict_Contains(namespace_, "__doc__"_id))) {
        set_item(namespace_, "__doc__"_id, str(text));
    }
    Ref bases = tuple(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), name_, bases, namespace_);
    // Subclasses do not inherit tp_vectorcall, so they construct as usual.
    PyObject* init = PyDict_GetItemWithError(namespace_, "__init__"_id);
    if (init == nullptr && PyErr_Occurred()) throw_error();
    // Only an __init__ in the class's own namespace counts here; construct checks again on every
    // call, because __init__ may be replaced later.
    if (init != nullptr && is_function(init)) reinterpret_cast<PyTypeObject*>(cls.get())->tp_vectorcall = construct;
    set_item(module_.globals(), name_, cls);
    return cls;
}

// ---- modules ------------------------------------------------------------

Module::Module(PyObject* module, const Docs* docs)
    : module_(module),
      name_(check(PyModule_GetNameObject(module))),
      globals_(check(PyModule_GetDict(module))),
      docs_(docs) {
    // PyModule_GetNameObject returned a new reference; the module keeps the
    // name alive for as long as this builder lives.
    Py_DECREF(name_);
}

void Module::import(const char* module, const char* alias) {
    Ref imported = rt::import(module);
    if (alias == nullptr) {
        // `import a.b` binds the top-level package `a`.
        std::string_view dotted(module);
        // "a.b.c" binds "a"; without a dot find gives npos and the whole name is kept. The first
        // import has already loaded the submodule.
        std::string top(dotted.substr(0, dotted.find('.')));
        set(top.c_str(), rt::import(top.c_str()));
    } else {
        set(alias, imported);
    }
}

void Module::import_from(const char* module, const char* name, const char* alias) {
    set(alias ? alias : name, rt::import_from(module, name));
}

void Module::set(const char* name, PyObject* value) { check(PyDict_SetItemString(globals_, name, value)); }

Ref Module::get(PyObject* name) const {
    // An Args with no parameters lends its lookup: the namespace, then its builtins, else
    // NameError.
    return Args(nullptr, nullptr, 0, globals_, builtins_of(globals_), module_).global(name);
}

void Module::document(PyObject* fn, std::string_view qualname) const {
    const char* text = doc_for(qualname);
    // Only a None __doc__ is filled, so a doc given in the FunctionDef is kept.
    if (text == nullptr || getattr(fn, "__doc__"_id).get() != Py_None) return;
    check(PyObject_SetAttr(fn, "__doc__"_id, str(text)));
}

void Module::function(const FunctionDef& def, PyObject* decorator) {
    Ref fn = make_function(def, module_, nullptr);
    document(fn, def.name);
    // Before the decorator, which copies the docstring to its wrapper as
    // functools.wraps does.
    if (decorator != nullptr) fn = call(decorator, fn);
    set(def.name, fn);
}

namespace detail {

void fail_state_gone(PyObject* module) {
    // Reached from Args::state when the pointer was nulled by the module's clear.
    PyErr_Format(PyExc_RuntimeError, "the state of module %R is gone: the module has been cleared", module);
    throw_error();
}

int exec_module(PyObject* module, void (*load)(Module&, void*), void* (*make_state)(), const Docs* docs) noexcept {
    return guard(-1, [&] {
        // The state exists before anything of the load runs, so the
        // module's traverse and clear never meet a half-made one.
        void* state = make_state();
        *static_cast<void**>(PyModule_GetState(module)) = state;
        Module builder(module, docs);
        load(builder, state);
        return 0;
    });
}

}  // namespace detail

}  // namespace rt
