// The reporting pages' chart and KPI summary endpoints: thin shells over the savings and confidence
// builders of nodrin, nessel, varrick and calvet. Each sets the request locale from the page's
// language, hands the date range on as received, and turns a builder failure into a 500 naming what
// could not be built. The builders draw their own charts; the shells add nothing to them.
#include <array>

#include "chat_endpoints.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"

namespace kestrum::pelmar {

using namespace pybind11::literals;

namespace {

enum class Answer { chart, summary };

struct Report {
    const char* handler;
    const char* module;   // pelmar's lazy attribute of the builder's deliverable
    const char* builder;
    Answer answer;
    const char* prefix;   // of the 500 detail, followed by the builder's error text
};

// In route order.
constexpr std::array<Report, 20> kReports{{
    {"deterministic_plans_savings_chart", "nodrin", "build_savings_chart_html", Answer::chart,
     "Could not build savings chart: "},
    {"deterministic_plans_savings_by_plan_chart", "nodrin", "build_savings_by_plan_chart_html", Answer::chart,
     "Could not build savings-by-plan chart: "},
    {"executions_savings_chart", "nessel", "build_execution_overview_chart_html", Answer::chart,
     "Could not build executions savings chart: "},
    {"executions_savings_by_plan_chart", "nessel", "build_execution_overview_by_plan_chart_html", Answer::chart,
     "Could not build executions savings-by-plan chart: "},
    {"executions_savings_by_method_chart", "nessel", "build_execution_overview_by_method_chart_html", Answer::chart,
     "Could not build executions savings-by-method chart: "},
    {"executions_savings_summary", "nessel", "build_execution_overview_summary", Answer::summary,
     "Could not build executions savings summary: "},
    {"deterministic_plans_savings_summary", "nodrin", "build_savings_summary", Answer::summary,
     "Could not build savings summary: "},
    {"nl_analytical_queries_savings_by_month_chart", "varrick", "build_savings_by_month_chart_html", Answer::chart,
     "Could not build NL analytical queries savings chart: "},
    {"nl_analytical_queries_savings_by_action_type_chart", "varrick", "build_savings_by_action_type_chart_html",
     Answer::chart, "Could not build NL analytical queries savings-by-action-type chart: "},
    {"nl_answers_confidence_by_month_chart", "calvet", "build_confidence_by_month_chart_html", Answer::chart,
     "Could not build confidence-by-month chart: "},
    {"nl_answers_confidence_by_method_type_chart", "calvet", "build_confidence_by_method_type_chart_html",
     Answer::chart, "Could not build confidence-by-method-type chart: "},
    {"nl_answers_confidence_by_plan_chart", "calvet", "build_confidence_by_plan_chart_html", Answer::chart,
     "Could not build confidence-by-plan chart: "},
    {"nl_answers_confidence_by_database_chart", "calvet", "build_confidence_by_database_chart_html", Answer::chart,
     "Could not build confidence-by-database chart: "},
    {"nl_answers_confidence_by_database_method_type_chart", "calvet",
     "build_confidence_by_database_method_type_chart_html", Answer::chart,
     "Could not build confidence-by-database-method-type chart: "},
    {"nl_answers_confidence_by_database_method_chart", "calvet", "build_confidence_by_database_method_chart_html",
     Answer::chart, "Could not build confidence-by-database-method chart: "},
    {"nl_analytical_queries_savings_summary", "varrick", "build_savings_summary", Answer::summary,
     "Could not build NL analytical queries savings summary: "},
    {"nl_answers_confidence_summary", "calvet", "build_confidence_summary", Answer::summary,
     "Could not build confidence summary: "},
    {"deterministic_plans_confidence_summary", "calvet", "build_deterministic_plans_confidence_summary",
     Answer::summary, "Could not build deterministic plans confidence summary: "},
    {"deterministic_plans_confidence_by_method_type_chart", "calvet",
     "build_plans_confidence_by_method_type_chart_html", Answer::chart, "Could not build chart: "},
    {"deterministic_plans_confidence_by_database_method_type_chart", "calvet",
     "build_plans_confidence_by_database_method_type_chart_html", Answer::chart, "Could not build chart: "},
}};

// The builder's error as the detail of a 500: the prefix and str(error), raised from it.
[[noreturn]] void build_failed(const Report& report, py::error_already_set& error) {
    py::object cause = error.value();
    py::str text = py::str(cause);
    py::object failure = chat::attr("HTTPException")("status_code"_a = 500,
                                                     "detail"_a = py::str(report.prefix) + text);
    PyException_SetCause(failure.ptr(), cause.release().ptr());  // steals the reference
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), failure.ptr());
    throw py::error_already_set();
}

py::object serve(const Report& report, const py::object& request, const py::object& lang,
                 const py::object& start_date, const py::object& end_date) {
    // Outside the guard: a failure here is the framework's own, and there is nothing to reset.
    py::object locale = chat::attr("_resolve_request_locale")(lang, request);
    py::object token = chat::attr("set_request_locale")(locale);
    py::object result;
    {
        chat::LocaleGuard guard(token);  // resets on every way out, BaseException included
        try {
            py::object builder = chat::attr(report.module).attr(report.builder);
            result = builder("start_date"_a = start_date, "end_date"_a = end_date);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            build_failed(report, error);
        }
        guard.reset_now();  // a failing reset after a good build replaces the answer
    }
    if (report.answer == Answer::summary) return result;
    py::dict out;
    out["chart_html"] = result;
    return out;
}

}  // namespace

void bind_reporting_endpoints(py::module_& m) {
    py::object reg = m.attr("_register_handler");
    for (const Report& report : kReports) {
        const Report* row = &report;
        reg(report.handler,
            py::cpp_function(
                [row](py::object request, py::object lang, py::object start_date, py::object end_date) {
                    return serve(*row, request, lang, start_date, end_date);
                },
                py::name(report.handler), py::arg("request"), py::arg("lang") = py::none(),
                py::arg("start_date") = py::none(), py::arg("end_date") = py::none()));
    }
}

}  // namespace kestrum::pelmar
