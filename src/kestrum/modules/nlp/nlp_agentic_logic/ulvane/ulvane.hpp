#pragma once
// Built-in utility tools that agents call like API tools but that run in-process: e-mail, domain and
// tracking-number extraction, and date-time expression normalisation.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace kestrum::ulvane {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_agentic_logic.ulvane";

// A name of the module's dict, read now (tests replace dw_log and _now).
py::object state(const char* name);

// One dw_log line at relevance 0, rendered only when it is printed.
void log_progress(std::function<std::string()> render);

// json.dumps(value) with the standard separators and ASCII escapes.
py::str json_text(const py::handle& value);

// Python truthiness; a failing __bool__ raises.
bool truthy(const py::handle& value);

void bind_extraction(py::module_& m);
void bind_datetime(py::module_& m);

}  // namespace kestrum::ulvane
