#include "kestrum/native/py_bridge.hpp"

namespace kestrum::native {

py::object import_attr(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

py::object import_name(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    if (!py::hasattr(mod, name)) {
        raise_python(PyExc_ImportError,
                     std::string("cannot import name '") + name + "' from '" + module + "'");
    }
    return mod.attr(name);
}

void raise_python(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

std::string module_name(const py::module_& m) {
    return py::cast<std::string>(m.attr("__name__"));
}

}  // namespace kestrum::native
