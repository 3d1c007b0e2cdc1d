// Module state, logging, translation and escaping shared by dremont's feature files.
#include "dremont.hpp"

#include "kestrum/native/html_text.hpp"
#include "kestrum/native/py_text.hpp"

namespace kestrum::dremont {

namespace {
PyObject* g_module = nullptr;  // a strong reference, kept for the life of the process
}

void set_self_module(const py::module_& m) {
    Py_XDECREF(g_module);
    g_module = m.ptr();
    Py_INCREF(g_module);
}

py::module_ self_module() {
    if (g_module) return py::reinterpret_borrow<py::module_>(g_module);
    return py::module_::import(kModuleName);
}

py::object state(const char* name) {
    py::dict d = self_module().attr("__dict__");
    PyObject* value = PyDict_GetItemString(d.ptr(), name);
    if (!value) {
        std::string message = std::string("module '") + kModuleName + "' has no attribute '" + name + "'";
        PyErr_SetString(PyExc_AttributeError, message.c_str());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object translate(const char* text) { return state("_")(py::str(text)); }

std::string translate_utf8(const char* text) { return str_utf8(translate(text)); }

void log_values(const py::tuple& values) { state("dw_log")(*values); }

void html_escape_append(std::string& out, std::string_view text) { native::html_escape_into(out, text); }

std::string html_escape(std::string_view text) { return native::html_escaped(text); }

std::string utf8(py::handle text) { return native::utf8_of(text); }

std::string str_utf8(py::handle value) { return native::str_utf8_of(value); }

bool truthy(py::handle value) { return native::py_truthy(value); }

}  // namespace kestrum::dremont

namespace kestrum::dremont {
py::str to_py(std::string_view text) { return native::py_text(text); }
}  // namespace kestrum::dremont

namespace kestrum::dremont {
py::object attr_or(py::handle obj, const char* name, py::handle fallback) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}
}  // namespace kestrum::dremont
