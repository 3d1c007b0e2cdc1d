// The perform executor: a sentence answered by the deterministic methods (a registered plan, then
// tool chaining), or replayed from its stored answer; the answer card, the fallback decision, the
// recorded NL Answer and its savings stamp; and the sentence's attribute records with their values.
// The agent toolset, the plan executor and the plan files are imported when they are called.
#include <cmath>
#include <string>

#include "sorvik.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {

// Answers a perform sentence either by replaying a stored answer or by running the deterministic
// planner, once per sentence schema. A run turns the schema attributes into parameter records,
// calls the planner, and shapes its result into an answer mapping, a confidence, a savings
// estimate and, when rendering is on, a card. After that come the page output, the choice whether
// an agentic action should follow, and the recording of the answer, in that order, because
// recording depends on that choice. The cards list is changed in place; the remaining state lives
// in locals of the one call.
const std::string kSeparator(84, '_');

// ---- plain cores ---------------------------------------------------------------------------------

// The confidence as a percentage, half to even (0.125 gives 12%).
std::string percent_text(double confidence) {
    // nearbyint follows the current rounding mode, which is half to even by default. std::round
    // would turn 12.5 into 13 instead of 12; 0.375 gives 38% either way.
    double value = std::nearbyint(confidence * 100.0);
    return std::to_string(static_cast<long long>(value)) + "%";
}

// str.title of an ASCII text, with "_" as blanks first.
std::string title_of_node(const std::string& node) {
    std::string out;
    out.reserve(node.size());
    // Says whether the previous character was a letter. Anything else ends the word, so the letter
    // after a digit is a capital again: "sql_agent" gives "Sql Agent" and "step2b" gives "Step2B",
    // as str.title does.
    bool in_word = false;
    for (char ch : node) {
        char c = ch == '_' ? ' ' : ch;
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) {
            out += in_word ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                           : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            in_word = true;
        } else {
            out += c;
            in_word = false;
        }
    }
    return out;
}

