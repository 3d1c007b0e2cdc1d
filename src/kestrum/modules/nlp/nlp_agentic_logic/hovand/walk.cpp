// The plan graph walk: node by node from the start node, one tool call per node through the step
// execution, the first conditional path that holds (else the default) naming the next node and the
// parameter mappings along that edge, and a circuit breaker on looping plans. Also the flat step-list
// executor of the agentic planner, over the same step execution.
#include <memory>
#include <vector>

#include "hovand.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"

namespace kestrum::hovand {

namespace {

// A value that is not text is never equal, so a numeric node id can be passed in without raising
// an error.
bool equal_text(const py::handle& value, const char* text) {
    if (!PyUnicode_Check(value.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// A list value, or a new empty list for a missing, None or empty one.
py::object list_or_empty(const py::object& value) { return truthy(value) ? value : py::object(py::list()); }

// ---- callables handed to neighbours: instances of classes registered once (a new pybind11 function
// per call costs its signature text each time)

// The resolver of one condition: a name's run variable, None when there is none.
struct VariableResolver {
    // Used when the run variables are not a dict. It shares the object and does not copy it, so it
    // answers from the current state of the variables.
    py::object variables;
    py::object call(py::object name) const { return variables.attr("get")(name); }
};

// The hard dependency check of one step: whether one of the output field names is among the `from_param`
// of the mappings (`first`..end of `wanted`).
struct DependencyCheck {
    // One row per step, each with the field names that the step's mappings read. The rows are
    // shared by pointer, so making a check for every step copies none of them. The graph walk uses
    // a single row, the flat executor one row per plan step.
    std::shared_ptr<std::vector<std::vector<py::object>>> wanted;
    Py_ssize_t first = 0;  // may be negative: counted from the end, as plan[j] counts it
    bool call(py::object names) const {
        const Py_ssize_t n = Py_ssize_t(wanted->size());
        // A negative index wraps round to the end, and a start before -n is cut to -n. With 4 rows
        // and first = -2 the rows visited are 2, 3, 0, 1, 2, 3. A start at or beyond the number of
        // rows visits nothing and answers false, as for the last step of a plan.
        for (Py_ssize_t j = std::max(first, -n); j < n; ++j)
            for (const py::object& from : (*wanted)[std::size_t(j < 0 ? n + j : j)]) {
                int r = PySequence_Contains(names.ptr(), from.ptr());
                if (r < 0) throw py::error_already_set();
                if (r == 1) return true;
            }
        return false;
    }
};

// ---- conditions

// Whether a text holds a character that str.strip() keeps.
bool has_text(const py::object& value) {
    // Other values are judged by their str() form. The scan stops at the first character that is
    // not whitespace, so no stripped copy of the text is made.
    py::object text = PyUnicode_Check(value.ptr()) ? value : py::object(py::str(value));
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text.ptr()); i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

// A condition that is empty, blank or broken counts as not met, so the caller tries its next path
// or the default and the plan does not stop. Only exceptions outside Exception leave this
// function.
bool evaluate_condition(py::object condition, py::object variables) {
    if (!truthy(condition) || !has_text(condition)) return false;
    // The mapping's own get: a name's value, None when no step has set it.
    py::object resolver = PyDict_Check(variables.ptr()) ? py::object(variables.attr("get"))
                                                       : py::cast(VariableResolver{variables});
    try {
        return truthy(bound("evaluate_expression")(condition, resolver));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The kind of error and its text are worked out here and captured by value, so the log
        // closure does not depend on the exception object, which ends with this handler.
        const bool invalid = e.matches(bound("ExpressionError"));
        const std::string text = error_text(e);
        py::object c = condition;
        log_lazy(1, [c, text, invalid] {
            return "⚠️ Deterministic plan condition '" + text_of(c) + (invalid ? "' is invalid: " : "' failed to evaluate: ") + text;
        }, "ORANGE");
        return false;
    }
}

// Calls the C++ function directly as long as the module still holds its own version under that
// name. Once the name has been rebound, the replacement is called, so both ways of choosing an
// edge respect it.
bool condition_holds(const py::object& condition, const py::object& variables) {
    if (module_dict().is_own("_evaluate_condition")) return evaluate_condition(condition, variables);
    return truthy(bound("_evaluate_condition")(condition, variables));
}

// ---- nodes, read once per walk

struct Path {
    // An entry that is not a mapping keeps its place with this flag false and the three handles
    // below empty. The flag must therefore be tested before any of them is used.
    bool mapping = false;
    py::object condition, target, param_mappings;
};

// The parsed form of one graph node, kept so that a node visited again in a loop is not read from
// its Python mapping a second time. `definition` stays beside it because a replaced transition
// function expects the raw mapping.
struct Node {
    py::object definition, id, tool, default_target, default_mappings;
    bool has_paths = false, terminal = false;
    std::vector<Path> paths;
    std::shared_ptr<std::vector<std::vector<py::object>>> from_params;  // of every outgoing edge's mappings (one list)
};

Node read_node(const py::object& definition) {
    Node node;
    node.definition = definition;
    node.tool = item(definition, "tool");
    node.id = item(definition, "id");
    py::object transitions = get(definition, "transitions");
    if (!truthy(transitions)) transitions = py::dict();
    node.default_target = get(transitions, "default");
    node.default_mappings = list_or_empty(get(transitions, "default_param_mappings"));
    py::object paths = get(transitions, "paths");
    node.has_paths = truthy(paths);
    // Terminal means that the default edge leads nowhere and there are no paths. A node with a
    // default of "__end__" and one path is not terminal, even if that path also leads to
    // "__end__", because the edge is not yet known when the step runs. The walk passes this flag
    // to the step as its "last step" flag.
    node.terminal = (!truthy(node.default_target) || equal_text(node.default_target, "__end__")) && !node.has_paths;
    // All outgoing edges share one row because the dependency check runs before an edge is chosen:
    // a field wanted by any direct successor makes the failure critical. Mappings further along
    // the graph are not considered.
    node.from_params = std::make_shared<std::vector<std::vector<py::object>>>(1);
    auto add_from = [&](const py::object& mappings) {
        for (py::handle mapping : mappings)
            if (is_mapping(mapping)) node.from_params->front().push_back(get(mapping, "from_param"));
    };
    add_from(node.default_mappings);
    if (node.has_paths) {
        for (py::handle entry : paths) {
            Path path;
            path.mapping = is_mapping(entry);
            if (path.mapping) {
                path.condition = get(entry, "condition");
                path.target = get(entry, "target");
                path.param_mappings = list_or_empty(get(entry, "param_mappings"));
                add_from(path.param_mappings);
            }
            node.paths.push_back(std::move(path));
        }
    }
    return node;
}

// Paths are tried in their written order and the first one that holds wins. A path without a
// condition is skipped and does not act as a catch-all; that role belongs to the default edge. The
// target can be None, which ends the walk.
std::pair<py::object, py::object> next_transition(const Node& node, const py::object& variables) {
    for (const Path& path : node.paths) {
        if (!path.mapping || !truthy(path.condition)) continue;
        if (!condition_holds(path.condition, variables)) continue;
        py::object condition = path.condition, target = path.target;
        log_lazy(1, [condition, target] {
            return "  🔀 Condition matched: '" + text_of(condition) + "' → step " + text_of(target);
        }, "CYAN");
        return {path.target, path.param_mappings};
    }
    return {node.default_target, node.default_mappings};
}

// Makes the same choice as next_transition, but from the raw node mapping, for callers on the
// Python side. The walk uses the parsed variant while this name is not replaced, so a change to
// the rule must be made in both.
py::tuple select_next_transition(py::object node_def, py::object variables) {
    py::object transitions = get(node_def, "transitions");
    if (!truthy(transitions)) transitions = py::dict();
    py::object paths = get(transitions, "paths");
    if (truthy(paths)) {
        for (py::handle entry : paths) {
            if (!is_mapping(entry)) continue;
            py::object condition = get(entry, "condition");
            if (!truthy(condition)) continue;
            if (!condition_holds(condition, variables)) continue;
            py::object target = get(entry, "target");
            log_lazy(1, [condition, target] {
                return "  🔀 Condition matched: '" + text_of(condition) + "' → step " + text_of(target);
            }, "CYAN");
            return py::make_tuple(target, list_or_empty(get(entry, "param_mappings")));
        }
    }
    return py::make_tuple(get(transitions, "default"),
                          list_or_empty(get(transitions, "default_param_mappings")));
}

// What a run keeps of its steps' outcomes.
struct Run {
    // Both executors gather their outcomes here. Only failed steps are counted, since a successful
    // step adds nothing to the confidence lists.
    py::list messages;
    std::vector<std::string> results;
    py::object direct_answer = py::none();
    py::object error_state = py::none();
    std::size_t failed = 0;

    // Folds one outcome; true when it halts the run.
    bool fold(const py::object& outcome) {
        // Every key has a fallback, so an outcome that lacks some of them is still accepted. The
        // last direct answer that is not None stays, and the error state is taken over only
        // together with a halt.
        py::object step_messages = get(outcome, "messages", py::list());
        for (py::handle message : step_messages) messages.append(message);
        py::object line = get(outcome, "result_line");
        if (!line.is_none()) results.push_back(text_of(line));
        py::object direct = get(outcome, "direct_answer");
        if (!direct.is_none()) direct_answer = direct;
        if (truthy(get(outcome, "failed", py::bool_(false)))) ++failed;
        if (truthy(get(outcome, "halt", py::bool_(false)))) {
            error_state = get(outcome, "error_state");
            return true;
        }
        return false;
    }

    // Joins the result lines with one line break between them and none at the end; a run without
    // results gives an empty text.
    py::str tool_outputs() const {
        std::string out;
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (i) out += '\n';
            out += results[i];
        }
        return native::py_text(out);
    }

    // Has one 0.0 for each failed step and nothing for the others. After three steps with one
    // failure it is [0.0], methods() is ["failed"] and confidence() is 0.0; without a failure both
    // lists are empty and the confidence is 1.0.
    py::list confidences() const {
        py::list out;
        for (std::size_t i = 0; i < failed; ++i) out.append(0.0);
        return out;
    }

    py::list methods() const {
        py::list out;
        for (std::size_t i = 0; i < failed; ++i) out.append("failed");
        return out;
    }

    // The mean of the step confidences (each 0.0), 1.0 without any.
    double confidence() const { return failed == 0 ? 1.0 : 0.0; }
};

// Each round runs the step of the current node, folds its outcome, and then picks the next node
// from the variables that the step has just updated. The variables and the captured entity data
// are the caller's own objects, changed in place and also returned in the result.
py::dict walk(py::object nodes, py::object start_node, py::object variables, py::object captured_entity_data,
              py::object agent_tools, py::object max_transitions) {
    py::object today = today_text();
    py::list ignored = ignored_params();
    // The step function and the choice of the transition function are settled once, before the
    // first node, so rebinding either name during a walk has no effect on that walk.
    py::object execute = bound("_execute_deterministic_step");
    const bool own_selection = module_dict().is_own("_select_next_transition");
    Run run;
    py::list executed;
    std::vector<Node> read;
    py::dict read_index;
    py::object current = start_node;
    py::object incoming = py::list();
    long long visited = 0;
    // Three things end the walk without an error: no next node, the "__end__" mark, and an id that
    // is not among the nodes. The order of the tests keeps an empty id from being looked up.
    while (truthy(current) && !equal_text(current, "__end__") && contains(nodes, current)) {
        // Tested before the node runs, so the limit is the number of steps that may run: with a
        // limit of 50 the 51st is refused. The messages and results gathered up to then are still
        // returned, together with the error state.
        if (compare(py::int_(visited), max_transitions, Py_GE)) {
            const std::string limit = "Deterministic plan aborted after " + text_of(max_transitions) +
                                      " node transitions without reaching an end node — check for a non-terminating condition.";
            log_line(1, "❌ " + limit, "RED");
            run.error_state = bound("_")(
                "This automated plan could not complete because its steps kept looping. Please contact your administrator.");
            break;
        }
        std::size_t at;
        // The lookup returns null both for an unknown id and for a Python error, such as an id
        // that cannot be hashed, so the error flag has to be checked to tell the two apart.
        PyObject* known = PyDict_GetItemWithError(read_index.ptr(), current.ptr());
        if (known == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (known != nullptr) {
            at = PyLong_AsSize_t(known);
        } else {
            read.push_back(read_node(nodes[current]));
            at = read.size() - 1;
            read_index[current] = py::int_(at);
        }
        // The reference points into the vector, which grows only in the branch above. It therefore
        // stays valid for the rest of this round, and must not be kept for the next one.
        const Node& node = read[at];
        // A new step is built on every visit, so a node run twice appears twice in
        // `executed_plan`, each time with the mappings of the edge that led to it. The start node
        // has no incoming edge and so gets no `param_mappings`.
        py::dict step;
        set_item(step, "action", node.tool);
        set_item(step, "tool", node.tool);
        set_item(step, "arguments", py::dict());
        set_item(step, "step_id", node.id);
        if (truthy(incoming)) set_item(step, "param_mappings", incoming);
        py::object hard_dependency = py::cast(DependencyCheck{node.from_params, 0});
        // The label counts from 1 while `visited` counts from 0: the first round at node A is
        // labelled "1 (node A)".
        py::str label(native::py_text(std::to_string(visited + 1) + " (node " + text_of(current) + ")"));
        py::object outcome = execute(step, visited, node.terminal, label, agent_tools, variables, captured_entity_data,
                                     today, ignored, hard_dependency);
        const bool halt = run.fold(outcome);
        executed.append(step);
        ++visited;
        // Leaves before the next edge is chosen, so no condition is evaluated against the
        // variables of a halted run. The halting step is already in `executed`.
        if (halt) break;
        if (own_selection) {
            auto [target, mappings] = next_transition(node, variables);
            current = target;
            incoming = mappings;
        } else {
            // A replaced function receives the raw definition and must return something that can
            // be indexed with 0 for the target and 1 for the mappings.
            py::object pair = bound("_select_next_transition")(node.definition, variables);
            current = pair[py::int_(0)];
            incoming = pair[py::int_(1)];
        }
    }
    py::dict result;
    result["tool_outputs"] = run.tool_outputs();
    result["error_state"] = run.error_state;
    result["entity_data"] = captured_entity_data;
    result["direct_answer"] = run.direct_answer;
    result["messages"] = run.messages;
    result["execution_confidence"] = run.confidence();
    result["step_confidences"] = run.confidences();
    result["step_resolution_methods"] = run.methods();
    result["variables_dictionary"] = variables;
    result["executed_plan"] = executed;
    return result;
}

// ---- the flat step-list executor

py::dict run_flat_plan(py::object state, py::object agent_tools) {
    // A missing plan and an explicit None both count as empty. The loop below then does nothing,
    // and the update has empty outputs, a confidence of 1.0 and `is_complete` true.
    py::object plan = get(state, "execution_plan", py::list());
    if (plan.is_none()) plan = py::list();
    if (!PyList_Check(plan.ptr()) && !PyTuple_Check(plan.ptr()))
        native::raise_python(PyExc_TypeError, "execution_plan must be a list of steps, not " +
                                                  std::string(Py_TYPE(plan.ptr())->tp_name));
    // An existing mapping is used as it is and changed in place. Anything else is replaced by a
    // new dict, which the caller can reach only through the returned update.
    py::object variables = get(state, "variables_dictionary");
    if (!is_mapping(variables)) variables = py::dict();
    py::object captured = get(state, "entity_data");
    if (!is_mapping(captured)) captured = py::dict();
    py::object index = get(state, "current_step_index", py::int_(0));
    if (index.is_none()) index = py::int_(0);
    if (!PyLong_Check(index.ptr()))
        native::raise_python(PyExc_TypeError, "current_step_index must be an integer, not " +
                                                  std::string(Py_TYPE(index.ptr())->tp_name));
    const Py_ssize_t length = py::len(plan);
    // Indexes run from the start to the plan's end, as range(start, len(plan)) runs them (a negative start
    // reads the plan from its end, as plan[i] does).
    const Py_ssize_t start = index.cast<Py_ssize_t>();
    py::object today = today_text();
    py::list ignored = ignored_params();
    py::object execute = bound("_execute_deterministic_step");
    // The steps and the output fields their mappings ask for, read once.
    std::vector<py::object> steps;
    for (py::handle s : plan) steps.push_back(py::reinterpret_borrow<py::object>(s));
    // The row number must equal the step's position in the plan, so a step that is not a mapping,
    // or that has no mapping list, keeps an empty row and does not shift those after it.
    auto wanted = std::make_shared<std::vector<std::vector<py::object>>>(steps.size());
    for (std::size_t j = 0; j < steps.size(); ++j) {
        if (!is_mapping(steps[j])) continue;
        py::object mappings = get(steps[j], "param_mappings");
        if (!PyList_Check(mappings.ptr())) continue;
        for (py::handle mapping : mappings)
            if (is_mapping(mapping)) (*wanted)[j].push_back(get(mapping, "from_param"));
    }
    Run run;
    for (Py_ssize_t i = start; i < length; ++i) {
        // Position alone decides which step is last. With 3 steps and a start of -1 the indexes
        // are -1, 0, 1 and 2, and only 2 counts as last, although -1 reads the same step.
        const bool last = i == length - 1;
        if (i < -length) native::raise_python(PyExc_IndexError, "list index out of range");
        const std::size_t at = std::size_t(i < 0 ? length + i : i);
        // The check starts at the row after this step, because only later steps can depend on its
        // output. At i = 1 of 4 steps it looks at rows 2 and 3.
        py::object hard_dependency = py::cast(DependencyCheck{wanted, i + 1});
        py::str label(std::to_string(i + 1) + "/" + std::to_string(length));
        py::object outcome = execute(steps[at], i, last, label, agent_tools, variables, captured, today, ignored,
                                     hard_dependency);
        if (run.fold(outcome)) break;
    }
    py::dict update;
    update["tool_outputs"] = run.tool_outputs();
    update["error_state"] = run.error_state;
    // The index moves to the end of the plan and the run is marked complete even after a halt, so
    // this update does not point back at the failed step. A halt shows in `error_state`.
    update["current_step_index"] = length;
    update["is_complete"] = true;
    update["entity_data"] = captured;
    update["direct_answer"] = run.direct_answer;
    update["messages"] = run.messages;
    update["execution_confidence"] = run.confidence();
    update["step_confidences"] = run.confidences();
    update["step_resolution_methods"] = run.methods();
    update["variables_dictionary"] = variables;
    return update;
}

// The flat executor as a callable that carries its own signature (state: AgentState, agent_tools: list).
struct FlatExecutor {
    py::dict call(py::object state, py::object agent_tools) const { return run_flat_plan(state, agent_tools); }
};

}  // namespace

void define_executor(py::module_& m) {
    // dynamic_attr gives the instance a dictionary of its own, without which the assignments of
    // __signature__, __name__ and the others below would fail.
    py::class_<FlatExecutor>(m, "_FlatExecutor", py::dynamic_attr())
        .def("__call__", &FlatExecutor::call, py::arg("state"), py::arg("agent_tools"));
    py::object executor = py::cast(FlatExecutor{});
    py::object inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::dict state_kw, tools_kw;
    // Reads `AgentState` from the module, so that attribute has to be set before this function is
    // called.
    state_kw["annotation"] = m.attr("AgentState");
    tools_kw["annotation"] = py::module_::import("builtins").attr("list");
    py::list parameters;
    parameters.append(parameter("state", kind, **state_kw));
    parameters.append(parameter("agent_tools", kind, **tools_kw));
    // inspect.signature() reads this attribute first, so a framework that inspects the callable
    // sees `state` and `agent_tools` with their annotations instead of the generic __call__ of a
    // bound class.
    executor.attr("__signature__") = inspect.attr("Signature")(parameters);
    executor.attr("__name__") = "deterministic_executor";
    executor.attr("__qualname__") = "deterministic_executor";
    executor.attr("__module__") = kModuleName;
    executor.attr("__doc__") = "Runs a flat list of planned steps in order; returns the update of the executor state.";
    m.attr("deterministic_executor") = executor;
    // The class is an implementation detail: only its one instance is published.
    py::delattr(m, "_FlatExecutor");
}

void define_walk(py::module_& m) {
    // The classes live for the process (held here: without a reference the type would go, and its
    // registration with it); only their instances are handed out.
    py::object resolver = py::class_<VariableResolver>(m, "_VariableResolver")
                              .def("__call__", &VariableResolver::call, py::arg("name"));
    // Both executors turn a DependencyCheck into a Python object for every step, and that cast
    // works only for a registered class. This function must therefore have run before either
    // executor is used.
    py::object check = py::class_<DependencyCheck>(m, "_DependencyCheck")
                           .def("__call__", &DependencyCheck::call, py::arg("output_fields"));
    resolver.inc_ref();
    check.inc_ref();
    py::delattr(m, "_VariableResolver");
    py::delattr(m, "_DependencyCheck");
    m.def("_evaluate_condition", &evaluate_condition, py::arg("condition"), py::arg("variables"),
          "Whether a transition condition holds against the run variables; a bad condition is logged, not met.");
    // Has to follow the def() above, since it records the function object just created as the
    // module's own. condition_holds relies on that record to choose the direct call.
    module_dict().note_own("_evaluate_condition", m.attr("_evaluate_condition"));
    m.def("_select_next_transition", &select_next_transition, py::arg("node_def"), py::arg("variables"),
          "(next node id, parameter mappings of the taken edge) of a node.");
    module_dict().note_own("_select_next_transition", m.attr("_select_next_transition"));
    m.def("_walk_deterministic_plan_graph", &walk, py::arg("nodes"), py::arg("start_node"), py::arg("variables"),
          py::arg("captured_entity_data"), py::arg("agent_tools"), py::arg("max_transitions"),
          "Runs a plan's node graph from its start node; returns the walk result.");
    // The public name refers to the same function object, so rebinding one of the two names leaves
    // the other as it was.
    m.attr("walk_deterministic_plan_graph") = m.attr("_walk_deterministic_plan_graph");
}

}  // namespace kestrum::hovand
