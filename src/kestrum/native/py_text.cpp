/*
 * Converts between Python str and UTF-8 std::string, lone surrogates surviving the round trip
 * because both the fallback encoder and the decoder use surrogatepass.
 */
#include "kestrum/native/py_text.hpp"

namespace kestrum::native {

std::string utf8_of(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    // The strict encoder fails on a lone surrogate, and its error has to be cleared before the
    // next Python call. U+D800 then comes out as the three bytes ED A0 80.
    if (!data) {
        PyErr_Clear();
        py::object encoded = py::reinterpret_steal<py::object>(
            PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
        if (!encoded) throw py::error_already_set();
        return std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
    }
    // Copied by size: the buffer belongs to the str, and the text may contain NUL characters.
    return std::string(data, static_cast<size_t>(size));
}

std::string str_utf8_of(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return utf8_of(value);
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
    if (!text) throw py::error_already_set();
    return utf8_of(text);
}

py::str py_text(std::string_view text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

bool py_truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace kestrum::native