// The loop variable is unsigned because plain char may be signed, and bytes from 0x80 up would
// then be negative and pass the test. Empty text counts as ASCII.
bool is_ascii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// snprintf never writes past the buffer; a number that needs more than 63 characters is cut off.
std::string two_decimals(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

// ---- glue ----------------------------------------------------------------------------------------

py::object get_or(const py::object& mapping, const char* key, const py::object& fallback) {
    // The dict test comes first because it is cheap; other values go through an import and an
    // isinstance call. A value that is no mapping, None included, gives the fallback, so callers
    // need not test the planner's result first. A key that is present with the value None gives
    // None, not the fallback.
    if (!PyDict_Check(mapping.ptr()) && !truthy(builtin("isinstance")(
                                            mapping, import_now("collections.abc").attr(KS("Mapping")))))
        return fallback;
    return mapping.attr(KS("get"))(key, fallback);
}

bool is_mapping_instance(const py::object& value) {
    return truthy(builtin("isinstance")(
        value, import_now("collections.abc").attr(KS("Mapping"))));
}

bool section_switch_on(const py::object& section, const char* key) {
    // getboolean raises ValueError for a value that is no boolean; a missing key is an error too.
    py::object value = section[py::str(key)];
    (void)value;
    return truthy(section.attr(KS("getboolean"))(key));
}

// Keeps or drops a modifier as a whole. A modifier of three words in which one is not among the
// plain words returned by identify_keywords is left out entirely, not shortened. Order and
// duplicates are kept.
py::list obtain_attribute_values(py::object modifiers, py::object locale, py::object synonyms_df) {
    py::list result;
    py::list kinds;
    kinds.append("comparison_operand");
    kinds.append("conjunction_operand");
    for (auto modifier : modifiers) {
        py::tuple found = bound("identify_keywords")(locale, modifier, py::arg("include_keyword_types") = kinds,
                                                     py::arg("synonyms_df") = synonyms_df);
        py::object plain = found[1];
        py::list words = py::str(modifier).attr(KS("split"))();
        // A blank modifier has no words, so the test below would find nothing against it and keep
        // it.
        if (py::len(words) == 0) continue;
        bool all_values = true;
        for (auto word : words)
            if (!plain.contains(word)) { all_values = false; break; }
        if (all_values) result.append(modifier);
    }
    return result;
}

// Flattens schemas, their attribute groups and the elements in them into one list of records, in
// that order. Elements that cannot be tied to a known entity type are logged and skipped, so the
// list can be shorter than the input, or empty.
py::list attribute_records(const py::object& schemas, const py::object& schema_entity_types, const py::object& locale,
                           const py::object& synonyms_df, const py::object& command_type) {
    py::list records;
    for (auto schema : schemas) {
        for (auto group : schema.attr(KS("sentence_schema_attributes"))) {
            for (auto element : group) {
                py::object name = attr_or(element, "schema_attribute_name", py::none());
                py::object subject = attr_or(element, "schema_attribute_subject_name", py::none());
                // Both the attribute name and its subject are needed; None and an empty value are
                // treated alike.
                if (name.is_none() || !truthy(name) || subject.is_none() || !truthy(subject)) {
                    log_with_colour(nullptr, 1,
                                    py::str("Skipping unresolved schema attribute (no schema name/subject) in "
                                            "perform-type command:"),
                                    py::str(element));
                    continue;
                }
                // Without a table of entity types the subject cannot be checked, and the element
                // is accepted as it is.
                if (!schema_entity_types.is_none()) {
                    py::object metadata = bound("ostrin").attr(KS("obtain_entity_type_metadata"))(subject, schema_entity_types);
                    if (truthy(metadata.attr(KS("empty")))) {
                        // The log shows at most the first 60 type names, which keeps the line
                        // bounded for a large schema.
                        py::object names = schema_entity_types[py::str("ENTITY_TYPE_NAME")].attr(KS("head"))(60).attr(KS("tolist"))();
                        log_with_colour(nullptr, 1,
                                        py::str("Skipping schema attribute whose subject is not in schema_entity_types:"),
                                        subject, py::str("| available entity types:"), names,
                                        py::str("| executable_command_type:"), command_type);
                        continue;
                    }
                }
                // Modifiers arrive in groups and the value filter expects one flat list: [["a",
                // "b"], ["c"]] becomes ["a", "b", "c"].
                py::list flat;
                for (auto modifier_group : element.attr(KS("schema_attribute_modifiers")))
                    for (auto text : modifier_group) flat.append(text);
                py::dict record;
                record["schema_attribute_name"] = name;
                record["schema_attribute_var_name"] = element.attr(KS("schema_attribute_var_name"));
                record["schema_attribute_label"] = element.attr(KS("schema_attribute_label"));
                record["schema_attribute_subject_name"] = subject;
                // Looked up by the Python name under which bind_perform_execution registers
                // obtain_attribute_values, so that name has to stay the same in both places.
                record["schema_attribute_value"] = bound("obtain_attribute_values_from_modifiers")(flat, locale, synonyms_df);
                records.append(record);
            }
        }
    }
    return records;
}

// Both fields start as None. The mode is filled in before the plan is looked at, so a mode without
// savings is a normal state; readers have to test savings, not mode.
struct Savings {
    py::object savings = py::none();
    py::object mode = py::none();
};

// The baseline of a plan and the savings of its run; any failure gives none.
Savings compute_savings(const py::object& matched_plan, bool tool_chaining, bool guarded) {
    // The guarded flag chooses who deals with a failure. While a card is built it is true, and an
    // error just leaves the savings at None; when the recorded answer is stamped it is false, so
    // the error reaches the caller's handler, which logs it.
    Savings s;
    auto body = [&] {
        py::object nodrin = late_bound("nodrin");
        s.mode = tool_chaining ? nodrin.attr(KS("EXECUTION_MODE_MERRIT")) : nodrin.attr(KS("EXECUTION_MODE_FULL_DETERMINISTIC"));
        // Without a plan there is no baseline to compare with, so the savings stay None while the
        // mode is already set.
        if (matched_plan.is_none() || !truthy(matched_plan)) return;
        // The plan's name is resolved in one of two ways: through the tool-chain baseline lookup
        // for tool chaining, or directly in the registry otherwise. A name that finds nothing
        // leaves the savings at None.
        py::object baseline = tool_chaining ? py::object(nodrin.attr(KS("baseline_plan_for_tool_chain"))(matched_plan))
                                            : py::object(nodrin.attr(KS("load_registry"))().attr(KS("get"))(matched_plan));
        if (!baseline.is_none() && truthy(baseline))
            s.savings = nodrin.attr(KS("compute_execution_savings"))(baseline, s.mode);
    };
    if (!guarded) {
        body();
        return s;
    }
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        s.savings = py::none();
    }
    return s;
}

