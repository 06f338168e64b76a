#include "coroutine.hpp"

#include <cstddef>

namespace rt {

namespace {

// The life of a coroutine, as the interpreter's frame states have it.
enum class State : std::uint8_t { created, suspended, running, completed };

struct CoroutineObject {
    PyObject_HEAD
    Coroutine::Handle frame;  // null once completed (or never made)
    State state;
    Py_ssize_t nargs;
    PyObject* args[max_params];   // the bound arguments the body reads
    PyObject* names[max_params];  // their parameters' names
    PyObject* globals;
    PyObject* builtins;
    PyObject* module;  // the defining module
    PyObject* name;
    PyObject* qualname;
    PyObject* origin;    // where it was made, when origin tracking is on
    PyObject* handling;  // the exception its body handles, while suspended
    Kept* kept;          // what its frames keep across suspensions
    PyObject* weakrefs;
};

// What `__await__` returns: an iterator over the coroutine, as the
// interpreter's coroutine_wrapper is.
struct WrapperObject {
    PyObject_HEAD
    PyObject* coroutine;
};

extern PyTypeObject coroutine_type;
extern PyTypeObject wrapper_type;

CoroutineObject* as_coroutine(PyObject* self) { return reinterpret_cast<CoroutineObject*>(self); }

// ---- errors worded as Objects/genobject.c words them ---------------------------

[[gnu::cold]] PySendResult fail_running() {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return PYGEN_ERROR;
}

[[gnu::cold]] PySendResult fail_reused() {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
}

// PEP 479: a StopIteration escaping the body would end whoever iterates the
// coroutine silently; it becomes a RuntimeError caused by it.
[[gnu::cold]] void convert_stop_iteration() {
    PyObject* stop = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetCause(error, Py_NewRef(stop));
    PyException_SetContext(error, stop);
    PyErr_SetRaisedException(error);
}

// Sets StopIteration(value) for a coroutine that returned `value`, as the
// Python-level send and throw report a return.
PyObject* stop_with(PyObject* value) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (stop != nullptr) PyErr_SetRaisedException(stop);
    return nullptr;
}

PyObject* report(PySendResult outcome, PyObject* result) {
    if (outcome == PYGEN_NEXT) return result;
    if (outcome == PYGEN_RETURN) return stop_with(result);
    return nullptr;
}

// ---- driving the body ---------------------------------------------------------------

// Each step of a coroutine (its body, or the iterator it awaits) runs with
// the coroutine's own exception-state item on top of the thread's stack, as
// the interpreter runs its coroutines: what the body handles stays its own
// across suspensions, and sys.exception() falls through to the caller's
// otherwise.
class OwnExceptionState {
public:
    explicit OwnExceptionState(CoroutineObject* c) noexcept : c_(c), thread_(PyThreadState_Get()) {
        item_.exc_value = std::exchange(c->handling, nullptr);
        item_.previous_item = thread_->exc_info;
        thread_->exc_info = &item_;
    }
    OwnExceptionState(const OwnExceptionState&) = delete;
    OwnExceptionState& operator=(const OwnExceptionState&) = delete;
    ~OwnExceptionState() {
        thread_->exc_info = item_.previous_item;
        Py_XSETREF(c_->handling, item_.exc_value);
    }

private:
    CoroutineObject* c_;
    PyThreadState* thread_;
    _PyErr_StackItem item_;
};

void finish(CoroutineObject* c) {
    c->state = State::completed;
    if (c->frame) std::exchange(c->frame, {}).destroy();
    Py_CLEAR(c->handling);
}

// Runs the body until it suspends on an iterator (whose first yielded value
// goes out) or ends (its result or exception goes out).
PySendResult run_body(CoroutineObject* c, PyObject** result) {
    c->state = State::running;
    {
        OwnExceptionState own(c);
        c->frame.promise().current.resume();
    }
    CoroutinePromise& promise = c->frame.promise();
    if (!c->frame.done()) {
        c->state = State::suspended;
        *result = promise.yielded.release();
        return PYGEN_NEXT;
    }
    Ref value = std::move(promise.result);
    std::exception_ptr failure = promise.failure;
    finish(c);
    if (failure) {
        guard(0, [&] {
            std::rethrow_exception(failure);
            return 0;
        });
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) convert_stop_iteration();
        *result = nullptr;
        return PYGEN_ERROR;
    }
    *result = value ? value.release() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Resumes the body at its co_await with what the awaited iterator ended with:
// `value`, or the error indicator when `value` is null. A StopIteration
// raised there ends the await with its value, read from the exception
// itself as the interpreter's await loop reads it (a subclass's `value`
// property runs no code here). The caller has marked the coroutine running,
// so code that runs while the finished iterator is released (its __del__)
// cannot re-enter it.
PySendResult resume_body(CoroutineObject* c, PyObject* value, PyObject** result) {
    CoroutinePromise& promise = c->frame.promise();
    Ref finished = std::move(promise.awaiting);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* stop = PyErr_GetRaisedException();
        value = Py_NewRef(reinterpret_cast<PyStopIterationObject*>(stop)->value);
        Py_DECREF(stop);
    }
    if (value != nullptr) {
        promise.received = Ref::steal(value);
    } else {
        promise.received_error = Ref::steal(PyErr_GetRaisedException());
    }
    finished = nullptr;
    return run_body(c, result);
}

