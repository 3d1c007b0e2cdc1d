// An agent's database request answered by the native pipeline, re-entered on a temporary NL Answer for
// each candidate database while the agentic-tool flag is set.
#include <string>

#include "agent_tools.hpp"
#include "kestrum/native/recorded_answer.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

namespace {

// Measured in Python characters, since the check takes the length of a str and not of the UTF-8
// bytes: 10000 characters still pass, 10001 do not.
constexpr std::size_t kResponseSizeLimit = 10000;

// The session of the host database, closed when it goes out of scope.
struct OwnSession {
    py::object session;
    explicit OwnSession(const py::object& engine) : session(loaded_module("corvane_framework.orm").attr(KS("Session"))(engine)) {}
    // Destructors are noexcept by default, so a Python error leaving this one would end the
    // process. It is reported as unraisable instead, which also keeps an exception already in
    // flight intact.
    ~OwnSession() {
        try {
            session.attr(KS("close"))();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("closing an NL Answer session");
        }
    }
};

py::object nlanswer_model() { return loaded_module(kModels).attr(KS("NLAnswer")); }

void delete_record(const py::object& record) {
    try {
        OwnSession own_session(dep("get_engine")());
        // The row is fetched again by its eid in this fresh session, so the deletion does not
        // depend on whichever session the passed record belongs to. A row that is already gone
        // comes back as None and nothing is committed.
        py::object found = own_session.session.attr(KS("get"))(nlanswer_model(), attr_or_none(record, "eid"));
        if (!found.is_none()) {
            own_session.session.attr(KS("delete"))(found);
            own_session.session.attr(KS("commit"))();
        }
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they travel on.
        // Ordinary failures are only logged, because a failed cleanup must not cost the caller the
        // answer.
        if (!e.matches(PyExc_Exception)) throw;
        log(1, py::str("Could not delete the temporary NLAnswer used for this ask: ") + py::str(e.value()));
    }
}

// Attaches an attribute the record lacks straight into its instance dict (not through its setter).
void attach_missing(const py::object& record, const char* name, const py::object& value) {
    // Having the attribute is what counts, not its value: one that is present but None is left
    // alone.
    if (py::hasattr(record, name)) return;
    record.attr(KS("__dict__"))[py::str(name)] = value;
}

// A scope field as the JSON text of its sorted members (None stays None).
py::object scope_column(const py::object& members) {
    if (members.is_none()) return py::none();
    // Ordering by str lets members of mixed types be sorted and gives a set one repeatable text.
    // Numbers therefore sort as text: 9 and 10 become [10, 9]. An empty scope gives [], which
    // stays distinct from None.
    py::object sorted = loaded_module("builtins").attr(KS("sorted"))(members, py::arg("key") = loaded_module("builtins").attr(KS("str")));
    return loaded_module("json").attr(KS("dumps"))(sorted);
}

void attach_scope(const py::object& record, const py::object& chat_scope) {
    if (chat_scope.is_none()) return;
    // Unlike attach_missing, these three assignments overwrite whatever the instance dict already
    // holds.
    record.attr(KS("__dict__"))[py::str("scope_modules")] = scope_column(chat_scope.attr(KS("modules")));
    record.attr(KS("__dict__"))[py::str("scope_db_connector_eids")] = scope_column(chat_scope.attr(KS("db_connector_eids")));
    record.attr(KS("__dict__"))[py::str("scope_document_urls")] = scope_column(chat_scope.attr(KS("document_urls")));
}

}  // namespace

// The Markdown table of a result's display copy (no index, numbers as the display copy writes them),
// else the plain text of the frame itself.
std::string result_markdown(const py::object& df) {
    try {
        py::object shown = own("_humanize_dataframe_for_display")(df);
        // Without disable_numparse the table writer would parse number-like strings again and
        // format them its own way, for example 1.50 as 1.5, undoing the display copy's formatting.
        return text_of(shown.attr(KS("to_markdown"))(py::arg("index") = false, py::arg("disable_numparse") = true));
    } catch (py::error_already_set& e) {
        // Any ordinary failure of the display copy or of the Markdown writer ends in the plain
        // text form. An error raised by to_string itself reaches the caller.
        if (!e.matches(PyExc_Exception)) throw;
        return text_of(df.attr(KS("to_string"))(py::arg("index") = false));
    }
}

