// Function objects and argument binding.
//
// Every operation of a module is an rt function object: a callable that binds
// its arguments exactly as a Python `def` with the same parameters would
// (positional-or-keyword parameters with defaults), with the interpreter's own
// TypeError texts, then calls a C++ implementation with one borrowed
// reference per parameter.
//
// Parameter kinds extend that: a `boolean` parameter is reduced to True or
// False while binding (an object whose truth cannot be decided fails the
// call), and a `str`, `list` or `dict` parameter must be exactly that type
// (None and subclasses are refused with the argument type error). The
// implementation reads such a parameter through the accessor of its kind
// (`a.list("items"_id)`), a view typed by it whose unchecked operations are
// safe wherever the view is. Defaults are created once, when the function is
// defined, and shared by every call.
//
// The object behaves like a Python function for introspection: __name__,
// __qualname__, __module__, __doc__, __annotations__ (texts), __dict__,
// __signature__ for inspect.signature, method binding through __get__, and
// pickling by qualified name. A coroutine function is the same object with
// a coroutine body (coroutine.hpp) instead of a plain implementation: a call
// binds the arguments and returns the coroutine object; the function carries
// inspect's coroutine marker.
//
// A function keeps a reference to the module that defined it (methods too),
// which is how an implementation reaches that module's state:
// `a.state<State>()` (module.hpp).
#pragma once

#include "ops.hpp"

#include <cstdint>
#include <vector>

namespace rt {

enum class Kind : std::uint8_t { plain, boolean, str, list, dict };

// How a parameter's default value is made, once, at definition time.
class Default {
public:
    Default() noexcept = default;  // no default: the parameter is required
    Default(int value) noexcept : tag_(Tag::integer), integer_(value) {}
    Default(double value) noexcept : tag_(Tag::floating), floating_(value) {}
    Default(bool value) noexcept : tag_(Tag::boolean), integer_(value) {}
    Default(const char* value) noexcept : tag_(Tag::text), text_(value) {}
    // A factory for anything else (a new empty list, say).
    Default(Ref (*factory)()) noexcept : tag_(Tag::factory), factory_(factory) {}
    static Default none() noexcept {
        Default d;
        d.tag_ = Tag::none;
        return d;
    }
    // An object that already exists (borrowed until the function is made),
    // such as a constant the module's state holds and its code uses too.
    static Default object(PyObject* value) noexcept {
        Default d;
        d.tag_ = Tag::object;
        d.object_ = value;
        return d;
    }

    bool given() const noexcept { return tag_ != Tag::required; }
    Ref make() const;

private:
    enum class Tag : std::uint8_t { required, none, integer, floating, boolean, text, factory, object };
    Tag tag_ = Tag::required;
    long integer_ = 0;
    double floating_ = 0;
    const char* text_ = nullptr;
    Ref (*factory_)() = nullptr;
    PyObject* object_ = nullptr;
};

struct Param {
    const char* name;
    Default value = {};
    Kind kind = Kind::plain;
    // Annotation text for introspection; for the checked kinds it defaults
    // to the type's name.
    const char* annotation = nullptr;
};

// Borrowed views of the arguments of `str`, `list` and `dict` parameters,
// handed out only by the Args accessor of that kind, which checks the exact
// type (binding did, so this is one comparison that never fails for a
// declared parameter; for one declared without the kind it fails with
// SystemError instead of reading a wrong object). The view converts to the
// plain object for the generic operations.
class List {
public:
    PyObject* get() const noexcept { return list_; }
    operator PyObject*() const noexcept { return list_; }
    Py_ssize_t size() const noexcept { return PyList_GET_SIZE(list_); }
    // The item at `index` (borrowed), 0 <= index < size(). The list may
    // change under code that runs meanwhile: read size() again after it.
    PyObject* operator[](Py_ssize_t index) const noexcept { return PyList_GET_ITEM(list_, index); }

private:
    friend class Args;
    explicit List(PyObject* list) noexcept : list_(list) {}
    PyObject* list_;
};

class Dict {
public:
    PyObject* get() const noexcept { return dict_; }
    operator PyObject*() const noexcept { return dict_; }
    Py_ssize_t size() const noexcept { return PyDict_GET_SIZE(dict_); }
    // PyDict_Next over the dict: the key and value are borrowed, valid until
    // code runs that may change the dict.
    bool next(Py_ssize_t& position, PyObject*& key, PyObject*& value) const noexcept {
        return PyDict_Next(dict_, &position, &key, &value) != 0;
    }

private:
    friend class Args;
    explicit Dict(PyObject* dict) noexcept : dict_(dict) {}
    PyObject* dict_;
};

class Str {
public:
    PyObject* get() const noexcept { return str_; }
    operator PyObject*() const noexcept { return str_; }

private:
    friend class Args;
    explicit Str(PyObject* str) noexcept : str_(str) {}
    PyObject* str_;
};

class Kept;

// What an implementation receives: the bound arguments, one per parameter in
// declaration order (borrowed), the namespace of the defining module and the
// module itself.
class Args {
public:
    // `values[i]` is bound to the parameter `names[i]` (interned strs).
    // `kept` is where a coroutine body lists what it keeps across its
    // suspensions (coroutine.hpp); null for a plain function.
    Args(PyObject* const* values, PyObject* const* names, Py_ssize_t count, PyObject* globals, PyObject* builtins,
         PyObject* module, Kept** kept = nullptr) noexcept
        : values_(values),
          names_(names),
          count_(count),
          globals_(globals),
          builtins_(builtins),
          module_(module),
          kept_(kept) {}

