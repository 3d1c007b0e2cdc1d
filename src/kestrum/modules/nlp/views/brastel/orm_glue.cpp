// The ORM conversion's glue: the host of one conversion (section texts, the schema tables read once
// into plain rows, the models and their relationships memoised), the conversions between plain data
// and Python objects, the entry convert_rql_to_orm_query with its escaped report and write-back, and
// the private binding of one conversion context (_OrmConversion) for tests and benchmarks.
#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include <pybind11/eval.h>

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"
#include "kestrum/native/sql_text.hpp"
#include "orm_core.hpp"

namespace kestrum::brastel {

namespace st = native::sql_text;
using namespace orm;

namespace {

constexpr const char* kMapColumns[] = {"subject_variable_name", "variable_name", "entity_type_or_attribute_name",
                                       "variable_type", "context"};

// ---- Python's Unicode rules, read once from the interpreter ----

constexpr const char* kCaseTables = R"PY(
import sys, unicodedata
chars = ''.join(map(chr, range(0x80, 0xD800))) + ''.join(map(chr, range(0xE000, 0x110000)))
upper = []
for c in regex.findall(r'\p{Changes_When_Uppercased}', chars):
    u = c.upper()
    if len(u) != 1 or any(ord(x) < 0x80 for x in u):
        upper.append((ord(c), u))
digits = [(ord(c), unicodedata.decimal(c)) for c in regex.findall(r'\p{Nd}', chars) if c.isdecimal()]
limit = sys.get_int_max_str_digits() if hasattr(sys, 'get_int_max_str_digits') else 0
)PY";

void ensure_orm_tables() {
    ensure_word_ranges();
    if (case_tables_ready()) return;
    py::dict scope;
    scope["regex"] = self_module().attr("regex");
    py::exec(kCaseTables, scope);
    CaseTables tables;
    for (py::handle e : scope["upper"]) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(e);
        tables.upper.emplace_back(t[0].cast<std::uint32_t>(), to_text(native::utf8_of(t[1])));
    }
    for (py::handle e : scope["digits"]) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(e);
        tables.digits.emplace_back(t[0].cast<std::uint32_t>(), t[1].cast<int>());
    }
    tables.int_max_str_digits = scope["limit"].cast<long long>();
    set_case_tables(std::move(tables));
}

// ---- plain data and Python objects ----

py::str py_of(TextView t) { return native::py_text(to_utf8(t)); }
Text orm_text_of(py::handle v) { return to_text(native::utf8_of(v)); }
// A cell or argument as text: None (or NaN) as the empty text, any other value as its str().
std::string cell_text(py::handle v, bool* is_text = nullptr) {
    const bool text = PyUnicode_Check(v.ptr());
    if (is_text) *is_text = text;
    if (text) return native::utf8_of(v);
    if (v.is_none()) return std::string();
    if (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AsDouble(v.ptr()))) return std::string();
    return native::str_utf8_of(v);
}

py::object to_py(const J& j) {
    switch (j.k) {
        case J::K::Null: return py::none();
        case J::K::Bool: return py::bool_(j.b);
        case J::K::Int: {
            PyObject* n = PyLong_FromString(j.s.c_str(), nullptr, 10);
            if (!n) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(n);
        }
        case J::K::Float: return py::float_(j.d);
        case J::K::Text: return native::py_text(j.s);
        case J::K::Array: {
            py::list out(j.items.size());
            for (std::size_t i = 0; i < j.items.size(); ++i) out[i] = to_py(j.items[i]);
            return std::move(out);
        }
        case J::K::Object: {
            py::dict out;
            for (const auto& [k, v] : j.fields) out[native::py_text(k)] = to_py(v);
            return std::move(out);
        }
    }
    return py::none();
}

J from_py(py::handle v) {
    if (v.is_none()) return J::null();
    if (PyBool_Check(v.ptr())) return J::boolean(v.ptr() == Py_True);
    if (PyLong_Check(v.ptr())) return J::integer(native::str_utf8_of(v));
    if (PyFloat_Check(v.ptr())) return J::number(PyFloat_AsDouble(v.ptr()));
    if (PyUnicode_Check(v.ptr())) return J::text(native::utf8_of(v));
    if (PyDict_Check(v.ptr())) {
        J out = J::object();
        for (auto [k, value] : py::reinterpret_borrow<py::dict>(v)) out.set(cell_text(k), from_py(value));
        return out;
    }
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        J out = J::array();
        for (py::handle item : v) out.items.push_back(from_py(item));
        return out;
    }
    return J::text(native::str_utf8_of(v));
}

