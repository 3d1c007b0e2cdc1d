// Tool parameter names and the parameter mappings between two consecutive plan steps.
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/tool_params.hpp"
#include "plan_files.hpp"

namespace kestrum::nodrin::files {

namespace {

// Names of a run callable's signature that are never parameters.
constexpr const auto& kSignatureNames = native::kToolMachineryParams;

// Parameters that page, sort or search a result: never a value carried from one step to the next.
constexpr std::array<const char*, 14> kControlParams{"start", "_start", "end", "_end", "limit", "offset", "page",
                                                     "page_size", "per_page", "sort", "order", "order_by", "search",
                                                     "q"};

// The comparison is exact and case-sensitive: "limit" is a control name, "Limit" is not. Names are
// tested as spelled, before any normalising.
bool control_param(std::string_view name) {
    return std::any_of(kControlParams.begin(), kControlParams.end(), [&](const char* c) { return name == c; });
}

// A name and its comparison key, both UTF-8.
struct Name {
    std::string key;
    std::string name;
};

// One name per comparison key (the smallest spelling when several share it).
std::map<std::string, std::string> by_key(const std::vector<Name>& names) {
    // The map is sorted by key, so what is built from it has the same order on each run, although
    // the names come from Python sets, which have no fixed order.
    std::map<std::string, std::string> table;
    for (const Name& n : names) {
        auto [it, fresh] = table.emplace(n.key, n.name);
        // Sets yield names in no fixed order, so keeping the smallest spelling makes the result
        // repeatable. "User_Id" and "user_id" share the key "user id", and "User_Id" wins because
        // "U" sorts before "u" in bytes.
        if (!fresh && n.name < it->second) it->second = n.name;
    }
    return table;
}

// The (producing name, consuming name) pairs whose keys agree, in key order.
std::vector<std::pair<std::string, std::string>> match_names(const std::vector<Name>& producing,
                                                             const std::vector<Name>& consuming) {
    const auto from = by_key(producing);
    const auto to = by_key(consuming);
    std::vector<std::pair<std::string, std::string>> out;
    // A key gives at most one pair, since both tables hold one name per key. Names found on one
    // side only are dropped.
    for (const auto& [key, name] : from) {
        auto hit = to.find(key);
        if (hit != to.end()) out.emplace_back(name, hit->second);
    }
    return out;
}

// Calls a Python method with two arguments or with none. Callers give both `a` and `b` or neither,
// because a lone argument is not passed on.
py::object call_method(const py::object& o, const char* method, py::handle a = py::handle(), py::handle b = py::handle()) {
    py::object f = o.attr(method);
    if (a && b) return f(a, b);
    return f();
}

// str(s) with "_" as " ", lower-cased, stripped: names equal up to case and underscores compare alike.
py::str norm(py::handle s) {
    py::object text = py::str(s);
    // Underscores become spaces before the strip, so leading and trailing ones vanish too:
    // "_User_ID" becomes " User ID", then " user id", then "user id".
    text = call_method(text, "replace", py::str("_"), py::str(" "));
    text = call_method(text, "lower");
    return py::str(call_method(text, "strip"));
}

// The segments of an API tool's name (method and path joined by "__"), the method left out.
py::set path_params_from_tool_name(const py::object& name) {
    py::set out;
    // "get__users__12__a__Orders" splits into five pieces. "get" is skipped by starting at 1, "12"
    // is digits alone and "a" is too short, which leaves {"users", "orders"}. A name without "__"
    // gives an empty set.
    py::list pieces = py::str(name).attr("split")("__");
    for (Py_ssize_t i = 1; i < Py_ssize_t(pieces.size()); ++i) {
        py::str piece = py::str(call_method(call_method(pieces[i], "strip"), "lower"));
        // This length test also drops the empty pieces that a trailing or doubled separator leaves
        // behind.
        if (PyUnicode_GET_LENGTH(piece.ptr()) < 2) continue;
        if (truthy(piece.attr("isdigit")())) continue;
        out.add(piece);
    }
    return out;
}

// Keys go in as text, so a set built from several sources holds only strings.
void add_keys(py::set& out, const py::object& mapping) {
    for (py::handle k : mapping.attr("keys")()) out.add(py::str(k));
}

// Tries the declared arguments first and falls back to the signature of `_run` when they yield no
// name. A tool that cannot be inspected gives an empty set instead of an error.
py::set tool_param_names(const py::object& tool) {
    py::set names;
    try {
        py::object declaration = attr_or_none(tool, "args");
        // An empty `args` counts as undeclared, so the schema still gets its chance.
        if (declaration.is_none() || !truthy(declaration)) declaration = attr_or_none(tool, "args_schema");
        if (!declaration.is_none()) {
            // Attributes that list fields are tried before the plain mapping case, since a schema
            // class has fields but is not itself a mapping.
            if (py::hasattr(declaration, "model_fields")) {
                add_keys(names, declaration.attr("model_fields"));
            } else if (py::hasattr(declaration, "__fields__")) {
                add_keys(names, declaration.attr("__fields__"));
            } else if (is_mapping(declaration)) {
                add_keys(names, declaration);
            }
        }
    } catch (py::error_already_set& e) {
        // Only ordinary exceptions are absorbed. KeyboardInterrupt and SystemExit do not derive
        // from Exception and must keep going up.
        if (!e.matches(PyExc_Exception)) throw;
        // Names collected before the failure are dropped, so a half-read declaration cannot pass
        // for a complete one and the signature is used instead.
        names = py::set();
    }
    if (py::len(names) != 0) return names;
    try {
        py::object run = tool.attr("_run");
        py::object signature = native::import_attr("inspect", "signature")(run);
        for (py::handle name : signature.attr("parameters")) {
            std::string text = py::str(name).cast<std::string>();
            if (std::find(kSignatureNames.begin(), kSignatureNames.end(), text) == kSignatureNames.end()) names.add(py::str(name));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::set();
    }
    return names;
}

// Returns the first tool whose name equals `name` under Python's ==, or None. Each tool looked at
// must have a `name` attribute, otherwise the error goes to the caller.
py::object find_tool(const py::object& tools, const py::object& name) {
    for (py::handle tool : tools) {
        if (py::object(tool.attr("name")).equal(name)) return py::reinterpret_borrow<py::object>(tool);
    }
    return py::none();
}

// Pairs each name with its comparison key while keeping the original spelling, which is what the
// mapping reports.
std::vector<Name> keyed(const py::set& names) {
    std::vector<Name> out;
    for (py::handle n : names) out.push_back({norm(n).cast<std::string>(), py::str(n).cast<std::string>()});
    return out;
}

// If the producer declares "user_id" and "limit" and the consumer takes "User_ID" and "limit", the
// result is one mapping from "user_id" to "User_ID". "limit" never enters the producing set, so it
// finds no partner.
py::list compute_param_mappings(const py::object& from_tool_name, const py::object& to_tool_name,
                                const py::object& from_step_id, const py::object& agent_tools) {
    py::list out;
    if (agent_tools.is_none()) return out;
    py::object from_tool = find_tool(agent_tools, from_tool_name);
    py::object to_tool = find_tool(agent_tools, to_tool_name);
    // An unknown tool on either side means no mappings, not an error.
    if (from_tool.is_none() || to_tool.is_none()) return out;
    py::set output_keys = tool_param_names(from_tool);
    for (py::handle s : path_params_from_tool_name(from_tool_name)) output_keys.add(s);
    for (py::handle s : path_params_from_tool_name(to_tool_name)) output_keys.add(s);
    py::object fields = attr_or_none(from_tool, "output_fields");
    // Only a real list is read; a missing attribute, a tuple or any other type adds nothing.
    if (PyList_Check(fields.ptr()))
        for (py::handle f : fields) output_keys.add(py::str(f));
    // The filter runs after all the sources are joined, so a control name is left out whether it
    // came from a parameter, a name segment or an output field.
    py::set producing;
    for (py::handle k : output_keys)
        if (!control_param(py::str(k).cast<std::string>())) producing.add(k);
    py::set consuming = tool_param_names(to_tool);
    for (const auto& [from, to] : match_names(keyed(producing), keyed(consuming))) {
        py::dict mapping;
        mapping["from_param"] = py::str(from);
        mapping["to_param"] = py::str(to);
        // The step id is stored as the caller gave it, with no conversion to text.
        mapping["from_step"] = from_step_id;
        out.append(mapping);
    }
    return out;
}

}  // namespace

void bind_param_mappings(py::module_& m) {
    // The record of one mapping, held as a plain dict.
    py::object typed_dict = py::module_::import("typing").attr("TypedDict");
    // The three fields share the `str` type object. It is borrowed, so the wrapper takes its own
    // reference.
    py::dict fields;
    fields["from_param"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    fields["to_param"] = fields["from_param"];
    fields["from_step"] = fields["from_param"];
    py::object record = typed_dict("ParamMapping", fields);
    record.attr("__doc__") = "Explicit parameter mapping between two steps in a deterministic plan.";
    // The functional form of TypedDict derives the module from its caller, which is native code
    // here, so the name is set by hand.
    record.attr("__module__") = kModuleName;
    m.attr("ParamMapping") = record;
    py::tuple control(kControlParams.size());
    for (std::size_t i = 0; i < kControlParams.size(); ++i) control[i] = py::str(kControlParams[i]);
    // This tuple is a copy for Python readers. The mapping code tests against the C++ array, so
    // replacing the attribute does not change what is filtered.
    m.attr("_CONTROL_PARAMS") = control;
    m.def("tool_param_names", &tool_param_names, py::arg("tool"),
          "The parameter names a tool declares: its args, else its args_schema's fields, else its _run signature.");
    m.def("compute_param_mappings", &compute_param_mappings, py::arg("from_tool_name"), py::arg("to_tool_name"),
          py::arg("from_step_id"), py::arg("agent_tools"),
          "The ParamMappings from the producing tool's names (declared, name segments of both tools, output "
          "fields; control parameters left out) to the consuming tool's parameters that compare alike.");
    m.def("_path_params_from_tool_name", &path_params_from_tool_name, py::arg("name"),
          "The segments of a tool name after its first \"__\" piece, stripped and lower-cased, of 2 characters or more "
          "and not digits alone.");
    m.def("_norm", &norm, py::arg("s"), "A name's comparison key: \"_\" as a space, lower-cased, stripped.");
}

}  // namespace kestrum::nodrin::files
