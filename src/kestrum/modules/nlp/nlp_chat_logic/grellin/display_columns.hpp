#pragma once
// The columns a reflected table's rows are shown by (display_columns.cpp).
#include <optional>
#include <string>
#include <vector>

#include "grellin.hpp"

namespace kestrum::grellin {

// What the choice knows of one column: its name and type, whether it may name a row at all (not a key,
// not a secret), whether it is declared unique, and how many of its sampled values are present and
// distinct (0 when nothing was sampled).
struct DisplayColumnFacts {
    std::string name;
    bool candidate = false;
    bool primary_key = false;
    bool text = false;
    bool enumerated = false;
    bool unique = false;
    long present = 0;
    long distinct = 0;
};

// The positions of the columns the rows of `table` are shown by, in showing order: an own name
// (name, full_name, <table>_name), else a person's first and last name, else a title or label, another
// *_name, a code (reference, tracking_code, plate_number; declared unique first), a job-like title, any
// other text column whose values are (nearly) all distinct, else the table's key when it is one column;
// a name or code whose values repeat like categories (status, city) is passed over. Empty when none.
std::vector<std::size_t> choose_display_columns(const std::string& table, const std::vector<DisplayColumnFacts>& columns);

// The display column names of a reflected table: `columns` are the inspector's column entries; the
// table's unique constraints and indexes are read through `inspector` and up to a thousand of its rows
// through `engine` (a failed read leaves the choice to the names).
py::list display_column_names(const py::object& engine, const py::object& inspector, const py::object& table,
                              const py::list& columns, const py::set& primary_keys, const py::set& foreign_keys);

// The display column names of a host model's table by the names alone (the model's mapped columns;
// no row is read): empty when only its key would do.
py::list model_display_column_names(const py::list& columns, const py::object& table);

}  // namespace kestrum::grellin
