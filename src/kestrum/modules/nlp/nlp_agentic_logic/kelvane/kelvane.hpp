#pragma once
// The suggested-sentence generators: the chat panel, the native-syntax rephrasing, the host model list
// and show panels and a DB connector's data, over the LLM, native-syntax and deterministic-plan methods.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace kestrum::kelvane {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_agentic_logic.kelvane";
inline constexpr const char* kGrellin = "kestrum.modules.nlp.nlp_chat_logic.grellin";
inline constexpr const char* kTamberl = "kestrum.modules.nlp.platform.tamberl";

// The module's own dict (set once when it loads), and a name of it, read at each call.
void remember_module(py::module_& m);
py::object own(const char* name);
void set_own(const char* name, const py::object& value);

// One relevance-1 line through the dict's dw_log, put together only when it is printed.
void log1(std::function<std::string()> render);

bool truthy(const py::handle& value);
std::string text_of(const py::handle& value);
// The text of the exception being handled.
std::string error_text(const py::error_already_set& e);

// The settings object of dw_obtain_config.
py::object settings();
// config.getboolean / getint / getfloat / get of section nlp with a fallback.
bool setting_bool(const py::object& config, const char* key, bool fallback);
py::object setting_int(const py::object& config, const char* key, long long fallback);
double setting_float(const py::object& config, const char* key, double fallback);

// `count`, or [nlp] kelvane_count (5 on any failure) when it is None.
py::object resolved_count(const py::object& count);

// A reply's `content`, else its text form.
py::object reply_text(const py::object& reply);

// client.invoke(prompt) through _run_with_timeout(..., "LLM call"): the reply text.
py::object timed_invoke(const py::object& llm, const std::string& prompt);

// Python's repr() of a value.
std::string repr_of(const py::handle& value);

// The language name of a resolved locale, from _LOCALE_LANGUAGE_NAMES.
std::string language_name(const py::object& resolved);

// The tools text of the prompts: "- name: description" lines, or the no-tools line.
std::string tools_text();

// The candidate action lines of a prompt, or the line that asks for a new one.
std::string candidates_block(const py::object& candidates);

// The head of every page prompt: the native-syntax reference, then the locale's vocabulary when there is one.
std::string prompt_head(const py::object& resolved);

// The host's entity registry (Entities of app.modules.common.models), or None when the host has none:
// the module (or a package above it) is not there, or it defines no such name. Any other import failure
// of the host's module is logged for `caller` (a kelvane function name) and also gives None.
py::object host_entity_registry(const char* caller);

// A record's text form for a prompt. A record in the ORM's default form is written Model(name=value, ...)
// without the fields `sensitive` flags; a record with a text form of its own keeps it.
py::object record_text(const py::object& record, const py::object& sensitive);

void bind_locale(py::module_& m);          // the suggestion locale
void bind_llm_access(py::module_& m);      // time limit, timed hop, LLM and documents access
void bind_vocabulary(py::module_& m);      // sentence shape reference, synonyms table, vocabulary block
void bind_parsing(py::module_& m);         // reply parsing and sanitising (with the patterns and tables)
void bind_tools(py::module_& m);           // actionable tools
void bind_grounding(py::module_& m);       // tables referenced by a chat and offered by connectors
void bind_chat_page(py::module_& m);       // the chat panel
void bind_alternative(py::module_& m);     // the native-syntax rephrasing and its block
void bind_alerts(py::module_& m);          // candidate sentences of open exception alerts
void bind_budget(py::module_& m);          // category budget and method shares
void bind_sentences(py::module_& m);       // the native-syntax sentence builder
void bind_methods(py::module_& m);         // the LLM-free methods
void bind_model_pages(py::module_& m);     // list and show panels
void bind_connector_page(py::module_& m);  // a connector's own data
void bind_alert_page(py::module_& m);      // an exception alert's show page
void bind_dashboard_tab(py::module_& m);   // a dashboard tab's models together

inline constexpr const char* kAlertModels = "kestrum.modules.exception_alert.models";

inline py::object label_of(const py::object& name, bool is_model, const py::object& locale) {
    return own("_display_label")(name, py::arg("is_model") = is_model, py::arg("locale") = locale);
}

inline bool null_cell(const py::handle& value) {
    if (value.is_none()) return true;
    if (PyFloat_Check(value.ptr())) {
        double v = PyFloat_AS_DOUBLE(value.ptr());
        return v != v;
    }
    return false;
}

}  // namespace kestrum::kelvane
