// The state record of the workflow-agent graph: a typed mapping whose "messages" field declares its
// merge rule (concatenation) for the graph library to read.
#include <pybind11/pybind11.h>

#include "kestrum/native/py_bridge.hpp"

namespace py = pybind11;

namespace {

// Builds a TypedDict class at import time out of the runtime objects of typing and publishes it as
// AgentState. The field types are assembled through subscript, the C++ form of square brackets on
// a Python type, and a failing import or subscript raises instead of leaving a partial type.
constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_agentic_logic.lowden";

// Type[argument] (a subscripted generic).
py::object subscript(const py::object& generic, const py::object& argument) {
    // PyObject_GetItem returns a new reference, so it is stolen below and not counted again.
    PyObject* result = PyObject_GetItem(generic.ptr(), argument.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object agent_state_type() {
    py::module_ typing = py::module_::import("typing");
    py::object builtins = py::module_::import("builtins");
    py::object base_message = py::module_::import("langchain_core.messages").attr("BaseMessage");
    py::object any = typing.attr("Any");
    // Several arguments in one subscript travel as a tuple, giving Annotated[list[BaseMessage],
    // operator.add]. On lists, operator.add turns [a] and [b] into [a, b].
    py::object messages = subscript(typing.attr("Annotated"),
                                    py::make_tuple(subscript(builtins.attr("list"), base_message),
                                                   py::module_::import("operator").attr("add")));
    // Optional allows the value None; it does not make the key itself optional.
    py::object entity_data =
        subscript(typing.attr("Optional"), subscript(builtins.attr("dict"), py::make_tuple(builtins.attr("str"), any)));
    py::object responding_node = subscript(typing.attr("Optional"), builtins.attr("str"));
    py::dict fields;
    fields["messages"] = messages;
    fields["entity_data"] = entity_data;
    fields["responding_node"] = responding_node;
    py::object state = typing.attr("TypedDict")("AgentState", fields);
    // No Python class statement sets the module here, so it is named by hand; pickling by
    // reference needs it to find the class again.
    state.attr("__module__") = kModuleName;
    state.attr("__qualname__") = "AgentState";
    state.attr("__doc__") = "The shared state of the workflow-agent graph.";
    return state;
}

}  // namespace

PYBIND11_MODULE(lowden, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The state record of the workflow-agent graph.";
        m.attr("AgentState") = agent_state_type();
    });
}
