#include "tool_list.hpp"

#include "kestrum/native/host_log.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::fennick {

namespace tools {

py::module_ self_module() { return native::loaded_module(kModuleName); }

py::object state(const char* name) { return self_module().attr(name); }

void log_line(int relevance, const std::string& text) {
    py::object log = state("dw_log");
    if (native::host_log_drops(log, relevance)) return;
    log(relevance, py::str(text));
}

py::object attr_or_none(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

std::u32string code_points(py::handle text) {
    PyObject* s = text.ptr();
    if (!PyUnicode_Check(s)) throw py::type_error("text expected");
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::u32string out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(PyUnicode_READ(kind, data, i)));
    return out;
}

py::str from_code_points(const std::u32string& text) {
    PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

}  // namespace tools

void bind_tool_list(py::module_& m) {
    tools::bind_params(m);
    tools::bind_crud_tools(m);
    tools::bind_tool_cache(m);
    tools::bind_base_url(m);
    tools::bind_tool_calls(m);
    tools::bind_tool_build(m);
}

}  // namespace kestrum::fennick