// Raises an error set by a throw() path inside the body. Building the thrown
// exception or looking up the iterator's throw() ran user code while the
// coroutine counted as suspended, and that code may have sent into it,
// finished it or closed it: as the interpreter does, the state is checked
// again here, and the error goes in wherever the body now stands.
PySendResult resume_with_error(CoroutineObject* c, PyObject** result) {
    switch (c->state) {
        case State::running: return fail_running();
        case State::completed: return fail_reused();
        case State::created:
            // Raised before the first line: the body never runs.
            finish(c);
            return PYGEN_ERROR;
        case State::suspended: break;
    }
    c->state = State::running;
    return resume_body(c, nullptr, result);
}

PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** result) {
    CoroutineObject* c = as_coroutine(self);
    *result = nullptr;
    switch (c->state) {
        case State::running: return fail_running();
        case State::completed: return fail_reused();
        case State::created:
            if (value != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            return run_body(c, result);
        case State::suspended: break;
    }
    // Delegate to the awaited iterator, as `await` does; the coroutine counts
    // as running meanwhile, so re-entering it fails.
    c->state = State::running;
    PyObject* out = nullptr;
    PySendResult step;
    {
        OwnExceptionState own(c);
        step = PyIter_Send(c->frame.promise().awaiting, value, &out);
    }
    if (step == PYGEN_NEXT) {
        c->state = State::suspended;
        *result = out;
        return PYGEN_NEXT;
    }
    return resume_body(c, step == PYGEN_RETURN ? out : nullptr, result);
}

// Closes the awaited iterator before GeneratorExit goes into the body.
bool close_iterator(PyObject* iterator) {
    PyObject* close = nullptr;
    if (PyObject_GetOptionalAttr(iterator, "close"_id, &close) < 0) PyErr_WriteUnraisable(iterator);
    if (close == nullptr) return true;
    PyObject* done = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    Py_XDECREF(done);
    return done != nullptr;
}

// The arguments of throw(): the exception (or its class), an optional value
// and an optional traceback, passed on as given.
struct Thrown {
    PyObject* type;
    PyObject* value;      // may be null
    PyObject* traceback;  // may be null
};

// Raises what `thrown` describes, as a `raise` in the body would; false
// (with a TypeError set) when it describes nothing that can be raised.
// Instantiating an exception class runs its __init__: user code.
bool raise_thrown(const Thrown& thrown) {
    PyObject* traceback = thrown.traceback == Py_None ? nullptr : thrown.traceback;
    if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    if (PyExceptionClass_Check(thrown.type)) {
        PyErr_SetObject(thrown.type, thrown.value ? thrown.value : Py_None);  // instantiates as `raise` does
    } else if (PyExceptionInstance_Check(thrown.type)) {
        if (thrown.value != nullptr && thrown.value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        PyErr_SetRaisedException(Py_NewRef(thrown.type));
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(thrown.type)->tp_name);
        return false;
    }
    if (traceback != nullptr) {
        PyObject* exc = PyErr_GetRaisedException();
        PyException_SetTraceback(exc, traceback);
        PyErr_SetRaisedException(exc);
    }
    return true;
}

// Raises `thrown` inside the body where it stands, as the interpreter's
// throw() does when no awaited iterator takes the exception.
PySendResult throw_here(CoroutineObject* c, const Thrown& thrown, PyObject** result) {
    if (!raise_thrown(thrown)) return PYGEN_ERROR;
    return resume_with_error(c, result);
}

// Throws into the coroutine as the interpreter's throw() does: into the
// awaited iterator first (its own throw() gets the arguments as given), into
// the body where the iterator does not take it. A coroutine that is not
// suspended has no iterator: the exception is made (a class instantiated, as
// the interpreter does) and then refused, or raised before the first line.
PySendResult throw_into(CoroutineObject* c, const Thrown& thrown, PyObject** result) {
    *result = nullptr;
    if (c->state != State::suspended) return throw_here(c, thrown, result);
    // The iterator is held while user code runs on the way (a __getattr__, an
    // exception's __init__), which may re-enter the coroutine and replace or
    // release the iterator it awaits; it is let go before the body resumes,
    // so that the body is what releases it, as in the interpreter.
    Ref iterator = c->frame.promise().awaiting;
    if (PyErr_GivenExceptionMatches(thrown.type, PyExc_GeneratorExit)) {
        c->state = State::running;
        bool closed;
        {
            OwnExceptionState own(c);
            closed = close_iterator(iterator);
        }
        c->state = State::suspended;
        iterator = nullptr;
        // A failure to close goes into the body in place of GeneratorExit.
        if (!closed) return resume_with_error(c, result);
        return throw_here(c, thrown, result);
    }
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(iterator, "throw"_id, &found) < 0) return PYGEN_ERROR;
    Ref method = Ref::steal(found);
    // The lookup ran user code: delegate only if the coroutine still awaits
    // this iterator, else the exception goes wherever the body now stands.
    if (!method || c->state != State::suspended || c->frame.promise().awaiting.get() != iterator.get()) {
        method = nullptr;
        iterator = nullptr;
        return throw_here(c, thrown, result);
    }
    c->state = State::running;
    PyObject* out;
    {
        OwnExceptionState own(c);
        // The interpreter throws into its own generators and coroutines
        // without calling their throw(), so the deprecated three-argument
        // form warns only once: hand those a single exception instead.
        // Building it counts as part of the running step.
        if ((thrown.value != nullptr || thrown.traceback != nullptr) &&
            (PyGen_CheckExact(iterator) || PyCoro_CheckExact(iterator))) {
            out = nullptr;
            if (raise_thrown(thrown)) {
                Ref single = Ref::steal(PyErr_GetRaisedException());
                out = PyObject_CallOneArg(method, single);
            }
        } else {
            out = PyObject_CallFunctionObjArgs(method, thrown.type, thrown.value, thrown.traceback, nullptr);
        }
        method = nullptr;
        iterator = nullptr;
    }
    if (out != nullptr) {
        c->state = State::suspended;
        *result = out;
        return PYGEN_NEXT;
    }
    // The iterator ended: a return resumes the body with its value, anything
    // else is raised in the body.
    return resume_body(c, nullptr, result);
}

