// The API tool list handed to agents: discovery, merge and building on a cache miss, the process-wide
// cache, and the role check against the acting user; the timeout and documented output fields of a tool.
#include <cmath>

#include "kestrum/native/py_bridge.hpp"
#include "tool_list.hpp"

namespace kestrum::fennick::tools {

namespace {

constexpr const char* kRolesAttr = "dw_tool_allowed_roles";

// The cache lock held for one scope.
class CacheLock {
public:
    CacheLock() : lock_(state("_API_TOOLS_CACHE_LOCK")) { lock_.attr("acquire")(); }
    ~CacheLock() {
        try {
            lock_.attr("release")();
        } catch (...) {
        }
    }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

private:
    py::object lock_;
};

// The roles of the user the agent runs for, or None when there is no known user.
py::object acting_roles() {
    py::object user;
    try {
        user = native::import_name("corvane_framework.auth", "current_user")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::none();
    }
    if (user.is_none()) return py::none();
    py::object roles = user.attr("get")("roles");
    py::list out;
    if (!roles.is_none() && truthy(roles))
        for (py::handle role : py::iter(roles)) out.append(role);
    return out;
}

// A new list of an iterable's items (py::list(x) would hand back a list argument itself).
py::list list_copy(py::handle items) {
    PyObject* copy = PySequence_List(items.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

bool contains(py::handle container, py::handle value) {
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool may_use(py::handle tool, py::handle roles) {
    py::object allowed = attr_or_none(tool, kRolesAttr);
    if (allowed.is_none()) return false;
    py::list allowed_list = list_copy(allowed);
    if (contains(allowed_list, py::str("*"))) return true;
    if (roles.is_none()) return false;
    for (py::handle role : roles)
        if (contains(allowed_list, role)) return true;
    return false;
}

py::list handed_out(py::handle tools) {
    py::object roles = acting_roles();
    py::list out;
    for (py::handle tool : tools)
        if (may_use(tool, roles)) out.append(tool);
    return out;
}

// The entry's allowed roles kept on a built tool that does not carry them yet.
void keep_roles(py::handle tool, py::handle entry) {
    if (PyObject_HasAttrString(tool.ptr(), kRolesAttr)) return;
    py::object roles = entry.attr("get")("allowed_roles");
    py::list copy;
    if (!roles.is_none()) copy = list_copy(roles);
    if (PyObject_SetAttrString(tool.ptr(), kRolesAttr, copy.ptr()) == 0) return;
    PyErr_Clear();
    py::object setter = native::loaded_module("builtins").attr("object").attr("__setattr__");
    setter(tool, kRolesAttr, copy);
}

bool status_orphaned(py::handle entry) {
    py::object status = entry.attr("get")("status");
    int r = PyObject_RichCompareBool(status.ptr(), py::str("orphaned").ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::list create_api_tools(py::object extra_module_prefixes, bool force_refresh) {
    if (!force_refresh) {
        py::object cached;
        {
            CacheLock hold;
            cached = state("_API_TOOLS_CACHE");
            if (!cached.is_none()) cached = list_copy(cached);
        }
        if (!cached.is_none()) return handed_out(cached);
    }
    py::object prefixes = extra_module_prefixes.is_none() ? py::list() : extra_module_prefixes;
    py::module_ os = native::loaded_module("os");
    py::object path = os.attr("path");
    py::object cwd = os.attr("getcwd")();
    for (py::object base : {cwd, py::object(path.attr("join")(cwd, "backend"))}) {
        if (truthy(path.attr("isdir")(path.attr("join")(base, "app", "modules")))) {
            if (!contains(prefixes, py::str("app.modules"))) prefixes.attr("append")("app.modules");
            break;
        }
    }
    {
        std::string listed = py::repr(prefixes).cast<std::string>();
        std::string where = py::str(cwd).cast<std::string>();
        log_line(0, "fennick: create_api_tools() called, extra_prefixes=" + listed + ", cwd=" + where);
    }
    py::object discovered =
        state("discover_api_tools_metadata")(truthy(prefixes) ? prefixes : py::object(py::none()));
    py::object registry = state("load_and_merge_registry")(discovered);
    py::object tools_meta = registry.attr("get")("tools");
    if (tools_meta.is_none()) tools_meta = py::dict();

    py::list built;
    Py_ssize_t total = 0, orphaned = 0, disabled = 0;
    for (py::handle item : py::iter(tools_meta.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object key = pair[0], entry = pair[1];
        ++total;
        bool enabled = truthy(entry.attr("get")("enabled"));
        bool is_orphaned = status_orphaned(entry);
        if (is_orphaned) ++orphaned;
        if (!enabled) ++disabled;
        if (!enabled || is_orphaned) continue;
        py::object tool = state("_build_langchain_tool")(key, entry);
        if (tool.is_none()) continue;
        keep_roles(tool, entry);
        built.append(tool);
    }
    Py_ssize_t count = py::len(built);
    log_line(0, "fennick: total=" + std::to_string(total) + " enabled=" + std::to_string(count) +
                    " orphaned=" + std::to_string(orphaned) + " disabled=" + std::to_string(disabled));
    log_line(0, "fennick: " + std::to_string(count) + " API tools enabled out of " + std::to_string(total) +
                    " discovered");
    {
        CacheLock hold;
        self_module().attr("_API_TOOLS_CACHE") = built;
    }
    return handed_out(built);
}

void invalidate_api_tools_cache() {
    CacheLock hold;
    self_module().attr("_API_TOOLS_CACHE") = py::none();
}

// The enabled, not orphaned tools of the registry as it stands after a rescan: name, description, source.
py::list get_enabled_tools_metadata(py::object extra_module_prefixes) {
    py::object discovered = state("discover_api_tools_metadata")(extra_module_prefixes);
    py::object registry = state("load_and_merge_registry")(discovered);
    py::object tools_meta = registry.attr("get")("tools");
    if (tools_meta.is_none()) tools_meta = py::dict();
    py::list records;
    for (py::handle item : py::iter(tools_meta.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object key = pair[0], entry = pair[1];
        if (!truthy(entry.attr("get")("enabled")) || status_orphaned(entry)) continue;
        py::dict record;
        record["name"] = key;
        py::object description = entry.attr("get")("description");
        record["description"] = (description.is_none() || !truthy(description)) ? py::str("") : description;
        record["source"] = "api-tool";
        records.append(record);
    }
    return records;
}

// Rescan, merge and save, then drop the built tools; the merged registry.
py::object refresh_registry(py::object extra_module_prefixes) {
    py::object discovered = state("discover_api_tools_metadata")(extra_module_prefixes);
    py::object registry = state("load_and_merge_registry")(discovered);
    state("invalidate_api_tools_cache")();
    return registry;
}

py::list parse_output_fields_from_description(py::object description) {
    py::list names;
    if (description.is_none() || !truthy(description)) return names;
    py::module_ re = native::loaded_module("re");
    py::object found = re.attr("search")(R"(output\s*:)", description, re.attr("IGNORECASE"));
    if (found.is_none()) return names;
    py::object tail = description[py::slice(found.attr("end")().cast<Py_ssize_t>(), PY_SSIZE_T_MAX, 1)];
    py::set seen;
    for (py::handle match : py::iter(state("_OUTPUT_FIELD_LINE_RE").attr("finditer")(tail))) {
        py::object name = match.attr("group")(1);
        if (seen.contains(name)) continue;
        seen.add(name);
        names.append(name);
    }
    return names;
}

double tool_timeout_seconds(py::object meta) {
    py::object config = native::import_name("kestrum.modules.nlp.platform.tamberl", "dw_obtain_config")();
    py::dict kwargs;
    kwargs["fallback"] = 60.0;
    double fallback = config.attr("getfloat")("nlp", "api_tool_timeout_seconds", **kwargs).cast<double>();
    py::object value = meta.attr("get")("timeout");
    PyObject* v = value.ptr();
    bool number = PyLong_Check(v) || PyFloat_Check(v);
    if (!number && !PyUnicode_Check(v)) {
        int r = PyObject_IsInstance(v, native::loaded_module("numbers").attr("Real").ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 0) return fallback;
    }
    double seconds;
    try {
        seconds = native::loaded_module("builtins").attr("float")(value).cast<double>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return fallback;
    }
    return seconds > 0 ? seconds : fallback;  // NaN compares false
}

}  // namespace

void bind_tool_cache(py::module_& m) {
    m.def("create_api_tools", &create_api_tools, py::arg("extra_module_prefixes") = py::none(),
          py::arg("force_refresh") = false,
          "The enabled API tools the acting user may use, built once per process (a new list each call).");
    m.def("invalidate_api_tools_cache", &invalidate_api_tools_cache,
          "Empties the tool cache: the next create_api_tools builds anew.");
    m.def("get_enabled_tools_metadata", &get_enabled_tools_metadata, py::arg("extra_module_prefixes") = py::none(),
          "Name, description and source of every enabled, not orphaned registry tool, in registry order "
          "(rescans and saves the registry; the tool cache is left as it is).");
    m.def("refresh_registry", &refresh_registry, py::arg("extra_module_prefixes") = py::none(),
          "Rescans the routes, merges and saves the registry, drops the tool cache; the merged registry.");
    m.def("_parse_output_fields_from_description", &parse_output_fields_from_description, py::arg("description"),
          "The field names of a description's 'Output:' section of 'name (type):' lines.");
    m.def("_tool_timeout_seconds", &tool_timeout_seconds, py::arg("meta"),
          "The entry's positive timeout in seconds, else the nlp.api_tool_timeout_seconds setting.");
}

}  // namespace kestrum::fennick::tools
