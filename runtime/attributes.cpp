#include "attributes.hpp"

namespace rt {

bool InstanceAttributes::plain_class(PyTypeObject* type) const {
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr) return false;
    for (PyObject* name : names_) {
        if (_PyType_Lookup(type, name) != nullptr) return false;
    }
    return true;
}

bool InstanceAttributes::plain(PyTypeObject* type) {
    // Version tags are never reused and drop to 0 when a class changes, so a
    // matching non-zero tag means the class is still the one judged plain.
    if (type == known_type_ && type->tp_version_tag == known_version_ && known_version_ != 0) return true;
    if (!plain_class(type)) return false;
    known_type_ = type;
    known_version_ = type->tp_version_tag;  // set by the lookups above
    return true;
}

Ref InstanceAttributes::dict_of(PyObject* obj) {
    if (!plain(Py_TYPE(obj))) return {};
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (slot == nullptr || *slot == nullptr || !PyDict_CheckExact(*slot)) return {};
    return Ref::borrow(*slot);
}

}  // namespace rt
