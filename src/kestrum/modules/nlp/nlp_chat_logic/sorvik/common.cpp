// Helpers shared by sorvik's feature files.
#include "kestrum/native/attr_default.hpp"

#include "kestrum/native/host_log.hpp"
#include "kestrum/native/html_text.hpp"
#include "kestrum/native/py_text.hpp"
#include "sorvik.hpp"

namespace kestrum::sorvik {

namespace {
PyObject* g_namespace = nullptr;  // the module's dict, kept for the life of the process
}

void set_namespace(const py::module_& m) {
    PyObject* d = PyModule_GetDict(m.ptr());
    Py_XINCREF(d);
    g_namespace = d;
}

py::dict namespace_dict() {
    if (g_namespace) return py::reinterpret_borrow<py::dict>(g_namespace);
    return py::module_::import(kModuleName).attr("__dict__");
}

py::object bound(const char* name) {
    py::dict ns = namespace_dict();
    PyObject* value = PyDict_GetItemString(ns.ptr(), name);
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

bool host_drops(const py::object& dw_log, int relevance) { return native::host_log_drops(dw_log, relevance); }

py::object tr(const char* text) { return bound("_")(py::str(text)); }

std::string tr_utf8(const char* text) { return str_utf8(tr(text)); }

void html_escape_append(std::string& out, std::string_view text) { native::html_escape_into(out, text); }

std::string html_escape(std::string_view text) { return native::html_escaped(text); }

std::string utf8(py::handle text) { return native::utf8_of(text); }

std::string str_utf8(py::handle value) { return native::str_utf8_of(value); }

py::str to_py(std::string_view text) { return native::py_text(text); }

bool truthy(py::handle value) { return native::py_truthy(value); }

py::object attr_or(py::handle obj, const char* name, py::handle fallback) {
    return native::getattr_or(obj, name, fallback);
}

bool has_attr(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    Py_DECREF(value);
    return true;
}

py::module_ import_now(const char* module) {
    // An imported module is read from sys.modules; anything else goes through the import system,
    // which raises ModuleNotFoundError naming a missing one.
    PyObject* found = PyImport_GetModule(py::str(module).ptr());
    if (found && found != Py_None) return py::reinterpret_steal<py::module_>(found);
    Py_XDECREF(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(module);
}

py::object builtin(const char* name) {
    PyObject* value = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!value) throw py::key_error(name);
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace kestrum::sorvik
