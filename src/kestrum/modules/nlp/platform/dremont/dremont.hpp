#pragma once
// dremont: rendering of query results (dashboard views, charts, styled tables, answer cards).
// Shared helpers of the module's feature files: module state read at call time, logging,
// translation and HTML escaping. Each feature file binds its own names with a bind_<feature>.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

namespace kestrum::dremont {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.platform.dremont";

// Remembers the module object while it loads (the feature files read its dict at call time).
void set_self_module(const py::module_& m);

// The dremont module itself.
py::module_ self_module();

// The current value of one module attribute (host services, constants, patterns): other modules
// and tests replace them in the module dict.
py::object state(const char* name);

// `_`(text) as bound in the module dict now.
py::object translate(const char* text);
// Remembers the host's translation function bound as `_` at load (see translation_gives_texts_back).
void remember_host_translation(const py::object& translate_function);
// Whether `_`(text) now gives any exact str back as it is (the host's own translation in the default
// locale), known without calling it; false whenever that is not known.
bool translation_gives_texts_back();
std::string translate_utf8(const char* text);

// Calls the module's current dw_log with positional values (relevance first). A failing log is
// dropped.
void log_values(const py::tuple& values);

template <class... Values>
void log(Values&&... values) {
    py::gil_scoped_acquire gil;
    try {
        log_values(py::make_tuple(std::forward<Values>(values)...));
    } catch (py::error_already_set& e) {
        e.restore();
        PyErr_Clear();
    }
}

// html.escape(text, quote=True) over UTF-8.
std::string html_escape(std::string_view text);
void html_escape_append(std::string& out, std::string_view text);

// The UTF-8 text of a Python str (no copy of the object's meaning: exactly its code points).
std::string utf8(py::handle text);

// str(value) as UTF-8.
std::string str_utf8(py::handle value);

// Python truthiness; errors raise.
bool truthy(py::handle value);

}  // namespace kestrum::dremont

namespace kestrum::dremont {
// A Python str from UTF-8 text written by utf8() (lone surrogates pass through).
py::str to_py(std::string_view text);
}  // namespace kestrum::dremont

namespace kestrum::dremont {
// getattr(obj, name, fallback): only AttributeError gives the fallback; other errors raise.
py::object attr_or(py::handle obj, const char* name, py::handle fallback);
inline bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

inline int re_flag(const char* name) { return py::module_::import("re").attr(name).cast<int>(); }

}  // namespace kestrum::dremont
