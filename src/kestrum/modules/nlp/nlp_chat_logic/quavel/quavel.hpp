#pragma once
// quavel: the NL sentence answering pipeline (entry, retries, attempts, the ladder of answering methods,
// the native parse and execution), its action determination and the records the LLM methods share.
#include <pybind11/pybind11.h>
#include <pybind11/detail/exception_translation.h>

#include "kestrum/native/interned_text.hpp"

#include "kestrum/native/py_bridge.hpp"

#include <string>

namespace kestrum::quavel {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_chat_logic.quavel";
inline constexpr const char* kTamberl = "kestrum.modules.nlp.platform.tamberl";
inline constexpr const char* kDremont = "kestrum.modules.nlp.platform.dremont";
inline constexpr const char* kOrrin = "kestrum.modules.nlp.platform.orrin";
inline constexpr const char* kGrellin = "kestrum.modules.nlp.nlp_chat_logic.grellin";
inline constexpr const char* kOstrin = "kestrum.modules.nlp.nlp_chat_logic.ostrin";
inline constexpr const char* kVinsk = "kestrum.modules.nlp.nlp_chat_logic.vinsk";
inline constexpr const char* kSorvik = "kestrum.modules.nlp.nlp_chat_logic.sorvik";
inline constexpr const char* kLurrow = "kestrum.modules.nlp.nlp_chat_logic.lurrow";
inline constexpr const char* kCassow = "kestrum.modules.nlp.nlp_chat_logic.cassow";
inline constexpr const char* kOskarn = "kestrum.modules.nlp.nlp_chat_logic.oskarn";
inline constexpr const char* kJaspel = "kestrum.modules.nlp.nlp_chat_logic.jaspel";
inline constexpr const char* kCalvet = "kestrum.modules.nlp.nlp_agentic_logic.calvet";
inline constexpr const char* kVarrick = "kestrum.modules.nlp.nlp_agentic_logic.varrick";
inline constexpr const char* kKelvane = "kestrum.modules.nlp.nlp_agentic_logic.kelvane";
inline constexpr const char* kModels = "kestrum.modules.nlp.models";

// This module's dict: bound neighbours, state and the pipeline's own functions are read from it at
// each call, so that tests and other modules may replace them.
py::dict namespace_dict();
py::object own(const char* name);

// The module as importing it gives it: its sys.modules entry when it is there (importing it again
// only looks it up), else the import itself.
py::module_ loaded_module(const char* name);

// A neighbour's attribute, looked up now.
py::object neighbour(const char* module, const char* name);

// While it lives, the parse entry's parses on this context write their parse details (the HTML of
// sentence_doc_as_html) only when `shown`: a caller that does not show them says so (vinsk's
// _parse_details_shown); the previous value comes back after it. Nothing when vinsk has no such switch.
class ParseDetailsShown {
public:
    explicit ParseDetailsShown(bool shown);
    ~ParseDetailsShown();
    ParseDetailsShown(const ParseDetailsShown&) = delete;
    ParseDetailsShown& operator=(const ParseDetailsShown&) = delete;

private:
    py::object var_, token_;
};

// A later rung's function: None when its module is not installed (an ImportError naming that module)
// or has no such name, with one relevance-1 line naming it. An ImportError raised from inside a
// present module reaches the caller.
py::object optional_neighbour(const char* module, const char* name);

// True when this module's bound dw_log is the host's own and, by its test as it stands now, drops lines
// of this relevance (see native::host_log_drops): such a line need not be handed over, nor its values
// put together.
bool log_drops(int relevance);
bool log_drops(const py::handle& dw_log, int relevance);

// dw_log(relevance, parts...) through this module's bound dw_log (not called for a line it drops).
template <class... Parts>
void log(int relevance, Parts&&... parts) {
    py::object dw_log = own("dw_log");
    if (log_drops(dw_log, relevance)) return;
    dw_log(relevance, std::forward<Parts>(parts)...);
}
template <class... Parts>
void log_coloured(int relevance, const char* colour, Parts&&... parts) {
    py::object dw_log = own("dw_log");
    if (log_drops(dw_log, relevance)) return;
    dw_log(relevance, std::forward<Parts>(parts)..., py::arg("text_color") = colour);
}

py::object translate(const char* text);
py::object translate(const py::object& text);
bool truthy(const py::handle& value);
// getattr(obj, name, fallback).
py::object attr_or(const py::handle& obj, const char* name, const py::handle& fallback);
py::object attr_or_none(const py::handle& obj, const char* name);
// settings.getboolean(section, option), with `fallback` when given: read from the parser's own dicts while
// it is a plain ConfigParser of the library's reads (kestrum/native/config_reads.hpp), else through the
// method, which gives or raises what it gives or raises. `option` is in lower case.
py::object boolean_setting(const py::object& settings, py::handle section, py::handle option,
                           const py::object* fallback = nullptr);
// The exception text of a pybind11 error, as str(error).
std::string error_text(const py::error_already_set& e);
// The error object itself (for log lines that pass the error).
py::object error_object(const py::error_already_set& e);
// The text form of a value (str), HTML-escaped as html.escape does (quotes too): how a text that a
// language model or a user wrote goes into markup the engine builds.
py::str escaped_html(const py::handle& value);
// isinstance(entity, models.NLSentence)
bool is_nl_sentence(const py::handle& entity);
bool is_named_dataset_registry(const py::handle& lake);
// The view-content list's card append of an answer result mapping.
py::object append_answer_card(const py::object& views, const py::object& entity, const py::object& ask_text,
                              const py::object& face, const py::object& answer);
// sentence_text when it differs from the entity's nl_sentence, else "".
py::object card_question_text(const py::object& entity, const py::object& sentence_text);
// A fresh empty list where the caller left the argument out (the default sentinel).
py::object fresh_list(const py::object& value);
py::object default_list_sentinel();
py::object delimit_list();  // the current delimit list of the answering call (a list)
void set_delimit_list(const py::object& items);
// Outside an answering call (no delimit list set), a new list for the scope: set under a token and reset
// when the scope ends, so that nothing stays in the caller's context for later calls to share.
class DelimitScope {
public:
    DelimitScope();
    ~DelimitScope();
    DelimitScope(const DelimitScope&) = delete;
    DelimitScope& operator=(const DelimitScope&) = delete;

private:
    py::object token_;
};

// The pipeline's own functions that call one another. While the module attribute of such a function
// is still the function bound at load and the module's `_pipeline_direct` is true, a caller runs its C++
// straight away: no Python call, no keyword arguments packed and matched again by name. Otherwise it
// calls the module attribute, as a replaced function (a test's stand-in, a timer) must be called.
enum class OwnFunction {
    with_retries,         // _parse_and_execute_actions_for_all_sentences_with_retries
    attempt,              // _parse_and_execute_actions_for_all_sentences_once
    ladder,               // parse_and_execute_actions_for_a_sentence_via_dw_or_llm
    native,               // parse_and_execute_actions_for_a_sentence_via_dw
    export_lake,          // export_knowledge_base_data_lake
    log_parsed,           // log_SVO_SRO_sentence_structures_parsed
    determine,            // determine_action_to_execute
    deterministic_first,  // answers_agentic_action_deterministically_first
    count
};
// Kept at bind time: the module attribute `name` as it was bound (held for the process).
void keep_bound(py::module_& m, OwnFunction which, const char* name);
// True while the direct call of `which` stands for the call through the module attribute.
bool own_direct(OwnFunction which);

using native::as_python_call;

// The C++ of the own functions above, for their direct calls (parameters as the Python names' order).
py::object with_retries_call(py::object self, py::object entity, py::object parse, py::object execute,
                             py::object render, py::object reuse, py::object lake, py::object agent_tools,
                             py::object sro_all, py::object connector, py::object via_dw, py::object targets,
                             py::object chat_delimit);
py::tuple attempt_call(py::object self, py::object entity, py::object parse, py::object execute, py::object render,
                       py::object reuse, py::object lake, py::object agent_tools, py::object sro_all,
                       py::object connector, py::object via_dw, py::object targets, py::object chat_delimit);
py::tuple ladder_call(py::object self, py::object entity, py::object sentence_text, py::object doc_html,
                      py::object subs, py::object command_type, py::object connector, py::object types,
                      py::object attributes, py::object relations, py::object synonyms_df, py::object redis_db,
                      py::object locale, py::object sro_all, py::object existing, py::object parse,
                      py::object execute, py::object render, py::object lake, py::object data_lake,
                      py::object agent_tools, py::object sequence, py::object views, py::object via_dw);
// The defaults of the ladder's parameters a caller may leave out (the objects bound as its defaults).
py::object ladder_default_render();
py::object ladder_default_data_lake();
py::tuple native_call(py::object self, py::object entity, py::object sentence_text, py::object doc_html,
                      py::object subs, py::object command_type, py::object connector, py::object types,
                      py::object attributes, py::object relations, py::object synonyms_df, py::object redis_db,
                      py::object locale, py::object sro_all, py::object one, py::object multiple, py::object existing,
                      py::object parse, py::object execute, py::object render, py::object lake, py::object data_lake,
                      py::object sequence, py::object views, py::object in_a_table);
void export_lake_call(py::object entity, py::object lake);  // the default folder
void log_parsed_call(py::object sro_all, py::object svo_all);
py::tuple determine_call(py::object verb, py::object objects, py::object object_modifiers, py::object locale,
                         py::object synonyms_df);
bool deterministic_first_call(py::object action_to_execute, py::object verb, py::object locale,
                              py::object synonyms_df);

void bind_module_state(py::module_& m);
void bind_records(py::module_& m);
void bind_action_determination(py::module_& m);
void bind_answering_schema(py::module_& m);
void bind_entry(py::module_& m);
void bind_attempt(py::module_& m);
void bind_ladder(py::module_& m);
void bind_native(py::module_& m);
void bind_insert_relations(py::module_& m);
void bind_export(py::module_& m);

inline py::object calvet(const char* name) { return neighbour(kCalvet, name); }

inline bool has_alphanumeric(const py::object& text) {
    for (py::handle ch : text) {
        if (truthy(ch.attr(KS("isalnum"))())) return true;
    }
    return false;
}

inline py::object html_escape(const py::object& text) { return loaded_module("html").attr(KS("escape"))(py::str(text)); }

inline constexpr const char* kRule = "___________________________________________________________________";

inline py::object scope_eids(const py::object& db_connector_eids, const py::object& chat_scope) {
    if (!db_connector_eids.is_none() || chat_scope.is_none()) return db_connector_eids;
    return chat_scope.attr(KS("db_connector_eids"));
}

inline long long token_count(const py::object& usage, const char* key) {
    py::object v = usage.attr(KS("get"))(key);
    if (v.is_none() || !truthy(v)) return 0;
    return py::int_(v).cast<long long>();
}

}  // namespace kestrum::quavel
