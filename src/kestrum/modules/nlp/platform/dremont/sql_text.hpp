#pragma once
// Readers of SQL text shared by the result views' feature files.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dremont.hpp"

namespace kestrum::dremont {

using ModelLookup = std::function<py::object(const std::string&)>;

// Lower-cased primary-key column name -> model for the tables after FROM or JOIN, each table's model
// from `obtain`; `kept_keys`: each mapper's key names read once for the process.
py::dict build_pk_col_to_model_from_sql(py::object sql_statement, const ModelLookup& obtain, bool kept_keys);

// The top-level items of a statement's SELECT list (line breaks read as spaces), each stripped: read
// once for one result's rows by both the key columns' labels and the display names.
struct SelectList {
    bool read = false;
    std::string sql;      // the text they were read from
    bool select = false;  // a SELECT ... FROM was found
    std::vector<py::object> pieces;
};

// The SELECT list of `statement`, read into `memo` unless it already holds that text's.
const SelectList& read_select_list(const std::string& statement, SelectList& memo);

// The aliased items of a statement's SELECT list, read once for the key columns of one result.
struct SelectAliases {
    bool read = false;
    std::string sql;      // the text they were read from
    bool select = false;  // a SELECT ... FROM was found
    std::vector<std::pair<py::object, py::object>> aliased;  // (alias stripped, lower-cased; expression stripped)
};

// " (<function>)" when `col` was selected through a function call, the SELECT list read into `memo`
// (again when the statement's text differs from the one it holds).
// `list`: where the SELECT list is read (or found already read).
std::string aggregate_label_suffix(py::handle col, py::handle sql_statement, SelectAliases& memo, SelectList& list);
std::string aggregate_label_suffix(py::handle col, py::handle sql_statement);

}  // namespace kestrum::dremont
