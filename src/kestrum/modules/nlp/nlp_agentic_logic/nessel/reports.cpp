// The execution overview's entry points: three charts (by month, by plan, by answering method) and
// the KPI summary, each over the stamped answers of the requested date range, read afresh.
#include "frame_rows.hpp"

namespace kestrum::nessel {

namespace {

// What sets one chart apart from another. The aggregation is a function name looked up in the
// module on each request, and label_key is the entry of its result that holds the labels. The
// titles are stored untranslated, so that each request translates them anew.
struct Chart {
    const char* aggregation;
    const char* label_key;
    const char* title;
    const char* axis_title;
    const char* orientation;
};

const Chart kMonthly{"aggregate_execution_overview_monthly", "months",
                     "Probabilistic and Deterministic executions tokens usage and savings (by month)", "Month", "v"};
const Chart kByPlan{"aggregate_execution_overview_by_plan", "plans",
                    "Probabilistic and Deterministic executions tokens usage and savings (by plan)",
                    "Plan / answering method", "h"};
const Chart kByMethod{"aggregate_execution_overview_by_method", "methods",
                      "Probabilistic and Deterministic executions tokens usage and savings (by answering method)",
                      "Answering method", "h"};

// Queries all stamped answers first and leaves the date limits to nodrin's filter; nothing is kept
// between calls.
py::object executions(const py::object& start_date, const py::object& end_date) {
    py::object rows = state("_query_execution_overview_dataframe")();
    return state("nodrin").attr("_filter_df_by_date_range")(rows, start_date, end_date);
}

// Each step goes through a name in the module dict, so replacing one from Python changes all three
// charts.
py::object chart(const Chart& c, py::object start_date, py::object end_date) {
    py::object df = executions(start_date, end_date);
    py::dict series = state(c.aggregation)(df);
    // The labels must leave the mapping before the money conversion, which multiplies every value
    // it finds and would fail on label text.
    py::object labels = series.attr("pop")(c.label_key);
    // The order is input rate, then output rate; summary relies on the same order.
    py::tuple rates = state("get_monetary_rates")();
    py::object money = state("_to_monetary_series")(series, rates[0], rates[1]);
    return state("_build_execution_overview_figure_html")(labels, series, money, translated(c.title),
                                                          translated(c.axis_title), state("_EMPTY_MESSAGE"),
                                                          c.orientation);
}


py::dict summary(py::object start_date, py::object end_date) {
    py::object df = executions(start_date, end_date);
    // For an empty frame these zeros stand, so the result has the same keys as for a filled one.
    py::object used_in = py::int_(0), used_out = py::int_(0), saved_in = py::int_(0), saved_out = py::int_(0);
    if (!is_empty_frame(df)) {
        core::Rows rows;
        read_tokens(df, rows);
        core::Totals t;
        {
            // totals works on plain C++ columns only, so other Python threads may run meanwhile.
            // The block ends before int_of, which creates Python objects and needs the GIL again.
            py::gil_scoped_release nogil;
            t = core::totals(rows);
        }
        used_in = int_of(t.used_in, t.whole_used_in);
        used_out = int_of(t.used_out, t.whole_used_out);
        saved_in = int_of(t.saved_in, t.whole_saved_in);
        saved_out = int_of(t.saved_out, t.whole_saved_out);
    }
    py::tuple rates = state("get_monetary_rates")();
    // Money as Python works it out: each int total times its rate (int * float), summed.
    auto money = [&](const py::object& in, const py::object& out) {
        // 1000 input tokens at 0.000002 and 500 output tokens at 0.00001 give 0.002 + 0.005 =
        // 0.007. Only the sum is rounded, not each product.
        py::object value = in * rates[0] + out * rates[1];
        return loaded_module("builtins").attr("round")(value, 6);
    };
    py::dict result;
    // The totals are Python ints by now, so adding input and output cannot overflow.
    result["total_tokens_used"] = used_in + used_out;
    result["total_tokens_saved"] = saved_in + saved_out;
    result["total_monetary_value_used"] = money(used_in, used_out);
    result["total_monetary_value_saved"] = money(saved_in, saved_out);
    result["input_rate"] = rates[0];
    result["output_rate"] = rates[1];
    result["currency"] = state("get_monetary_currency")();
    return result;
}

}  // namespace

void bind_reports(py::module_& m) {
    // The inner lambda keeps a reference to its Chart for as long as the module function exists.
    // That holds for the namespace-level constants passed below; a local Chart would be gone by
    // the first call.
    auto charts = [&m](const char* name, const Chart& c, const char* doc) {
        m.def(
            name, [&c](py::object start_date, py::object end_date) { return chart(c, start_date, end_date); },
            py::arg("start_date") = py::none(), py::arg("end_date") = py::none(), doc);
    };
    charts("build_execution_overview_chart_html", kMonthly, "The tokens and money chart by month, as HTML.");
    charts("build_execution_overview_by_plan_chart_html", kByPlan, "The tokens and money chart by plan, as HTML.");
    charts("build_execution_overview_by_method_chart_html", kByMethod,
           "The tokens and money chart by answering method, as HTML.");
    m.def("build_execution_overview_summary", &summary, py::arg("start_date") = py::none(),
          py::arg("end_date") = py::none(), "The KPI figures: tokens used and saved, their money value, rates, currency.");
}

}  // namespace kestrum::nessel
