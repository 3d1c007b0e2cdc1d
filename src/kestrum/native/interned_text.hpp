#pragma once
// Python texts for names spelled in the code, made once per call site.
#include <pybind11/pybind11.h>

// An interned Python text made once per call site, for a name spelled in the code: attributes and keys
// looked up by it are found through the types' attribute caches, without a text made and hashed at each
// lookup.
#define KS(text)                                                            \
    ([]() -> ::pybind11::handle {                                           \
        static PyObject* const interned = PyUnicode_InternFromString(text); \
        return interned;                                                    \
    }())

namespace kestrum::native {

bool module_initializing(PyObject* module);  // py_bridge.hpp

// As loaded_module, with the sys.modules key given as the interned text of `name` (KS(name)): the
// module's sys.modules entry once it has finished loading, or the import itself when there is none (or
// None) or while it loads.
inline pybind11::module_ loaded_module_by_key(pybind11::handle key, const char* name) {
    PyObject* modules = PyImport_GetModuleDict();
    if (modules != nullptr && PyDict_CheckExact(modules)) {
        PyObject* found = PyDict_GetItemWithError(modules, key.ptr());
        if (found != nullptr && found != Py_None && !module_initializing(found))
            return pybind11::reinterpret_borrow<pybind11::module_>(found);
        if (found == nullptr && PyErr_Occurred()) throw pybind11::error_already_set();
    }
    return pybind11::module_::import(name);
}

}  // namespace kestrum::native
