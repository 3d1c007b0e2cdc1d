#pragma once
// Plan files, parameter mappings between plan steps, LLM token capture, agentic baselines and the
// token savings of each answer, with their reports.
#include <pybind11/pybind11.h>

namespace kestrum::nodrin {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_agentic_logic.nodrin";

// The plan registry and candidate-plans files, their readers, writers and merges, and the
// parameter mappings between plan steps.
void bind_plan_files(py::module_& m);

// Token capture, baselines and their estimates, the savings vocabulary, execution savings and their
// stamping, and the plan-savings reports and charts.
void bind_savings(py::module_& m);

}  // namespace kestrum::nodrin
