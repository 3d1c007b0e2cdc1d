#pragma once
// The workflow agent: a one-node state graph whose node runs a tool-calling agent over the chat's tools
// and keeps the entity data its tools returned.
#include <pybind11/pybind11.h>

namespace kestrum::gorsten {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_agentic_logic.gorsten";

// A name of the module's dict, read now (tests replace create_agent).
py::object state(const char* name);

void bind_workflow(py::module_& m);

}  // namespace kestrum::gorsten
