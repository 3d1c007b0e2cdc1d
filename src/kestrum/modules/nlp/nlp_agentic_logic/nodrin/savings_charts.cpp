// The plan-savings charts (by month and by plan: four stacked bar series of saved tokens and the
// dotted line of the fully agentic baseline) and the summary of the Deterministic Savings cards. The
// Plotly script is served by the host itself (/ext/kestrum/plotly.min.js), as for the confidence charts.
#include "kestrum/native/chart_layout.hpp"
#include "savings.hpp"

#include <algorithm>
#include <array>

namespace kestrum::nodrin::savings {

namespace {

// Ends in .js, so Plotly's to_html writes a script tag pointing at this path instead of embedding
// the library in each fragment.
constexpr const char* kPlotlyScript = "/ext/kestrum/plotly.min.js";
constexpr const char* kEmptyMessage =
    "No deterministic plan executions with a measured agentic baseline yet. Promote an agentic plan or set a "
    "baseline in the Deterministic Plan Builder to start tracking savings.";

// series is the key looked up in the aggregate mapping. name stays untranslated here and goes
// through tr() when the figure is built.
struct BarTrace {
    const char* series;
    const char* name;
    const char* colour;
};

// The order is both the stacking order and the order in which the traces are added. The keys must
// match the first four of kSeriesKeys in savings_reports.cpp, since a key absent from the mapping
// raises when the trace is built.
constexpr std::array<BarTrace, 4> kBars{{
    {"det_input", "Full deterministic — input tokens saved", "#1677ff"},
    {"det_output", "Full deterministic — output tokens saved", "#69b1ff"},
    {"agp_input", "Agentic planner + deterministic — input tokens saved", "#52c41a"},
    {"agp_output", "Agentic planner + deterministic — output tokens saved", "#95de64"},
}};

py::object tr(const char* text) { return state("_")(text); }

using native::charts::font;

py::dict axis(const py::object& title) { return native::charts::value_axis(title); }

// Uses Python truthiness, so 0 and 0.0 count as zero and an empty list gives false.
bool any_nonzero(const py::object& values) {
    for (py::handle v : values) {
        if (truthy(v)) return true;
    }
    return false;
}

// labels[i] belongs to position i of each list in series. The four bar keys are required;
// baseline_total is optional.
py::object build_savings_figure_html(py::object labels, py::object series, py::object title, py::object xaxis_title,
                                     py::object empty_message, py::object orientation) {
    if (!truthy(labels)) {
        return native::charts::empty_chart_html(empty_message);
    }
    // Compared with Python's own ==, so an orientation of another type does not fail here.
    // Anything unequal to "h" takes the vertical layout, while the bars still receive the value as
    // passed.
    PyObject* horizontal_r = PyObject_RichCompare(orientation.ptr(), py::str("h").ptr(), Py_EQ);
    if (horizontal_r == nullptr) throw py::error_already_set();
    const bool horizontal = truthy(py::reinterpret_steal<py::object>(horizontal_r));
    // Horizontal bars swap the axes: the labels go to y and the token counts to x. The trace keys,
    // the hover text and the layout below all depend on this one choice.
    const char* category_axis = horizontal ? "y" : "x";
    const char* value_axis = horizontal ? "x" : "y";
    const std::string category_placeholder = horizontal ? "%{y}" : "%{x}";
    // Plotly fills these in the browser; the format groups thousands and drops decimals, so
    // 12345.6 shows as 12,346.
    const std::string value_placeholder = horizontal ? "%{x:,.0f}" : "%{y:,.0f}";

    py::module_ go = loaded_module("plotly.graph_objects");
    py::object figure = go.attr("Figure")();
    for (const BarTrace& bar : kBars) {
        py::dict trace;
        trace["name"] = tr(bar.name);
        trace["marker_color"] = bar.colour;
        trace["orientation"] = orientation;
        trace[category_axis] = labels;
        trace[value_axis] = series[py::str(bar.series)];
        figure.attr("add_trace")(go.attr("Bar")(**trace));
    }

    // An absent baseline_total leaves this empty list, which any_nonzero() rejects, so the chart
    // then has bars only.
    py::object baseline = py::list();
    py::str baseline_key("baseline_total");
    // Returns -1 with a Python exception pending, which has to be thrown on rather than read as
    // "absent".
    int has_baseline = PySequence_Contains(series.ptr(), baseline_key.ptr());
    if (has_baseline < 0) throw py::error_already_set();
    if (has_baseline == 1) baseline = series[baseline_key];
    // With a baseline of zeros only, the trace is left out instead of drawing a dotted line along
    // the axis.
    if (any_nonzero(baseline)) {
        py::dict line;
        line["color"] = "#ff4d4f";
        line["width"] = 2;
        line["dash"] = "dot";
        py::dict marker;
        marker["symbol"] = "diamond";
        marker["size"] = 8;
        marker["color"] = "#ff4d4f";
        py::dict trace;
        trace["mode"] = "lines+markers";
        trace["name"] = tr("Would have spent (full agentic baseline)");
        trace["line"] = line;
        trace["marker"] = marker;
        // For a horizontal chart in English this reads "Would have spent — %{y}: %{x:,.0f}
        // tokens". The empty extra element at the end suppresses the side box in which Plotly
        // repeats the trace name.
        trace["hovertemplate"] = py::str(text_of(tr("Would have spent")) + " — " + category_placeholder + ": " +
                                         value_placeholder + " " + text_of(tr("tokens")) + "<extra></extra>");
        trace[category_axis] = labels;
        trace[value_axis] = baseline;
        figure.attr("add_trace")(go.attr("Scatter")(**trace));
    }

    const long count = static_cast<long>(py::len(labels));
    // Horizontal charts grow by 70 pixels a label above a floor of 400: 4 labels give 380, raised
    // to 400, and 5 give 450. Vertical charts keep one height whatever the count.
    const long height = horizontal ? std::max<long>(400, 100 + 70 * count) : 460;
    py::dict category = axis(xaxis_title);
    // Otherwise Plotly infers the axis type from the labels, and names that look like numbers or
    // dates would be placed on a continuous scale.
    category["type"] = "category";
    // Plotly puts the first category at the bottom of a y axis; reversing it makes the labels read
    // from top to bottom in list order.
    if (horizontal) category["autorange"] = "reversed";
    py::dict values = axis(tr("Tokens"));

    py::dict layout;
    layout["title"] = native::charts::top_left_title(title);
    // xaxis_title names the category axis, so on a horizontal chart it ends up on y and "Tokens"
    // on x.
    layout["xaxis"] = horizontal ? values : category;
    layout["yaxis"] = horizontal ? category : values;
    // Only the bars stack. The baseline is a scatter trace and keeps its own values, so its points
    // can be compared with the full height of each stack.
    layout["barmode"] = "stack";
    layout["height"] = height;
    layout["legend"] = native::charts::top_legend();
    layout["margin"] = native::charts::margins(60, 20, 140, 60);
    layout["template"] = "plotly_white";
    figure.attr("update_layout")(**layout);

    py::dict config;
    config["displaylogo"] = false;
    config["responsive"] = true;
    py::dict kwargs;
    // Gives a fragment to insert in a page, not a whole HTML document.
    kwargs["full_html"] = false;
    kwargs["include_plotlyjs"] = kPlotlyScript;
    kwargs["config"] = config;
    return figure.attr("to_html")(**kwargs);
}

// Reads the table afresh on each call, then filters it. Both steps go through the names registered
// by bind_savings_reports(), not through the C++ functions.
py::object filtered_savings(const py::object& start_date, const py::object& end_date) {
    return state("_filter_df_by_date_range")(state("_varrick_dataframe")(), start_date, end_date);
}

// aggregation names a function that returns one mapping with the labels under label_key and the
// series under their own keys. The mapping is therefore passed whole as series, and the extra
// label entry is simply not read.
py::object savings_chart(const py::object& start_date, const py::object& end_date, const char* aggregation,
                         const char* label_key, const char* title, const char* axis_title, const char* orientation) {
    py::object aggregate = state(aggregation)(filtered_savings(start_date, end_date));
    py::dict kwargs;
    kwargs["title"] = tr(title);
    kwargs["xaxis_title"] = tr(axis_title);
    kwargs["empty_message"] = tr(kEmptyMessage);
    // A null orientation leaves the argument out, so the default "h" set in bind_savings_charts()
    // applies; the by-plan chart relies on this.
    if (orientation != nullptr) kwargs["orientation"] = orientation;
    return state("_build_savings_figure_html")(aggregate[py::str(label_key)], aggregate, **kwargs);
}

py::object build_savings_chart_html(py::object start_date, py::object end_date) {
    return savings_chart(start_date, end_date, "aggregate_monthly_savings", "months",
                         "Token savings from deterministic plan executions (by month)", "Month", "v");
}

py::object build_savings_by_plan_chart_html(py::object start_date, py::object end_date) {
    return savings_chart(start_date, end_date, "aggregate_savings_by_plan", "plans",
                         "Token savings from deterministic plan executions (by plan)", "Deterministic plan", nullptr);
}

bool has_column(const py::object& df, const char* name) {
    int r = PySequence_Contains(df.attr("columns").ptr(), py::str(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The column's values as numbers (unreadable ones 0), summed in row order, the fraction dropped.
py::object column_total(const py::object& df, const char* name) {
    // A table without the column contributes 0 instead of raising.
    if (!has_column(df, name)) return py::int_(0);
    // "coerce" turns unreadable values into NaN instead of raising for the whole column.
    py::object numbers = pandas().attr("to_numeric")(df[py::str(name)], py::arg("errors") = "coerce");
    Number total;
    for (py::handle v : numbers.attr("tolist")()) total.add(number_of(v));
    // Truncated once, after the sum: 1.6 and 1.6 give 3, where truncating each value first would
    // give 2.
    return total.truncated();
}

// The date range limits the tokens and the executions, but not the active plans, which come from
// the registry as it stands now. Executions count each row in the range, including rows without a
// baseline that summarise() keeps out of the charts.
py::dict build_savings_summary(py::object start_date, py::object end_date) {
    py::object df = filtered_savings(start_date, end_date);
    py::object saved_in = py::int_(0);
    py::object saved_out = py::int_(0);
    py::object executions = py::int_(0);
    if (!frame_empty(df)) {
        saved_in = column_total(df, "saved_input_tokens");
        saved_out = column_total(df, "saved_output_tokens");
        executions = py::int_(py::len(df));
    }
    py::object registry = state("load_registry")();
    long active = 0;
    if (truthy(registry)) {
        for (py::handle plan : registry.attr("values")()) {
            // An entry that is not a mapping has no status to read and is passed over. The status
            // must equal "Active" exactly, including case.
            if (!is_mapping(plan)) continue;
            py::object status = get_or_none(plan, "status");
            PyObject* r = PyObject_RichCompare(status.ptr(), py::str("Active").ptr(), Py_EQ);
            if (r == nullptr) throw py::error_already_set();
            if (truthy(py::reinterpret_steal<py::object>(r))) ++active;
        }
    }
    py::dict summary;
    summary["total_tokens_saved_input"] = saved_in;
    summary["total_tokens_saved_output"] = saved_out;
    // Added as Python objects, so the sum is not bound by the width of a C++ integer.
    PyObject* both = PyNumber_Add(saved_in.ptr(), saved_out.ptr());
    if (both == nullptr) throw py::error_already_set();
    summary["total_tokens_saved"] = py::reinterpret_steal<py::object>(both);
    summary["active_plan_count"] = active;
    summary["total_executions"] = executions;
    return summary;
}

}  // namespace

void bind_savings_charts(py::module_& m) {
    // The arguments after series are keyword-only, which is why savings_chart() passes them
    // through kwargs.
    m.def("_build_savings_figure_html", &build_savings_figure_html, py::arg("labels"), py::arg("series"), py::kw_only(),
          py::arg("title"), py::arg("xaxis_title"), py::arg("empty_message"), py::arg("orientation") = "h",
          "The HTML fragment of one plan-savings chart (the empty-state div when there is no label).");
    m.def("build_savings_chart_html", &build_savings_chart_html, py::arg("start_date") = py::none(),
          py::arg("end_date") = py::none(), "The plan-savings chart by month, as an HTML fragment.");
    m.def("build_savings_by_plan_chart_html", &build_savings_by_plan_chart_html, py::arg("start_date") = py::none(),
          py::arg("end_date") = py::none(), "The plan-savings chart by plan, as an HTML fragment.");
    m.def("build_savings_summary", &build_savings_summary, py::arg("start_date") = py::none(),
          py::arg("end_date") = py::none(),
          "The Deterministic Savings figures: tokens saved (input, output, both), active plans, executions.");
}

}  // namespace kestrum::nodrin::savings
