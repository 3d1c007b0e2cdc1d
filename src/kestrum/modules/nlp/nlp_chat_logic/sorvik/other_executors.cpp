// The connect, import, insert and goal-seeking executors.
#include <string>

#include "sorvik.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {

// Runs the connect, import, insert and goal-seeking commands of a sentence, as four functions that
// bind_other_executors exposes to Python. Each takes the view object, the entity and the parsed
// parts of the sentence, calls other executors and helpers by name through bound, and returns a
// tuple whose order callers rely on. Connect, insert and goal seeking catch errors derived from
// Exception around their database work, report them and go on, while import lets them reach the
// caller. Nothing is kept between calls; the cards list given to the insert executor is passed on
// for appending and handed back.
bool view_has_w(const py::object& self) { return !self.is_none() && has_attr(self, "w"); }

void log_rule_around(const char* label, const py::object& value) {
    log_with_colour(nullptr, 1, to_py(kRule62));
    log_with_colour(nullptr, 1, py::str(label), value);
    log_with_colour(nullptr, 1, to_py(kRule62));
}

// None becomes a new empty list, so callers can loop without a test. A value that is already a
// list is shared, not copied, because py::list only converts other types; appending to the result
// would then change the caller's list.
py::list as_list(const py::object& values) { return values.is_none() ? py::list() : py::list(values); }

// Python's own strip and lower do the work, so the comparison in execute_connect ignores case and
// outer blanks: " Local_App_DB " becomes "local_app_db".
std::string lowered_stripped(const py::object& name) {
    return str_utf8(py::str(name).attr(KS("strip"))().attr(KS("lower"))());
}

// The alias is tried before the name, and a field counts only when it is a non-empty Python
// string. None, a number or an empty string moves on to the next field, and "unknown" is left when
// both fail, so building the log text does not depend on either field being set.
std::string reflection_label(const py::object& connector) {
    for (const char* field : {"database_alias", "database_name"}) {
        py::object value = attr_or(connector, field, py::none());
        if (PyUnicode_Check(value.ptr()) && py::len(value) > 0) return utf8(value);
    }
    return "unknown";
}

// ---- connect ---------------------------------------------------------------------------------------

