#pragma once
// The shipped catalogue of pre-configured API tool candidates: listing, lookup, categories, and promotion
// of chosen candidates into the active API tools registry.
#include <pybind11/pybind11.h>

namespace kestrum::dunmere {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_agentic_logic.dunmere";

// A module-level name looked up at call time, so that a replaced attribute takes effect.
py::object state(const char* name);

void bind_catalogue(py::module_& m);
void bind_promotion(py::module_& m);

}  // namespace kestrum::dunmere