PyObject* close_coroutine(CoroutineObject* c) {
    switch (c->state) {
        case State::created: finish(c); Py_RETURN_NONE;
        case State::completed: Py_RETURN_NONE;
        case State::running: fail_running(); return nullptr;
        case State::suspended: break;
    }
    PyObject* result = nullptr;
    PySendResult outcome = throw_into(c, Thrown{PyExc_GeneratorExit, nullptr, nullptr}, &result);
    if (outcome == PYGEN_NEXT) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (outcome == PYGEN_RETURN) return result;
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// ---- methods -------------------------------------------------------------------------

PyObject* coroutine_send(PyObject* self, PyObject* value) {
    PyObject* result = nullptr;
    PySendResult outcome = coroutine_am_send(self, value, &result);
    return report(outcome, result);
}

// throw(exc) or the deprecated throw(type[, value[, traceback]]).
PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(
            PyExc_TypeError,
            nargs < 1 ? "throw expected at least 1 argument, got %zd" : "throw expected at most 3 arguments, got %zd",
            nargs);
        return nullptr;
    }
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0) {
        return nullptr;
    }
    Thrown thrown{args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr};
    PyObject* result = nullptr;
    PySendResult outcome = throw_into(as_coroutine(self), thrown, &result);
    return report(outcome, result);
}