py::tuple execute_connect(py::object self, py::object entity, py::object action, py::object sub_sentences,
                          py::object sentence_doc_as_html, py::object sentence_text, py::object locale,
                          py::object action_specifics, py::object execute) {
    (void)action, (void)sub_sentences, (void)locale;
    py::list names = as_list(action_specifics);
    // Worked out once and passed with each write, so the same answer about the view holds for the
    // whole call.
    bool has_w = view_has_w(self);
    log_rule_around("action_specifics :", names);
    // These four change together, after a connection and its data model have both been obtained.
    // With several names the last one that succeeds is returned; a later failure leaves the
    // earlier result in place.
    py::object connector = py::none(), types = py::none(), attributes = py::none(), relations = py::none();
    int connected = 0;
    py::module_ tamberl = import_now(kTamberl);
    for (auto name_h : names) {
        py::object name = py::reinterpret_borrow<py::object>(name_h);
        log_rule_around("action_specific :", name);
        // The names are logged even when execution is switched off; the lookup and everything
        // after it are skipped.
        if (!truthy(execute)) continue;
        try {
            py::tuple found = bound("dw_obtain_db_connector")(self, py::arg("database_name") = name,
                                                              py::arg("log_level") = 2);
            py::object candidate = found[0];
            // A None or empty name gives an empty text, which the next line counts as a request
            // for the host database.
            std::string wanted = truthy(name) ? lowered_stripped(name) : std::string();
            // The host database is accepted when it was asked for, by an empty name or by
            // "local_app_db" in any case. For a name such as "sales" a local connector means the
            // lookup found no match, so that name is passed over without raising the count.
            bool asked_for_host = wanted.empty() || wanted == "local_app_db";
            if (!asked_for_host && truthy(tamberl.attr(KS("_is_local_connector"))(candidate))) {
                // The lookup fell back to the host database: no connector has this name.
                continue;
            }
            py::tuple tables;
            // This inner handler exists to log which connector failed. It rethrows, so the outer
            // handler then writes the error to the page and the loop goes on with the next name;
            // none of the four result values has been touched yet.
            try {
                tables = bound("grellin").attr(KS("grellin_data_model_from_db"))(candidate);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                py::object error = e.value();
                log_with_colour(nullptr, 1,
                                to_py("execute_connect_to_db_type_commands: failed to introspect \"" +
                                      reflection_label(candidate) + "\" \u2014 skipping:"),
                                error);
                throw;
            }
            connector = candidate;
            types = tables[0];
            attributes = tables[1];
            relations = tables[2];
            // Counted before the header and the announcement are written. If one of those raises,
            // the connection still stands and the closing "unable to find" text is not written.
            ++connected;
            bound("render_results_header")(self, entity, sentence_text,
                                           py::arg("render_dw_commands_results") = execute);
            std::string announce = "Now we are connected to the " + str_utf8(name) +
                                   " database. Please feel free to ask anything about it.";
            py::object text = bound("_")(to_py(announce));
            // The text contains the database name as the user gave it, so it is escaped as a whole
            // before it goes into the page.
            write(self, has_w, py::str(html_escape(str_utf8(text))));
            write(self, has_w, py::str("<hr><br>"));
        } catch (py::error_already_set& e) {
            // Errors outside Exception, such as KeyboardInterrupt and SystemExit, pass through and
            // end the call; the others end just this name.
            if (!e.matches(PyExc_Exception)) throw;
            py::object error = e.value();
            log_with_colour(nullptr, 1, py::str("There was an error while trying to connect to the"), name,
                            py::str(" Database. Please check the connection parameters defined in the DB Connection."));
            write(self, has_w, to_py(html_escape(str_utf8(error))));
        }
    }
    // An empty list of names and a false execute also end here, since neither raises the count.
    // The names are joined with a slash, so "sales" and "stock" are shown as "sales/stock", and
    // str is mapped over them first because join accepts strings alone.
    if (connected == 0) {
        std::string joined = str_utf8(py::str("/").attr(KS("join"))(py::list(builtin("map")(
            builtin("str"), names))));
        write(self, has_w, to_py("I was unable to find a connection to any  database named " + html_escape(joined) + ". "));
        write(self, has_w, py::str("Please check the connection parameters defined in the DB Connection."));
        write(self, has_w, py::str("<br><br>"));
    }
    return py::make_tuple(connector, types, attributes, relations, sentence_doc_as_html);
}

// ---- import ----------------------------------------------------------------------------------------

constexpr const char* kImportQuery = "Any X WHERE X is NLAnswer, X nl_answer_name ILIKE %(nl_answer_name)s";

// Returns normally when there is nothing to run: no names, execution off, or an action other than
// "import". Otherwise the first name ends the call with an exception, and there is no handler
// here, so an error from the query itself also goes straight to the caller.
py::tuple execute_import(py::object self, py::object entity, py::object action, py::object sentence_text,
                         py::object sentence_doc_as_html, py::object action_specifics, py::object execute,
                         py::object results_row_limit, py::object registry, py::object lake) {
    (void)sentence_text, (void)results_row_limit;
    // The Python defaults are None, and the containers are made here, so calls that leave them out
    // do not share one list.
    if (registry.is_none()) registry = py::tuple();
    if (lake.is_none()) lake = py::list();
    for (auto name : as_list(action_specifics)) {
        log_rule_around("action_specific :", py::reinterpret_borrow<py::object>(name));
        if (!truthy(execute) || !action.equal(py::str("import"))) continue;
        py::dict arguments;
        // Percent signs on both sides make the ILIKE test match the name anywhere in the stored
        // one: "sales" is sent as "%sales%". The pattern travels as a query argument, not as part
        // of the query text.
        arguments["nl_answer_name"] = py::str("%").attr(KS("__add__"))(py::str(name)).attr(KS("__add__"))(py::str("%"));
        bound("dw_execute_rql")(self, entity, kImportQuery, arguments, "NLAnswer_rset", "");
        // Stored answers are looked up only through the RQL back end; importing what one returns is
        // not supported here.
        PyErr_SetString(PyExc_NotImplementedError, "Importing stored answers is not supported (SQL-only branch).");
        // error_already_set takes over the Python error that is pending, so the error must be set
        // before this throw.
        throw py::error_already_set();
    }
    return py::make_tuple(sentence_doc_as_html, registry, lake);
}

