// The LangGraph agent runner: one agent attempt (the agentic planner with deterministic executor, the
// workflow agent or the general tool-calling agent) turned into the twelve answer values.
#include <string>
#include <vector>

#include "agent_method.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

namespace {

// The list is built once, on the first call, and later calls return a reference to the same
// object. The three marks {tools_list}, {today_str} and {dataset_registry_summary} are filled by
// plain text replacement in run_graph_agent, so renaming one here without renaming it there would
// leave the raw mark in the prompt sent to the model. {today_str} occurs twice, and Python's
// replace fills both.
const std::vector<std::string>& graph_prompt_lines() {
    static const std::vector<std::string> lines = {
        "",
        "            You are a helpful and highly meticulous agent designed to follow instructions carefully.",
        "            ",
        "            **CRITICAL INSTRUCTION:**",
        "            You MUST end the conversation by calling the tool 'submit_final_answer'.",
        "            Do NOT output the final answer as plain text. ",
        "            Do NOT output the final answer inside a \"Final Answer:\" prefix.",
        "            Call 'submit_final_answer' with the correct arguments.",
        "            ",
        "            **CRITICAL RULE FOR FAILURE DETECTION:**",
        "                Before calling 'submit_final_answer', analyze the output of the previous tool.",
        "                If the tool output contains phrases like:",
        "                - \"could not be created\"",
        "                - \"could not be found\"",
        "                - \"no data available\"",
        "                - \"error\"",
        "                ",
        "                Then you MUST configure 'submit_final_answer' as follows:",
        "                - has_answer: False",
        "                - confidence: 0.0",
        "                - answer: \"I tried to find/create X, but the system reported: [Insert Tool Error Message]\"",
        "        ",
        "                Do NOT claim success if the tool reported a failure.",
        "                ",
        "            **CRITICAL RULE FOR AGENT PLAN EXECUTION**",
        "            If you need to use a tool, call it IMMEDIATELY. Do not announce what you are going to do. Do not "
        "say 'I will use the tool'. Just use it.",
        "            ",
        "            The tools available are: {tools_list}.  <-- Corrected Name",
        "            Only use these tools, do not use tools that are not in this list.",
        "        ",
        "            **CRITICAL CONTEXT:**",
        "            The current date today is: {today_str}.  <-- Corrected Name",
        "            Whenever you need \"today's date\", use this value.",
        "",
        "            {dataset_registry_summary}",
        "",
        "            **CRITICAL RULE FOR CLARIFICATION:**",
        "            If the human's request is ambiguous or missing a required parameter, determine it using available "
        "tools.",
        "            If you cannot determine it, you MUST ask for clarification.",
        "            EXCEPTION: If the missing parameter is a \"date\" and the user asked for \"latest\" or \"most "
        "recent\", DO NOT ask for clarification. Proceed immediately to the MISSING DATE INPUTS rule.",
        "",
        "            **CRITICAL RULE FOR database_name ARGUMENTS:**",
        "            NEVER guess a `database_name` (do not reuse a table name, model name, or any word from the human's",
        "            request as if it were a database name \u2014 they are not the same thing). Before calling any tool "
        "that",
        "            takes a `database_name` argument, first call `get_all_database_names_tool` (or",
        "            `get_current_database_name_tool` for just the host app's own database) and use one of the names "
        "it",
        "            returns. If a tool reports that a database_name you provided is not available, call",
        "            `get_all_database_names_tool` and retry with one of the names it returns \u2014 do not repeat the "
        "same guess.",
        "",
        "            **CRITICAL RULE FOR MISSING DATE INPUTS:**",
        "            If the human asks for the most recent/latest information and no date is provided:",
        "            1. Start with today's date ({today_str}). Use the tool with this date. <-- Corrected Name",
        "            2. If the tool returns no data (null/None), calculate the date for yesterday and try again.",
        "            3. Repeat strictly for a maximum of 30 days back.            ",
        "        ",
        "            Example of a clarification thought:",
        "            Thought: The human wants to search, but did not provide a query. I must ask for the query. ",
        "            CLARIFICATION_NEEDED: What specific term or name should I use to search the database?",
        "            ",
        "            Once you have all the necessary parameters for each tool, proceed to execute it.",
        "            ",
        "            DO NOT proceed with a tool call until all necessary parameters are available.",
        "            ",
    };
    return lines;
}

// Puts a newline between entries and none after the last, so {"", "a", ""} gives "\na\n" and an
// empty list gives an empty string. The empty first entry of the prompt therefore makes it start
// with a line break.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Runs one attempt in three stages: pick and run an agent, parse its messages, then build the HTML
// view. Python errors derived from Exception in the first two stages become a fallback answer with
// the error flag set or a salvaged answer, so callers still get the full tuple. The module lookups
// before the try and the view building after it are not covered, and errors there reach the
// caller.
py::tuple run_graph_agent(py::object self, py::object entity, py::object ask, py::object agent_tools,
                          py::object /*llm_verbose*/, py::object /*agent_iterations_memory*/,
                          py::object /*max_token_limit*/, py::object use_planner_flag, py::object use_workflow_flag) {
    py::object sorvik = loaded_module(kSorvik);
    py::object calvet = loaded_module(kCalvet);
    py::object nodrin = loaded_module(kNodrin);
    // The planner flag is tested first, so it wins when both flags are true. The workflow flag
    // counts only when the planner is off, and with both off the general agent runs.
    const bool use_planner = truthy(use_planner_flag), use_workflow = truthy(use_workflow_flag);

    // Each value of the returned tuple gets a usable default before the try. If obtaining the
    // model fails, for example, the results and the branch are still None, the usage is still two
    // zeros, and the tuple can be built all the same.
    py::object agent_answer = translate(neighbour(kTamberl, "NLP_NO_ANSWER_FALLBACK"));
    bool success = false, raw_has_answer = false, error_occurred = false;
    py::object confidence = py::int_(0);
    py::list citations, follow_ups;
    py::object agent_results = py::none(), branch = py::none();
    py::object steps_view = py::str(""), final_step_result = py::str("");
    py::dict usage;
    usage["input_tokens"] = 0;
    usage["output_tokens"] = 0;
    py::object full_usage = usage;
    log(1, "");

    try {
        py::tuple chat = dep("obtain_chat_llm")();
        py::object llm = chat[0], llm_type = chat[2];
        // The second item of the chat tuple says whether a model is available. The raise lands in
        // the outer catch below, where is_no_llm tells this case from other failures and selects
        // its own message.
        if (!truthy(chat[1])) raise_no_llm();
        // LangGraph's checkpointer needs a thread_id under "configurable" to file its state. An
        // entity with eid 42 gives "chat-eid-42". The saver is created anew in each call, so a
        // repeated id does not bring back messages from an earlier attempt.
        py::object chat_id = py::str("chat-eid-") + py::str(attr_or_none(entity, "eid"));
        py::object memory = loaded_module("langgraph.checkpoint.memory").attr(KS("MemorySaver"))();
        py::dict configurable;
        configurable["thread_id"] = chat_id;
        py::dict config;
        config["configurable"] = configurable;
        py::object today = today_iso();
        log(1, "");
        log(1, kAgentRule);
        log_coloured(1, "GREEN", "Answering the ask with langGraph:", ask);
        log(1, "use_agentic_planner_and_deterministic_executor:", use_planner_flag);
        log(1, "use_workflow_agent:", use_workflow_flag);
        log(1, kAgentRule);
        log(1, "");
        py::str template_text(joined(graph_prompt_lines()));
        // The replacements run in sequence, each over the result of the one before. The registry
        // summary goes in last, so braces inside it are left as they are, whereas a mark inside a
        // tool name would still be filled by a later step.
        py::object formatted = template_text.attr(KS("replace"))("{tools_list}", tool_names_text(agent_tools))
                                   .attr(KS("replace"))("{today_str}", today)
                                   .attr(KS("replace"))("{dataset_registry_summary}",
                                                    neighbour(kJaspel, "build_registry_summary_for_prompt")(agent_tools));
        py::object text_for_llm = neighbour(kLurrow, "text_for_llm");
        if (use_planner) {
            branch = py::str(kPlannerBranch);
            calvet.attr(KS("log_answering_method_attempt"))(calvet.attr(KS("METHOD_AGENTIC_PLAN_DETERMINISTIC_EXEC")), ask);
            agent_results = own("answer_ask_using_agentic_planner_and_deterministic_executor")(
                text_for_llm(ask), llm, agent_tools, py::arg("checkpointer") = memory,
                py::arg("fallback_system_prompt") = formatted, py::arg("agent_config") = config);
            // The planner reports its own usage inside its result, unlike the other branches,
            // which are measured around the invoke. Without this key the zero counts from above
            // stay in place.
            if (PyDict_Check(agent_results.ptr()) && agent_results.contains("_full_run_token_usage"))
                full_usage = agent_results[py::str("_full_run_token_usage")];
        } else {
            py::object agent;
            if (use_workflow) {
                branch = py::str("workflow_agent");
                // This builder receives the raw template with its marks unfilled, together with
                // the tools, while the planner and the general agent get the formatted text.
                agent = neighbour("kestrum.modules.nlp.nlp_agentic_logic.gorsten", "create_workflow_agent_app")(
                    llm, agent_tools, py::arg("system_prompt_template") = template_text,
                    py::arg("checkpointer") = memory, py::arg("llm_type") = llm_type);
            } else {
                branch = py::str("general_agent");
                // The tool list is cut to suit the provider only in this branch; the other two
                // calls pass agent_tools whole.
                py::object capped = neighbour(kArvell, "cap_agent_tools_for_llm_provider")(
                    agent_tools, py::arg("llm_type") = llm_type);
                agent = loaded_module("langchain.agents").attr(KS("create_agent"))(
                    llm, capped, py::arg("system_prompt") = formatted, py::arg("checkpointer") = memory);
            }
            py::object human = loaded_module("langchain_core.messages").attr(KS("HumanMessage"))(
                py::arg("content") = text_for_llm(ask));
            py::dict input;
            py::list first;
            first.append(human);
            input["messages"] = first;
            // The usage object is stored before the invoke, so it is still the one returned if the
            // agent raises. with_block hands such an error to the context manager and rethrows it
            // unless __exit__ returns a true value. In that case agent_results stays None, and the
            // parsing below fails over to the outer catch.
            with_block(nodrin.attr(KS("capture_token_usage"))(), [&](const py::object& measured) {
                full_usage = measured;
                agent_results = agent.attr(KS("invoke"))(input, py::arg("config") = config);
            });
            if (use_workflow) {
                // Recording the candidate plan is a side task with its own try. Without it, a
                // failure here would reach the outer catch and replace an answer already obtained
                // with the fallback text.
                try {
                    py::object messages = py::none();
                    if (PyDict_Check(agent_results.ptr())) messages = agent_results.attr(KS("get"))("messages");
                    py::object built = nodrin.attr(KS("build_candidate_from_tool_calls"))(messages, agent_tools);
                    // An empty or None result means there is no candidate to record, and unpacking
                    // it as a pair would fail.
                    if (truthy(built)) {
                        py::tuple pair = built;
                        // Reads the counts after with_block has left the context manager, so they
                        // include whatever it settles on exit. A missing key counts as 0.
                        auto count = [&](const char* key) {
                            py::object v = full_usage.attr(KS("get"))(key, 0);
                            return v;
                        };
                        nodrin.attr(KS("upsert_candidate_plan"))(
                            pair[0], pair[1], py::arg("token_key") = nodrin.attr(KS("FULL_AGENTIC_TOKENS_KEY")),
                            py::arg("input_tokens") = count("input_tokens"),
                            py::arg("output_tokens") = count("output_tokens"),
                            py::arg("baseline_source") = nodrin.attr(KS("BASELINE_SOURCE_PROMOTED")));
                    }
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    log_coloured(1, "YELLOW",
                                 py::str("\u26a0\ufe0f Could not record full\u2011agentic baseline candidate: ") +
                                     py::str(e.value()));
                }
            }
        }
        // Results of all three branches are parsed here, the planner's included, so each must
        // offer "messages" to avoid the catch below. The final step result is first an input to
        // the extraction and is then replaced by the sixth value it returns.
        try {
            py::object messages = agent_results[py::str("messages")];
            steps_view = sorvik.attr(KS("parse_agent_results_steps_as_html"))(
                sorvik.attr(KS("get_agent_intermediate_steps"))(messages));
            final_step_result = sorvik.attr(KS("obtain_final_step_result_from_agent_results"))(
                sorvik.attr(KS("get_agent_intermediate_steps"))(messages));
            py::tuple got = sorvik.attr(KS("extract_results_from_langgraph_agent_messages"))(messages, final_step_result);
            agent_answer = got[0];
            success = truthy(got[1]);
            citations = py::list(got[2]);
            confidence = got[3];
            follow_ups = py::list(got[4]);
            final_step_result = got[5];
            raw_has_answer = truthy(got[6]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log(1,
                "An error has occurred in ask_to_answer_requests_via_langGraph_agent when parsing content and "
                "results. Skipping this step.");
            log(1, error_object(e));
            // Salvages an answer when the messages can't be parsed: the "answer" entry if it is
            // truthy, else the text of the whole result. For {"answer": ""} that is the text of
            // the dict itself. If the result has no get method, as with None, the new error goes
            // on to the outer catch.
            py::object given = agent_results.attr(KS("get"))("answer");
            agent_answer = truthy(given) ? given : py::object(py::str(agent_results));
            raw_has_answer = false;
        }
    } catch (py::error_already_set& e) {
        // Exceptions outside the Exception family, such as KeyboardInterrupt and SystemExit, are
        // passed on so that they can still stop the program.
        if (!e.matches(PyExc_Exception)) throw;
        log(1, "An error has occurred in ask_to_answer_requests_via_langGraph_agent:");
        log(1, error_object(e));
        agent_answer = is_no_llm(e) ? translate(neighbour(kTamberl, "NLP_NO_LLM_CONFIGURED_FALLBACK"))
                                    : translate(neighbour(kTamberl, "NLP_NO_ANSWER_FALLBACK"));
        // Parsing may already have set some of these values before the error, so they are put back
        // to a plain failure. The results, the branch and the token usage keep what they had
        // reached.
        success = raw_has_answer = false;
        confidence = py::int_(0);
        citations = py::list();
        follow_ups = py::list();
        error_occurred = true;
    }
    log_coloured(1, "GREEN", "langGraph agent answer:", agent_answer);

    // For the planner branch the confidence parsed from the messages is replaced by one combined
    // from the plan and execution scores. A missing key counts as 1.0, but a key holding None is
    // passed on as None. If the planner raised, agent_results is not a dict and the confidence
    // stays 0.
    if (!branch.is_none() && branch.equal(py::str(kPlannerBranch)) && PyDict_Check(agent_results.ptr())) {
        py::object plan_conf = agent_results.attr(KS("get"))("plan_confidence_score", 1.0);
        py::object exec_conf = agent_results.attr(KS("get"))("execution_confidence", 1.0);
        exec_conf = capped_execution_confidence(exec_conf, agent_answer);
        confidence = calvet.attr(KS("compute_combined_confidence"))(plan_conf, exec_conf);
    }

    // The rows must be filled after the confidence is final, since the percentage is worked out
    // here: 0.85 shows as 85%. The tuple returns the number itself, not this text.
    py::dict details;
    details["Answer Success"] = py::bool_(success);
    details["Answer Confidence"] = percent_text(confidence);
    details["Retries"] = calvet.attr(KS("get_current_answer_retries"))();
    details["Answer Citations"] = citations;
    details["Suggested Follow Ups"] = follow_ups;
    // The dict test has to come first in both conditions below, because the results can still be
    // None after a failure and a key lookup on None would raise.
    bool mapping = PyDict_Check(agent_results.ptr());
    details["Responding Node"] = mapping && agent_results.contains("responding_node")
                                     ? label_of(agent_results[py::str("responding_node")])
                                     : translate("This answer was provided by the Workflow Graph agent:");
    details["Plan Reasoning"] = mapping && agent_results.contains("planner_reasoning")
                                    ? py::object(agent_results[py::str("planner_reasoning")])
                                    : py::object(py::str(""));
    // A structured answer adds one row for each of its entries except "llm_response". Labels share
    // one dict with the rows above, so a key such as "answer_confidence", which becomes "Answer
    // Confidence", overwrites that row instead of adding another.
    if (PyDict_Check(agent_answer.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(agent_answer)) {
            if (py::reinterpret_borrow<py::object>(item.first).equal(py::str("llm_response"))) continue;
            details[label_of(py::reinterpret_borrow<py::object>(item.first))] = item.second;
        }
    }
    // The references go in front of the steps. When no steps were parsed the view is still the
    // empty string, so the result is the references block alone.
    steps_view = references_block(details) + steps_view;
    // Callers read these values by position, so the order must stay in step with the docstring in
    // bind_agent_runner. The success flag and the agent's own has-answer are separate items
    // because the extraction returns them separately.
    return py::make_tuple(agent_results, agent_answer, py::bool_(success), confidence, citations, follow_ups,
                          steps_view, final_step_result, py::bool_(error_occurred), full_usage, branch,
                          py::bool_(raw_has_answer));
}

}  // namespace

// Gives code outside the unnamed namespace the template with its marks still unfilled, as a new
// string on each call.
std::string graph_agent_prompt_template() { return joined(graph_prompt_lines()); }

void bind_agent_runner(py::module_& m) {
    m.attr(KS("answer_ask_using_agentic_planner_and_deterministic_executor")) = native::import_name(
        "kestrum.modules.nlp.nlp_agentic_logic.agent_router_deterministic_graph",
        "answer_ask_using_agentic_planner_and_deterministic_executor");
    // This attribute is a copy made at binding time. run_graph_agent joins the lines itself, so
    // assigning another text to the attribute does not change the prompt it uses.
    m.attr(KS("_LANGGRAPH_AGENT_SYSTEM_PROMPT")) = graph_agent_prompt_template();
    // With the defaults a call takes the planner branch. Reaching the workflow agent takes both
    // flags: the planner's set to false and the workflow's set to true.
    m.def("ask_to_answer_requests_via_langGraph_agent", &run_graph_agent, py::arg("self"), py::arg("entity"),
          py::arg("ask_to_agent"), py::arg("agent_tools"), py::arg("llm_verbose") = true,
          py::arg("agent_iterations_memory") = py::none(), py::arg("max_token_limit") = 10000,
          py::arg("use_agentic_planner_and_deterministic_executor") = true, py::arg("use_workflow_agent") = false,
          "One agent attempt through the agentic planner, the workflow agent or the general agent: the twelve "
          "answer values (results, answer, success, confidence, citations, follow-ups, steps view, final step "
          "result, error flag, token usage, branch, the agent's own has-answer).");
}

}  // namespace kestrum::quavel
