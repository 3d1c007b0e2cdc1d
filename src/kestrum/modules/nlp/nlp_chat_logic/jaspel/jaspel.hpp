#pragma once
// The named dataset registry of a chat: versioned, traced names over the list of answer
// DataFrames, its summaries for prompts, the agents' dataset tool, publishing and scoping, set
// operations over datasets, and the dataset-name columns of NL Answers.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "kestrum/native/module_glue.hpp"

namespace kestrum::jaspel {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_chat_logic.jaspel";

py::module_ self_module();
py::object state(const char* name);

void log_line(int relevance, const std::string& text, const char* colour = nullptr);

// As log_line, for a line put together from values: `render` runs only when the line is printed.
void log_lazy(int relevance, std::function<std::string()> render, const char* colour = nullptr);
using native::glue::error_text;
using native::glue::text_of;
py::object tr(const char* text);

// isinstance(value, NamedDatasetRegistry) with the class of the module dict.
bool is_registry(py::handle value);
bool is_instance(py::handle value, py::handle type);
bool truthy(py::handle value);

void bind_registry(py::module_& m);
void bind_summary(py::module_& m);
void bind_access(py::module_& m);
void bind_publishing(py::module_& m);
void bind_setops(py::module_& m);
void bind_dataset_columns(py::module_& m);

}  // namespace kestrum::jaspel
