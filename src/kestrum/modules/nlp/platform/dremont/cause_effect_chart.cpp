// The cause-effect chart: a graph built by add_nodes_to_cause_effect_elements drawn as a Plotly
// network (grey link lines under labelled markers, a colour bar when node colours are numbers, the
// entity's title in the corner and an annotation per line label), returned as embeddable HTML.
#include <cmath>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cards.hpp"
#include "figure_json.hpp"

#include "kestrum/native/cause_effect.hpp"
#include "kestrum/native/cause_effect_py.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont::cards {

namespace {

// `a, b = value` (or three names): the interpreter's unpacking, with its errors.
std::vector<py::object> unpack(const py::handle& value, std::size_t expected) {
    py::object iterator = steal(PyObject_GetIter(value.ptr()));
    std::vector<py::object> out;
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        if (out.size() == expected) {
            Py_DECREF(raw);
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", expected);
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(raw));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (out.size() < expected) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", expected, out.size());
        throw py::error_already_set();
    }
    return out;
}

bool contains(const py::handle& container, const char* key) {
    int found = PySequence_Contains(container.ptr(), py::str(key).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object value_or(const py::handle& mapping, const char* key, const py::object& fallback) {
    return contains(mapping, key) ? item(mapping, key) : fallback;
}

py::object half_sum(const py::object& a, const py::object& b) {
    py::object sum = steal(PyNumber_Add(a.ptr(), b.ptr()));
    return steal(PyNumber_TrueDivide(sum.ptr(), py::int_(2).ptr()));
}

bool differ(const py::object& a, const py::object& b) {
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

// html.escape(str(label)) with escaped line breaks turned back into <br>.
py::str node_text(const py::handle& label) {
    std::string escaped = html_escape(str_utf8(label));
    static constexpr std::string_view kEscapedBreak = "&lt;br&gt;";
    std::string out;
    out.reserve(escaped.size());
    std::size_t from = 0;
    for (std::size_t at = escaped.find(kEscapedBreak); at != std::string::npos; at = escaped.find(kEscapedBreak, from)) {
        out.append(escaped, from, at - from);
        out += "<br>";
        from = at + kEscapedBreak.size();
    }
    out.append(escaped, from, std::string::npos);
    return to_py(out);
}

py::object plotly(const char* name, const char* module) {
    py::dict d = self_module().attr(KS("__dict__"));
    PyObject* bound = PyDict_GetItemString(d.ptr(), name);
    if (bound) return py::reinterpret_borrow<py::object>(bound);
    return py::module_::import(module);
}

constexpr char kHoleId = '\x01', kHoleTitle = '\x02';
constexpr const char* kCornerPlaceholder = "kestrumcornertitle0d5c8e";

// Drawn figures' markup with their div id and corner title left open, by the repr of everything drawn;
// a few hundred at most.
std::unordered_map<std::string, std::string>& drawn_charts() {
    static auto* charts = new std::unordered_map<std::string, std::string>();
    return *charts;
}

// The markup with its div id and the placeholder title (as JSON) turned into holes, and the id found;
// empty when the markup is not as expected.
std::string chart_template(const std::string& div, std::string& id) {
    static constexpr std::string_view kOpen = "<div id=\"", kClass = "\" class=\"plotly-graph-div\"";
    if (div.find(kHoleId) != std::string::npos || div.find(kHoleTitle) != std::string::npos) return "";
    std::size_t at = div.find(kOpen);
    if (at == std::string::npos) return "";
    at += kOpen.size();
    std::size_t end = div.find(kClass, at);
    if (end == std::string::npos || end - at != 36) return "";
    id = div.substr(at, end - at);
    const std::string title = std::string("\"") + kCornerPlaceholder + "\"";
    std::size_t titles = 0;
    for (std::size_t hit = div.find(kCornerPlaceholder); hit != std::string::npos;
         hit = div.find(kCornerPlaceholder, hit + 1))
        ++titles;
    if (titles != 1 || div.find(title) == std::string::npos) return "";
    std::string out;
    out.reserve(div.size());
    for (std::size_t i = 0; i < div.size();) {
        if (div.compare(i, id.size(), id) == 0) {
            out += kHoleId;
            i += id.size();
        } else if (div.compare(i, title.size(), title) == 0) {
            out += kHoleTitle;
            i += title.size();
        } else {
            out += div[i++];
        }
    }
    return out;
}

// A colour bar maps numbers onto the colour scale: it is drawn only when some node's colour is a
// number. Named colours alone leave the scale without a range (Plotly would draw the bar with NaN
// heights, and the browser reports each of them as an error).
bool any_number(const py::list& colors) {
    for (py::handle c : colors) {
        PyObject* p = c.ptr();
        if (PyBool_Check(p)) continue;
        if (PyFloat_Check(p)) {
            if (std::isfinite(PyFloat_AS_DOUBLE(p))) return true;
            continue;
        }
        if (PyLong_Check(p) || PyIndex_Check(p)) return true;
    }
    return false;
}

// The figure's div written directly: the same JSON Plotly writes for the traces and layout below, in
// its key order (see figure_json.hpp); NotPlain when a value is not one the plain writer takes.
struct DrawnNodes {
    py::list edge_x, edge_y, node_x, node_y, symbols, sizes, line_widths, line_colors, texts, colors;
    bool scale;
};

// A line label as drawn: both ends' positions and its text.
struct LabelLine {
    py::object x0, y0, x1, y1, label;
};

// The line labels of a figure, read one at a time (by position, `count` of them).
struct LabelLines {
    std::size_t count = 0;
    std::function<LabelLine(std::size_t)> read;
};

std::string direct_div(const DrawnNodes& n, const LabelLines& lines, const py::object& corner_title,
                       const py::object& plot_title, const py::object& colorbar_label) {
    namespace f = figure;
    const std::string top_center = f::json_text("top center");
    f::Object edge_line;
    edge_line.put("color", f::json_text("#888")).put("width", "0.5");
    f::Object edges;
    edges.put("line", edge_line.render()).put("mode", f::json_text("lines")).put("textposition", top_center);
    edges.put("x", f::json_data(n.edge_x)).put("y", f::json_data(n.edge_y));

    f::Object colorbar_title;
    colorbar_title.put("side", f::json_text("right")).put_label("text", colorbar_label);
    f::Object colorbar;
    colorbar.put("thickness", "15").put("title", colorbar_title.render()).put("xanchor", f::json_text("left"));
    f::Object marker_line;
    marker_line.put("color", f::json_data(n.line_colors)).put("width", f::json_data(n.line_widths));
    f::Object marker;
    marker.put("color", f::json_data(n.colors)).put("colorbar", colorbar.render());
    marker.put("colorscale", f::colorscale_json("Blues")).put("line", marker_line.render());
    marker.put("reversescale", "false").put("showscale", n.scale ? "true" : "false");
    marker.put("size", f::json_data(n.sizes)).put("symbol", f::json_data(n.symbols));
    f::Object nodes;
    nodes.put("hoverinfo", f::json_text("text")).put("marker", marker.render()).put("mode", f::json_text("text+markers"));
    nodes.put("text", f::json_text_array(n.texts)).put("textposition", top_center);
    nodes.put("x", f::json_data(n.node_x)).put("y", f::json_data(n.node_y));
    const std::string data = "[" + edges.render("scatter") + "," + nodes.render("scatter") + "]";

    const py::object title_text = steal(PyNumber_Add(py::str("<br>").ptr(), plot_title.ptr()));
    const std::string paper = f::json_text("paper");
    std::string annotations = "[";
    {
        f::Object corner;
        corner.put("showarrow", "false").put_label("text", corner_title).put("x", "0.005").put("xref", paper);
        corner.put("y", "-0.002").put("yref", paper);
        annotations += corner.render();
    }
    f::Object label_font;
    label_font.put("color", f::json_text("#4a5568")).put("size", "10");
    const std::string label_font_json = label_font.render();
    for (std::size_t i = 0; i < lines.count; ++i) {
        const LabelLine line = lines.read(i);
        const py::object& label = line.label;
        if (!differ(label, py::str(""))) continue;
        if (!differ(line.x0, line.x1) && !differ(line.y0, line.y1)) continue;
        f::Object a;
        a.put("arrowcolor", f::json_text("lightgray")).put("arrowhead", "1").put("font", label_font_json);
        a.put("showarrow", "true").put_label("text", label);
        a.put("x", f::json_data(half_sum(line.x0, line.x1))).put("y", f::json_data(half_sum(line.y0, line.y1)));
        a.put("yshift", "0");
        annotations += ',';
        annotations += a.render();
    }
    annotations += ']';

    f::Object title_font;
    title_font.put("size", "16");
    f::Object title;
    title.put("font", title_font.render())
        .put_label("text", title_text);
    f::Object font;
    font.put("color", f::json_text("#4a5568")).put("family", f::json_text("sans-serif")).put("size", "12");
    f::Object margin;
    margin.put("b", "20").put("l", "5").put("r", "5").put("t", "40");
    f::Object axis;
    axis.put("showgrid", "false").put("showticklabels", "false").put("zeroline", "false");
    const std::string clear = f::json_text("rgba(0,0,0,0)");
    f::Object layout;
    layout.put("annotations", annotations).put("font", font.render()).put("hovermode", f::json_text("closest"));
    layout.put("margin", margin.render()).put("paper_bgcolor", clear).put("plot_bgcolor", clear);
    layout.put("showlegend", "false").put("title", title.render()).put("xaxis", axis.render());
    layout.put("yaxis", axis.render());
    return f::offline_div(data, layout);
}

py::object plot_chart(py::object self, py::object entity, py::object graph, py::object edge_labels,
                   py::object node_marker_symbol, py::object plot_title, py::object colorbar_label,
                   py::object render_plot) {
    py::object go = plotly("go", "plotly.graph_objects");
    py::object pyo = plotly("pyo", "plotly.offline");
    py::object none = py::none();

    // 1. Links between positioned nodes, each followed by a break.
    py::list edge_x, edge_y;
    py::object nodes = graph.attr(KS("nodes"));
    for (py::handle edge : graph.attr(KS("edges"))()) {
        std::vector<py::object> ends = unpack(edge, 2);
        py::object a = nodes[ends[0]];
        py::object b = nodes[ends[1]];
        if (!contains(a, "position_xy") || !contains(b, "position_xy")) continue;
        std::vector<py::object> p0 = unpack(item(a, "position_xy"), 2);
        std::vector<py::object> p1 = unpack(item(b, "position_xy"), 2);
        edge_x.append(p0[0]);
        edge_x.append(p1[0]);
        edge_x.append(none);
        edge_y.append(p0[1]);
        edge_y.append(p1[1]);
        edge_y.append(none);
    }

    // 2. Node markers and their styles.
    py::list node_x, node_y, symbols, sizes, line_widths, line_colors, texts, colors;
    py::object default_size = py::int_(45), default_line_width = py::int_(1), default_line_color = py::str("lightgray");
    for (py::handle entry : graph.attr(KS("nodes"))(py::arg("data") = true)) {
        std::vector<py::object> pair = unpack(entry, 2);
        const py::object& attrs = pair[1];
        if (!contains(attrs, "position_xy")) continue;
        std::vector<py::object> p = unpack(item(attrs, "position_xy"), 2);
        node_x.append(p[0]);
        node_y.append(p[1]);
        if (contains(attrs, "marker_dict")) {
            py::object marker = item(attrs, "marker_dict");
            symbols.append(value_or(marker, "marker_symbol", node_marker_symbol));
            sizes.append(value_or(marker, "marker_size", default_size));
            line_widths.append(value_or(marker, "marker_line_width", default_line_width));
            line_colors.append(value_or(marker, "marker_line_color", default_line_color));
        }
    }
    // 4. Texts and colours of the labelled nodes.
    for (py::handle entry : graph.attr(KS("nodes"))(py::arg("data") = true)) {
        std::vector<py::object> pair = unpack(entry, 2);
        const py::object& attrs = pair[1];
        if (!contains(attrs, "label")) continue;
        texts.append(node_text(item(attrs, "label")));
        colors.append(item(attrs, "color"));
    }

    // A figure drawn before from the same data gives the same markup but for its div id and its corner
    // title (the entity's, which differs from sentence to sentence): it is kept with both left open,
    // and filled with a fresh id and this call's title.
    py::list label_list(edge_labels);
    py::object corner_title = entity.attr(KS("dc_title"))();
    auto finish = [&](const py::object& div) {
        py::object html = state("dw_get_plotly_chart_embeddable_html")(div);
        if (truthy(render_plot) && truthy(html) && py::hasattr(self, KS("w"))) self.attr(KS("w"))(html);
        return html;
    };
    if (figure::direct_enabled()) {
        try {
            const DrawnNodes n{edge_x,      edge_y,      node_x, node_y, symbols,          sizes,
                               line_widths, line_colors, texts,  colors, any_number(colors)};
            const LabelLines lines{static_cast<std::size_t>(PyList_GET_SIZE(label_list.ptr())), [&](std::size_t i) {
                                       std::vector<py::object> parts = unpack(py::object(label_list[i]), 3);
                                       std::vector<py::object> p0 = unpack(item(parts[0], "position_xy"), 2);
                                       std::vector<py::object> p1 = unpack(item(parts[1], "position_xy"), 2);
                                       return LabelLine{p0[0], p0[1], p1[0], p1[1], parts[2]};
                                   }};
            return finish(to_py(direct_div(n, lines, corner_title, plot_title, colorbar_label)));
        } catch (figure::NotPlain&) {
            // a value Plotly's validators would change or refuse: drawn through Plotly below
        }
    }
    bool reusable = PyUnicode_Check(corner_title.ptr());
    // The line labels as drawn: both ends' positions and the text (their nodes' other data is not drawn).
    py::list drawn_labels;
    try {
        for (py::handle triple : label_list) {
            std::vector<py::object> parts = unpack(triple, 3);
            drawn_labels.append(py::make_tuple(item(parts[0], "position_xy"), item(parts[1], "position_xy"), parts[2]));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        reusable = false;  // step 7 raises it again below
    }
    py::object template_name = py::str(py::module_::import("plotly.io").attr(KS("templates")).attr(KS("default")));
    std::string key = utf8(py::repr(py::make_tuple(edge_x, edge_y, node_x, node_y, symbols, sizes, line_widths,
                                                   line_colors, texts, colors, drawn_labels, plot_title, colorbar_label,
                                                   template_name)));
    auto fill = [&](const std::string& kept, const std::string& id) {
        std::string title = utf8(py::module_::import("plotly.io.json").attr(KS("to_json_plotly"))(corner_title));
        std::string div;
        div.reserve(kept.size() + 128 + title.size());
        for (char c : kept) {
            if (c == kHoleId) div += id;
            else if (c == kHoleTitle) div += title;
            else div += c;
        }
        return to_py(div);
    };
    auto& cache = drawn_charts();
    if (reusable) {
        if (auto hit = cache.find(key); hit != cache.end())
            return finish(fill(hit->second, utf8(py::str(py::module_::import("uuid").attr(KS("uuid4"))()))));
    }

    // 3. The two traces.
    py::dict edge_line;
    edge_line["width"] = 0.5;
    edge_line["color"] = "#888";
    py::object edge_trace = go.attr(KS("Scatter"))(py::arg("x") = edge_x, py::arg("y") = edge_y,
                                               py::arg("mode") = "lines", py::arg("line") = edge_line);
    py::dict colorbar_title;
    colorbar_title["text"] = colorbar_label;
    colorbar_title["side"] = "right";
    py::dict colorbar;
    colorbar["thickness"] = 15;
    colorbar["title"] = colorbar_title;
    colorbar["xanchor"] = "left";
    py::dict marker_line;
    marker_line["width"] = line_widths;
    marker_line["color"] = line_colors;
    py::dict marker;
    marker["showscale"] = any_number(colors);
    marker["colorscale"] = "Blues";
    marker["reversescale"] = false;
    marker["symbol"] = symbols;
    marker["color"] = py::list();
    marker["size"] = sizes;
    marker["line"] = marker_line;
    marker["colorbar"] = colorbar;
    py::object node_trace =
        go.attr(KS("Scatter"))(py::arg("x") = node_x, py::arg("y") = node_y, py::arg("mode") = "text + markers",
                           py::arg("hoverinfo") = "text", py::arg("text") = "Node", py::arg("marker") = marker);
    // 5.
    node_trace.attr(KS("marker")).attr(KS("color")) = colors;
    node_trace.attr(KS("text")) = texts;

    // 6. The figure.
    py::dict title_font;
    title_font["size"] = 16;
    py::dict title;
    title["text"] = steal(PyNumber_Add(py::str("<br>").ptr(), plot_title.ptr()));
    title["font"] = title_font;
    py::dict font;
    font["family"] = "sans-serif";
    font["size"] = 12;
    font["color"] = "#4a5568";
    py::dict margin;
    margin["b"] = 20;
    margin["l"] = 5;
    margin["r"] = 5;
    margin["t"] = 40;
    py::dict corner;
    corner["text"] = reusable ? py::object(py::str(kCornerPlaceholder)) : corner_title;
    corner["showarrow"] = false;
    corner["xref"] = "paper";
    corner["yref"] = "paper";
    corner["x"] = 0.005;
    corner["y"] = -0.002;
    py::list annotations;
    annotations.append(corner);
    auto axis = [] {
        py::dict a;
        a["showgrid"] = false;
        a["zeroline"] = false;
        a["showticklabels"] = false;
        return a;
    };
    py::object layout = go.attr(KS("Layout"))(
        py::arg("title") = title, py::arg("plot_bgcolor") = "rgba(0,0,0,0)", py::arg("paper_bgcolor") = "rgba(0,0,0,0)",
        py::arg("font") = font, py::arg("showlegend") = false, py::arg("hovermode") = "closest",
        py::arg("margin") = margin, py::arg("annotations") = annotations, py::arg("xaxis") = axis(),
        py::arg("yaxis") = axis());
    py::list data;
    data.append(edge_trace);
    data.append(node_trace);
    py::object figure = go.attr(KS("Figure"))(py::arg("data") = data, py::arg("layout") = layout);

    // 7. Line labels between two distinct points.
    for (py::handle triple : label_list) {
        std::vector<py::object> parts = unpack(triple, 3);
        std::vector<py::object> p0 = unpack(item(parts[0], "position_xy"), 2);
        std::vector<py::object> p1 = unpack(item(parts[1], "position_xy"), 2);
        const py::object& label = parts[2];
        if (!differ(label, py::str(""))) continue;
        if (!differ(p0[0], p1[0]) && !differ(p0[1], p1[1])) continue;
        py::dict label_font;
        label_font["size"] = 10;
        label_font["color"] = "#4a5568";
        figure.attr(KS("add_annotation"))(py::arg("x") = half_sum(p0[0], p1[0]), py::arg("y") = half_sum(p0[1], p1[1]),
                                      py::arg("text") = label, py::arg("font") = label_font,
                                      py::arg("showarrow") = true, py::arg("arrowhead") = 1,
                                      py::arg("arrowcolor") = "lightgray", py::arg("yshift") = 0);
    }
    // 8.
    figure.attr(KS("update_traces"))(py::arg("textposition") = "top center");

    // 9, 10. A div without the library, made embeddable.
    py::object div = pyo.attr(KS("plot"))(figure, py::arg("output_type") = "div", py::arg("include_plotlyjs") = false);
    if (!reusable) return finish(div);
    std::string id;
    std::string kept = chart_template(utf8(div), id);
    if (kept.empty()) {
        // Not the markup expected: the figure is drawn again with its own title.
        py::object first = figure.attr(KS("layout")).attr(KS("annotations"))[py::int_(0)];
        first.attr(KS("text")) = corner_title;
        return finish(pyo.attr(KS("plot"))(figure, py::arg("output_type") = "div", py::arg("include_plotlyjs") = false));
    }
    if (cache.size() >= 256) cache.clear();
    cache[key] = kept;
    return finish(fill(kept, id));
}

namespace ce = kestrum::native::cause_effect;

// One table of a knowledge graph as its lists of texts: node, related node, title, colour, page address
// and, for the relations, the line label.
struct TextTable {
    std::vector<PyObject*> node, related, title, color, url, edge_label;  // borrowed from the caller's lists
    bool labelled = false;
    std::size_t rows = 0;
};

// The table of `columns` (a tuple of five or six lists of exact texts, equally long), or false.
bool text_table_of(const py::handle& columns, TextTable& out) {
    if (!PyTuple_CheckExact(columns.ptr())) return false;
    const Py_ssize_t width = PyTuple_GET_SIZE(columns.ptr());
    if (width != 5 && width != 6) return false;
    std::vector<PyObject*>* into[] = {&out.node, &out.related, &out.title, &out.color, &out.url, &out.edge_label};
    for (Py_ssize_t c = 0; c < width; ++c) {
        PyObject* cells = PyTuple_GET_ITEM(columns.ptr(), c);
        if (!PyList_CheckExact(cells)) return false;
        const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(cells));
        if (c == 0) out.rows = n;
        else if (n != out.rows) return false;
        for (std::size_t r = 0; r < n; ++r) {
            PyObject* cell = PyList_GET_ITEM(cells, static_cast<Py_ssize_t>(r));
            if (!PyUnicode_CheckExact(cell)) return false;
            into[c]->push_back(cell);
        }
    }
    out.labelled = width == 6;
    return true;
}

// The graph the cause-effect builder makes of text tables, as plain data: nodes in the order the graph
// first met them (by their text), each with the attributes its last row gave (none for a node only an
// edge named), and each node's neighbours in the order its edges were added.
class PlainGraph {
  public:
    struct Node {
        PyObject* key = nullptr;
        bool drawn = false;  // given attributes by a row
        py::object x, y;     // its position
        PyObject* label = nullptr;
        PyObject* color = nullptr;
    };

    // The node of a text (added when new); nullopt for a text UTF-8 cannot hold.
    std::optional<std::size_t> node(PyObject* key) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        auto [it, added] = at_.emplace(std::string(utf8, static_cast<std::size_t>(size)), nodes_.size());
        if (added) {
            nodes_.push_back(Node{key});
            adjacent_.emplace_back();
        }
        return it->second;
    }

    void edge(std::size_t u, std::size_t v) {
        auto link = [&](std::size_t from, std::size_t to) {
            std::vector<std::size_t>& next = adjacent_[from];
            if (std::find(next.begin(), next.end(), to) == next.end()) next.push_back(to);
        };
        link(u, v);
        if (u != v) link(v, u);
    }

    std::vector<Node>& nodes() { return nodes_; }

    // The edges as the graph lists them: each node's neighbours not listed before it, node by node.
    std::vector<std::pair<std::size_t, std::size_t>> edges() const {
        std::vector<std::pair<std::size_t, std::size_t>> out;
        std::vector<bool> seen(nodes_.size(), false);
        for (std::size_t n = 0; n < nodes_.size(); ++n) {
            for (std::size_t next : adjacent_[n])
                if (!seen[next]) out.emplace_back(n, next);
            seen[n] = true;
        }
        return out;
    }

  private:
    std::vector<Node> nodes_;
    std::vector<std::vector<std::size_t>> adjacent_;
    std::unordered_map<std::string, std::size_t> at_;
};

// The knowledge graph's chart of three tables of texts (entity types, relations, attributes), as
// plot_cause_effect_chart draws the graph add_nodes_to_cause_effect_elements makes of them (levels 1,
// 1 and 2 of two, left to right, no marker or progress column, each node's marker the colour scale's),
// made without the graph object: the same markup (but for its fresh div id), the same random draws (one
// progress per row, drawn after the figure and not kept: no chart shows them) and the same page through the embeddable-HTML call; the
// chart is not written into a page. None, with nothing drawn, where that way does not hold: a table that
// is not one of texts, a line label whose end no row placed, the plain figure writer off or refusing a
// value.
py::object knowledge_graph_chart(py::object entity, py::tuple tables, py::object larger_vertical_elements,
                                 py::object node_marker_symbol, py::object plot_title, py::object colorbar_label) {
    if (!figure::direct_enabled() || PyTuple_GET_SIZE(tables.ptr()) != 3) return py::none();
    TextTable parts[3];
    for (int t = 0; t < 3; ++t)
        if (!text_table_of(tables[t], parts[t])) return py::none();
    const ce::Orientation orientation = ce::parse_orientation("left to right");
    const double larger = ce::as_real(larger_vertical_elements);
    PlainGraph graph;
    struct Line {
        std::size_t from, to;
        PyObject* label;
    };
    std::vector<Line> lines;
    std::size_t rows = 0;
    for (int t = 0; t < 3; ++t) {
        const TextTable& table = parts[t];
        ce::LevelLayout layout;
        layout.number_of_levels = 2;
        layout.level = t == 2 ? 2 : 1;
        layout.larger_vertical_elements = larger;
        layout.elements_in_level = static_cast<double>(table.rows);
        const std::vector<ce::ChartPoint> positions = ce::level_positions(layout, orientation);
        for (std::size_t i = 0; i < table.rows; ++i) {
            std::optional<std::size_t> key = graph.node(table.node[i]);
            if (!key) return py::none();
            PlainGraph::Node& node = graph.nodes()[*key];
            py::list position = ce::position_value(positions.at(i), true);
            node.drawn = true;
            node.x = position[0];
            node.y = position[1];
            node.label = table.title[i];
            node.color = table.color[i];
            std::optional<std::size_t> linked = graph.node(table.related[i]);
            if (!linked) return py::none();
            graph.edge(*linked, *key);
            if (table.labelled) lines.push_back({*linked, *key, table.edge_label[i]});
        }
        rows += table.rows;
    }
    // A line label reads both ends' positions: an end no row placed has none (the graph's way raises).
    for (const Line& line : lines)
        if (!graph.nodes()[line.from].drawn || !graph.nodes()[line.to].drawn) return py::none();

    py::object none = py::none();
    DrawnNodes n;
    for (auto [a, b] : graph.edges()) {
        const PlainGraph::Node &from = graph.nodes()[a], &to = graph.nodes()[b];
        if (!from.drawn || !to.drawn) continue;
        n.edge_x.append(from.x);
        n.edge_x.append(to.x);
        n.edge_x.append(none);
        n.edge_y.append(from.y);
        n.edge_y.append(to.y);
        n.edge_y.append(none);
    }
    py::object size = py::int_(45), line_width = py::int_(1), line_color = py::str("lightgray");
    for (const PlainGraph::Node& node : graph.nodes()) {
        if (!node.drawn) continue;
        n.node_x.append(node.x);
        n.node_y.append(node.y);
        n.symbols.append(node_marker_symbol);
        n.sizes.append(size);
        n.line_widths.append(line_width);
        n.line_colors.append(line_color);
    }
    for (const PlainGraph::Node& node : graph.nodes()) {
        if (!node.drawn) continue;
        n.texts.append(node_text(node.label));
        n.colors.append(py::handle(node.color));
    }
    n.scale = any_number(n.colors);
    const LabelLines label_lines{lines.size(), [&](std::size_t i) {
                                     const PlainGraph::Node &from = graph.nodes()[lines[i].from],
                                                            &to = graph.nodes()[lines[i].to];
                                     return LabelLine{from.x, from.y, to.x, to.y,
                                                      py::reinterpret_borrow<py::object>(lines[i].label)};
                                 }};
    py::object corner_title = entity.attr(KS("dc_title"))();
    std::string div;
    try {
        div = direct_div(n, label_lines, corner_title, plot_title, colorbar_label);
    } catch (figure::NotPlain&) {
        return py::none();
    }
    // One progress drawn per row, as the builder draws them (random.randint read once for the rows).
    if (rows > 0) {
        py::object randint = kestrum::native::loaded_module("random").attr(KS("randint"));
        py::object low = py::int_(ce::kProgressMin), high = py::int_(ce::kProgressMax);
        for (std::size_t i = 0; i < rows; ++i) randint(low, high);
    }
    return state("dw_get_plotly_chart_embeddable_html")(to_py(div));
}

}  // namespace

void bind_cause_effect_chart(py::module_& m) {
    // Shared by every call that passes no line labels; only read.
    py::list default_edge_labels;
    m.def("plot_cause_effect_chart", &plot_chart, py::arg("self"), py::arg("entity"), py::arg("Graph"),
          py::arg("edge_labels") = default_edge_labels, py::arg("node_marker_symbol") = "circle",
          py::arg("plot_title") = "Benefit Realisation Map", py::arg("colorbar_label") = "Progress",
          py::arg("render_plot") = true,
          "Draws a cause-effect graph as an embeddable Plotly network chart and returns its HTML; with "
          "render_plot it is also written into the page through self.w when the view has one.");
    m.def("_knowledge_graph_chart", &knowledge_graph_chart, py::arg("entity"), py::arg("tables"),
          py::arg("larger_vertical_elements"), py::arg("node_marker_symbol"), py::arg("plot_title"),
          py::arg("colorbar_label"),
          "The knowledge graph's chart of its three tables of texts, (node, related_node, dc_title, color, url"
          "[, edge_label]) lists each, as plot_cause_effect_chart draws the graph the cause-effect builder "
          "makes of them, without drawing it into a page; None where that does not hold.");
}

}  // namespace kestrum::dremont::cards
