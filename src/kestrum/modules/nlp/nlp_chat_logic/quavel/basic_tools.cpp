// The module-level agent tools: submit_final_answer, today's date, the clarification and placeholder
// search tools, and the clarification-aware run of a tool-calling agent executor.
#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "agent_tools.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

namespace {

// Backs the agents' tools with plain functions that bind_agent_records_tool puts on the module
// and, for four of them, wraps as LangChain tools. Tool results are text or plain values the agent
// can read, so a rejected search comes back as a message and not as an exception. Apart from the
// tools, handle_agent_request_with_user_clarifications invokes an executor once and scans its
// intermediate steps for this marker: the first thought that carries it gives a clarification
// result, and a run without one gives a success result.
constexpr const char* kMarker = "CLARIFICATION_NEEDED:";

py::dict submit_final_answer_implementation(py::object answer, py::object has_answer, py::object citations,
                                            py::object confidence, py::object follow_ups) {
    py::list dumped;
    // Citations may be model objects or plain values. One with a model_dump method is turned into
    // the plain data it returns, and anything else goes in as it is, so both kinds can be mixed in
    // one list and keep their order.
    for (py::handle c : citations) {
        py::object dump = attr_or_none(c, "model_dump");
        dumped.append(dump.is_none() ? py::reinterpret_borrow<py::object>(c) : dump());
    }
    py::dict out;
    out["answer"] = answer;
    out["has_answer"] = has_answer;
    out["citations"] = dumped;
    out["confidence"] = confidence;
    out["follow_ups"] = follow_ups;
    return out;
}

py::str ask_human_clarification(const py::object& ask) { return py::str("**Awaiting Human Input:** " + text_of(ask)); }

py::str search_database(const std::optional<std::string>& query_text, const std::string& filters) {
    py::object query = query_text ? py::object(py::str(*query_text)) : py::object(py::none());
    // None and the empty string are caught before lower() is called, since None has no such
    // method. The placeholder words are compared in lower case, so "Unknown" and "MISSING" are
    // refused as well.
    bool bad = query.is_none() || !truthy(query);
    if (!bad) {
        py::object lower = query.attr(KS("lower"))();
        bad = lower.equal(py::str("missing")) || lower.equal(py::str("unknown"));
    }
    if (bad) return py::str("Tool Error: A specific search query is required.");
    return py::str("SUCCESS: Found 3 records matching '" + text_of(query) + "' with filters: " + filters);
}

py::object get_date_of_today() { return loaded_module("datetime").attr(KS("date")).attr(KS("today"))(); }

// The executor is invoked once, with the input under the key "input". Both result shapes share
// status, message, input, output and intermediate_steps; just the clarification one adds context,
// which holds the user input as passed in.
py::dict handle_agent_request_with_user_clarifications(const py::object& agent_executor, const py::object& user_input) {
    py::dict request;
    request["input"] = user_input;
    py::object results = agent_executor.attr(KS("invoke"))(request);
    py::object steps = results.attr(KS("get"))("intermediate_steps");
    if (!steps.is_none()) {
        for (py::handle step : steps) {
            // Any iterable step is accepted, as in Python tuple unpacking, and a step without
            // exactly two items raises a ValueError worded like Python's own. The second item is
            // never read, so a marker in a tool's output does not trigger a clarification.
            py::tuple pair = py::tuple(py::reinterpret_borrow<py::object>(step));
            if (py::len(pair) != 2) {
                PyErr_Format(PyExc_ValueError, py::len(pair) > 2 ? "too many values to unpack (expected 2)"
                                                                 : "not enough values to unpack (expected 2, got %zd)",
                             py::len(pair));
                throw py::error_already_set();
            }
            py::object thought = pair[0];
            py::str thought_text(thought);
            if (!truthy(thought_text.attr(KS("__contains__"))(kMarker))) continue;
            // The split limit of 1 keeps everything after the first marker, even if the marker
            // occurs again. "No id. CLARIFICATION_NEEDED: Which client?" gives "Which client?".
            py::object question = thought_text.attr(KS("split"))(kMarker, 1).cast<py::list>()[1].attr(KS("strip"))();
            py::dict out;
            out["status"] = "clarification_required";
            out["message"] = question;
            out["context"] = user_input;
            out["input"] = results[py::str("input")];
            out["output"] = results[py::str("output")];
            out["intermediate_steps"] = results[py::str("intermediate_steps")];
            return out;
        }
    }
    py::dict out;
    out["status"] = "success";
    out["input"] = results[py::str("input")];
    out["output"] = results[py::str("output")];
    out["intermediate_steps"] = results[py::str("intermediate_steps")];
    out["message"] = results[py::str("output")];
    return out;
}

}  // namespace

