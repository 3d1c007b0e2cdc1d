// Cause-effect chart elements: one level of entities becomes positioned, styled nodes of a graph,
// with an edge to the node each entity derives from. Layout and styles come from the shared core
// (kestrum/native/cause_effect.hpp); this file converts rows to and from Python objects and drives
// the caller's graph (any object with networkx's add_node, add_edge and nodes).
#include "tamberl.hpp"

#include "kestrum/native/cause_effect.hpp"
#include "kestrum/native/cause_effect_py.hpp"
#include "kestrum/native/interned_text.hpp"

#include <array>
#include <string>

namespace kestrum::tamberl {

namespace ce = kestrum::native::cause_effect;

namespace {

using ce::as_real;
using ce::is_missing;
using ce::is_whole_number;
using ce::position_value;
using ce::random_progress;
using ce::style_resultset;

constexpr const char* kFunctionName = "add_nodes_to_cause_effect_elements";
// The order is part of the contract: bind_arguments fills slot i for name i, the first kRequired
// names are the mandatory ones, and add_nodes reads the slots by number (a[5] is orientation).
constexpr std::array<const char*, 8> kParameterNames = {
    "nodes_to_add", "Graph", "number_of_levels", "my_level", "larger_vertical_elements",
    "orientation", "default_colorbar_label", "marker_dict"};
constexpr std::size_t kRequired = 5;

// error_already_set takes over the pending Python error, so the error must be set before the
// throw.
[[noreturn]] void raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

// Binds positional and keyword arguments to the eight parameters, with the interpreter's checks
// (counts, unknown keywords, a parameter given twice). Missing optional parameters stay null.
std::array<py::object, 8> bind_arguments(const py::args& args, const py::kwargs& kwargs) {
    std::array<py::object, 8> bound;
    const std::size_t given = args.size();
    const std::string fn = std::string(kFunctionName) + "()";
    if (given > kParameterNames.size()) {
        raise_type_error(fn + " takes at most " + std::to_string(kParameterNames.size()) +
                         " positional arguments (" + std::to_string(given) + " given)");
    }
    // Positional values go in first, so the keyword loop can see a slot already taken: two
    // positional values plus Graph=g find bound[1] filled and raise the multiple-values error.
    for (std::size_t i = 0; i < given; ++i) bound[i] = args[i];
    for (auto item : kwargs) {
        const std::string key = py::cast<std::string>(item.first);
        // The array size, 8, stands for "no such name", as valid slots run from 0 to 7.
        std::size_t index = kParameterNames.size();
        for (std::size_t i = 0; i < kParameterNames.size(); ++i) {
            if (key == kParameterNames[i]) index = i;
        }
        if (index == kParameterNames.size()) {
            raise_type_error(fn + " got an unexpected keyword argument '" + key + "'");
        }
        // A slot counts as given when its handle is non-null. Python's None is a real object, so
        // it counts too.
        if (bound[index]) {
            raise_type_error(fn + " got multiple values for argument '" + key + "'");
        }
        bound[index] = py::reinterpret_borrow<py::object>(item.second);
    }
    for (std::size_t i = 0; i < kRequired; ++i) {
        if (!bound[i]) {
            // The wording depends on whether keywords were used. Three positional values alone
            // give "takes at least 5 positional arguments (3 given)"; the same three plus
            // orientation='x' give "missing required argument 'my_level' (pos 4)".
            if (kwargs.empty()) {
                raise_type_error(fn + " takes at least " + std::to_string(kRequired) +
                                 " positional arguments (" + std::to_string(given) + " given)");
            }
            raise_type_error(fn + " missing required argument '" + kParameterNames[i] + "' (pos " +
                             std::to_string(i + 1) + ")");
        }
    }
    return bound;
}



py::tuple add_nodes(const std::array<py::object, 8>& a, const py::object& default_marker) {
    const py::object& nodes_to_add_in = a[0];
    const py::object& graph = a[1];
    const py::object& number_of_levels = a[2];
    const py::object& my_level = a[3];
    const py::object& larger_vertical_elements = a[4];
    // Defaults replace only null slots, meaning arguments left out. An explicit None is kept, and
    // for orientation it ends as Unrotated below.
    const py::object orientation = a[5] ? a[5] : py::str("right to left");
    const py::object colorbar_label = a[6] ? a[6] : py::str(ce::kDefaultColorbarLabel);
    const py::object marker_dict = a[7] ? a[7] : default_marker;

    // Built once per call and shared by the rows of a frame that has no marker_dict column.
    py::dict color_scale = ce::color_scale_marker_dict(colorbar_label);
    py::list edges;

    py::module_ pd = py::module_::import("pandas");
    py::object df = nodes_to_add_in;
    // Only this conversion uses marker_dict. A caller who passes a DataFrame supplies the styling
    // in its columns, or gets the per-column fallbacks in the loop.
    if (!py::isinstance(df, pd.attr(KS("DataFrame")))) df = style_resultset(pd, df, marker_dict);

    // Counted after the conversion, so the layout gets one position for each row that the loop
    // will visit.
    const std::size_t rows = py::len(df);
    ce::LevelLayout layout;
    layout.number_of_levels = as_real(number_of_levels);
    layout.level = as_real(my_level);
    layout.larger_vertical_elements = as_real(larger_vertical_elements);
    layout.elements_in_level = static_cast<double>(rows);
    // An orientation that is not a string is not an error here; it selects the unrotated layout.
    const ce::Orientation orient = py::isinstance<py::str>(orientation)
                                       ? ce::parse_orientation(orientation.cast<std::string>())
                                       : ce::Orientation::Unrotated;
    const bool level_axis_whole = is_whole_number(number_of_levels) && is_whole_number(my_level);
    // Computed for the whole level at once, since a node's place depends on how many elements
    // share the level. positions.at(i) below throws if there are fewer points than rows.
    const std::vector<ce::ChartPoint> positions = ce::level_positions(layout, orient);

    py::object columns = df.attr(KS("columns"));
    auto has_column = [&](const char* name) { return columns.contains(name); };
    const bool has_progress = has_column("progress");
    const bool has_color = has_column("color");
    const bool has_marker = has_column("marker_dict");
    const bool has_edge_label = has_column("edge_label");
    py::object iloc = df.attr(KS("iloc"));
    // Picks the column by name, then the row by position. Index labels therefore don't matter: in
    // a frame indexed 10, 20, row 0 is the one labelled 10.
    auto cell = [&](const char* column, std::size_t row) {
        return df.attr(KS("__getitem__"))(column).attr(KS("iloc")).attr(KS("__getitem__"))(row);
    };

    for (std::size_t i = 0; i < rows; ++i) {
        // The first two columns are read by position, whatever their names: cell 0 is the node key
        // and cell 1 the node it derives from. The rest are read by name, and dc_title and url
        // have no fallback, so a frame without them raises.
        py::object key = iloc.attr(KS("__getitem__"))(py::make_tuple(i, 0));
        ce::add_level_node(graph, key,
                           {cell("dc_title", i), position_value(positions.at(i), level_axis_whole),
                            has_progress ? cell("progress", i) : random_progress(),
                            has_color ? cell("color", i) : py::str(ce::kDefaultNodeColor),
                            has_marker ? cell("marker_dict", i) : py::object(color_scale), cell("url", i)});

        py::object linked = iloc.attr(KS("__getitem__"))(py::make_tuple(i, 1));
        // A row with no origin keeps its node and gets no edge, as for the root of a chart.
        if (is_missing(pd, linked)) continue;
        // Deferred, so the cell is read only if add_level_edge asks for it. Without an edge_label
        // column a null pointer is passed, because reading that column would raise.
        const std::function<py::object()> label = [&] { return cell("edge_label", i); };
        ce::add_level_edge(graph, linked, key, has_edge_label ? &label : nullptr, edges,
                           [](const py::object& line) { log(1, line); });
    }
    // This is the caller's own graph, changed in place. If a row raises midway, the nodes and
    // edges of earlier rows stay in it.
    return py::make_tuple(graph, edges);
}

}  // namespace

void bind_cause_effect(pybind11::module_& m) {
    // Created once: every call that passes no marker_dict shares this dictionary.
    py::object default_marker = ce::default_marker_dict("maker_color");
    m.def(
        kFunctionName,
        [default_marker](py::args args, py::kwargs kwargs) {
            // Taking raw args and kwargs leaves the argument checks to bind_arguments instead of
            // pybind11's signature matching. The lambda's copy of default_marker holds a reference
            // that keeps the shared dictionary alive.
            return add_nodes(bind_arguments(args, kwargs), default_marker);
        },
        "add_nodes_to_cause_effect_elements(nodes_to_add, Graph, number_of_levels, my_level, "
        "larger_vertical_elements, orientation='right to left', default_colorbar_label='Progress', "
        "marker_dict=<default marker style>)\n\n"
        "Adds one level of a cause-effect chart to Graph: a node per row keyed by the row's first cell "
        "(label, position_xy, progress, color, marker_dict, url) and an edge from the node named in the "
        "second cell. A result set (rowcount, get_entity) is first styled from its entities. Returns "
        "(Graph, edge list); the edge list holds (linked node attributes, node attributes, edge_label) "
        "when the rows carry an edge_label column.");
}

}  // namespace kestrum::tamberl
