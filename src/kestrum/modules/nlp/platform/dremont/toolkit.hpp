#pragma once
// The chart and table toolkit of dremont: charts over DataFrames, chart embedding, the custom-HTML
// sanitiser, DataFrame styling, summaries, KPI banners and Metabase cards. Each feature file binds
// its own names; module.cpp calls the bind_ functions.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::dremont::toolkit {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.platform.dremont";
inline constexpr const char* kLocalPlotlyUrl = "/ext/kestrum/plotly.min.js";

// The dremont module, for reading its current attributes (dw_log, _, the views' helpers).
py::module_ self_module();

// The module attribute `name` now; `fallback_module` gives it when the module lacks it.
py::object module_attr(const char* name, const char* fallback_module = nullptr);

// A library the module binds at load (`go`, `pyo`, `requests`), else the library imported now.
py::object library(const char* name, const char* module_path);

// Calls the module's current dw_log with the given objects (relevance first).
template <class... Values>
void log(Values&&... values) {
    module_attr("dw_log", "corvane_framework.utils.dremont")(std::forward<Values>(values)...);
}

// The module's translation function `_` applied to `text`.
py::object translate(const py::object& text);
inline py::object translate(const char* text) { return translate(py::str(text)); }

// A Python str as UTF-8 (lone surrogates kept, so every str round-trips) and back.
std::string utf8(const py::handle& text);
py::str to_str(std::string_view text);

// The local Plotly library path, read from the module when the views set it up, else the built-in.
std::string local_plotly_url();

// Text-to-text cores of the embedding guard and the sanitiser (plain C++, no Python objects).
struct GuardResult {
    std::string html;
    std::vector<std::string> duplicated_ids;  // empty when nothing was cut
};
GuardResult guard_plotly_containers(const std::string& html);
std::string wrap_plotly_inline_script(const std::string& body, const std::string& plotly_url);
std::string sanitize_custom_html(const std::string& raw, const std::string& plotly_url);
bool script_source_allowed(const std::string& src, const std::string& plotly_url);

// The sanitiser and the embedding as the chart builder calls them (through the module attributes).
py::object call_sanitize(const py::object& html);
py::object call_embed(const py::object& html);

void bind_sanitize(py::module_& m);
void bind_pretty_df(py::module_& m);
void bind_charts(py::module_& m);
void bind_summaries(py::module_& m);
void bind_metabase(py::module_& m);

inline bool contains(const py::handle& container, const py::handle& value) {
    const int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Appends code point `c` as json.dumps writes it inside a text with ensure_ascii: the short escapes,
// printable ASCII as it is, anything else as \uXXXX (beyond the BMP, as its surrogate pair).
void append_json_code_point(std::string& out, char32_t c);

}  // namespace kestrum::dremont::toolkit