py::object node_to_py(const Node* n) {
    if (n == nullptr) return py::none();
    py::dict out;
    switch (n->t) {
        case Node::T::And:
        case Node::T::Or: {
            py::list kids;
            for (const NodePtr& k : n->kids) kids.append(node_to_py(k.get()));
            out[n->t == Node::T::And ? "and" : "or"] = kids;
            return std::move(out);
        }
        case Node::T::Not:
            out["not"] = node_to_py(n->kids.empty() ? nullptr : n->kids[0].get());
            return std::move(out);
        case Node::T::Atom:
            out["kind"] = py::str(n->kind);
            for (const auto& [k, v] : n->keys) out[py::str(k)] = py_of(v);
            return std::move(out);
    }
    return py::none();
}

NodePtr node_from_py(py::handle v) {
    if (!PyDict_Check(v.ptr())) return nullptr;
    py::dict d = py::reinterpret_borrow<py::dict>(v);
    for (const char* junction : {"and", "or"}) {
        if (!d.contains(junction)) continue;
        auto n = std::make_shared<Node>();
        n->t = std::string(junction) == "and" ? Node::T::And : Node::T::Or;
        py::object members = d[junction];
        if (PyList_Check(members.ptr()) || PyTuple_Check(members.ptr()))
            for (py::handle m : members) n->kids.push_back(node_from_py(m));
        return n;
    }
    if (d.contains("not")) {
        auto n = std::make_shared<Node>();
        n->t = Node::T::Not;
        n->kids.push_back(node_from_py(d["not"]));
        return n;
    }
    auto n = std::make_shared<Node>();
    n->kind = d.contains("kind") ? cell_text(d["kind"]) : std::string();
    for (auto [k, value] : d) {
        const std::string key = cell_text(k);
        if (key != "kind") n->keys.emplace_back(key, to_text(cell_text(value)));
    }
    return n;
}

// The text cells of one column of a frame (an absent column gives none).
std::vector<py::object> column_cells(const py::object& frame, const char* column) {
    std::vector<py::object> out;
    if (frame.is_none() || !py::bool_(frame.attr("columns").attr("__contains__")(column))) return out;
    for (py::handle v : frame[py::str(column)].attr("tolist")()) out.push_back(py::reinterpret_borrow<py::object>(v));
    return out;
}

std::vector<AttributeRow> attribute_rows(const py::object& frame) {
    const auto types = column_cells(frame, "ENTITY_TYPE_NAME");
    const auto names = column_cells(frame, "ENTITY_ATTR_NAME");
    std::vector<AttributeRow> out;
    const std::size_t n = std::max(types.size(), names.size());
    for (std::size_t i = 0; i < n; ++i) {
        AttributeRow r;
        if (i < types.size()) r.type = cell_text(types[i], &r.type_is_text);
        else r.type_is_text = false;
        if (i < names.size()) r.attribute = cell_text(names[i], &r.attribute_is_text);
        else r.attribute_is_text = false;
        r.type_lower = lower(to_text(r.type));
        r.attribute_lower = lower(to_text(r.attribute));
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<RelationRow> relation_rows(const py::object& frame) {
    const auto names = column_cells(frame, "ENTITY_RELATION_NAME");
    const auto subjects = column_cells(frame, "SUBJECT_ENTITY_TYPE_NAME");
    const auto objects = column_cells(frame, "OBJECT_ENTITY_TYPE_NAME");
    std::vector<RelationRow> out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        RelationRow r;
        r.name = cell_text(names[i], &r.name_is_text);
        if (i < subjects.size()) r.subject = cell_text(subjects[i]);
        if (i < objects.size()) r.object = cell_text(objects[i]);
        r.name_lower = lower(to_text(r.name));
        out.push_back(std::move(r));
    }
    return out;
}

VarMap map_from_df(const py::object& frame) {
    VarMap map;
    if (frame.is_none()) return map;
    std::vector<std::vector<py::object>> columns;
    std::size_t n = static_cast<std::size_t>(py::len(frame));
    for (const char* c : kMapColumns) columns.push_back(column_cells(frame, c));
    for (std::size_t i = 0; i < n; ++i) {
        auto at = [&](int c) { return i < columns[c].size() ? cell_text(columns[c][i]) : std::string(); };
        map.push_back({at(0), at(1), at(2), at(3), at(4)});
    }
    return map;
}

py::object map_to_df(const VarMap& map) {
    py::list rows;
    for (const MapRow& r : map)
        rows.append(py::make_tuple(native::py_text(r.subject_variable_name), native::py_text(r.variable_name),
                                   native::py_text(r.entity_type_or_attribute_name), native::py_text(r.variable_type),
                                   native::py_text(r.context)));
    py::list columns;
    for (const char* c : kMapColumns) columns.append(c);
    return self_module().attr("DataFrame")(rows, py::arg("columns") = columns);
}

template <class F>
auto refusing_orm(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const OrmError& e) {
        throw py::value_error(e.what());
    }
}

