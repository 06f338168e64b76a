// Modules and classes.
//
// A module is initialised by one function that runs the module's load
// sequence top to bottom, like the body of a Python module: imports bound
// under their names (a failed import fails the module's import), constants,
// functions and classes. Classes are ordinary Python classes, made by calling
// `type(name, (object,), namespace)` with rt function objects in the
// namespace, so they subclass, introspect and pickle as Python's do.
#pragma once

#include "function.hpp"

namespace rt {

class Module;

class ClassBuilder {
public:
    ClassBuilder(Module& module, const char* name);

    ClassBuilder& doc(const char* text);
    // A method; `decorator`, when given, is applied to the function first
    // (as `@decorator` above a `def`).
    ClassBuilder& method(const FunctionDef& def, PyObject* decorator = nullptr);
    ClassBuilder& classmethod(const FunctionDef& def);
    ClassBuilder& staticmethod(const FunctionDef& def);
    // A property from a getter and, optionally, a setter.
    ClassBuilder& property(const FunctionDef& getter, const FunctionDef* setter = nullptr);
    ClassBuilder& attr(const char* name, PyObject* value);
    // Makes the class and binds it in the module under its name.
    Ref build();

private:
    Ref function(const FunctionDef& def);
    // A `__name` member is stored as `_Class__name`, as the compiler mangles it.
    Ref storage_name(const char* name) const;

    Module& module_;
    Ref name_;
    Ref namespace_;
};

class Module {
public:
    explicit Module(PyObject* module);

    PyObject* object() const noexcept { return module_; }
    PyObject* name() const noexcept { return name_; }
    PyObject* globals() const noexcept { return globals_; }

    // import module [as alias]
    void import(const char* module, const char* alias = nullptr);
    // from module import name [as alias]
    void import_from(const char* module, const char* name, const char* alias = nullptr);
    void set(const char* name, PyObject* value);
    // A name the load sequence bound so far (NameError when unbound).
    Ref get(PyObject* name) const;
    // A module-level function; `decorator`, when given, is applied to it
    // first (as `@decorator` above a `def`), and the result is bound.
    void function(const FunctionDef& def, PyObject* decorator = nullptr);
    ClassBuilder cls(const char* name) { return ClassBuilder(*this, name); }

private:
    PyObject* module_;
    PyObject* name_;
    PyObject* globals_;
};

// The body of PyInit_<name>: creates the module from `def` and runs `load`
// on it; returns the module, or null with the error set.
PyObject* init_module(PyModuleDef* def, void (*load)(Module&)) noexcept;

}  // namespace rt

// Defines the module's initialisation entry PyInit_<name>, the only symbol a
// module exports: the module `dotted_name` with documentation `doc`, whose
// body is `load`.
#define RT_MODULE(name, dotted_name, doc, load)    \
    PyMODINIT_FUNC PyInit_##name() {               \
        static PyModuleDef module_def = {          \
            .m_base = PyModuleDef_HEAD_INIT,       \
            .m_name = dotted_name,                 \
            .m_doc = doc,                          \
            .m_size = -1,                          \
        };                                         \
        return rt::init_module(&module_def, load); \
    }