    // The argument bound to the parameter `name` ("x"_id). Parameter names are
    // interned, so the usual case is a pointer match.
    PyObject* operator[](PyObject* name) const {
        for (Py_ssize_t i = 0; i < count_; ++i) {
            if (names_[i] == name) return values_[i];
        }
        return by_equal_name(name);
    }

    // The argument of a parameter declared with the kind of the same name.
    Str str(PyObject* name) const { return Str(of_type(name, &PyUnicode_Type)); }
    List list(PyObject* name) const { return List(of_type(name, &PyList_Type)); }
    Dict dict(PyObject* name) const { return Dict(of_type(name, &PyDict_Type)); }

    // A module-level name, looked up at call time as Python code does:
    // the module's namespace, then the module's builtins, else NameError.
    Ref global(PyObject* name) const;

    // The defining module's state (module.hpp).
    template <class State>
    State& state() const;

    PyObject* module() const noexcept { return module_; }
    Kept** kept() const noexcept { return kept_; }

private:
    PyObject* by_equal_name(PyObject* name) const;
    PyObject* of_type(PyObject* name, PyTypeObject* type) const;

    PyObject* const* values_;
    PyObject* const* names_;
    Py_ssize_t count_;
    PyObject* globals_;
    PyObject* builtins_;
    PyObject* module_;
    Kept** kept_;
};

// The builtins that code running in namespace `globals` sees.
Ref builtins_of(PyObject* globals);

using Impl = Ref (*)(const Args&);

class Coroutine;
// A coroutine body: its arguments stay alive as long as the coroutine.
using AsyncImpl = Coroutine (*)(Args);

// The most parameters a function may declare.
inline constexpr Py_ssize_t max_params = 12;

struct FunctionDef {
    const char* name;
    std::vector<Param> params;
    Impl impl = nullptr;
    const char* doc = nullptr;
    const char* returns = nullptr;   // return annotation text
    AsyncImpl async_impl = nullptr;  // set instead of `impl` for `async def`
};

// Builds the function object for `def`, defined by the module object
// `module` (whose name becomes its __module__ and whose namespace its
// globals). `qualname_prefix` is the class name for methods (null for module
// functions).
Ref make_function(const FunctionDef& def, PyObject* module, PyObject* qualname_prefix);

// The setter of a text attribute such as __name__ or __qualname__: stores
// `value` in `slot` when it is a str, else fails (-1) with the
// interpreter's TypeError.
int set_text(PyObject** slot, PyObject* value, const char* attribute) noexcept;

// True when `obj` is a function object of this module's runtime: each
// module links its own copy, so another module's functions are not.
bool is_function(PyObject* obj) noexcept;

}  // namespace rt
