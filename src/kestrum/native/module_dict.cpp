/*
 * Gives native functions the look-up behaviour of Python globals: a neighbour is read from the
 * module's dict at each use, so a replaced one takes effect at once. ModuleDict must be given its
 * dict through remember before bound or is_own is called. The free functions are shortcuts for
 * common Python reads that let real errors through.
 */
#include "kestrum/native/module_dict.hpp"

#include <cstdio>

#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::native {

// The reference taken here is not given back by the class, so the raw pointer stays valid.
void ModuleDict::remember(py::handle dict) {
    Py_INCREF(dict.ptr());
    dict_ = dict.ptr();
}

py::object ModuleDict::bound(const char* name) const {
    PyObject* value = PyDict_GetItemWithError(dict_, interned(name).ptr());
    // A null result means either a missing key or a failed look-up; only a set exception tells
    // them apart.
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

void ModuleDict::note_own(const char* name, py::handle object) {
    // Holding a reference keeps the object's address from being reused, which is what lets is_own
    // compare bare pointers.
    Py_INCREF(object.ptr());
    own_[name] = object.ptr();
}

bool ModuleDict::is_own(const char* name) const {
    auto it = own_.find(name);
    if (it == own_.end()) return false;
    return PyDict_GetItemWithError(dict_, interned(name).ptr()) == it->second;
}

py::object optional_attr(const py::handle& object, py::handle name) {
    PyObject* value = nullptr;
    // The result is 1 when found, 0 when absent and -1 for an error other than AttributeError,
    // which is raised.
    int r = _PyObject_LookupAttr(object.ptr(), name.ptr(), &value);
    if (r < 0) throw py::error_already_set();
    if (r == 0) return py::none();
    return py::reinterpret_steal<py::object>(value);
}

py::object optional_attr(const py::handle& object, const char* name) { return optional_attr(object, interned(name)); }

py::object mapping_get(py::handle mapping, const char* key, py::handle fallback) {
    // Only an exact dict takes the short way; a subclass may define its own get, so it is called
    // instead.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), interned(key).ptr());
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::reinterpret_borrow<py::object>(fallback);
        }
        return py::reinterpret_borrow<py::object>(value);
    }
    return mapping.attr(KS("get"))(key, fallback);
}

bool is_mapping(py::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    static PyObject* mapping = py::object(py::module_::import("collections.abc").attr(KS("Mapping"))).release().ptr();
    int r = PyObject_IsInstance(value.ptr(), mapping);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string two_decimals(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

}  // namespace kestrum::native
