// Building one agent tool from a registry entry: typed keyword arguments from the entry's parameters
// (a pydantic record class), the HTTP or built-in executor as its run function, and the descriptive
// attributes the plan executor, the tool chaining and the role check read.
#include <string>

#include "kestrum/native/py_bridge.hpp"
#include "tool_list.hpp"

namespace kestrum::fennick::tools {

namespace {

bool ascii_word(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
}

bool all_underscores(const std::u32string& s) {
    for (char32_t c : s)
        if (c != U'_') return false;
    return true;
}

bool all_digits(const std::u32string& s) {
    if (s.empty()) return false;
    for (char32_t c : s)
        if (c < U'0' || c > U'9') return false;
    return true;
}

bool blank(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

py::object get_or(py::handle mapping, const char* key, py::object fallback) {
    return mapping.attr("get")(key, fallback);
}

py::list copy_list(py::handle items) {
    PyObject* l = PySequence_List(items.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

py::list list_of(py::handle mapping, const char* key) {
    py::object value = mapping.attr("get")(key);
    if (value.is_none() || !truthy(value)) return py::list();
    return copy_list(value);
}

// str(value) as UTF-8, for log lines.
std::string text_of_str(py::handle value) {
    py::str text(value);
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(n));
}

}  // namespace

std::u32string sanitize_param_name(const std::u32string& name) {
    if (all_underscores(name)) return name;
    size_t i = 0;
    while (i < name.size() && name[i] == U'_') ++i;
    return name.substr(i);
}

std::u32string schema_class_name(const std::u32string& key) {
    std::u32string out = U"_";
    for (char32_t c : key) out.push_back(ascii_word(c) ? c : U'_');
    return out + U"_args";
}

bool valid_tool_name(const std::u32string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char32_t c : name)
        if (!ascii_word(c) && c != U'-') return false;
    return true;
}

// The default written as a field description ("annotation=... default=X ..."): X as a number,
// a flag or text; no "default=": the whole text. kind: 0 text, 1 integer, 2 float, 3 bool.
std::pair<int, std::u32string> reparse_default(const std::u32string& text) {
    static const std::u32string marker = U"default=";
    size_t from = 0;
    while (true) {
        size_t at = text.find(marker, from);
        if (at == std::u32string::npos) return {-1, text};
        size_t start = at + marker.size(), end = start;
        while (end < text.size() && !blank(text[end])) ++end;
        if (end == start) {
            from = at + 1;
            continue;
        }
        std::u32string raw = text.substr(start, end - start);
        if (all_digits(raw)) return {1, raw};
        size_t dot = raw.find(U'.');
        if (dot != std::u32string::npos && raw.find(U'.', dot + 1) == std::u32string::npos) {
            std::u32string digits = raw.substr(0, dot) + raw.substr(dot + 1);
            if (all_digits(digits)) return {2, raw};
        }
        std::u32string lower;
        for (char32_t c : raw) lower.push_back(c < 128 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c);
        if (lower == U"true" || lower == U"false") return {3, lower};
        return {0, raw};
    }
}

// The first non-empty "/"-separated segment of a path, or empty.
std::u32string route_group(const std::u32string& path) {
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == U'/') ++i;
        size_t j = i;
        while (j < path.size() && path[j] != U'/') ++j;
        if (j > i) return path.substr(i, j - i);
        i = j;
    }
    return {};
}

