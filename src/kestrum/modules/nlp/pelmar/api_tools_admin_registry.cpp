// The API-tools registry administered: the paged, searchable list and the detail of a tool (after the
// discovery merge), its partial and full update, hand-made creation one at a time or in bulk, deletion
// with the plan usage check, bulk switching and the forced refresh. Every change is one load-change-save
// cycle through fennick's _update_registry (its registry lock and atomic writer, a fresh load under the
// lock); a host registry file that cannot be parsed is never written over (409). Changes that reach the
// agents' tools drop their cached tool list.
#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "api_tools_admin.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::pelmar::api_tools {

namespace {

struct FieldDefault {
    const char* name;
    enum Kind { text, other_text, boolean, list, object, null } kind;
    const char* fixed = "";
};

// The listing record's 19 entry fields (after `tool_key`), with the value of a missing field.
const std::vector<FieldDefault>& listing_fields() {
    static const std::vector<FieldDefault> fields{
        {"http_method", FieldDefault::text},        {"path", FieldDefault::text},
        {"base_url", FieldDefault::text},           {"summary", FieldDefault::text},
        {"description", FieldDefault::text},        {"module", FieldDefault::text},
        {"source_file", FieldDefault::text},        {"source", FieldDefault::other_text, "auto-discovered"},
        {"enabled", FieldDefault::boolean},         {"allowed_roles", FieldDefault::list},
        {"status", FieldDefault::other_text, "active"}, {"parameters", FieldDefault::object},
        {"request_body", FieldDefault::null},       {"response_type", FieldDefault::other_text, "object"},
        {"output_fields", FieldDefault::list},      {"first_discovered", FieldDefault::text},
        {"auth", FieldDefault::null},               {"requires_configuration", FieldDefault::boolean},
        {"base_url_placeholder", FieldDefault::null},
    };
    return fields;
}

py::object default_value(const FieldDefault& f) {
    switch (f.kind) {
        case FieldDefault::text:
        case FieldDefault::other_text: return py::str(f.fixed);
        case FieldDefault::boolean: return py::bool_(false);
        case FieldDefault::list: return py::list();
        case FieldDefault::object: return py::dict();
        case FieldDefault::null: break;
    }
    return py::none();
}

py::object field_default(const char* name) {
    for (const FieldDefault& f : listing_fields())
        if (std::string_view(f.name) == name) return default_value(f);
    return py::none();
}

// The 13 fields the full update writes, in the order of its answer.
constexpr std::array<const char*, 13> kEditable{"http_method", "path",          "summary",       "description", "module",
                                                "enabled",     "allowed_roles", "parameters",    "request_body",
                                                "response_type", "output_fields", "base_url",    "auth"};

py::dict listing_record(const py::object& key, const py::object& entry) {
    py::dict record;
    record["tool_key"] = key;
    for (const FieldDefault& f : listing_fields()) record[f.name] = get(entry, f.name, default_value(f));
    return record;
}

// ---- the registry through fennick --------------------------------------------------------------

// The registry functions cannot be loaded (an import error while loading fennick or in its calls).
struct Unavailable {};

py::module_ fennick() { return py::module_::import(kFennick); }

template <class Body>
auto loadable(Body&& body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ImportError)) throw Unavailable{};
        throw;
    }
}

bool broken_registry_error(const py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) return false;
    return utf8(py::str(e.value())).rfind("fennick: the registry file", 0) == 0;
}

// 409 when the host registry file exists but cannot be read or parsed (nothing may be saved over it).
void require_readable_registry() {
    try {
        fennick().attr("_load_registry_for_update")();
    } catch (py::error_already_set& e) {
        if (broken_registry_error(e)) http_error(409, kBrokenRegistry);
        throw;
    }
}

// The registry after the discovery merge (which saves it).
py::object merged_registry() {
    return loadable([] {
        require_readable_registry();
        py::module_ f = fennick();
        py::object discovered = f.attr("discover_api_tools_metadata")();
        return f.attr("load_and_merge_registry")(discovered);
    });
}

