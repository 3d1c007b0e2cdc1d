// A module's routes as tool entries: the routes collected through included routers, each route's
// summary, description, parameters and output fields, one entry per method under its tool key, and
// the linking of list routes with the routes below them.
#include <algorithm>
#include <string>
#include <vector>

#include "kestrum/native/py_bridge.hpp"
#include "registry_common.hpp"
#include "route_core.hpp"

namespace kestrum::fennick::registry {

namespace {

// The endpoint argument names that never become query parameters.
constexpr const char* kNonQueryNames[] = {"self",     "session",  "request",    "nl_chat_eid",   "nl_sentence_eid",
                                          "plan_key", "tool_key", "journey_id", "page_config_id"};

// The match is exact and case-sensitive: "request" is left out of the query parameters,
// "request_id" is not.
bool non_query_name(const std::string& name) {
    for (const char* n : kNonQueryNames)
        if (name == n) return true;
    return false;
}

// An attribute as text: "" when missing or None, str() of anything else.
std::string text_attr(py::handle o, const char* name) {
    py::object v = attr_or_none(o, name);
    return v.is_none() ? std::string() : text_of(v);
}

// An object that can be imported, or None when importing it fails.
py::object optional_import(const char* module, const char* name) {
    try {
        return native::import_attr(module, name);
    } catch (py::error_already_set& e) {
        // Anything outside Exception, such as KeyboardInterrupt or SystemExit, goes on to the
        // caller. The other handlers in these route helpers draw the same line.
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

bool is_instance(py::handle value, py::handle cls) {
    // A class that optional_import could not load arrives as None, and then nothing counts as an
    // instance of it.
    if (cls.is_none()) return false;
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// isinstance(value, type) and issubclass(value, cls).
bool model_class(py::handle value, py::handle cls) {
    // Annotations need not be classes: list[int] or a string would make the subclass test raise
    // TypeError, so they are turned away first.
    if (!PyType_Check(value.ptr())) return false;
    int r = PyObject_IsSubclass(value.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::list collect_routes(const py::object& router, const std::string& prefix) {
    py::list items;
    py::object routes = attr_or_none(router, "routes");
    if (routes.is_none()) return items;
    py::str prefix_text(prefix);
    for (py::handle entry : routes) {
        // The wrapper is recognised by its type's name, so its class need not be imported. Its
        // routes are read from the router it wraps, not from the wrapper itself.
        if (text_of(py::type::handle_of(entry).attr("__name__")) == "_IncludedRouter") {
            py::object included = attr_or_none(entry, "original_router");
            py::object context = attr_or_none(entry, "include_context");
            std::string child;
            if (truthy(context)) child = text_attr(context, "prefix");
            // The wrapped router is looked for on the entry first, then on its include context; an
            // entry that has neither is skipped.
            if (included.is_none() && !context.is_none()) included = attr_or_none(context, "included_router");
            if (included.is_none()) continue;
            // Prefixes add up on the way down: a router included under "/items" inside one
            // included under "/v1" yields its routes with the prefix "/v1/items". The route's own
            // path is not part of it; add_entries appends that.
            for (py::handle item : collect_routes(included, prefix + child)) items.append(item);
            continue;
        }
        py::object methods = attr_or_none(entry, "methods");
        py::object path = attr_or_none(entry, "path");
        // Entries without HTTP methods, such as mounted applications, are dropped here because a
        // tool entry is made per method.
        if (truthy(methods) && truthy(path)) items.append(py::make_tuple(entry, prefix_text));
    }
    return items;
}

py::dict path_record(const py::str& name, const py::object& type) {
    py::dict record;
    record["name"] = name;
    record["type"] = type;
    // A path placeholder must be filled for the URL to exist, so it is required whatever default
    // the endpoint's signature shows, and the record carries no "default" key.
    record["required"] = true;
    return record;
}

bool has_name(const py::list& records, const py::object& name) {
    for (py::handle record : records)
        if (PyDict_Check(record.ptr())) {
            // The lookup gives a borrowed reference, or null when the key is absent; the reference
            // is taken before comparing because equality may run Python code.
            PyObject* n = PyDict_GetItemString(record.ptr(), "name");
            if (n != nullptr && py::reinterpret_borrow<py::object>(n).equal(name)) return true;
        }
    return false;
}

// What a route gives every one of its entries.
struct RouteFacts {
    // The full path, router prefix included. It is the base of the tool key, the placeholders and
    // the generic texts.
    std::string path;
    py::str path_text;
    py::str summary, description;
    // These lists are shared by all methods of the route, so add_entries must copy them before it
    // changes one or places it in an entry.
    py::list path_records, query_records, body_records;
    bool request_body = false;
    py::object endpoint = py::none();
    py::object signature = py::none();
};

// The route's summary and description: its own, else the endpoint's documentation.
void describe(RouteFacts& facts, const py::handle& route, const std::string& first_method) {
    py::str summary(text_attr(route, "summary"));
    py::str description(text_attr(route, "description"));
    py::str doc("");
    if (!facts.endpoint.is_none()) {
        py::object raw = attr_or_none(facts.endpoint, "__doc__");
        if (!raw.is_none() && truthy(raw)) doc = py::str(raw).attr("strip")();
    }
    // With neither text on the route, the endpoint's documentation becomes the description.
    if (!truthy(summary) && !truthy(description) && !facts.endpoint.is_none() && truthy(doc)) description = doc;
    // The generic text is the method and path, such as "GET /items". A summary or description
    // equal to it says nothing new and may be replaced like an empty one.
    py::str generic(first_method.empty() ? std::string() : first_method + " " + facts.path);
    auto empty_or_generic = [&](const py::str& text) { return !truthy(text) || text.equal(generic); };
    // Example: summary "GET /items", no description and the documentation "List items.\nNewest
    // first." give the summary "List items." and the whole documentation as description. A summary
    // written for the route is kept.
    if (empty_or_generic(description) && truthy(doc) && !doc.equal(description)) {
        description = doc;
        py::str first_line = py::str(doc.attr("split")("\n")[py::int_(0)]).attr("strip")();
        if (empty_or_generic(summary) && truthy(first_line)) summary = first_line;
    }
    facts.summary = summary;
    facts.description = description;
}

void read_parameters(RouteFacts& facts) {
    py::module_ inspect = py::module_::import("inspect");
    py::object empty = inspect.attr("Parameter").attr("empty");
    py::object parameters = facts.signature.is_none() ? py::object(py::none()) : facts.signature.attr("parameters");
    py::object type_name = state("_type_name");
    std::vector<std::string> path_names;
    // "/shops/{shop_id}/items/{item_id}" gives shop_id and item_id in path order, which is the
    // order of the path records.
    py::object found = py::module_::import("re").attr("findall")(R"(\{(\w+)\})", facts.path_text);
    for (py::handle name : found) {
        // A placeholder that the signature lacks or leaves unannotated is recorded as "str".
        py::object type = py::str("str");
        if (!parameters.is_none() && truthy(parameters.attr("__contains__")(name))) {
            py::object annotation = parameters[name].attr("annotation");
            if (!annotation.is(empty)) type = type_name(annotation);
        }
        facts.path_records.append(path_record(py::reinterpret_borrow<py::str>(name), type));
        path_names.push_back(text_of(name));
    }
    // The path records are already complete here, so a route without an endpoint or a readable
    // signature still lists its placeholders.
    if (!truthy(facts.endpoint) || parameters.is_none()) return;

    std::vector<py::object> models;
    // An error in this block ends the scan but keeps the query records and body models gathered
    // before it. It does not stop the route from getting its entries.
    try {
        py::object depends = optional_import("fastapi.params", "Depends");
        py::object field_info = optional_import("pydantic.fields", "FieldInfo");
        py::object undefined = optional_import("pydantic_core", "PydanticUndefined");
        py::object base_model = native::import_attr("pydantic", "BaseModel");
        py::object serialize = state("_serialize_default");
        py::object ellipsis = py::reinterpret_borrow<py::object>(Py_Ellipsis);
        for (py::handle parameter : parameters.attr("values")()) {
            py::object name = parameter.attr("name");
            const std::string name_text = text_of(name);
            if (non_query_name(name_text)) continue;
            py::object default_value = parameter.attr("default");
            // A Depends default is filled in by the framework, not sent by the caller as a
            // parameter of that name.
            if (is_instance(default_value, depends)) continue;
            if (std::find(path_names.begin(), path_names.end(), name_text) != path_names.end()) continue;
            // has_default is tracked apart from the value, because "no default" and "a default of
            // None" both end up as None: `q: str = None` is optional, `q: str` is required.
            bool has_default = !default_value.is(empty);
            if (!has_default) default_value = py::none();
            // FastAPI's Query and its siblings derive from FieldInfo and wrap the real default.
            // Query(10) is recorded as optional with default 10, while Query(...) holds the
            // ellipsis or the undefined marker and is recorded as required.
            if (!default_value.is_none() && is_instance(default_value, field_info)) {
                py::object inner = default_value.attr("default");
                if (inner.is(ellipsis) || inner.is(undefined)) {
                    has_default = false;
                    default_value = py::none();
                } else {
                    has_default = true;
                    default_value = inner;
                }
            }
            py::object annotation = parameter.attr("annotation");
            // A parameter typed as a pydantic model is read from the request body, so it sets
            // request_body and gets no query record.
            if (!annotation.is(empty) && model_class(annotation, base_model)) {
                facts.request_body = true;
                models.push_back(annotation);
                continue;
            }
            py::dict record;
            record["name"] = name;
            record["type"] = type_name(annotation);
            record["required"] = !has_default;
            record["default"] = has_default ? serialize(default_value) : py::object(py::none());
            facts.query_records.append(record);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    // Field records are made for a single model. With two or more, FastAPI expects each model
    // nested under its parameter's name, so a flat list of fields would misdescribe the body;
    // request_body stays true and the list stays empty.
    if (models.size() != 1) return;
    try {
        py::object records = state("_body_model_params")(models.front());
        py::list used;
        for (py::handle r : facts.path_records) used.append(r);
        for (py::handle r : facts.query_records) used.append(r);
        for (py::handle record : records) {
            py::object name = record[py::str("name")];
            // A body field whose name is already taken by a path or query parameter is left out,
            // so the first place that name appears wins.
            if (!has_name(used, name)) facts.body_records.append(record);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // All or nothing: records added before the error are thrown away, so an entry does not
        // show part of a body as if it were the whole.
        facts.body_records = py::list();
        const std::string path = facts.path, error = error_text(e);
        log_lazy(1, [path, error] { return "fennick: could not read the request body fields of " + path + ": " + error; });
    }
}

// The names of a response model's fields, sorted; empty when there is none or reading them fails.
py::list output_fields(const RouteFacts& facts, const py::handle& route) {
    py::list fields;
    // A response model declared on the route wins; the endpoint's return annotation is consulted
    // when there is none.
    py::object model = attr_or_none(route, "response_model");
    if (model.is_none() && !facts.endpoint.is_none()) {
        try {
            py::object signature = facts.signature;
            if (signature.is_none()) signature = py::module_::import("inspect").attr("signature")(facts.endpoint);
            py::object annotation = signature.attr("return_annotation");
            if (!annotation.is(py::module_::import("inspect").attr("Signature").attr("empty"))) {
                py::object origin = attr_or_none(annotation, "__origin__");
                py::object args = attr_or_none(annotation, "__args__");
                // A generic annotation is unwrapped to its first argument other than None, so
                // list[Item] and Optional[Item] both lead to Item. For dict[str, Item] that
                // argument is str, which is no model and gives an empty list below.
                if (!origin.is_none() && PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) > 0) {
                    PyObject* none_type = reinterpret_cast<PyObject*>(Py_TYPE(Py_None));
                    for (py::handle arg : args)
                        if (arg.ptr() != none_type) {
                            model = py::reinterpret_borrow<py::object>(arg);
                            break;
                        }
                } else {
                    model = annotation;
                }
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    if (model.is_none()) return fields;
    try {
        // Values without __mro__ are not classes and are turned away before the subclass test,
        // which would raise for them.
        if (!py::hasattr(model, "__mro__")) return fields;
        int r = PyObject_IsSubclass(model.ptr(), native::import_attr("pydantic", "BaseModel").ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 0) return fields;
        py::object known = attr_or_none(model, "model_fields");
        // A model class without model_fields is read through __fields__. Iterating either mapping
        // yields the field names.
        if (known.is_none()) known = attr_or_none(model, "__fields__");
        if (known.is_none()) return fields;
        py::list names;
        for (py::handle name : known) names.append(py::str(name));
        names.attr("sort")();
        return names;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::list();
    }
}

py::list copy_list(const py::list& list) {
    // The list is new but the record dicts in it are the same objects, so adding or replacing a
    // record affects one entry, while editing a record in place would show in every entry that
    // shares it.
    return py::reinterpret_steal<py::list>(PyList_GetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr())));
}

py::str make_tool_key(const py::str& method, const std::string& path) {
    // "get" with "/v1/items/{id}" gives "GET__v1__items__id", and "/" has an empty slug and gives
    // plain "GET". Since braces are dropped, "/items/{id}" and "/items/id" share one key.
    std::string key = py::str(method.attr("upper")()).cast<std::string>();
    const std::string slug = tool_key_slug(path);
    if (!slug.empty()) key += "__" + slug;
    return py::str(key);
}

void add_entries(const py::handle& route, const std::string& prefix, const std::string& module,
                 const char* source_file, py::dict& result) {
    std::vector<std::string> methods;
    py::object method_set = attr_or_none(route, "methods");
    if (!method_set.is_none())
        for (py::handle m : method_set) methods.push_back(text_of(m));
    // The route's methods may come as a set with no stable order; sorting fixes the order of the
    // entries and which method describe uses for its generic text.
    methods = ordered_methods(std::move(methods));
    RouteFacts facts;
    facts.path = prefix + text_attr(route, "path");
    if (methods.empty() || facts.path.empty()) return;
    facts.path_text = py::str(facts.path);
    facts.endpoint = attr_or_none(route, "endpoint");
    describe(facts, route, methods.front());
    if (truthy(facts.endpoint)) {
        try {
            // The signature is read once per route and shared by the parameter and output-field
            // readers. An endpoint that cannot be inspected leaves None, and the path records then
            // fall back to "str".
            facts.signature = py::module_::import("inspect").attr("signature")(facts.endpoint);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            facts.signature = py::none();
        }
    }
    read_parameters(facts);

    py::object defaults = state("_METHOD_DEFAULTS");
    for (const std::string& method : methods) {
        // These methods get no tool entry, though a route may list them beside others.
        if (method == "HEAD" || method == "OPTIONS") continue;
        py::str method_text(method);
        py::str key = make_tool_key(method_text, facts.path);
        py::object enabled = py::bool_(true);
        py::list roles;
        roles.append("*");
        py::object pair = defaults.attr("get")(method_text);
        if (!pair.is_none()) {
            enabled = pair[py::int_(0)];
            // The role list is copied so that changing one entry's roles leaves the shared
            // defaults table alone. A method that the table lacks is enabled for the role "*".
            roles = new_list(pair[py::int_(1)]);
        }
        // The generic list route's free-text search record, in place of a record of its name.
        py::list query = facts.query_records;
        try {
            py::object search = state("_crud_list_search_param")(method_text, facts.path_text);
            if (!search.is_none()) {
                py::object name = search[py::str("name")];
                // Copied before the change, so a search record meant for this method does not leak
                // into the entries of the route's other methods.
                query = copy_list(facts.query_records);
                bool replaced = false;
                for (std::size_t i = 0; i < query.size(); ++i) {
                    // The one-element list lets has_name compare a single record. A record of the
                    // same name is replaced where it stands, which keeps the order; otherwise the
                    // search record goes to the end.
                    py::list one;
                    one.append(query[i]);
                    if (has_name(one, name)) {
                        query[i] = search;
                        replaced = true;
                        break;
                    }
                }
                if (!replaced) query.append(search);
            }
        } catch (py::error_already_set& e) {
            // A failure here costs the entry its search record and one log line; the entry itself
            // is still made.
            if (!e.matches(PyExc_Exception)) throw;
            const std::string path = facts.path, error = error_text(e);
            log_lazy(1, [method, path, error] {
                return "fennick: could not add the search parameter for " + method + " " + path + ": " + error;
            });
        }
        py::str generic(method + " " + facts.path);
        py::str description = facts.description;
        // The generated text is asked for when the route's own description is empty or merely this
        // method and path, and it is used only if it is not empty. Documentation written for the
        // endpoint therefore stays in force.
        if (!truthy(description) || description.equal(generic)) {
            try {
                py::object crud = state("_crud_tool_description")(method_text, facts.path_text);
                if (truthy(crud)) description = py::str(crud);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                const std::string path = facts.path, error = error_text(e);
                log_lazy(1, [method, path, error] {
                    return "fennick: could not enrich description for " + method + " " + path + ": " + error;
                });
            }
        }
        py::dict parameters;
        parameters["path"] = copy_list(facts.path_records);
        // A list that is still the route's shared one is copied here; one already copied for the
        // search record is used as it is. Either way the entry owns its list.
        parameters["query"] = query.is(facts.query_records) ? copy_list(query) : query;
        parameters["body"] = copy_list(facts.body_records);
        py::dict entry;
        entry["http_method"] = method_text;
        entry["path"] = facts.path_text;
        // The last resort is the generic text of this method, so neither summary nor description
        // is left empty.
        entry["summary"] = truthy(facts.summary) ? facts.summary : generic;
        entry["description"] = truthy(description) ? description : generic;
        entry["parameters"] = parameters;
        if (facts.request_body) {
            py::dict body;
            body["description"] = "Request payload";
            entry["request_body"] = body;
        } else {
            entry["request_body"] = py::none();
        }
        entry["response_type"] = "object";
        // Computed anew for each method, so every entry has its own list.
        entry["output_fields"] = output_fields(facts, route);
        entry["module"] = py::str(module);
        // This is the bare submodule name, "api" or "pelmar", not a file path; "module" beside it
        // holds the prefix without that name.
        entry["source_file"] = source_file;
        entry["source"] = "auto-discovered";
        entry["enabled"] = enabled;
        entry["allowed_roles"] = roles;
        // A later route with the same key replaces the earlier entry, so where both modules define
        // one method and path, the entry from "pelmar" stands.
        result[key] = entry;
    }
}

std::vector<std::string> texts(py::handle list) {
    std::vector<std::string> out;
    for (py::handle item : list) out.push_back(text_of(item));
    return out;
}

void link_entries(py::dict& result) {
    std::vector<LinkEntry> entries;
    std::vector<py::dict> dicts;
    for (auto item : result) {
        // This refers to the very dict held in `result`, so the fields written back at the end
        // reach the caller's mapping without another lookup.
        py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
        LinkEntry link;
        link.path = text_of(entry["path"]);
        py::object path_records = entry["parameters"][py::str("path")];
        for (py::handle record : path_records) link.path_params.push_back(text_of(record[py::str("name")]));
        link.list_route = text_of(entry["http_method"]) == "GET" && link.path_params.empty();
        link.output_fields = texts(entry["output_fields"]);
        // entries and dicts are filled in step; the write-back below pairs them by index, so
        // neither may be sorted or filtered on its own.
        entries.push_back(std::move(link));
        dicts.push_back(entry);
    }
    // With GET /items and GET /items/{item_id}, the second path lies below "/items/", so "item_id"
    // joins the output fields of both. A caller can then see that the list route yields the value
    // the detail route needs.
    link_list_and_detail(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Entries the linking did not touch keep their original list object.
        if (!entries[i].changed) continue;
        py::list fields;
        for (const std::string& f : entries[i].output_fields) fields.append(py::str(f));
        dicts[i]["output_fields"] = fields;
    }
}

py::dict discover_tools_from_module(const py::str& module_prefix) {
    // Trailing dots are removed so that "pkg.shop." and "pkg.shop" both lead to "pkg.shop.api" and
    // give the same "module" value.
    const std::string base = py::str(module_prefix.attr("rstrip")(".")).cast<std::string>();
    py::dict result;
    py::object collect = state("_collect_routes");
    for (const char* name : {"api", "pelmar"}) {
        const std::string full = base + "." + name;
        py::object module;
        try {
            module = py::module_::import("importlib").attr("import_module")(full);
        } catch (py::error_already_set& e) {
            // Tested before the wider Exception because it is a subclass of it: a package need not
            // have both submodules, so this case is skipped without a log line. Other import
            // errors are logged, and the next submodule is still tried.
            if (e.matches(PyExc_ModuleNotFoundError)) continue;
            if (!e.matches(PyExc_Exception)) throw;
            const std::string error = error_text(e);
            log_lazy(1, [full, error] { return "fennick: failed to import " + full + ": " + error; });
            continue;
        }
        py::object router = attr_or_none(module, "router");
        // A submodule without a router contributes no entries.
        if (router.is_none()) continue;
        for (py::handle item : collect(router)) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            add_entries(pair[0], text_of(pair[1]), base, name, result);
        }
    }
    // Linking waits until both submodules are read, so a list route in one can be joined with a
    // detail route in the other.
    link_entries(result);
    return result;
}

}  // namespace

void bind_routes(py::module_& m) {
    m.def(
        "_collect_routes",
        [](const py::object& router, const py::object& prefix) {
            // None is accepted as the empty prefix; other values are turned into text first.
            return collect_routes(router, prefix.is_none() ? std::string() : text_of(prefix));
        },
        py::arg("router"), py::arg("prefix") = "",
        "The (route, effective prefix) pairs of a router and of every router included in it, depth first in "
        "the routers' own order; entries without methods or path are left out.");
    m.def(
        "_make_tool_key",
        [](const py::str& method, const py::str& path) { return make_tool_key(method, path.cast<std::string>()); },
        py::arg("method"), py::arg("path"),
        "The tool key of a method and a path: the upper-cased method, then \"__\" and the path without its outer "
        "\"/\", a leading http(s):// scheme and braces, each \"/\" as \"__\" (the method alone for an empty slug).");
    m.def("_discover_tools_from_module", &discover_tools_from_module, py::arg("module_prefix"),
          "The tool entries of the routes of <prefix>.api and <prefix>.pelmar, keyed by tool key, in module, route "
          "and method order, list routes linked with the routes below them.");
}

}  // namespace kestrum::fennick::registry