// ---- insert ----------------------------------------------------------------------------------------

std::string command_html(const py::object& command) {
    // Escaping comes first. If the line breaks were inserted before it, their angle brackets would
    // be escaped too and show up as text. "a<b", a newline and "c" come out as "a&lt;b<br />c".
    std::string out = html_escape(str_utf8(command));
    std::string result;
    for (char ch : out) {
        if (ch == '\n') result += "<br />";
        else result += ch;
    }
    return result;
}

// Runs the command when it is allowed to, then adds a card that shows it. The two parts are
// independent: a command that was not run, or that raised an Exception, still gets its card,
// provided rendering is on and the cards list has an entry to take a position from.
py::tuple execute_insert(py::object self, py::object entity, py::object command, py::object sentence_text,
                         py::object sentence_doc_as_html, py::object execute_insert_command, py::object command_type,
                         py::object view_type, py::object render, py::object cards) {
    (void)view_type;
    bool has_w = view_has_w(self);
    bound("render_results_header")(self, entity, py::arg("sentence_text") = sentence_text);
    bound("render_results_details_header")(self, py::arg("shown_by_default") = false);
    log_with_colour(nullptr, 1, py::str("Executing insert RQL command"));
    log_with_colour(nullptr, 1, command);
    py::object created = py::none();
    // Tells whether the command is attempted, and is settled before the call, so it stays true
    // when the call raises. A command of a type other than "RQL", or a false
    // execute_insert_command, makes it false and adds the "not executed" note to the card's
    // support text.
    bool executed = command_type.equal(py::str("RQL")) && truthy(execute_insert_command);
    if (executed) {
        try {
            bound("dw_execute_rql")(self, entity, command, py::dict(), "insert_command_rset", "");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object error = e.value();
            write(self, has_w, py::str("No results found for this request."));
            log_with_colour(nullptr, 1,
                            py::str("An error has occurred when trying to self.wview(view_type,executable_command_rset)"));
            log_with_colour(nullptr, 1, error);
        }
    }
    // Placed after the handler so the details section opened above is closed on the failure path
    // as well.
    bound("render_results_details_footer")(self);
    // The new card takes its position from the last existing one, so None or an empty list means
    // no card.
    if (truthy(render) && !cards.is_none() && py::len(cards) > 0) {
        std::string support;
        // With this switch off the support text stays empty, but the card is still appended.
        if (truthy(entity.attr(KS("show_nl_sentence_composition")))) {
            support = str_utf8(bound("_compose_database_reference_content")(py::none(), 0.0));
            if (!executed) support += "<p>" + html_escape(tr_utf8("This command was not executed.")) + "</p>";
            support += "<br><p>" + tr_utf8("Using this command: ") + "<br />" + command_html(command) + "</p><hr>";
            support += "<br><h3>" + tr_utf8("Obtained using this Syntactic and Semantic analysis") + "</h3><hr>" +
                       str_utf8(sentence_doc_as_html);
        }
        py::object last = cards[py::int_(py::len(cards) - 1)];
        // PySequence_List makes a new list, so the new card does not share its position list with
        // the last card; py::list would have shared an existing one. It returns a new reference,
        // hence the steal, and null with a Python error set on failure, hence the check.
        py::list cell = py::reinterpret_steal<py::list>(PySequence_List(py::object(last[py::str("row_column")]).ptr()));
        if (!cell) throw py::error_already_set();
        // The ask text is left blank when this sentence is the entity's whole sentence; a sentence
        // that differs from it is shown with its own text.
        py::object ask = sentence_text.equal(entity.attr(KS("nl_sentence"))) ? py::object(py::str("")) : sentence_text;
        bound("dw_append_view_content")(cards, py::arg("sentence_ask_text") = ask,
                                        py::arg("element_to_render_as_view") = "",
                                        py::arg("element_support_content") = to_py(support),
                                        py::arg("row_column") = cell);
    }
    return py::make_tuple(created, cards);
}

