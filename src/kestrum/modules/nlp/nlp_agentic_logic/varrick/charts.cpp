// The native-query savings charts: one grouped horizontal bar figure of saved input and output tokens
// per label, and the two public builders (by month, by action type). The fragment loads the
// page-local Plotly script (/ext/kestrum/plotly.min.js) through dremont, so the charts draw offline
// and under a strict script policy.
#include "varrick.hpp"
#include "kestrum/native/chart_layout.hpp"
#include "kestrum/native/interned_text.hpp"

#include <algorithm>

namespace kestrum::varrick {

namespace {

constexpr const char* kEmptyMessage =
    "No native analytical answers recorded yet. Ask analytical queries, charts or summaries to start tracking the "
    "LLM tokens saved.";

// The keys become keyword arguments of update_layout. As the bars lie flat, the token axis is x
// and the category title belongs to y.
py::dict savings_layout(const py::object& title, const py::object& category_title, long height) {
    py::dict layout;
    layout["title"] = native::charts::top_left_title(title);
    layout["xaxis"] = native::charts::value_axis(translated("Tokens"));
    layout["yaxis"] = native::charts::reversed_category_axis(category_title);
    layout["barmode"] = "group";
    layout["height"] = height;
    layout["legend"] = native::charts::top_legend();
    layout["margin"] = native::charts::margins(60, 20, 140, 60);
    layout["template"] = "plotly_white";
    return layout;
}

// With orientation "h" the labels go on y and the numbers on x; swapping them would break the
// bars. Labels and values are matched by position, so both series need the order of the labels.
py::object bar(const py::object& labels, const py::object& values, const char* name, const char* colour) {
    py::dict trace;
    trace["orientation"] = "h";
    trace["y"] = labels;
    trace["x"] = values;
    trace["name"] = translated(name);
    trace["marker_color"] = colour;
    return loaded_module("plotly.graph_objects").attr(KS("Bar"))(**trace);
}

py::object build_figure_html(py::object labels, py::object input_series, py::object output_series, py::object title,
                             py::object xaxis_title, py::object empty_message) {
    // No labels means nothing to draw, so the message is returned before Plotly is looked up.
    // Labels must support truth testing and len(), as a list does.
    if (!truthy(labels)) return native::charts::empty_chart_html(empty_message);
    py::list traces;
    traces.append(bar(labels, input_series, "Input tokens saved", "#1677ff"));
    traces.append(bar(labels, output_series, "Output tokens saved", "#52c41a"));
    py::object figure = loaded_module("plotly.graph_objects").attr(KS("Figure"))(py::arg("data") = traces);
    // Each label gets 70 pixels for its pair of bars, plus 100 of fixed space, and never less than
    // 400 in total: 4 labels give 380, raised to 400, while 5 give 450.
    long height = std::max<long>(400, 70 * static_cast<long>(py::len(labels)) + 100);
    figure.attr(KS("update_layout"))(**savings_layout(title, xaxis_title, height));
    py::dict config;
    config["displaylogo"] = false;
    config["responsive"] = true;
    // Gives a bare fragment without a page around it and without the Plotly script, which the
    // embedding step below provides.
    py::object html = figure.attr(KS("to_html"))(py::arg("full_html") = false, py::arg("include_plotlyjs") = false,
                                             py::arg("config") = config);
    return loaded_module("kestrum.modules.nlp.platform.dremont").attr(KS("dw_get_plotly_chart_embeddable_html"))(html);
}

// What differs between the two charts: the module function that aggregates the rows, the key of
// its result that holds the labels, and the texts. The texts are kept untranslated, because these
// constants are built at load time and the translation is made at each call.
struct Builder {
    const char* aggregation;
    const char* label_key;
    const char* title;
    const char* axis_title;
};

const Builder kByMonth{"aggregate_savings_by_month", "months",
                       "Estimated LLM token savings from native analytical answers (by month)", "Month"};
const Builder kByActionType{"aggregate_savings_by_action_type", "actions",
                            "Estimated LLM token savings from native analytical answers (by action type)",
                            "Action type"};

// Takes the savings rows in the date range, hands them to the aggregation named by the builder,
// and draws the result. The aggregation must return a mapping with the builder's label key plus
// "input" and "output", all three in the same order.
py::object build_chart(const Builder& b, py::object start_date, py::object end_date) {
    py::object df = savings_frame_in_range(start_date, end_date);
    py::object data = state(b.aggregation)(df);
    // The titles and the message are passed by name because the bound function takes them as
    // keyword-only arguments.
    return state("_build_varrick_figure_html")(data[py::str(b.label_key)], data[py::str("input")],
                                               data[py::str("output")], py::arg("title") = translated(b.title),
                                               py::arg("xaxis_title") = translated(b.axis_title),
                                               py::arg("empty_message") = translated(kEmptyMessage));
}

}  // namespace

// The figure function is bound under the very name that build_chart looks up, so renaming it here
// means changing it there too. The two public builders share build_chart and differ just in the
// Builder constant they pass. Both dates default to None and are handed on as they are to
// savings_frame_in_range.
void bind_charts(py::module_& m) {
    m.def("_build_varrick_figure_html", &build_figure_html, py::arg("labels"), py::arg("input_series"),
          py::arg("output_series"), py::kw_only(), py::arg("title"), py::arg("xaxis_title"), py::arg("empty_message"),
          "Saved input and output tokens per label as grouped horizontal bars, an HTML fragment (the empty state "
          "when there are no labels).");
    m.def(
        "build_savings_by_month_chart_html",
        [](py::object start_date, py::object end_date) { return build_chart(kByMonth, start_date, end_date); },
        py::arg("start_date") = py::none(), py::arg("end_date") = py::none(),
        "The chart of the tokens native answers saved, by month.");
    m.def(
        "build_savings_by_action_type_chart_html",
        [](py::object start_date, py::object end_date) { return build_chart(kByActionType, start_date, end_date); },
        py::arg("start_date") = py::none(), py::arg("end_date") = py::none(),
        "The chart of the tokens native answers saved, by action type.");
}

}  // namespace kestrum::varrick
