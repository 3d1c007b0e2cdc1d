// The ladder of answering methods for one sub-ask: native with relation retries, dataset set
// operation, the native-syntax offer, PandasAI, then the agent or the direct LLM or the no-tools card.
#include <string>

#include "kestrum/native/lazy_text.hpp"
#include "quavel.hpp"

namespace kestrum::quavel {

namespace {

// Python's join accepts only strings, so other name objects are turned into text first.
py::object join(const py::object& names) {
    py::list texts;
    for (py::handle n : names) texts.append(py::str(n));
    return py::str(", ").attr(KS("join"))(texts);
}

// Deletes the tail in place, so others who hold the same list see the cut too. With five entries
// and length 3, entries 3 and 4 go; a shorter list or None is left alone.
void truncate(const py::object& seq, py::ssize_t length) {
    if (!seq.is_none() && py::len(seq) > length) seq.attr(KS("__delitem__"))(py::slice(length, py::len(seq), 1));
}

// The state of one sub-ask while it goes down the ladder. The rungs take few arguments and read
// and overwrite these fields, so each one works with what the rungs before it left behind. The
// fields up to via_dw are filled by position in ladder(), so their order must match the list
// there.
struct Ladder {
    py::object self, entity, sentence_text, doc_html, subs, command_type, connector, types, attributes, relations,
        synonyms_df, redis_db, locale, sro_all, existing, parse, execute, render, lake, data_lake, agent_tools,
        sequence, views, via_dw;
    py::object view_content = py::str("");
    // None until the native rung has run; the gates below treat that as "no decision made".
    py::object action = py::none();
    bool answered = false;
    py::object native_alternative = py::none();
    // Handed to the native attempt for both schema arguments and given back twice by result().
    py::object one = py::list();
    py::object multiple = py::list();
    // Set while a later rung's function is looked up: an ImportError raised from inside a present
    // module then reaches the caller instead of being taken for that rung's own failure.
    bool in_lookup = false;

    // If optional_neighbour throws, in_lookup stays true on purpose: the catch blocks of the rungs
    // see it and pass the error on instead of logging it.
    py::object lookup(const char* module, const char* name) {
        in_lookup = true;
        py::object fn = optional_neighbour(module, name);
        in_lookup = false;
        return fn;
    }

    // An unanswered ask can always go on. An answered one goes on without an action, or with one
    // of the two actions named here, which belong to later rungs; the gates in llm_block then
    // decide again which of them really run.
    bool later_rungs_open() const {
        if (action.is_none() || !answered) return true;
        return py::str("agentic_action").equal(action) ||
               py::str("from_prior_conversation_responses_action").equal(action);
    }
    bool action_is(const char* name) const { return !action.is_none() && py::str(name).equal(action); }

    // Callers unpack these ten values by position; one fills both the first and the third place.
    // view_content is not returned, so what should be shown must be in views.
    py::tuple result() const {
        return py::make_tuple(one, multiple, one, lake, command_type, connector, types, attributes, relations, views);
    }

