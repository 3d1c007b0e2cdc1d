#pragma once
// Python's getattr(obj, name, default): only an AttributeError gives the default; any other error of
// the attribute's getter (a property, an ORM load) reaches the caller.
#include <pybind11/pybind11.h>

namespace kestrum::native {

// `name` a Python text: an interned one is found through the types' attribute caches.
inline pybind11::object getattr_or(const pybind11::handle& obj, const pybind11::handle& name,
                                   const pybind11::handle& fallback) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pybind11::error_already_set();
        PyErr_Clear();
        return pybind11::reinterpret_borrow<pybind11::object>(fallback);
    }
    return pybind11::reinterpret_steal<pybind11::object>(value);
}

inline pybind11::object getattr_or(const pybind11::handle& obj, const char* name, const pybind11::handle& fallback) {
    return getattr_or(obj, pybind11::str(name), fallback);
}

}  // namespace kestrum::native
