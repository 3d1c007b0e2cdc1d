// The answering entry: goal tool, chain, plan, confidence gate, candidate save, walk and result; the
// candidate pool and the test for a last step that returned nothing.
#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "merrit.hpp"

namespace kestrum::merrit {

namespace {

// Plans a tool chain for an ask, runs it and packs the outcome into a result dict. The planner
// sees the pool of API tools, while the walker gets the full tool list; ChainBuild carries the
// literals and used values from planning to the later checks. The order of the gates matters:
// variable clashes and low confidence are ruled out before the plan is saved and walked, whereas
// an execution error is known after the save. The final answer is then checked against the last
// tool's raw output.
constexpr const char* kMessages = "langchain_core.messages";

// Presence of the attribute decides, not its value: a tool whose dw_tool_module is None still
// joins the pool.
py::list candidate_pool(const py::object& agent_tools) {
    py::list pool;
    auto visit = [&](py::handle t) {
        PyObject* value = nullptr;
        // This lookup gives 1 for found, 0 for missing without raising AttributeError, and -1 for
        // any other error, which is passed on.
        int r = _PyObject_LookupAttr(t.ptr(), KS("dw_tool_module").ptr(), &value);
        if (r < 0) throw py::error_already_set();
        // The lookup hands over a new reference that is not needed beyond the presence test; the X
        // form accepts the null left by a missing attribute.
        Py_XDECREF(value);
        if (r == 1 && PyList_Append(pool.ptr(), t.ptr()) < 0) throw py::error_already_set();
    };
    for_each_item(agent_tools, visit);
    return pool;
}

bool is_empty_container(const py::handle& value) { return py::len(value) == 0; }

// Finds the latest message of the plan's last tool and judges its content. The texts "", "null",
// "[]", "{}" and a quoted empty string count as empty; "0", "false" and ordinary prose do not.
// With no plan or no matching message the answer is false, so the extracted answer stands.
bool last_step_output_is_empty(const py::object& executor_response, const py::object& plan_to_execute) {
    if (plan_to_execute.is_none() || !truthy(plan_to_execute)) return false;
    py::object last = plan_to_execute[py::int_(-1)];
    py::object last_tool_name = get(last, "tool");
    py::object tool_message = native::import_name(kMessages, "ToolMessage");
    py::list messages(get(executor_response, "messages", py::list()));
    py::object found = py::none();
    // Going backwards picks the newest output when the same tool ran more than once. The index is
    // signed so that it can reach -1 and end the loop, also for an empty list.
    for (Py_ssize_t i = py::len(messages) - 1; i >= 0; --i) {
        py::object message = messages[i];
        int r = PyObject_IsInstance(message.ptr(), tool_message.ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1 && equal(optional_attr(message, "name"), last_tool_name)) {
            found = message;
            break;
        }
    }
    if (found.is_none()) return false;
    py::object content = required_attr(found, "content");
    // Containers are measured directly, because str() of a list such as ['a'] uses single quotes
    // and would not parse as JSON.
    if (PyList_Check(content.ptr()) || PyDict_Check(content.ptr())) return is_empty_container(content);
    py::object stripped = py::str(content).attr(KS("strip"))();
    // Blank text and spellings like "NULL" are settled here, since json.loads would reject them
    // and they would then pass as real output.
    if (!truthy(stripped) || text_of(stripped.attr(KS("lower"))()) == "null") return true;
    py::object parsed;
    try {
        parsed = py::module_::import("json").attr(KS("loads"))(stripped);
    } catch (py::error_already_set& e) {
        // The JSON decode error is a ValueError: text that is not JSON is a plain answer, so it is
        // not empty. Other exceptions go to the caller.
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
    if (parsed.is_none()) return true;
    if (PyList_Check(parsed.ptr()) || PyDict_Check(parsed.ptr()) || PyUnicode_Check(parsed.ptr()))
        return is_empty_container(parsed);
    // Numbers and booleans are results in their own right, even 0 and false.
    return false;
}

double setting_float(const py::object& config, const char* key, double fallback) {
    return py::cast<double>(config.attr(KS("getfloat"))("nlp", key, py::arg("fallback") = fallback));
}

int setting_int(const py::object& config, const char* key, int fallback) {
    return py::cast<int>(config.attr(KS("getint"))("nlp", key, py::arg("fallback") = fallback));
}

// Python's own format is used so that any Python number fits: "{:.0%}" turns 0.667 into "67%" and
// "{:.2f}" turns 0.8 into "0.80".
std::string format_of(const char* pattern, const py::handle& value) {
    return text_of(py::str(pattern).attr(KS("format"))(value));
}

// Returns None at four points: no chain, a variable clash, too low a confidence, or an error state
// from the walk. Python exceptions are not caught here, so callers must expect both None and a
// raised error.
py::object answer_ask(const py::object& user_query, const py::object& asked_action,
                      const py::object& attributes_values, const py::object& agent_tools, const py::object& entity) {
    (void)entity;
    py::object config = bound("dw_obtain_config")();
    double goal_confidence = setting_float(config, "merrit_goal_confidence_threshold", 0.35);
    double goal_margin = setting_float(config, "merrit_goal_margin_threshold", 0.1);
    double provider_confidence = setting_float(config, "merrit_provider_confidence_threshold", 0.0);
    double provider_margin = setting_float(config, "merrit_provider_margin_threshold", 0.03);
    int max_depth = setting_int(config, "merrit_max_depth", 3);

    py::list pool_list = candidate_pool(agent_tools);
    py::object query_text = bound("extract_intent_text")(user_query, asked_action);
    py::object calvet = bound("calvet");
    // The attempt is logged before planning, so asks that are declined later are recorded as well.
    calvet.attr(KS("log_answering_method_attempt"))(calvet.attr(KS("METHOD_MERRIT")), query_text);

    Pool pool = read_pool(pool_list, true);
    // The containers start empty for each ask; literal_out and used_out are read again below,
    // after planning.
    ChainBuild b{pool, attributes_values, max_depth, provider_confidence, provider_margin, py::list(),
                 py::dict(), py::dict(), py::dict(), {}, {}, {}, false, {}};
    AskPlan planned = plan_ask(query_text, b, goal_confidence, goal_margin);
    // The lines below dereference goal without a test, so chained must imply that a goal index is
    // set.
    if (!planned.chained) return py::none();
    int goal_index = *planned.goal;
    double goal_score = planned.score;
    py::dict plan = planned.plan;
    py::object plan_key = pool.tools[goal_index].name_obj;
    std::string key_text(pool.tools[goal_index].name);

    // The walk keeps one variable map by name: a chain in which a tool would read another's value under
    // the name it takes is declined before anything is saved or run.
    if (auto clash = variable_clash(b, b.literal_out)) {
        log_lazy(
            1,
            [&] {
                return "⚠️ Deterministic Tool-Chaining: chain '" + key_text + "' declined -- '" + clash->first +
                       "' would read '" + clash->second +
                       "' after another step's value replaced it in the walk's variables.";
            },
            "YELLOW");
        return py::none();
    }

    size_t steps = py::len(b.chain_out);
    log_line(1, separator());
    log_lazy(
        1,
        [&] {
            return "🔗 Deterministic Tool-Chaining: built plan '" + key_text + "' (" + std::to_string(steps) +
                   " step(s), goal-tool score " + two_decimals(goal_score) + ").";
        },
        "GREEN");
    log_lazy(1, [&] { return "With Inputs: " + text_of(b.literal_out); }, "BLUE");

    // Compares how many values the sentence gave with how many the chain takes as inputs. The
    // resulting score feeds both the gate below and the returned dict.
    py::object provided = bound("_count_sentence_attribute_values")(attributes_values);
    py::object used = bound("_count_used_values")(b.used_out);
    py::object match = bound("compute_input_parameters_match_score")(provided, used);
    log_lazy(
        1,
        [&] {
            std::string line = "Input parameters match: " + text_of(used) + " of " + text_of(provided) +
                               " provided sentence value(s) used as tool inputs = " + format_of("{:.0%}", match);
            if (truthy(b.used_out)) line += " (used: " + text_of(b.used_out) + ")";
            return line;
        },
        "BLUE");
    log_line(1, separator());

    py::object too_low = calvet.attr(KS("get_too_low_answering_confidence_threshold"))();
    // Nothing has run yet, so execution confidence is taken as 1.0, its best case. If even that
    // falls short, running the chain could not help.
    py::object best = calvet.attr(KS("compute_combined_confidence"))(goal_score, 1.0, match);
    int below = PyObject_RichCompareBool(best.ptr(), too_low.ptr(), Py_LT);
    // The comparison returns -1 on error, which would read as true in the test below, so it must
    // be handled first. A confidence equal to the threshold is not below it and passes.
    if (below < 0) throw py::error_already_set();
    if (below) {
        log_lazy(
            1,
            [&] {
                return "⚠️ Deterministic Tool-Chaining: chain '" + key_text + "' declined -- its best possible confidence " +
                       format_of("{:.2f}", best) + " (goal tool " + two_decimals(goal_score) +
                       ", input parameters match " + format_of("{:.0%}", match) + ") is below the " +
                       text_of(too_low) + " threshold.";
            },
            "YELLOW");
        return py::none();
    }

    // The plan is stored under the goal tool's name before it is walked, and a failed walk does
    // not take it out again here.
    bound("nodrin").attr(KS("upsert_candidate_plan"))(plan_key, plan);
    int max_transitions = setting_int(config, "deterministic_plan_max_transitions", 25);
    // Both literal arguments are the same dict object, so a change made in place through one is
    // visible through the other.
    py::object response = bound("walk_deterministic_plan_graph")(plan["nodes"], plan["start_node"], b.literal_out,
                                                                 b.literal_out, agent_tools, max_transitions);
    // A missing or falsy error_state counts as success.
    if (truthy(get(response, "error_state"))) {
        log_lazy(
            1,
            [&] {
                return "⚠️ Deterministic Tool-Chaining: chain '" + key_text + "' built but failed at execution -- " +
                       text_of(get(response, "error_state"));
            },
            "YELLOW");
        return py::none();
    }
    py::object plan_to_execute = get(response, "executed_plan", py::list());
    py::object final_answer = bound("extract_final_answer_from_deterministic_executor")(response, plan_to_execute);
    // This has to follow the extraction, because it replaces the extracted text: an output of "[]"
    // becomes a readable message instead.
    if (last_step_output_is_empty(response, plan_to_execute))
        final_answer = bound("_")("No results found for this request.");

    py::object ai_message = native::import_name(kMessages, "AIMessage");
    // A new list: the walker's own list is left as it is.
    py::object walked = get(response, "messages", py::list());
    // Any iterable is accepted, a tuple too; a value that cannot be iterated gives null and raises
    // below.
    py::list history = py::reinterpret_steal<py::list>(PySequence_List(walked.ptr()));
    if (!history) throw py::error_already_set();
    // The message gets the answer as text, while "output" and "answer" below keep the object as it
    // was extracted.
    history.append(ai_message(py::arg("content") = py::str(final_answer)));

    py::dict metadata;
    metadata["method"] = "answer_ask_using_merrit";
    metadata["plan_length"] = py::len(plan_to_execute);
    metadata["logs"] = get(response, "tool_outputs", py::str(""));
    py::dict result;
    result["messages"] = history;
    result["output"] = final_answer;
    result["answer"] = final_answer;
    result["has_answer"] = true;
    result["responding_node"] = "merrit";
    result["answering_method"] = calvet.attr(KS("METHOD_MERRIT"));
    result["plan_name"] = plan_key;
    // This is the goal tool's score alone; the combined confidence serves the gate and is not
    // returned.
    result["plan_match_confidence"] = goal_score;
    result["execution_confidence"] = get(response, "execution_confidence", py::float_(1.0));
    result["input_parameters_match_score"] = match;
    result["execution_metadata"] = metadata;
    return result;
}

}  // namespace

void bind_answer(py::module_& m) {
    m.def("_candidate_pool", &candidate_pool, py::arg("agent_tools"),
          "The API tools among the agent tools (those carrying dw_tool_module), in order, as a new list.");
    m.def("_last_step_output_is_empty", &last_step_output_is_empty, py::arg("executor_response"),
          py::arg("plan_to_execute"), "Whether the last executed tool returned nothing.");
    m.def("answer_ask_using_merrit", &answer_ask, py::arg("user_query"), py::arg("asked_action"),
          py::arg("attributes_values"), py::arg("agent_tools"), py::arg("entity") = py::none(),
          "Answers an ask with an automatically built, confidence-gated, saved and walked tool chain; None "
          "when tool chaining declines.");
}

}  // namespace kestrum::merrit
