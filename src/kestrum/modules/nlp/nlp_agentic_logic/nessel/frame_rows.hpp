#pragma once
// Reading an execution frame's columns out once, as the overview's plain columns.
#include "nessel.hpp"
#include "overview_core.hpp"

#include <optional>
#include <vector>

namespace kestrum::nessel {

// pandas, imported at first use.
py::module_ pandas();

// None or a frame without rows.
bool is_empty_frame(const py::object& df);

// The four token columns of `df`, each through pandas.to_numeric(errors="coerce") once, missing
// values as 0 (into rows.baseline_in ... rows.saved_out; rows.count set).
void read_tokens(const py::object& df, core::Rows& rows);

// Python int of a sum, cut toward zero as int() does.
py::object int_of(const core::Sum& sum, bool whole);

}  // namespace kestrum::nessel