// One load-change-save cycle under the registry's lock; `change` returns false to save nothing.
// Returns whether it saved.
bool update_registry(const std::function<bool(py::dict)>& change) {
    py::object unchanged = pelmar_attr("_ApiToolsUnchanged");
    auto callback = py::cpp_function([&change, unchanged](py::object registry) {
        if (!PyDict_Check(registry.ptr())) http_error(409, kBrokenRegistry);
        py::object tools = get(registry, "tools");
        if (!tools.is_none() && !PyDict_Check(tools.ptr())) http_error(409, kBrokenRegistry);
        if (!change(py::reinterpret_borrow<py::dict>(registry))) {
            PyErr_SetString(unchanged.ptr(), "nothing to save");
            throw py::error_already_set();
        }
    });
    try {
        fennick().attr("_update_registry")(callback);
    } catch (py::error_already_set& e) {
        if (e.matches(unchanged)) return false;
        if (broken_registry_error(e)) http_error(409, kBrokenRegistry);
        throw;
    }
    return true;
}

void invalidate_tool_cache() { fennick().attr("invalidate_api_tools_cache")(); }

py::dict tools_of(const py::object& registry) {
    py::object tools = get(registry, "tools");
    if (PyDict_Check(tools.ptr())) return py::reinterpret_borrow<py::dict>(tools);
    return py::dict();
}

// The entry under `key`, as a mapping; 404 when there is none (or it is empty or no mapping).
py::dict entry_or_404(const py::dict& tools, const py::object& key, bool empty_is_missing = false) {
    PyObject* entry = PyDict_GetItemWithError(tools.ptr(), key.ptr());
    if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (entry == nullptr || !PyDict_Check(entry) || (empty_is_missing && PyDict_Size(entry) == 0))
        http_error(404, "Tool '" + utf8(key) + "' not found");
    return py::reinterpret_borrow<py::dict>(entry);
}

void require_boolean_enabled(const py::dict& body) {
    if (has(body, "enabled") && !is_json_bool(get(body, "enabled"))) http_error(400, "enabled must be true or false");
}

void require_list_roles(const py::dict& body) {
    if (has(body, "allowed_roles") && !PyList_Check(get(body, "allowed_roles").ptr()))
        http_error(400, "allowed_roles must be a list");
}

void require_method(const py::dict& body) {
    require_text(body, "http_method");
    if (!has(body, "http_method")) return;
    const std::string method = utf8(get(body, "http_method").attr("upper")());
    if (!supported(method)) http_error(400, "Unsupported HTTP method: " + method);
}

void require_entry_values(const py::dict& body) {
    require_method(body);
    require_text(body, "path");
    require_text(body, "base_url", true);
    require_boolean_enabled(body);
    require_list_roles(body);
    if (has(body, "parameters")) require_parameters_shape(get(body, "parameters"));
}

void gate(const py::dict& entry, const py::object& effective_base_url) {
    py::object refusal = pelmar_attr("_configuration_gate_error")(entry, effective_base_url);
    if (!refusal.is_none()) http_error(400, utf8(refusal));
}

// ---- listing and detail ------------------------------------------------------------------------

py::dict list_api_tools(py::object search, long long start, long long end) {
    py::object registry;
    try {
        registry = merged_registry();
    } catch (Unavailable&) {
        py::dict empty;
        empty["data"] = py::list();
        empty["total"] = 0;
        return empty;
    }
    py::dict tools = tools_of(registry);
    const bool filtering = !search.is_none() && truthy(search);
    std::string needle;
    if (filtering) needle = utf8(py::str(search).attr("lower")());
    std::vector<std::pair<py::object, py::object>> kept;
    for (auto [key, entry] : tools) {
        if (filtering) {
            py::object path = get(entry, "path", py::str(""));
            const std::string k = utf8(py::str(key).attr("lower")());
            const std::string p = utf8(py::str(path).attr("lower")());
            if (k.find(needle) == std::string::npos && p.find(needle) == std::string::npos) continue;
        }
        kept.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(entry));
    }
    const Window w = page_window(start, end, kept.size());
    py::list data;
    for (std::size_t i = w.begin; i < w.end; ++i) data.append(listing_record(kept[i].first, kept[i].second));
    py::dict out;
    out["data"] = data;
    out["total"] = kept.size();
    return out;
}

