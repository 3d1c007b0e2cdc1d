// The shipped catalogue of pre-configured API tools: browsed, searched, one candidate shown, its
// categories listed, and candidates promoted into the registry. dunmere reads the catalogue and does the
// promotion (under its own lock, through fennick's registry cycle); these handlers check the request,
// shape the answer and turn a registry file that cannot be parsed into a 409.
#include "api_tools_admin.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::pelmar::api_tools {

namespace {

py::object catalogue(const char* name) {
    try {
        return native::import_name(kDunmere, name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        http_error(500, "Candidate API tools module not available");
    }
}

py::dict list_candidate_api_tools(py::object search, py::object category, py::object source_type) {
    py::object found = catalogue("load_candidates")(py::arg("search") = search, py::arg("category") = category,
                                                     py::arg("source_type") = source_type);
    py::dict answer;
    answer["data"] = found;
    answer["total"] = py::len(found);
    return answer;
}

py::object get_candidate_api_tool(py::str tool_key) {
    py::object candidate = catalogue("get_candidate")(tool_key);
    if (candidate.is_none()) http_error(404, "Candidate '" + utf8(tool_key) + "' not found");
    return candidate;
}

py::object promote_candidate_api_tools(py::dict body) {
    py::object promote = catalogue("promote_candidates");
    py::object keys = get(body, "tool_keys", py::list());
    if (keys.is_none() || !truthy(keys)) http_error(400, "tool_keys list is required");
    if (!PyList_Check(keys.ptr())) http_error(400, "tool_keys must be a list");
    for (py::handle key : keys)
        if (!is_text(key)) http_error(400, "tool_keys must be a list of texts");
    try {
        return promote(keys);
    } catch (py::error_already_set& e) {
        // fennick refuses to save over a host registry file it cannot parse.
        if (e.matches(PyExc_ValueError) && utf8(py::str(e.value())).rfind("fennick: the registry file", 0) == 0)
            http_error(409, kBrokenRegistry);
        throw;
    }
}

py::dict get_candidate_categories() {
    py::dict answer;
    answer["categories"] = catalogue("get_candidate_categories")();
    return answer;
}

}  // namespace

void bind_candidates_admin(py::module_& m) {
    py::object reg = m.attr("_register_handler");
    reg("list_candidate_api_tools",
        py::cpp_function(&list_candidate_api_tools, py::arg("search") = py::none(), py::arg("category") = py::none(),
                         py::arg("source_type") = py::none()));
    reg("get_candidate_api_tool", py::cpp_function(&get_candidate_api_tool, py::arg("tool_key")));
    reg("promote_candidate_api_tools", py::cpp_function(&promote_candidate_api_tools, py::arg("body")));
    reg("get_candidate_categories", py::cpp_function(&get_candidate_categories));
}

}  // namespace kestrum::pelmar::api_tools
