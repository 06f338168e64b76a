// Modules and classes.
//
// A module is initialised by one function that runs the module's load
// sequence top to bottom, like the body of a Python module: imports bound
// under their names (a failed import fails the module's import), constants,
// functions and classes. Classes are ordinary Python classes, made by calling
// `type(name, (object,), namespace)` with rt function objects in the
// namespace, so they subclass, introspect and pickle as Python's do.
//
// Modules use multi-phase initialisation: PyInit_<name> hands the import
// system the module's definition, the import system makes and names the
// module, and the load runs as its execution step. Importing a module
// again after it left sys.modules makes a new module with a load of its own;
// importlib.reload leaves a loaded module as it is.
//
// What lives as long as a module. The rule, for every module:
// - What a module keeps from its load for its calls is either a name in its
//   namespace (what its Python would bind: imports, constants, classes,
//   functions, visible and rebindable as in Python) or a member of its
//   State: one struct per module, made when the load starts, owned by the
//   module object and destroyed when the module is cleared or freed.
//   Nothing else is kept: no static or global PyObject*, no function-level
//   static, no heap object outside the State. (What the whole process
//   shares is the interned names of "x"_id, which the interpreter never
//   frees, and the runtime's static types, readied by each load.)
// - A State holds its objects as Refs and lists every one of them in
//   `refs()`, beside the members; the module's traverse visits what it lists,
//   so a cycle through the state can be collected with the module. A Ref in
//   refs() may also be a container of Refs, or a struct with refs() itself.
// - The load receives the State (`void load(rt::Module&, State&)`; a module
//   without one takes `void load(rt::Module&)`). An operation reaches it
//   through its arguments, `a.state<State>()`: every function object (and
//   every coroutine) keeps the module that defined it, whichever class or
//   namespace it is found through later. After the module has been cleared
//   (it was garbage, or the interpreter is shutting down), that raises
//   RuntimeError instead of reading a state that is gone.
//
//   struct State {
//       Ref pattern;                   // re.compile(...), made once
//       std::vector<Message> messages;  // Message lists its own refs()
//       auto refs() { return std::tie(pattern, messages); }
//   };
//   void load(rt::Module& m, State& state) { ...; state.pattern = ...; }
//   RT_MODULE(name, "package.name", "doc", load)
//
// The runtime's types are static, so a module is declared unfit for
// sub-interpreters.
#pragma once

#include "docs.hpp"
#include "function.hpp"

#include <tuple>
#include <type_traits>

namespace rt {

class Module;

// The functions, methods and classes made here take their documentation
// from the module's Docs (docs.hpp), by qualified name, unless a FunctionDef
// or doc() gives one.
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
    const char* name_text_;
    Ref name_;
    Ref namespace_;
};

class Module {
public:
    // `docs`: the documentation the module's functions and classes take
    // (null: none).
    explicit Module(PyObject* module, const Docs* docs = nullptr);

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

    // Gives the function object `fn`, whose qualified name is `qualname`, the
    // docstring the module's Docs hold for it, if any and if it has none.
    void document(PyObject* fn, std::string_view qualname) const;
    const char* doc_for(std::string_view qualname) const noexcept { return docs_ ? docs_->find(qualname) : nullptr; }

private:
    PyObject* module_;
    PyObject* name_;
    PyObject* globals_;
    const Docs* docs_;
};

namespace detail {

// Calls visit(ref) for every Ref of `part`: a Ref, a container of parts, or
// a struct that lists its parts in refs().
template <class Part, class Visit>
void for_each_ref(Part& part, Visit& visit) {
    if constexpr (std::is_same_v<Part, Ref>) {
        visit(part);
    } else if constexpr (requires { part.refs(); }) {
        std::apply([&](auto&... member) { (for_each_ref(member, visit), ...); }, part.refs());
    } else {
        for (auto& element : part) for_each_ref(element, visit);
    }
}

// The state of a module without one.
struct NoState {
    auto refs() { return std::tuple<>(); }
};

template <class Load>
struct StateOf;
template <>
struct StateOf<void (*)(Module&)> {
    using type = NoState;
};
template <class State>
struct StateOf<void (*)(Module&, State&)> {
    using type = State;
};

// The module state's memory holds a pointer to the State, null until the
// load starts and again once the module is cleared.
template <class State>
struct StateSlots {
    static State*& of(PyObject* module) noexcept { return *static_cast<State**>(PyModule_GetState(module)); }