// ---- the host of one conversion ----

class PyHost final : public Host {
public:
    explicit PyHost(std::shared_ptr<const SchemaTables> fixed = nullptr)
        : m_(self_module()),
          tamberl_(native::loaded_module("kestrum.modules.nlp.platform.tamberl")),
          fixed_(std::move(fixed)) {}

    // The sections found as the data utilities find them (the same words, levels, keywords and
    // delimiters, the last occurrence of each), each given as it stands in the query: its span of the
    // original text, so that values keep their blanks and brackets their places.
    Sections sections(const std::string& rql) override {
        Sections out;
        st::SectionTokens tokens = st::section_tokens(rql);
        for (std::size_t i : tokens.unicode_words) {
            const std::string_view word = tokens.words[i];
            tokens.codes[i] = st::section_code(native::utf8_of(native::py_text(word).attr("upper")()));
        }
        const auto& table = st::section_table();
        out.texts.resize(table.size());
        for (std::size_t r = 0; r < table.size(); ++r)
            out.texts[r] = span_of(rql, tokens, table[r].keyword, table[r].delimiters, table[r].modifiers_separately,
                                   table[r].offset);
        if (out.texts[static_cast<std::size_t>(st::section_index("WITH"))])
            out.with_text = span_of(rql, tokens, "WITH", {"HAVING", "UNION"}, true, 0);
        return out;
    }

