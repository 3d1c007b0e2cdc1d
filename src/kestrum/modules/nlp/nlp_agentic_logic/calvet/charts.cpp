// The confidence charts: the filtered confidence frame, one single-series bar chart builder and
// eight public builders over the aggregations. The Plotly script is served by the host itself
// (/ext/kestrum/plotly.min.js), so the charts draw offline and under a strict script policy.
#include "calvet.hpp"
#include "kestrum/native/chart_layout.hpp"
#include "kestrum/native/interned_text.hpp"

#include <array>

namespace kestrum::calvet {

namespace {

// Plotly's to_html() treats an include_plotlyjs string that ends in ".js" as the address for a
// script tag's src, and does not embed the library in the fragment. The ending therefore has to
// stay if this path changes.
constexpr const char* kPlotlyScript = "/ext/kestrum/plotly.min.js";
constexpr const char* kNoAnswers = "No answered sentences recorded yet.";

py::object tr(const char* text) { return translated(text); }

py::str empty_fragment(const py::object& message) { return native::charts::empty_chart_html(message); }

using native::charts::font;

// Gives one text per value, in the same order, so the texts line up with the bars. The ".1%"
// format multiplies by 100, so 0.873 becomes "87.3%". A zero or None gets an empty text, which
// leaves its bar without a label and keeps None away from format(), which would raise on it.
py::list percent_texts(const py::object& values) {
    py::object format = loaded_module("builtins").attr(KS("format"));
    py::list texts;
    for (py::handle v : values) {
        texts.append(truthy(v) ? format(v, ".1%") : py::str(""));
    }
    return texts;
}

// The layout shared by the single-series charts and, through grouped_confidence_layout, by two of
// the grouped ones. The bars are horizontal, so the x axis carries the confidence and
// `category_title` goes to the y axis.
py::dict confidence_layout(const py::object& title, const py::object& category_title, long height) {
    py::dict xaxis;
    xaxis["title"] = tr("Confidence probability");
    // Confidences are fractions, so 1 is a full bar. The extra 0.08 leaves room for the text drawn
    // outside the end of a bar near 100%.
    xaxis["range"] = py::make_tuple(0, 1.08);
    xaxis["tickformat"] = ".0%";
    xaxis["automargin"] = true;
    xaxis["tickfont"] = font(11);
    py::dict layout;
    layout["title"] = native::charts::top_left_title(title);
    layout["xaxis"] = xaxis;
    layout["yaxis"] = native::charts::reversed_category_axis(category_title);
    layout["height"] = height;
    layout["margin"] = native::charts::margins(60, 40, 110, 60);
    layout["template"] = "plotly_white";
    layout["showlegend"] = false;
    return layout;
}

// Adapts the single-series layout to several traces per database: the bars stand side by side, and
// the larger top margin makes room for the legend.
py::dict grouped_confidence_layout(const py::object& title, long height) {
    py::dict layout = confidence_layout(title, tr("Database"), height);
    // Without the key, Plotly's own default applies, which shows a legend once there is more than
    // one trace. confidence_layout must keep setting the key: the result of this call is not read,
    // so a missing key would leave a Python error pending.
    PyDict_DelItemString(layout.ptr(), "showlegend");
    layout["barmode"] = "group";
    layout["legend"] = native::charts::top_legend();
    // A py::dict made from an existing dict refers to that same object, so setting "t" changes the
    // margin inside `layout` and nothing has to be stored back.
    py::dict margin = layout["margin"];
    margin["t"] = 140;
    return layout;
}

// With full_html off, the result is a fragment to place in a page, not a whole document. Without
// `with_config`, no config is passed and Plotly's defaults hold, its logo in the mode bar
// included.
py::str export_html(const py::object& figure, bool with_config) {
    py::dict kwargs;
    kwargs["full_html"] = false;
    kwargs["include_plotlyjs"] = kPlotlyScript;
    if (with_config) {
        py::dict config;
        config["displaylogo"] = false;
        config["responsive"] = true;
        kwargs["config"] = config;
    }
    return figure.attr(KS("to_html"))(**kwargs);
}

py::object graph_objects() { return loaded_module("plotly.graph_objects"); }

// Reads the frame, cuts it to the date range, then keeps the rows of the wanted methods. A None
// filter keeps every method, while an empty one matches no row.
py::object confidence_df(py::object start_date, py::object end_date, py::object method_filter) {
    py::object dates = loaded_module("kestrum.modules.nlp.nlp_agentic_logic.nodrin").attr(KS("_filter_df_by_date_range"));
    py::object df = dates(state("_query_confidence_dataframe")(), start_date, end_date);
    // A None or empty frame goes back as it is, before the "answering_method" column is touched.
    if (method_filter.is_none() || df.is_none() || py::len(df) == 0) return df;
    py::set wanted;
    // The filter entries are lower-cased but not trimmed, whereas the column below is both. A
    // stored " Merrit " thus matches the entry "merrit", and entries must come without surrounding
    // spaces.
    for (py::handle entry : method_filter) wanted.add(py::str(entry).attr(KS("lower"))());
    py::object methods = df["answering_method"].attr(KS("astype"))("str").attr(KS("str")).attr(KS("strip"))().attr(KS("str")).attr(KS("lower"))();
    return df[methods.attr(KS("isin"))(wanted)];
}

// `labels` and `confidence_series` are parallel: entry i of each makes bar i. `labels` is tested
// for truth and measured with len(), so it should be a plain list; a pandas Series would raise at
// the test. Despite its name, `xaxis_title` ends up on the vertical axis, where the categories
// are.
py::str build_bar_chart(py::object labels, py::object confidence_series, py::object title, py::object xaxis_title,
                        py::object empty_message, py::object bar_color) {
    if (!truthy(labels)) return empty_fragment(empty_message);
    py::object go = graph_objects();
    py::dict bar;
    bar["orientation"] = "h";
    bar["y"] = labels;
    bar["x"] = confidence_series;
    bar["name"] = tr("Average confidence");
    bar["marker_color"] = bar_color;
    bar["text"] = percent_texts(confidence_series);
    bar["textposition"] = "outside";
    py::object figure = go.attr(KS("Figure"))(go.attr(KS("Bar"))(**bar));
    // 70 pixels per bar plus 100, but at least 400: four labels would give 380 and so get 400,
    // five give 450.
    long height = std::max<long>(400, 70 * static_cast<long>(py::len(labels)) + 100);
    figure.attr(KS("update_layout"))(**confidence_layout(title, xaxis_title, height));
    return export_html(figure, true);
}

// What sets one single-series chart apart from another. `aggregation` names a function of the
// module dict and `label_key` the entry of its result that holds the bar labels. The texts are
// stored untranslated and pass through tr() on each call, so they follow the translation in force
// at that time.
struct SingleChart {
    const char* aggregation;
    const char* label_key;
    const char* title;
    const char* axis_title;
    const char* empty_message;
    const char* colour;
    bool plan_manager;
};

// Runs the chain of frame, aggregation and chart. Each step is looked up in the module dict by
// name, not called as the C++ function above, so a replacement put there takes effect on the next
// call.
py::str single_chart(const SingleChart& chart, py::object start_date, py::object end_date) {
    py::object filter = chart.plan_manager ? state("_PLAN_MANAGER_METHODS") : py::object(py::none());
    py::object df = state("_confidence_df")(start_date, end_date, filter);
    py::dict data = state(chart.aggregation)(df);
    return state("_build_confidence_bar_chart_html")(data[chart.label_key], data["confidence"],
                                                     py::arg("title") = tr(chart.title),
                                                     py::arg("xaxis_title") = tr(chart.axis_title),
                                                     py::arg("empty_message") = tr(chart.empty_message),
                                                     py::arg("bar_color") = chart.colour);
}

// ByMethodType and PlansByMethodType use the same aggregation; they differ in the rows let in, the
// colours, the bar texts and the layout.
enum class GroupedKind { ByMethodType, ByMethod, PlansByMethodType };

// Labels are compared in translated form, so the aggregation must have produced `label` with the
// same translation that `_` gives here. The three arrays are parallel: a label matching
// "probabilistic" gets "#f5222d", or "#fa8c16" in the plans chart. An unmatched label gets the
// fallback colour.
const char* type_colour(const py::object& label, GroupedKind kind) {
    static const std::array<const char*, 3> types{"deterministic", "probabilistic", "hybrid"};
    static const std::array<const char*, 3> general{"#1677ff", "#f5222d", "#fa8c16"};
    static const std::array<const char*, 3> plans{"#52c41a", "#fa8c16", "#1677ff"};
    for (std::size_t i = 0; i < types.size(); ++i) {
        py::object name = state("_METHOD_TYPE_LABELS").attr(KS("get"))(types[i]);
        py::object expected = state("_")(name);
        if (label.equal(expected)) return kind == GroupedKind::PlansByMethodType ? plans[i] : general[i];
    }
    return kind == GroupedKind::PlansByMethodType ? "#722ed1" : "#888888";
}

// Draws one trace per method or method type, each with one bar per database.
py::str grouped_chart(GroupedKind kind, py::object start_date, py::object end_date) {
    static const std::array<const char*, 8> cycle{"#1677ff", "#52c41a", "#fa8c16", "#f5222d",
                                                   "#722ed1", "#13c2c2", "#eb2f96", "#a0d911"};
    bool plans = kind == GroupedKind::PlansByMethodType;
    const char* series_key = kind == GroupedKind::ByMethod ? "methods" : "method_types";
    py::object filter = plans ? state("_PLAN_MANAGER_METHODS") : py::object(py::none());
    py::object df = state("_confidence_df")(start_date, end_date, filter);
    py::dict data = state(kind == GroupedKind::ByMethod ? "aggregate_confidence_by_database_method"
                                                         : "aggregate_confidence_by_database_method_type")(df);
    py::list databases = data["databases"];
    if (databases.empty()) return empty_fragment(tr(kNoAnswers));
    py::list series = data[series_key];
    py::list matrix = data["confidence_matrix"];
    py::object go = graph_objects();
    py::object figure = go.attr(KS("Figure"))();
    for (std::size_t j = 0; j < py::len(series); ++j) {
        py::object label = series[j];
        py::list column;
        // Turns the matrix, which has a row per database, into the column of series j. A short row
        // counts as 0.0, so the column keeps one value per database: [[0.9, 0.5], [0.7]] gives
        // [0.9, 0.7] for j = 0 and [0.5, 0.0] for j = 1.
        for (py::handle row : matrix) {
            column.append(j < py::len(row) ? py::object(row[py::int_(j)]) : py::object(py::float_(0.0)));
        }
        py::dict bar;
        bar["orientation"] = "h";
        bar["y"] = databases;
        bar["x"] = column;
        bar["name"] = label;
        // Methods are coloured by position and the eight colours repeat, so the ninth series (j =
        // 8) has the colour of the first.
        bar["marker_color"] = kind == GroupedKind::ByMethod ? cycle[j % cycle.size()] : type_colour(label, kind);
        if (plans) {
            bar["text"] = percent_texts(column);
            bar["textposition"] = "outside";
        }
        figure.attr(KS("add_trace"))(go.attr(KS("Bar"))(**bar));
    }
    long n = static_cast<long>(databases.size());
    // The plans chart has its own layout and leaves here. Keys such as "xaxis_title" use Plotly's
    // underscore form, which sets `title` inside `xaxis`.
    if (kind == GroupedKind::PlansByMethodType) {
        py::dict layout;
        layout["barmode"] = "group";
        layout["title"] = tr("Average answer confidence probability (by DB × method type)");
        layout["xaxis_title"] = tr("Confidence");
        layout["yaxis_title"] = tr("Database");
        layout["xaxis_tickformat"] = ".0%";
        layout["height"] = std::max<long>(300, 80 * n + 120);
        py::dict margin;
        margin["l"] = 10;
        margin["r"] = 10;
        margin["t"] = 50;
        margin["b"] = 40;
        layout["margin"] = margin;
        py::dict legend;
        legend["orientation"] = "h";
        legend["yanchor"] = "bottom";
        // In units of the plot's height: the legend's bottom edge sits just above the plot, and
        // its right edge lines up with the plot's.
        legend["y"] = 1.02;
        legend["xanchor"] = "right";
        legend["x"] = 1;
        layout["legend"] = legend;
        figure.attr(KS("update_layout"))(**layout);
        return export_html(figure, false);
    }
    bool by_method = kind == GroupedKind::ByMethod;
    py::object title = tr(by_method ? "Average answer confidence probability (by database × answering method)"
                                    : "Average answer confidence probability (by database × method type)");
    // A database takes more height when split by method: three databases give 430 pixels by
    // method, while by method type 370 is raised to 400.
    long height = by_method ? std::max<long>(400, 110 * n + 100) : std::max<long>(400, 90 * n + 100);
    figure.attr(KS("update_layout"))(**grouped_confidence_layout(title, height));
    return export_html(figure, true);
}

const SingleChart kByMonth{"aggregate_confidence_by_month", "months",
                           "Average answer confidence probability (by month)", "Month",
                           "No answered sentences recorded yet. Answers will appear here once the NL engine has "
                           "processed questions.",
                           "#1677ff", false};
const SingleChart kByMethodType{"aggregate_confidence_by_method_type", "method_types",
                                "Average answer confidence probability (by answering method type)",
                                "Answering method type", kNoAnswers, "#52c41a", false};
const SingleChart kByPlan{"aggregate_confidence_by_plan", "plans",
                          "Average answer confidence probability (by deterministic plan)", "Plan",
                          "No deterministic plan answers recorded yet.", "#fa8c16", false};
const SingleChart kByDatabase{"aggregate_confidence_by_database", "databases",
                              "Average answer confidence probability (by database)", "Database", kNoAnswers,
                              "#722ed1", false};
// Equal to kByMethodType except for the last flag, which limits the frame to the methods in
// _PLAN_MANAGER_METHODS.
const SingleChart kPlansByMethodType{"aggregate_confidence_by_method_type", "method_types",
                                     "Average answer confidence probability (by answering method type)",
                                     "Answering method type", kNoAnswers, "#52c41a", true};

}  // namespace

void bind_charts(py::module_& m) {
    m.def("_confidence_df", &confidence_df, py::arg("start_date") = py::none(), py::arg("end_date") = py::none(),
          py::arg("method_filter") = py::none(), "The confidence frame within a date range, optionally of some methods.");
    m.def("_build_confidence_bar_chart_html", &build_bar_chart, py::arg("labels"), py::arg("confidence_series"),
          py::kw_only(), py::arg("title"), py::arg("xaxis_title"), py::arg("empty_message"),
          py::arg("bar_color") = "#1677ff", "A horizontal bar chart of average confidences, as an HTML fragment.");
    // The bound function keeps a reference to `chart`, not a copy, so the record passed must
    // outlive the module, as the namespace-level constants do. A temporary would dangle.
    auto single = [&m](const char* name, const SingleChart& chart) {
        m.def(
            name, [&chart](py::object start_date, py::object end_date) { return single_chart(chart, start_date, end_date); },
            py::arg("start_date") = py::none(), py::arg("end_date") = py::none());
    };
    single("build_confidence_by_month_chart_html", kByMonth);
    single("build_confidence_by_method_type_chart_html", kByMethodType);
    single("build_confidence_by_plan_chart_html", kByPlan);
    single("build_confidence_by_database_chart_html", kByDatabase);
    // The plan manager's methods: registered plans, tool chaining, the workflow agent and the
    // agentic planner with deterministic execution.
    py::set plan_methods;
    for (const char* method : {"deterministic_plan", "merrit", "workflow_agent", "agentic_plan_deterministic_exec"}) {
        plan_methods.add(method);
    }
    // The set is read from the module dict on each call of a plans chart, so replacing it there
    // changes which methods those charts cover.
    m.attr(KS("_PLAN_MANAGER_METHODS")) = plan_methods;
    single("build_plans_confidence_by_method_type_chart_html", kPlansByMethodType);
    // `kind` is captured by value, as it is a parameter that ends with this call, while `m` is
    // used only during binding.
    auto grouped = [&m](const char* name, GroupedKind kind) {
        m.def(
            name, [kind](py::object start_date, py::object end_date) { return grouped_chart(kind, start_date, end_date); },
            py::arg("start_date") = py::none(), py::arg("end_date") = py::none());
    };
    grouped("build_confidence_by_database_method_type_chart_html", GroupedKind::ByMethodType);
    grouped("build_confidence_by_database_method_chart_html", GroupedKind::ByMethod);
    grouped("build_plans_confidence_by_database_method_type_chart_html", GroupedKind::PlansByMethodType);
}

}  // namespace kestrum::calvet
