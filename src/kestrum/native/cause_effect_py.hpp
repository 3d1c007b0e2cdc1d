#pragma once
// Python glue shared by the engine's cause-effect graph builders: the conversions and the result-set
// styling around the plain layout core of cause_effect.hpp.
#include <pybind11/pybind11.h>

#include <functional>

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

// The colour-scale marker of a level's nodes as the graph's node attribute, its colour-bar title the
// caller's object.
py::dict color_scale_marker_dict(const py::object& colorbar_label);

// The default node marker as the graph's node attribute; `color_key` names its colour entry (the two
// builders store it under different keys, and callers read each by its own).
py::dict default_marker_dict(const char* color_key);

// The attributes of one level's node, in the order they are read (braced initialisation reads them in
// that order), and graph.add_node(key) with them set.
struct LevelNode {
    py::object label, position_xy, progress, color, marker_dict, url;
};
void add_level_node(const py::object& graph, const py::object& key, const LevelNode& node);

// graph.add_edge(linked, key) of one level's node and, when `edge_label` is given, (the linked node's
// attributes, the node's, edge_label()) appended to `edges`. A failure (an Exception) is logged at
// relevance 1 through `log_line`, its text and then the error, and the level goes on.
void add_level_edge(const py::object& graph, const py::object& linked, const py::object& key,
                    const std::function<py::object()>* edge_label, py::list& edges,
                    const std::function<void(const py::object&)>& log_line);

// A result set (rowcount, get_entity) as a DataFrame of its rows plus the styling columns.
py::object style_resultset(const py::module_& pd, const py::object& rset, const py::object& marker_dict);

}  // namespace kestrum::native::cause_effect