    static std::optional<std::string> span_of(const std::string& text, const st::SectionTokens& t,
                                              std::string_view keyword_text, const std::vector<std::string>& delimiter_texts,
                                              bool separately, long long target) {
        static const std::uint8_t open = st::section_code("("), close = st::section_code(")");
        const std::uint8_t keyword = st::section_code(std::string(keyword_text));
        std::uint32_t delimiters = 0;
        for (const std::string& d : delimiter_texts)
            if (const std::uint8_t c = st::section_code(d); c != 0) delimiters |= std::uint32_t{1} << c;
        const std::size_t n = t.codes.size();
        std::vector<std::size_t> clause, last;
        long long level = 0;
        std::uint8_t previous = 0;
        bool in_section = false, closed = false;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t code = t.codes[i];
            const bool is_keyword = code == keyword;
            if (previous == open) ++level;
            if (code == close) --level;
            if (level == 0 && is_keyword) {
                clause.clear();
                closed = false;
                in_section = true;
            }
            const bool is_delimiter = (delimiters >> code) & 1U;
            if (in_section && level >= target) {
                if (!is_delimiter) {
                    if (!(is_keyword && separately)) clause.push_back(i);
                } else if (code == close) {
                    clause.push_back(i);
                }
            }
            if (level == 0 && (is_delimiter || i + 1 == n) && !closed) {
                if (!clause.empty()) last.swap(clause);
                in_section = false;
                closed = true;
            }
            previous = code;
        }
        if (last.empty()) return std::nullopt;
        // Each run of consecutive words as written; runs (words left out below the top level of an
        // unbalanced text) joined by a blank.
        std::string out;
        for (std::size_t k = 0; k < last.size();) {
            std::size_t e = k;
            while (e + 1 < last.size() && last[e + 1] == last[e] + 1) ++e;
            const std::string_view first = t.words[last[k]], final = t.words[last[e]];
            const std::size_t from = static_cast<std::size_t>(first.data() - text.data());
            const std::size_t to = static_cast<std::size_t>(final.data() + final.size() - text.data());
            if (!out.empty()) out += ' ';
            out.append(text, from, to - from);
            k = e + 1;
        }
        return out;
    }

    const SchemaTables& tables() override {
        if (fixed_) return *fixed_;
        if (!own_) {
            py::tuple frames = m_.attr("grellin_data_model_from_apps_models")(py::none(), py::none());
            auto t = std::make_shared<SchemaTables>();
            t->attributes = attribute_rows(frames[1]);
            t->relations = relation_rows(frames[2]);
            own_ = std::move(t);
        }
        return *own_;
    }

    py::object model(const std::string& name) {
        if (auto it = models_.find(name); it != models_.end()) return it->second;
        py::object model = tamberl_.attr("dw_obtain_model_by_name")(native::py_text(name));
        models_.emplace(name, model);
        return model;
    }

    bool has_model(const std::string& name) override { return native::py_truthy(model(name)); }

    std::optional<std::string> primary_key(const std::string& name) override {
        if (auto it = keys_.find(name); it != keys_.end()) return it->second;
        py::object column = m_.attr("_get_primary_key_column")(model(name));
        std::optional<std::string> key;
        if (!column.is_none()) key = cell_text(column.attr("key"));
        keys_.emplace(name, key);
        return key;
    }

    const ModelRelationships& relationships(const std::string& name) override {
        if (auto it = relationships_.find(name); it != relationships_.end()) return it->second;
        ModelRelationships out;
        py::object m = model(name);
        out.model_found = native::py_truthy(m);
        if (out.model_found) {
            py::object mapper;
            try {
                mapper = m_.attr("inspect")(m);
                out.inspected = true;
            } catch (py::error_already_set&) {
                out.inspected = false;
            }
            if (out.inspected) {
                for (py::handle rel : mapper.attr("relationships")) {
                    Relationship r;
                    py::object key = rel.attr("key");
                    r.key = native::py_truthy(key) ? cell_text(key) : std::string();
                    py::object target = py::getattr(rel, "mapper", py::none());
                    if (!target.is_none()) r.target = cell_text(target.attr("class_").attr("__name__"));
                    py::object secondary = py::getattr(rel, "secondary", py::none());
                    if (!secondary.is_none()) {
                        py::object table_name = py::getattr(secondary, "name", py::none());
                        if (native::py_truthy(table_name)) r.secondary = cell_text(table_name);
                    }
                    out.relationships.push_back(std::move(r));
                }
            }
        }
        return relationships_.emplace(name, std::move(out)).first->second;
    }

private:
    py::module_ m_, tamberl_;
    std::shared_ptr<const SchemaTables> fixed_, own_;
    std::unordered_map<std::string, py::object> models_;
    std::unordered_map<std::string, std::optional<std::string>> keys_;
    std::unordered_map<std::string, ModelRelationships> relationships_;
};

// ---- the entry ----

std::string escaped(const py::object& escape, const std::string& text) {
    return native::utf8_of(escape(native::py_text(text)));
}

bool waiting(const py::object& entity) {
    py::object status = entity.attr("db_query_string_creation_status");
    return PyUnicode_Check(status.ptr()) && native::utf8_of(status) == kNotYetCreated;
}

// Only a stored RQL query is converted: the dialect "RQL" in any letter case, or none given.
bool rql_dialect(const py::object& entity) {
    py::object dialect = entity.attr("db_query_dialect");
    if (dialect.is_none()) return true;
    if (!PyUnicode_Check(dialect.ptr())) return false;
    const Text d(strip(orm_text_of(dialect)));
    return d.empty() || lower(d) == U"rql";
}

std::string stored_query(const py::object& entity) {
    py::object stored = entity.attr("db_query_string");
    if (stored.is_none() || !native::py_truthy(stored)) return std::string();
    return native::str_utf8_of(stored);
}