    // Takes a publish directive out of the sentence and leaves the wanted name with the lake. Has
    // to come before the rungs, which then see the sentence without the directive.
    void publish_directive() {
        if (!truthy(sentence_text) || !is_named_dataset_registry(lake)) return;
        // A directive that cannot be parsed is not worth losing the answer for: the error is
        // logged and the ladder goes on.
        try {
            py::object loc = truthy(locale) ? locale : py::str("en");
            py::tuple found = neighbour(kJaspel, "extract_explicit_publish_directive")(sentence_text, loc);
            if (truthy(found[1])) {
                sentence_text = found[0];
                lake.attr(KS("set_pending_name"))(found[1]);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log(1, py::str("Could not parse an explicit dataset-publish directive: ") + py::str(e.value()));
        }
    }

    // One run of the native rung for a given relation index. Returns the rung's output together
    // with whether another relation could be tried. The relation choice is opened before the run
    // and closed on both ways out, so a Python error does not leave it open for the next ask.
    py::tuple native_attempt(long relation_index) {
        py::object ostrin = loaded_module(kOstrin);
        ostrin.attr(KS("start_relation_candidate_choice"))(relation_index);
        py::tuple out;
        py::object alternative;
        try {
            // Both branches pass the same values, one as a C++ call and the other through the
            // Python function, so a change to the arguments has to be made in both.
            if (own_direct(OwnFunction::native)) {
                out = as_python_call([&] {
                    return native_call(self, entity, sentence_text, doc_html, subs, command_type, connector, types,
                                       attributes, relations, synonyms_df, redis_db, locale, sro_all, one, one,
                                       existing, parse, execute, render, lake, data_lake, sequence, views,
                                       py::bool_(true));
                });
            } else {
            out = own("parse_and_execute_actions_for_a_sentence_via_dw")(
                self, entity, sentence_text, doc_html, subs, command_type, connector, types, attributes, relations,
                synonyms_df, redis_db, locale, sro_all, py::arg("SRO_sentence_schemas_for_one_sentence") = one,
                py::arg("SRO_sentence_schemas_for_multiple_sentences") = one,
                py::arg("existing_SRO_sentence_schemas_in_one_sentence") = existing,
                py::arg("parse_dw_commands") = parse, py::arg("execute_dw_commands") = execute,
                py::arg("render_dw_commands_results") = render, py::arg("LLM_VuvedEdizIrid") = lake,
                py::arg("DF_DataLake") = data_lake, py::arg("SVO_structure_sequence") = sequence,
                py::arg("dw_render_views_content") = views, py::arg("show_answer_contents_in_a_table") = true);
            }
            // Asked while the choice is still open; after end_relation_candidate_choice the
            // question would come too late for this attempt.
            alternative = ostrin.attr(KS("relation_alternative_available"))();
        } catch (py::error_already_set&) {
            ostrin.attr(KS("end_relation_candidate_choice"))();
            throw;
        }
        ostrin.attr(KS("end_relation_candidate_choice"))();
        return py::make_tuple(out, alternative);
    }

    void native_rung() {
        // The lengths of views and data_lake are noted before the first attempt, so that a retry
        // can cut off what the failed attempt appended.
        py::ssize_t views_length = py::len(views);
        // With a bound of 0 there is exactly one attempt. Retries are considered only when
        // commands are executed and the entity is a natural-language sentence, whose stored
        // answers can be cleared.
        long bound = 0;
        if (truthy(execute) && is_nl_sentence(entity))
            bound = calvet("get_too_low_answering_confidence_retries")().cast<long>();
        // An attempt overwrites these six fields, so their starting values are kept for the next
        // one. The tuple holds references, not copies. lake is not among them: a retry goes on
        // with the one the last attempt returned.
        py::tuple inputs = py::make_tuple(connector, types, attributes, relations, command_type, one);
        py::ssize_t lake_length = py::len(data_lake);
        // Copied item by item, since the list itself may change during an attempt.
        py::list delimit_snapshot;
        for (py::handle item : delimit_list()) delimit_snapshot.append(item);
        py::object eid = attr_or_none(entity, "eid");
        // Answers that existed before this rung; a retry clears those added since and leaves these
        // alone.
        py::object kept_eids = py::set();
        if (bound > 0) {
            // A snapshot that cannot be read means no relation retry: nothing could be restored.
            kept_eids = calvet("get_nlanswer_eids_for_nlsentence")(eid, py::arg("none_on_failure") = true);
            if (kept_eids.is_none()) bound = 0;
        }
        long relation_index = 0;
        while (true) {
            // Puts the starting values back before each attempt; on the first pass this changes
            // nothing.
            connector = inputs[0];
            types = inputs[1];
            attributes = inputs[2];
            relations = inputs[3];
            command_type = inputs[4];
            one = inputs[5];
            py::tuple attempt = native_attempt(relation_index);
            py::tuple out = attempt[0];
            py::object alternative = attempt[1];
            // The output is read by position, from 0 to 12, and must match the order in which the
            // native function returns it.
            view_content = out[0];
            connector = out[1];
            lake = out[2];
            multiple = out[3];
            one = out[4];
            views = out[5];
            attributes = out[6];
            types = out[7];
            relations = out[8];
            action = out[9];
            answered = truthy(out[10]);
            command_type = out[11];
            bool no_rows = truthy(out[12]);
            bool alt = truthy(alternative);
            // Rendered only when printed.
            log(1, native::lazy_text([no_rows, alt, relation_index, bound] {
                    return std::string("Native relation retry check: all_query_actions_returned_no_rows=") +
                           (no_rows ? "True" : "False") + ", relation_alternative_available=" +
                           (alt ? "True" : "False") + ", max_relation_index=" + std::to_string(relation_index) +
                           ", max_native_relation_retries=" + std::to_string(bound);
                }));
            // A retry needs an empty result, another relation to try and room within the bound.
            // With a bound of 2 the index goes 0, 1, 2, so there are at most three attempts.
            if (!(no_rows && alt && relation_index < bound)) break;
            relation_index += 1;
            log_coloured(1, "YELLOW",
                         py::str("  🔁 Native query returned 0 rows -- treating the empty result as "
                                 "suspicious-but-possibly-correct and retrying with the next alternative relations "
                                 "(max_relation_index ") +
                             py::str(py::int_(relation_index)) + py::str(", retry ") + py::str(py::int_(relation_index)) +
                             py::str("/") + py::str(py::int_(bound)) + py::str(")."));
            // The rollback: view contents and datasets of the empty attempt are removed, then the
            // delimit list, the stored answers and the retry counter are dealt with, so that the
            // next attempt does not add to leftovers.
            truncate(views, views_length);
            truncate(data_lake, lake_length);
            py::object current = delimit_list();
            // Assigning to the whole slice replaces the contents and keeps the list object, so
            // code that already holds the list sees the restored items.
            current.attr(KS("__setitem__"))(py::slice(py::none(), py::none(), py::none()), delimit_snapshot);
            calvet("clear_nlanswers_for_nlsentence")(eid, py::arg("keep_nlanswer_eids") = kept_eids);
            // The counter is kept outside this struct; set_operation reads it again for its
            // "Retries" field.
            calvet("set_current_answer_retries")(calvet("get_current_answer_retries")().cast<long>() + 1);
        }
        // An unanswered last attempt also loses its view contents, so that a later rung's card
        // does not follow those of a failed try.
        if (!answered) truncate(views, views_length);
    }

    // Tries to answer by combining published datasets. None from the finder means the sentence
    // asks for no such operation, and the ladder goes on unchanged; a failure has the same effect
    // apart from the log, as long as it comes before the result is published.
    void set_operation() {
        try {
            py::object method = calvet("METHOD_DATASET_SET_OPERATION");
            py::object method_type = calvet("METHOD_TYPE_DETERMINISTIC");
            calvet("log_answering_method_attempt")(method, sentence_text);
            py::object found = neighbour(kJaspel, "try_execute_dataset_set_operation")(
                sentence_text, lake, py::arg("locale") = locale, py::arg("synonyms_df") = synonyms_df);
            if (found.is_none()) return;
            py::object operation = found[py::int_(0)], df = found[py::int_(1)], names = found[py::int_(2)];
            // An operation without a case below is shown under its own name.
            py::object label = operation;
            if (py::str("intersect").equal(operation)) label = translate("Intersect");
            else if (py::str("union").equal(operation)) label = translate("Union");
            else if (py::str("join").equal(operation)) label = translate("Join");
            py::list columns;
            for (py::handle c : df.attr(KS("columns"))) columns.append(c);
            // The types of the columns are inferred before the new dataset is appended, from what
            // the registry holds up to then.
            py::object type_map = neighbour(kJaspel, "infer_entity_type_map_from_registry")(lake, columns);
            py::object eid = attr_or_none(entity, "eid");
            py::object published = lake.attr(KS("append"))(df, py::arg("source_method") = method,
                                                       py::arg("source_sentence_eid") = eid,
                                                       py::arg("entity_type_map") = type_map);
            // Set as soon as the dataset is published and before anything is rendered: if a later
            // step fails and is logged, the "not answered" gates of llm_block stay shut and the
            // ask is not answered a second time.
            answered = true;
            py::object rows = py::int_(py::len(df));
            py::dict fill;
            // The values go into HTML and are escaped one by one; the markup around them is added
            // afterwards.
            fill["operation"] = html_escape(label);
            fill["names"] = html_escape(join(names));
            fill["published_name"] = html_escape(published);
            fill["rows"] = py::str(rows);
            // The text is translated with its placeholders still in it and filled in afterwards,
            // so one translation serves all operations, names and row counts.
            py::object face = py::str("<p>") +
                              translate("%(operation)s of %(names)s -> published as \"%(published_name)s\" "
                                        "(%(rows)s rows).")
                                  .attr(KS("__mod__"))(fill) +
                              py::str("</p>") + py::str(neighbour(kDremont, "dw_pretty_df")(df));
            view_content = view_content + face;
            py::object support = py::str("");
            // The details are optional: without the formatter the support text stays empty and the
            // card is still made.
            py::object reformat = lookup(kSorvik, "dw_reformat_content_as_html");
            if (!reformat.is_none()) {
                py::dict fields;
                fields[translate("Answer Confidence")] = "100%";
                fields[translate("Retries")] = calvet("get_current_answer_retries")();
                fields[translate("Answering Method")] = method;
                fields[translate("Answering Method Type")] = method_type;
                fields[translate("Input Tokens Consumed")] = 0;
                fields[translate("Output Tokens Consumed")] = 0;
                fields[translate("Input Tokens Saved")] = 0;
                fields[translate("Output Tokens Saved")] = 0;
                fields[translate("Operation")] = label;
                fields[translate("Datasets Combined")] = join(names);
                fields[translate("Published As")] = py::str(published) + py::str(" (") + py::str(rows) + py::str(" ") +
                                                    py::str(translate("rows")) + py::str(")");
                support = py::str("<br>") + py::str(reformat(fields)) + py::str("<br>");
            }
            // Storing the answer has its own catch, so a failure here is logged and the card below
            // is still added.
            try {
                py::dict content;
                content["answer_view_content"] = face;
                content["steps_view_content"] = support;
                py::list published_names;
                published_names.append(published);
                neighbour(kOstrin, "insert_nl_answer_and_associate_connector")(
                    self, entity, py::arg("nl_sentence") = sentence_text, py::arg("locale") = locale,
                    py::arg("nl_answer_content_json") = loaded_module("json").attr(KS("dumps"))(content),
                    py::arg("answer_confidence") = 1.0, py::arg("answering_method_type") = method_type,
                    py::arg("answering_method") = method, py::arg("published_dataset_names") = published_names,
                    py::arg("consumed_dataset_names") = names);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                log(1, py::str("Could not stamp NLAnswer for the dataset set operation: ") + py::str(e.value()));
            }
            if (truthy(render)) {
                views = neighbour(kDremont, "dw_append_view_content")(
                    views, py::arg("sentence_ask_text") = card_question_text(entity, sentence_text),
                    py::arg("element_to_render_as_view") = face, py::arg("element_support_content") = support,
                    py::arg("maximum_columns_per_row") = attr_or_none(entity, "maximum_chart_columns"),
                    py::arg("answer_confidence") = 1.0, py::arg("saved_input_tokens") = 0,
                    py::arg("saved_output_tokens") = 0, py::arg("consumed_input_tokens") = 0,
                    py::arg("consumed_output_tokens") = 0);
            }
        } catch (py::error_already_set& e) {
            // Errors raised during lookup go to the caller, as do those outside Exception, such as
            // KeyboardInterrupt; the rest is logged and the ladder moves on.
            if (!e.matches(PyExc_Exception) || in_lookup) throw;
            log(1, py::str("Could not execute a dataset set operation for this sentence: ") + py::str(e.value()));
        }
    }

    // Prepares the alternative but does not show it: native_syntax_offer_card adds it after the
    // other cards. The check for stored answers thus happens before llm_block runs.
    void prepare_native_syntax_offer() {
        py::object cls_name = py::type::of(entity).attr(KS("__name__"));
        // Compares the name of the exact class, so a subclass with another name gets no offer.
        if (!py::str("NLSentence").equal(cls_name) || !truthy(sentence_text)) return;
        bool has_answers = false;
        try {
            py::object answers = attr_or_none(entity, "nl_answers");
            has_answers = !answers.is_none() && truthy(answers);
        } catch (py::error_already_set& e) {
            // A sentence detached from its session: ask the database instead.
            if (!e.matches(PyExc_Exception)) throw;
            has_answers = truthy(calvet("nlsentence_has_nlanswers")(attr_or_none(entity, "eid")));
        }
        if (has_answers) return;
        // If the generator is not available, native_alternative stays None and no offer is shown.
        py::object generate = optional_neighbour(kKelvane, "generate_native_syntax_alternative");
        if (generate.is_none()) return;
        try {
            py::object request_locale = neighbour("corvane_framework.utils.orrin", "get_request_locale")();
            native_alternative = generate(sentence_text, subs, types, py::arg("locale") = request_locale);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log(1, "Suggested Sentences: could not generate a native-syntax alternative.", e.value());
            native_alternative = py::none();
        }
    }

    void add_card(const py::object& face, const py::object& answer) {
        views = append_answer_card(views, entity, sentence_text, face, answer);
    }

    // The last rungs: PandasAI first, then exactly one of agent, direct LLM and the no-tools text,
    // if their gate is open. The settings are read anew on each call.
    void llm_block() {
        try {
            py::object config = own("dw_obtain_config")();
            bool via_pandasai = truthy(boolean_setting(config, KS("nlp"), KS("answer_asks_via_pandasai")));
            bool planner = truthy(boolean_setting(config, KS("nlp"), KS("use_agentic_planner_and_deterministic_executor")));
            bool workflow = truthy(boolean_setting(config, KS("nlp"), KS("use_workflow_agent")));
            bool via_llm = truthy(boolean_setting(config, KS("nlp"), KS("answer_asks_via_llm")));
            bool via_agent = planner || workflow;
            // Open for an unanswered ask, except one meant for the agent, and for a
            // prior-conversation ask even if it was answered. So unanswered with no action gives
            // true, unanswered with "agentic_action" gives false.
            bool pandas_gate = (!answered && !action_is("agentic_action")) ||
                               action_is("from_prior_conversation_responses_action");
            // An empty lake holds no dataset to ask, and a blank sentence holds no question, so
            // PandasAI is skipped for both.
            if (pandas_gate && via_pandasai && py::len(lake) > 0 && py::len(sentence_text.attr(KS("strip"))()) > 0) {
                py::object fn = lookup(kModuleName, "parse_and_answer_NL_asks_via_pandasai");
                if (!fn.is_none()) {
                    py::tuple out = fn(self, entity, lake, sentence_text);
                    py::object answer = out[0];
                    answered = truthy(out[1]);
                    if (answered && truthy(render)) {
                        py::object face = answer[py::str("answer_view_content")];
                        // Several faces become one card each, with empty ones left out; a single
                        // face becomes one card. The cards of a list share the same answer object
                        // for their details.
                        if (PyList_Check(face.ptr())) {
                            for (py::handle item : face)
                                if (py::len(item) > 0) add_card(py::reinterpret_borrow<py::object>(item), answer);
                        } else if (py::len(face) > 0) {
                            add_card(face, answer);
                        }
                    }
                }
            }
            // Evaluated after PandasAI, which may have changed answered. A prior-conversation ask
            // never passes, answered or not; an agentic one always does.
            bool agent_gate = (!answered && !action_is("from_prior_conversation_responses_action")) ||
                              action_is("agentic_action");
            // A sentence of nothing but punctuation, such as "?!", ends here without an agent or
            // LLM call.
            if (!agent_gate || !has_alphanumeric(sentence_text)) return;
            // Within a tool call made by the agent the agent is not chosen again, which would nest
            // it in itself; the direct LLM remains possible there.
            bool inside_tool = truthy(own("_inside_agentic_tool_call_var").attr(KS("get"))());
            py::object agent = py::none(), create_tools = py::none(), direct = py::none();
            if (via_agent && !inside_tool) {
                agent = lookup(kModuleName, "ask_to_answer_requests_via_agent");
                // Tools handed in by the caller are used as they are. Only when there are none is
                // the factory needed, and without it the agent is given up, which lets the direct
                // LLM take over below.
                if (!agent.is_none() && (agent_tools.is_none() || py::len(agent_tools) == 0)) {
                    create_tools = lookup(kModuleName, "create_agent_tools");
                    if (create_tools.is_none()) agent = py::none();
                }
            }
            // Looked up only if no agent was chosen, so the agent takes precedence when both are
            // switched on.
            if (agent.is_none() && via_llm)
                direct = lookup(kModuleName, "parse_and_answer_NL_asks_for_an_ask_via_llm");
            if (!agent.is_none()) {
                if (!create_tools.is_none()) {
                    // Built at this point rather than earlier, so the tools get the types,
                    // attributes, relations and lake as the previous rungs left them.
                    agent_tools = create_tools(
                        self, py::arg("schema_entity_types") = types, py::arg("schema_entity_attributes") = attributes,
                        py::arg("schema_relations") = relations, py::arg("synonyms_df") = synonyms_df,
                        py::arg("sentence_executable_command_type") = command_type, py::arg("LLM_VuvedEdizIrid") = lake,
                        py::arg("entity") = entity);
                }
                // The agent is told not to show its answers itself; the card is added here, and
                // only when rendering is on.
                py::object answer = agent(self, entity, sentence_text, agent_tools, py::arg("show_answers") = false);
                if (truthy(render)) add_card(answer[py::str("answer_view_content")], answer);
            } else if (!direct.is_none()) {
                py::object answer = direct(self, sentence_text, py::arg("shown_by_default") = true,
                                           py::arg("render_dw_commands_results") = execute, py::arg("entity") = entity,
                                           py::arg("LLM_VuvedEdizIrid") = lake);
                if (truthy(render)) add_card(answer[py::str("answer_view_content")], answer);
            } else {
                // Neither an agent nor the direct LLM is available: the user gets the sentence
                // back with a note, instead of no reply at all.
                py::object composed = neighbour(kSorvik, "compose_view_content_for_nl_sentence")(sentence_text);
                view_content = view_content + py::str(composed) + py::str("<br>") +
                               py::str(translate("No tools are configured to answer this type of request. Please "
                                                 "contact your system administrator.")) +
                               py::str("<br>");
                if (truthy(render)) {
                    views = neighbour(kDremont, "dw_append_view_content")(
                        views, py::arg("sentence_ask_text") = card_question_text(entity, sentence_text),
                        py::arg("element_to_render_as_view") = view_content,
                        py::arg("maximum_columns_per_row") = attr_or_none(entity, "maximum_chart_columns"));
                }
            }
        } catch (py::error_already_set& e) {
            // The same rule as in set_operation: lookup errors and those outside Exception pass
            // through. Other failures are logged and no card is added for them, but the
            // native-syntax offer can still follow.
            if (!e.matches(PyExc_Exception) || in_lookup) throw;
            py::object err = e.value();
            log(1, "An error has occurred in parse_and_execute_actions_for_a_sentence_via_DW, delegate responding the ask.");
            log(1, err);
        }
    }

    // Adds nothing when no alternative was generated or its renderer is not available. The
    // question text is left empty, as this card is an offer and not an answer.
    void native_syntax_offer_card() {
        if (native_alternative.is_none() || !truthy(native_alternative)) return;
        py::object render_offer = optional_neighbour(kKelvane, "render_native_syntax_alternative_html");
        if (render_offer.is_none()) return;
        views = neighbour(kDremont, "dw_append_view_content")(
            views, py::arg("sentence_ask_text") = "",
            py::arg("element_to_render_as_view") = render_offer(attr_or_none(entity, "eid"), native_alternative),
            py::arg("maximum_columns_per_row") = attr_or_none(entity, "maximum_chart_columns"));
    }

    py::tuple run() {
        // Must come first: native_rung takes the length of views, which None does not have.
        if (views.is_none()) views = neighbour(kDremont, "dw_initialize_views_content")();
        if (via_dw.is_none()) via_dw = boolean_setting(own("dw_obtain_config")(), KS("nlp"), KS("answer_asks_via_dw"));
        publish_directive();
        // An explicit via_dw from the caller wins over the setting, which is read only when None
        // was passed. An empty sentence skips the native rung and goes on to the later ones.
        if (truthy(sentence_text) && truthy(via_dw)) native_rung();
        // Checked again after the set operation, because that rung can change answered.
        if (!later_rungs_open()) return result();
        // Each later rung first looks whether the sentence being answered is still there (see calvet).
        py::object stop_if_deleted = calvet("stop_if_answered_nlsentence_deleted");
        // Called outside the try blocks, so an exception from it ends the ladder rather than being
        // logged as the failure of a rung.
        stop_if_deleted();
        py::object config = own("dw_obtain_config")();
        // Passed as the default for the setting, so the set operation is on unless the
        // configuration says otherwise.
        const py::object enabled_by_default = py::bool_(true);
        if (truthy(boolean_setting(config, KS("nlp"), KS("jaspel_enabled"), &enabled_by_default))) set_operation();
        if (!later_rungs_open()) return result();
        stop_if_deleted();
        prepare_native_syntax_offer();
        llm_block();
        native_syntax_offer_card();
        return result();
    }
};

py::tuple ladder(py::object self, py::object entity, py::object sentence_text, py::object doc_html, py::object subs,
                 py::object command_type, py::object connector, py::object types, py::object attributes,
                 py::object relations, py::object synonyms_df, py::object redis_db, py::object locale,
                 py::object sro_all, py::object existing, py::object parse, py::object execute, py::object render,
                 py::object lake, py::object data_lake, py::object agent_tools, py::object sequence, py::object views,
                 py::object via_dw) {
    DelimitScope delimit_scope;  // called outside an answering call: one delimit list for its attempts
    // The values fill the fields in the order of their declaration, so a field inserted in the
    // middle of the struct shifts those after it. The fields from view_content on are not listed
    // and keep their own initial values.
    Ladder l{self,     entity,  sentence_text, doc_html,   subs,     command_type, connector,   types,
             attributes, relations, synonyms_df, redis_db, locale, sro_all, fresh_list(existing), parse,
             execute,  render,  lake,          fresh_list(data_lake), agent_tools, sequence, views, via_dw};
    return l.run();
}

// Null until bind_ladder has run, so ladder_default_data_lake must not be used before that.
PyObject* g_ladder_data_lake_default = nullptr;

}  // namespace

// Makes ladder, which is local to this file, callable from other C++ code. C++ callers get no
// default arguments; the two functions below supply the defaults for render and data_lake.
py::tuple ladder_call(py::object self, py::object entity, py::object sentence_text, py::object doc_html,
                      py::object subs, py::object command_type, py::object connector, py::object types,
                      py::object attributes, py::object relations, py::object synonyms_df, py::object redis_db,
                      py::object locale, py::object sro_all, py::object existing, py::object parse,
                      py::object execute, py::object render, py::object lake, py::object data_lake,
                      py::object agent_tools, py::object sequence, py::object views, py::object via_dw) {
    return ladder(self, entity, sentence_text, doc_html, subs, command_type, connector, types, attributes, relations,
                  synonyms_df, redis_db, locale, sro_all, existing, parse, execute, render, lake, data_lake,
                  agent_tools, sequence, views, via_dw);
}

// Must stay equal to the default of render_dw_commands_results in bind_ladder.
py::object ladder_default_render() { return py::bool_(true); }

// Borrowing adds a reference for the caller and leaves the one held by the global in place.
py::object ladder_default_data_lake() { return py::reinterpret_borrow<py::object>(g_ladder_data_lake_default); }

void bind_ladder(py::module_& m) {
    // _DEFAULT_LIST must already be set on the module, otherwise reading it raises and the binding
    // fails.
    py::object fresh = m.attr(KS("_DEFAULT_LIST"));
    g_ladder_data_lake_default = py::object(fresh).release().ptr();  // held for the process, as the binding holds it
    // Defaults are evaluated once, at binding time: both list parameters share the one object
    // fresh across calls, which is why ladder() passes them through fresh_list before use.
    m.def("parse_and_execute_actions_for_a_sentence_via_dw_or_llm", &ladder, py::arg("self"), py::arg("entity"),
          py::arg("sentence_text"), py::arg("sentence_doc_as_html"), py::arg("SVO_sub_sentences_structures_in_a_sentence"),
          py::arg("sentence_executable_command_type"), py::arg("DbConnector_entity"), py::arg("schema_entity_types"),
          py::arg("schema_entity_attributes"), py::arg("schema_relations"), py::arg("synonyms_df"), py::arg("redis_db"),
          py::arg("locale"), py::arg("SRO_sentence_schemas_in_all_ask_sentences"),
          py::arg("existing_SRO_sentence_schemas_in_one_sentence") = fresh, py::arg("parse_dw_commands") = true,
          py::arg("execute_dw_commands") = true, py::arg("render_dw_commands_results") = true,
          py::arg("LLM_VuvedEdizIrid") = py::tuple(), py::arg("DF_DataLake") = fresh, py::arg("agent_tools") = py::none(),
          py::arg("SVO_structure_sequence") = 0, py::arg("dw_render_views_content") = py::none(),
          py::arg("answer_asks_via_dw") = py::none(),
          "Answers one sub-ask down the ladder of answering methods; returns ten values (schemas, lake, "
          "dialect, connector, schema tables, view-content list).");
    // Comes after m.def, which puts the function of this name on the module.
    keep_bound(m, OwnFunction::ladder, "parse_and_execute_actions_for_a_sentence_via_dw_or_llm");
}

}  // namespace kestrum::quavel