// Order matters here: the LangChain names are set on the module first because later statements
// read them back from it. RichAgentAnswer and AskHumanInput must already be on the module when
// this runs, as they are used as argument schemas.
void bind_agent_records_tool(py::module_& m) {
    py::object tools = loaded_module("langchain.tools");
    m.attr(KS("tool")) = tools.attr(KS("tool"));
    m.attr(KS("BaseTool")) = tools.attr(KS("BaseTool"));
    m.attr(KS("StructuredTool")) = tools.attr(KS("StructuredTool"));
    m.attr(KS("date")) = loaded_module("datetime").attr(KS("date"));
    m.attr(KS("literal_eval")) = loaded_module("ast").attr(KS("literal_eval"));

    py::list no_citations, no_follow_ups;
    m.def("submit_final_answer_implementation", &submit_final_answer_implementation, py::arg("answer"),
          py::arg("has_answer") = false, py::arg("citations") = no_citations, py::arg("confidence") = 0.0,
          py::arg("follow_ups") = no_follow_ups, "ALWAYS call this tool to return the final answer.");
    m.attr(KS("submit_final_answer")) = m.attr(KS("StructuredTool")).attr(KS("from_function"))(
        py::arg("func") = m.attr(KS("submit_final_answer_implementation")), py::arg("name") = "submit_final_answer",
        py::arg("description") = "ALWAYS call this tool to return the final answer.",
        py::arg("args_schema") = m.attr(KS("RichAgentAnswer")));

    m.def("Ask_Human_Clarification", &ask_human_clarification, py::arg("ask"),
          "Use this tool ONLY when you are missing critical parameters (like a name, date, or specific ID)\n"
          "required to use another tool. The input must be the exact ask you need to ask the human.\n\n"
          "This tool does not fetch data; it signals that you must wait for user input.");
    // The name first holds the bare function and is then rebound to the tool built from it, so
    // Python callers get the tool object. The same two steps are used for search_database and
    // get_date_of_today_tool, whereas submit_final_answer keeps its function under a separate
    // name.
    m.attr(KS("Ask_Human_Clarification")) =
        m.attr(KS("tool"))(py::arg("args_schema") = m.attr(KS("AskHumanInput")))(m.attr(KS("Ask_Human_Clarification")));

    // none(true) lets an explicit None reach the function, which answers it with the error text
    // instead of failing on argument conversion.
    m.def("search_database", &search_database, py::arg("query").none(true), py::arg("filters") = std::string("None"),
          "A tool to search the company database for records. Requires a 'query' parameter.");
    m.attr(KS("search_database")) = m.attr(KS("tool"))(m.attr(KS("search_database")));

    m.def("get_date_of_today_tool", &get_date_of_today, "Provides the date corresponding to today.\n\n:return: today_date");
    m.attr(KS("get_date_of_today_tool")) = m.attr(KS("tool"))(m.attr(KS("get_date_of_today_tool")));

    m.def("handle_agent_request_with_user_clarifications", &handle_agent_request_with_user_clarifications,
          py::arg("agent_executor"), py::arg("user_input"),
          "Runs the executor on the input; a step whose thought carries CLARIFICATION_NEEDED: gives the "
          "clarification result with its question, else the success result.");
}

}  // namespace kestrum::quavel
