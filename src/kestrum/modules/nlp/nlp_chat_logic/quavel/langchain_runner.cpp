// The LangChain agent runner: a tool-calling agent executor with a conversational memory kept per chat
// and user, run through the clarification-aware request handler, its answer read from the run's steps.
#include <string>
#include <vector>

#include "agent_method.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

namespace {

// Upper bound on the entries of langchain_agent_memories. memory_for applies it only after storing
// a new memory, so looking up an existing one removes nothing.
constexpr Py_ssize_t kMaxMemories = 1000;

// Both counts must be zero or more, since a negative one would turn into a huge string length.
// spaced(16, "x", 1) gives sixteen spaces, x and one space.
std::string spaced(int lead, const std::string& text, int trail = 0) {
    return std::string(lead, ' ') + text + std::string(trail, ' ');
}

// The text is a prompt template, not finished wording: {tools_list} and {today_str} are filled
// through partial in run_chain_agent. A literal brace added here has to be doubled, or LangChain
// takes it as a further variable and the run fails for want of a value.
std::string chain_prompt() {
    const std::string q = "\"";
    const std::vector<std::string> lines = {
        "",
        spaced(16, "You are a helpful and highly meticulous agent designed to follow instructions carefully."),
        spaced(16, "ALWAYS end by calling 'submit_final_answer'."),
        spaced(12, ""),
        spaced(16, "**CRITICAL RULE FOR FAILURE DETECTION:**"),
        spaced(20, "Before calling 'submit_final_answer', analyze the output of the previous tool."),
        spaced(20, "If the tool output contains phrases like:"),
        spaced(20, "- " + q + "could not be created" + q),
        spaced(20, "- " + q + "could not be found" + q),
        spaced(20, "- " + q + "no data available" + q),
        spaced(20, "- " + q + "error" + q),
        spaced(20, ""),
        spaced(20, "Then you MUST configure 'submit_final_answer' as follows:"),
        spaced(20, "- has_answer: False"),
        spaced(20, "- confidence: 0.0"),
        spaced(20, "- answer: " + q + "I tried to find/create X, but the system reported: [Insert Tool Error Message]" + q),
        spaced(8, ""),
        spaced(20, "Do NOT claim success if the tool reported a failure."),
        spaced(20, ""),
        spaced(16, "**CRITICAL RULE FOR AGENT PLAN EXECUTION**"),
        spaced(16, "If you need to use a tool, call it IMMEDIATELY. Do not announce what you are going to do. Do not "
                   "say 'I will use the tool'. Just use it."),
        spaced(16, "The tools available are: {tools_list}"),
        "",
        spaced(16, "**CRITICAL CONTEXT:**"),
        spaced(16, "The current date today is: {today_str}.", 1),
        spaced(16, "Whenever you need " + q + "today's date" + q + ", use this value."),
        "",
        spaced(16, "**CRITICAL RULE FOR CLARIFICATION:**"),
        spaced(16, "If the human's request is ambiguous or missing a required parameter, determine it using available "
                   "tools."),
        spaced(16, "If you cannot determine it, you MUST ask for clarification."),
        spaced(16, "EXCEPTION: If the missing parameter is a " + q + "date" + q + " and the user asked for " + q +
                       "latest" + q + " or " + q + "most recent" + q +
                       ", DO NOT ask for clarification. Proceed immediately to the MISSING DATE INPUTS rule."),
        spaced(12, ""),
        spaced(16, "**CRITICAL RULE FOR MISSING DATE INPUTS:**"),
        spaced(16, "If the human asks for the most recent/latest information and no date is provided:"),
        spaced(16, "1. Start with today's date ({today_str}). Use the pricing tool with this date."),
        spaced(16, "2. If the tool returns no data (null/None), calculate the date for yesterday and try again."),
        spaced(16, "3. Repeat strictly for a maximum of 30 days back.", 12),
        spaced(4, ""),
        spaced(16, "Example of a clarification thought:"),
        spaced(16, "Thought: The human wants to search, but did not provide a query. I must ask for the query.", 1),
        spaced(16, "CLARIFICATION_NEEDED: What specific term or name should I use to search the database?"),
        spaced(16, ""),
        spaced(16, "Once you have all the necessary parameters for each tool, proceed to execute it."),
        spaced(16, ""),
        spaced(16, "DO NOT proceed with a tool call until all necessary parameters are available."),
        spaced(17, ""),
    };
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The separator goes before each line but the first, so the empty first entry makes the
        // prompt open with a newline, and no newline follows the last entry.
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Looks up the memory under the key and keeps it only while its k equals the wanted window. Going
// from 3 to 5 therefore starts an empty conversation. A changed max_token_limit alone does not
// replace a kept memory, which goes on with the limit it was made with.
py::object memory_for(py::object llm, py::object window, py::object max_token_limit, py::object key) {
    py::object wanted;
    try {
        wanted = py::int_(window);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A window that int() rejects, such as the default None, is compared as 3, while a text
        // such as "7" is compared as 7. The factory below still receives the window as it was
        // passed.
        wanted = py::int_(3);
    }
    py::dict ns = namespace_dict();
    py::object memories = ns["langchain_agent_memories"];
    py::object memory = memories.attr(KS("get"))(key);
    // A memory with no k reads as None here, which equals no integer, so it is replaced.
    py::object k = memory.is_none() ? py::object(py::none()) : attr_or_none(memory, "k");
    if (memory.is_none() || !k.equal(wanted)) {
        memory = own("create_agent_conversational_memory")(llm, window, max_token_limit);
        // Assigning to an existing dict key keeps its old position, so the entry has to be removed
        // first to move to the end. Reuse does not move an entry: the order is that of creation,
        // not of last use.
        if (memories.contains(key)) memories.attr(KS("pop"))(key);  // a replaced memory is the newest
        memories[key] = memory;
        while (py::len(memories) > static_cast<size_t>(kMaxMemories)) {
            // A dict iterates in insertion order, so the first key is the oldest. With 1,001
            // entries one is dropped, and never the one just stored, as it is last. The owned
            // reference keeps the key alive while pop removes the dict's own.
            py::object oldest = py::reinterpret_borrow<py::object>(*py::iter(memories));
            memories.attr(KS("pop"))(oldest);
        }
    }
    // Holds the memory handed out last, whatever its chat, and is overwritten on each call. Code
    // that needs the memory of a given chat has to go through the keyed dict.
    ns["langchain_agent_memory"] = memory;
    return memory;
}

// Builds the (chat, user) pair that keeps one user's history apart from another's in the same
// chat. An entity whose first parent has eid 42 gives ("chat:42", user), so all sentences under
// that parent share a memory. Without parents the entity's own eid is used, and the prefix keeps
// the two kinds of id from colliding.
py::object chat_key(const py::object& entity) {
    py::object chat = attr_or_none(entity, "eid");
    try {
        py::object parents = attr_or_none(entity, "nlchat_parents");
        if (truthy(parents)) chat = py::str("chat:") + py::str(parents[py::int_(0)].attr(KS("eid")));
    } catch (py::error_already_set& e) {
        // A failure while reading the parents leaves the entity's own eid as the chat part.
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object user = py::none();
    try {
        user = loaded_module(kCalvet).attr(KS("_current_request_user")).attr(KS("get"))();
    } catch (py::error_already_set& e) {
        // With no readable request user the pair ends in None, so such calls share one memory per
        // chat.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::make_tuple(chat, user);
}

// Runs one ask from start to end and returns nine values by position. A Python Exception raised in
// the try block does not reach the caller: it becomes a fallback answer with the last value, the
// error flag, set to true.
py::tuple run_chain_agent(py::object self, py::object entity, py::object ask, py::object agent_tools,
                          py::object llm_verbose, py::object window, py::object max_token_limit) {
    py::object result = py::none(), steps_view = py::str(""), final_step_result = py::str("");
    py::object answer = py::str(""), confidence = py::int_(0);
    py::object citations = py::list(), follow_ups = py::list();
    bool success = false, error_occurred = false;
    log(1, "");
    try {
        // Loaded inside the try, so a LangChain package that cannot be imported also ends in the
        // fallback answer.
        py::object placeholder = loaded_module("langchain_core.prompts").attr(KS("MessagesPlaceholder"));
        py::tuple chat = dep("obtain_chat_llm")();
        py::object llm = chat[0];
        // Checked before the memory is looked up, so a call without a usable LLM neither creates
        // nor evicts one.
        if (!truthy(chat[1])) raise_no_llm();
        py::object memory = memory_for(llm, window, max_token_limit, chat_key(entity));
        py::object today = today_iso();
        py::object names = tool_names_text(agent_tools);
        // Message order matters: instructions, earlier turns, the new ask, then the agent's tool
        // calls and their results. The memory must supply its messages as chat_history, and
        // create_tool_calling_agent refuses a prompt that has no agent_scratchpad.
        py::list parts;
        parts.append(py::make_tuple("system", chain_prompt()));
        parts.append(placeholder(py::arg("variable_name") = "chat_history"));
        parts.append(py::make_tuple("human", "{input}"));
        parts.append(py::make_tuple("placeholder", "{agent_scratchpad}"));
        py::object prompt = loaded_module("langchain_core.prompts").attr(KS("ChatPromptTemplate")).attr(KS("from_messages"))(parts)
                                .attr(KS("partial"))(py::arg("tools_list") = names, py::arg("today_str") = today);
        log(1, "");
        log(1, kAgentRule);
        log_coloured(1, "GREEN", "Answering the ask with langChain:", ask);
        log(1, kAgentRule);
        log(1, "");
        py::object agents = loaded_module("langchain_classic.agents");
        py::object agent = agents.attr(KS("create_tool_calling_agent"))(llm, agent_tools, prompt);
        // return_intermediate_steps must stay true: without it the result has no
        // intermediate_steps entry, and reading it below would turn a finished run into the
        // fallback answer.
        py::object executor = agents.attr(KS("AgentExecutor"))(py::arg("agent") = agent, py::arg("tools") = agent_tools,
                                                           py::arg("memory") = memory, py::arg("verbose") = llm_verbose,
                                                           py::arg("return_intermediate_steps") = true);
        py::object text = neighbour(kLurrow, "text_for_llm")(ask);
        // Looked up by name at call time, so a function put in its place in the module's namespace
        // takes effect on the next run.
        result = own("handle_agent_request_with_user_clarifications")(executor, text);
        py::object steps = result[py::str("intermediate_steps")];
        py::object sorvik = loaded_module(kSorvik);
        steps_view = sorvik.attr(KS("parse_agent_results_steps_as_html"))(steps);
        // A first value, which the extraction takes as input and replaces with its own sixth item.
        final_step_result = sorvik.attr(KS("obtain_final_step_result_from_agent_results"))(steps);
        py::tuple got = own("extract_results_from_langchain_agent_messages")(steps, final_step_result);
        answer = got[0];
        success = truthy(got[1]);
        citations = got[2];
        confidence = got[3];
        follow_ups = got[4];
        final_step_result = got[5];
        error_occurred = false;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(1, "Exception in ask_to_answer_requests_via_langChain_agent:");
        log(1, error_object(e));
        answer = is_no_llm(e) ? translate(neighbour(kTamberl, "NLP_NO_LLM_CONFIGURED_FALLBACK"))
                              : translate(neighbour(kTamberl, "NLP_NO_ANSWER_FALLBACK"));
        // The failure may come after some of these were assigned, say success already true, so
        // they are all set back. The result, steps view and final step result keep whatever the
        // run had reached.
        success = false;
        confidence = py::int_(0);
        citations = py::list();
        follow_ups = py::list();
        error_occurred = true;
    }
    log_coloured(1, "GREEN", answer);
    // Reached after success and failure alike and outside the try, so an exception from here on
    // does go to the caller.
    py::dict details;
    details["Answer Success"] = py::bool_(success);
    details["Answer Confidence"] = percent_text(confidence);
    details["Retries"] = loaded_module(kCalvet).attr(KS("get_current_answer_retries"))();
    details["Answer Citations"] = citations;
    details["Suggested Follow Ups"] = follow_ups;
    details["Responding Node"] = translate("This answer was provided by the Chain agent:");
    // The details go in front of the steps, so a failed run still shows its confidence, retries
    // and responding node.
    steps_view = references_block(details) + steps_view;
    return py::make_tuple(result, answer, py::bool_(success), confidence, citations, follow_ups, steps_view,
                          final_step_result, py::bool_(error_occurred));
}

}  // namespace

void bind_langchain_runner(py::module_& m) {
    // A copy for readers of the module: run_chain_agent calls chain_prompt itself, so assigning to
    // this attribute does not change the agent's instructions.
    m.attr(KS("_LANGCHAIN_AGENT_SYSTEM_PROMPT")) = chain_prompt();
    // Callers that leave out key all share the one memory stored under None.
    m.def("get_or_create_langchain_agent_memory", &memory_for, py::arg("llm"), py::arg("agent_iterations_memory"),
          py::arg("max_token_limit"), py::kw_only(), py::arg("key") = py::none(),
          "The conversational memory of one chat and user (key): kept while the window size stays the same, "
          "else made anew; at most 1,000 kept, the oldest dropped.");
    m.def("ask_to_answer_requests_via_langChain_agent", &run_chain_agent, py::arg("self"), py::arg("entity"),
          py::arg("ask_to_agent"), py::arg("agent_tools"), py::arg("llm_verbose") = true,
          py::arg("agent_iterations_memory") = py::none(), py::arg("max_token_limit") = 10000,
          "A LangChain tool-calling agent with the chat's memory: (result, answer, success, confidence, "
          "citations, follow-ups, steps view, final step result, error flag).");
}

}  // namespace kestrum::quavel
