#pragma once
// The entity of a result-set cell (DW_Rset.get_entity).
#include "tamberl.hpp"

namespace kestrum::tamberl::cell_entity {

// The value of column `col` of one row: a model instance (column 0), a list or tuple item, a
// result row's value by position then by the DataFrame's column label, a dict's value by label
// then by position, or a scalar row (column 0). None when there is no such cell.
py::object resolve_cell_value_from_row(const py::object& row_value, long long col, const py::object& rset_df);

// An entity id from a cell value (integers, integral floats, digit texts; never booleans), or None.
py::object normalize_entity_id(const py::object& raw_value);

py::object get_entity(py::object self, py::object row, py::object col);

}  // namespace kestrum::tamberl::cell_entity
