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
// (None and subclasses are refused with the argument type error). Defaults
// are created once, when the function is defined, and shared by every call.
//
// The object behaves like a Python function for introspection: __name__,
// __qualname__, __module__, __doc__, __annotations__ (texts), __dict__,
// __signature__ for inspect.signature, method binding through __get__, and
// pickling by qualified name. A coroutine function is the same object with
// a coroutine body (coroutine.hpp) instead of a plain implementation: a call
// binds the arguments and returns the coroutine object; the function carries
// inspect's coroutine marker.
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

    bool given() const noexcept { return tag_ != Tag::required; }
    Ref make() const;

private:
    enum class Tag : std::uint8_t { required, none, integer, floating, boolean, text, factory };
    Tag tag_ = Tag::required;
    long integer_ = 0;
    double floating_ = 0;
    const char* text_ = nullptr;
    Ref (*factory_)() = nullptr;
};

struct Param {
    const char* name;
    Default value = {};
    Kind kind = Kind::plain;
    // Annotation text for introspection; for the checked kinds it defaults
    // to the type's name.
    const char* annotation = nullptr;
};

// What an implementation receives: the bound arguments, one per parameter in
// declaration order (borrowed), and the namespace of the defining module.
class Args {
public:
    // `values[i]` is bound to the parameter `names[i]` (interned strs).
    Args(PyObject* const* values, PyObject* const* names, Py_ssize_t count, PyObject* globals,
         PyObject* builtins) noexcept
        : values_(values), names_(names), count_(count), globals_(globals), builtins_(builtins) {}

    // The argument bound to the parameter `name` ("x"_id). Parameter names are
    // interned, so the usual case is a pointer match.
    PyObject* operator[](PyObject* name) const {
        for (Py_ssize_t i = 0; i < count_; ++i) {
            if (names_[i] == name) return values_[i];
        }
        return by_equal_name(name);
    }

    // A module-level name, looked up at call time as Python code does:
    // the module's namespace, then the module's builtins, else NameError.
    Ref global(PyObject* name) const;

private:
    PyObject* by_equal_name(PyObject* name) const;

    PyObject* const* values_;
    PyObject* const* names_;
    Py_ssize_t count_;
    PyObject* globals_;
    PyObject* builtins_;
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

// Builds the function object for `def`. `qualname_prefix` is the class name
// for methods (null for module functions); `module` is the module's
// dotted name and `globals` its namespace.
Ref make_function(const FunctionDef& def, PyObject* module, PyObject* qualname_prefix, PyObject* globals);

// The setter of a text attribute such as __name__ or __qualname__: stores
// `value` in `slot` when it is a str, else fails (-1) with the
// interpreter's TypeError.
int set_text(PyObject** slot, PyObject* value, const char* attribute) noexcept;

// True when `obj` is a function object of this module's runtime: each
// module links its own copy, so another module's functions are not.
bool is_function(PyObject* obj) noexcept;

}  // namespace rt
