// Helpers shared by sorvik's feature files.
#include "kestrum/native/attr_default.hpp"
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

py::object tr(const char* text) { return bound("_")(py::str(text)); }

std::string tr_utf8(const char* text) { return str_utf8(tr(text)); }

void html_escape_append(std::string& out, std::string_view text) {
    size_t i = 0, n = text.size();
    while (i < n) {
        size_t j = i;
        while (j < n && text[j] != '&' && text[j] != '<' && text[j] != '>' && text[j] != '"' && text[j] != '\'') ++j;
        out.append(text.data() + i, j - i);
        if (j == n) break;
        switch (text[j]) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += "&#x27;"; break;
        }
        i = j + 1;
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
        PyErr_Clear();
        py::object encoded =
            py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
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

py::str to_py(std::string_view text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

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