PyObject* coroutine_close(PyObject* self, PyObject*) { return close_coroutine(as_coroutine(self)); }

PyObject* coroutine_await(PyObject* self) {
    auto* wrapper = PyObject_GC_New(WrapperObject, &wrapper_type);
    if (wrapper == nullptr) return nullptr;
    wrapper->coroutine = Py_NewRef(self);
    PyObject_GC_Track(wrapper);
    return reinterpret_cast<PyObject*>(wrapper);
}

// ---- attributes ------------------------------------------------------------------------

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_coroutine(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coroutine(self)->qualname); }

int set_name(PyObject* self, PyObject* value, void*) { return set_text(&as_coroutine(self)->name, value, "__name__"); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&as_coroutine(self)->qualname, value, "__qualname__");
}
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coroutine(self)->state == State::running); }
PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_coroutine(self)->state == State::suspended);
}
PyObject* get_await(PyObject* self, void*) {
    CoroutineObject* c = as_coroutine(self);
    if (c->state != State::suspended) Py_RETURN_NONE;
    return Py_NewRef(c->frame.promise().awaiting.get());
}
PyObject* get_origin(PyObject* self, void*) {
    CoroutineObject* c = as_coroutine(self);
    return Py_NewRef(c->origin ? c->origin : Py_None);
}
// A native body has no Python frame or code object.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {nullptr},
};

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL, nullptr},
    {"close", coroutine_close, METH_NOARGS, nullptr},
    {nullptr},
};

// ---- lifetime --------------------------------------------------------------------------

// As the interpreter reports a coroutine that was created and dropped:
// through warnings._warn_unawaited_coroutine, else a plain RuntimeWarning.
void warn_never_awaited(CoroutineObject* c) {
    PyObject* self = reinterpret_cast<PyObject*>(c);
    bool warned = false;
    PyObject* warnings = PyImport_ImportModule("warnings");
    if (warnings != nullptr) {
        PyObject* warn = nullptr;
        if (PyObject_GetOptionalAttr(warnings, "_warn_unawaited_coroutine"_id, &warn) > 0) {
            PyObject* done = PyObject_CallOneArg(warn, self);
            warned = done != nullptr || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
            Py_XDECREF(done);
            Py_DECREF(warn);
        }
        Py_DECREF(warnings);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", c->qualname) < 0) {
        PyErr_WriteUnraisable(self);
    }
}

void coroutine_finalize(PyObject* self) {
    CoroutineObject* c = as_coroutine(self);
    if (!c->frame) return;
    PyObject* saved = PyErr_GetRaisedException();
    if (c->state == State::created) {
        warn_never_awaited(c);
    } else if (c->state == State::suspended) {
        PyObject* done = close_coroutine(c);
        if (done == nullptr) PyErr_WriteUnraisable(self);
        Py_XDECREF(done);
    }
    PyErr_SetRaisedException(saved);
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroutineObject* c = as_coroutine(self);
    for (Py_ssize_t i = 0; i < c->nargs; ++i) Py_VISIT(c->args[i]);
    Py_VISIT(c->globals);
    Py_VISIT(c->builtins);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    Py_VISIT(c->module);
    Py_VISIT(c->origin);
    Py_VISIT(c->handling);
    if (int failed = Kept::traverse(c->kept, visit, arg)) return failed;
    if (c->frame) {
        CoroutinePromise& promise = c->frame.promise();
        Py_VISIT(promise.awaiting.get());
        Py_VISIT(promise.yielded.get());
        Py_VISIT(promise.received.get());
        Py_VISIT(promise.received_error.get());
        Py_VISIT(promise.result.get());
    }
    return 0;
}

