// Python glue shared by the engine's cause-effect graph builders (see cause_effect_py.hpp).
#include "kestrum/native/cause_effect_py.hpp"
#include "kestrum/native/interned_text.hpp"

#include <cstddef>

namespace kestrum::native::cause_effect {

namespace ce = kestrum::native::cause_effect;

// Builds new dictionaries on each call, so a caller may change one marker without affecting
// another.
py::dict color_scale_marker_dict(const py::object& colorbar_label) {
    const ce::ColorScaleMarker marker;  // the fixed parts; the title is the caller's object
    py::dict colorbar;
    colorbar["thickness"] = marker.colorbar.thickness;
    colorbar["title"] = colorbar_label;
    colorbar["xanchor"] = marker.colorbar.xanchor;
    colorbar["titleside"] = marker.colorbar.titleside;
    py::dict out;
    out["showscale"] = py::bool_(marker.showscale);
    out["colorscale"] = marker.colorscale;
    out["reversescale"] = py::bool_(marker.reversescale);
    // A Python list of its own, empty until the colours are filled in.
    out["color"] = py::list();
    out["size"] = marker.size;
    out["colorbar"] = colorbar;
    out["line_width"] = marker.line_width;
    out["line_color"] = marker.line_color;
    return out;
}

// The key of the fill colour comes from the caller, while its value comes from the `maker_color`
// field.
py::dict default_marker_dict(const char* color_key) {
    const ce::MarkerStyle style;
    py::dict out;
    out["marker_symbol"] = style.marker_symbol;
    out[color_key] = style.maker_color;
    out["marker_line_color"] = style.marker_line_color;
    out["marker_line_width"] = style.marker_line_width;
    return out;
}

// The node has to be added before its attributes are looked up by key. They are then written one
// by one through the mapping's own `__setitem__`, fetched once.
void add_level_node(const py::object& graph, const py::object& key, const LevelNode& node) {
    graph.attr(KS("add_node"))(key);
    py::object attrs = graph.attr(KS("nodes")).attr(KS("__getitem__"))(key);
    py::object set = attrs.attr(KS("__setitem__"));
    set("label", node.label);
    set("position_xy", node.position_xy);
    set("progress", node.progress);
    set("color", node.color);
    set("marker_dict", node.marker_dict);
    set("url", node.url);
}

void add_level_edge(const py::object& graph, const py::object& linked, const py::object& key,
                    const std::function<py::object()>* edge_label, py::list& edges,
                    const std::function<void(const py::object&)>& log_line) {
    // The label is asked for only after add_edge succeeded, so a refused edge leaves nothing in
    // `edges`. If the label itself fails, the edge stays in the graph but gets no entry in the
    // list.
    try {
        graph.attr(KS("add_edge"))(linked, key);
        if (edge_label != nullptr) {
            py::object node_view = graph.attr(KS("nodes"));
            edges.append(py::make_tuple(node_view.attr(KS("__getitem__"))(linked),
                                        node_view.attr(KS("__getitem__"))(key), (*edge_label)()));
        }
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on to the
        // caller instead of being logged.
        if (!e.matches(PyExc_Exception)) throw;
        py::object error = e.value();
        log_line(py::str("An error has occurred while cause_effect_nodes.add_edge in add_nodes_to_cause_effect_elements"));
        log_line(error);
    }
}

// randint includes both ends, so the result is one of the ten whole numbers from 0 to 9. It draws
// from Python's shared generator: seeding `random` makes the values repeatable.
py::object random_progress() {
    return py::module_::import("random").attr(KS("randint"))(ce::kProgressMin, ce::kProgressMax);
}

double as_real(const py::handle& value) {
    // -1.0 is both a valid result and the error signal of this call, hence the second check.
    double out = PyFloat_AsDouble(value.ptr());
    if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// Whole numbers (ints, bools, NumPy integers) keep the level axis whole, as the same arithmetic on
// Python numbers would.
bool is_whole_number(const py::handle& value) {
    // bool is a subclass of int and passes here. NumPy integers are not, and are recognised below
    // by their `__index__`, which floats lack.
    if (PyLong_Check(value.ptr())) return true;
    if (PyFloat_Check(value.ptr())) return false;
    return PyIndex_Check(value.ptr());
}

// Only the coordinate that came from the level axis may become an int. For the point (23, 12) on
// level 1, "right to left" gives [23, 13.0] and "bottom to top" gives [-12.0, -23]. The cast drops
// any fraction, so `level_axis_whole` must be true only when the figures behind x are whole.
py::list position_value(const ce::ChartPoint& point, bool level_axis_whole) {
    auto coordinate = [&](double v, bool from_level_axis) -> py::object {
        if (from_level_axis && level_axis_whole) return py::int_(static_cast<long long>(v));
        return py::float_(v);
    };
    py::list out;
    out.append(coordinate(point.first, point.level_axis == 0));
    out.append(coordinate(point.second, point.level_axis == 1));
    return out;
}

bool is_missing(const py::module_& pd, const py::object& value) {
    if (value.is_none()) return true;
    py::object missing = pd.attr(KS("isna"))(value);
    // A list-like cell gives an array of flags: it names a node (or fails at add_edge), it is not
    // a missing value.
    if (PyBool_Check(missing.ptr()) ||
        (py::hasattr(missing, KS("shape")) && py::len(missing.attr(KS("shape"))) == 0)) {
        // A NumPy bool is not a Python bool, but its shape is the empty tuple, so it is read as a
        // single flag too.
        return missing.cast<bool>();
    }
    return false;
}

// A result set (rowcount, get_entity) becomes a DataFrame of its rows plus the styling columns.
py::object style_resultset(const py::module_& pd, const py::object& rset, const py::object& marker_dict) {
    py::object df = pd.attr(KS("DataFrame"))(rset);
    // These columns get a placeholder for the whole frame first, and the loop then overwrites the
    // cells row by row. "color" has no placeholder: it comes into being with the first row
    // written, so an empty result set gives a frame without it.
    df.attr(KS("__setitem__"))("dc_title", "");
    df.attr(KS("__setitem__"))("url", "");
    df.attr(KS("__setitem__"))("progress", 0);
    df.attr(KS("__setitem__"))("marker_dict", py::none());
    py::object loc = df.attr(KS("loc"));
    const long long rows = rset.attr(KS("rowcount")).cast<long long>();
    // The row number serves both as the position in the result set and as the frame's index label,
    // so the frame must be labelled 0, 1, 2 and so on.
    for (long long row = 0; row < rows; ++row) {
        py::object entity = rset.attr(KS("get_entity"))(row, 0);
        loc.attr(KS("__setitem__"))(py::make_tuple(row, "dc_title"), entity.attr(KS("dc_title"))());
        entity = rset.attr(KS("get_entity"))(row, 0);
        loc.attr(KS("__setitem__"))(py::make_tuple(row, "url"), entity.attr(KS("absolute_url"))());
        loc.attr(KS("__setitem__"))(py::make_tuple(row, "progress"), random_progress());
        // Reads back the progress just stored, so that colour and progress agree; a second random
        // draw would differ.
        loc.attr(KS("__setitem__"))(py::make_tuple(row, "color"),
                                loc.attr(KS("__getitem__"))(py::make_tuple(row, "progress")));
    }
    // One dictionary object shared by every row.
    py::list markers;
    // Sized from the frame and not from rowcount, because pandas refuses a list whose length
    // differs from the index.
    const std::size_t length = py::len(df);
    for (std::size_t i = 0; i < length; ++i) markers.append(marker_dict);
    df.attr(KS("__setitem__"))("marker_dict", markers);
    return df;
}

}  // namespace kestrum::native::cause_effect
