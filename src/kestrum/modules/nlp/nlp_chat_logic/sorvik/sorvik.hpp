#pragma once
// sorvik: sentence action executors and their answer views, and the engine's LLM client access.
// Shared helpers of the feature files: the module's dict (names bound at load are read from it at
// each call), translation, logging, HTML escaping and text conversion.
#include <pybind11/pybind11.h>

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kestrum::sorvik {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_chat_logic.sorvik";

// The module's dict: cached clients and bound neighbours are read from it at each call.
void set_namespace(const py::module_& m);
py::dict namespace_dict();

// A builtin (round, min, str, isinstance) by name.
py::object builtin(const char* name);

// One name of the module's dict now; a missing name raises NameError naming it.
py::object bound(const char* name);

// A neighbour of the module bound on first use rather than at load (the agent toolset's
// create_dw_agent_tools, the plan executor's answer_ask_using_deterministic_planner_and_executor, and
// the plan-file and savings-report modules nodrin and varrick): the module's own entry when one was set
// (a replacement), else the name read from its deliverable now. They are not imported at load, so that
// loading sorvik neither imports them nor closes an import cycle through them; the module's
// `__getattr__` gives them as its attributes.
py::object late_bound(const char* name);
// Whether `name` is one of those names.
bool is_late_bound(std::string_view name);
// The module's own entry for a late-bound name (a replacement), or none when none was set.
py::object late_replacement(const char* name);
void bind_late_names(py::module_& m);

// `_`(text) as bound now, and its UTF-8 form (see keep_translation).
void keep_translation(const py::module_& m);
py::object tr(const char* text);
std::string tr_utf8(const char* text);

// True when `dw_log` is the host's own and drops a line of this relevance (native::host_log_drops).
bool host_drops(const py::object& dw_log, int relevance);

// dw_log(relevance, values...) with an optional text_color; errors of the log reach the caller. A line
// the host's own dw_log drops is not handed over (it would do nothing else).
template <class... Values>
void log_with_colour(const char* colour, int relevance, Values&&... values) {
    py::object dw_log = bound("dw_log");
    if (host_drops(dw_log, relevance)) return;
    if (colour) {
        dw_log(relevance, std::forward<Values>(values)..., py::arg("text_color") = colour);
    } else {
        dw_log(relevance, std::forward<Values>(values)...);
    }
}

// html.escape(text, quote=True) over UTF-8.
std::string html_escape(std::string_view text);
void html_escape_append(std::string& out, std::string_view text);

// The UTF-8 text of a str; str(value) as UTF-8; a str from UTF-8.
std::string utf8(py::handle text);
std::string str_utf8(py::handle value);
py::str to_py(std::string_view text);

bool truthy(py::handle value);

// getattr(obj, name, fallback): only AttributeError gives the fallback. `name` is a spelling of the
// code's own (looked up by its interned text, kept for the process).
py::object attr_or(py::handle obj, const char* name, py::handle fallback);
// hasattr without swallowing other errors of a getter (`name` as for attr_or).
bool has_attr(py::handle obj, const char* name);

// A module imported now (a missing one raises ModuleNotFoundError naming it).
py::module_ import_now(const char* module);

// One keyword argument of a call.
struct Keyword {
    const char* name;
    py::object value;
};

// fn(*positional, **keywords). While fn is one kept at load (keep_for_keyword_calls) and the module's
// `_positional_calls_direct` is true, the keywords go to their parameters' positions, the parameters
// between them taking the function's own defaults (the same arguments, without the function looking
// each of its parameter names up among the keywords).
void keep_for_keyword_calls(const py::handle& fn);
py::object call_with_keywords(const py::handle& fn, std::initializer_list<py::handle> positional,
                              std::span<const Keyword> keywords);
inline py::object call_with_keywords(const py::handle& fn, std::initializer_list<py::handle> positional,
                                     std::initializer_list<Keyword> keywords) {
    return call_with_keywords(fn, positional, std::span<const Keyword>(keywords.begin(), keywords.size()));
}

// Puts an entry of the module's own in place of the pybind11 function `name` just defined (all of
// whose `parameters` parameters are objects): it binds a call's keywords to the parameters by their
// names interned once, the parameters not given taking the pybind11 function's own defaults, and
// hands them to `run` in order. A call it does not bind so (a missing, unknown or repeated argument,
// too many of them), and every call while the module's `switch_name` is false, goes to the pybind11
// function itself, with its own errors.
using EntryRun = py::object (*)(PyObject* const* arguments);
void define_own_entry(py::module_& m, const char* name, const char* switch_name, size_t parameters, EntryRun run);

void bind_keyword_calls(py::module_& m);
void bind_llm_access(py::module_& m);
void bind_column_names(py::module_& m);
void bind_answer_view(py::module_& m);
void bind_native_support(py::module_& m);
void bind_knowledge_graph(py::module_& m);
void bind_query_execution(py::module_& m);
void bind_other_executors(py::module_& m);
void bind_info_execution(py::module_& m);
void bind_perform_execution(py::module_& m);
void bind_answer_extraction(py::module_& m);
void bind_answer_html(py::module_& m);
void bind_agent_steps(py::module_& m);
void bind_final_result(py::module_& m);
void bind_answer_messages(py::module_& m);

// The savings part of a native answer's support content as the savings report module gives it for an
// action: whether the action is eligible, and its (saved input, saved output) pair.
struct SavingsAsked {
    bool eligible = false;
    py::object saved_in, saved_out;
};
// Asks the savings report module (its estimate, with its reads and log lines), as composing does.
SavingsAsked ask_savings(const py::object& action);
// Whether two answers print the same savings table (same eligibility, pairs of the same types and values).
bool same_savings(const SavingsAsked& a, const SavingsAsked& b);
// What the given support content's savings part was made from; not `made` when it is not the content
// this module composed last (another thread's came after it).
SavingsAsked savings_of_support(const py::object& content, bool& made);
// _compose_database_reference_content with its savings part already asked.
py::str compose_support_content(const py::object& connector, const py::object& probability,
                                const py::object& entries, const py::object& action, const SavingsAsked& asked);

// A native card's support content and (`with_metrics`) badge numbers, as _extract_per_entity_probabilities,
// _compose_database_reference_content and compute_native_answer_badge_metrics give them, made at once
// while those and the confidence they use are the ones bound at load: the entries read once, the
// confidence worked out once for both. False (nothing made) otherwise.
bool native_support_made(const py::object& schemas, const py::object& connector, const py::object& probability,
                         const py::object& action, bool with_metrics, py::object& reference, py::object& metrics);

// Whether a function is the module's own dw_reformat_content_as_html (as bound at load).
bool is_own_reformat(PyObject* function);

// dw_reformat_content_as_html(content, collected_tables=...) without the call: never raises an
// ordinary error (a failure is the error paragraph).
std::string reformat_content_as_html(py::handle content, py::handle collected_tables);
// True when a marker of the module's _FAILED_TOOL_OR_QUERY_MARKERS (read now) occurs in `content`.
bool looks_like_failed_output(py::handle content);

inline const std::string kRule62(62, '_');

inline constexpr const char* kTamberl = "kestrum.modules.nlp.platform.tamberl";

inline void write(const py::object& self, bool has_w, const py::object& html) {
    if (has_w) self.attr(KS("w"))(html);
}

// Python objects the answer readers use, imported at first use and kept for the process.
inline py::object kept_import(const char* module, const char* name) { return native::import_name(module, name); }
inline py::object markup_class() {
    static py::object* f = new py::object(kept_import("markupsafe", "Markup"));
    return *f;
}
inline py::object json_loads() {
    static py::object* f = new py::object(kept_import("json", "loads"));
    return *f;
}
inline py::object json_decode_error() {
    static py::object* f = new py::object(kept_import("json", "JSONDecodeError"));
    return *f;
}
inline py::object literal_eval() {
    static py::object* f = new py::object(kept_import("ast", "literal_eval"));
    return *f;
}

}  // namespace kestrum::sorvik
