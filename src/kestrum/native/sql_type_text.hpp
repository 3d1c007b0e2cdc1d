#pragma once
// A column type's text as str() writes it, without the dialect str() makes for each call.
#include <pybind11/pybind11.h>

namespace kestrum::native {

namespace py = pybind11;

// str(value): for a SQLAlchemy column type whose class keeps TypeEngine's own text (its __str__,
// compile and default dialect), the type compiled with one string-compiling dialect kept for the
// process, which is what str() compiles it with after making a new such dialect each time. Any other
// value (a text, None, a type that writes its own text) is str() of it.
py::str sql_type_text(py::handle value);

}  // namespace kestrum::native
