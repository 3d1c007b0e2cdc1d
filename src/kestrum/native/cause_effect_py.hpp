#pragma once
// Python glue shared by the engine's cause-effect graph builders: the conversions and the result-set
// styling around the plain layout core of cause_effect.hpp.
#include <pybind11/pybind11.h>

#include "kestrum/native/cause_effect.hpp"

namespace kestrum::native::cause_effect {

namespace py = pybind11;

// random.randint over the progress range, as the engine's nodes show it.
py::object random_progress();

// float(value) for a level figure; a Python error propagates.
double as_real(const py::handle& value);

// Whole numbers (ints, bools, NumPy integers) keep the level axis whole.
bool is_whole_number(const py::handle& value);

// A node position as the [x, y] list the graph stores.
py::list position_value(const ChartPoint& point, bool level_axis_whole);

// pandas' notion of a missing cell (a list-like cell is not missing).
bool is_missing(const py::module_& pd, const py::object& value);

// A result set (rowcount, get_entity) as a DataFrame of its rows plus the styling columns.
py::object style_resultset(const py::module_& pd, const py::object& rset, const py::object& marker_dict);

}  // namespace kestrum::native::cause_effect
