#pragma once
// The glue of a module that reads its neighbours (dw_log, `_`) from its own dict: one log entry through
// the bound dw_log, and the texts of values and caught errors its lines are made of.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace kestrum::native::glue {

namespace py = pybind11;

// Binds in `m` the neighbours such a module reads at each call: tamberl's dw_obtain_config and dw_log,
// and orrin's translation function `_`.
void bind_settings_log_and_translation(py::module_& m);

// dw_log(relevance, text[, text_color=colour]) through `log`, colour nullptr for none; nothing is handed
// over when `log` is the host's own and drops lines of this relevance.
void log_line(const py::object& log, int relevance, const std::string& text, const char* colour);

// As log_line, for a line put together from values: `render` runs only when the line is printed.
void log_lazy(const py::object& log, int relevance, std::function<std::string()> render, const char* colour);

// The text of a caught Python error (str of its value; "error" when that fails too).
std::string error_text(const py::error_already_set& e);

// str(value) as UTF-8.
std::string text_of(py::handle value);

// str(value) for a log line, never raising (an unprintable value is shown by its type).
std::string loose_text(py::handle value);

}  // namespace kestrum::native::glue