    static int traverse(PyObject* module, visitproc visit, void* arg) noexcept {
        State* state = of(module);
        if (state == nullptr) return 0;
        int failed = 0;
        auto each = [&](Ref& ref) {
            if (failed == 0 && ref) failed = visit(ref.get(), arg);
        };
        for_each_ref(*state, each);
        return failed;
    }
    // The pointer goes first: what the destructor releases may run code
    // that calls into the module.
    static int clear(PyObject* module) noexcept {
        delete std::exchange(of(module), nullptr);
        return 0;
    }
    static void free(void* module) noexcept { clear(static_cast<PyObject*>(module)); }
};

[[noreturn]] void fail_state_gone(PyObject* module);
int exec_module(PyObject* module, void (*load)(Module&, void*), void* (*make_state)(), const Docs* docs) noexcept;

// The definition behind RT_MODULE, one per load function.
template <auto Load>
struct ModuleDefinition {
    using State = typename StateOf<decltype(Load)>::type;
    using Slots = StateSlots<State>;

    static void* make_state() {
        if constexpr (std::is_same_v<State, NoState>) {
            return nullptr;
        } else {
            return new State();
        }
    }
    static void load(Module& module, void* state) {
        if constexpr (std::is_same_v<State, NoState>) {
            Load(module);
        } else {
            Load(module, *static_cast<State*>(state));
        }
    }
    // The module's documentation from its stub, set by init before the import
    // system runs exec.
    static inline const Docs* docs = nullptr;

    static int exec(PyObject* module) noexcept { return exec_module(module, load, make_state, docs); }

    static PyObject* init(const char* name, const Docs& stub_docs) noexcept {
        docs = &stub_docs;
        return init(name, stub_docs.module);
    }

    static PyObject* init(const char* name, const char* doc) noexcept {
        static PyModuleDef_Slot slots[] = {
            {Py_mod_exec, reinterpret_cast<void*>(&exec)},
            {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
            {0, nullptr},
        };
        static PyModuleDef definition = {
            .m_base = PyModuleDef_HEAD_INIT,
            .m_name = name,
            .m_doc = doc,
            .m_size = sizeof(State*),
            .m_slots = slots,
            .m_traverse = Slots::traverse,
            .m_clear = Slots::clear,
            .m_free = Slots::free,
        };
        return PyModuleDef_Init(&definition);
    }
};

}  // namespace detail

template <class State>
State& Args::state() const {
    // The definition's traverse is the one of this State type, so the
    // pointer is read as what it is.
    PyModuleDef* definition = PyModule_GetDef(module_);
    if (definition == nullptr || definition->m_traverse != detail::StateSlots<State>::traverse) {
        if (PyErr_Occurred()) throw_error();
        raise(PyExc_SystemError, "the function's module has no state of that type");
    }
    State* state = detail::StateSlots<State>::of(module_);
    if (state == nullptr) detail::fail_state_gone(module_);
    return *state;
}

}  // namespace rt

// Defines the module's initialisation entry PyInit_<name>, the only symbol a
// module exports: the module `dotted_name` with documentation `doc`, whose
// load is `load` (`void load(rt::Module&, State&)`, or `void
// load(rt::Module&)` for a module without state). `doc` is the Docs table
// generated from the module's stub (`<name>_docs::docs`, docs.hpp), which
// documents the module and what its load makes, or a plain text that
// documents the module alone.
#define RT_MODULE(name, dotted_name, doc, load) \
    PyMODINIT_FUNC PyInit_##name() { return rt::detail::ModuleDefinition<load>::init(dotted_name, doc); }
