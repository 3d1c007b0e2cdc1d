#pragma once
// The DB connector routes: the tables and model definitions of a connector's database, its
// schema-enrichment file (where it lives, the scaffold, the save, the AI-assisted proposal) and the
// connection test. The enrichment document's scaffold, shape check, merge and backed-up write are
// shared by the handlers (connector_overrides.cpp).
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace kestrum::pelmar::connectors {

namespace py = pybind11;

// ---- schema tables (pandas frames, or None)
bool has_rows(const py::handle& table);
// The values of a column, as Python objects; a missing column raises the frame's KeyError.
py::list column(const py::handle& table, const char* name);
// The values of a column, or `rows` None when the table has no such column.
py::list optional_column(const py::handle& table, const char* name, Py_ssize_t rows);
bool truthy(const py::handle& value);

// ---- the enrichment document
py::dict build_scaffold(const py::object& entity_types, const py::object& attributes, const py::object& relations);
// Raises ValueError naming the first violation of the document's shape.
void validate_shape(const py::handle& overrides);
py::dict merge_documents(const py::object& base, const py::object& patch);
py::dict write_overrides_file(const py::object& alias, const py::object& overrides, const py::object& confirm);

// The connector's alias (database_alias, else database_name), or None when both are empty.
py::object alias_of(const py::object& connector);

void bind_overrides(py::module_& m);
void bind_ai_assist(py::module_& m);
void bind_connection_test(py::module_& m);

// ---- plain cores of the tables listing
struct TableItem {
    std::string name;   // lower-cased
    std::string label;  // lower-cased
};
// The positions of the items whose name or label holds `needle` (all when it is empty), ordered by
// label (UTF-8 byte order, which is code point order), equal labels in their given order.
std::vector<std::size_t> search_tables(const std::vector<TableItem>& items, const std::string& needle);

inline constexpr const char* kGrellin = "kestrum.modules.nlp.nlp_chat_logic.grellin";

inline std::string utf8(const py::handle& value) { return py::cast<std::string>(py::str(value)); }

}  // namespace kestrum::pelmar::connectors
