#pragma once
// Entity lookup by eid, entity labels in result tables, and the small Python-semantics helpers
// that the cell-entity and ORM execution code share with them.
#include "tamberl.hpp"
#include "kestrum/native/interned_text.hpp"

#include <string>
#include <string_view>

namespace kestrum::tamberl::entities {

// Key of DataFrame.attrs that tells which database a result table came from: True for the host
// database, False for an external DB connector. A table without the key counts as the host's.
inline constexpr const char* kHostDatabaseAttr = "dw_host_database";

// True when the pending Python error is an instance of Exception (the interpreter's ordinary
// error class); interrupts and exits are not.
inline bool is_ordinary_error(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Python truthiness; a failing __bool__ raises.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool isinstance_of(py::handle value, py::handle type) {
    int r = PyObject_IsInstance(value.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool is_list_or_tuple(py::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

// The ORM model base class of the host (SQLModel-compatible).
inline py::object sqlmodel_class() { return py::module_::import("corvane_framework.orm").attr(KS("SQLModel")); }

// A text stripped of surrounding white space and read as a plain integer when it is made of
// decimal digits only (the characters that the pattern \d matches); None otherwise.
py::object digits_text_to_int(py::handle text);

// An integer eid from a result cell: booleans are never eids, integers are, integral floats
// are, digit texts (with surrounding white space) are; everything else gives None.
py::object coerce_eid_value(py::handle value);

// Escapes &, <, >, " and ' as character references, as html.escape(text, quote=True) does.
std::string html_escape(std::string_view text);

}  // namespace kestrum::tamberl::entities