py::dict get_api_tool(py::str tool_key) {
    py::object registry;
    try {
        registry = merged_registry();
    } catch (Unavailable&) {
        http_error(404, "API tools not available");
    }
    py::dict entry = entry_or_404(tools_of(registry), tool_key, true);
    return listing_record(tool_key, entry);
}

// ---- updates ------------------------------------------------------------------------------------

py::dict update_api_tool(py::str tool_key, py::dict body) {
    require_boolean_enabled(body);
    require_list_roles(body);
    py::object merged;
    try {
        merged = merged_registry();
    } catch (Unavailable&) {
        http_error(404, "API tools not available");
    }
    entry_or_404(tools_of(merged), tool_key);
    py::dict answer;
    update_registry([&](py::dict registry) {
        py::dict entry = entry_or_404(tools_of(registry), tool_key);
        if (has(body, "enabled")) {
            const bool enabled = get(body, "enabled").ptr() == Py_True;
            if (enabled) gate(entry, get(entry, "base_url", py::str("")));
            entry["enabled"] = py::bool_(enabled);
        }
        if (has(body, "allowed_roles")) entry["allowed_roles"] = text_list(get(body, "allowed_roles"));
        answer["tool_key"] = tool_key;
        answer["enabled"] = get(entry, "enabled", py::bool_(false));
        answer["allowed_roles"] = get(entry, "allowed_roles", py::list());
        return true;
    });
    invalidate_tool_cache();
    return answer;
}

// Whether a body value changes what the entry holds (a missing field counts as its default; for
// `base_url` every empty value is the same).
bool changes(const py::dict& entry, const char* field, const py::object& value) {
    py::object current = get(entry, field, field_default(field));
    if (std::string_view(field) == "base_url" && !truthy(current) && !truthy(value)) return false;
    return !current.equal(value);
}

py::dict update_api_tool_full(py::str tool_key, py::dict body) {
    require_entry_values(body);
    py::dict answer;
    update_registry([&](py::dict registry) {
        py::dict tools = tools_of(registry);
        py::dict entry = entry_or_404(tools, tool_key);
        // The discovery merge rewrites a discovered tool's fields from its route: only its switch and
        // roles are the administrator's.
        const std::string source = utf8(get(entry, "source", py::str("auto-discovered")));
        if (source == "auto-discovered") {
            std::string refused;
            for (const char* field : kEditable) {
                const std::string_view f(field);
                if (f == "enabled" || f == "allowed_roles" || !has(body, field)) continue;
                if (changes(entry, field, get(body, field))) refused += (refused.empty() ? "" : ", ") + std::string(f);
            }
            if (!refused.empty())
                http_error(400, "Auto-discovered tools take only enabled and allowed_roles from an update; cannot "
                                "change: " + refused);
        }
        if (has(body, "enabled") && get(body, "enabled").ptr() == Py_True) {
            py::object effective = has(body, "base_url") ? get(body, "base_url") : get(entry, "base_url", py::str(""));
            gate(entry, effective);
        }
        for (const char* field : kEditable) {
            if (!has(body, field)) continue;
            py::object value = get(body, field);
            if (std::string_view(field) == "allowed_roles") value = text_list(value);
            entry[field] = value;
        }
        if (has(entry, "base_url") && !truthy(get(entry, "base_url"))) PyDict_DelItemString(entry.ptr(), "base_url");
        answer["tool_key"] = tool_key;
        for (const char* field : kEditable) answer[field] = get(entry, field);
        answer["source"] = get(entry, "source", py::str("auto-discovered"));
        answer["first_discovered"] = get(entry, "first_discovered", py::str(""));
        answer["status"] = get(entry, "status", py::str("active"));
        return true;
    });
    invalidate_tool_cache();
    return answer;
}

// ---- creation -----------------------------------------------------------------------------------

