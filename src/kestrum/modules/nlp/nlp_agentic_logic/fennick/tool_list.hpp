#pragma once
// Shared declarations of the route-tool side of the registry: parameter records, CRUD route
// descriptions, the cached tool list, the request base URL and the service token.
#include "fennick.hpp"

#include <string>

namespace kestrum::fennick::tools {

// The module itself, and a name of its dict read now (tests replace names such as
// `_build_langchain_tool` or `_model_for_tablename`).
py::module_ self_module();
py::object state(const char* name);

// One dw_log line of plain text at `relevance`.
void log_line(int relevance, const std::string& text);

// Python truthiness; a failing __bool__ raises.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Python's `getattr(obj, name, None)`: only an AttributeError falls back.
py::object attr_or_none(py::handle obj, const char* name);

// A Python text as code points, and back.
std::u32string code_points(py::handle text);
py::str from_code_points(const std::u32string& text);

// Parameter records (the route's typed inputs).
py::object type_name(py::handle annotation);
py::object serialize_default(py::handle value);
py::list body_model_params(py::handle model);

// The generic record routes: the model behind a path, its search record and description.
py::object crud_route_model(py::handle path);

// The executors of a built tool (HTTP call, built-in utility), the application's own address, the
// outbound address check and the download cap.
py::object make_http_executor(py::str method, py::str url_template, py::str base, py::list path_params,
                              py::list query_params, py::dict name_map, double timeout_seconds, bool self_call);
py::object make_builtin_executor(py::object executor_fn, py::object tool_key);
py::str self_base_url();
py::object refused_outbound_origin(py::object url);
long long max_download_bytes();

void bind_params(py::module_& m);
void bind_tool_build(py::module_& m);
void bind_tool_calls(py::module_& m);
void bind_crud_tools(py::module_& m);
void bind_tool_cache(py::module_& m);
void bind_base_url(py::module_& m);

}  // namespace kestrum::fennick::tools
