// What the API document says of each route beyond its declaration, so that a client made from the
// document sends what the handlers take and expects what they answer: the statuses a route answers
// besides its success, the JSON schema of its body's members, and what a parameter takes where the
// handler checks it itself (a locale, a reporting page). The notes are documentation only: the
// handlers check their input and answer as before. Static notes come from the embedded data file
// route_documents.json; the record bodies, the settings and the enumerations are made from the
// models and module tables when the route is declared.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"

namespace kestrum::pelmar {

namespace {

constexpr std::string_view kDocumentsJson =
#include "pelmar_route_documents.inc"
    ;

constexpr const char* kAdminRequired = "The Admin role is required.";
constexpr const char* kUnreadableBody = "The body could not be read (it is not UTF-8 text, or not a form).";

py::dict parsed_documents() {
    static py::dict* documents = nullptr;
    if (documents == nullptr) {
        py::object loads = py::module_::import("json").attr("loads");
        documents = new py::dict(loads(py::str(kDocumentsJson.data(), kDocumentsJson.size())));
    }
    return *documents;
}

std::string record_label(std::string_view record) {
    if (record == "NLChat") return "NL Chat";
    if (record == "NLSentence") return "NL Sentence";
    if (record == "DbConnector") return "DB connector";
    return std::string(record);
}

// Replaces the data file's directives by the schemas they stand for (see the file's "about").
class Resolver {
public:
    Resolver(py::module_& m, py::dict definitions) : m_(m), definitions_(std::move(definitions)) {}

    py::object operator()(const py::handle& node) const {
        if (PyList_Check(node.ptr())) {
            py::list out;
            for (py::handle item : node) out.append((*this)(item));
            return std::move(out);
        }
        if (!PyDict_Check(node.ptr())) return py::reinterpret_borrow<py::object>(node);
        py::dict in = py::reinterpret_borrow<py::dict>(node);
        py::dict out;
        if (in.contains("$ref")) out = copy_of(definition(in["$ref"]));
        if (in.contains("$record")) out = record_schema(in);
        if (in.contains("$settings")) out = settings_body_schema(m_);
        if (in.contains("$enum")) out["enum"] = enumeration(in);
        if (in.contains("$properties")) {
            py::dict properties = copy_of(definition(in["$properties"]));
            if (in.contains("properties")) properties.attr("update")((*this)(in["properties"]));
            out["properties"] = properties;
        }
        for (auto [key, value] : in) {
            const std::string name = py::cast<std::string>(key);
            if (name.rfind('$', 0) == 0 || name == "skip" || name == "field") continue;
            if (name == "properties" && in.contains("$properties")) continue;
            out[key] = (*this)(value);
        }
        return std::move(out);
    }

private:
    py::object definition(const py::handle& name) const {
        if (!definitions_.contains(name)) {
            kestrum::native::raise_python(PyExc_KeyError, "route documents: no definition " + py::cast<std::string>(name));
        }
        return (*this)(definitions_[name]);
    }

    static py::dict copy_of(const py::object& value) {
        return py::module_::import("copy").attr("deepcopy")(value);
    }

    py::dict record_schema(const py::dict& in) const {
        py::object model = kestrum::native::import_attr(
            (kestrum::native::module_name(m_).substr(0, kestrum::native::module_name(m_).rfind('.')) + ".models").c_str(),
            py::cast<std::string>(in["$record"]).c_str());
        py::tuple skip = in.contains("skip") ? py::tuple(in["skip"]) : py::tuple();
        return kestrum::native::import_attr("corvane_framework.crud", "record_body_schema")(model, skip);
    }

    // The members of a module table, sorted when it has no order of its own (a set); the keys of a
    // mapping; or one field of each row of a list.
    py::list enumeration(const py::dict& in) const {
        py::object table = m_.attr(py::cast<std::string>(in["$enum"]).c_str());
        py::list out;
        if (in.contains("field")) {
            for (py::handle row : table) out.append(row[in["field"]]);
        } else if (PyDict_Check(table.ptr())) {
            for (auto item : py::reinterpret_borrow<py::dict>(table)) out.append(item.first);
        } else if (PyAnySet_Check(table.ptr())) {
            out = py::module_::import("builtins").attr("sorted")(table);
        } else {
            for (py::handle item : table) out.append(item);
        }
        return out;
    }

    py::module_& m_;
    py::dict definitions_;
};

// The 422 of a route whose handler answers one of its own: the framework's validation detail, or
// the handler's detail (a text or an object).
py::dict own_validation_answer(const std::string& description) {
    py::dict framework;
    framework["$ref"] = "#/components/schemas/HTTPValidationError";
    py::dict detail_schema;
    detail_schema["type"] = "object";
    py::dict properties;
    properties["detail"] = py::dict();
    detail_schema["properties"] = properties;
    py::list required;
    required.append("detail");
    detail_schema["required"] = required;
    py::list any_of;
    any_of.append(framework);
    any_of.append(detail_schema);
    py::dict schema;
    schema["anyOf"] = any_of;
    py::dict media;
    media["schema"] = schema;
    py::dict content;
    content["application/json"] = media;
    py::dict answer;
    answer["description"] = description;
    answer["content"] = content;
    return answer;
}

}  // namespace

RouteNotes route_notes(py::module_& m, const Route& r) {
    py::dict documents = parsed_documents();
    py::dict routes = documents["routes"];
    const Resolver resolve(m, documents["definitions"]);
    py::str key(std::to_string(r.n));
    py::dict note = routes.contains(key) ? py::dict(resolve(routes[key])) : py::dict();

    // Descriptions by status: the route's own words first, then what every route of its kind answers.
    std::map<int, std::string> answers;
    if (note.contains("answers")) {
        for (auto [status, text] : py::dict(note["answers"])) {
            answers[std::stoi(py::cast<std::string>(status))] = py::cast<std::string>(text);
        }
    }
    std::set<int> own_422;
    if (answers.count(422)) own_422.insert(422);
    auto add = [&](int status, const std::string& text) {
        std::string& description = answers[status];
        if (description.find(text) != std::string::npos) return;
        description += description.empty() ? text : " " + text;
    };
    if (r.admin) add(403, kAdminRequired);
    for (const Param& p : r.params) {
        if (p.kind == Kind::body || p.kind == Kind::form || p.kind == Kind::file) add(400, kUnreadableBody);
        if (p.kind == Kind::path && !p.record.empty()) add(404, "No " + record_label(p.record) + " has this eid.");
    }

    RouteNotes out;
    for (const auto& [status, description] : answers) {
        if (own_422.count(status)) {
            out.responses[py::int_(status)] = own_validation_answer(description);
        } else {
            py::dict answer;
            answer["description"] = description;
            out.responses[py::int_(status)] = answer;
        }
    }
    const bool json_body = std::any_of(r.params.begin(), r.params.end(), [](const Param& p) { return p.kind == Kind::body; });
    if (note.contains("body") && json_body) {
        py::dict media;
        media["schema"] = note["body"];
        py::dict content;
        content["application/json"] = media;
        py::dict request_body;
        request_body["content"] = content;
        py::dict extra;
        extra["requestBody"] = request_body;
        out.openapi_extra = extra;
    }
    if (note.contains("params")) out.params = note["params"];
    return out;
}

}  // namespace kestrum::pelmar
