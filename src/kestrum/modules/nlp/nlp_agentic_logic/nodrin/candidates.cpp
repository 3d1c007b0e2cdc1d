// Candidate plans from the tool calls of a fully agentic run.
#include <string>
#include <vector>

#include "kestrum/native/py_bridge.hpp"
#include "plan_files.hpp"

namespace kestrum::nodrin::files {

namespace {

// The names of the history's tool calls, in order (one per call).
std::vector<py::object> tool_call_names(const py::object& messages) {
    std::vector<py::object> names;
    if (messages.is_none()) return names;
    for (py::handle message : messages) {
        py::object calls = attr_or_none(message, "tool_calls");
        if (calls.is_none() || !truthy(calls)) continue;
        for (py::handle call : calls) {
            // A call may be a mapping with a "name" key or an object with a name attribute; both
            // forms are read.
            py::object name = is_mapping(call) ? py::reinterpret_borrow<py::object>(call).attr("get")("name")
                                               : attr_or_none(call, "name");
            // Calls without a name are dropped, since a plan step cannot be built from them.
            // Repeated names stay, one for each call.
            if (!name.is_none() && truthy(name)) names.push_back(name);
        }
    }
    return names;
}

// Builds a straight chain in one pass. Each node starts out as the last one, pointing to
// "__end__", and the next turn of the loop redirects it to its successor, so only the final node
// keeps that end.
py::object build_candidate_from_tool_calls(const py::object& messages, const py::object& agent_tools) {
    std::vector<py::object> names;
    try {
        names = tool_call_names(messages);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        const std::string error = text_of(e.value());
        log_lazy([error] { return "⚠️ Could not read tool calls for candidate: " + error; }, "YELLOW");
        // An unreadable history gives None, the same answer as a history without tool calls; the
        // log line is what tells them apart.
        return py::none();
    }
    if (names.empty()) return py::none();
    // Refers into names, so that vector must not change while goal is in use.
    const py::object& goal = names.back();
    py::object plan_key = goal;
    py::object description = py::str("Generated from a fully\u2011agentic run ending in " + text_of(goal));
    if (!agent_tools.is_none()) {
        for (py::handle tool : agent_tools) {
            py::object name = attr_or_none(tool, "name");
            // The first tool whose name equals the goal supplies the key and, if it has one, the
            // description. Without a match the called name and the generated text remain.
            if (!name.equal(goal)) continue;
            plan_key = name;
            py::object own = attr_or_none(tool, "description");
            if (!own.is_none() && truthy(own)) description = own;
            break;
        }
    }
    py::dict nodes;
    py::dict previous;
    // These start as null handles, so testing previous_id below is how the first step is
    // recognised.
    py::object previous_tool, previous_id;
    std::size_t position = 0;
    for (const py::object& name : names) {
        ++position;
        // The position keeps ids distinct when a tool is called again: search, search, report
        // become step_1_search, step_2_search and step_3_report.
        py::str step_id("step_" + std::to_string(position) + "_" + text_of(name));
        py::dict transitions;
        transitions["default"] = "__end__";
        transitions["paths"] = py::list();
        py::dict node;
        node["id"] = step_id;
        node["tool"] = name;
        node["purpose"] = py::str("Execute " + text_of(name));
        node["transitions"] = transitions;
        nodes[step_id] = node;
        if (previous_id) {
            py::dict previous_transitions = previous["transitions"];
            // Changes the dict held by the node already placed in the plan. The link is set before
            // the mappings are computed, so a failure there costs the mappings but not the chain.
            previous_transitions["default"] = step_id;
            try {
                py::object found = state("compute_param_mappings")(previous_tool, name, py::arg("from_step_id") = previous_id,
                                                                   py::arg("agent_tools") = agent_tools);
                if (truthy(found)) {
                    py::list plain;
                    for (py::handle mapping : found) plain.append(py::dict(py::reinterpret_borrow<py::object>(mapping)));
                    previous_transitions["default_param_mappings"] = plain;
                }
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        previous = node;
        previous_tool = name;
        previous_id = step_id;
    }
    py::dict plan;
    plan["description"] = description;
    // Must be spelled exactly like the id the loop gives to position 1, or the plan would start at
    // a node that does not exist.
    plan["start_node"] = py::str("step_1_" + text_of(names.front()));
    plan["nodes"] = nodes;
    return py::make_tuple(plan_key, plan);
}

}  // namespace

void bind_candidates(py::module_& m) {
    m.def("build_candidate_from_tool_calls", &build_candidate_from_tool_calls, py::arg("messages"),
          py::arg("agent_tools"),
          "(plan_key, plan) of a fully agentic run's tool calls as a linear plan, keyed by the last tool; None "
          "when the history holds no tool call or cannot be read.");
}

}  // namespace kestrum::nodrin::files
