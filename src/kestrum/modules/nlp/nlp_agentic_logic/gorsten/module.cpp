#include "gorsten.hpp"

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::gorsten {

py::object state(const char* name) { return native::loaded_module(kModuleName).attr(name); }

}  // namespace kestrum::gorsten

PYBIND11_MODULE(gorsten, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The workflow-agent graph: one general-purpose agent node over the chat's tools.";
        namespace py = pybind11;
        m.attr("create_agent") = py::module_::import("langchain.agents").attr("create_agent");
        m.attr("ToolMessage") = py::module_::import("langchain_core.messages").attr("ToolMessage");
        m.attr("lowden") = py::module_::import("kestrum.modules.nlp.nlp_agentic_logic.lowden");
        m.attr("arvell") = py::module_::import("kestrum.modules.nlp.nlp_agentic_logic.arvell");
        kestrum::gorsten::bind_workflow(m);
    });
}