py::tuple create_tool_entry(py::object payload, py::dict tools) {
    if (!PyDict_Check(payload.ptr())) http_error(400, "an operation must be an object");
    py::dict body = py::reinterpret_borrow<py::dict>(payload);
    require_entry_values(body);
    py::object explicit_key = get(body, "tool_key");
    if (truthy(explicit_key) && !is_text(explicit_key)) http_error(400, "tool_key must be text");

    const py::str method = py::str(get(body, "http_method", py::str("GET"))).attr("upper")();
    py::object path = get(body, "path", py::str("/"));
    py::object key;
    if (truthy(explicit_key)) {
        if (tools.contains(explicit_key)) http_error(409, "Tool '" + utf8(explicit_key) + "' already exists");
        key = explicit_key;
    } else {
        const std::string base = utf8(native::import_attr(kFennick, "_make_tool_key")(method, path));
        std::unordered_set<std::string> taken;
        for (auto item : tools)
            if (is_text(item.first)) taken.insert(utf8(item.first));
        key = py::str(next_free_key(base, [&](const std::string& k) { return taken.count(k) > 0; }));
    }

    py::dict entry;
    entry["tool_key"] = key;
    entry["http_method"] = method;
    entry["path"] = path;
    py::object base_url = get(body, "base_url", py::str(""));
    entry["base_url"] = base_url;
    entry["summary"] = get(body, "summary", py::str(""));
    entry["description"] = get(body, "description", py::str(""));
    entry["module"] = get(body, "module", py::str(""));
    entry["enabled"] = py::bool_(get(body, "enabled").ptr() == Py_True);
    py::list star;
    star.append("*");
    entry["allowed_roles"] = has(body, "allowed_roles") ? text_list(get(body, "allowed_roles")) : star;
    py::dict no_parameters;
    no_parameters["path"] = py::list();
    no_parameters["query"] = py::list();
    entry["parameters"] = get(body, "parameters", no_parameters);
    entry["request_body"] = get(body, "request_body");
    entry["response_type"] = get(body, "response_type", py::str("object"));
    entry["output_fields"] = get(body, "output_fields", py::list());
    entry["auth"] = get(body, "auth");
    entry["requires_configuration"] = false;
    entry["source"] = "manually_added";
    entry["source_file"] = "api_tools_registry.json";
    entry["source_type"] = "external_api";
    py::module_ dt = native::loaded_module("datetime");
    entry["first_discovered"] = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc")).attr("isoformat")();
    entry["status"] = "active";
    if (!truthy(base_url)) PyDict_DelItemString(entry.ptr(), "base_url");
    tools[key] = entry;
    return py::make_tuple(key, entry);
}

py::dict creation_answer(const py::object& key, const py::dict& entry) {
    py::dict answer;
    answer["tool_key"] = key;
    for (py::handle field : py::tuple(pelmar_attr("_API_TOOL_CREATE_FIELDS"))) answer[field] = entry.attr("get")(field);
    for (const char* field : {"requires_configuration", "source", "first_discovered", "status"})
        answer[field] = get(entry, field);
    return answer;
}

// The registry's tool map, added when missing.
py::dict ensure_tools(py::dict registry) {
    if (!has(registry, "tools")) registry["tools"] = py::dict();
    return tools_of(registry);
}

py::dict create_api_tool(py::dict body) {
    py::dict answer;
    update_registry([&](py::dict registry) {
        py::tuple made = create_tool_entry(body, ensure_tools(registry));
        answer = creation_answer(made[0], made[1]);
        return true;
    });
    invalidate_tool_cache();
    return answer;
}

py::dict bulk_create_api_tools(py::dict body) {
    py::object operations = get(body, "operations", py::list());
    if (!truthy(operations)) http_error(400, "operations list is required");
    if (!PyList_Check(operations.ptr())) http_error(400, "operations must be a list");
    py::list created, skipped, errors;
    const bool saved = update_registry([&](py::dict registry) {
        created = py::list(), skipped = py::list(), errors = py::list();
        py::dict tools = ensure_tools(registry);
        for (py::handle operation : operations) {
            py::object explicit_key = get(operation, "tool_key");
            if (truthy(explicit_key) && is_text(explicit_key) && tools.contains(explicit_key)) {
                py::dict item;
                item["tool_key"] = explicit_key;
                item["reason"] = "already exists";
                skipped.append(item);
                continue;
            }
            try {
                py::tuple made = create_tool_entry(py::reinterpret_borrow<py::object>(operation), tools);
                created.append(made[0]);
            } catch (py::error_already_set& e) {
                if (!is_http_exception(e)) throw;
                py::dict item;
                item["tool_key"] = explicit_key;
                item["detail"] = http_detail(e);
                errors.append(item);
            }
        }
        return py::len(created) > 0;
    });
    if (saved) invalidate_tool_cache();
    py::dict answer;
    answer["created"] = created;
    answer["skipped"] = skipped;
    answer["errors"] = errors;
    return answer;
}

