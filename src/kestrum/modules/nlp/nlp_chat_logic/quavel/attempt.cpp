// One answering attempt of a sentence: schema, parse into pieces, replay or reuse of stored answers,
// the ladder for every other piece, the separate asks chain, rendering and the closing bookkeeping.
#include <string>

#include "answering.hpp"
#include "quavel.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

namespace {

// Drawn in the log above and below the details of a piece that goes on to be answered. The count
// comes first in this constructor, so it holds 64 underscores.
const std::string kRule64(64, '_');

// One card saying that the connector's schema could not be read (nothing runs on the host database).
py::object schema_failure_card(const py::object& views, const py::object& entity, const py::object& sentence_text,
                               const AnsweringSchema& schema) {
    // The constant text is translated before the values are filled in, so the lookup key stays the
    // same for any database or error. The placeholders are named, which lets a translation put the
    // error before the database.
    py::object tpl = translate("The schema of the database \"%(database)s\" could not be read, so this ask was not "
                               "answered: %(error)s");
    py::dict values;
    // Both values end up inside an HTML paragraph, so they are escaped here. A driver message
    // holding "<" or "&" would otherwise be read as markup and garble the card.
    values["database"] = html_escape(py::str(connector_label(schema.failed_connector)));
    values["error"] = html_escape(py::str(schema.failure));
    py::object face = py::str("<p>") + tpl.attr(KS("__mod__"))(values) + py::str("</p>");
    return neighbour(kDremont, "dw_append_view_content")(
        views, py::arg("sentence_ask_text") = card_question_text(entity, sentence_text),
        py::arg("element_to_render_as_view") = face,
        py::arg("maximum_columns_per_row") = attr_or_none(entity, "maximum_chart_columns"));
}

// Working state shared by attempt() and answer_separate_asks(). The pieces' loop updates lake,
// views and synonyms_df as it goes. types, attributes, relations and command_type stay unset until
// the loop is over, because a piece can still change them, so code that runs inside the loop must
// read them from the local schema instead.
struct AttemptState {
    py::object self, entity, execute, render, lake, agent_tools, types, attributes, relations, command_type, redis_db,
        locale, nlp, synonyms_df, views;
    // Text returned to the caller, kept apart from the cards in views. Direct answers and the
    // message about missing tools are added first and the rendered cards last, so that text stands
    // above the cards.
    py::object view_content = py::str("");
    // Set while a later method's function is looked up: an ImportError from inside a present module
    // then reaches the caller instead of ending the chain as its own failure.
    bool in_lookup = false;

