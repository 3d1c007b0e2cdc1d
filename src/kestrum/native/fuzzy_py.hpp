#pragma once
// Python text to code points for the text cores (fuzzy.hpp): one copy out of the interpreter's own
// representation, no UTF-8 round trip. Call with the GIL held.
#include <Python.h>

#include <string>

namespace kestrum::native::fuzzy {

// The code points of a Python str (`obj` must be a str).
inline std::u32string u32_of(PyObject* obj) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(obj);
    std::u32string out(std::size_t(n), U'\0');
    int kind = PyUnicode_KIND(obj);
    const void* data = PyUnicode_DATA(obj);
    switch (kind) {
        case PyUnicode_1BYTE_KIND: {
            auto* p = static_cast<const Py_UCS1*>(data);
            for (Py_ssize_t i = 0; i < n; ++i) out[std::size_t(i)] = p[i];
            break;
        }
        case PyUnicode_2BYTE_KIND: {
            auto* p = static_cast<const Py_UCS2*>(data);
            for (Py_ssize_t i = 0; i < n; ++i) out[std::size_t(i)] = p[i];
            break;
        }
        default: {
            auto* p = static_cast<const Py_UCS4*>(data);
            for (Py_ssize_t i = 0; i < n; ++i) out[std::size_t(i)] = p[i];
            break;
        }
    }
    return out;
}

// A new Python str from code points (a new reference, or null with an exception set).
inline PyObject* py_of(std::u32string_view text) {
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), Py_ssize_t(text.size()));
}

}  // namespace kestrum::native::fuzzy
