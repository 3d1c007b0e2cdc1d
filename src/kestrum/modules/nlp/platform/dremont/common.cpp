// Module state, logging, translation and escaping shared by dremont's feature files.
#include "dremont.hpp"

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

void html_escape_append(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    html_escape_append(out, text);
    return out;
}

std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        // Lone surrogates have no UTF-8 form: write them as the interpreter's replacement.
        PyErr_Clear();
        py::object encoded = py::reinterpret_steal<py::object>(
            PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
        if (!encoded) throw py::error_already_set();
        return std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
    }
    return std::string(data, static_cast<size_t>(size));
}

std::string str_utf8(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return utf8(value);
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
    if (!text) throw py::error_already_set();
    return utf8(text);
}

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace kestrum::dremont

namespace kestrum::dremont {
py::str to_py(std::string_view text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}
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
