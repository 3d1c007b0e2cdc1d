#pragma once
// Shared pieces of the agent runners and the agent answering method.
#include <string>

#include "agent_tools.hpp"

namespace kestrum::quavel {

inline constexpr const char* kAgentRule =
    "_____________________________________________________________________________________";
inline constexpr const char* kPlannerBranch = "agentic_planner_deterministic_executor";

[[noreturn]] void raise_no_llm();
bool is_no_llm(const py::error_already_set& e);
py::object today_iso();                                  // the local date, ISO form
py::object tool_names_text(const py::object& tools);     // repr of the list of tool names
py::object percent_text(const py::object& confidence);   // round(confidence * 100) followed by "%"
py::object label_of(const py::object& key);              // "_" to blanks, each word capitalised
// "<h4>" + _("Answer References") + ":</h4><hr>" + the table (labels translated) + "<hr>"
py::object references_block(const py::dict& details);
// The execution confidence, lowered to at most 0.1 for an empty answer or a failed tool's text.
py::object capped_execution_confidence(py::object exec_conf, const py::object& answer);

void bind_agent_runner(py::module_& m);
void bind_agent_method(py::module_& m);
void bind_langchain_runner(py::module_& m);

}  // namespace kestrum::quavel
