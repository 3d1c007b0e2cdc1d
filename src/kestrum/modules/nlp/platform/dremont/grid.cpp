// Grid placement of a 0-based sequence number when at most `max_columns` cells fit in a row.
#include "dremont.hpp"

namespace kestrum::dremont {

namespace {

py::object number(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// (element_sequence // columns + 1, element_sequence % columns + 1), with Python's floor division
// and a remainder that takes the divisor's sign. A false or negative max_columns counts as 2 (a negative
// count would place cards in rows and columns below 1, which are never rendered).
py::tuple position_within_table(py::object element_sequence, py::object max_columns) {
    py::object columns = truthy(max_columns) ? max_columns : py::int_(2);
    if (PyNumber_Check(columns.ptr())) {
        py::object zero = py::int_(0);
        int negative = PyObject_RichCompareBool(columns.ptr(), zero.ptr(), Py_LT);
        if (negative < 0) throw py::error_already_set();
        if (negative) columns = py::int_(2);
    }
    py::object one = py::int_(1);
    py::object row = number(PyNumber_Add(number(PyNumber_FloorDivide(element_sequence.ptr(), columns.ptr())).ptr(),
                                         one.ptr()));
    py::object column = number(
        PyNumber_Add(number(PyNumber_Remainder(element_sequence.ptr(), columns.ptr())).ptr(), one.ptr()));
    return py::make_tuple(row, column);
}

}  // namespace

void bind_grid(py::module_& m) {
    m.def("dw_position_within_table_with_max_columns", &position_within_table, py::arg("element_sequence"),
          py::arg("max_columns"), "The (row, column) grid cell, both from 1, of a 0-based sequence number.");
}

}  // namespace kestrum::dremont
