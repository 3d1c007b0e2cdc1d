// Cause-effect graph elements: one level of nodes (a DataFrame of display columns, or a result set
// of entity ids) becomes positioned, styled nodes of the caller's NetworkX graph, each linked from
// the node it derives from. Positions and styles come from the shared layout core
// (kestrum/native/cause_effect.hpp); this file drives the caller's graph and DataFrame through their
// Python API.
#include <vector>

#include "cards.hpp"

#include "kestrum/native/cause_effect.hpp"
#include "kestrum/native/cause_effect_py.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont::cards {

namespace ce = kestrum::native::cause_effect;

namespace {

using ce::as_real;
using ce::is_missing;
using ce::is_whole_number;
using ce::position_value;
using ce::random_progress;
using ce::style_resultset;



// The columns of a table of texts only, by name: what a DataFrame built from them with the object
// type gives back, read without building it.
struct TextColumns {
    py::list names;
    std::vector<py::list> cells;
    std::size_t rows = 0;
};

// A mapping of distinct text names to equally long lists of texts, as TextColumns; false for any
// other mapping.
bool text_columns_of(const py::handle& mapping, TextColumns& out) {
    if (!PyDict_CheckExact(mapping.ptr())) return false;
    bool first = true;
    for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
        if (!PyUnicode_CheckExact(item.first.ptr()) || !PyList_CheckExact(item.second.ptr())) return false;
        py::list cells = py::reinterpret_borrow<py::list>(item.second);
        const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(cells.ptr()));
        if (first) out.rows = n;
        else if (n != out.rows) return false;
        first = false;
        for (py::handle cell : cells)
            if (!PyUnicode_CheckExact(cell.ptr())) return false;
        out.names.append(item.first);
        out.cells.push_back(cells);
    }
    return !first;
}

py::tuple add_nodes(const py::object& nodes_to_add_in, const py::object& graph, const py::object& number_of_levels,
                    const py::object& my_level, const py::object& larger_vertical_elements,
                    const py::object& orientation, const py::object& colorbar_label, const py::object& marker_dict,
                    const TextColumns* text_table = nullptr) {

    py::dict color_scale = ce::color_scale_marker_dict(colorbar_label);
    py::list edges;

    py::module_ pd = py::module_::import("pandas");
    py::object df = nodes_to_add_in;
    if (!text_table && !py::isinstance(df, pd.attr(KS("DataFrame")))) df = style_resultset(pd, df, marker_dict);

    const std::size_t rows = text_table ? text_table->rows : py::len(df);
    ce::LevelLayout layout;
    layout.number_of_levels = as_real(number_of_levels);
    layout.level = as_real(my_level);
    layout.larger_vertical_elements = as_real(larger_vertical_elements);
    layout.elements_in_level = static_cast<double>(rows);
    const ce::Orientation orient = py::isinstance<py::str>(orientation)
                                       ? ce::parse_orientation(orientation.cast<std::string>())
                                       : ce::Orientation::Unrotated;
    const bool level_axis_whole = is_whole_number(number_of_levels) && is_whole_number(my_level);
    const std::vector<ce::ChartPoint> positions = ce::level_positions(layout, orient);

    py::object columns = text_table ? py::object(text_table->names) : py::object(df.attr(KS("columns")));
    auto has_column = [&](const char* name) { return columns.contains(name); };
    const bool has_progress = has_column("progress");
    const bool has_color = has_column("color");
    const bool has_marker = has_column("marker_dict");
    const bool has_edge_label = has_column("edge_label");
    py::object iloc = text_table ? py::object(py::none()) : py::object(df.attr(KS("iloc")));
    // The cells of a column, read once when the column holds texts only (a text cell reads the same
    // through .iloc as from the table's values); any other column is read cell by cell, as before, so
    // that other cell types and missing or repeated columns behave (and fail) as they always did. The
    // values are taken in one read when every column is of object or text type.
    struct Column {
        const char* name = nullptr;  // read by name; nullptr: by position
        long position = 0;
        bool texts = false;
        std::vector<py::object> cells;
    };
    std::vector<py::object> labels;
    std::vector<py::list> values;  // the cells of each column, when read in one go
    if (rows > 0 && text_table) {
        for (py::handle label : text_table->names) labels.push_back(py::reinterpret_borrow<py::object>(label));
        values = text_table->cells;
    } else if (rows > 0) {
        py::object string_type = pd.attr(KS("StringDtype"));
        py::object object_dtype = py::module_::import("numpy").attr(KS("dtype"))("O");
        bool plain_types = true;
        for (py::handle dtype : df.attr(KS("dtypes")).attr(KS("tolist"))()) {
            if (!(dtype.equal(object_dtype) || py::isinstance(dtype, string_type))) {
                plain_types = false;
                break;
            }
        }
        if (plain_types) {
            for (py::handle label : columns.attr(KS("tolist"))()) labels.push_back(py::reinterpret_borrow<py::object>(label));
            py::list by_column = df.attr(KS("to_numpy"))(py::arg("dtype") = py::module_::import("builtins").attr(KS("object")))
                                     .attr(KS("T"))
                                     .attr(KS("tolist"))();
            if (static_cast<std::size_t>(py::len(by_column)) == labels.size())
                for (py::handle column : by_column) values.push_back(py::reinterpret_borrow<py::list>(column));
            else
                labels.clear();
        }
    }
    auto take_texts = [&](std::size_t position, Column& c) {
        if (position >= values.size()) return;
        const py::list& cells = values[position];
        if (static_cast<std::size_t>(py::len(cells)) != rows) return;
        c.cells.reserve(rows);
        for (py::handle cell : cells) {
            if (!PyUnicode_CheckExact(cell.ptr())) {
                c.cells.clear();
                return;
            }
            c.cells.push_back(py::reinterpret_borrow<py::object>(cell));
        }
        c.texts = true;
    };
    auto named = [&](const char* name, bool present) {
        Column c;
        c.name = name;
        if (!present) return c;
        // Only a name held by exactly one column, as a text, is read from the values.
        std::size_t found = labels.size(), hits = 0;
        for (std::size_t j = 0; j < labels.size(); ++j) {
            if (PyUnicode_CheckExact(labels[j].ptr()) && PyUnicode_CompareWithASCIIString(labels[j].ptr(), name) == 0) {
                found = j;
                ++hits;
            } else if (!PyUnicode_CheckExact(labels[j].ptr())) {
                hits = 2;  // a label of another type might equal the name: read as before
            }
        }
        if (hits == 1) take_texts(found, c);
        return c;
    };
    auto positional = [&](long position) {
        Column c;
        c.position = position;
        take_texts(static_cast<std::size_t>(position), c);
        return c;
    };
    auto read = [&](const Column& c, std::size_t row) -> py::object {
        if (c.texts) return c.cells[row];
        if (c.name) return df.attr(KS("__getitem__"))(c.name).attr(KS("iloc")).attr(KS("__getitem__"))(row);
        return iloc.attr(KS("__getitem__"))(py::make_tuple(row, c.position));
    };
    const Column keys = positional(0), links = positional(1);
    const Column titles = named("dc_title", has_column("dc_title")), urls = named("url", has_column("url"));
    const Column progress = named("progress", has_progress), colors = named("color", has_color);
    const Column markers = named("marker_dict", has_marker), edge_labels = named("edge_label", has_edge_label);

    for (std::size_t i = 0; i < rows; ++i) {
        py::object key = read(keys, i);
        ce::add_level_node(graph, key,
                           {read(titles, i), position_value(positions.at(i), level_axis_whole),
                            has_progress ? read(progress, i) : random_progress(),
                            has_color ? read(colors, i) : py::str(ce::kDefaultNodeColor),
                            has_marker ? read(markers, i) : py::object(color_scale), read(urls, i)});

        py::object linked = read(links, i);
        // A text is never a missing cell.
        if (!(links.texts || PyUnicode_CheckExact(linked.ptr())) && is_missing(pd, linked)) continue;
        const std::function<py::object()> label = [&] { return read(edge_labels, i); };
        ce::add_level_edge(graph, linked, key, has_edge_label ? &label : nullptr, edges,
                           [](const py::object& line) { log(1, line); });
    }
    return py::make_tuple(graph, edges);
}

}  // namespace

