// The generic record routes (/<table> and /<table>/{id}) as tools: the model behind the path, the
// free-text search record of the list route and a description built from the model.
#include <vector>

#include "kestrum/native/py_bridge.hpp"
#include "tool_list.hpp"

namespace kestrum::fennick::tools {

namespace {

// Recognises generic record routes by the shape of their path and derives from the model behind
// them a search parameter record or a one-paragraph description. Both start from the same reading,
// a pair of model and by-id flag, so a path of another shape, or one whose table has no mapped
// model, yields None. The table lookup keeps its map in module state and builds it anew when a
// name is not in it. Text is handled as code points, so indexes and length limits count
// characters, not bytes.
constexpr const char* kGrellin = "kestrum.modules.nlp.nlp_chat_logic.grellin";
constexpr const char* kSearchDescription =
    "Free-text search: keeps only the records having this text in any of their text fields.";

bool is_word_char(char32_t c) { return c == U'_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)); }
bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }
bool is_ascii_lower_or_digit(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }
bool is_ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }

// Two indexes close in from both ends. The begin < end test guards each step, so text of nothing
// but whitespace gives an empty string and end - 1 never wraps.
std::u32string stripped(const std::u32string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// compare clamps the length to the text, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool starts_with(const std::u32string& text, const std::u32string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The path's segments between its slashes, empty ones dropped.
std::vector<std::u32string> segments_of(const std::u32string& path) {
    std::vector<std::u32string> segments;
    std::u32string current;
    for (char32_t c : path) {
        if (c == U'/') {
            // Dropping empty segments makes "users", "/users/" and "//users" all read as the one
            // segment "users".
            if (!current.empty()) segments.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last segment has no slash after it and would be lost without this.
    if (!current.empty()) segments.push_back(current);
    return segments;
}

// One brace-enclosed placeholder of word characters, as {id} or {item_id}.
bool is_plain_placeholder(const std::u32string& segment) {
    // Three characters is the shortest form with a name inside, as in {a}. The size test must come
    // first, since front and back may not be called on an empty segment.
    if (segment.size() < 3 || segment.front() != U'{' || segment.back() != U'}') return false;
    // The braces at both ends are left out of the test. A segment such as {id:int} fails here on
    // its colon.
    for (size_t i = 1; i + 1 < segment.size(); ++i)
        if (!is_word_char(segment[i])) return false;
    return true;
}

// The model class name as words: DbConnector -> "Db Connector", has_nl_sentence -> "has nl sentence".
std::u32string title_of(const std::u32string& name) {
    std::u32string out;
    for (size_t i = 0; i < name.size(); ++i) {
        // A blank goes only between an ASCII lower-case letter or digit and an ASCII upper-case
        // letter: "Table2Row" gives "Table2 Row", while "HTTPServer" stays whole because the P
        // before the S is upper-case.
        if (i > 0 && is_ascii_lower_or_digit(name[i - 1]) && is_ascii_upper(name[i])) out.push_back(U' ');
        out.push_back(name[i] == U'_' ? U' ' : name[i]);
    }
    return stripped(out);
}

// The model's documentation worth quoting: none when it is pydantic's or names BaseModel on its first line.
std::u32string documentation_of(const std::u32string& doc) {
    std::u32string text = stripped(doc);
    if (starts_with(text, U"Usage docs:")) return {};
    // For a one-line text find returns npos, and substr then takes all of it.
    std::u32string first_line = text.substr(0, text.find(U'\n'));
    if (first_line.find(U"BaseModel") != std::u32string::npos) return {};
    return text;
}

// The first sentence of a text, its whitespace runs collapsed into single blanks.
std::u32string first_sentence(const std::u32string& text) {
    std::u32string collapsed;
    bool in_space = false;
    for (char32_t c : text) {
        if (is_space(c)) {
            // Only the first character of a whitespace run adds a blank, so a docstring wrapped
            // over several indented lines reads as one line.
            if (!in_space) collapsed.push_back(U' ');
            in_space = true;
        } else {
            collapsed.push_back(c);
            in_space = false;
        }
    }
    for (size_t i = 1; i < collapsed.size(); ++i) {
        char32_t before = collapsed[i - 1];
        // A sentence ends at a mark followed by a blank: "Holds 1.5 units. More" gives "Holds 1.5
        // units.", as the point in 1.5 has no blank after it. The blank itself is left out, and a
        // text without such a place is returned whole.
        if (collapsed[i] == U' ' && (before == U'.' || before == U'!' || before == U'?')) return collapsed.substr(0, i);
    }
    return collapsed;
}

// An empty result means the method has no sentence, which the caller turns into None. The
// comparison is case-sensitive, so "get" gives an empty result too.
std::u32string action_sentence(const std::string& method, bool by_id, const std::u32string& title) {
    if (method == "GET") return by_id ? U"Get one " + title + U" record by its id" : U"Find or list " + title + U" records";
    if (method == "POST") return U"Create a " + title + U" record";
    if (method == "PUT" || method == "PATCH") return U"Update a " + title + U" record by its id";
    if (method == "DELETE") return U"Delete a " + title + U" record by its id";
    return {};
}

// Answers from the cached map when it holds the name. Otherwise it reads all mappers again, so a
// model mapped after the last build is still found; a name that no model has costs a rebuild at
// each call.
py::object model_for_tablename(py::object tablename) {
    py::object cache = state("_TABLENAME_TO_MODEL_CACHE");
    if (!cache.is_none()) {
        int held = PySequence_Contains(cache.ptr(), tablename.ptr());
        // A negative result means a Python error is already set, for example for an unhashable
        // name, and it has to be thrown before any other Python call.
        if (held < 0) throw py::error_already_set();
        if (held == 1) return cache[tablename];
    }
    py::object sqlmodel = native::import_name("corvane_framework.orm", "SQLModel");
    py::list mappers(sqlmodel.attr("_sa_registry").attr("mappers"));
    py::dict rebuilt;
    for (py::handle mapper : mappers) {
        py::object cls = mapper.attr("class_");
        py::object name = attr_or_none(cls, "__tablename__");
        // A class without a text __tablename__ is left out. If two classes carry the same name,
        // the one visited later stays in the map.
        if (PyUnicode_Check(name.ptr())) rebuilt[name] = cls;
    }
    // The map is filled completely before it replaces the old one, so an error during the loop
    // leaves the previous cache in place.
    self_module().attr("_TABLENAME_TO_MODEL_CACHE") = rebuilt;
    return rebuilt.attr("get")(tablename);
}

// A method name as compared with the upper-case names: exactly, and only when it is a text.
std::string method_text(py::handle method) {
    return PyUnicode_Check(method.ptr()) ? py::str(method).cast<std::string>() : std::string();
}

py::object crud_list_search_param(py::handle method, py::handle path) {
    if (method_text(method) != "GET") return py::none();
    py::object reading = crud_route_model(path);
    // Element 1 is the by-id flag: a route for one record has nothing to search.
    if (reading.is_none() || truthy(reading[py::int_(1)])) return py::none();
    py::object table = attr_or_none(reading[py::int_(0)], "__table__");
    if (table.is_none()) return py::none();
    py::module_ sa = native::loaded_module("sqlalchemy");
    py::tuple text_types = py::make_tuple(sa.attr("String"), sa.attr("Text"));
    bool has_text = false;
    for (py::handle column : py::iter(table.attr("columns"))) {
        // Instances of subclasses of the two types count as text as well. One such column is
        // enough, so the loop stops at the first.
        int r = PyObject_IsInstance(column.attr("type").ptr(), text_types.ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1) {
            has_text = true;
            break;
        }
    }
    if (!has_text) return py::none();
    py::dict record;
    record["name"] = "q";
    record["type"] = "str";
    record["required"] = false;
    record["default"] = py::none();
    record["description"] = kSearchDescription;
    record["free_text_search"] = true;
    return record;
}

py::object crud_tool_description(py::handle method_name, py::handle path) {
    const std::string method = method_text(method_name);
    py::object reading = crud_route_model(path);
    if (reading.is_none()) return py::none();
    py::object model = reading[py::int_(0)];
    // The pair is laid out as crud_route_model builds it, the model first and the flag second;
    // both readers depend on that order.
    bool by_id = truthy(reading[py::int_(1)]);

    std::u32string title = title_of(code_points(py::str(model.attr("__name__"))));
    py::object doc = attr_or_none(model, "__doc__");
    std::u32string documentation = doc.is_none() ? std::u32string() : documentation_of(code_points(py::str(doc)));
    std::u32string sentence = documentation.empty() ? std::u32string() : first_sentence(documentation);

    py::object sensitive = native::import_name(kGrellin, "_is_sensitive_field_name");
    py::object skipped = state("_CRUD_DESC_SKIPPED_FIELDS");
    Py_ssize_t max_fields = state("_CRUD_DESC_MAX_FIELDS").cast<Py_ssize_t>();
    size_t max_doc_chars = state("_CRUD_DESC_MAX_DOC_CHARS").cast<size_t>();
    std::vector<std::u32string> kept;
    py::object fields = attr_or_none(model, "model_fields");
    if (!fields.is_none()) {
        for (py::handle name : py::iter(fields)) {
            // The limit counts accepted names only, so skipped, underscored and sensitive fields
            // do not use up places. With a limit of 8, a model whose first two fields are skipped
            // can still show eight others.
            if (static_cast<Py_ssize_t>(kept.size()) >= max_fields) break;
            int skip = PySequence_Contains(skipped.ptr(), name.ptr());
            if (skip < 0) throw py::error_already_set();
            if (skip == 1) continue;
            std::u32string text = code_points(py::str(name));
            if (!text.empty() && text[0] == U'_') continue;
            if (truthy(sensitive(name))) continue;
            kept.push_back(text);
        }
    }

    std::u32string action = action_sentence(method, by_id, title);
    if (action.empty()) return py::none();
    std::u32string description = action + U".";
    // A sentence over the limit is left out whole, not cut. With the limit at 120, one of 120
    // characters is kept and one of 121 is dropped.
    if (!sentence.empty() && sentence.size() <= max_doc_chars) {
        char32_t last = sentence.back();
        description += U" " + sentence;
        // The closing point is added only where the sentence has no end mark, so "Stores users"
        // becomes "Stores users." and "Stores users!" stays as it is.
        if (last != U'.' && last != U'!' && last != U'?') description += U".";
    }
    if (!kept.empty()) {
        description += U" Fields: ";
        for (size_t i = 0; i < kept.size(); ++i) description += (i ? U", " : U"") + kept[i];
        description += U".";
    }
    return from_code_points(description);
}

}  // namespace

// Only one segment, or a segment followed by a plain placeholder, is accepted: "/users" gives
// by_id false, "/users/{id}" gives true, and "/users/export" or "/users/{id}/roles" gives None
// before any table lookup.
py::object crud_route_model(py::handle path) {
    std::vector<std::u32string> segments = segments_of(code_points(py::str(path)));
    if (segments.empty()) return py::none();
    bool by_id = segments.size() == 2 && is_plain_placeholder(segments[1]);
    if (segments.size() != 1 && !by_id) return py::none();
    py::object model = state("_model_for_tablename")(from_code_points(segments[0]));
    if (model.is_none()) return py::none();
    return py::make_tuple(model, py::bool_(by_id));
}

void bind_crud_tools(py::module_& m) {
    m.def("_model_for_tablename", &model_for_tablename, py::arg("tablename"),
          "The mapped model class of a table name, or None (the map is rebuilt on a miss).");
    m.def("_crud_route_model", &crud_route_model, py::arg("path"),
          "(model, by_id) for a generic record route /<table> or /<table>/{id}, else None.");
    m.def("_crud_list_search_param", &crud_list_search_param, py::arg("method"), py::arg("path"),
          "The free-text search record of a generic list route over a model with text columns, else None.");
    m.def("_crud_tool_description", &crud_tool_description, py::arg("method"), py::arg("path"),
          "A description of a generic record route from its model's name, documentation and fields, else None.");
}

}  // namespace kestrum::fennick::tools