void coroutine_dealloc(PyObject* self) {
    CoroutineObject* c = as_coroutine(self);
    // Only a frame that is still there has something to finalise.
    if (c->frame && PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    if (c->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    // The frame goes first: its locals may refer to the arguments.
    if (c->frame) std::exchange(c->frame, {}).destroy();
    for (Py_ssize_t i = 0; i < c->nargs; ++i) {
        Py_CLEAR(c->args[i]);
        Py_CLEAR(c->names[i]);
    }
    Py_CLEAR(c->globals);
    Py_CLEAR(c->builtins);
    Py_CLEAR(c->module);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    Py_CLEAR(c->origin);
    Py_CLEAR(c->handling);
    PyObject_GC_Del(self);
}

PyObject* coroutine_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coroutine(self)->qualname, self);
}

PyAsyncMethods coroutine_async = {
    .am_await = coroutine_await,
    .am_send = coroutine_am_send,
};

PyTypeObject coroutine_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "coroutine",
    .tp_basicsize = sizeof(CoroutineObject),
    .tp_dealloc = coroutine_dealloc,
    .tp_as_async = &coroutine_async,
    .tp_repr = coroutine_repr,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = coroutine_traverse,
    .tp_weaklistoffset = offsetof(CoroutineObject, weakrefs),
    .tp_methods = coroutine_methods,
    .tp_getset = coroutine_getset,
    .tp_finalize = coroutine_finalize,
};

// ---- the __await__ iterator ------------------------------------------------------------

PyObject* wrapper_coroutine(PyObject* self) { return reinterpret_cast<WrapperObject*>(self)->coroutine; }

PySendResult wrapper_am_send(PyObject* self, PyObject* value, PyObject** result) {
    return coroutine_am_send(wrapper_coroutine(self), value, result);
}

PyObject* wrapper_next(PyObject* self) {
    PyObject* result = nullptr;
    PySendResult outcome = coroutine_am_send(wrapper_coroutine(self), Py_None, &result);
    if (outcome == PYGEN_RETURN && result == Py_None) {
        Py_DECREF(result);
        return nullptr;  // plain exhaustion
    }
    return report(outcome, result);
}

PyObject* wrapper_send(PyObject* self, PyObject* value) { return coroutine_send(wrapper_coroutine(self), value); }
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coroutine_throw(wrapper_coroutine(self), args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject*) { return close_coroutine(as_coroutine(wrapper_coroutine(self))); }

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(wrapper_coroutine(self));
    return 0;
}

void wrapper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coroutine);
    PyObject_GC_Del(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr},
};

PyAsyncMethods wrapper_async = {
    .am_send = wrapper_am_send,
};

PyTypeObject wrapper_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "coroutine_wrapper",
    .tp_basicsize = sizeof(WrapperObject),
    .tp_dealloc = wrapper_dealloc,
    .tp_as_async = &wrapper_async,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = wrapper_traverse,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = wrapper_next,
    .tp_methods = wrapper_methods,
};

[[noreturn, gnu::cold]] void fail_awaited_already() { raise(PyExc_RuntimeError, "coroutine is being awaited already"); }

bool is_generator_coroutine(PyObject* obj) {
    // A generator made by @types.coroutine may be awaited as it is.
    if (!PyGen_CheckExact(obj)) return false;
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(obj));
    bool iterable = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return iterable;
}

// With sys.set_coroutine_origin_tracking_depth(n), the n innermost frames
// of the caller as (filename, line, function name), innermost first; else
// null. The setting is read from the thread state, where the interpreter
// keeps it (cpython/pystate.h, checked on CPython 3.13).
Ref origin_of_call() {
    int depth = PyThreadState_Get()->coroutine_origin_tracking_depth;
    if (depth <= 0) return {};
    Ref frames = steal_checked(PyList_New(0));
    Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    for (int i = 0; frame && i < depth; ++i) {
        auto* current = reinterpret_cast<PyFrameObject*>(frame.get());
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(current)));
        Ref line = integer(PyFrame_GetLineNumber(current));
        append(frames, tuple(getattr(code, "co_filename"_id), line, getattr(code, "co_name"_id)));
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(current)));
    }
    return steal_checked(PyList_AsTuple(frames));
}

}  // namespace

