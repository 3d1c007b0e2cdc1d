#pragma once
// The entity adapter of the suggested sentences (a host model or a connector's entity type behind one
// interface) and the display labels of host models, host fields and connector schema names.
#include <pybind11/pybind11.h>

namespace kestrum::tarrow {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_agentic_logic.tarrow";

// The label functions and the connector model definitions.
void bind_labels(py::module_& m);

// _FieldRef, _IdentifiedEntity, _HostModelEntity, _ConnectorEntity and _as_identified_entity.
void bind_entities(py::module_& m);

// The module's own dict (set once when it loads), and a name of it, read at each call (tests and
// callers may replace it there).
void remember_module(py::module_& m);
py::object own(const char* name);

// Whether a cell holds nothing: None, NaN or the empty text.
bool empty_cell(const py::handle& value);

// Whether a table is None or has no rows.
bool no_rows(const py::handle& table);

// Whether the table has a column of that name.
bool has_column(const py::handle& table, const char* name);

// The values of a column as a list (a missing column raises KeyError).
py::list column_values(const py::handle& table, const char* name);

// Row i of a table as a mapping keyed by column name.
py::object row_at(const py::handle& table, Py_ssize_t i);

}  // namespace kestrum::tarrow