// ---- deletion and usage -------------------------------------------------------------------------

std::vector<py::object> plan_file_locations() {
    std::vector<py::object> out;
    py::object os_path = native::loaded_module("os").attr("path");
    py::object host = py::getattr(pelmar_attr("__dict__").attr("get")("_registry_path", py::none()), "__call__",
                                  py::none());
    out.push_back(host.is_none() ? os_path.attr("join")(native::loaded_module("os").attr("getcwd")(),
                                                        "deterministic_plan_registry.json")
                                 : host());
    py::object sample = py::getattr(pelmar_attr("__dict__").attr("get")("_sample_registry_path", py::none()),
                                    "__call__", py::none());
    out.push_back(sample.is_none() ? os_path.attr("join")(os_path.attr("dirname")(os_path.attr("abspath")(
                                                              pelmar_attr("__file__"))),
                                                          "config", "deterministic_plan_registry.json")
                                   : sample());
    return out;
}

py::list plan_usage(const py::object& tool_key) {
    py::list used_by;
    py::object exists = native::loaded_module("os").attr("path").attr("exists");
    for (const py::object& location : plan_file_locations()) {
        if (!truthy(exists(location))) continue;
        try {
            py::object file = native::import_attr("io", "open")(location, "r", py::arg("encoding") = "utf-8");
            py::object text;
            try {
                text = file.attr("read")();
            } catch (...) {
                file.attr("close")();
                throw;
            }
            file.attr("close")();
            py::object plans = native::import_attr("json", "loads")(text);
            if (!PyDict_Check(plans.ptr())) continue;
            for (auto [name, plan] : py::reinterpret_borrow<py::dict>(plans)) {
                if (!PyDict_Check(plan.ptr())) throw std::invalid_argument("plan");
                py::object nodes = get(plan, "nodes", py::dict());
                if (!PyDict_Check(nodes.ptr())) throw std::invalid_argument("nodes");
                for (auto [node_id, node] : py::reinterpret_borrow<py::dict>(nodes)) {
                    if (!PyDict_Check(node.ptr())) throw std::invalid_argument("node");
                    if (get(node, "tool").equal(tool_key)) {
                        used_by.append(name);
                        break;
                    }
                }
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;
        } catch (const std::invalid_argument&) {
            continue;
        }
        break;
    }
    return used_by;
}

py::dict check_api_tool_usage(py::str tool_key) {
    py::dict answer;
    answer["tool_key"] = tool_key;
    answer["used_by"] = plan_usage(tool_key);
    return answer;
}

py::dict delete_api_tool(py::str tool_key) {
    update_registry([&](py::dict registry) {
        py::dict tools = tools_of(registry);
        if (!tools.contains(tool_key)) http_error(404, "Tool '" + utf8(tool_key) + "' not found");
        py::object entry = tools[tool_key];
        if (utf8(get(entry, "source", py::str("auto-discovered"))) == "auto-discovered")
            http_error(400, "Auto-discovered tools cannot be deleted. Disable them instead.");
        py::list used_by = plan_usage(tool_key);
        if (py::len(used_by)) {
            py::dict detail;
            detail["message"] = "Cannot delete: tool used by deterministic plans.";
            detail["used_by"] = used_by;
            http_error_object(409, detail);
        }
        PyDict_DelItem(tools.ptr(), tool_key.ptr());
        return true;
    });
    invalidate_tool_cache();
    py::dict answer;
    answer["deleted"] = tool_key;
    return answer;
}

// ---- bulk switching and refresh -----------------------------------------------------------------

py::dict bulk_update_api_tools(py::dict body) {
    py::object action = get(body, "action");
    const bool enable = is_text(action) && utf8(action) == "enable";
    if (!enable && !(is_text(action) && utf8(action) == "disable"))
        http_error(400, "action must be 'enable' or 'disable'");
    py::object keys = get(body, "keys", py::list());
    if (!truthy(keys)) http_error(400, "keys list is required");
    if (!PyList_Check(keys.ptr())) http_error(400, "keys must be a list");
    for (py::handle key : keys)
        if (!is_text(key)) http_error(400, "keys must be a list of texts");
    try {
        merged_registry();
    } catch (Unavailable&) {
        http_error(404, "API tools not available");
    }
    py::list affected, blocked;
    update_registry([&](py::dict registry) {
        affected = py::list(), blocked = py::list();
        py::dict tools = tools_of(registry);
        for (py::handle key : keys) {
            PyObject* found = PyDict_GetItemWithError(tools.ptr(), key.ptr());
            if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (found == nullptr || !PyDict_Check(found)) continue;
            py::dict entry = py::reinterpret_borrow<py::dict>(found);
            if (enable) {
                py::object refusal = pelmar_attr("_configuration_gate_error")(entry, get(entry, "base_url", py::str("")));
                if (!refusal.is_none()) {
                    blocked.append(key);
                    continue;
                }
            }
            entry["enabled"] = py::bool_(enable);
            affected.append(key);
        }
        return true;
    });
    invalidate_tool_cache();
    py::dict answer;
    answer["action"] = action;
    answer["affected"] = affected;
    answer["blocked"] = blocked;
    answer["count"] = py::len(affected);
    return answer;
}

py::dict refresh_api_tools() {
    py::object registry;
    try {
        registry = loadable([] {
            require_readable_registry();
            return fennick().attr("refresh_registry")();
        });
    } catch (Unavailable&) {
        http_error(404, "API tools discovery not available");
    }
    py::dict answer;
    answer["status"] = "ok";
    answer["tool_count"] = py::len(tools_of(registry));
    answer["updated_at"] = get(registry, "updated_at", py::str(""));
    return answer;
}

}  // namespace