// The report of a conversion: the sections as the data utilities give them, the query specification's JSON
// text and its joins, every text escaped.
std::string orm_report(const py::object& shown_sections, const py::object& spec_py, const py::object& json_text) {
    py::module_ m = self_module();
    py::object escape = m.attr("html").attr("escape");
    py::object translate = m.attr("_");
    auto heading = [&](const char* english) {
        return "<h2>" + escaped(escape, native::str_utf8_of(translate(english))) + "</h2><hr>";
    };
    std::string report = heading("RQL elements:");
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(shown_sections)) {
        if (value.is_none() || !native::py_truthy(value)) continue;
        report += escaped(escape, native::str_utf8_of(name)) + ": " + escaped(escape, native::str_utf8_of(value)) +
                  "<br><br>";
    }
    report += heading("ORM JSON spec:");
    report += "<pre>" + escaped(escape, native::utf8_of(json_text)) + "</pre>";
    report += heading("Join Resolution:");
    py::list joins;
    if (PyDict_Check(spec_py.ptr())) {
        py::object entry = spec_py.attr("get")("joins");
        if (!entry.is_none()) joins = py::list(entry);
    }
    if (!joins.empty()) {
        report += "<table border='1' cellpadding='6' cellspacing='0'><tr><th>Left Model</th><th>RQL Relation</th>"
                  "<th>ORM Relationship</th><th>Join Type</th></tr>";
        for (py::handle join : joins) {
            auto cell = [&](const char* key, const char* fallback_key, const char* fallback) {
                py::object v = join.attr("get")(key);
                if (v.is_none() && fallback_key) v = join.attr("get")(fallback_key);
                return escaped(escape, v.is_none() ? std::string(fallback) : native::str_utf8_of(v));
            };
            report += "<tr><td>" + cell("left", nullptr, "") + "</td><td>" + cell("source_rel", "rel", "") +
                      "</td><td>" + cell("rel", nullptr, "") + "</td><td>" + cell("type", nullptr, "inner") +
                      "</td></tr>";
        }
        report += "</table>";
    } else {
        report += "<div>" + escaped(escape, native::str_utf8_of(translate("No relationship joins were generated."))) +
                  "</div>";
    }

    return report;
}

py::tuple convert_rql_to_orm_query(py::object entity, py::object session) {
    ensure_orm_tables();
    py::module_ m = self_module();
    if (!waiting(entity) || !rql_dialect(entity))
        return py::make_tuple(entity, py::dict(), "<div>Query string already created</div><br>");

    const std::string rql = stored_query(entity);
    py::object shown_sections =
        native::loaded_module("kestrum.modules.nlp.platform.tamberl").attr("parse_query_sections")(native::py_text(rql));
    PyHost host;
    Conversion conversion(host);
    const J spec = refusing_orm([&] { return conversion.convert(to_text(rql), nullptr); });
    py::object spec_py = to_py(spec);
    py::object json_text = m.attr("json").attr("dumps")(spec_py, py::arg("indent") = 2, py::arg("default") = py::module_::import("builtins").attr("str"));

    const std::string report = orm_report(shown_sections, spec_py, json_text);

    if (waiting(entity)) {
        entity.attr("nl_answer_description") =
            native::py_text("This NLAnswer was converted from:\n\n" + stored_query(entity));
        entity.attr("db_query_string") = json_text;
        entity.attr("db_query_string_creation_status") = kCreated;
        entity.attr("db_query_dialect") = "ORM";
        session.attr("add")(entity);
        session.attr("commit")();
        session.attr("refresh")(entity);
    }
    return py::make_tuple(entity, spec_py, native::py_text(report));
}

// ---- the private binding of one conversion context ----

class OrmSchema {
public:
    OrmSchema(const py::object& attributes, const py::object& relations) {
        ensure_orm_tables();
        auto t = std::make_shared<SchemaTables>();
        t->attributes = attribute_rows(attributes);
        t->relations = relation_rows(relations);
        tables_ = std::move(t);
    }
    std::shared_ptr<const SchemaTables> tables_;
};