// The cards need a number, so both unknown savings and an absent key are given as 0.
py::object saved_value(const Savings& s, const char* key) {
    if (s.savings.is_none()) return py::int_(0);
    return get_or(s.savings, key, py::int_(0));
}

// Blank when the sentence is the entity's whole sentence; a sentence that differs from it keeps
// its own text on the card.
py::object ask_text(const py::object& entity, const py::object& sentence_text) {
    return sentence_text.equal(entity.attr(KS("nl_sentence"))) ? py::object(py::str("")) : sentence_text;
}

// Returns the answer mapping, the answer flag, the next action, the untouched parse record, the
// registry, the lake and the cards. With several schemas there is one planner run and one card for
// each, but the mapping and the flag come from the last run. A next action other than None tells
// the caller that the sentence still needs an agentic answer.
py::tuple execute_perform(py::object self, py::object entity, py::object action, py::object schemas,
                          py::object sentence_text, py::object sentence_doc_as_html, py::object schema_entity_types,
                          py::object schema_entity_attributes, py::object schema_relations, py::object synonyms_df,
                          py::object command_type, py::object locale, py::object action_specifics,
                          py::object view_type, py::object execute, py::object render, py::object registry,
                          py::object lake, py::object sequence, py::object cards, py::object show_answers,
                          py::object always_fall_back) {
    (void)view_type, (void)execute, (void)sequence, (void)schema_entity_attributes;
    // Cards are appended to the caller's list, so a real list is required, and the check comes
    // before any work is done. None fails as well, and rendering is on by default, so a caller
    // that keeps that default has to pass a list.
    if (truthy(render) && !PyList_Check(cards.ptr()))
        throw py::type_error("dw_render_views_content must be a list when render_dw_commands_results is true");
    if (registry.is_none()) registry = py::tuple();
    if (lake.is_none()) lake = py::list();
    py::list schema_list = schemas.is_none() ? py::list() : py::list(schemas);
    py::object calvet = bound("calvet");

    // 1. The agent tools.
    py::object tools = late_bound("create_dw_agent_tools")(
        self, py::arg("schema_entity_types") = schema_entity_types,
        py::arg("schema_entity_attributes") = schema_entity_attributes, py::arg("schema_relations") = schema_relations,
        py::arg("synonyms_df") = synonyms_df, py::arg("sentence_executable_command_type") = command_type,
        py::arg("LLM_VuvedEdizIrid") = registry, py::arg("entity") = entity);

    // 2-3. Start state and the stored answer.
    py::object answer = py::dict();
    py::object next_action = py::none();
    py::list citations, follow_ups;
    py::object final_step = py::str("");
    bool has_answer_flag = false;
    // Stays None when the lookup is switched off or finds nothing. The recording step tests it
    // again, so a sentence with a stored answer is not recorded a second time, even when that
    // answer was not replayed.
    py::object stored = py::none();
    py::object settings = bound("dw_obtain_config")()[py::str("nlp")];
    bool replayed = false;
    if (section_switch_on(settings, "use_db_query_in_nlp_if_available")) {
        stored = bound("obtain_existing_db_query_for_sentence")(self, entity, sentence_text);
        py::tuple extracted = bound("extract_answer_from_NLAnswer")(stored);
        answer = extracted[0];
        bool loaded = truthy(extracted[1]);
        // A stored run that found no answer is never replayed.
        bool answered = !(is_mapping_instance(answer) && get_or(answer, "has_answer", py::none()).is(py::bool_(false)));
        if (loaded && !stored.is_none() && answered) {
            replayed = true;
            has_answer_flag = true;
            // Confidence and token counts are taken from attributes of the stored answer and
            // overwrite keys of the same name in the mapping; an attribute it does not have
            // becomes None.
            for (const char* key : {"answer_confidence", "saved_input_tokens", "saved_output_tokens",
                                    "consumed_input_tokens", "consumed_output_tokens"})
                answer[py::str(key)] = attr_or(stored, key, py::none());
            if (truthy(render)) {
                bound("dw_append_view_content")(
                    cards, py::arg("sentence_ask_text") = ask_text(entity, sentence_text),
                    py::arg("element_to_render_as_view") = get_or(answer, "answer_view_content", py::str("")),
                    py::arg("element_support_content") = get_or(answer, "steps_view_content", py::str("")),
                    py::arg("maximum_columns_per_row") = entity.attr(KS("maximum_chart_columns")),
                    py::arg("answer_confidence") = get_or(answer, "answer_confidence", py::none()),
                    py::arg("saved_input_tokens") = get_or(answer, "saved_input_tokens", py::none()),
                    py::arg("saved_output_tokens") = get_or(answer, "saved_output_tokens", py::none()),
                    py::arg("consumed_input_tokens") = get_or(answer, "consumed_input_tokens", py::none()),
                    py::arg("consumed_output_tokens") = get_or(answer, "consumed_output_tokens", py::none()));
            }
        }
    }

    py::object matched_plan = py::none();
    // Used as they are when a stored answer is replayed; otherwise each run overwrites all three,
    // so the recording step works with the scores of the last run.
    double plan_conf = 1.0, exec_conf = 1.0, input_score = 1.0;
    py::object method = calvet.attr(KS("METHOD_DETERMINISTIC_PLAN"));
    bool last_has_answer = false;
    if (!replayed) {
        // 4-5. Parameters, deterministic text and intent.
        py::list records = attribute_records(schema_list, schema_entity_types, locale, synonyms_df, command_type);
        calvet.attr(KS("remember_sentence_parameters"))(sentence_text, records);
        py::object text = bound("lurrow").attr(KS("text_for_deterministic_methods"))(sentence_text);
        py::object intent = bound("identify_sentence_intent_text")(text, action, locale, synonyms_df);
        py::object planner = late_bound("answer_ask_using_deterministic_planner_and_executor");
        // At least one run takes place. With no schemas the whole sentence and its action are
        // asked once; with three schemas there are three runs, each with the text, action and
        // specifics of its own schema.
        size_t runs = schema_list.empty() ? 1 : py::len(schema_list);
        for (size_t i = 0; i < runs; ++i) {
            py::dict asked;
            if (schema_list.empty()) {
                asked["sentence_text"] = text;
                asked["sentence_action_to_execute"] = action;
                // None and empty specifics both become a new empty list, so the planner gets a
                // list in either case.
                asked["action_specifics"] =
                    (action_specifics.is_none() || !truthy(action_specifics)) ? py::object(py::list()) : action_specifics;
            } else {
                py::object schema = schema_list[i];
                asked["sentence_text"] =
                    bound("lurrow").attr(KS("text_for_deterministic_methods"))(schema.attr(KS("nl_sentence_text")));
                asked["sentence_action_to_execute"] = schema.attr(KS("sentence_action_to_execute"));
                asked["action_specifics"] = schema.attr(KS("sentence_action_specifics"));
            }
            asked["intent_text"] = intent;
            // The first argument is the text of the whole sentence in each run, and the intent and
            // the records are shared too. What differs from run to run is the mapping in the
            // second argument.
            py::object result = planner(text, asked, records, tools, py::arg("entity") = entity);
            bool result_is_mapping = is_mapping_instance(result);
            // Overwritten by each run, so the last one decides. A result that is no mapping counts
            // as no answer.
            last_has_answer = truthy(get_or(result, "has_answer", py::bool_(false)));
            py::object plan_name = get_or(result, "plan_name", py::none());
            // Set when a run names a plan and left alone otherwise.
            if (result_is_mapping && !plan_name.is_none() && truthy(plan_name)) matched_plan = plan_name;
            py::object messages = get_or(result, "messages", py::none());
            py::object steps = bound("get_agent_intermediate_steps")(messages);
            py::object steps_html = bound("parse_agent_results_steps_as_html")(steps);
            final_step = bound("obtain_final_step_result_from_agent_results")(steps);
            // An absent or None score counts as 1.0, which leaves a product unchanged. py::float_
            // converts other values, so an integer or a numeric string works too, while text that
            // is no number raises ValueError.
            auto confidence_of = [&](const char* key) {
                py::object v = get_or(result, key, py::none());
                return v.is_none() ? 1.0 : py::float_(v).cast<double>();
            };
            plan_conf = confidence_of("plan_match_confidence");
            exec_conf = confidence_of("execution_confidence");
            input_score = confidence_of("input_parameters_match_score");
            py::object reported = get_or(result, "answering_method", py::none());
            method = reported.is_none() ? py::object(calvet.attr(KS("METHOD_DETERMINISTIC_PLAN"))) : reported;
            py::tuple extracted = bound("extract_results_from_langgraph_agent_messages")(messages, final_step);
            py::object extracted_answer = extracted[0];
            py::object success = extracted[1];
            citations = py::list(extracted[2]);
            follow_ups = py::list(extracted[4]);
            // Replaces the final step worked out above, which was itself an input of this
            // extraction. The enriched HTML and the mapping both use this later value.
            final_step = extracted[5];

            // 7. A run without an answer is not trusted, whatever its (missing) confidences say.
            double confidence =
                py::float_(calvet.attr(KS("compute_combined_confidence"))(plan_conf, exec_conf, input_score)).cast<double>();
            if (!last_has_answer) confidence = 0.0;

            // 8. The answer HTML.
            py::object content = extracted_answer;
            // When the extracted answer is a mapping with an "llm_response" entry, just that entry
            // is shown; other answers are formatted whole. The None test comes after this choice
            // because the entry itself may be None.
            if (is_mapping_instance(extracted_answer) && extracted_answer.contains("llm_response"))
                content = extracted_answer[py::str("llm_response")];
            if (content.is_none()) content = py::str("");
            py::object answer_html = bound("dw_reformat_content_as_html")(content);
            answer_html = bound("render_enriched_agent_answer")(self, entity, answer_html, final_step);

            // 9. Savings for the card.
            bool tool_chaining = method.equal(calvet.attr(KS("METHOD_MERRIT")));
            // Guarded, so an error in the estimate costs the card its savings but not the answer.
            Savings savings = compute_savings(matched_plan, tool_chaining, true);

            // 10-11. Details table and support content.
            std::vector<std::pair<const char*, py::object>> rows;
            rows.push_back({"Answer Success", success});
            rows.push_back({"Answer Confidence", to_py(percent_text(confidence))});
            rows.push_back({"Answering Method", method});
            rows.push_back({"Answering Method Type", calvet.attr(KS("METHOD_TYPE_DETERMINISTIC"))});
            // The token rows appear only when savings were computed. The card further down has no
            // such choice and gets zeros instead.
            if (!savings.savings.is_none()) {
                rows.push_back({"Input Tokens Consumed", py::int_(0)});
                rows.push_back({"Output Tokens Consumed", py::int_(0)});
                rows.push_back({"Input Tokens Saved", saved_value(savings, "saved_input_tokens")});
                rows.push_back({"Output Tokens Saved", saved_value(savings, "saved_output_tokens")});
            }
            rows.push_back({"Answer Citations", citations});
            rows.push_back({"Suggested Follow Ups", follow_ups});
            py::object node;
            if (is_mapping_instance(extracted_answer) && extracted_answer.contains("responding_node")) {
                std::string raw = str_utf8(extracted_answer[py::str("responding_node")]);
                // title_of_node works byte by byte and changes the case of ASCII letters alone, so
                // a name with other letters goes through Python's own replace and title.
                node = is_ascii(raw) ? py::object(to_py(title_of_node(raw)))
                                     : py::object(to_py(raw).attr(KS("replace"))("_", " ").attr(KS("title"))());
            } else {
                node = tr("This answer was provided by the Deterministic Planner and Executor:");
            }
            rows.push_back({"Responding Node", node});
            py::dict details;
            for (auto& [label, value] : rows) details[tr(label)] = value;
            std::string support = "<h4>" + tr_utf8("Answer References") + ":</h4><hr>" +
                                  str_utf8(bound("dw_reformat_content_as_html")(details)) + "<hr>" +
                                  str_utf8(steps_html);

            // 12. The mapping and the card.
            answer = py::dict();
            answer["answer_view_content"] = answer_html;
            answer["steps_view_content"] = to_py(support);
            answer["final_step_result"] = final_step;
            if (truthy(render)) {
                bound("dw_append_view_content")(
                    cards, py::arg("sentence_ask_text") = ask_text(entity, sentence_text),
                    py::arg("element_to_render_as_view") = answer_html, py::arg("element_support_content") = to_py(support),
                    py::arg("maximum_columns_per_row") = entity.attr(KS("maximum_chart_columns")),
                    py::arg("answer_confidence") = confidence,
                    py::arg("saved_input_tokens") = saved_value(savings, "saved_input_tokens"),
                    py::arg("saved_output_tokens") = saved_value(savings, "saved_output_tokens"),
                    py::arg("consumed_input_tokens") = 0, py::arg("consumed_output_tokens") = 0);
            }
        }
        has_answer_flag = last_has_answer;
    }

    // 13. Page writing.
    bool has_w = !self.is_none() && has_attr(self, "w");
    // Runs for replayed answers too, which is why the mapping is read with a fallback: a stored
    // one may lack either view key. The details section is opened, filled and closed under one
    // condition, so header and footer stay paired.
    if (truthy(show_answers) && has_w) {
        self.attr(KS("w"))(py::str("<p>"));
        self.attr(KS("w"))(get_or(answer, "answer_view_content", py::str("")));
        self.attr(KS("w"))(py::str("</p>"));
        py::object steps = get_or(answer, "steps_view_content", py::str(""));
        if (truthy(entity.attr(KS("show_nl_sentence_composition"))) && truthy(steps)) {
            bound("render_results_details_header")(self, py::arg("details_bar_text") = tr("Show / Hide answer support:"),
                                                   py::arg("background_color") = "var(--dw-bg-tertiary, WhiteSmoke)",
                                                   py::arg("shown_by_default") = false,
                                                   py::arg("render_dw_commands_results") = render);
            self.attr(KS("w"))(py::str("<p>"));
            self.attr(KS("w"))(steps);
            self.attr(KS("w"))(py::str("</p>"));
            bound("render_results_details_footer")(self, py::arg("render_dw_commands_results") = render);
        }
    }

    // 14. Completion: missing keys, citations and follow-ups (escaped: they come from the run).
    for (const char* key : {"answer_view_content", "steps_view_content", "final_step_result"})
        if (!answer.contains(key)) answer[py::str(key)] = py::str("");
    // Collected after the cards and the page have been given their HTML, so these blocks reach the
    // returned mapping and the recorded JSON. A replay leaves both lists empty and therefore does
    // not add the blocks to a stored answer again.
    std::string extra;
    auto list_block = [&](const char* heading, const py::list& items) {
        // An empty list adds no heading either, so an answer without citations and follow-ups
        // keeps its HTML unchanged.
        if (py::len(items) == 0) return;
        extra += "<h5>" + html_escape(tr_utf8(heading)) + "</h5>";
        for (auto item : items) extra += "<li>" + html_escape(str_utf8(item)) + "</li>";
    };
    list_block("Answer Citations", citations);
    list_block("Suggested Follow Ups", follow_ups);
    if (!extra.empty())
        answer[py::str("answer_view_content")] = py::str(answer[py::str("answer_view_content")]).attr(KS("__add__"))(to_py(extra));
    // This key goes into the recorded JSON, where a later call reads it to refuse a replay. It is
    // written for failures alone; success is shown by its absence.
    if (!has_answer_flag && !replayed) answer[py::str("has_answer")] = py::bool_(false);

    // 15. The fallback decision.
    if (!has_answer_flag) {
        // All four switches are read before the choice is made, so an absent key raises here even
        // when always_fall_back already settles the matter.
        bool planner_on = section_switch_on(settings, "use_agentic_planner_and_deterministic_executor");
        bool workflow_on = section_switch_on(settings, "use_workflow_agent");
        bool fallback_on = section_switch_on(settings, "fallback_from_deterministic_planner_and_executor_to_agentic");
        bool via_llm = section_switch_on(settings, "answer_asks_via_llm");
        bool agents = planner_on || workflow_on;
        const char* line = nullptr;
        // The first case that fits wins. The forced fallback ignores the switches; the second
        // needs the fallback switch and one of the agents; the direct LLM is chosen only when both
        // agents are off. With the planner on, the fallback switch off and the LLM on, no case
        // fits and the sentence ends without an answer.
        if (truthy(always_fall_back))
            line = "❌ No deterministic answer for this agentic action; answering it with the agents or the LLM.";
        else if (fallback_on && agents)
            line = "❌ Falling back from Deterministic to Agentic answer.";
        else if (!agents && via_llm)
            line = "❌ Falling back from Deterministic to the direct LLM answer.";
        if (line) {
            next_action = py::str("agentic_action");
            log_with_colour(nullptr, 1, to_py(kSeparator));
            log_with_colour("YELLOW", 1, py::str(line));
            log_with_colour(nullptr, 1, to_py(kSeparator));
        }
    }

    // 16. Recording.
    bool agentic_next = !next_action.is_none();
    // A failed run that is to be followed by an agentic action is not recorded here. A failed run
    // with nothing to follow is recorded, with confidence 0 and has_answer false. An answered
    // sentence always has a next action of None, as the fallback block is skipped for it.
    if ((has_answer_flag || !agentic_next) && stored.is_none()) {
        double combined =
            py::float_(calvet.attr(KS("compute_combined_confidence"))(plan_conf, exec_conf, input_score)).cast<double>();
        if (!has_answer_flag) combined = 0.0;
        // The last number is the value that is recorded, not a sum done here: it comes from
        // compute_combined_confidence, or is 0.00 when there was no answer, whatever the three
        // scores before it say.
        log_with_colour("CYAN", 1,
                        to_py("  🎯 Confidence: (plan_match=" + two_decimals(plan_conf) + " + execution=" +
                              two_decimals(exec_conf) + ") / 2 x input_parameters_match=" + two_decimals(input_score) +
                              " = " + two_decimals(combined)));
        py::dict dumps_kwargs;
        // With default=str, a value that JSON cannot represent, such as an object in the final
        // step, is stored as its text instead of raising TypeError.
        py::object json_text = py::module_::import("json").attr(KS("dumps"))(
            answer, py::arg("default") = builtin("str"));
        py::object inserted = bound("insert_nl_answer_and_associate_connector")(
            self, entity, py::arg("nl_sentence") = sentence_text, py::arg("locale") = entity.attr(KS("nl_sentence_language")),
            py::arg("nl_answer_content_json") = json_text, py::arg("answer_confidence") = combined,
            py::arg("answering_method_type") = calvet.attr(KS("METHOD_TYPE_DETERMINISTIC")),
            py::arg("answering_method") = method);
        // Stamping needs an answer, a plan to compare with and a record to stamp; without one of
        // them the record simply stays unstamped.
        if (has_answer_flag && !matched_plan.is_none() && truthy(matched_plan) && !inserted.is_none()) {
            try {
                bool tool_chaining = method.equal(calvet.attr(KS("METHOD_MERRIT")));
                // Unguarded, so a failure lands in the handler below and is logged. The answer has
                // been inserted by then, and the call still returns it normally.
                Savings s = compute_savings(matched_plan, tool_chaining, false);
                if (!s.savings.is_none()) {
                    late_bound("nodrin").attr(KS("stamp_nlanswer_savings"))(
                        attr_or(inserted, "eid", py::none()), py::arg("plan_name") = matched_plan,
                        py::arg("execution_mode") = s.mode, py::arg("savings") = s.savings,
                        py::arg("consumed_input_tokens") = 0, py::arg("consumed_output_tokens") = 0);
                }
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                std::string text = str_utf8(py::str(e.value()));
                log_with_colour("YELLOW", 1, to_py("⚠️ Savings stamping skipped: " + text));
            }
        }
    }
    return py::make_tuple(answer, py::bool_(has_answer_flag), next_action, sentence_doc_as_html, registry, lake, cards);
}

}  // namespace