// ---- goal seeking ----------------------------------------------------------------------------------

constexpr const char* kGoalSearch =
    "Any CWETYPE_NAME GROUPBY CWETYPE_NAME WHERE   ENTITY has_text %(goal_to_seek)s , ENTITY is_instance_of CWETYPE , "
    "CWETYPE name CWETYPE_NAME , NLSENTENCE eid %(nlsentence_eid)s , EXISTS (       NLSENTENCE "
    "nlsentence_is_limited_to CWETYPE           )   OR   NOT EXISTS (       NLSENTENCE nlsentence_is_limited_to "
    "CWETYPE_ANY                ) ";

// Works on text that is already escaped, so the tags it adds survive. The first two patterns are a
// backslash followed by a letter, two characters, not real control characters. "a||| b" becomes
// "a<br />b".
std::string goal_sub_sentence_text(std::string text) {
    auto replace_all = [&](const std::string& from, const std::string& to) {
        size_t at = 0;
        while ((at = text.find(from, at)) != std::string::npos) {
            text.replace(at, from.size(), to);
            // Stepping over the inserted text keeps it from being searched again, so the loop ends
            // even if the replacement contains the pattern.
            at += to.size();
        }
    };
    replace_all("\\r", "<br />");
    replace_all("\\n", "<br />");
    replace_all("||| ", "<br />");
    return text;
}

// The returned record is built from the parse record and the sub-sentences before any search runs,
// so it does not depend on how the searches end. A failure is logged for its own goal and the loop
// goes on to the next one.
py::tuple goal_seeking(py::object self, py::object entity, py::object action, py::object sub_sentences,
                       py::object schemas, py::object sentence_text, py::object sentence_doc_as_html,
                       py::object schema_entity_types, py::object schema_entity_attributes, py::object schema_relations,
                       py::object synonyms_df, py::object to_append, py::object connector, py::object specifics,
                       py::object view_type, py::object execute, py::object command_type, py::object registry,
                       py::object lake, py::object sequence) {
    (void)action, (void)schemas, (void)sentence_text, (void)schema_entity_types, (void)schema_entity_attributes,
        (void)schema_relations, (void)synonyms_df, (void)to_append, (void)connector, (void)view_type, (void)execute,
        (void)command_type, (void)sequence;
    if (registry.is_none()) registry = py::tuple();
    if (lake.is_none()) lake = py::list();
    log_with_colour("GREEN", 1, to_py(kRule62));
    log_with_colour("GREEN", 1, py::str("Executable command :\n"), sub_sentences);
    log_with_colour("GREEN", 1, to_py(kRule62));
    std::string record = str_utf8(sentence_doc_as_html);
    record += "<br><br><h3>" + tr_utf8("So I identified and executed:") + "</h3><hr><br>";
    py::list subs = as_list(sub_sentences);
    for (auto sub : subs) record += goal_sub_sentence_text(html_escape(str_utf8(sub)));
    for (auto goal : as_list(specifics)) {
        try {
            // Inside the try on purpose of order: with no sub-sentences this raises IndexError,
            // which is logged once for each goal instead of ending the call.
            py::object first = subs[py::int_(0)];
            py::list verbs;
            for (auto token : first.attr(KS("verb_tokens"))) verbs.append(py::str(token.attr(KS("text"))));
            // The verbs of the first sub-sentence are put before the goal: "find", "compare" and
            // the goal "profit" give "find compare profit". A goal that is not a string makes
            // __add__ raise TypeError, which the handler below logs.
            py::object text = py::str(" ").attr(KS("join"))(verbs).attr(KS("__add__"))(py::str(" ")).attr(KS("__add__"))(goal);
            py::dict parameters;
            parameters["goal_to_seek"] = text;
            parameters["nlsentence_eid"] = entity.attr(KS("eid"));
            bound("dw_execute_rql")(self, entity, kGoalSearch, parameters, "distinct_cwetypes_for_goal_seeking_rset",
                                    "", py::arg("get_rql_column_names_from_rset") = true);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object error = e.value();
            log_with_colour(nullptr, 1, py::str("An error has occurred in execute_goal_seeking_type_commands."));
            log_with_colour(nullptr, 1, error);
        }
    }
    return py::make_tuple(to_py(record), registry, lake, py::list());
}

}  // namespace

