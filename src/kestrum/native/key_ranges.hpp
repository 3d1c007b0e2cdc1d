#pragma once
// Integer values against the columns that hold them. A request's record id is a Python int of any
// size; a database column holds a fixed range that differs by dialect (SQLite keeps every INTEGER in
// 64 bits, PostgreSQL and MariaDB give INTEGER 32 bits, SMALLINT 16 and BIGINT 64). A value outside its
// column's range names no stored record: lookups answer "none" without sending it to the driver, which
// would fail on it (SQLite's OverflowError, PostgreSQL's "integer out of range").
#include <pybind11/pybind11.h>

namespace kestrum::native {

namespace py = pybind11;

// Whether `value` lies in the range of the column `column` (a SQLAlchemy Column) on `dialect` (as
// resolve_sql_dialect takes it: None is the host's). True for a column that is not an integer one
// and for a value that is not an int (a bool is not one).
bool fits_integer_column(py::handle column, py::handle value, py::handle dialect);

// The same for a column of the SQLAlchemy type `type` (an instance).
bool fits_integer_type(py::handle type, py::handle value, py::handle dialect);

// Whether `value` can be the key of a record of `model` (a mapped class with one primary-key column)
// on `dialect`. True when the model's key is not a single column.
bool fits_record_key(py::handle model, py::handle value, py::handle dialect);

// The dialect a session's statements on `model` run on: its bind's, else the host's.
py::object session_dialect(py::handle session, py::handle model);

}  // namespace kestrum::native
