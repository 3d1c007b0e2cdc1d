// The agent answering method (agent passes with retries, stamping, the answer and steps views, the
// recorded NL Answer and its savings), the planner confidence stamp, the conversational memory factory
// and the reading of a LangChain tool-calling run's steps.
#include <string>

#include "agent_method.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

// Raises the Python exception class itself, so is_no_llm can recognise it by type in
// ask_via_agent, and Python callers can catch it as usual.
[[noreturn]] void raise_no_llm() {
    PyErr_SetObject(own("_NoLLMConfiguredError").ptr(), py::str("No LLM API key/provider configured.").ptr());
    throw py::error_already_set();
}

bool is_no_llm(const py::error_already_set& e) { return e.matches(own("_NoLLMConfiguredError")); }

py::object today_iso() { return loaded_module("datetime").attr(KS("date")).attr(KS("today"))().attr(KS("isoformat"))(); }

// Yields the Python list notation, for example "['search', 'report']", and "[]" when there are no
// tools.
py::object tool_names_text(const py::object& tools) {
    py::list names;
    for (py::handle t : tools) names.append(t.attr(KS("name")));
    return py::repr(names);
}

// Multiplies before rounding, so 0.57 becomes about 56.99999999999999 and then "57%". Python's
// round sends exact halves to the even number: 0.125 gives 12.5 and then "12%".
py::object percent_text(const py::object& confidence) {
    PyObject* scaled = PyNumber_Multiply(confidence.ptr(), py::int_(100).ptr());
    // A null result means that Python has already set the error, for example for a confidence of
    // None, and it is passed on. Otherwise the product is a new reference, which is why it is
    // stolen below and not borrowed.
    if (scaled == nullptr) throw py::error_already_set();
    py::object rounded = loaded_module("builtins").attr(KS("round"))(py::reinterpret_steal<py::object>(scaled));
    return py::str(rounded) + py::str("%");
}

// Turns "answering_method" into "Answering Method". capitalize() also lowers the rest of each
// word, so "user_ID" becomes "User Id".
py::object label_of(const py::object& key) {
    py::list words;
    for (py::handle w : py::str(key).attr(KS("replace"))("_", " ").attr(KS("split"))(" ")) words.append(w.attr(KS("capitalize"))());
    return py::str(" ").attr(KS("join"))(words);
}

py::object references_block(const py::dict& details) {
    py::dict translated;
    // Keys are translated here, so details is passed with untranslated keys. If two keys translate
    // to the same text, the later value replaces the earlier one.
    for (auto item : details) translated[translate(py::reinterpret_borrow<py::object>(item.first))] = item.second;
    return py::str("<h4>") + py::str(translate("Answer References")) + py::str(":</h4>") + py::str("<hr>") +
           py::str(dep("dw_reformat_content_as_html")(translated)) + py::str("<hr>");
}

// Limits the confidence when the answer is empty or is text that the failure check recognises. A
// non-empty answer that is not a string, such as a dict, skips the text check and keeps its
// confidence.
py::object capped_execution_confidence(py::object exec_conf, const py::object& answer) {
    bool failed = !truthy(answer);
    if (!failed && PyUnicode_Check(answer.ptr()))
        failed = truthy(neighbour(kSorvik, "_looks_like_failed_tool_or_query_output")(answer));
    if (failed) {
        py::float_ cap(0.1);
        // Only ever lowers the value: 1.0 becomes 0.1, while 0.05 stays 0.05.
        if (exec_conf > cap) exec_conf = cap;
    }
    return exec_conf;
}

