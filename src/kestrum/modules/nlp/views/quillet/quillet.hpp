#pragma once
// quillet: the show-page HTML of NL Chats and NL Sentences. The markup is built by plain C++ over
// UTF-8 text (html.cpp); the drivers (driver.cpp, sentence.cpp) are the glue around the answering
// pipeline, the records and the host's session.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrum::quillet {

namespace py = pybind11;

// ---- plain markup (html.cpp) ----
std::string editable_field_html(std::string_view eid, std::string_view attr, std::string_view label,
                                std::string_view value, bool compact);
std::string fields_row_html(std::string_view eid, std::string_view nl_sentence, std::string_view nl_asks_sentence,
                            bool compact);
std::string error_card_html(std::string_view translated_message);
std::string model_notice_html(std::string_view filled_notice);
std::string sentence_list_marker(const std::vector<std::string>& eids);
// Line-break tags inside script blocks become line feeds. Sets `handled` false when the text holds a
// character whose reading needs Python's own rules (the caller then uses the `re` patterns).
std::string repair_script_line_breaks(std::string_view html, bool& handled);

inline constexpr std::string_view kStreamStart = "<!--stream_start-->";
inline constexpr std::string_view kSeparator =
    "<div style=\"margin:20px 0;border-top:9px solid var(--dw-border-secondary,#d1d5db);\"></div>";
inline constexpr const char* kErrorMessage =
    "This sentence could not be answered due to an unexpected error. The other sentences in this chat were not "
    "affected.";
inline constexpr const char* kNoticeTemplate =
    "Downloading the language model(s) needed to answer this chat: {models}. This is a one-time download and may "
    "take several minutes.";

// ---- glue shared by the drivers (support.cpp) ----
void set_module(py::module_& m);
py::module_& module_ref();                       // quillet itself (set when it loads)
// One of the process's answer slots (see answer_slots.cpp), taken for the object's lifetime: the
// thread's host connections are given back first, then the slot is waited for.
class AnswerSlot {
public:
    AnswerSlot();
    ~AnswerSlot();
    AnswerSlot(const AnswerSlot&) = delete;
    AnswerSlot& operator=(const AnswerSlot&) = delete;

private:
    py::object user_slots_;  // the asking user's share of the slots, or null
    py::object slots_;
};
void bind_answer_slots(py::module_& m);

py::object state(const char* name);              // an attribute of quillet, read now
py::object models(const char* name);             // a record class of the package's models module
py::object pipeline();                           // the answering pipeline module, imported now
std::string text_of(const py::handle& value);    // str(value), "" for None
std::string eid_text(const py::handle& record);  // str(record.eid), "" when it has none
py::object record_attr(const py::handle& record, const char* name);  // getattr(record, name, None)
std::string field_text(const py::handle& record, const char* name);
py::object open_session();                       // Session(get_engine(), expire_on_commit=False)
py::object eq(const py::handle& a, const py::handle& b);
py::object lt(const py::handle& a, const py::handle& b);
// The sentences linked from chat `chat_eid` (an int), in eid order; `below` limits to eids under it.
py::list chat_sentences(const py::object& session, const py::object& chat_eid, const py::object& below);
struct AnsweringSettings {
    py::object default_database_name;
};
// [nlp] default_database_name, by key access (no fallback).
AnsweringSettings read_answering_settings(const py::object& config);
// use_agentic_planner_and_deterministic_executor, else use_workflow_agent (both read, getboolean).
bool read_agent_switch(const py::object& config);
// create_agent_tools(record, LLM_VuvedEdizIrid=registry, entity=record), or None with one log line
// while the pipeline does not offer it.
py::object build_agent_tools(const py::object& record, const py::object& registry);
std::string translate(const char* english);
std::string repair(const py::object& html);
// The same repair over a str object: an exact str that needs none comes back as the same object.
py::object repair_view(const py::object& html);
void demote_confidence(const py::object& eid, const py::object& session);
// The text of traceback.format_exc() for `error` while it is made the exception being handled.
std::string format_traceback(const py::error_already_set& error);
std::string editable_row(const py::handle& record, bool compact);

void bind_html(py::module_& m);
void bind_driver(py::module_& m);
void bind_sentence(py::module_& m);

}  // namespace kestrum::quillet
