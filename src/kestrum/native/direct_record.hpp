#pragma once
// A new record of a mapped model class written directly, as its constructor cls(**fields) writes it, while
// that is all the constructor would do.
#include <pybind11/pybind11.h>

namespace kestrum::native {

namespace py = pybind11;

// Remembers the pieces of a record's construction as they are now (SQLModel's __init__, FieldInfo's
// get_default, SQLAlchemy's init hook, attribute and listener classes): a module calls it when it loads.
// Nothing is remembered where they cannot be read; direct_record then makes no record.
void remember_loaded_construction();

// True once remember_loaded_construction found the pieces.
bool construction_remembered();

// A new record of the mapped model class `cls` with the keyword values `fields`, as cls(**fields) makes
// it (see direct_record.cpp for when it applies), or an empty object (the caller then calls the class).
// `switches` is the caller's module dict: its `_kept_record_fields` lets the fields found for the last
// class be taken again without checking each one anew.
py::object direct_record(const py::object& cls, const py::dict& fields, PyObject* switches);

}  // namespace kestrum::native
