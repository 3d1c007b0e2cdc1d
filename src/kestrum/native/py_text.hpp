#pragma once
// Conversions between Python text and UTF-8 std::string, written once for every deliverable.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace kestrum::native {

namespace py = pybind11;

// The UTF-8 bytes of a str. Lone surrogates have no UTF-8 form: they are written as the
// interpreter's "surrogatepass" encoding does.
std::string utf8_of(py::handle text);

// The UTF-8 bytes of str(value) (a str as it is).
std::string str_utf8_of(py::handle value);

// A str from UTF-8 bytes (surrogatepass, the inverse of utf8_of).
py::str py_text(std::string_view text);

// Python truth of a value; a failing __bool__ raises its own error.
bool py_truthy(py::handle value);

}  // namespace kestrum::native
