// Building the workflow-agent graph and running its node.
#include "gorsten.hpp"

namespace kestrum::gorsten {

namespace {

constexpr const char* kNodeName = "general_purpose_agent";

bool truthy(const py::handle& value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object create_workflow_agent_app(py::object llm, py::object agent_tools, py::object system_prompt_template,
                                     py::object checkpointer, py::object llm_type) {
    py::object graph = py::module_::import("langgraph.graph");
    py::str today = py::module_::import("datetime").attr("date").attr("today")().attr("isoformat")();
    py::list names;
    for (py::handle tool : agent_tools) names.append(tool.attr("name"));
    py::object summary = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.jaspel")
                             .attr("build_registry_summary_for_prompt")(agent_tools);
    py::object prompt = system_prompt_template.attr("format")(
        py::arg("tools_list") = py::repr(names), py::arg("today_str") = today,
        py::arg("dataset_registry_summary") = summary);

    py::object node = py::module_::import("functools").attr("partial")(
        state(kNodeName), py::arg("llm") = llm, py::arg("agent_tools") = agent_tools,
        py::arg("system_prompt") = prompt, py::arg("checkpointer") = checkpointer, py::arg("llm_type") = llm_type);
    py::object workflow = graph.attr("StateGraph")(state("lowden").attr("AgentState"));
    workflow.attr("add_node")(kNodeName, node);
    workflow.attr("set_entry_point")(kNodeName);
    workflow.attr("add_edge")(kNodeName, graph.attr("END"));
    return workflow.attr("compile")();
}

// The entity data of one tool result, or None when it carries none (text that is no JSON, a list, an
// object without "entity_data" or with an empty one, content blocks).
py::object entity_data_of(const py::handle& message) {
    try {
        py::object content = message.attr("content");
        if (PyUnicode_Check(content.ptr())) content = py::module_::import("json").attr("loads")(content);
        py::object value = content.attr("get")("entity_data");
        if (truthy(value)) return value;
    } catch (py::error_already_set& e) {
        py::object decode_error = py::module_::import("json").attr("JSONDecodeError");
        if (!e.matches(decode_error) && !e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
    }
    return py::none();
}

py::dict general_purpose_agent(py::object graph_state, py::object llm, py::object agent_tools,
                               py::object system_prompt, py::object checkpointer, py::object llm_type) {
    py::object capped = state("arvell").attr("cap_agent_tools_for_llm_provider")(agent_tools,
                                                                                 py::arg("llm_type") = llm_type);
    py::object agent = state("create_agent")(llm, capped, py::arg("system_prompt") = system_prompt,
                                             py::arg("checkpointer") = checkpointer);
    py::object messages = graph_state[py::str("messages")];
    py::dict request;
    request["messages"] = messages;
    py::object result = agent.attr("invoke")(request);
    Py_ssize_t old_count = PyObject_Length(messages.ptr());
    if (old_count < 0) throw py::error_already_set();
    py::object all = result[py::str("messages")];
    PyObject* tail = PySequence_GetSlice(all.ptr(), old_count, PY_SSIZE_T_MAX);
    if (!tail) throw py::error_already_set();
    py::list new_messages = py::list(py::reinterpret_steal<py::object>(tail));

    py::object captured = graph_state.attr("get")("entity_data");
    py::object tool_message = state("ToolMessage");
    for (py::handle message : new_messages) {
        int is_tool = PyObject_IsInstance(message.ptr(), tool_message.ptr());
        if (is_tool < 0) throw py::error_already_set();
        if (!is_tool) continue;
        py::object found = entity_data_of(message);
        if (!found.is_none()) captured = found;
    }
    py::dict update;
    update["messages"] = new_messages;
    update["entity_data"] = captured;
    update["responding_node"] = kNodeName;
    return update;
}

py::list agent_tools_subset(py::object agent_tools, py::object agent_tools_names) {
    py::list kept;
    for (py::handle tool : agent_tools) {
        int found = PySequence_Contains(agent_tools_names.ptr(), tool.attr("name").ptr());
        if (found < 0) throw py::error_already_set();
        if (found) kept.append(tool);
    }
    return kept;
}

}  // namespace

void bind_workflow(py::module_& m) {
    m.def("create_workflow_agent_app", &create_workflow_agent_app, py::arg("llm"), py::arg("agent_tools"),
          py::arg("system_prompt_template"), py::arg("checkpointer"), py::arg("llm_type") = py::none(),
          "The compiled workflow-agent graph: entry, the general-purpose agent node, end. The template's "
          "{tools_list}, {today_str} and {dataset_registry_summary} are filled once, here.");
    m.def(kNodeName, &general_purpose_agent, py::arg("state"), py::arg("llm"), py::arg("agent_tools"),
          py::arg("system_prompt") = py::none(), py::arg("checkpointer") = py::none(), py::arg("llm_type") = py::none(),
          "The node: a new tool-calling agent over the provider-capped tools runs on the state's messages; "
          "the update holds the messages it added, the last non-empty entity data of its tool results and "
          "the node's name.");
    m.def("agent_tools_subset", &agent_tools_subset, py::arg("agent_tools"), py::arg("agent_tools_names"),
          "The tools whose name is one of the names, in the tools' order.");
}

}  // namespace kestrum::gorsten
