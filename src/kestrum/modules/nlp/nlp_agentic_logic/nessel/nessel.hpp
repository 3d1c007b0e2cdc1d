#pragma once
// Cross-method execution overview: the answering-method buckets and money rates, the aggregation of
// stamped answers by month, plan and method, the two-panel tokens and money chart, and the reports.
#include <pybind11/pybind11.h>

#include <string>

namespace kestrum::nessel {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_agentic_logic.nessel";

// The module as importing it gives it, itself, and a name of its dict read now (tests and other
// modules replace them).
py::module_ loaded_module(const char* name);
py::module_ self_module();
py::object state(const char* name);

// One dw_log line at `relevance`, with a colour or without (nullptr).
void log_line(int relevance, const std::string& text, const char* colour = nullptr);

// The text of a caught Python error.
std::string error_text(const py::error_already_set& e);

// Python truthiness; a failing __bool__ raises.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `_`(text) of the module dict.
py::object translated(const char* text);

// `_series_keys()` and `_bucket_labels()` of the module dict: the 26 series keys in bucket order, and
// the buckets' display labels in the current locale.
py::list series_keys();
py::dict bucket_labels();

void bind_vocabulary(py::module_& m);
void bind_aggregation(py::module_& m);
void bind_charts(py::module_& m);
void bind_reports(py::module_& m);

}  // namespace kestrum::nessel
