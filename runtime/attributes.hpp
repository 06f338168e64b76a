// Instance attributes read and written in the instance dict directly.
//
// When an object's class keeps the default attribute protocol (object's
// __getattribute__ and __setattr__) and defines none of a set of names as a
// class attribute, getattr and setattr of those names are plain operations
// on the instance dict. Doing them on the dict skips the class lookups that
// the generic protocol repeats on every access. The verdict for a class is
// remembered until the class changes (its version tag changes then).
#pragma once

#include "ops.hpp"

#include <initializer_list>
#include <vector>

namespace rt {

class InstanceAttributes {
public:
    // `names` are interned strs, kept alive by the caller.
    InstanceAttributes(std::initializer_list<PyObject*> names) : names_(names) {}

    // The dict holding `obj`'s attributes when they may be used directly,
    // else null (then use getattr/setattr).
    Ref dict_of(PyObject* obj);

    // True when instances of `type` keep these attributes in their dict and
    // nothing else answers for them (getattr then runs no user code).
    bool plain(PyTypeObject* type);

private:
    bool plain_class(PyTypeObject* type) const;

    std::vector<PyObject*> names_;
    PyTypeObject* known_type_ = nullptr;
    unsigned int known_version_ = 0;
};

// The value stored under `name` in `dict`, or null when absent.
inline PyObject* stored(PyObject* dict, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr && PyErr_Occurred()) throw_error();
    return value;
}

}  // namespace rt
