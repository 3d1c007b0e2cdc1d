#pragma once
// Small Python-semantics helpers shared by the model lookup, the ORM query builder and the model
// helpers of tamberl.
#include "tamberl.hpp"

#include <string>

namespace kestrum::tamberl::orm_support {

// Python truth of a value (errors of __bool__ propagate).
inline bool truthy(const py::handle& value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// True when `value` is text equal to `word`.
inline bool is_text(const py::handle& value, const char* word) {
    return py::isinstance<py::str>(value) && py::cast<std::string>(value) == word;
}

// getattr(obj, name, None) with Python's rules: only AttributeError counts as "no such
// attribute"; a name that is not text fails with TypeError.
inline py::object getattr_or_none(const py::handle& obj, const py::handle& name) {
    PyObject* result = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (result != nullptr) return py::reinterpret_steal<py::object>(result);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return py::none();
    }
    throw py::error_already_set();
}

// hasattr(obj, name) with Python's rules.
inline bool has_attribute(const py::handle& obj, const py::handle& name) {
    PyObject* result = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (result != nullptr) {
        Py_DECREF(result);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

// len(obj)
inline py::ssize_t length(const py::handle& obj) {
    py::ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// obj[i], with Python's indexing (IndexError, TypeError propagate).
inline py::object at(const py::handle& obj, py::ssize_t i) {
    return py::reinterpret_borrow<py::object>(obj)[py::int_(i)];
}

// int(value): a plain integer, also for integer subclasses (booleans, IntEnum members), which
// py::int_ would hand back as they are.
inline py::int_ python_int(const py::handle& value) {
    PyObject* result = PyNumber_Long(value.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(result);
}

// str(value) as UTF-8.
inline std::string text_of(const py::handle& value) { return py::cast<std::string>(py::str(value)); }

[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

}  // namespace kestrum::tamberl::orm_support