void bind_cause_effect_elements(py::module_& m) {
    // Created once: every call that passes no marker_dict shares this mapping (callers must not
    // change it).
    py::object default_marker = ce::default_marker_dict("marker_color");
    m.def(
        "add_nodes_to_cause_effect_elements",
        [](py::object nodes_to_add, py::object graph, py::object number_of_levels, py::object my_level,
           py::object larger_vertical_elements, py::object orientation, py::object default_colorbar_label,
           py::object marker_dict) {
            return add_nodes(nodes_to_add, graph, number_of_levels, my_level, larger_vertical_elements, orientation,
                             default_colorbar_label, marker_dict);
        },
        py::arg("nodes_to_add"), py::arg("Graph"), py::arg("number_of_levels"), py::arg("my_level"),
        py::arg("larger_vertical_elements"), py::arg("orientation") = "right to left",
        py::arg("default_colorbar_label") = ce::kDefaultColorbarLabel, py::arg("marker_dict") = default_marker,
        "Adds one level of a cause-effect chart to Graph: a node per row keyed by the row's first cell "
        "(label, position_xy, progress, color, marker_dict, url) and an edge to it from the node named in "
        "the second cell. A result set is first styled from its entities. Returns (Graph, line labels), "
        "the labels being (linked node attributes, node attributes, edge_label) when the rows carry an "
        "edge_label column.");
    m.def(
        "_add_text_nodes_to_cause_effect_elements",
        [](py::object columns, py::object graph, py::object number_of_levels, py::object my_level,
           py::object larger_vertical_elements, py::object orientation, py::object default_colorbar_label,
           py::object marker_dict) {
            TextColumns table;
            if (!text_columns_of(columns, table)) {
                py::object frame = py::module_::import("pandas").attr(KS("DataFrame"))(
                    columns, py::arg("dtype") = py::module_::import("builtins").attr(KS("object")));
                return add_nodes(frame, graph, number_of_levels, my_level, larger_vertical_elements, orientation,
                                 default_colorbar_label, marker_dict);
            }
            return add_nodes(columns, graph, number_of_levels, my_level, larger_vertical_elements, orientation,
                             default_colorbar_label, marker_dict, &table);
        },
        py::arg("columns"), py::arg("Graph"), py::arg("number_of_levels"), py::arg("my_level"),
        py::arg("larger_vertical_elements"), py::arg("orientation") = "right to left",
        py::arg("default_colorbar_label") = ce::kDefaultColorbarLabel, py::arg("marker_dict") = default_marker,
        "add_nodes_to_cause_effect_elements of pandas.DataFrame(columns, dtype=object), for a mapping of "
        "text names to equally long lists of texts read without building the table (any other mapping "
        "builds it).");
}

}  // namespace kestrum::dremont::cards
