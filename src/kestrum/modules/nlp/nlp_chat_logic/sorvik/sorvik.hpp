#pragma once
// sorvik: sentence action executors and their answer views; here, the LLM client access.
#include <pybind11/pybind11.h>

namespace kestrum::sorvik {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_chat_logic.sorvik";

// The module's dict: cached clients and bound neighbours are read from it at each call.
py::dict namespace_dict();

void bind_llm_access(py::module_& m);
void bind_answer_extraction(py::module_& m);

}  // namespace kestrum::sorvik
