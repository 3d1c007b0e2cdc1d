#pragma once
// The plan files' side of nodrin: the module's state and log for its feature files, the two plan
// files' readers and writers, token blocks, parameter mappings, candidates from agentic runs and
// the agentic baselines.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "nodrin.hpp"

namespace kestrum::nodrin::files {

// The module as importing it gives it, and a name of its dict read now (tests replace them).
py::module_ self_module();
py::object state(const char* name);

// One dw_log line of relevance 1 with a colour; `render` runs only when the line is printed.
void log_lazy(std::function<std::string()> render, const char* colour);

// str(value) as UTF-8.
std::string text_of(py::handle value);

// Python truthiness (a failing __bool__ raises).
bool truthy(py::handle value);

// getattr(o, name, None) (an error other than AttributeError raises).
py::object attr_or_none(const py::handle& o, const char* name);

// isinstance(o, collections.abc.Mapping).
bool is_mapping(const py::handle& o);

// int(value) when value is true, else 0 (an int object; int()'s errors raise).
py::object count_of(py::handle value);

// A token block: {"input_tokens": count, "output_tokens": count}.
py::dict tokens_block(py::handle input_tokens, py::handle output_tokens);

void bind_paths_and_files(py::module_& m);
void bind_param_mappings(py::module_& m);
void bind_candidates(py::module_& m);
void bind_baselines(py::module_& m);

}  // namespace kestrum::nodrin::files