    // The flag is cleared only on a normal return. When the import throws, in_lookup stays true,
    // and that is what the catch in answer_separate_asks tests before passing the error on. A
    // scope guard that reset the flag during unwinding would break this.
    py::object lookup(const char* module, const char* name) {
        in_lookup = true;
        py::object fn = optional_neighbour(module, name);
        in_lookup = false;
        return fn;
    }
};

// The separate free-text ask of the sentence, answered by PandasAI, an agent or the direct LLM.
void answer_separate_asks(AttemptState& st) {
    // One try covers the whole chain, so a failing sub-ask also ends the ones after it. Cards and
    // text already added to st are kept, and attempt() goes on to render them.
    try {
        py::object config = own("dw_obtain_config")();
        // The four settings form a ladder for each sub-ask: PandasAI first, then the agent if
        // either the planner or the workflow setting is on, then the direct LLM, and last a
        // message that nothing is configured. A later step is reached only if the earlier ones are
        // off, unavailable or, for PandasAI, gave no answer.
        bool via_pandasai = truthy(boolean_setting(config, KS("nlp"), KS("answer_asks_via_pandasai")));
        bool planner = truthy(boolean_setting(config, KS("nlp"), KS("use_agentic_planner_and_deterministic_executor")));
        bool workflow = truthy(boolean_setting(config, KS("nlp"), KS("use_workflow_agent")));
        bool via_llm = truthy(boolean_setting(config, KS("nlp"), KS("answer_asks_via_llm")));
        bool via_agent = planner || workflow;
        py::object text = attr_or_none(st.entity, "nl_asks_sentence");
        py::list one;
        one.append(text);
        // The result is a tuple of locale, nlp and the sub-asks, in that order. The first two
        // replace those of the pieces' parse, so the synonyms loaded further down follow the
        // language found for this text.
        py::tuple split = neighbour(kVinsk, "split_lines_to_parse")(
            st.entity, one, text, st.locale, st.nlp, attr_or_none(st.entity, "show_results_context"), st.redis_db,
            st.attributes);
        st.locale = split[0];
        st.nlp = split[1];
        for (py::handle sub_h : split[2]) {
            py::object sentence_text = py::reinterpret_borrow<py::object>(sub_h);
            bool answered = false;
            // PandasAI is tried only with something in the lake to query and with text that is not
            // just blanks. A sub-ask that fails this test still goes on to the checks and steps
            // below.
            if (via_pandasai && py::len(st.lake) > 0 && py::len(sentence_text.attr(KS("strip"))()) > 0) {
                py::object fn = st.lookup(kModuleName, "parse_and_answer_NL_asks_via_pandasai");
                if (!fn.is_none()) {
                    py::tuple out = fn(st.self, st.entity, st.lake, sentence_text);
                    py::object answer = out[0];
                    // The flag is taken before the render test, so an answer found while rendering
                    // is off still counts and keeps the sub-ask from being answered a second time
                    // by the agent or the LLM.
                    answered = truthy(out[1]);
                    if (answered && truthy(st.render)) {
                        py::object face = answer[py::str("answer_view_content")];
                        // The view content may be a list of faces or a single one. A list such as
                        // [a, "", b] gives two cards under the same sub-ask, since empty items are
                        // skipped. If nothing is left to show, no card is added, yet the sub-ask
                        // stays answered.
                        if (PyList_Check(face.ptr())) {
                            for (py::handle item : face) {
                                if (py::len(item) > 0)
                                    st.views = append_answer_card(st.views, st.entity, sentence_text,
                                                                  py::reinterpret_borrow<py::object>(item), answer);
                            }
                        } else if (py::len(face) > 0) {
                            st.views = append_answer_card(st.views, st.entity, sentence_text, face, answer);
                        }
                    }
                }
            }
            if (answered || py::len(sentence_text) == 0 || !has_alphanumeric(sentence_text)) continue;
            // When this code already runs inside an agent's tool call, the agent is not looked up
            // again, which keeps one agent from starting another for the same request. The direct
            // LLM can still take the sub-ask if its setting is on.
            bool inside_tool = truthy(own("_inside_agentic_tool_call_var").attr(KS("get"))());
            py::object agent = py::none();
            if (via_agent && !inside_tool) agent = st.lookup(kModuleName, "ask_to_answer_requests_via_agent");
            py::object direct = py::none();
            if (agent.is_none() && via_llm)
                direct = st.lookup(kModuleName, "parse_and_answer_NL_asks_for_an_ask_via_llm");
            py::object create_tools = py::none();
            // Tools are built only when none were passed in or built before. They are kept in
            // st.agent_tools, so with three sub-asks the first builds them and the other two use
            // the same ones, provided the build gave a non-empty result.
            if (!agent.is_none() && (st.agent_tools.is_none() || py::len(st.agent_tools) == 0)) {
                create_tools = st.lookup(kModuleName, "create_agent_tools");
                if (create_tools.is_none()) {
                    // Without a tool builder the agent cannot be used. The direct function was not
                    // looked up above, because an agent had been found by then, so that has to be
                    // made up for here or the sub-ask would end in the message about missing
                    // tools.
                    agent = py::none();
                    if (via_llm) direct = st.lookup(kModuleName, "parse_and_answer_NL_asks_for_an_ask_via_llm");
                }
            }
            if (!agent.is_none()) {
                if (!create_tools.is_none()) {
                    if (st.locale.is_none()) st.locale = attr_or_none(st.entity, "nl_sentence_language");
                    // Loaded again even if the loop did so, because the split above may have
                    // changed the locale. For a sentence with no pieces the loop never ran and
                    // synonyms_df is still None.
                    st.synonyms_df = neighbour(kGrellin, "initialize_synonyms")(st.locale, st.redis_db,
                                                                               py::arg("cache_synonyms") = true);
                    st.agent_tools = create_tools(
                        st.self, py::arg("schema_entity_types") = st.types,
                        py::arg("schema_entity_attributes") = st.attributes,
                        py::arg("schema_relations") = st.relations, py::arg("synonyms_df") = st.synonyms_df,
                        py::arg("sentence_executable_command_type") = st.command_type,
                        py::arg("LLM_VuvedEdizIrid") = st.lake, py::arg("entity") = st.entity);
                }
                py::object answer = agent(st.self, st.entity, sentence_text, st.agent_tools, py::arg("show_answers") = false);
                if (truthy(st.render))
                    st.views = append_answer_card(st.views, st.entity, sentence_text,
                                                  answer[py::str("answer_view_content")], answer);
            } else if (!direct.is_none()) {
                // The direct answer is added as text to view_content and not as a card. It is
                // therefore part of the returned content even when the cards are not rendered.
                st.view_content = st.view_content + py::str("<br>");
                py::object answer = direct(st.self, sentence_text, py::arg("shown_by_default") = true,
                                           py::arg("render_dw_commands_results") = st.execute,
                                           py::arg("entity") = st.entity, py::arg("LLM_VuvedEdizIrid") = st.lake);
                st.view_content = st.view_content + py::str(answer[py::str("answer_view_content")]) + py::str("<br>");
            } else {
                py::object composed = neighbour(kSorvik, "compose_view_content_for_nl_sentence")(sentence_text);
                st.view_content = st.view_content + py::str(composed) + py::str("<br>") +
                                  py::str(translate("No tools are configured to answer this type of request. Please "
                                                    "contact your system administrator.")) +
                                  py::str("<br>");
            }
        }
    } catch (py::error_already_set& e) {
        // Exceptions outside Python's Exception, such as KeyboardInterrupt and SystemExit, must go
        // through so that the process can be stopped. Of the rest, only those raised during a
        // lookup are passed on; the others are logged and end the asks.
        if (!e.matches(PyExc_Exception) || st.in_lookup) throw;
        py::object err = e.value();
        log(1, "An error has occurred in parse_and_execute_actions_for_all_sentences, entity.nl_asks_sentence.");
        log(1, err);
    }
}

// The stored query of an earlier answer as an SRO sentence schema (a failure to read it reaches the
// caller, which answers the piece afresh).
py::object stored_query_schema(const py::object& stored, const py::object& connector) {
    // Two sources are tried in order. If the answer's JSON content is present, the whole schema is
    // rebuilt from it; otherwise a smaller one is put together below from the stored action,
    // labels and query.
    py::object content = attr_or_none(stored, "nl_answer_content_json");
    py::object sro_cls = neighbour(kOstrin, "SRO_sentence_schema_class");
    if (!content.is_none() && py::len(content) > 0) return sro_cls.attr(KS("from_json_str"))(content);
    py::object json = loaded_module("json");
    // The text holds a JSON array with the action at index 0 and its specifics at index 1, for
    // example ["list", {}]. Further items are ignored.
    py::object action = json.attr(KS("loads"))(attr_or_none(stored, "action_to_execute"));
    if (!PyList_Check(action.ptr()) || py::len(action) < 2)
        throw py::value_error("the stored action_to_execute is not a JSON array of the action and its specifics");
    py::object labels = json.attr(KS("loads"))(attr_or_none(stored, "nl_answer_labels"));
    // The list holds one item even without a connector: it is then [None], which is still true in
    // Python. The caller tests the list and then takes item 0 as the connector's eid, so both
    // places must keep to this form.
    py::list connectors;
    connectors.append(connector.is_none() ? py::object(py::none()) : attr_or_none(connector, "eid"));
    // The stored fields used here do not break the sentence down into subjects, relations,
    // objects, attributes, orders and groups, so these are passed as empty lists. What makes the
    // result reusable is the command string, its dialect and its clause labels.
    return sro_cls(py::arg("nl_sentence_text") = attr_or_none(stored, "nl_sentence"),
                   py::arg("sentence_action_to_execute") = action[py::int_(0)],
                   py::arg("sentence_action_specifics") = action[py::int_(1)],
                   py::arg("sentence_schema_subjects") = py::list(), py::arg("sentence_schema_relations") = py::list(),
                   py::arg("sentence_schema_objects") = py::list(), py::arg("sentence_schema_attributes") = py::list(),
                   py::arg("sentence_schema_orders") = py::list(), py::arg("sentence_schema_groups") = py::list(),
                   py::arg("sentence_executable_command_type") = attr_or_none(stored, "db_query_dialect"),
                   py::arg("sentence_executable_command") = attr_or_none(stored, "db_query_string"),
                   py::arg("sentence_executable_command_any_clause_labels") = labels,
                   py::arg("sentence_db_connector_entities") = connectors);
}

// pandas' set_option and the setter it hands its pairs to, as pandas loaded them (kept at the first
// attempt, the functions checked by their own module and name).
PyObject* g_loaded_set_option = nullptr;
// Both pointers are null until the check in max_rows_already_unlimited first succeeds, and they
// are set together. Each holds a reference of its own, so the object cannot be freed and its
// address cannot later belong to another function, which would spoil the identity test.
PyObject* g_loaded_set_option_impl = nullptr;

// Accepts only functions written in Python: PyFunction_Check refuses builtins, classes and other
// callables. Null is allowed and gives false, so callers can pass a failed dictionary lookup
// straight in.
bool is_library_function(PyObject* fn, const char* module, const char* qualname) {
    if (fn == nullptr || !PyFunction_Check(fn)) return false;
    py::handle f(fn);
    return py::str(py::getattr(f, KS("__module__"), py::none())).equal(py::str(module)) &&
           py::str(py::getattr(f, KS("__qualname__"), py::none())).equal(py::str(qualname));
}

// Whether pandas' display.max_rows option already holds None, so that setting it to None again would
// change nothing: set_option and its setter are pandas' own as loaded, the option is registered under
// that exact key with no callback and no deprecation (no warning to give), and its value in pandas'
// option table is None. False whenever any of that is not so: the option is then set as always.
bool max_rows_already_unlimited(const py::module_& pd) {
    if (!native::switch_on(namespace_dict().ptr(), KS("_display_option_kept").ptr(), true)) return false;
    py::object config = loaded_module("pandas._config.config");
    PyObject* globals = PyModule_GetDict(config.ptr());
    // These lookups return borrowed pointers, and null stands both for a missing key and for an
    // error. That is why PyErr_Occurred is asked afterwards: an error is thrown, while a missing
    // name just leads to false further down.
    PyObject* set_option = PyDict_GetItemWithError(PyModule_GetDict(pd.ptr()), KS("set_option").ptr());
    PyObject* impl = PyDict_GetItemWithError(globals, KS("_set_option_impl").ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    // Runs until the check succeeds once. A failed check stores nothing, so the next attempt tries
    // again, and until then set_option is called in the ordinary way.
    if (g_loaded_set_option == nullptr) {
        // pandas gives its public set_option the module "pandas"; it is the config module's own.
        if (set_option == nullptr || PyDict_GetItemWithError(globals, KS("set_option").ptr()) != set_option ||
            !is_library_function(set_option, "pandas", "set_option") ||
            !is_library_function(impl, "pandas._config.config", "_set_option_impl"))
            return false;
        g_loaded_set_option = Py_NewRef(set_option);  // kept for the process
        g_loaded_set_option_impl = Py_NewRef(impl);
    }
    // From here on identity is enough. If someone has replaced either function since, for instance
    // with a wrapper that records calls, the result is false and the replacement gets its call.
    if (set_option != g_loaded_set_option || impl != g_loaded_set_option_impl) return false;
    PyObject* registered = PyDict_GetItemWithError(globals, KS("_registered_options").ptr());
    PyObject* deprecated = PyDict_GetItemWithError(globals, KS("_deprecated_options").ptr());
    PyObject* table = PyDict_GetItemWithError(globals, KS("_global_config").ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    // Exact dicts are required because PyDict_GetItemWithError reads the storage directly and
    // would go past a subclass's own lookup methods.
    if (registered == nullptr || deprecated == nullptr || table == nullptr || !PyDict_CheckExact(registered) ||
        !PyDict_CheckExact(deprecated) || !PyDict_CheckExact(table))
        return false;
    PyObject* key = KS("display.max_rows").ptr();
    PyObject* option = PyDict_GetItemWithError(registered, key);
    // PyDict_Contains gives 1 for present, 0 for absent and -1 for an error. Testing for != 0
    // catches the first and the last together, and the check inside then tells an error from a
    // deprecated or unregistered option.
    if (option == nullptr || PyDict_Contains(deprecated, key) != 0) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    // The fallback is True and not None, so an option object without a cb attribute is treated as
    // if it had a callback. An unfamiliar layout then leads to the normal set_option call and no
    // callback is skipped.
    if (!attr_or(option, "cb", py::bool_(true)).is_none()) return false;
    // pandas nests its option table by the parts of the dotted key, so display.max_rows is found
    // under "display" and then "max_rows". A table of {"display": {"max_rows": None}} gives true,
    // and one with 60 there gives false.
    PyObject* display = PyDict_GetItemWithError(table, KS("display").ptr());
    if (display == nullptr || !PyDict_CheckExact(display)) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    PyObject* value = PyDict_GetItemWithError(display, KS("max_rows").ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    // A missing entry leaves value null, which differs from Py_None, so it too gives false.
    return value == Py_None;
}

// logging.getLogger and the manager's getLogger, as the logging module loaded them (kept at the first
// attempt, checked by their own module and name).
PyObject* g_loaded_get_logger = nullptr;
// Two functions are kept because logging.getLogger hands a named request on to the manager's
// getLogger. If either were replaced, reading the dictionary directly could give a different
// logger from the one a call would return.
PyObject* g_loaded_manager_get_logger = nullptr;

// logging.getLogger(name) for a name other than the root's that already has its logger: the manager's
// loggerDict entry, which getLogger gives for a name it holds no PlaceHolder for, read while getLogger
// and Manager.getLogger are the module's own as loaded and the manager is the Logger class's. None
// otherwise: the caller calls getLogger.
py::object known_logger(const py::module_& logging, const char* name) {
    if (!native::switch_on(namespace_dict().ptr(), KS("_known_loggers_direct").ptr(), true)) return py::none();
    PyObject* globals = PyModule_GetDict(logging.ptr());
    PyObject* get_logger = PyDict_GetItemWithError(globals, KS("getLogger").ptr());
    PyObject* logger_class = PyDict_GetItemWithError(globals, KS("Logger").ptr());
    PyObject* placeholder = PyDict_GetItemWithError(globals, KS("PlaceHolder").ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    if (get_logger == nullptr || logger_class == nullptr || placeholder == nullptr || !PyType_Check(logger_class) ||
        !PyType_Check(placeholder))
        return py::none();
    py::object manager = attr_or_none(logger_class, "manager");
    if (manager.is_none()) return py::none();
    // The type's own lookup yields the plain function. Reading the attribute from the manager
    // would create a new bound method each time, and comparing that by identity would never match.
    // The pointer is borrowed and is null if the name is missing, which is_library_function turns
    // down.
    PyObject* manager_get = _PyType_Lookup(Py_TYPE(manager.ptr()), KS("getLogger").ptr());
    if (g_loaded_get_logger == nullptr) {
        if (!is_library_function(get_logger, "logging", "getLogger") ||
            !is_library_function(manager_get, "logging", "Manager.getLogger"))
            return py::none();
        g_loaded_get_logger = Py_NewRef(get_logger);  // kept for the process
        g_loaded_manager_get_logger = Py_NewRef(manager_get);
    }
    if (get_logger != g_loaded_get_logger || manager_get != g_loaded_manager_get_logger) return py::none();
    // getLogger returns the root logger when the name asked for equals the root's name. Requiring
    // that name to be "root" makes sure that none of the library names asked for here falls under
    // that rule.
    py::object root = attr_or_none(logging, "root");
    if (root.is_none() || !py::str(attr_or_none(root, "name")).equal(py::str("root"))) return py::none();
    py::object loggers = attr_or_none(manager, "loggerDict");
    if (!PyDict_CheckExact(loggers.ptr())) return py::none();
    PyObject* found = PyDict_GetItemWithError(loggers.ptr(), native::interned(name).ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    // logging puts a PlaceHolder in the dictionary for a parent that was never asked for. If only
    // "langsmith.client" has been created, "langsmith" holds such an entry, which has no level to
    // read or set. None sends the caller to getLogger, which replaces it with a real logger.
    const int held = PyObject_IsInstance(found, placeholder);
    if (held < 0) throw py::error_already_set();
    if (held) return py::none();
    // The dictionary lookup gave a borrowed pointer, so a reference is taken for the caller before
    // it leaves this function.
    return py::reinterpret_borrow<py::object>(found);
}

// Only a dict whose has_answer is the object False counts as not answered. A missing key defaults
// to true, and values such as 0 or None are not that object, so {"has_answer": 0} still counts as
// answered.
bool not_answered_mapping(const py::object& answer) {
    if (!PyDict_Check(answer.ptr())) return false;
    py::object has = answer.attr(KS("get"))("has_answer", true);
    return has.is(py::bool_(false));
}

py::tuple attempt(py::object self, py::object entity, py::object parse, py::object execute, py::object render,
                  py::object reuse, py::object lake, py::object agent_tools, py::object sro_all, py::object connector,
                  py::object via_dw, py::object targets, py::object chat_delimit) {
    // The Python binding gives these three arguments one shared default object, and sro_all is
    // appended to below. They go through fresh_list first, and from here on only its results are
    // used.
    lake = fresh_list(lake);
    agent_tools = fresh_list(agent_tools);
    sro_all = fresh_list(sro_all);
    py::object config = own("dw_obtain_config")();
    // Only None falls back to the configuration. A caller's explicit False is kept, so reuse can
    // be switched off for one attempt.
    if (reuse.is_none()) reuse = boolean_setting(config, KS("nlp"), KS("use_db_query_in_nlp_if_available"));

    // Seeding needs targets, a lake that is a named dataset registry, and no _target_entities in
    // it yet, so targets seeded earlier are not overwritten. A failure here is logged and the
    // attempt goes on without them.
    if (!targets.is_none() && truthy(targets) && is_named_dataset_registry(lake) &&
        lake.attr(KS("get"))("_target_entities").is_none()) {
        try {
            neighbour(kJaspel, "seed_target_entities")(lake, targets);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log(1, py::str("Could not seed target_entities into the dataset registry: ") + py::str(e.value()));
        }
    }
    py::module_ pd = loaded_module("pandas");
    if (!max_rows_already_unlimited(pd)) pd.attr(KS("set_option"))("display.max_rows", py::none());
    py::module_ logging = loaded_module("logging");
    // A logger already at ERROR is left alone: setLevel empties every logger's level cache.
    py::object error_level = logging.attr(KS("ERROR"));
    // "langsmith.client" is listed beside its parent because a logger with a level of its own does
    // not look at its parent's. Raising "langsmith" alone would not quiet a child that had been
    // set to INFO.
    for (const char* name : {"httpx", "ibm_watsonx_ai", "langsmith", "langsmith.client"}) {
        py::object logger = known_logger(logging, name);
        if (logger.is_none()) logger = logging.attr(KS("getLogger"))(name);
        if (!py::object(logger.attr(KS("level"))).equal(error_level)) logger.attr(KS("setLevel"))(error_level);
    }
    py::object redis_db = py::none();

    // Each step of the answer first looks whether its sentence is still there (see calvet).
    py::object stop_if_deleted = neighbour(kCalvet, "stop_if_answered_nlsentence_deleted");
    // The result is not used, so this call can end the attempt only by raising. It runs before the
    // schema is read and again before each piece, which keeps work on a deleted sentence down to
    // about one piece.
    stop_if_deleted();
    AnsweringSchema schema = read_answering_schema(self, entity, connector, redis_db, "Schema introspection failed for ");
    // A connector whose schema cannot be read keeps the sentence on that connector: its pieces get a
    // card saying so and nothing runs on the host database.
    AnsweringSchema schema_failure = schema;
    if (schema.failed()) {
        // The connector that failed is put back into the schema so that the attempt's return value
        // still names it. The failure itself is kept in the separate copy schema_failure, which
        // the loop tests before a piece reaches the ladder.
        schema.connector = schema.failed_connector;
        schema.command_type = py::str("SQL");
    }
    py::list svo_all;
    // The delimiters are not an argument of the parse call below, so they have to be set before
    // it.
    set_delimit_list(chat_delimit);
    py::tuple parsed;
    {
        // The parse details are read only by the composition cards, which show them while the sentence
        // shows its composition.
        ParseDetailsShown details(
            !native::switch_on(namespace_dict().ptr(), KS("_parse_details_when_shown").ptr(), true) ||
            truthy(attr_or_none(entity, "show_nl_sentence_composition")));
        // The details object lives to the end of this block, so its setting covers this one call
        // and is gone before any piece is answered. That is also why parsed is declared outside
        // the block.
        parsed = neighbour(kVinsk, "parse_NL_sentence_into_SVO_structures")(
            self, entity, attr_or_none(entity, "nl_sentence"), redis_db, schema.attributes,
            py::arg("use_db_query_in_nlp_if_available") = reuse,
            py::arg("include_dbpedia") = attr_or_none(entity, "show_results_context"));
    }
    py::object records = parsed[0];

    AttemptState st;
    st.self = self;
    st.entity = entity;
    st.execute = execute;
    st.render = render;
    st.lake = lake;
    st.agent_tools = agent_tools;
    // The parse returns records, nlp and locale, whereas split_lines_to_parse returns the locale
    // before nlp. The indexes here and in answer_separate_asks differ for that reason and must not
    // be made alike.
    st.nlp = parsed[1];
    st.locale = parsed[2];
    st.redis_db = redis_db;
    st.synonyms_df = py::none();
    st.views = neighbour(kDremont, "dw_initialize_views_content")();

    py::object set_context = neighbour(kLurrow, "set_sentence_context");
    py::object set_doc = neighbour(kOskarn, "set_matching_sentence_doc");
    // These first calls give the tokens that restore() hands back at the end. The loop sets both
    // values again for each piece and drops the tokens it gets, so the two taken here must be kept
    // until the loop is over.
    py::object context_token = set_context(py::none());
    py::object doc_token = set_doc(py::none());
    auto restore = [&] {
        neighbour(kLurrow, "reset_sentence_context")(context_token);
        neighbour(kOskarn, "reset_matching_sentence_doc")(doc_token);
    };
    try {
        long sequence = 0;
        for (py::handle record_h : records) {
            stop_if_deleted();
            py::object record = py::reinterpret_borrow<py::object>(record_h);
            // get gives None for a record without the key, so a piece does not inherit the context
            // or document of the piece before it.
            set_context(record.attr(KS("get"))("colloquial_context"));
            set_doc(record.attr(KS("get"))("sentence_doc"));
            py::object doc_html = record[py::str("sentence_doc_as_html")];
            py::object svo_text = record[py::str("SVO_structure_text")];
            py::object sentence_text = record[py::str("sentence_text")];
            py::object subs = record[py::str("SVO_sub_sentences_structures_in_a_sentence")];
            py::object stored = record[py::str("existing_NLAnswer_entity")];
            svo_all.append(subs);
            // Counted before any of the branches that skip ahead, so the number is the piece's
            // position in the sentence. If piece 0 is replayed, the next one still reaches the
            // ladder as number 1.
            long this_sequence = sequence++;

            // A replay needs both a successful extraction and an answer that is not marked as
            // unanswered. If either is missing, the piece falls through to the code below, where
            // its stored query may still be reused. A replay does not need the schema, so it also
            // works while the connector's schema cannot be read.
            if (truthy(record.attr(KS("get"))("replay_existing_NLAnswer", false))) {
                py::tuple extracted = neighbour(kSorvik, "extract_answer_from_NLAnswer")(stored);
                py::object answer = extracted[0];
                if (truthy(extracted[1]) && !not_answered_mapping(answer)) {
                    log_coloured(1, "GREEN",
                                 py::str("Replaying the stored NLAnswer ") + py::str(attr_or_none(stored, "eid")) +
                                     py::str(" (") + py::str(attr_or_none(stored, "answering_method")) +
                                     py::str(") for: ") + py::str(sentence_text));
                    // The card is built from the stored answer, and its confidence and token
                    // counts are read from the stored entity, because nothing is run or measured
                    // for a replay.
                    py::dict kwargs;
                    kwargs["sentence_ask_text"] = card_question_text(entity, sentence_text);
                    kwargs["element_to_render_as_view"] = answer.attr(KS("get"))("answer_view_content", "");
                    kwargs["element_support_content"] = answer.attr(KS("get"))("steps_view_content", "");
                    kwargs["maximum_columns_per_row"] = attr_or_none(entity, "maximum_chart_columns");
                    for (const char* key : {"answer_confidence", "saved_input_tokens", "saved_output_tokens",
                                            "consumed_input_tokens", "consumed_output_tokens"})
                        kwargs[key] = attr_or_none(stored, key);
                    st.views = neighbour(kDremont, "dw_append_view_content")(st.views, **kwargs);
                    sro_all.attr(KS("append"))(py::list());
                    continue;
                }
            }

            py::list existing;
            py::object stored_query = stored.is_none() ? py::object(py::none()) : attr_or_none(stored, "db_query_string");
            if (!stored_query.is_none() && py::len(stored_query) > 0) {
                py::object reused = py::none();
                try {
                    reused = stored_query_schema(stored, schema.connector);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    log(1, py::str("The stored answer ") + py::str(attr_or_none(stored, "eid")) +
                               py::str(" cannot be reused, answering afresh: ") + py::str(e.value()));
                }
                if (!reused.is_none()) {
                    // Reuse differs from a replay: the stored query goes to the ladder as an
                    // existing schema, and the piece is still answered through it. If the query
                    // could not be read, existing stays empty and the ladder starts without it.
                    existing.append(reused);
                    py::object eids = attr_or_none(reused, "sentence_db_connector_entities");
                    if (!eids.is_none() && truthy(eids)) {
                        py::object reused_connector =
                            neighbour(kTamberl, "dw_obtain_db_connector_by_eid")(eids[py::int_(0)])[py::int_(0)];
                        AnsweringSchema s = read_answering_schema(self, entity, reused_connector, redis_db,
                                                                  "Schema introspection failed for reused connector ");
                        if (s.failed()) {
                            s.connector = s.failed_connector;
                            s.command_type = py::str("SQL");
                        }
                        // schema and schema_failure live outside the loop, so the reused connector
                        // also applies to later pieces. If its schema was read, an earlier failure
                        // is cleared. If not, the following pieces get the failure card until
                        // another reused connector can be read.
                        schema.types = s.types;
                        schema.attributes = s.attributes;
                        schema.relations = s.relations;
                        schema.command_type = s.command_type;
                        schema.connector = s.connector;
                        schema_failure = s;
                    }
                }
            }

            log(1, kRule64);
            log(1, "Preparing to Schema level parse and execute: ");
            log(1, svo_text);
            log(1, "");
            log(1, "SVO_sub_sentences_structures_in_a_sentence :", py::len(subs));
            log(2, subs);
            log(1, "");
            log(1, kRule64);
            if (st.locale.is_none()) st.locale = attr_or_none(entity, "nl_sentence_language");
            st.synonyms_df = neighbour(kGrellin, "initialize_synonyms")(st.locale, redis_db,
                                                                       py::arg("cache_synonyms") = true);
            // Tested only after the reuse step, which may have set or cleared the failure. The
            // empty list keeps an entry in sro_all for this piece although nothing was parsed for
            // it, as the replay branch does too.
            if (schema_failure.failed()) {
                st.views = schema_failure_card(st.views, entity, sentence_text, schema_failure);
                sro_all.attr(KS("append"))(py::list());
                continue;
            }
            py::tuple out;
            // Both branches make the same call, one directly in C++ and one through the module's
            // Python name. The direct call has no default arguments, so the render flag and the
            // data lake, which the Python call leaves out, are passed as explicit defaults. A
            // change to the arguments has to be made in both.
            if (own_direct(OwnFunction::ladder)) {
                out = as_python_call([&] {
                    return ladder_call(self, entity, sentence_text, doc_html, subs, schema.command_type,
                                       schema.connector, schema.types, schema.attributes, schema.relations,
                                       st.synonyms_df, redis_db, attr_or_none(entity, "nl_sentence_language"), sro_all,
                                       existing, parse, execute, ladder_default_render(), st.lake,
                                       ladder_default_data_lake(), st.agent_tools, py::int_(this_sequence), st.views,
                                       via_dw);
                });
            } else {
                out = own("parse_and_execute_actions_for_a_sentence_via_dw_or_llm")(
                    self, entity, sentence_text, doc_html, subs, schema.command_type, schema.connector, schema.types,
                    schema.attributes, schema.relations, st.synonyms_df, redis_db,
                    attr_or_none(entity, "nl_sentence_language"), sro_all,
                    py::arg("existing_SRO_sentence_schemas_in_one_sentence") = existing,
                    py::arg("LLM_VuvedEdizIrid") = st.lake, py::arg("parse_dw_commands") = parse,
                    py::arg("execute_dw_commands") = execute, py::arg("SVO_structure_sequence") = this_sequence,
                    py::arg("agent_tools") = st.agent_tools, py::arg("dw_render_views_content") = st.views,
                    py::arg("answer_asks_via_dw") = via_dw);
            }
            py::object one = out[0], multiple = out[1], in_one = out[2];
            // The ladder hands back the lake, command type, connector, schema and views, and they
            // replace the current ones. The next piece thus starts from the data and the connector
            // that this one ended with.
            st.lake = out[3];
            schema.command_type = out[4];
            schema.connector = out[5];
            schema.types = out[6];
            schema.attributes = out[7];
            schema.relations = out[8];
            st.views = out[9];
            (void)one;
            // Several schemas are added one by one, otherwise the single entry is added. Take
            // three pieces: one replayed, one with two schemas, one with a single entry. sro_all
            // gains 1 + 2 + 1 = 4 entries here while svo_all gains 3, so the two lists cannot be
            // matched by index.
            if (py::len(multiple) == 0) {
                sro_all.attr(KS("append"))(in_one);
            } else {
                for (py::handle item : multiple) sro_all.attr(KS("append"))(item);
            }
        }
    } catch (py::error_already_set&) {
        // The context and document values are put back before the error travels on, so code that
        // handles it does not see those of the piece that failed.
        restore();
        throw;
    }
    restore();

    // Copied only now because the ladder or a reused connector may have changed the schema during
    // the loop. The tools built for the separate asks must describe the connector the pieces ended
    // on.
    st.types = schema.types;
    st.attributes = schema.attributes;
    st.relations = schema.relations;
    st.command_type = schema.command_type;
    py::object asks = attr_or_none(entity, "nl_asks_sentence");
    if (!asks.is_none() && truthy(asks)) {
        // The tables at hand after a connector whose schema could not be read are the host's: the separate
        // asks get the card that says so, and no tool, agent or query is made over the host's tables.
        if (schema_failure.failed())
            st.views = schema_failure_card(st.views, entity, asks, schema_failure);
        else
            answer_separate_asks(st);
    }
    // The cards are turned into HTML only if both flags are on. st.views is not part of the
    // returned tuple, so otherwise the cards collected above are dropped, while text already in
    // view_content is still returned.
    if (truthy(render) && truthy(execute)) {
        py::object html = neighbour(kDremont, "dw_render_views")(
            self, entity, py::arg("dw_render_views_content") = st.views,
            py::arg("render_using_function") = neighbour(kSorvik, "compose_view_content_for_nl_sentence"),
            py::arg("render_using_flipping_cards") = true);
        st.view_content = st.view_content + py::str(html);
    }
    // Export and logging run whether or not anything was rendered. They come after the separate
    // asks, so st.lake is in its final state by then.
    if (own_direct(OwnFunction::export_lake)) as_python_call([&] { export_lake_call(entity, st.lake); });
    else own("export_knowledge_base_data_lake")(entity, st.lake);
    if (own_direct(OwnFunction::log_parsed)) as_python_call([&] { log_parsed_call(sro_all, svo_all); });
    else own("log_SVO_SRO_sentence_structures_parsed")(sro_all, svo_all);
    // Items 1 and 3 are the same sro_all object and not two copies, so a change made through one
    // is seen through the other. Callers unpack by position, so the order of the seven items must
    // stay.
    return py::make_tuple(st.view_content, sro_all, svo_all, sro_all, st.lake, schema.command_type, schema.connector);
}

}  // namespace

// Entry point for C++ callers in other source files, since attempt() itself is local to this one.
// It has no defaults: all thirteen arguments must be given, including those a Python caller can
// leave out.
py::tuple attempt_call(py::object self, py::object entity, py::object parse, py::object execute, py::object render,
                       py::object reuse, py::object lake, py::object agent_tools, py::object sro_all,
                       py::object connector, py::object via_dw, py::object targets, py::object chat_delimit) {
    return attempt(std::move(self), std::move(entity), std::move(parse), std::move(execute), std::move(render),
                   std::move(reuse), std::move(lake), std::move(agent_tools), std::move(sro_all), std::move(connector),
                   std::move(via_dw), std::move(targets), std::move(chat_delimit));
}

void bind_attempt(py::module_& m) {
    // Read from the module while binding, so _DEFAULT_LIST must already be set on it when this
    // function runs. The same object becomes the default of three parameters, and for that reason
    // attempt() does not append to it directly.
    py::object fresh = m.attr(KS("_DEFAULT_LIST"));
    m.def("_parse_and_execute_actions_for_all_sentences_once", &attempt, py::arg("self"), py::arg("entity"),
          py::arg("parse_dw_commands") = true, py::arg("execute_dw_commands") = true,
          py::arg("render_dw_commands_results") = true, py::arg("reuse_existing_db_query_sentences") = py::none(),
          py::arg("LLM_VuvedEdizIrid") = fresh, py::arg("agent_tools") = fresh,
          py::arg("SRO_sentence_schemas_in_all_ask_sentences") = fresh, py::arg("DbConnector_entity") = py::none(),
          py::arg("answer_asks_via_dw") = py::none(), py::arg("target_entities") = py::none(),
          py::arg("chat_delimit_SVO_structures") = py::none(),
          "One answering attempt of a sentence; returns the seven-item answering result.");
    keep_bound(m, OwnFunction::attempt, "_parse_and_execute_actions_for_all_sentences_once");
    // False sets pandas' display.max_rows to None at every attempt (an option that already holds None is
    // otherwise left as it is).
    m.attr(KS("_display_option_kept")) = true;
    // False has an attempt ask logging.getLogger for each library logger it quiets (a logger read from the
    // manager's dict is checked against it).
    m.attr(KS("_known_loggers_direct")) = true;
    // False has an attempt's parse write its parse details whether or not the sentence shows its
    // composition (what is left out otherwise is checked against it).
    m.attr(KS("_parse_details_when_shown")) = true;
}

}  // namespace kestrum::quavel