namespace {

py::object builtins_attr(const char* name) { return native::loaded_module("builtins").attr(name); }

py::object py_type(py::object type_str) {
    std::u32string t = code_points(py::str(type_str));
    std::u32string lower;
    for (char32_t c : t) lower.push_back(c < 128 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c);
    if (lower == U"int" || lower == U"integer") return builtins_attr("int");
    if (lower == U"float" || lower == U"number") return builtins_attr("float");
    if (lower == U"bool" || lower == U"boolean") return builtins_attr("bool");
    return builtins_attr("str");
}

py::object field_default(py::object value) {
    if (!PyUnicode_Check(value.ptr())) return value;
    std::u32string text = code_points(value);
    static const std::u32string lead = U"annotation=";
    if (text.compare(0, lead.size(), lead) != 0) return value;
    auto [kind, raw] = reparse_default(text);
    py::str as_text = from_code_points(raw);
    switch (kind) {
        case 1: return builtins_attr("int")(as_text);
        case 2: return builtins_attr("float")(as_text);
        case 3: return py::bool_(raw == U"true");
        default: return as_text;
    }
}

py::object tool_class() {
    for (const char* where : {"langchain_core.tools", "langchain.tools"}) {
        try {
            return native::import_name(where, "StructuredTool");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    return py::none();
}

void set_extra(py::handle tool, const char* name, py::handle value) {
    if (PyObject_SetAttrString(tool.ptr(), name, value.ptr()) == 0) return;
    PyErr_Clear();
    builtins_attr("object").attr("__setattr__")(tool, name, value);
}

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

py::object build_tool(py::object tool_key, py::object meta, py::object executor_fn) {
    // The tool class.
    py::object structured = tool_class();
    if (structured.is_none()) {
        log_line(1, "fennick: langchain not available, skipping API tools");
        return py::none();
    }
    std::string key_text = text_of_str(tool_key);
    // A built-in utility named by the key.
    if (executor_fn.is_none()) {
        py::object executor = meta.attr("get")("executor");
        if (is_text(executor) && PyUnicode_CompareWithASCIIString(executor.ptr(), "builtin") == 0) {
            py::object table = py::dict();
            try {
                table = native::import_name("kestrum.modules.nlp.nlp_agentic_logic.ulvane", "BUILTIN_EXECUTORS");
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ImportError)) throw;
            }
            py::object found = table.attr("get")(tool_key);
            if (!found.is_none()) return build_tool(tool_key, meta, found);
            log_line(1, "fennick: builtin executor not found for '" + key_text + "'");
        }
    }
    // The entry's values.
    py::object method = get_or(meta, "http_method", py::str("GET"));
    py::object path = get_or(meta, "path", py::str("/"));
    py::object description = get_or(meta, "description", py::str(""));
    py::object parameters = meta.attr("get")("parameters");
    if (parameters.is_none()) parameters = py::dict();
    py::list path_params = list_of(parameters, "path");
    py::list query_params = list_of(parameters, "query");
    py::list body_params = list_of(parameters, "body");

    // Where the calls go: an outside service, or the application itself (never the address a
    // request claimed for itself).
    py::object base_member = meta.attr("get")("base_url");
    bool has_base_member = truthy(meta.attr("__contains__")("base_url"));
    bool self_call = !(is_text(base_member) && truthy(base_member));
    py::object base = self_call ? py::object(self_base_url()) : base_member;
    if (!has_base_member) {
        py::object prefix = native::loaded_module("os").attr("environ").attr("get")("KESTRUM_API_PREFIX", "/api");
        prefix = py::str(prefix).attr("strip")("/");
        if (truthy(prefix)) {
            py::object trimmed = py::str(base).attr("rstrip")("/");
            py::object tail = py::str("/") + prefix;
            if (!truthy(trimmed.attr("endswith")(tail))) base = trimmed + tail;
        }
    }

    // Sanitised names and the map back to the registry's names.
    py::list all;
    for (py::handle p : path_params) all.append(p);
    for (py::handle p : query_params) all.append(p);
    for (py::handle p : body_params) all.append(p);
    py::dict name_map;
    for (py::handle p : all) {
        py::object name = p.attr("__getitem__")("name");
        py::str clean = from_code_points(sanitize_param_name(code_points(py::str(name))));
        if (!clean.equal(name)) name_map[clean] = name;
    }

    // The executor.
    py::object run;
    if (!executor_fn.is_none()) {
        run = make_builtin_executor(executor_fn, tool_key);
    } else {
        double timeout = state("_tool_timeout_seconds")(meta).cast<double>();
        run = make_http_executor(py::str(method), py::str(path), py::str(base), path_params, query_params, name_map,
                                 timeout, self_call);
    }

    // The argument schema.
    py::object pydantic_field = native::import_name("pydantic", "Field");
    py::dict fields;
    py::object optional = native::loaded_module("typing").attr("Optional");
    for (py::handle p : all) {
        py::object name = p.attr("__getitem__")("name");
        std::u32string clean = sanitize_param_name(code_points(py::str(name)));
        if (all_underscores(clean)) {
            log_line(1, "fennick: parameter '" + text_of_str(name) + "' of '" + key_text +
                            "' cannot be an argument name, left out");
            continue;
        }
        py::object type = py_type(get_or(p, "type", py::str("str")));
        py::object desc = truthy(p.attr("__contains__")("description")) ? py::object(p.attr("get")("description"))
                                                                         : name;
        py::object required = get_or(p, "required", py::bool_(true));
        py::object definition;
        if (truthy(required)) {
            definition = py::make_tuple(type, pydantic_field(py::arg("description") = desc));
        } else {
            py::object dflt = field_default(p.attr("get")("default"));
            definition = py::make_tuple(optional[type],
                                        pydantic_field(py::arg("default") = dflt, py::arg("description") = desc));
        }
        fields[from_code_points(clean)] = definition;
    }
    py::object schema = py::none();
    if (len(fields)) {
        py::object create_model = native::import_name("pydantic", "create_model");
        schema = create_model(from_code_points(schema_class_name(code_points(py::str(tool_key)))), **fields);
    }

    // The tool; a key the tool platform would refuse as a name gives no tool.
    if (!is_text(tool_key) || !valid_tool_name(code_points(tool_key))) {
        log_line(1, "fennick: '" + key_text + "' is not a usable tool name, skipping it");
        return py::none();
    }
    py::object return_direct = get_or(meta, "return_direct", py::bool_(true));
    py::object tool = structured.attr("from_function")(py::arg("func") = run, py::arg("name") = tool_key,
                                                       py::arg("description") = description,
                                                       py::arg("args_schema") = schema,
                                                       py::arg("return_direct") = return_direct);

    // Output fields.
    py::object outputs = meta.attr("get")("output_fields");
    if (outputs.is_none() || !truthy(outputs)) outputs = state("_parse_output_fields_from_description")(description);
    if (truthy(outputs)) set_extra(tool, "output_fields", outputs);

    // Descriptive attributes.
    py::object module = meta.attr("get")("module");
    set_extra(tool, "dw_tool_module", module.is_none() ? py::str("") : module);
    py::object raw_path = meta.attr("get")("path");
    py::str path_text = (raw_path.is_none() || !truthy(raw_path)) ? py::str("") : py::str(raw_path);
    set_extra(tool, "dw_tool_route_group", from_code_points(route_group(code_points(path_text))));
    bool generic = false;
    try {
        generic = !crud_route_model(path_text).is_none();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    set_extra(tool, "dw_tool_is_generic_crud", py::bool_(generic));
    py::str search("");
    for (py::handle q : query_params) {
        if (truthy(q.attr("get")("free_text_search"))) {
            search = py::str(q.attr("__getitem__")("name"));
            break;
        }
    }
    set_extra(tool, "dw_free_text_search_param", search);
    py::object roles = meta.attr("get")("allowed_roles");
    set_extra(tool, "dw_tool_allowed_roles", roles.is_none() ? py::list() : copy_list(roles));
    py::object http_method = meta.attr("get")("http_method");
    set_extra(tool, "dw_tool_http_method",
              http_method.is_none() ? py::str("GET") : py::str(py::str(http_method).attr("upper")()));
    return tool;
}

py::str sanitize_param_name_py(py::str name) { return from_code_points(sanitize_param_name(code_points(name))); }

}  // namespace

void bind_tool_build(py::module_& m) {
    m.def("_build_langchain_tool", &build_tool, py::arg("tool_key"), py::arg("meta"), py::arg("executor_fn") = py::none(),
          "The agent tool of one registry entry (HTTP or built-in), or None when it cannot be built.");
    m.def("_sanitize_param_name", &sanitize_param_name_py, py::arg("name"),
          "The name without its leading '_' (a name of '_' only stays as it is).");
    m.def("_py_type", &py_type, py::arg("type_str"), "The argument type of a parameter's type text.");
}

}  // namespace kestrum::fennick::tools