void bind_registry_admin(py::module_& m) {
    py::object builtins = native::loaded_module("builtins");
    py::dict ns;
    ns["__module__"] = native::module_name(m);
    ns["__doc__"] = "Ends an API-tools registry change that changed nothing, so that nothing is written.";
    m.attr("_ApiToolsUnchanged") = builtins.attr("type")("_ApiToolsUnchanged", py::make_tuple(builtins.attr("Exception")), ns);

    m.def("_create_tool_entry", &create_tool_entry, py::arg("payload"), py::arg("tools_meta"),
          "Builds a hand-made tool entry from a payload, inserts it into the tool map under its key (the explicit "
          "one, else the generated one with the first free _2, _3, ... suffix) and returns (key, entry); 409 "
          "when the explicit key is taken, 400 naming a malformed field.");
    py::object reg = m.attr("_register_handler");
    reg("list_api_tools", py::cpp_function(&list_api_tools, py::arg("search") = py::none(), py::arg("_start") = 0,
                                           py::arg("_end") = 500));
    reg("get_api_tool", py::cpp_function(&get_api_tool, py::arg("tool_key")));
    reg("update_api_tool", py::cpp_function(&update_api_tool, py::arg("tool_key"), py::arg("body")));
    reg("update_api_tool_full", py::cpp_function(&update_api_tool_full, py::arg("tool_key"), py::arg("body")));
    reg("create_api_tool", py::cpp_function(&create_api_tool, py::arg("body")));
    reg("bulk_create_api_tools", py::cpp_function(&bulk_create_api_tools, py::arg("body")));
    reg("delete_api_tool", py::cpp_function(&delete_api_tool, py::arg("tool_key")));
    reg("check_api_tool_usage", py::cpp_function(&check_api_tool_usage, py::arg("tool_key")));
    reg("bulk_update_api_tools", py::cpp_function(&bulk_update_api_tools, py::arg("body")));
    reg("refresh_api_tools", py::cpp_function(&refresh_api_tools));
}

}  // namespace kestrum::pelmar::api_tools