namespace {

// --- planner confidence stamp -------------------------------------------------------------------------

py::tuple stamp_planner(py::object agent_results, py::object success, py::object usage, py::object answer) {
    // Five None values mean that there is nothing to stamp. ask_via_agent tests the method entry
    // for None before it adds the reference table or records an answer.
    py::object method = py::none(), type = py::none(), conf = py::none(), tokens = py::none(), savings = py::none();
    if (!PyDict_Check(agent_results.ptr())) return py::make_tuple(method, type, conf, tokens, savings);
    py::object calvet = loaded_module(kCalvet);
    py::object route = agent_results.attr(KS("get"))("route_decision");
    bool deterministic = !route.is_none() && route.equal(py::str("deterministic"));
    // A deterministic route is stamped even when the answer failed; any other route needs success.
    if (!deterministic && !truthy(success)) return py::make_tuple(method, type, conf, tokens, savings);
    method = calvet.attr(KS("METHOD_AGENTIC_PLAN_DETERMINISTIC_EXEC"));
    type = calvet.attr(KS("METHOD_TYPE_PROBABILISTIC"));
    py::object plan_conf;
    if (deterministic) {
        // The default of 1.0 applies only when the key is absent. The other route has no such
        // default and goes on to the configured level.
        plan_conf = agent_results.attr(KS("get"))("plan_confidence_score", 1.0);
    } else {
        plan_conf = agent_results.attr(KS("get"))("plan_confidence_score");
        if (plan_conf.is_none()) {
            try {
                plan_conf = settings().attr(KS("getfloat"))("nlp", "default_agentic_plan_confidence_level",
                                                        py::arg("fallback") = 0.8);
            } catch (py::error_already_set& e) {
                // Errors derived from Exception are absorbed and the level becomes 0.8.
                // KeyboardInterrupt and SystemExit derive from BaseException directly, so they are
                // rethrown.
                if (!e.matches(PyExc_Exception)) throw;
                plan_conf = py::float_(0.8);
            }
        }
    }
    // The answer can pull this down: with a missing score and an empty answer, the default 1.0
    // becomes 0.1 before it is combined with the plan confidence.
    py::object exec_conf = capped_execution_confidence(agent_results.attr(KS("get"))("execution_confidence", 1.0), answer);
    conf = calvet.attr(KS("compute_combined_confidence"))(plan_conf, exec_conf);
    tokens = usage;
    if (deterministic) {
        // Savings are an extra. If any call in this block fails, only savings goes back to None,
        // while method, type, confidence and tokens stay as stamped.
        try {
            py::object nodrin = loaded_module(kNodrin);
            py::object planner = agent_results.attr(KS("get"))("agentic_planner_tokens");
            if (!truthy(planner)) planner = py::dict();
            py::object plan = agent_results.attr(KS("get"))("execution_plan");
            // A missing or empty plan counts as zero steps.
            py::int_ step_count(truthy(plan) ? py::len(plan) : 0);
            py::object registry = nodrin.attr(KS("load_registry"))();
            py::dict probe;
            probe[nodrin.attr(KS("AGENTIC_PLANNER_TOKENS_KEY"))] = planner;
            // The run used only planner tokens, so the size of a full agentic run is estimated
            // from them, the step count and the registry. The pair is read as input tokens, then
            // output tokens.
            py::tuple full = nodrin.attr(KS("estimate_full_agentic_tokens_from_planner"))(probe, step_count, registry);
            py::dict full_tokens;
            full_tokens["input_tokens"] = full[0];
            full_tokens["output_tokens"] = full[1];
            py::dict record;
            record[nodrin.attr(KS("FULL_AGENTIC_TOKENS_KEY"))] = full_tokens;
            record[nodrin.attr(KS("AGENTIC_PLANNER_TOKENS_KEY"))] = planner;
            // Marks the baseline as an estimate, in contrast to the measured baseline that
            // ask_via_agent records for runs without savings.
            record[nodrin.attr(KS("BASELINE_SOURCE_KEY"))] = nodrin.attr(KS("BASELINE_SOURCE_ESTIMATED"));
            savings = nodrin.attr(KS("compute_execution_savings"))(record,
                                                               nodrin.attr(KS("EXECUTION_MODE_AGENTIC_PLANNER_DETERMINISTIC")));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            savings = py::none();
        }
    }
    return py::make_tuple(method, type, conf, tokens, savings);
}

// --- conversational memory ----------------------------------------------------------------------------

py::object conversational_memory(py::object llm, py::object window, py::object max_token_limit) {
    py::object memory = loaded_module("langchain_classic.memory");
    // Tested first, so a window wins when both limits are given. A window of 0 is not None and
    // still selects this memory.
    if (!window.is_none())
        return memory.attr(KS("ConversationBufferWindowMemory"))(py::arg("memory_key") = "chat_history",
                                                             py::arg("k") = window, py::arg("return_messages") = true);
    // The only one of the three memories that is handed the llm, which it needs to write its
    // summaries.
    if (!max_token_limit.is_none())
        return memory.attr(KS("ConversationSummaryBufferMemory"))(
            py::arg("llm") = llm, py::arg("memory_key") = "chat_history", py::arg("max_token_limit") = max_token_limit,
            py::arg("return_messages") = true);
    // Messages, not text: the runner's prompt puts the history through a messages placeholder.
    return memory.attr(KS("ConversationBufferMemory"))(py::arg("memory_key") = "chat_history",
                                                   py::arg("return_messages") = true);
}

// --- LangChain tool-calling run ---------------------------------------------------------------------

py::object literal_or_text(const py::object& text, bool& ok) {
    // The flag ok is needed because a literal may itself be a string, so the returned value alone
    // can't show whether the reading worked. literal_eval accepts only Python literals:
    // "{'answer': 'x'}" becomes a dict, while a plain sentence normally fails and comes back
    // unchanged.
    try {
        ok = true;
        return loaded_module("ast").attr(KS("literal_eval"))(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        ok = false;
        return text;
    }
}

// Reads its arguments by hand. Exactly two are accepted, by position or by name, and anything else
// ends in the TypeError below, whose count includes the keyword arguments.
py::tuple extract_langchain(py::args args, py::kwargs kwargs) {
    static const char* names[2] = {"messages", "final_step_result"};
    py::object given[2];
    size_t n = py::len(args);
    size_t total = n + (kwargs ? py::len(kwargs) : 0);
    bool ok_args = n <= 2 && total == 2;
    for (size_t i = 0; i < n && i < 2; ++i) given[i] = args[i];
    if (ok_args && kwargs) {
        for (auto item : kwargs) {
            std::string key = py::str(item.first);
            int at = key == names[0] ? 0 : key == names[1] ? 1 : -1;
            // Refuses an unknown name as well as one already given by position, so no argument is
            // silently overwritten.
            if (at < 0 || given[at]) { ok_args = false; break; }
            given[at] = py::reinterpret_borrow<py::object>(item.second);
        }
    }
    if (!ok_args || !given[0] || !given[1]) {
        PyErr_Format(PyExc_TypeError,
                     "extract_results_from_langchain_agent_messages() takes exactly 2 positional arguments (%zd given)",
                     static_cast<Py_ssize_t>(total));
        throw py::error_already_set();
    }
    py::object messages = given[0], final_step_result = given[1];
    py::object action_type = own("ToolAgentAction");
    py::object answer = py::str("No answer provided.");
    py::object target = py::none();
    Py_ssize_t target_index = -1;
    Py_ssize_t count = static_cast<Py_ssize_t>(py::len(messages));
    // Walks backwards so that the last step with a final answer wins when a run submitted several.
    // Within that step the first matching element is taken.
    for (Py_ssize_t i = count - 1; i >= 0 && target.is_none(); --i) {
        py::object step = messages[py::int_(i)];
        // Steps that are not a list or tuple can't hold the searched element and are passed over.
        if (!PyList_Check(step.ptr()) && !PyTuple_Check(step.ptr())) continue;
        for (py::handle element : step) {
            if (py::isinstance(element, action_type) && py::hasattr(element, KS("tool")) &&
                py::object(element.attr(KS("tool"))).equal(py::str("submit_final_answer"))) {
                target = py::reinterpret_borrow<py::object>(element);
                target_index = i;
                break;
            }
        }
    }
    py::object success, confidence;
    py::object citations = py::list(), follow_ups = py::list();
    if (!target.is_none()) {
        success = py::bool_(true);
        confidence = py::int_(1);
        py::object tool_args = target.attr(KS("tool_input"));
        bool read_as_text = false;
        // The tool input may be a mapping already or its text form; text is read as a Python
        // literal first.
        if (PyUnicode_Check(tool_args.ptr())) {
            bool ok = false;
            py::object read = literal_or_text(tool_args, ok);
            if (ok) tool_args = read;
            else { answer = tool_args; read_as_text = true; }
        }
        if (!read_as_text) {
            if (!PyDict_Check(tool_args.ptr()))
                return py::make_tuple(answer, success, citations, confidence, follow_ups, final_step_result);
            // These three keys are required, and a missing one raises KeyError. Citations and
            // follow-ups are optional and stay empty lists.
            answer = tool_args[py::str("answer")];
            success = tool_args[py::str("has_answer")];
            confidence = tool_args[py::str("confidence")];
            if (tool_args.contains("citations")) citations = tool_args[py::str("citations")];
            if (tool_args.contains("follow_ups")) follow_ups = tool_args[py::str("follow_ups")];
        }
        // The step after the submit call, if there is one, replaces the final_step_result passed
        // in. With 5 steps and the call at index 3, index 4 is read; with the call at index 4, the
        // passed value is returned.
        if (count > target_index + 1) {
            py::object raw = messages[py::int_(target_index + 1)];
            // A list or tuple step is reduced to its last element; an empty one would raise
            // IndexError.
            if (PyList_Check(raw.ptr()) || PyTuple_Check(raw.ptr())) raw = raw[py::int_(-1)];
            if (PyUnicode_Check(raw.ptr())) {
                try {
                    // Text that is no literal is kept as it is, so the failure is ignored on
                    // purpose and raw still holds the original string.
                    raw = loaded_module("ast").attr(KS("literal_eval"))(raw);
                } catch (py::error_already_set&) {
                }
            } else if (!PyDict_Check(raw.ptr())) {
                raw = py::str(raw);
            }
            final_step_result = raw;
        }
        return py::make_tuple(answer, success, citations, confidence, follow_ups, final_step_result);
    }
    // Reached only without a submit call. There must be at least one step and it must have a last
    // element, otherwise the indexing raises.
    py::object last = messages[py::int_(-1)];
    py::object output = last[py::int_(-1)];
    // An empty output keeps the "No answer provided." text and reports failure with confidence 0.
    if (truthy(output)) {
        answer = output;
        success = py::bool_(true);
        confidence = py::int_(1);
    } else {
        success = py::bool_(false);
        confidence = py::int_(0);
    }
    return py::make_tuple(answer, success, py::list(), confidence, py::list(), final_step_result);
}

// --- the agent answering method -------------------------------------------------------------------------

py::object setting_number_or_none(const py::object& config, const char* key) {
    // The text "None" in the setting stands for no limit and becomes a real None, which
    // conversational_memory also tests for. Other text must be a whole number, since int() raises
    // on anything else.
    py::object text = config.attr(KS("get"))("LLM", key);
    if (text.equal(py::str("None"))) return py::none();
    return py::int_(text);
}

// Missing usage, a missing key, None and 0 all count as 0, so callers can add up or show the
// result without further checks.
long long whole(const py::object& tokens, const char* key) {
    if (!truthy(tokens)) return 0;
    py::object v = tokens.attr(KS("get"))(key);
    if (!truthy(v)) return 0;
    return py::int_(v).cast<long long>();
}

// Three values steer the phases. replayed skips the agent and the building of views, stored being
// set skips recording, and method being None skips both the reference table and recording. The
// result mapping is filled step by step, so later phases rely on keys set by earlier ones.
py::object ask_via_agent(py::object self, py::object entity, py::object request, py::object agent_tools,
                         py::object max_retries_arg, py::object show_answers, py::object render_results) {
    py::object calvet = loaded_module(kCalvet);
    py::object nodrin = loaded_module(kNodrin);
    py::object config = own("dw_obtain_config")();
    // An explicit argument wins over the setting. Without either, the fallback "1" allows one
    // retry.
    py::object max_retries = max_retries_arg.is_none()
                                 ? py::object(py::int_(config.attr(KS("get"))("nlp", "max_agent_execution_retries",
                                                                          py::arg("fallback") = "1")))
                                 : max_retries_arg;
    py::object llm_verbose = config.attr(KS("getboolean"))("LLM", "llm_verbose");
    py::object iterations_memory = setting_number_or_none(config, "agent_iterations_memory");
    py::object max_token_limit = setting_number_or_none(config, "max_token_limit");
    config = own("dw_obtain_config")();
    py::object use_planner = config.attr(KS("getboolean"))("nlp", "use_agentic_planner_and_deterministic_executor");
    py::object use_workflow = config.attr(KS("getboolean"))("nlp", "use_workflow_agent");
    bool reuse = truthy(config.attr(KS("getboolean"))("nlp", "use_db_query_in_nlp_if_available_for_agents"));

    py::object agent_results = py::none();
    // Stays the answer if no pass completes, so the views below have a text to show.
    py::object agent_answer = translate(neighbour(kTamberl, "NLP_NO_ANSWER_FALLBACK"));
    bool success = false, raw_has_answer = false, error_occurred = false;
    py::object confidence = py::int_(0);
    py::object citations = py::list(), follow_ups = py::list();
    py::object steps_view = py::str(""), final_step_result = py::str("");
    py::object full_usage = py::none(), branch = py::none();
    py::object method = py::none(), method_type = py::none(), stamped_conf = py::none(), stamped_tokens = py::none(),
               hybrid = py::none();
    long long retries = 0;
    py::object result = py::dict();
    py::object stored = py::none();
    bool replayed = false;

    if (reuse) {
        py::object lookup = dep("obtain_existing_db_query_for_sentence");
        stored = lookup(self, entity, request, py::arg("use_db_query_in_nlp_if_available") = true,
                        py::arg("db_query_dialect") = own("native_data_access_dialect"));
        // The lookup is repeated with the second dialect only when the first one finds nothing.
        if (stored.is_none())
            stored = lookup(self, entity, request, py::arg("use_db_query_in_nlp_if_available") = true,
                            py::arg("db_query_dialect") = "RQL");
        py::tuple extracted = dep("extract_answer_from_NLAnswer")(stored);
        result = extracted[0];
        // A replay needs both a stored record and content that could be extracted from it.
        // Otherwise the agent is asked, and its views overwrite those in the extracted mapping.
        if (truthy(extracted[1]) && !stored.is_none()) {
            // These values are kept as attributes of the record and not in its JSON content, so
            // they are copied over to give a replayed result the same keys as a fresh one.
            for (const char* key : {"answer_confidence", "saved_input_tokens", "saved_output_tokens",
                                    "consumed_input_tokens", "consumed_output_tokens"})
                result[py::str(key)] = attr_or_none(stored, key);
            replayed = true;
        }
    }

    if (!replayed) {
        bool use_langgraph = truthy(config.attr(KS("getboolean"))("nlp", "use_langGraph_agent"));
        bool planner_on = truthy(use_planner), workflow_on = truthy(use_workflow);
        // Unpacks the twelve entries of an agent run by position, so this order must match what
        // the run returns. success decides on the fallback and the stamping, while raw_has_answer
        // alone ends the retry loop.
        auto take = [&](const py::tuple& got) {
            agent_results = got[0];
            agent_answer = got[1];
            success = truthy(got[2]);
            confidence = got[3];
            citations = got[4];
            follow_ups = got[5];
            steps_view = got[6];
            final_step_result = got[7];
            error_occurred = truthy(got[8]);
            full_usage = got[9];
            branch = got[10];
            raw_has_answer = truthy(got[11]);
        };
        // The planner attempt and the fallback attempt make this same call with the same
        // arguments. Which branch produced the answer is learned only afterwards, from the branch
        // entry.
        auto run = [&]() -> py::tuple {
            return own("ask_to_answer_requests_via_langGraph_agent")(
                self, entity, request, agent_tools, py::arg("llm_verbose") = llm_verbose,
                py::arg("agent_iterations_memory") = iterations_memory, py::arg("max_token_limit") = max_token_limit,
                py::arg("use_agentic_planner_and_deterministic_executor") = use_planner,
                py::arg("use_workflow_agent") = use_workflow);
        };
        // Reads the current agent_results, success, full_usage and agent_answer, so it must run
        // after take() or after the reset that follows a failed attempt.
        auto planner_stamp = [&]() {
            py::tuple s = own("stamp_confidence_for_agentic_planner_result")(agent_results, py::bool_(success),
                                                                             full_usage, agent_answer);
            method = s[0];
            method_type = s[1];
            stamped_conf = s[2];
            stamped_tokens = s[3];
            hybrid = s[4];
        };
        try {
            py::tuple chat = dep("obtain_chat_llm")();
            // Thrown inside the try block, so a missing LLM ends in the handler below as a
            // translated answer and not as an error to the caller.
            if (!truthy(chat[1])) raise_no_llm();
            while (true) {
                if (use_langgraph && planner_on) {
                    try {
                        take(run());
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        log(1,
                            "Exception in agentic planner + deterministic executor branch (falling back to workflow "
                            "agent):");
                        log(1, error_object(e));
                        // Brings the state to that of a failed planner attempt, so that values
                        // from an earlier pass don't reach the stamp or the fallback test.
                        agent_results = py::dict();
                        success = raw_has_answer = false;
                        error_occurred = true;
                        branch = py::str(kPlannerBranch);
                        full_usage = py::none();
                    }
                    // Runs after a failed attempt too. With an empty agent_results and success
                    // false it returns five None values, which clears the stamp of an earlier
                    // pass.
                    planner_stamp();
                }
                // With the planner on, this is the second attempt after an error or an
                // unsuccessful answer; with it off, the workflow agent gets its only attempt of
                // the pass here.
                if ((planner_on && (error_occurred || !success)) || (!planner_on && workflow_on)) {
                    take(run());
                    // The second run may again have been answered by the planner branch, in which
                    // case its result needs the planner stamp and not the workflow one.
                    if (!branch.is_none() && branch.equal(py::str(kPlannerBranch))) {
                        planner_stamp();
                    } else if (success) {
                        method = calvet.attr(KS("METHOD_WORKFLOW_AGENT"));
                        method_type = calvet.attr(KS("METHOD_TYPE_PROBABILISTIC"));
                        // The workflow agent's own confidence is recorded unchanged, without the
                        // combination used for planner answers.
                        stamped_conf = confidence;
                        stamped_tokens = full_usage;
                        hybrid = py::none();  // savings of an earlier planner attempt are not this answer's
                    }
                }
                // A limit of 1 allows two passes: after the first, 0 >= 1 is false and a retry
                // starts; after the second, 1 >= 1 ends the loop. A limit of 0 allows a single
                // pass.
                if (raw_has_answer || retries >= py::int_(max_retries).cast<long long>()) break;
                ++retries;
                log(1, "");
                log_coloured(1, "YELLOW", py::str("  \U0001F501 agent self-reported no answer found -- retrying (retry ") +
                                              py::str(py::int_(retries)) + py::str(" of ") + py::str(max_retries) +
                                              py::str(")."));
                log(1, "");
                error_occurred = false;
            }
        } catch (py::error_already_set& e) {
            // Any Exception ends the retries. Unless it is the missing-LLM error, the answer and
            // state of the last completed pass are kept and still go through the views below.
            if (!e.matches(PyExc_Exception)) throw;
            log(1, "");
            log(1, "An exception occurred while invoking the agent.");
            log(1, "I could not answer the request with any of LangGraph or LangChain agents.");
            log(1, "request_to_agent:", request);
            log(1, "");
            log(1, error_object(e));
            if (is_no_llm(e)) {
                agent_answer = translate(neighbour(kTamberl, "NLP_NO_LLM_CONFIGURED_FALLBACK"));
                success = raw_has_answer = false;
            }
        }

        py::object shown = agent_answer;
        // For a mapping with an "llm_response" entry only that entry is shown; agent_answer itself
        // stays unchanged.
        if (PyDict_Check(shown.ptr()) && shown.contains("llm_response")) shown = shown[py::str("llm_response")];
        py::object html = dep("dw_reformat_content_as_html")(shown.is_none() ? py::object(py::str("")) : shown);
        py::object answer_view = py::str("<br>") + py::str(html) + py::str("<br>");
        answer_view = neighbour(kSorvik, "render_enriched_agent_answer")(self, entity, answer_view, final_step_result);

        if (!method.is_none()) {
            py::str heading = py::str("<h4>") + py::str(translate("Answer References")) + py::str(":</h4><hr>");
            // The table is inserted behind this heading, so the text must match the steps view
            // exactly, translated title included. Without the heading the view is left as it is.
            if (truthy(steps_view.attr(KS("__contains__"))(heading))) {
                py::dict table;
                table["Answering Method"] = method;
                table["Answering Method Type"] = method_type;
                table["Retries"] = calvet.attr(KS("get_current_answer_retries"))();
                // This count covers the loop above and is separate from the "Retries" value read
                // from calvet. It is shown only when a retry took place.
                if (retries > 0) table["Agent Answer Retries"] = retries;
                // Without computed savings the token rows appear only if usage is known, with 0
                // saved. With savings they always appear, and missing counts show as 0.
                if (hybrid.is_none()) {
                    if (truthy(stamped_tokens)) {
                        table["Input Tokens Consumed"] = whole(stamped_tokens, "input_tokens");
                        table["Output Tokens Consumed"] = whole(stamped_tokens, "output_tokens");
                        table["Input Tokens Saved"] = 0;
                        table["Output Tokens Saved"] = 0;
                    }
                } else {
                    table["Input Tokens Consumed"] = whole(stamped_tokens, "input_tokens");
                    table["Output Tokens Consumed"] = whole(stamped_tokens, "output_tokens");
                    table["Input Tokens Saved"] = hybrid.attr(KS("get"))("saved_input_tokens", 0);
                    table["Output Tokens Saved"] = hybrid.attr(KS("get"))("saved_output_tokens", 0);
                }
                py::dict labelled;
                for (auto item : table) labelled[translate(py::reinterpret_borrow<py::object>(item.first))] = item.second;
                // The final argument 1 limits the replacement to the first heading, so the table
                // can't appear twice.
                steps_view = steps_view.attr(KS("replace"))(
                    heading, heading + py::str(dep("dw_reformat_content_as_html")(labelled)), 1);
            }
        }
        result[py::str("answer_view_content")] = answer_view;
        result[py::str("steps_view_content")] = steps_view;
        result[py::str("final_step_result")] = final_step_result;
    }

    if (truthy(show_answers)) {
        py::object display = py::str("<p>") + py::str(result[py::str("answer_view_content")]) + py::str("</p>");
        py::object steps = result.attr(KS("get"))("steps_view_content", "");
        // Both the entity's flag and a non-empty steps view are required. The header and footer
        // calls belong together and get the same render flag.
        if (truthy(attr_or_none(entity, "show_nl_sentence_composition")) && truthy(steps)) {
            dep("render_results_details_header")(
                self, py::arg("details_bar_text") = translate("Show / Hide answer support:"),
                py::arg("background_color") = "var(--dw-bg-tertiary, WhiteSmoke)", py::arg("shown_by_default") = false,
                py::arg("render_dw_commands_results") = render_results);
            display = display + py::str("<p>") + py::str(steps) + py::str("</p>");
            dep("render_results_details_footer")(self, py::arg("render_dw_commands_results") = render_results);
        }
    }
    // A replayed or extracted mapping may lack some of these keys. They are filled with "" because
    // the list code below reads answer_view_content by key and would raise KeyError.
    for (const char* key : {"answer_view_content", "steps_view_content", "final_step_result"})
        if (!result.contains(key)) result[py::str(key)] = py::str("");

    // Citations and follow-ups are the model's own text: each goes into its item escaped.
    auto listed = [&](const py::object& items, const char* title) {
        // Returning early keeps a heading without items out of the view.
        if (!truthy(items)) return;
        py::object view = py::str(result[py::str("answer_view_content")]) + py::str("<br>") + py::str("<h5>") +
                          escaped_html(translate(title)) + py::str("</h5>");
        for (py::handle item : items) view = view + py::str("<li>") + escaped_html(item) + py::str("</li>");
        result[py::str("answer_view_content")] = view;
    };
    // On a replay both lists are still empty, so nothing is appended to a stored answer a second
    // time.
    listed(citations, "Answer Citations");
    listed(follow_ups, "Suggested Follow Ups");

    // A stored answer that was found (even one that could not be read) is never recorded again.
    if (stored.is_none() && !method.is_none()) {
        py::object json = loaded_module("json");
        // The content is serialised at this point, after citations and follow-ups were added and
        // before confidence and token counts are. default=str turns values that JSON can't encode
        // into text, where dumps would otherwise raise TypeError.
        py::object record = dep("insert_nl_answer_and_associate_connector")(
            self, entity, py::arg("nl_sentence") = request,
            py::arg("locale") = attr_or_none(entity, "nl_sentence_language"),
            py::arg("nl_answer_content_json") =
                json.attr(KS("dumps"))(result, py::arg("default") = loaded_module("builtins").attr(KS("str"))),
            py::arg("answer_confidence") = stamped_conf, py::arg("answering_method_type") = method_type,
            py::arg("answering_method") = method);
        // Stays None for a method that matches none of the three below, and then no measured usage
        // is stamped.
        py::object mode = py::none();
        if (method.equal(calvet.attr(KS("METHOD_WORKFLOW_AGENT")))) mode = nodrin.attr(KS("EXECUTION_MODE_WORKFLOW_AGENT"));
        else if (method.equal(calvet.attr(KS("METHOD_DETERMINISTIC_PLAN"))))
            mode = nodrin.attr(KS("EXECUTION_MODE_FULL_DETERMINISTIC"));
        else if (method.equal(calvet.attr(KS("METHOD_AGENTIC_PLAN_DETERMINISTIC_EXEC"))))
            mode = nodrin.attr(KS("EXECUTION_MODE_AGENTIC_PLANNER_DETERMINISTIC"));
        long long in = whole(stamped_tokens, "input_tokens"), out = whole(stamped_tokens, "output_tokens");
        // The answer is already recorded by now, so a failure while stamping savings is dropped
        // and the result is still returned.
        try {
            if (hybrid.is_none() || record.is_none()) {
                // A run without savings is its own baseline. With 1200 input and 300 output
                // tokens, baseline and consumption are both 1200 and 300, and saved is 0 and 0.
                // Runs without usage, or with both counts at 0, are not stamped.
                if (!mode.is_none() && !record.is_none() && truthy(stamped_tokens) && (in > 0 || out > 0)) {
                    py::dict savings;
                    savings["baseline_input_tokens"] = in;
                    savings["baseline_output_tokens"] = out;
                    savings["saved_input_tokens"] = 0;
                    savings["saved_output_tokens"] = 0;
                    savings["baseline_source"] = nodrin.attr(KS("BASELINE_SOURCE_MEASURED"));
                    nodrin.attr(KS("stamp_nlanswer_savings"))(attr_or_none(record, "eid"), py::arg("plan_name") = py::none(),
                                                          py::arg("execution_mode") = mode, py::arg("savings") = savings,
                                                          py::arg("consumed_input_tokens") = in,
                                                          py::arg("consumed_output_tokens") = out);
                }
            } else {
                // An empty mapping stands in for missing usage, so the two get calls below give 0
                // and don't fail on None.
                py::object tokens = truthy(stamped_tokens) ? stamped_tokens : py::object(py::dict());
                nodrin.attr(KS("stamp_nlanswer_savings"))(
                    attr_or_none(record, "eid"), py::arg("plan_name") = py::none(),
                    py::arg("execution_mode") = nodrin.attr(KS("EXECUTION_MODE_AGENTIC_PLANNER_DETERMINISTIC")),
                    py::arg("savings") = hybrid, py::arg("consumed_input_tokens") = tokens.attr(KS("get"))("input_tokens", 0),
                    py::arg("consumed_output_tokens") = tokens.attr(KS("get"))("output_tokens", 0));
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        // Added after the record was written, so these keys reach the caller without becoming part
        // of the stored JSON.
        result[py::str("answer_confidence")] = stamped_conf;
        if (hybrid.is_none()) {
            // Unknown usage leaves the four token keys out, which lets a caller tell it apart from
            // a measured 0.
            if (truthy(stamped_tokens)) {
                result[py::str("saved_input_tokens")] = 0;
                result[py::str("saved_output_tokens")] = 0;
                result[py::str("consumed_input_tokens")] = in;
                result[py::str("consumed_output_tokens")] = out;
            }
        } else {
            result[py::str("saved_input_tokens")] = hybrid.attr(KS("get"))("saved_input_tokens", 0);
            result[py::str("saved_output_tokens")] = hybrid.attr(KS("get"))("saved_output_tokens", 0);
            result[py::str("consumed_input_tokens")] = in;
            result[py::str("consumed_output_tokens")] = out;
        }
    }

    // Runs for replayed answers as well as fresh ones. A failure here is ignored, since the answer
    // is complete without the user name.
    try {
        py::object user = calvet.attr(KS("_current_request_user")).attr(KS("get"))();
        if (truthy(user))
            calvet.attr(KS("stamp_nlsentence_user"))(py::arg("nlsentence_eid") = attr_or_none(entity, "eid"),
                                                 py::arg("username") = user);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return result;
}

}  // namespace

void bind_agent_method(py::module_& m) {
    // extract_langchain asks for this class through own() by the same name and uses it for its
    // isinstance test.
    m.attr(KS("ToolAgentAction")) = native::import_name("langchain_classic.agents.output_parsers.tools", "ToolAgentAction");
    // The answer defaults to None, which counts as a failed answer, so a caller that leaves it out
    // gets an execution confidence of at most 0.1.
    m.def("stamp_confidence_for_agentic_planner_result", &stamp_planner, py::arg("agent_results"),
          py::arg("agent_answer_success"), py::arg("deterministic_agent_token_usage"), py::arg("agent_answer") = py::none(),
          "How a planner answer is recorded: (method, method type, confidence, tokens, savings).");
    m.def("create_agent_conversational_memory", &conversational_memory, py::arg("llm"),
          py::arg("agent_iterations_memory"), py::arg("max_token_limit"),
          "A new conversational memory: a window of k exchanges, else a summary past the token limit, else a "
          "plain buffer; its history under chat_history, as messages.");
    // Bound without argument names because the function takes args and kwargs and checks them
    // itself.
    m.def("extract_results_from_langchain_agent_messages", &extract_langchain,
          "(answer, success, citations, confidence, follow-ups, final step result) from the steps of a LangChain "
          "tool-calling run: the last submit_final_answer call, else the last step's output.");
    m.def("ask_to_answer_requests_via_agent", &ask_via_agent, py::arg("self"), py::arg("entity"),
          py::arg("request_to_agent"), py::arg("agent_tools"), py::arg("max_agent_execution_retries") = py::none(),
          py::arg("show_answers") = false, py::arg("render_dw_commands_results") = true,
          "The agent rung: stored-answer reuse, agent passes with retries, the stamp, the views, the recorded NL "
          "Answer with its savings and the asking user; returns the answer result mapping.");
}

}  // namespace kestrum::quavel
