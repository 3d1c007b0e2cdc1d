// The actionable tools named in suggestion prompts: the enabled API tools of the registry that a typed
// sentence can call (no upload parameter), then the user-defined tools of nl_tools.csv.
#include "kelvane.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::kelvane {

using namespace pybind11::literals;

namespace {

// Gathers one list of name and description records from two sources, registry entries first and
// CSV rows after them. The limit is applied once, at the very end, so a low limit drops CSV rows
// before registry tools. Each source has its own try block: a Python exception in one is logged,
// the records gathered so far stay, and the other source is unaffected. The small helpers turn
// None and falsy values into empty containers, so the loops need no null checks.
py::object or_empty_dict(const py::object& value) { return (value.is_none() || !truthy(value)) ? py::dict() : value; }
py::object or_empty_list(const py::object& value) { return (value.is_none() || !truthy(value)) ? py::list() : value; }

// Looks at the "path" and "query" groups alone; an upload declared in another group does not
// count. The type is compared in lower case, so "UploadFile" matches, and a parameter without a
// type gives "" and does not.
bool tool_requires_unsuppliable_input(const py::object& tool) {
    py::object parameters = or_empty_dict(tool.attr("get")("parameters"));
    for (const char* group : {"path", "query"}) {
        py::object items = or_empty_list(parameters.attr("get")(group));
        for (py::handle item : items) {
            py::object type = item.attr("get")("type", "");
            if (text_of(py::str(type).attr("lower")()) == "uploadfile") return true;
        }
    }
    return false;
}

py::object load_actionable_tools(const py::object& limit) {
    py::list result;
    try {
        py::object load = native::import_name("kestrum.modules.nlp.nlp_agentic_logic.fennick", "_load_registry");
        py::object registry = load();
        py::object tools = or_empty_dict(registry.attr("get")("tools"));
        py::object check = own("_tool_requires_unsuppliable_input");
        for (py::handle pair : tools.attr("items")()) {
            py::object key = pair[py::int_(0)];
            py::object entry = pair[py::int_(1)];
            // An entry without "enabled" counts as enabled; a falsy value such as false or 0 drops
            // it.
            if (!truthy(entry.attr("get")("enabled", true))) continue;
            if (truthy(check(entry))) continue;
            py::object description = entry.attr("get")("description");
            // An empty description is falsy too, so "" falls through to the summary and then to
            // the registry key.
            if (description.is_none() || !truthy(description)) description = entry.attr("get")("summary");
            if (description.is_none() || !truthy(description)) description = key;
            py::dict record;
            record["name"] = key;
            record["description"] = description;
            result.append(record);
        }
    } catch (py::error_already_set& e) {
        // Exceptions outside Exception, such as KeyboardInterrupt, are passed on instead of being
        // logged.
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = error_text(e);
        log1([message] { return "kelvane: could not load api_tools_registry.json: " + message; });
    }
    py::object path = own("os").attr("path");
    py::object here = path.attr("dirname")(path.attr("abspath")(own("__file__")));
    py::object nlp_folder = path.attr("dirname")(here);
    py::object host_file = path.attr("join")(own("os").attr("getcwd")(), "config", "nl_tools", "nl_tools.csv");
    py::object packaged_file = path.attr("join")(nlp_folder, "config", "nl_tools", "nl_tools.csv");
    py::object chosen = py::none();
    // The file under the working directory wins outright; the two files are not merged.
    for (const py::object& candidate : {host_file, packaged_file}) {
        if (truthy(path.attr("exists")(candidate))) {
            chosen = candidate;
            break;
        }
    }
    if (!chosen.is_none()) {
        try {
            // Without keep_default_na=False pandas would turn empty cells and words like "NA" into
            // NaN, and records would carry floats instead of text.
            py::object table = own("pd").attr("read_csv")(chosen, "keep_default_na"_a = false);
            for (py::handle pair : table.attr("iterrows")()) {
                py::object row = pair[py::int_(1)];
                py::dict record;
                record["name"] = row.attr("get")("name", "");
                record["description"] = row.attr("get")("description", "");
                result.append(record);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            std::string message = error_text(e);
            log1([message] { return "kelvane: could not load nl_tools.csv: " + message; });
        }
    }
    // A null start means None, so this is result[:limit]: 40 keeps the first 40 records, None
    // keeps them all and -1 drops the last one.
    py::slice cut = py::reinterpret_steal<py::slice>(PySlice_New(nullptr, limit.ptr(), nullptr));
    if (!cut) throw py::error_already_set();
    return result[cut];
}

}  // namespace

void bind_tools(py::module_& m) {
    m.def("_tool_requires_unsuppliable_input", &tool_requires_unsuppliable_input, py::arg("tool"));
    m.def("_load_actionable_tools", &load_actionable_tools, py::arg("limit") = 40);
}

}  // namespace kestrum::kelvane
