// The router: the three CRUD sub-routers of the link records, then the 106 declared routes with
// the module tables defined between them, each before the first route that uses it.
#include <algorithm>
#include <limits>
#include <map>

#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"

namespace kestrum::pelmar {

using namespace pybind11::literals;

namespace {

struct Framework {
    py::object parameter, signature, positional, keyword_only, empty;
    py::object optional;
    py::object query, path, form, file, depends;
    py::object get_session;
    std::map<Type, py::object> types;
};

py::object annotation(const Framework& f, const Param& p) {
    py::object base = f.types.at(p.type);
    // An upload left out is None, but a form cannot send a null file: the document gives the field
    // as a file that may be left out, not as a file or null.
    if (p.dflt == Default::none && p.type != Type::upload) return f.optional[base];
    return base;
}

// `extra`: schema members that the document states of the parameter and its handler checks itself.
py::object declared_default(const Framework& f, const Param& p, const py::object& extra) {
    switch (p.kind) {
        case Kind::path:
            if (!extra.is_none()) return f.path(py::ellipsis(), "json_schema_extra"_a = extra);
            return f.empty;
        case Kind::body:
        case Kind::request:
            return f.empty;
        case Kind::session:
            return f.depends(f.get_session);
        case Kind::form:
            return f.form(py::none());
        case Kind::file:
            return f.file(py::none());
        case Kind::query:
            break;
    }
    py::dict kwargs;
    if (!p.description.empty()) kwargs["description"] = std::string(p.description);
    if (p.ge) kwargs["ge"] = *p.ge;
    if (p.le) kwargs["le"] = *p.le;
    // An integer of the query beyond 64 bits is refused (422) before the handler runs: the bounds
    // are declared where the parameter declares none of its own.
    if (p.type == Type::integer) {
        if (!p.ge) kwargs["ge"] = std::numeric_limits<long long>::min();
        if (!p.le) kwargs["le"] = std::numeric_limits<long long>::max();
    }
    if (!extra.is_none()) kwargs["json_schema_extra"] = extra;
    if (!p.alias.empty()) kwargs["alias"] = std::string(p.alias);
    if (p.min_length > 0) kwargs["min_length"] = p.min_length;
    if (!p.pattern.empty()) kwargs["pattern"] = std::string(p.pattern);
    py::object value;
    switch (p.dflt) {
        case Default::required:
            return f.empty;  // a plain required query parameter
        case Default::none:
            value = py::none();
            break;
        case Default::ellipsis:
            value = py::ellipsis();
            break;
        case Default::value:
            value = p.type == Type::boolean ? py::object(py::bool_(p.value != 0)) : py::object(py::int_(p.value));
            if (p.plain) return value;
            break;
    }
    return f.query(value, **kwargs);
}

py::object signature_of(const Framework& f, const Route& r, const py::dict& extras) {
    // Defaults are created in parameter order, once, when the handler is declared.
    std::vector<py::object> defaults;
    for (const Param& p : r.params) {
        py::str name(std::string(p.name));
        defaults.push_back(declared_default(f, p, extras.contains(name) ? py::object(extras[name]) : py::object(py::none())));
    }
    // A path parameter the document describes has a declared default; when a parameter without one
    // follows it, the parameters from there on are keyword-only (the framework passes every one by name).
    std::size_t keywords_from = defaults.size();
    for (std::size_t i = 0, first_default = defaults.size(); i < defaults.size(); ++i) {
        if (!defaults[i].is(f.empty)) {
            first_default = std::min(first_default, i);
        } else if (first_default < i) {
            keywords_from = first_default;
        }
    }
    py::list parameters;
    for (std::size_t i = 0; i < r.params.size(); ++i) {
        const Param& p = r.params[i];
        parameters.append(f.parameter(std::string(p.name), i < keywords_from ? f.positional : f.keyword_only,
                                      "default"_a = defaults[i], "annotation"_a = annotation(f, p)));
    }
    return f.signature(parameters);
}

}  // namespace

void bind_routes(py::module_& m) {
    if (auto problems = check_route_table(route_table()); !problems.empty()) {
        std::string text = "pelmar route table:";
        for (const std::string& p : problems) text += " " + p + ";";
        kestrum::native::raise_python(PyExc_RuntimeError, text);
    }

    py::module_ inspect = py::module_::import("inspect");
    py::module_ typing = py::module_::import("typing");
    Framework f;
    f.parameter = inspect.attr("Parameter");
    f.signature = inspect.attr("Signature");
    f.positional = f.parameter.attr("POSITIONAL_OR_KEYWORD");
    f.keyword_only = f.parameter.attr("KEYWORD_ONLY");
    f.empty = f.parameter.attr("empty");
    f.optional = typing.attr("Optional");
    f.query = m.attr("Query");
    f.path = py::module_::import("fastapi").attr("Path");
    f.form = m.attr("Form");
    f.file = m.attr("File");
    f.depends = m.attr("Depends");
    f.get_session = m.attr("get_session");
    py::object builtins = py::module_::import("builtins");
    f.types = {{Type::integer, builtins.attr("int")},  {Type::text, builtins.attr("str")},
               {Type::boolean, builtins.attr("bool")}, {Type::object, builtins.attr("dict")},
               {Type::upload, m.attr("UploadFile")},   {Type::request, m.attr("Request")},
               {Type::session, m.attr("Session")}};

    py::object router = m.attr("APIRouter")();
    m.attr("router") = router;

    // The generic sub-routers of the link records come first.
    py::object create_crud_router = m.attr("create_crud_router");
    for (const char* model : {"has_nl_sentence", "is_interpreted_as", "connects_via_db_connection"}) {
        router.attr("include_router")(create_crud_router(m.attr(model)));
    }

    py::dict tables = m.attr("_TABLES");
    // The chat tables, then module tables just before the first route that reads them.
    const std::map<int, std::vector<const char*>> before{
        {1, {"NLCHAT_TO_NLSENTENCE_FIELD_MAP", "_SUPPORTED_LANGUAGES"}},
        {29, {"_REGISTRY_LOCK", "_POTENTIAL_LOCK"}},
        {71, {"_API_TOOL_CREATE_FIELDS"}},
        {84, {"_KNOWN_RESOURCES", "_RE_UUID", "_RE_NUMERIC", "_RE_DATE", "_DASHBOARD_CHART_PANELS"}},
        {88, {"_PAGE_CHART_CELLS", "_PAGE_CHART_META", "_PREFS_LAYOUT_TYPE"}},
        {89, {"_AI_CONFIG_KEYS"}},
        {92, {"_SUPPORTED_SYNONYM_LANGUAGES"}},
        {94, {"_CLASSIFICATION_FILES"}},
    };
    py::object require_user = m.attr("require_user");
    py::object require_admin = m.attr("require_admin");
    py::object translate = m.attr("_");
    py::object add_api_route = router.attr("add_api_route");

    for (const Route& r : route_table()) {
        if (auto it = before.find(r.n); it != before.end()) {
            for (const char* name : it->second) m.attr(name) = tables[name];
        }
        py::list tags;
        tags.append(std::string(r.tag));
        py::dict kwargs;
        kwargs["methods"] = py::make_tuple(std::string(r.method));
        kwargs["tags"] = tags;
        if (r.status != 0) kwargs["status_code"] = r.status;
        if (!r.summary.empty()) kwargs["summary"] = translate(std::string(r.summary));
        py::list dependencies;
        dependencies.append(f.depends(r.admin ? require_admin : require_user));
        kwargs["dependencies"] = dependencies;
        RouteNotes notes = route_notes(m, r);
        if (py::len(notes.responses)) kwargs["responses"] = notes.responses;
        if (!notes.openapi_extra.is_none()) kwargs["openapi_extra"] = notes.openapi_extra;

        py::object handler = make_handler(m, r, signature_of(f, r, notes.params));
        add_api_route(std::string(r.path), handler, **kwargs);
        m.attr(std::string(r.handler).c_str()) = handler;
    }
    py::delattr(m, "_TABLES");
}

}  // namespace kestrum::pelmar
