// The plan builder's tool endpoints: the tool catalogue (the user-defined tools of nl_tools.csv, then
// the enabled API tools), tool names resolved into tool objects, the proposed parameter mappings
// between two tools and one tool's input and output parameter names.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "chat_endpoints.hpp"
#include "kestrum/native/plan_files_py.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"
#include "plan_manager.hpp"

namespace kestrum::pelmar::plans {

namespace {

namespace pf = kestrum::native::plan_files;
using namespace pybind11::literals;

// Imported by name at the time of use, so that an ImportError there leaves the endpoints working
// with the tools of nl_tools.csv alone.
constexpr const char* kFennick = "kestrum.modules.nlp.nlp_agentic_logic.fennick";

// Asks for the working directory at each call and does not look at whether a path exists:
// read_nl_tools does that, and takes the order of this list as the priority.
py::list nl_tools_paths() {
    const std::string cwd = [] {
        try {
            return pf::working_directory();
        } catch (const pf::FileError& e) {
            pf::raise_file_error(e);
        }
    }();
    auto under = [](std::string folder) {
        for (const char* part : {"config", "nl_tools", "nl_tools.csv"}) folder = pf::join_path(folder, part);
        return folder;
    };
    py::list paths;
    paths.append(path_text(under(pf::join_path(cwd, ".."))));
    paths.append(path_text(under(cwd)));
    paths.append(path_text(under(nlp_folder())));
    return paths;
}

// A row's cell as text: "" when the row lacks it or it is empty.
py::str cell(const py::handle& row, const char* column) {
    PyObject* value = PyDict_Check(row.ptr()) ? PyDict_GetItemString(row.ptr(), column) : nullptr;
    // csv.DictReader fills the missing cells of a short row with None, so a value that is not a
    // str counts as empty too.
    if (value == nullptr || !PyUnicode_Check(value)) return py::str("");
    return py::reinterpret_borrow<py::str>(value);
}

// Reads the rows of the first nl_tools.csv that exists, handing each to `on_row` until it answers
// false. An operating-system error passes on to the next candidate (rows taken so far stay taken).
void read_nl_tools(const std::function<bool(const py::handle&)>& on_row) {
    py::object os_path = py::module_::import("os").attr("path");
    py::object open = py::module_::import("builtins").attr("open");
    py::object dict_reader = py::module_::import("csv").attr("DictReader");
    // Looked up on the module rather than called directly, so a replacement set there from Python
    // decides which files are read.
    py::list paths = chat::mod().attr("_nl_tools_paths")();
    for (py::handle path : paths) {
        if (!truthy(os_path.attr("exists")(path))) continue;
        try {
            // The csv module needs newline="" to keep line breaks inside quoted cells as they were
            // written.
            py::object file = open(path, "encoding"_a = "utf-8", "newline"_a = "");
            try {
                py::object reader = dict_reader(file);
                for (py::handle row : reader) {
                    // Leaves only the row loop: the file is still closed below and the later
                    // candidates stay unread.
                    if (!on_row(row)) break;
                }
            } catch (...) {
                // The file is closed before the error goes on. A failure of close itself is
                // cleared, because a pending Python error would otherwise mix with the one being
                // rethrown.
                PyObject* r = PyObject_CallMethod(file.ptr(), "close", nullptr);
                Py_XDECREF(r);
                if (r == nullptr) PyErr_Clear();
                throw;
            }
            file.attr("close")();
            // One file read to its end settles the search, even if it held no rows; candidates are
            // never merged.
            return;
        } catch (py::error_already_set& e) {
            // Only OSError moves on. Undecodable text (a ValueError) or a csv.Error goes up to the
            // caller.
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

// ------------------------------------------------------------------------------------ the catalogue

py::dict list_tools() {
    // Shared by both sources, and the file is read first, so a user-defined tool hides an API tool
    // of the same name.
    py::set seen;
    py::list data;
    read_nl_tools([&](const py::handle& row) {
        // Names are compared after stripping: rows " lookup " and "lookup" are one tool, and the
        // first row's description is kept. Returning true on a skipped row keeps the reading
        // going.
        py::str name = cell(row, "name").attr("strip")();
        if (PyUnicode_GET_LENGTH(name.ptr()) == 0 || seen.contains(name)) return true;
        seen.add(name);
        py::dict entry;
        entry["name"] = name;
        entry["description"] = cell(row, "description").attr("strip")();
        entry["source"] = "user-defined";
        data.append(entry);
        return true;
    });
    try {
        py::object metadata = kestrum::native::import_name(kFennick, "get_enabled_tools_metadata")();
        for (py::handle entry : metadata) {
            py::object name = py::reinterpret_borrow<py::object>(entry).attr("get")("name");
            if (seen.contains(name)) continue;
            seen.add(name);
            // API entries go out as the metadata gives them, with their own fields, unlike the
            // three-field entries built above.
            data.append(entry);
        }
    } catch (py::error_already_set& e) {
        // Without the API tools the catalogue is still answered, with the user-defined ones. Any
        // other error fails the request.
        if (!e.matches(PyExc_ImportError)) throw;
    }
    py::dict out;
    out["data"] = data;
    out["total"] = PyList_GET_SIZE(data.ptr());
    return out;
}

// ----------------------------------------------------------------------------------- resolution

py::object tool_class() {
    // The second module is tried only when the first raises ImportError; None tells the caller
    // that no placeholder can be built.
    for (const char* module : {"langchain_core.tools", "langchain.tools"}) {
        try {
            return kestrum::native::import_name(module, "Tool");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    return py::none();
}

// An entry must carry a true "enabled"; a missing one means no. A missing "status" is no obstacle:
// {"enabled": True} passes, {"enabled": True, "status": "orphaned"} does not.
bool offered(const py::handle& entry) {
    if (!PyDict_Check(entry.ptr())) return false;
    PyObject* enabled = PyDict_GetItemString(entry.ptr(), "enabled");
    if (enabled == nullptr || !truthy(enabled)) return false;
    PyObject* status = PyDict_GetItemString(entry.ptr(), "status");
    return !(status != nullptr && PyUnicode_Check(status) && PyUnicode_CompareWithASCIIString(status, "orphaned") == 0);
}

// Works in two passes, so the result need not follow the order of the names: for ["a", "b"] with
// "a" only in nl_tools.csv and "b" an API tool, it is [b, a]. Callers must find a tool by its
// name, not its position. Names found in neither source are left out without an error.
py::list resolve_builder_tools(const py::list& names) {
    py::list tools;
    py::object load, build;
    try {
        load = kestrum::native::import_name(kFennick, "_load_registry");
        build = kestrum::native::import_name(kFennick, "_build_langchain_tool");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    if (load) {
        py::object registry = load();
        // A registry that is not a dict, or has no "tools", counts as an empty table.
        py::object table = PyDict_Check(registry.ptr()) ? registry.attr("get")("tools") : py::object(py::none());
        if (table.is_none()) table = py::dict();
        for (py::handle name : names) {
            if (!PyDict_Check(table.ptr())) break;
            // This lookup keeps errors apart from absence: null with an error set, as for an
            // unhashable name, is thrown, while plain null means the name is not an API tool. The
            // entry is borrowed from the table.
            PyObject* entry = PyDict_GetItemWithError(table.ptr(), name.ptr());
            if (entry == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            // A name passed over here can still get a placeholder below, if nl_tools.csv defines
            // it.
            if (!offered(entry)) continue;
            py::object tool = build(name, py::reinterpret_borrow<py::object>(entry));
            if (!tool.is_none()) tools.append(tool);
        }
    }
    py::object tool_type = tool_class();
    if (tool_type.is_none()) return tools;
    py::object noop = chat::mod().attr("_noop");
    for (py::handle name : names) {
        // Against the list as it grows: a name asked for twice gets one placeholder.
        bool borne = false;
        const std::size_t held = std::size_t(PyList_GET_SIZE(tools.ptr()));
        for (std::size_t i = 0; i < held && !borne; ++i) borne = py::object(tools[i].attr("name")).equal(name);
        if (borne) continue;
        // Stays a null handle until a row matches, which differs from an empty text: a tool with a
        // blank description still gets its placeholder.
        py::object description;
        // The file is read again for each name not yet resolved, and the first matching row ends
        // the reading.
        read_nl_tools([&](const py::handle& row) {
            py::str row_name = cell(row, "name").attr("strip")();
            // Only the row's name is stripped, so the asked name must arrive trimmed, as the
            // endpoints below pass it.
            if (!row_name.equal(name)) return true;
            description = cell(row, "description");
            return false;
        });
        if (!description) continue;
        tools.append(tool_type("name"_a = name, "description"_a = description, "func"_a = noop));
    }
    return tools;
}

// ---------------------------------------------------------------------------------- the endpoints

py::list resolved(std::initializer_list<py::str> names) {
    py::list list;
    for (const py::str& n : names) list.append(n);
    return chat::mod().attr("_resolve_builder_tools")(list);
}

// Only the two tool names are required; the step id may be empty. A name that resolves to nothing
// is no error here: the mappings are computed from the names and whichever tools were found.
py::dict auto_detect(py::dict body) {
    py::str from = trimmed_member(body, "from_tool_name");
    py::str to = trimmed_member(body, "to_tool_name");
    py::str step = trimmed_member(body, "from_step_id");
    if (PyUnicode_GET_LENGTH(from.ptr()) == 0 || PyUnicode_GET_LENGTH(to.ptr()) == 0)
        chat::http_error(400, "from_tool_name and to_tool_name are required");
    py::list tools = resolved({from, to});
    py::object mappings = chat::attr("nodrin").attr("compute_param_mappings")(
        "from_tool_name"_a = from, "to_tool_name"_a = to, "from_step_id"_a = step, "agent_tools"_a = tools);
    py::list data;
    for (py::handle mapping : mappings) data.append(py::dict(py::reinterpret_borrow<py::object>(mapping)));
    py::dict out;
    out["data"] = data;
    out["total"] = PyList_GET_SIZE(data.ptr());
    return out;
}

// An unknown tool is answered with two empty lists, not with an error.
py::dict tool_params(py::dict body) {
    py::str name = trimmed_member(body, "tool_name");
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0) chat::http_error(400, "tool_name is required");
    py::list tools = resolved({name});
    std::vector<std::string> inputs;
    if (PyList_GET_SIZE(tools.ptr()) != 0) {
        py::object declared = chat::attr("nodrin").attr("tool_param_names")(tools[0]);
        for (py::handle n : declared) inputs.push_back(utf8(py::str(n)));
        // Sorting gives a stable order and brings equal names together, which std::unique needs:
        // "query", "limit", "query" becomes "limit", "query".
        std::sort(inputs.begin(), inputs.end());
        inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
    }
    py::dict out;
    py::list in, outputs;
    if (PyList_GET_SIZE(tools.ptr()) != 0) {
        const std::string tool_name = utf8(name);
        std::vector<std::string> derived;
        {
            // Only C++ strings are used while the lock is released, which is why the names were
            // copied out of Python objects above. The block ends before any Python string is built
            // from the result.
            py::gil_scoped_release unlocked;
            derived = derived_outputs(inputs, tool_name);
        }
        for (const std::string& s : inputs) in.append(py::str(s));
        for (const std::string& s : derived) outputs.append(py::str(s));
    }
    out["inputs"] = in;
    out["outputs"] = outputs;
    return out;
}

}  // namespace

// The code above finds _nl_tools_paths, _noop and _resolve_builder_tools on the module by these
// names at call time, so a rename must be made in both places. _register_handler must already be
// on the module when this runs.
void bind_plan_builder(py::module_& m) {
    m.def("_nl_tools_paths", &nl_tools_paths,
          "The candidate paths of nl_tools.csv, in priority order: ../config/nl_tools/nl_tools.csv and "
          "config/nl_tools/nl_tools.csv from the working directory, then the packaged copy beside this module.");
    m.def("_noop", [](py::object) { return py::str(""); }, py::arg("input_str") = "",
          "The function of a user-defined placeholder tool: never run, it stands for the tool's declaration.");
    m.def("_resolve_builder_tools", &resolve_builder_tools, py::arg("names"),
          "Tool objects for builder tool names: the enabled, not orphaned API tools (fennick's registry and "
          "tool builder) in the order of the names, then a placeholder Tool for each other name that the first "
          "existing nl_tools.csv defines.");
    py::object reg = m.attr("_register_handler");
    reg("list_arvell", py::cpp_function(&list_tools, py::name("list_arvell")));
    reg("auto_detect_param_mappings",
        py::cpp_function(&auto_detect, py::name("auto_detect_param_mappings"), py::arg("body")));
    reg("get_tool_params", py::cpp_function(&tool_params, py::name("get_tool_params"), py::arg("body")));
}

}  // namespace kestrum::pelmar::plans