// The py::arg names are the keywords Python callers use, and they are matched to the C++
// parameters by position. pybind11 checks their number but not their order, so a parameter that
// moves in a function has to move here too.
void bind_other_executors(py::module_& m) {
    m.def("execute_connect_to_db_type_commands", &execute_connect, py::arg("self"), py::arg("entity"),
          py::arg("action_to_execute"), py::arg("SVO_sub_sentences_structures_in_a_sentence"),
          py::arg("sentence_doc_as_html"), py::arg("sentence_text"), py::arg("locale"),
          py::arg("action_specifics") = py::none(), py::arg("execute_dw_commands") = true,
          "Connects to the named databases: (connector, entity types, attributes, relations, parse record).");
    m.def("execute_import_type_commands", &execute_import, py::arg("self"), py::arg("entity"),
          py::arg("action_to_execute"), py::arg("sentence_text"), py::arg("sentence_doc_as_html"),
          py::arg("action_specifics") = py::none(), py::arg("execute_dw_commands") = true,
          py::arg("results_row_limit") = 100, py::arg("LLM_VuvedEdizIrid") = py::none(),
          py::arg("DF_DataLake") = py::none(),
          "Looks the named stored answers up through the RQL back end, which refuses: NotImplementedError.");
    // Read once, while binding. The attribute must already be set on the module when this function
    // runs, or the lookup raises AttributeError, and a later change to it does not alter the
    // defaults below.
    py::object dialect = m.attr(KS("native_data_access_dialect"));
    m.def("execute_insert_type_commands", &execute_insert, py::arg("self"), py::arg("entity"),
          py::arg("executable_insert_command"), py::arg("sentence_text"), py::arg("sentence_doc_as_html"),
          py::arg("execute_insert_command") = true, py::arg("executable_command_type") = dialect,
          py::arg("view_type") = "table", py::arg("render_dw_commands_results") = true,
          py::arg("dw_render_views_content") = py::none(),
          "Runs an RQL insert (refused) and appends the card of the composed command: (created record, list).");
    m.def("execute_goal_seeking_type_commands", &goal_seeking, py::arg("self"), py::arg("entity"),
          py::arg("sentence_action_to_execute"), py::arg("SVO_sub_sentences_structures_in_a_sentence"),
          py::arg("SRO_sentence_schemas_for_one_sentence"), py::arg("sentence_text"), py::arg("sentence_doc_as_html"),
          py::arg("schema_entity_types"), py::arg("schema_entity_attributes"), py::arg("schema_relations"),
          py::arg("synonyms_df"), py::arg("SVO_sub_sentences_structures_to_append_to_sentences") = py::none(),
          py::arg("DbConnector_entity") = py::none(), py::arg("sentence_action_specifics") = py::none(),
          py::arg("view_type") = "table", py::arg("execute_dw_commands") = true,
          py::arg("sentence_executable_command_type") = dialect, py::arg("LLM_VuvedEdizIrid") = py::none(),
          py::arg("DF_DataLake") = py::none(), py::arg("SVO_structure_sequence") = 0,
          "Tries one RQL goal search per goal (refused and logged): (parse record, registry, DF_DataLake, []).");
}

}  // namespace kestrum::sorvik
