// The answer of a plan run (the last step's output, unwrapped and turned into HTML) and the
// Deterministic Plan answering entry: registry, chat scope, switch, intent, match, literal binding,
// walk, answer.
#include <set>
#include <string>

#include "hovand.hpp"
#include "kestrum/native/plan_files_py.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"

namespace kestrum::hovand {

namespace {

constexpr const char* kEntryName = "answer_ask_using_deterministic_planner_and_executor";
constexpr const char* kNoPlanRun = "No plan was executed.";
constexpr const char* kNoOutput = "Execution completed (Output not captured).";

bool is_tool_message(const py::handle& message) {
    int r = PyObject_IsInstance(message.ptr(), bound("ToolMessage").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The content of the newest tool message of `tool` in the messages; nullopt-like None when there is none.
py::object last_output(const py::object& messages, const py::object& tool) {
    py::list all = py::list(messages);
    for (Py_ssize_t i = PyList_GET_SIZE(all.ptr()) - 1; i >= 0; --i) {
        py::handle message = PyList_GET_ITEM(all.ptr(), i);
        if (!is_tool_message(message)) continue;
        int same = PyObject_RichCompareBool(py::getattr(message, "name", py::none()).ptr(), tool.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return message.attr("content");
    }
    return py::none();
}

bool contains_key(const py::object& mapping, const py::object& key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object last_tool(const py::object& plan) { return plan[py::int_(-1)][py::str("tool")]; }

py::object extract_final_answer(py::object executor_response, py::object plan) {
    if (plan.is_none() || !truthy(plan)) return py::str(kNoPlanRun);
    py::object tool = last_tool(plan);
    py::object messages = get(executor_response, "messages", py::list());
    py::object final_value = last_output(messages, tool);
    if (final_value.is_none()) return py::str(kNoOutput);
    py::object parsed = final_value;
    if (PyUnicode_Check(final_value.ptr()) && truthy(final_value.attr("strip")().attr("startswith")("{"))) {
        parsed = native::plan_files::loads(native::utf8_of(final_value));
        if (!parsed) {
            try {
                parsed = bound("ast").attr("literal_eval")(final_value);
            } catch (py::error_already_set& e) {
                // Output that is no literal either is shown as the raw text, whatever the parse raised
                // ({[1]: 2} parses, and building it raises a TypeError).
                if (!e.matches(PyExc_Exception)) throw;
                parsed = py::none();
            }
        }
    }
    if (is_mapping(parsed) && !truthy(get(parsed, "html"))) {
        py::object response = get(parsed, "llm_response");
        py::object taken = truthy(response) ? response : get(parsed, "answer");
        if (PyUnicode_Check(taken.ptr()) && truthy(taken.attr("strip")())) final_value = taken;
    }
    try {
        py::object convert = imported("kestrum.modules.nlp.nlp_chat_logic.sorvik", "dw_reformat_content_as_html");
        return convert(final_value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return final_value;
    }
}

// ---- the answering entry

py::object ai_message(const py::object& content) {
    py::dict kwargs;
    kwargs["content"] = py::str(content);
    return bound("AIMessage")(**kwargs);
}

py::dict metadata(py::object plan_length, py::object logs) {
    py::dict out;
    out["method"] = kEntryName;
    out["plan_length"] = plan_length;
    out["logs"] = logs;
    return out;
}

py::dict no_answer(py::object text, py::object plan_length, py::object logs) {
    py::dict out;
    py::list messages;
    messages.append(ai_message(text));
    out["messages"] = messages;
    out["output"] = text;
    out["answer"] = text;
    out["has_answer"] = false;
    out["responding_node"] = kEntryName;
    out["execution_metadata"] = metadata(plan_length, logs);
    return out;
}

py::object translated_no_answer() { return bound("_")(bound("NLP_NO_ANSWER_FALLBACK")); }

// The parameter names a tool declares: its `args` keys when that is a non-empty mapping, else its run
// method's parameters.
std::vector<py::object> tool_parameter_names(const py::object& tool) {
    py::object args = py::none();
    try {
        args = py::getattr(tool, "args", py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        args = py::none();
    }
    std::vector<py::object> names;
    if (is_mapping(args) && truthy(args)) {
        for (py::handle key : args) names.push_back(py::reinterpret_borrow<py::object>(key));
        return names;
    }
    for (const RunParameter& p : run_parameters(tool)) names.push_back(p.name);
    return names;
}

py::dict prepare_state(const py::object& user_query, const py::object& asked_action, const py::object& attributes_values,
                       const py::object& plan_registry, const py::object& agent_tools) {
    py::dict state;
    py::dict initial_inputs;
    state["initial_inputs"] = initial_inputs;
    py::object intent = bound("extract_intent_text")(user_query, asked_action);
    py::object calvet = bound("calvet");
    calvet.attr("log_answering_method_attempt")(calvet.attr("METHOD_DETERMINISTIC_PLAN"), intent);
    py::object match = bound("match_query_against_plan_names_and_descriptions")(intent, plan_registry);
    py::object plan_name = match[py::int_(0)];
    py::object score = match[py::int_(1)];
    if (plan_name.is_none() || !truthy(plan_name)) {
        state["plan_name"] = py::none();
        log_line(1, separator());
        {
            py::object i = intent, s = score;
            log_lazy(1, [i, s] {
                return "No matching plan found for \"" + text_of(i) + "\". Best Score: " +
                       two_decimals(py::float_(s).cast<double>());
            }, "RED");
        }
        log_line(1, separator());
        return state;
    }
    state["plan_name"] = plan_name;
    state["plan_match_confidence"] =
        compare(score, py::float_(1.0), Py_GT) ? number_divide(score, py::float_(100.0)) : score;

    py::set valid;
    if (contains_key(plan_registry, plan_name)) {
        py::object nodes = plan_registry[plan_name][py::str("nodes")];
        std::vector<py::object> node_tools;
        for (py::handle node : nodes.attr("values")()) node_tools.push_back(node[py::str("tool")]);
        py::list ignored = ignored_params();
        for (py::handle tool : agent_tools) {
            py::object name = py::getattr(tool, "name", py::none());
            bool wanted = false;
            for (const py::object& t : node_tools)
                if (PyObject_RichCompareBool(t.ptr(), name.ptr(), Py_EQ) == 1) {
                    wanted = true;
                    break;
                }
            if (!wanted) continue;
            for (const py::object& param : tool_parameter_names(py::reinterpret_borrow<py::object>(tool)))
                if (!ignored.contains(param)) valid.add(param);
        }
    }
    py::object bound_inputs = bound("map_attributes_to_tool_parameters")(attributes_values, py::list(valid));
    initial_inputs.attr("update")(bound_inputs);
    log_line(1, separator());
    {
        py::object p = plan_name;
        log_lazy(1, [p] { return "Performing plan " + text_of(p); }, "BLUE");
        log_lazy(1, [initial_inputs] { return "With Inputs: " + text_of(initial_inputs); }, "BLUE");
    }
    log_line(1, separator());
    return state;
}

py::object answer_ask(py::object user_query, py::object asked_action, py::object attributes_values, py::object agent_tools,
                      py::object entity) {
    py::object registry = bound("load_plan_registry")("deterministic_plan_registry.json");
    py::object scope = bound("resolve_chat_scope")(entity);
    if (!py::getattr(scope, "modules").is_none()) {
        std::set<std::string> names;
        for (py::handle tool : agent_tools) names.insert(repr_of(py::getattr(tool, "name")));
        py::dict kept;
        for (py::handle plan_name : registry) {
            py::object plan = registry[plan_name];
            py::object nodes = get(plan, "nodes", py::dict());
            bool inside = true;
            for (py::handle node : nodes.attr("values")()) {
                py::object tool = get(node, "tool");
                if (!truthy(tool)) continue;
                if (!names.count(repr_of(tool))) {
                    inside = false;
                    break;
                }
            }
            if (inside) kept[plan_name] = plan;
        }
        registry = kept;
    }
    py::object config = bound("dw_obtain_config")();
    if (!truthy(config.attr("getboolean")("nlp", "answer_asks_via_deterministic_plan_and_execution")))
        return no_answer(translated_no_answer(), py::int_(0),
                         py::str("answer_asks_via_deterministic_plan_and_execution is disabled."));
    py::dict state = prepare_state(user_query, asked_action, attributes_values, registry, agent_tools);
    py::object plan_name = state["plan_name"];
    if (plan_name.is_none()) {
        if (truthy(config.attr("getboolean")("nlp", "answer_asks_via_merrit"))) {
            py::object merrit = imported("kestrum.modules.nlp.nlp_agentic_logic.merrit", "answer_ask_using_merrit");
            py::object result = merrit(user_query, asked_action, attributes_values, agent_tools, py::arg("entity") = entity);
            if (!result.is_none()) return result;
        }
        return no_answer(translated_no_answer(), py::int_(0), py::str("No plan determined."));
    }
    py::object plan = registry[plan_name];
    py::object nodes = get(plan, "nodes", py::dict());
    py::object start_node = get(plan, "start_node");
    py::dict int_kwargs;
    int_kwargs["fallback"] = 25;
    py::object max_transitions =
        bound("dw_obtain_config")().attr("getint")("nlp", "deterministic_plan_max_transitions", **int_kwargs);
    py::object initial_inputs = state["initial_inputs"];
    py::object walk = bound("walk_deterministic_plan_graph")(nodes, start_node, initial_inputs, initial_inputs, agent_tools,
                                                             max_transitions);
    py::object executed = get(walk, "executed_plan", py::list());
    py::object logs = get(walk, "tool_outputs", py::str(""));
    if (logs.is_none()) logs = py::str("");
    // A run that stopped (a failed step, a looping plan), ran nothing or whose last step left no
    // output has no answer: the run's own message, else the no-answer text.
    py::object error_state = get(walk, "error_state");
    if (truthy(error_state)) return no_answer(py::str(error_state), py::int_(py::len(executed)), logs);
    if (!truthy(executed) || last_output(get(walk, "messages", py::list()), last_tool(executed)).is_none())
        return no_answer(translated_no_answer(), py::int_(py::len(executed)), logs);

    py::object final_answer = bound("extract_final_answer_from_deterministic_executor")(walk, executed);
    py::list messages;
    for (py::handle message : get(walk, "messages", py::list())) messages.append(message);
    messages.append(ai_message(final_answer));
    py::dict out;
    out["messages"] = messages;
    out["output"] = final_answer;
    out["answer"] = final_answer;
    out["has_answer"] = true;
    out["responding_node"] = "deterministic_planner";
    out["plan_name"] = plan_name;
    out["plan_match_confidence"] = get(state, "plan_match_confidence", py::float_(1.0));
    out["answering_method"] = bound("calvet").attr("METHOD_DETERMINISTIC_PLAN");
    py::object execution_confidence = get(walk, "execution_confidence", py::float_(1.0));
    out["execution_confidence"] = execution_confidence;
    out["execution_metadata"] = metadata(py::int_(py::len(executed)), logs);
    return out;
}

}  // namespace

void define_final_answer(py::module_& m) {
    m.def("extract_final_answer_from_deterministic_executor", &extract_final_answer, py::arg("executor_response"),
          py::arg("plan"), "The output of the run's last step, its answer text unwrapped, as HTML.");
}

void define_entry(py::module_& m) {
    m.def(kEntryName, &answer_ask, py::arg("user_query"), py::arg("asked_action"), py::arg("attributes_values"),
          py::arg("agent_tools"), py::arg("entity") = py::none(),
          "Answers a perform ask with the best matching registered plan; the deterministic answer result.");
}

}  // namespace kestrum::hovand