namespace {

py::tuple ask_via_dw_nl(const py::object& self, const py::object& llm_request, const py::object& database_name,
                        const py::object& response_size_limit, const py::object& db_connector_eids,
                        const py::object& chat_scope) {
    py::object eids = scope_eids(db_connector_eids, chat_scope);
    py::list candidates;
    // A named database gives exactly one candidate, and the loop below runs for it even when that
    // candidate is None. Without a name, the connectors in scope are tried in the order they are
    // returned.
    if (!database_name.is_none()) candidates.append(connector_for_name(self, database_name, eids));
    else candidates = scoped_connectors(self, eids);

    // Both are replaced on each completed pipeline run, so after the loop they hold the results of
    // the last candidate run, whether or not it answered.
    py::object schemas = py::list(), frames = py::list();
    py::object flag = own("_inside_agentic_tool_call_var");
    for (py::handle candidate_h : candidates) {
        py::object candidate = py::reinterpret_borrow<py::object>(candidate_h);
        // A None candidate takes the module's own native dialect; a connector is asked in SQL.
        py::object dialect = candidate.is_none() ? own("native_data_access_dialect") : py::object(py::str("SQL"));
        py::object language = dep("detect_language")(llm_request);
        // Only English and Spanish are kept as the record's locale; a request detected as fr is
        // stored as en.
        if (!language.equal(py::str("en")) && !language.equal(py::str("es"))) language = py::str("en");
        py::object record = dep("insert_nl_answer_and_associate_connector")(
            self, self, py::arg("nl_sentence") = llm_request, py::arg("locale") = language,
            py::arg("db_query_dialect") = dialect, py::arg("DbConnector_entity") = candidate);
        // Without a record the pipeline has nothing to run on, so the candidate is skipped and
        // earlier results stay in place.
        if (record.is_none()) continue;
        attach_missing(record, "show_results_context", py::bool_(false));
        attach_missing(record, "show_nl_sentence_composition", py::bool_(false));
        attach_missing(record, "large_row_threshold", py::int_(3));
        attach_missing(record, "maximum_chart_columns", py::int_(2));
        attach_missing(record, "row_limit", py::none());
        attach_missing(record, "nl_sentence_view_type", py::str("primary"));
        attach_missing(record, "nl_sentence_large_results_view_type", py::str("list"));
        attach_scope(record, chat_scope);

        // The flag is raised only around the pipeline call. Resetting with the token brings back
        // the previous value instead of plain false, so a nested call does not lower the flag of
        // the call around it.
        py::object token = flag.attr(KS("set"))(true);
        py::object out;
        try {
            out = own("parse_and_execute_actions_for_all_sentences")(
                self, record, py::arg("execute_dw_commands") = true, py::arg("render_dw_commands_results") = false,
                py::arg("DbConnector_entity") = candidate, py::arg("SRO_sentence_schemas_in_all_ask_sentences") = py::list(),
                py::arg("LLM_VuvedEdizIrid") = py::list(), py::arg("reuse_existing_db_query_sentences") = false,
                py::arg("answer_asks_via_dw") = true);
        } catch (...) {
            flag.attr(KS("reset"))(token);
            throw;
        }
        flag.attr(KS("reset"))(token);
        py::tuple results = out.cast<py::tuple>();
        schemas = results[3];
        frames = results[4];
        bool answered = false;
        py::object populated = dep("identify_a_populated_SRO_sentence_schema");
        // One populated schema is enough for the candidate to count as having answered.
        for (py::handle one : schemas)
            if (truthy(populated(one))) {
                answered = true;
                break;
            }
        // Leaving before the deletion below keeps the record that produced the answer and spares
        // the remaining candidates.
        if (answered) break;
        // Only a record the recording service inserted for this call is removed: one it found and updated
        // (an earlier answer, or the record of a concurrent call with the same text) stays.
        if (native::recorded_answer::inserted_by_this_call(record)) delete_record(record);
    }

    std::string answer;
    // The blank lines around each table keep neighbouring tables apart, since Markdown would
    // otherwise read them as one.
    for (py::handle df : frames) {
        answer += "\n\n";
        answer += result_markdown(py::reinterpret_borrow<py::object>(df));
        answer += "\n\n";
    }
    std::string query;
    // The schemas are nested one level, so the commands of every inner schema are collected in
    // order.
    for (py::handle one : schemas)
        for (py::handle schema : one) {
            query += "<hr><br>";
            query += text_of(schema.attr(KS("sentence_executable_command")));
            query += "<br><hr><br>";
        }
    // Any limit other than None turns the check on. An answer that is too long is replaced whole
    // by the query text, not cut: with 12000 characters of tables both returned texts are the
    // query.
    if (!response_size_limit.is_none()) {
        py::str answer_text(answer);
        if (py::len(answer_text) > kResponseSizeLimit) answer = query;
    }
    return py::make_tuple(py::str(query), py::str(answer));
}

}  // namespace

void bind_native_query(py::module_& m) {
    // The first four arguments may be positional, and response_size_limit has no default, so a
    // caller passes None to turn the size check off. The two scope arguments must be named.
    m.def("ask_to_answer_query_requests_via_dw_nl", &ask_via_dw_nl, py::arg("self"), py::arg("llm_request"),
          py::arg("database_name"), py::arg("response_size_limit"), py::kw_only(), py::arg("db_connector_eids") = py::none(),
          py::arg("chat_scope") = py::none(),
          "(query text, answer text): the request answered by the native pipeline against the named database, or "
          "each candidate database in turn until one answers; the chat's scope keeps the candidates to its "
          "connectors and travels on the temporary NL Answer.");
}

}  // namespace kestrum::quavel
