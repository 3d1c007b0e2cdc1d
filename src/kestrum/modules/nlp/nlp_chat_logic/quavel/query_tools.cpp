// The work of the agents' database query tool (name correction, then the native path, the SQL chain or
// both, answered as a small JSON object) and of the available-requests tool.
#include <string>

#include "agent_tools.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

namespace {

// Returned as plain text when name resolution gives None. The query is then still empty, so this
// text never gets wrapped in the JSON object, and it tells the calling model which tool to use
// next.
constexpr const char* kNoDatabaseText =
    "No valid database is currently available to answer this request (no DbConnector is configured and the host "
    "app's own database could not be resolved). Call get_all_database_names_tool to check again once a database "
    "connection has been configured, then retry with one of the names it returns.";

// Resolves the name first, then tries the answering paths in turn. A path that raises an ordinary
// Python exception is logged and counts as no answer, so the caller gets a text back instead of
// that error. With both settings off and a resolved name, the result is an empty text.
py::str run_query_tool(const py::object& calling_class, const py::object& database_asks, const py::object& database_name,
                       const py::object& db_connector_eids, const py::object& chat_scope) {
    // Explicit connector ids win over those of the chat scope. The same value goes to the listing,
    // the name resolution and both answering paths, so all of them work on one set of connectors.
    py::object eids = scope_eids(db_connector_eids, chat_scope);
    py::object names = own("get_all_database_names")(calling_class, py::arg("db_connector_eids") = eids);
    const bool native_on = setting_flag("nlp", "answer_asks_via_dw_when_used_as_agent_tool");
    const bool chain_on = setting_flag("nlp", "answer_asks_via_llm");
    py::tuple resolved =
        own("_resolve_database_name")(database_name, names, calling_class, py::arg("db_connector_eids") = eids);
    py::object name = resolved[0];
    py::object note = resolved[1];
    if (!note.is_none() && truthy(note)) log(1, py::str("\U0001F6E0\uFE0F  ") + py::str(note));

    py::object answer = py::str(""), query = py::str("");
    py::object retries = py::int_(0);
    bool no_answer = true;
    if (!name.is_none()) {
        if (native_on) {
            try {
                py::tuple out = own("ask_to_answer_query_requests_via_dw_nl")(
                    calling_class, database_asks, name, py::arg("response_size_limit") = py::none(),
                    py::arg("db_connector_eids") = eids, py::arg("chat_scope") = chat_scope);
                // Taken before the answer is tested, so the query stays set even when the native
                // path gives no answer; the SQL chain overwrites it if it succeeds.
                query = out[0];
                log(2, "query_command:");
                log(2, query);
                if (truthy(out[1])) {
                    answer = out[1];
                    no_answer = false;
                } else {
                    no_answer = true;
                }
            } catch (py::error_already_set& e) {
                // Only subclasses of Exception are absorbed. KeyboardInterrupt and SystemExit
                // derive from BaseException alone and must go on to the caller.
                if (!e.matches(PyExc_Exception)) throw;
                log(1, py::str("Error calling ask_to_answer_query_requests_via_dw_nl: ") + py::str(e.value()));
                no_answer = true;
            }
        }
        // The chain's own setting counts only when the native path is off. With the native path
        // on, the chain runs exactly when that path gave an empty answer or raised, whatever
        // chain_on says.
        if ((native_on && no_answer) || (!native_on && chain_on)) {
            try {
                py::tuple out = own("ask_to_answer_query_requests_via_llm_via_QuerySQLDataBaseTool")(
                    calling_class, database_asks, name, py::arg("db_connector_eids") = eids);
                query = out[0];
                answer = out[1];
                retries = out[2];
                log(2, "query_command:");
                log(2, query);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                // If the chain call raises, the answer is still empty, so the function returns an
                // empty text even when the native path left a query behind.
                log(1, py::str("Error with QuerySQLDataBaseTool: ") + py::str(e.value()));
            }
        }
    } else {
        answer = py::str(kNoDatabaseText);
    }
    // The JSON form needs answer, query and name together: an answer of "3 rows" with an empty
    // query comes back as the bare text "3 rows".
    if (truthy(answer) && truthy(query) && !name.is_none() && truthy(name)) {
        py::dict out;
        out["llm_response"] = answer;
        out["database_name"] = name;
        out["sql_query"] = query;
        // The retry count is written only when it differs from 0, and has_answer only when it is
        // false, so a reader must take a missing key as no retries or as a real answer.
        if (!retries.equal(py::int_(0))) out["sql_retries"] = retries;
        // The no-rows text, and the fallback executor's error text, are no answer.
        if (answer.equal(own("SQL_TOOL_NO_RESULTS_ANSWER_TEXT")) || truthy(py::str(answer).attr(KS("startswith"))("Error:")))
            out["has_answer"] = false;
        // This runs outside the try blocks, so a value json cannot serialise raises to the caller.
        return loaded_module("json").attr(KS("dumps"))(out);
    }
    return py::str(answer);
}

// Matches by substring, keeping the order of the given tools. An empty topic is contained in every
// text and so selects all of them.
py::str run_available_requests(const py::object& available_tools, const py::object& topic) {
    py::object wanted = topic.attr(KS("lower"))();
    py::list selected;
    for (py::handle t : available_tools) {
        py::object name = t.attr(KS("name"));
        if (!PyUnicode_Check(name.ptr())) throw py::type_error("a tool's name must be a text");
        bool hit = truthy(name.attr(KS("lower"))().attr(KS("__contains__"))(wanted));
        // The description is searched only when the name does not match.
        if (!hit) {
            py::object description = t.attr(KS("description"));
            if (!PyUnicode_Check(description.ptr())) throw py::type_error("a tool's description must be a text");
            hit = truthy(description.attr(KS("lower"))().attr(KS("__contains__"))(wanted));
        }
        if (hit) selected.append(t);
    }
    if (py::len(selected) == 0) return py::str("No specific requests found related to the topic: " + text_of(topic));
    std::string out = "Available requests related to '" + text_of(topic) + "': ";
    bool first = true;
    for (py::handle t : selected) {
        py::object description = t.attr(KS("description"));
        // Checked again because a tool selected by its name has not had its description tested
        // yet.
        if (!PyUnicode_Check(description.ptr())) throw py::type_error("a tool's description must be a text");
        if (!first) out += " | ";
        first = false;
        out += text_of(description.attr(KS("strip"))());
    }
    return py::str(out);
}

}  // namespace

void bind_query_tools(py::module_& m) {
    // The names after kw_only must be passed by keyword; left out, both are None and no connector
    // ids are given.
    m.def("run_ask_to_answer_query_requests_via_llm_tool_impl", &run_query_tool, py::arg("calling_class"),
          py::arg("database_asks"), py::arg("database_name"), py::kw_only(), py::arg("db_connector_eids") = py::none(),
          py::arg("chat_scope") = py::none(),
          "The database query tool: the name corrected to a listed database, then the native path, the SQL "
          "chain or both; the answer as JSON with its query when both are there, else the answer text.");
    m.def("run_available_requests_tool_impl", &run_available_requests, py::arg("available_tools"), py::arg("topic"),
          "The descriptions of the tools whose name or description holds the topic (case ignored), joined by ' | '.");
}

}  // namespace kestrum::quavel
