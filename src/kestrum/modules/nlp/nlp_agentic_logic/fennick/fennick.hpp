#pragma once
// The API tools registry: the registry file, route discovery and its merge, route tool metadata, the
// cached tool list, the request base URL and the service token.
#include <pybind11/pybind11.h>

namespace kestrum::fennick {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_agentic_logic.fennick";

// The registry file, discovery entries and the merge of a scan into the registry.
void bind_registry(py::module_& m);

// Route tool metadata and parameter schemas, the cached tool list, the base URL and the service token.
void bind_tool_list(py::module_& m);

}  // namespace kestrum::fennick
