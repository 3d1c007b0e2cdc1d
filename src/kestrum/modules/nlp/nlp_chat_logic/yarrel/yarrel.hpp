#pragma once
// yarrel: the table of supported LLM providers and the factories that build their clients.
#include <pybind11/pybind11.h>

namespace kestrum::yarrel {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_chat_logic.yarrel";

// The id and label of IBM's watsonx platform, used by the registry, the console and the settings file.
inline constexpr const char* kWatsonxId = "watsonx";
inline constexpr const char* kWatsonxLabel = "IBM watsonx";

// The yarrel module itself: factories look their client class up in its dict at each call.
py::module_ self_module();

// One per-provider setting of section LLM: a non-blank setting, else the environment variable, else
// the default.
std::string config_get(const py::object& config, const std::string& key, const py::object& env_var,
                       const std::string& fallback);

void bind_factories(py::module_& m);
void bind_registry(py::module_& m);

}  // namespace kestrum::yarrel
