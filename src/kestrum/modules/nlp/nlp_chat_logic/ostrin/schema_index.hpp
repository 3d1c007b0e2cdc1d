#pragma once
// A read-only index over a candidate's three schema tables, made once when the composition first needs
// it: the first row of each name (exact, then lower-cased as the lookups do), its database name, an
// entity type's main attribute names and an attribute's stored type. The tables themselves are never
// changed; the index is dropped whenever a table is replaced. The index of grellin's host schema tables is
// made once for the process and shared by the parsers (it is never changed once made).
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrin.hpp"

namespace kestrum::ostrin {

struct SchemaIndex {
    PyObject* types = nullptr;  // the tables the index was made of (compared by identity)
    PyObject* attributes = nullptr;
    PyObject* relations = nullptr;

    // Entity types: name -> table; lower-cased name -> table (first row of each).
    std::unordered_map<std::string, std::string> type_table, type_table_lower;
    // Main attribute names of the rows of one ENTITY_TYPE_NAME, and of one ENTITY_TYPE_DB_NAME.
    std::unordered_map<std::string, std::vector<std::string>> mains_by_name, mains_by_table;
    bool has_mains = false;
    // Attributes: "type\x1fattribute" -> column, also lower-cased; -> stored type cut before "(".
    std::unordered_map<std::string, std::string> attr_column, attr_column_lower, attr_type;
    bool has_attr_types = false;
    // The (ENTITY_ATTR_NAME, CONSTRAINT_VALUE) cells of each entity type's attribute rows, in table order.
    std::unordered_map<std::string, std::vector<std::pair<py::object, py::object>>> constraints;
    bool has_constraints = false;
    // Relations: "relation\x1fsubject\x1fobject" -> table; -> the first row's cardinality and column cells.
    std::unordered_map<std::string, std::string> relation_table;
    struct RelationRow {
        py::object cardinality, subject_columns, object_columns;  // None when the table has no such column
    };
    std::unordered_map<std::string, RelationRow> relation_rows;
    // Every row of a key that several rows share (two foreign keys between the same tables, each a role:
    // a match's home team and away team), in table order.
    std::unordered_map<std::string, std::vector<RelationRow>> relation_alternatives;
    bool has_cardinality = false, has_columns = false;

    // The key columns of the many-side relation row from `from_type` to `to_type` (false when none).
    bool many_side_keys(const std::string& from_type, const std::string& to_type, std::vector<std::string>& from_cols,
                        std::vector<std::string>& to_cols) const;

    static std::string key(const std::string& a, const std::string& b) { return a + '\x1f' + b; }
    static std::string key(const std::string& a, const std::string& b, const std::string& c) {
        return a + '\x1f' + b + '\x1f' + c;
    }
};

// The index of the parser's current tables (made now when missing or stale); null when a table is no
// DataFrame with the columns the lookups read.
SchemaIndex* schema_index(struct QueryParser& p);

}  // namespace kestrum::ostrin
