// The execution overview chart: two stacked panels (tokens, then their money value) of saved-token
// bars per bucket and direction, with a dotted marker at the full agentic baseline. The hover
// templates, heights and money series are worked out here; Plotly builds and exports the figure, and
// dremont puts it behind the page-local Plotly script.
#include "kestrum/native/chart_layout.hpp"
#include "nessel.hpp"

#include <string_view>

#include "kestrum/native/py_text.hpp"

namespace kestrum::nessel {

namespace {

constexpr const char* kBaselineColour = "#ff4d4f";

// Output keys end in "_out", except "baseline_output_total", which has to be matched by its full
// name. Every other key, "baseline_input_total" among them, counts as input and so takes the input
// rate.
bool is_output_key(py::handle key) {
    if (PyUnicode_Check(key.ptr())) {
        std::string k = native::utf8_of(key);
        return k == "baseline_output_total" || (k.size() >= 4 && std::string_view(k).substr(k.size() - 4) == "_out");
    }
    // A key that is not a str is asked through its own endswith and equality, so one without an
    // endswith method raises here.
    return truthy(key.attr("endswith")("_out")) || py::reinterpret_borrow<py::object>(key).equal(py::str("baseline_output_total"));
}

// value * rate as Python computes it; ints and floats multiplied here.
py::object times(py::handle value, double rate, const py::object& rate_object) {
    PyObject* v = value.ptr();
    // Only exact floats and ints (bool included, as an int subclass) are multiplied in C++. A
    // float subclass may define its own multiplication, so it goes through PyNumber_Multiply
    // below.
    if (PyFloat_CheckExact(v)) return py::float_(PyFloat_AS_DOUBLE(v) * rate);
    if (PyLong_Check(v)) {
        double d = PyLong_AsDouble(v);
        // -1.0 is both a valid conversion and the error marker, so the error state decides. An int
        // too large for a double raises OverflowError.
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return py::float_(d * rate);
    }
    PyObject* product = PyNumber_Multiply(v, rate_object.ptr());
    if (product == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(product);
}

// Walks the keys in the mapping's own order and builds fresh lists, leaving the token series
// unchanged. With an output rate of 0.00001, a value of 2000 under an "_out" key becomes 0.02.
py::dict to_monetary_series(py::object series, py::object input_rate, py::object output_rate) {
    // Both rates become Python floats up front, so an unusable rate raises before any value is
    // converted.
    py::float_ in(input_rate), out(output_rate);
    const double in_rate = in.cast<double>(), out_rate = out.cast<double>();
    py::dict result;
    for (py::handle key : series) {
        const bool output = is_output_key(key);
        const double rate = output ? out_rate : in_rate;
        const py::object& rate_object = output ? out : in;
        py::list values;
        for (py::handle v : series[key]) values.append(times(v, rate, rate_object));
        result[key] = values;
    }
    return result;
}

// "%{fullData.name}<br>" + category token + ": " + value token + "<extra></extra>".
std::string hover_template(bool horizontal, bool monetary, const std::string& prefix) {
    // Horizontal bars carry their values on x and their labels on y; vertical ones the other way
    // round.
    std::string value_axis = horizontal ? "x" : "y";
    std::string category = horizontal ? "%{y}" : "%{x}";
    // Horizontal money with the prefix "$" gives "$%{x:,.4f}", while vertical tokens give
    // "%{y:,.0f}". The prefix is dropped for tokens even when one is passed.
    std::string value = (monetary ? prefix : std::string()) + "%{" + value_axis + (monetary ? ":,.4f" : ":,.0f") + "}";
    return "%{fullData.name}<br>" + category + ": " + value + "<extra></extra>";
}

// A horizontal chart grows by 140 per label but never falls below 700: 3 labels work out at 620
// and get 700, 4 get 760, 10 get 1600. Vertical charts have a fixed height, as their labels spread
// sideways.
long chart_height(bool horizontal, std::size_t labels) {
    if (!horizontal) return 760;
    return std::max<long>(700, 200 + 140 * static_cast<long>(labels));
}

using native::charts::font;

py::object go() { return loaded_module("plotly.graph_objects"); }

// A key that is absent or holds None gives a new empty list, so the trace is still added, only
// without values.
py::object value_list(const py::object& series, const char* key) {
    py::object values = series.attr("get")(key);
    return values.is_none() ? py::object(py::list()) : values;
}

// Adds the traces to `fig` in place, one bar per bucket and direction. The loop order is the order
// in which Plotly stacks the bars and lists them in the legend, so reordering _BUCKET_ORDER
// changes both. Of the series, only the saved ones and the two baseline totals are read.
void add_traces(py::object fig, py::object labels, py::object series, py::object row, py::object show_legend,
                py::object is_monetary, py::object orientation, py::object currency_symbol) {
    py::object graph = go();
    py::dict names = bucket_labels();
    py::dict colours = state("_BUCKET_COLORS");
    py::object tr = state("_");
    const bool monetary = truthy(is_monetary);
    // Only the text "h" selects the horizontal layout here, but the bars receive the caller's
    // orientation object itself, so the two must agree.
    const bool horizontal = py::str(orientation).cast<std::string>() == "h";
    std::string prefix = monetary ? native::str_utf8_of(currency_symbol) : std::string();
    py::str hover = native::py_text(hover_template(horizontal, monetary, prefix));
    const char* category_axis = horizontal ? "y" : "x";
    const char* value_axis = horizontal ? "x" : "y";
    py::object saved = tr("saved");
    py::object words[2] = {tr("input"), tr("output")};
    const char* directions[2] = {"in", "out"};
    py::object separator = py::str(" — "), blank = py::str(" ");
    for (py::handle bucket : state("_BUCKET_ORDER")) {
        std::string b = py::str(bucket);
        for (int d = 0; d < 2; ++d) {
            py::dict bar;
            bar["name"] = py::str(names[bucket]) + separator + py::str(words[d]) + blank + py::str(saved);
            bar[category_axis] = labels;
            // The key is put together from bucket and direction, "saved_" + bucket + "_in" or
            // "_out", and must match the keys of the aggregated series; a mismatch shows up as an
            // empty bar, not as an error. The temporary string lives until value_list returns.
            bar[value_axis] = value_list(series, ("saved_" + b + "_" + directions[d]).c_str());
            bar["orientation"] = orientation;
            bar["marker_color"] = colours[bucket][py::str(std::string("saved_") + directions[d])];
            // Both panels use the same group names, so a click on the legend entry of the first
            // panel also toggles the matching bar in the second.
            bar["legendgroup"] = b + "-saved-" + directions[d];
            bar["showlegend"] = show_legend;
            bar["hovertemplate"] = hover;
            fig.attr("add_trace")(graph.attr("Bar")(**bar), py::arg("row") = row, py::arg("col") = 1);
        }
    }
    // The dotted baseline only where some position's input plus output total is not zero.
    py::object totals_in = value_list(series, "baseline_input_total");
    py::object totals_out = value_list(series, "baseline_output_total");
    py::list baseline;
    bool nonzero = false;
    py::object zero = py::int_(0);
    // The two lists are walked in step and the shorter one ends the loop, as Python's zip does.
    // Input totals [100, 0] and output totals [50, 0] give the baseline [150, 0], which is drawn
    // because one total is not zero.
    py::iterator a = py::iter(totals_in), b = py::iter(totals_out);
    for (; a != py::iterator::sentinel() && b != py::iterator::sentinel(); ++a, ++b) {
        PyObject* sum = PyNumber_Add((*a).ptr(), (*b).ptr());
        if (sum == nullptr) throw py::error_already_set();
        py::object total = py::reinterpret_steal<py::object>(sum);
        // Comparing stops at the first total that is not zero, but appending goes on, zeros
        // included, so that the baseline points stay aligned with the labels.
        if (!nonzero && truthy(py::reinterpret_steal<py::object>(PyObject_RichCompare(total.ptr(), zero.ptr(), Py_NE)))) {
            nonzero = true;
        }
        baseline.append(total);
    }
    if (!nonzero) return;
    py::dict line;
    line["color"] = kBaselineColour;
    line["width"] = 2;
    line["dash"] = "dot";
    py::dict marker;
    marker["symbol"] = "diamond";
    marker["size"] = 8;
    marker["color"] = kBaselineColour;
    py::dict scatter;
    scatter["mode"] = "lines+markers";
    scatter["name"] = tr("Would have spent (full agentic baseline)");
    scatter[category_axis] = labels;
    scatter[value_axis] = baseline;
    scatter["line"] = line;
    scatter["marker"] = marker;
    scatter["legendgroup"] = "baseline";
    scatter["showlegend"] = show_legend;
    scatter["hovertemplate"] = hover;
    fig.attr("add_trace")(graph.attr("Scatter")(**scatter), py::arg("row") = row, py::arg("col") = 1);
}

py::object empty_fragment(const py::object& message) {
    return native::charts::empty_chart_html(message);
}

py::object build_figure_html(py::object labels, py::object token_series, py::object monetary_series, py::object title,
                             py::object xaxis_title, py::object empty_message, py::object orientation) {
    // Without labels the message fragment is returned before Plotly is imported or the currency is
    // looked up.
    if (!truthy(labels)) return empty_fragment(empty_message);
    py::object tr = state("_");
    py::object symbol = state("get_monetary_currency_symbol")();
    // Title texts use the stripped symbol, while hover texts and tick labels keep its spacing. A
    // symbol "kr " gives "(kr)" in the panel title and "kr 0.5000" on a tick.
    py::object bare_symbol = symbol.attr("strip")();
    py::object money_title = py::str(tr("Monetary Value")) + py::str(" (") + bare_symbol + py::str(") — ") +
                             py::str(tr("estimated from tokens × the configured rate, not a metered cost"));
    const bool horizontal = py::str(orientation).cast<std::string>() == "h";
    py::object make_subplots = loaded_module("plotly.subplots").attr("make_subplots");
    py::object fig = make_subplots(py::arg("rows") = 2, py::arg("cols") = 1,
                                   py::arg("subplot_titles") = py::make_tuple(tr("Tokens"), money_title),
                                   py::arg("vertical_spacing") = horizontal ? 0.12 : 0.16);
    // Fetched from the module dict, not called directly, so a replacement set from Python is used.
    // The arguments are positional and must keep the order of the binding in bind_charts.
    py::object add = state("_add_execution_overview_traces");
    // Only this call shows legend entries; if the money panel showed them as well, each would
    // appear twice. The currency symbol is left at its default, since the tokens panel ignores it.
    add(fig, labels, token_series, 1, true, false, orientation);
    add(fig, labels, monetary_series, 2, false, true, orientation, symbol);

    py::dict layout;
    layout["title"] = native::charts::top_left_title(title, 0.99);
    // Stacking makes the length of a bar the total saved under that label. Plotly's default mode
    // would set the bars side by side.
    layout["barmode"] = "stack";
    layout["height"] = chart_height(horizontal, py::len(labels));
    layout["legend"] = native::charts::top_legend(1.05, 10);
    layout["margin"] = native::charts::margins(60, 20, 170, 60);
    layout["template"] = "plotly_white";
    fig.attr("update_layout")(**layout);

    // Value axes: tokens, then money with the symbol as tick prefix (a d3 format takes no symbol but
    // "$", so the symbol goes in front of the number format for every currency).
    const char* value_update = horizontal ? "update_xaxes" : "update_yaxes";
    // The category axis is whichever one the values do not use, so the two method names swap
    // together with the orientation. The row and col arguments limit each update to one panel.
    const char* category_update = horizontal ? "update_yaxes" : "update_xaxes";
    py::dict tokens_axis;
    tokens_axis["title_text"] = tr("Tokens");
    tokens_axis["automargin"] = true;
    tokens_axis["tickfont"] = font(11);
    fig.attr(value_update)(**tokens_axis, py::arg("row") = 1, py::arg("col") = 1);
    py::dict money_axis;
    money_axis["title_text"] = bare_symbol;
    money_axis["tickprefix"] = symbol;
    money_axis["tickformat"] = ",.4f";
    money_axis["automargin"] = true;
    money_axis["tickfont"] = font(11);
    fig.attr(value_update)(**money_axis, py::arg("row") = 2, py::arg("col") = 1);
    for (int row = 1; row <= 2; ++row) {
        py::dict category_axis;
        category_axis["title_text"] = xaxis_title;
        // Without a fixed category type Plotly guesses from the labels, and month labels such as
        // "Jan-2024" could be read as dates and placed on a time scale.
        category_axis["type"] = "category";
        category_axis["automargin"] = true;
        category_axis["tickfont"] = font(11);
        // Plotly draws a y axis from the bottom up; reversing it puts the first label at the top.
        if (horizontal) category_axis["autorange"] = "reversed";
        fig.attr(category_update)(**category_axis, py::arg("row") = row, py::arg("col") = 1);
    }

    py::dict config;
    config["displaylogo"] = false;
    config["responsive"] = true;
    // The export is a bare div with no Plotly library inside, so it cannot draw by itself; the
    // script has to come from the page.
    py::object html = fig.attr("to_html")(py::arg("full_html") = false, py::arg("include_plotlyjs") = false,
                                          py::arg("config") = config);
    return loaded_module("kestrum.modules.nlp.platform.dremont").attr("dw_get_plotly_chart_embeddable_html")(html);
}

}  // namespace

// The underscore names are also looked up from C++ through state(), here and in the reports, so
// renaming one means changing those lookups too.
void bind_charts(py::module_& m) {
    m.def("_to_monetary_series", &to_monetary_series, py::arg("series"), py::arg("input_rate"), py::arg("output_rate"),
          "A new series mapping in money: output keys at the output rate, every other key at the input rate.");
    m.def("_add_execution_overview_traces", &add_traces, py::arg("fig"), py::arg("labels"), py::arg("series"),
          py::arg("row"), py::arg("show_legend"), py::arg("is_monetary"), py::arg("orientation") = "h",
          py::arg("currency_symbol") = "$",
          "One panel's twelve saved-token bars and, when some baseline is not zero, the dotted baseline.");
    m.def("_build_execution_overview_figure_html", &build_figure_html, py::arg("labels"), py::arg("token_series"),
          py::arg("monetary_series"), py::arg("title"), py::arg("xaxis_title"), py::arg("empty_message"),
          py::arg("orientation") = "h", "The two-panel tokens and money chart as an HTML fragment.");
}

}  // namespace kestrum::nessel
