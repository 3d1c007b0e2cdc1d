#pragma once
// Native-query savings: the token estimate of a natively answered sentence, its stamp on the NL
// Answer, and the savings reports by month and by action type with their KPI figures.
#include <pybind11/pybind11.h>

#include "kestrum/native/module_glue.hpp"
#include "kestrum/native/py_bridge.hpp"

#include <functional>
#include <string>

namespace kestrum::varrick {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_agentic_logic.varrick";

// The module as importing it gives it, and a name of its dict read now (tests and other modules
// replace them).
using native::loaded_module;
py::module_ self_module();
py::object state(const char* name);

// One dw_log line at `relevance`, with a colour or without (nullptr).
void log_line(int relevance, const std::string& text, const char* colour = nullptr);

// As log_line, for a line put together from values: `render` runs only when the line is printed.
void log_lazy(int relevance, std::function<std::string()> render, const char* colour = nullptr);

// The text of a caught Python error; str(value) as UTF-8; the same for a log line, never raising.
using native::glue::error_text;
using native::glue::text_of;
using native::glue::loose_text;



// Python truthiness; a failing __bool__ raises.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `_`(text) of the module dict.
py::object translated(const char* text);

// The savings module the stamps and reports rest on (its column guard and date filter), as bound.
py::object nodrin();

// The savings frame of the stamped native answers narrowed to a date range (nodrin's filter).
py::object savings_frame_in_range(py::object start_date, py::object end_date);

void bind_estimate(py::module_& m);
void bind_reports(py::module_& m);
void bind_charts(py::module_& m);

}  // namespace kestrum::varrick
