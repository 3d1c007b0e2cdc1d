#pragma once
// wendle: the Delimit scope of a chat (modules, DB connectors, document URLs), the host's modules
// and the cut of the host schema to the scoped modules.
#include <pybind11/pybind11.h>

#include <utility>

namespace kestrum::wendle {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_chat_logic.wendle";
inline constexpr const char* kGrellinModule = "kestrum.modules.nlp.nlp_chat_logic.grellin";

py::module_ self_module();
py::object state(const char* name);

// Calls the current dw_log with the given parts (relevance first); a failing log is dropped.
void log_values(const py::tuple& values);
template <class... Values>
void log(Values&&... values) {
    log_values(py::make_tuple(std::forward<Values>(values)...));
}

// The module id of a dotted module path: its first three segments.
py::object canonical_module_id(const py::object& dotted_path);

void bind_scope(py::module_& m);
void bind_modules(py::module_& m);
void bind_module_map(py::module_& m);

}  // namespace kestrum::wendle