class OrmConversion {
public:
    explicit OrmConversion(py::object schema) : host_(schema.is_none() ? nullptr : schema.cast<OrmSchema&>().tables_),
                                                 conversion_(host_) {
        ensure_orm_tables();
    }

    py::tuple strip_optional_(py::object name) {
        if (!PyUnicode_Check(name.ptr())) return py::make_tuple(name, false);
        auto [n, optional] = strip_optional(orm_text_of(name));
        return py::make_tuple(py_of(n), optional);
    }

    py::object add_var_map_(py::object frame, py::object subject, py::object variable, py::object name,
                            py::object type, py::object context) {
        const std::string wanted = cell_text(variable);
        for (const auto& cell : column_cells(frame, "variable_name"))
            if (cell_text(cell) == wanted && PyUnicode_Check(cell.ptr()) == PyUnicode_Check(variable.ptr())) return frame;
        py::list row;
        row.append(py::make_tuple(subject, variable, name, type, context));
        py::list columns;
        for (const char* c : kMapColumns) columns.append(c);
        py::object added = self_module().attr("DataFrame")(row, py::arg("columns") = columns);
        return self_module().attr("concat")(py::make_tuple(frame, added), py::arg("ignore_index") = true);
    }

    py::tuple lookup_var_(py::object frame, const std::string& variable) {
        const Lookup l = lookup_var(map_from_df(frame), variable);
        return py::make_tuple(native::py_text(l.name), native::py_text(l.type), native::py_text(l.subject),
                              native::py_text(l.context));
    }

    py::object find_relation_rows_(const std::string& relation, py::object frame) {
        py::list positions;
        for (std::size_t i : find_relation_rows(relation, relation_rows(frame))) positions.append(i);
        return frame.attr("iloc")[positions];
    }

    py::tuple resolve_relationship_(py::object subject, py::object token, py::object hint) {
        if (!PyUnicode_Check(subject.ptr())) {
            // A null name fails as the model look-up fails on it.
            native::loaded_module("kestrum.modules.nlp.platform.tamberl").attr("dw_obtain_model_by_name")(subject);
            throw py::type_error("subject_type_name must be text");
        }
        const std::string t = token.is_none() ? std::string() : cell_text(token);
        const std::string h = hint.is_none() ? std::string() : cell_text(hint);
        auto [key, target] = resolve_relationship_on_model(host_, native::utf8_of(subject), t, h);
        return py::make_tuple(native::py_text(key), native::py_text(target));
    }

    py::tuple find_attribute_owner_(const std::string& attribute, py::object frame, py::object hint) {
        auto [owner, name] =
            find_attribute_owner(attribute, attribute_rows(frame), hint.is_none() ? std::string() : cell_text(hint));
        return py::make_tuple(native::py_text(owner), native::py_text(name));
    }

    py::object build_having_condition_(py::object atom, py::object frame, py::object) {
        NodePtr n = node_from_py(atom);
        if (!n) n = Node::atom("");
        return to_py(conversion_.build_having_condition(*n, map_from_df(frame)));
    }

    py::object convert_(py::object rql, py::object outer) {
        if (!PyUnicode_Check(rql.ptr())) py::getattr(rql, "strip");  // fails as a text method would
        const VarMap scope = map_from_df(outer);
        return to_py(refusing_orm([&] { return conversion_.convert(orm_text_of(rql), outer.is_none() ? nullptr : &scope); }));
    }

    py::cpp_function clause_converter(py::object frame, py::object attributes, py::object convert) {
        auto map = std::make_shared<VarMap>(map_from_df(frame));
        auto rows = std::make_shared<std::vector<AttributeRow>>(attribute_rows(attributes));
        OrmConversion* self = this;
        py::object owner = py::cast(this, py::return_value_policy::reference);  // keeps the context alive
        return py::cpp_function(
            [self, owner, map, rows, convert](py::object tree, py::object clause_context) {
                const bool having = PyUnicode_Check(clause_context.ptr()) && native::utf8_of(clause_context) == "having";
                NodePtr n = node_from_py(tree);
                Conversion::SubConvert sub = [&](TextView query, const VarMap& scope) {
                    if (convert.is_none()) return self->conversion_.convert(query, &scope, 1);
                    return from_py(convert(py_of(query), map_to_df(scope)));
                };
                return to_py(refusing_orm([&] { return self->conversion_.build_clause_spec(n.get(), having, *map, *rows, sub); }));
            },
            py::name("_build_clause_spec"), py::arg("tree"), py::arg("clause_context") = "where",
            "The clause specification of a boolean tree, over this query's map and attribute table.");
    }

