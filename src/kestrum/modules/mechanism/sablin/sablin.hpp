#pragma once
// The mechanism repository: a Mechanism's NL Sentences run through the answering pipeline, one
// MechanismResult per entity type they yield, and the links from a result to the concrete records an
// alert run's answers returned. Every write goes through the caller's ORM session.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace kestrum::sablin {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.mechanism.sablin";
inline constexpr const char* kQuavel = "kestrum.modules.nlp.nlp_chat_logic.quavel";
inline constexpr const char* kCalvet = "kestrum.modules.nlp.nlp_agentic_logic.calvet";
inline constexpr const char* kJaspel = "kestrum.modules.nlp.nlp_chat_logic.jaspel";
inline constexpr const char* kEngineTamberl = "kestrum.modules.nlp.platform.tamberl";

// A name of the module's dict, read now (tests and the host replace dw_log, dw_execute_orm, the models).
py::object state(const char* name);

// One dw_log(relevance, text) line; `render` runs only when the host's log would print the line.
void log_line(int relevance, const std::function<std::string()>& render);
void log_text(int relevance, const std::string& text);
// The blank line and the separator line that frame a run.
void log_blank();
void log_separator();

std::string text_of(py::handle value);
bool truthy(py::handle value);
// Whether reading the attribute does not fail as missing (hasattr, other errors raised).
bool has_attribute(py::handle value, const char* name);
// getattr(value, name, None).
py::object attr_or_none(py::handle value, const char* name);

// Whether the error is an ordinary one (an Exception; not an interruption or a request to exit), and its
// text (str(error)).
bool is_ordinary(const py::error_already_set& e);
std::string error_text(const py::error_already_set& e);

// A sentence's label: its non-empty name, else its non-empty text, else the record's text form.
py::object sentence_label(const py::object& sentence);

// Runs `body` inside a SAVEPOINT of the session (begin_nested): released when it ends, rolled back when it
// raises; the error goes on to the caller either way.
void in_savepoint(const py::object& session, const std::function<void()>& body);

// The functions that the two runs share.
py::object extract_entity_type_from_schema(py::object schema);
py::object get_or_create_mechanism_result(py::object session, py::object mechanism, py::object entity_type_name);
py::object find_dataset_for_entity_type(py::object registry, py::object entity_type_name, py::object dataset_names);
py::list dataset_rows_to_entities(py::object session, py::object dataset, py::object entity_type_name);
void add_mechanism_result_entity_instances(py::object session, py::object mechanism_result, py::object entities);

void bind_sentences(py::module_& m);
void bind_alert_run(py::module_& m);
void bind_entity_instances(py::module_& m);
void bind_schema_helpers(py::module_& m);
void bind_dataset_helpers(py::module_& m);
void bind_result_helpers(py::module_& m);

}  // namespace kestrum::sablin
