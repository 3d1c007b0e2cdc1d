#include "tamberl.hpp"

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::tamberl {

// The module as importing it gives it: its sys.modules entry when there is one (an import of it would
// only look that up and return it), else the import itself.
py::module_ self_module() {
    PyObject* found = PyImport_GetModule(native::interned(kModuleName).ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::module_::import(kModuleName);
    }
    if (found == Py_None || !PyModule_Check(found) || native::module_initializing(found)) {
        Py_DECREF(found);
        return py::module_::import(kModuleName);
    }
    return py::reinterpret_steal<py::module_>(found);
}

py::object state(const char* name) { return self_module().attr(::kestrum::native::interned(name)); }

bool switch_on(const py::handle& key) {
    return native::switch_on(PyModule_GetDict(self_module().ptr()), key.ptr(), false);
}

void log_values(const py::tuple& values) {
    try {
        py::object dw_log = state("dw_log");
        dw_log(*values);
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

}  // namespace kestrum::tamberl