    py::tuple sections_(const std::string& rql) {
        const Host::Sections s = host_.sections(rql);
        py::dict out;
        const auto& table = st::section_table();
        for (std::size_t i = 0; i < table.size(); ++i)
            out[py::str(table[i].keyword)] = s.texts[i] ? py::object(native::py_text(*s.texts[i])) : py::object(py::none());
        return py::make_tuple(out, s.with_text ? py::object(native::py_text(*s.with_text)) : py::object(py::none()));
    }

private:
    PyHost host_;
    Conversion conversion_;
};

py::object collect_atoms_py(py::handle tree, py::list atoms) {
    if (!PyDict_Check(tree.ptr())) return std::move(atoms);
    py::dict d = py::reinterpret_borrow<py::dict>(tree);
    for (const char* junction : {"and", "or"})
        if (d.contains(junction)) {
            for (py::handle child : py::object(d[junction])) collect_atoms_py(child, atoms);
            return std::move(atoms);
        }
    if (d.contains("not")) return collect_atoms_py(d["not"], atoms);
    py::object kind = d.attr("get")("kind");
    if (native::py_truthy(kind)) atoms.append(tree);
    return std::move(atoms);
}

}  // namespace

void bind_orm(py::module_& m) {
    m.def(
        "_orm_conversion_report",
        [](py::object sections, py::object spec, py::object json_text) {
            return native::py_text(orm_report(sections, spec, json_text));
        },
        py::arg("sections"), py::arg("spec"), py::arg("json_text"),
        "The HTML report of an ORM conversion (sections, specification JSON, join table).");
    m.def("convert_rql_to_orm_query", &convert_rql_to_orm_query, py::arg("NLAnswer_entity"), py::arg("session"),
          "Converts the RQL stored in an NL Answer to an ORM query specification, stores it with the dialect "
          "\"ORM\" and returns (record, specification, HTML report).");

    py::class_<OrmSchema, std::shared_ptr<OrmSchema>>(m, "_OrmSchema",
                                                      "The schema tables of ORM conversions, read once into plain rows.")
        .def(py::init<py::object, py::object>(), py::arg("schema_entity_attributes"), py::arg("schema_relations"));

    // One conversion context, as convert_rql_to_orm_query creates for each call; the helpers carry
    // their names and signatures. Without a schema the tables come from the host models once.
    py::class_<OrmConversion>(m, "_OrmConversion", "The context of one ORM conversion (tests and benchmarks).")
        .def(py::init<py::object>(), py::arg("schema") = py::none())
        .def("_strip_optional", &OrmConversion::strip_optional_, py::arg("var_name"))
        .def("_add_var_map", &OrmConversion::add_var_map_, py::arg("rql_variables_map_df"),
             py::arg("subject_variable_name"), py::arg("variable_name"), py::arg("entity_type_or_attribute_name"),
             py::arg("variable_type"), py::arg("context") = "inner_scope")
        .def("_lookup_var", &OrmConversion::lookup_var_, py::arg("rql_variables_map_df"), py::arg("variable_name"))
        .def("_find_relation_rows", &OrmConversion::find_relation_rows_, py::arg("relation_name"),
             py::arg("schema_relations_df"))
        .def("_resolve_relationship_on_model", &OrmConversion::resolve_relationship_, py::arg("subject_type_name"),
             py::arg("relation_token"), py::arg("object_type_hint") = py::none())
        .def("_find_attribute_owner", &OrmConversion::find_attribute_owner_, py::arg("attribute_name"),
             py::arg("schema_entity_attributes_df"), py::arg("subject_name_hint") = py::none())
        .def("_parse_rql_value",
             [](OrmConversion&, std::optional<std::string> v) {
                 if (!v) return to_py(parse_rql_value(std::nullopt));
                 return to_py(parse_rql_value(to_text(*v)));
             },
             py::arg("value_str"))
        .def("_parse_in_list", [](OrmConversion&, const std::string& v) { return to_py(parse_in_list(to_text(v))); },
             py::arg("value_str"))
        .def("_outer_parens_wrap", [](OrmConversion&, const std::string& e) { return outer_parens_wrap(to_text(e)); },
             py::arg("expr"))
        .def("_strip_outer_parens",
             [](OrmConversion&, const std::string& e) { return py_of(strip_outer_parens(to_text(e))); }, py::arg("expr"))
        .def("_split_top_level",
             [](OrmConversion&, const std::string& text, const std::vector<std::string>& separators) {
                 std::vector<Text> seps;
                 for (const auto& s : separators) seps.push_back(to_text(s));
                 py::list out;
                 for (const Text& p : split_top_level(to_text(text), seps)) out.append(py_of(p));
                 return out;
             },
             py::arg("text"), py::arg("separators"))
        .def("_extract_parenthesized",
             [](OrmConversion&, const std::string& text, long long start) {
                 auto [inner, end] = extract_parenthesized(to_text(text), start);
                 return py::make_tuple(py_of(inner), end);
             },
             py::arg("text"), py::arg("start_idx"))
        .def("_parse_atom",
             [](OrmConversion&, const std::string& e, py::object ctx) {
                 const bool having = PyUnicode_Check(ctx.ptr()) && native::utf8_of(ctx) == "having";
                 return node_to_py(parse_atom(to_text(e), having).get());
             },
             py::arg("expr"), py::arg("clause_context") = "where")
        .def("_parse_boolean",
             [](OrmConversion&, const std::string& e, py::object ctx) {
                 const bool having = PyUnicode_Check(ctx.ptr()) && native::utf8_of(ctx) == "having";
                 return node_to_py(parse_boolean(to_text(e), having).get());
             },
             py::arg("expr"), py::arg("clause_context") = "where")
        .def("_collect_atoms",
             [](OrmConversion&, py::object tree, py::object atoms) {
                 return collect_atoms_py(tree, atoms.is_none() ? py::list() : py::reinterpret_borrow<py::list>(atoms));
             },
             py::arg("tree"), py::arg("atoms") = py::none())
        .def("_parse_with_subqueries",
             [](OrmConversion&, py::object clause) {
                 std::optional<Text> text;
                 if (!clause.is_none()) text = orm_text_of(clause);
                 py::list out;
                 for (const WithSubquery& s : parse_with_subqueries(text)) {
                     py::dict d;
                     py::list vars;
                     for (const Text& v : s.vars) vars.append(py_of(v));
                     d["vars"] = vars;
                     d["query"] = py_of(s.query);
                     out.append(d);
                 }
                 return out;
             },
             py::arg("with_clause"))
        .def("_split_union_queries",
             [](OrmConversion&, const std::string& rql) {
                 py::list out;
                 for (const Text& p : split_union_queries(to_text(rql))) out.append(py_of(p));
                 return out;
             },
             py::arg("rql_string"))
        .def("_extract_top_level_limit_value",
             [](OrmConversion&, py::object value) -> py::object {
                 if (!native::py_truthy(value)) return py::none();
                 auto digits = extract_top_level_limit_value(to_text(native::str_utf8_of(value)));
                 return digits ? to_py(J::integer(*digits)) : py::none();
             },
             py::arg("rql_text"))
        .def("_build_having_condition", &OrmConversion::build_having_condition_, py::arg("atom"),
             py::arg("rql_variables_map_df"), py::arg("schema_entity_attributes"))
        .def("_convert_rql_to_orm_spec", &OrmConversion::convert_, py::arg("rql_string"),
             py::arg("outer_scope_map_df") = py::none())
        .def("_sections", &OrmConversion::sections_, py::arg("rql_string"),
             "The sections of a query as the conversion reads them (keyword first, as written) and the WITH text.")
        .def("_make_clause_converter", &OrmConversion::clause_converter, py::arg("rql_variables_map_df"),
             py::arg("schema_entity_attributes"), py::arg("convert_rql_to_orm_spec") = py::none(),
             "The clause converter _build_clause_spec(tree, clause_context='where') of one query.");
}

}  // namespace kestrum::brastel