// Registers the two functions under their Python names. The first is also reached by name from
// attribute_records. In both lists the py::arg entries follow the order of the C++ parameters, and
// pybind11 checks their number but not their order.
void bind_perform_execution(py::module_& m) {
    m.def("obtain_attribute_values_from_modifiers", &obtain_attribute_values, py::arg("schema_attribute_modifiers"),
          py::arg("locale"), py::arg("synonyms_df"),
          "The modifiers whose every word is a value (no comparison or conjunction keyword), in order.");
    // Defaults are created once, at binding time, and shared by later calls, so the registry, the
    // lake and the cards default to None rather than to a container that calls could change for
    // one another.
    m.def("execute_perform_type_commands", &execute_perform, py::arg("self"), py::arg("entity"),
          py::arg("action_to_execute"), py::arg("SRO_sentence_schemas_for_one_sentence"), py::arg("sentence_text"),
          py::arg("sentence_doc_as_html"), py::arg("schema_entity_types"), py::arg("schema_entity_attributes"),
          py::arg("schema_relations"), py::arg("synonyms_df"), py::arg("sentence_executable_command_type"),
          py::arg("locale"), py::arg("action_specifics") = py::none(), py::arg("view_type") = "table",
          py::arg("execute_dw_commands") = true, py::arg("render_dw_commands_results") = true,
          py::arg("LLM_VuvedEdizIrid") = py::none(), py::arg("DF_DataLake") = py::none(),
          py::arg("SVO_structure_sequence") = 0, py::arg("dw_render_views_content") = py::none(),
          py::arg("show_answers") = false, py::arg("always_fall_back_to_agentic_action") = false,
          "Answers a perform sentence with the deterministic methods (or its stored answer): (answer mapping, "
          "has answer, next action, parse record, registry, DF_DataLake, view contents).");
}

}  // namespace kestrum::sorvik
