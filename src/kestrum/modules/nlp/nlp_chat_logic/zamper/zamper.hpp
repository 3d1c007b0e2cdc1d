#pragma once
// zamper: the live model lists of the LLM providers, with a six-hour cache and static fallbacks.
#include <pybind11/pybind11.h>

namespace kestrum::zamper {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_chat_logic.zamper";

py::object state(const char* name);

void bind_fetchers(py::module_& m);
void bind_listing(py::module_& m);

}  // namespace kestrum::zamper