// ---- awaiting from a body ------------------------------------------------------------------

[[noreturn, gnu::cold]] void fail_not_awaitable(PyObject* obj, const char* async_with_method) {
    if (async_with_method != nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "'async with' received an object from %s that does not implement __await__: %.100s",
                     async_with_method, Py_TYPE(obj)->tp_name);
    } else {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(obj)->tp_name);
    }
    throw_error();
}

Ref awaitable_iterator(PyObject* obj, const char* async_with_method) {
    if (PyCoro_CheckExact(obj)) {
        // One that is suspended in an await is being awaited by someone else.
        if (getattr(obj, "cr_await"_id).get() != Py_None) fail_awaited_already();
        return Ref::borrow(obj);
    }
    if (Py_TYPE(obj) == &coroutine_type) {
        if (as_coroutine(obj)->state == State::suspended) fail_awaited_already();
        return Ref::borrow(obj);
    }
    if (is_generator_coroutine(obj)) return Ref::borrow(obj);
    unaryfunc await_slot = Py_TYPE(obj)->tp_as_async ? Py_TYPE(obj)->tp_as_async->am_await : nullptr;
    if (await_slot == nullptr) fail_not_awaitable(obj, async_with_method);
    Ref iterator = steal_checked(await_slot(obj));
    if (PyCoro_CheckExact(iterator.get()) || is_generator_coroutine(iterator.get())) {
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    }
    if (!PyIter_Check(iterator.get())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator.get())->tp_name);
        throw_error();
    }
    return iterator;
}

bool Await::await_ready() {
    // The awaitable itself is not kept: a reference held in the C++ frame
    // is one the collector cannot see.
    iterator_ = awaitable_iterator(std::exchange(awaitable_, nullptr), async_with_method_);
    PyObject* out = nullptr;
    PySendResult step = PyIter_Send(iterator_, Py_None, &out);
    if (step == PYGEN_ERROR) throw_error();
    value_ = Ref::steal(out);
    return step == PYGEN_RETURN;
}

void Await::await_suspend(Coroutine::Handle frame) noexcept {
    promise_ = frame.promise().root;
    promise_->current = frame;
    promise_->awaiting = std::move(iterator_);
    promise_->yielded = std::move(value_);
}

Ref Await::await_resume() {
    if (promise_ == nullptr) return std::move(value_);
    if (promise_->received_error) {
        PyErr_SetRaisedException(promise_->received_error.release());
        throw_error();
    }
    return std::move(promise_->received);
}

Ref make_coroutine(AsyncImpl body, PyObject* const* args, PyObject* const* names, Py_ssize_t nargs, PyObject* globals,
                   PyObject* builtins, PyObject* module, PyObject* name, PyObject* qualname) {
    auto* c = PyObject_GC_New(CoroutineObject, &coroutine_type);
    if (c == nullptr) throw_error();
    // Completed and empty until the frame exists, so a failure below
    // releases the object without warning about an unawaited coroutine.
    c->frame = {};
    c->state = State::completed;
    c->nargs = nargs;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        c->args[i] = Py_NewRef(args[i]);
        c->names[i] = Py_NewRef(names[i]);
    }
    c->globals = Py_NewRef(globals);
    c->builtins = Py_NewRef(builtins);
    c->module = Py_NewRef(module);
    c->name = Py_NewRef(name);
    c->qualname = Py_NewRef(qualname);
    c->origin = nullptr;
    c->handling = nullptr;
    c->kept = nullptr;
    c->weakrefs = nullptr;
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(c));
    c->origin = origin_of_call().release();
    c->frame = body(Args(c->args, c->names, c->nargs, c->globals, c->builtins, c->module, &c->kept)).release();
    c->frame.promise().kept = &c->kept;
    c->state = State::created;
    PyObject_GC_Track(c);
    return owner;
}

void ready_coroutine_type() {
    check(PyType_Ready(&coroutine_type));
    check(PyType_Ready(&wrapper_type));
    Ref abc = import("collections.abc");
    call_method(getattr(abc, "Coroutine"_id), "register"_id, reinterpret_cast<PyObject*>(&coroutine_type));
}

}  // namespace rt
