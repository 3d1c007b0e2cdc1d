// The private binding of the text core over plain tables, for its own table tests and the benchmark:
// entity types, attributes, relations and models given as Python data, read once into C++.
#include <algorithm>
#include <map>

#include "brastel.hpp"
#include "kestrum/native/py_text.hpp"
#include "kestrum/native/sql_literals.hpp"
#include "kestrum/native/sql_text.hpp"

#include <pybind11/eval.h>

namespace kestrum::brastel {

namespace {

namespace st = native::sql_text;

// Folds byte by byte, so a multi-byte UTF-8 letter is not folded as one character. The cast to
// unsigned char is needed because std::tolower is undefined for negative values other than EOF.
std::string lower_text(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// One model table entry. lower_columns runs parallel to columns: index i in both is the same
// column, which column_of relies on. An empty key means that no primary key was given.
struct Model {
    std::string name, table, lower_name, lower_table;
    std::vector<std::string> lower_columns;
    std::optional<std::string> key;
    std::vector<std::pair<std::string, std::string>> columns;  // (column, kind: text, number, date)
};

// Answers the converter's questions from tables held in memory, without a database. Names are
// mostly compared through lower_text and returned in their stored spelling; attribute() is the
// exception, as it compares the attribute name exactly.
class TableResolver final : public core::Resolver {
public:
    // Each of the four sections may be absent and then stays empty. Within a model only "table" is
    // required: a missing one raises KeyError, while "key" and "columns" may be left out.
    TableResolver(const py::dict& tables, bool log) : log_(log) {
        if (tables.contains("entity_types"))
            for (py::handle t : tables["entity_types"]) types_.push_back(native::utf8_of(t));
        // The type is folded before it becomes the map key, so lists given under "Person" and
        // "person" end up in one entry.
        if (tables.contains("attributes"))
            for (auto [type, names] : py::dict(tables["attributes"]))
                for (py::handle n : names) attributes_[lower_text(native::utf8_of(type))].push_back(native::utf8_of(n));
        if (tables.contains("relations"))
            for (py::handle r : tables["relations"]) {
                py::tuple row = py::tuple(py::reinterpret_borrow<py::object>(r));
                relations_.push_back({native::utf8_of(row[0]), native::utf8_of(row[1]), native::utf8_of(row[2]),
                                      native::utf8_of(row[3])});
            }
        if (tables.contains("models"))
            for (auto [name, entry] : py::dict(tables["models"])) {
                py::dict d = py::reinterpret_borrow<py::dict>(entry);
                // The initialiser follows the member order of Model. The lower-case fields start
                // empty and are filled below, once the names and columns they derive from are in
                // place.
                Model model{native::utf8_of(name), native::utf8_of(d["table"]), "", "", {}, std::nullopt, {}};
                if (d.contains("key") && !d["key"].is_none()) model.key = native::utf8_of(d["key"]);
                if (d.contains("columns"))
                    for (auto [column, kind] : py::dict(d["columns"]))
                        model.columns.emplace_back(native::utf8_of(column), native::utf8_of(kind));
                model.lower_name = lower_text(model.name);
                model.lower_table = lower_text(model.table);
                for (const auto& c : model.columns) model.lower_columns.push_back(lower_text(c.first));
                models_.push_back(std::move(model));
            }
    }

    // Left to Python because upper-casing can change the length of a text: "ß" becomes "SS", which
    // a bytewise loop cannot do.
    std::string unicode_upper(std::string_view text) override {
        return native::utf8_of(native::py_text(text).attr("upper")());
    }
    // Python's capitalize also lowers the rest of the text, so "fooBAR" gives "Foobar".
    std::string unicode_capitalize(std::string_view text) override {
        return native::utf8_of(native::py_text(text).attr("capitalize")());
    }
    // The first match wins and its stored spelling is returned: with "Person" in the table,
    // "PERSON" gives "Person".
    std::optional<std::string> subject_entity_type(const std::string& name) override {
        for (const std::string& t : types_)
            if (lower_text(t) == lower_text(name)) return t;
        return std::nullopt;
    }
    // "*" leaves the subject or object open; the verb has no such wildcard. Rows keep table order
    // and duplicates, and found is false exactly when no row matched.
    core::RelationSearch relation(const std::string& s, const std::string& verb, const std::string& o) override {
        core::RelationSearch out;
        for (const core::RelationRow& r : relations_) {
            if (lower_text(r.name) != lower_text(verb)) continue;
            if (s != "*" && lower_text(r.subject) != lower_text(s)) continue;
            if (o != "*" && lower_text(r.object) != lower_text(o)) continue;
            out.rows.emplace_back(r.subject, r.object);
        }
        out.found = !out.rows.empty();
        return out;
    }
    // The type is matched without regard to case but the attribute name exactly: with "name"
    // listed for Person, ("PERSON", "name") is found and ("Person", "Name") is not.
    std::optional<std::string> attribute(const std::string& type, const std::string& name) override {
        auto it = attributes_.find(lower_text(type));
        if (it == attributes_.end()) return std::nullopt;
        for (const std::string& a : it->second)
            if (a == name) return a;
        return std::nullopt;
    }
    // Accepts either the model's name or its table's name; the first entry in table order wins.
    // The pointer refers into models_, which is filled only in the constructor, so it stays valid
    // as long as the resolver is neither moved nor destroyed.
    const Model* model(const std::string& name) const {
        const std::string key = lower_text(name);
        for (const Model& m : models_)
            if (m.lower_name == key || m.lower_table == key) return &m;
        return nullptr;
    }
    bool has_model(const std::string& name) override { return model(name) != nullptr; }
    std::string table_name(const std::string& name) override {
        const Model* m = model(name);
        return m ? m->table : std::string();
    }
    // An unknown model and a model without a key both give nullopt; has_model tells them apart.
    std::optional<std::string> primary_key(const std::string& name) override {
        const Model* m = model(name);
        return m ? m->key : std::nullopt;
    }
    // Returns the stored pair of column and kind, or null when either the model or the column is
    // unknown. column() uses the first half and format_value the second.
    const std::pair<std::string, std::string>* column_of(const std::string& name, const std::string& attribute) const {
        const Model* m = model(name);
        if (!m) return nullptr;
        const std::string key = lower_text(attribute);
        for (std::size_t i = 0; i < m->columns.size(); ++i)
            if (m->lower_columns[i] == key) return &m->columns[i];
        return nullptr;
    }
    std::optional<std::string> column(const std::string& name, const std::string& attribute) override {
        const auto* c = column_of(name, attribute);
        if (!c) return std::nullopt;
        return c->first;
    }
    // Turns a raw value into SQL text by the column's kind; an unknown column counts as text. A
    // number column takes only what number_literal accepts and otherwise throws, which guarded()
    // reports to Python as ValueError.
    std::string format_value(const std::string& name, const std::string& attribute, const std::string& value) override {
        const auto* c = column_of(name, attribute);
        const std::string kind = c ? c->second : "text";
        if (kind == "number") {
            if (auto n = native::number_literal(value)) return *n;
            throw core::ConversionError("Not a number: " + value);
        }
        // Only these two words, in any case, become the unquoted CURRENT_DATE. Any other value of
        // a date column falls through and is quoted like text.
        if (kind == "date" && (lower_text(value) == "today()" || lower_text(value) == "now")) return "CURRENT_DATE";
        return native::quote_string_literal(value, native::QuoteStyle::Standard);
    }
    const std::vector<core::RelationRow>& relation_rows() override { return relations_; }
    bool log_enabled() override { return log_; }
    void log(const std::vector<std::string>& parts) override { lines_.push_back(parts); }

    // Public because TextCore::logs() reads and empties it directly. It grows with each log() call
    // until then.
    std::vector<std::vector<std::string>> lines_;

private:
    bool log_;
    std::vector<std::string> types_;
    std::map<std::string, std::vector<std::string>> attributes_;
    std::vector<core::RelationRow> relations_;
    std::vector<Model> models_;
};

// None gives an empty map. A row may be any iterable that converts to a tuple; it needs at least
// five entries, and further ones are ignored.
core::VarMap map_of(const py::object& rows) {
    core::VarMap map;
    if (rows.is_none()) return map;
    for (py::handle r : rows) {
        py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(r));
        map.push_back({native::utf8_of(t[0]), native::utf8_of(t[1]), native::utf8_of(t[2]), native::utf8_of(t[3]),
                       native::utf8_of(t[4])});
    }
    return map;
}

py::list rows_of(const core::VarMap& map) {
    py::list out;
    for (const core::MapRow& r : map)
        out.append(py::make_tuple(r.subject_variable_name, r.variable_name, r.entity_type_or_attribute_name,
                                  r.variable_type, r.context));
    return out;
}

// Python-facing wrapper that owns the resolver and the converter built on it, and translates
// between plain Python data and the core's structures. resolver_ must stay declared before
// converter_, since members are built in declaration order.
class TextCore {
public:
    TextCore(const py::dict& tables, std::string locale, bool log)
        : resolver_(tables, log), converter_(resolver_, std::move(locale)) {
        // Done at construction so that the Unicode word ranges are in place before any method
        // hands text to the converter.
        ensure_word_ranges();
    }

    // Runs a core call and turns ConversionError into Python's ValueError with the same message.
    // Other exceptions pass through untouched.
    template <class F>
    auto guarded(F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (const core::ConversionError& e) {
            throw py::value_error(e.what());
        }
    }

    // A None outer is passed as a null pointer, not as an empty map, so the converter can tell "no
    // outer query" from "an outer query without variables". The map is a local that outlives the
    // call using its address.
    std::string convert(const std::string& rql, py::object outer, int level, bool returning) {
        const core::VarMap map = map_of(outer);
        return guarded([&] { return converter_.convert(rql, outer.is_none() ? nullptr : &map, level, returning); });
    }
    std::string sentence(const std::string& rql) {
        return guarded([&] { return converter_.sentence(rql); });
    }
    py::list triplets(py::object where) {
        // None stays an empty optional, distinct from an empty WHERE text.
        std::optional<std::string> text;
        if (!where.is_none()) text = native::utf8_of(where);
        py::list out;
        for (core::Triplet t : converter_.where_triplets(text)) {
            py::dict d;
            d["Subject"] = t.subject;
            d["Relation or Attribute"] = t.relation;
            d["Object"] = t.object;
            d["Object Attribute Modifiers"] = t.modifiers;
            out.append(d);
        }
        return out;
    }
    // Works on a C++ copy of the triplet; the caller's dict is left as it was. The copy is read
    // back only after svo_names has run, so changes made to it show in the last element of the
    // result. The two optional flags are reported there but not read from the input.
    py::tuple svo_names(py::dict triplet, py::object rows) {
        core::Triplet t{native::utf8_of(triplet["Subject"]), native::utf8_of(triplet["Relation or Attribute"]),
                        native::utf8_of(triplet["Object"]), native::utf8_of(triplet["Object Attribute Modifiers"])};
        const core::SvoNames n = converter_.svo_names(t, map_of(rows));
        py::dict changed;
        changed["Subject"] = t.subject;
        changed["Relation or Attribute"] = t.relation;
        changed["Object"] = t.object;
        changed["Object Attribute Modifiers"] = t.modifiers;
        changed["subject_is_optional"] = t.subject_is_optional;
        changed["object_is_optional"] = t.object_is_optional;
        return py::make_tuple(n.modifiers, n.subject_name, n.object_name, n.relation, n.subject_type, n.object_type,
                              changed);
    }
    // The steps depend on each other: the text is first split into sections, the WHERE section
    // yields the triplets, and both then go into the variable mapping together with the outer
    // rows.
    py::list map_variables(const std::string& rql, py::object outer) {
        const auto sections = converter_.sections(rql);
        const auto triplets = converter_.where_triplets(sections[static_cast<std::size_t>(st::section_index("WHERE"))]);
        return rows_of(guarded([&] { return converter_.map_variables(triplets, sections, map_of(outer)); }));
    }
    py::tuple lookup(const std::string& variable, py::object rows) {
        const core::Lookup l = core::lookup(variable, map_of(rows));
        return py::make_tuple(l.name, l.type, l.subject, l.context);
    }
    std::string replace(const std::string& text, py::object rows) {
        return guarded([&] { return converter_.replace_variables(text, map_of(rows)); });
    }
    py::list sub_clauses(const std::string& rql, int level) {
        py::list out;
        for (const core::SubClause& c : converter_.identify_sub_clauses(rql, level)) {
            py::dict d;
            d["CLAUSE_TYPE"] = c.clause_type;
            d["ORIGINAL_CLAUSE"] = c.original;
            d["ORIGINAL_CLAUSE_CONTENT"] = c.content;
            d["COMPLETE_CLAUSE_FOR_CONTENT"] = c.complete;
            out.append(d);
        }
        return out;
    }
    // Gives Python a pair, in the order the converter returns it: the SQL first, then the
    // remaining text.
    py::tuple extract(const std::string& rql, const std::string& without, int level, py::object rows) {
        auto [sql, rest] = guarded([&] { return converter_.extract_sub_queries(rql, without, level, map_of(rows)); });
        return py::make_tuple(sql, rest);
    }
    // Hands over the collected lines and empties the store, so a second call without work in
    // between returns an empty list.
    py::list logs() {
        py::list out;
        for (const auto& parts : resolver_.lines_) {
            py::list entry;
            for (const std::string& p : parts) entry.append(p);
            out.append(entry);
        }
        resolver_.lines_.clear();
        return out;
    }
    std::string capitalize(const std::string& text) { return core::capitalize(text, resolver_); }

private:
    TableResolver resolver_;
    core::Converter converter_;
};

// Lists the non-ASCII word characters as inclusive code-point ranges. chars skips the surrogates,
// so cp maps a string index back: 0 is 0x80 and gap is 0xE000. Spans are half-open, hence b - 1:
// "ª" matches at (42, 43) and gives (0xAA, 0xAA). A match running across the gap is split in two,
// as its neighbours in the string are not neighbours in code points.
constexpr const char* kWordRanges = R"PY(
chars = ''.join(map(chr, range(0x80, 0xD800))) + ''.join(map(chr, range(0xE000, 0x110000)))
gap = 0xD800 - 0x80
def cp(i):
    return i + 0x80 if i < gap else i - gap + 0xE000
spans = []
for m in regex.finditer(r'\w+', chars):
    a, b = m.span()
    if a < gap < b:
        spans.append((cp(a), 0xD7FF))
        spans.append((0xE000, cp(b - 1)))
    else:
        spans.append((cp(a), cp(b - 1)))
)PY";

}  // namespace

// Computes the ranges on first need and returns at once when they are ready. The scan covers
// 1,111,936 characters, too many to repeat for each object or call.
void ensure_word_ranges() {
    if (core::word_ranges_ready()) return;
    // One dict serves as globals and locals of the script, so cp finds gap when it is called and
    // spans can be read back afterwards.
    py::dict scope;
    scope["regex"] = self_module().attr("regex");
    py::exec(kWordRanges, scope);
    std::vector<std::pair<char32_t, char32_t>> ranges;
    // finditer scans from left to right, so the ranges arrive in ascending order and do not
    // overlap.
    for (py::handle span : scope["spans"]) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(span);
        // Read as uint32 because pybind11 casts char32_t from a one-character string, not from an
        // int.
        ranges.emplace_back(t[0].cast<std::uint32_t>(), t[1].cast<std::uint32_t>());
    }
    // Comes last, so an error in the script or in reading its spans leaves no partial ranges
    // behind.
    core::set_word_ranges(std::move(ranges));
}

// triplets() has no default for its argument, so a missing WHERE must be passed as None
// explicitly; convert() and map_variables() treat a left-out outer as None.
void bind_text_core(py::module_& m) {
    py::class_<TextCore>(m, "_TextCore", "The conversion's text core over plain tables (tests and benchmarks).")
        .def(py::init<const py::dict&, std::string, bool>(), py::arg("tables"), py::arg("locale") = "en",
             py::arg("log") = false)
        .def("convert", &TextCore::convert, py::arg("rql"), py::arg("outer") = py::none(), py::arg("level") = 0,
             py::arg("returning") = true)
        .def("sentence", &TextCore::sentence, py::arg("rql"))
        .def("triplets", &TextCore::triplets, py::arg("where"))
        .def("svo_names", &TextCore::svo_names, py::arg("triplet"), py::arg("rows"))
        .def("map_variables", &TextCore::map_variables, py::arg("rql"), py::arg("outer") = py::none())
        .def("lookup", &TextCore::lookup, py::arg("variable"), py::arg("rows"))
        .def("replace", &TextCore::replace, py::arg("text"), py::arg("rows"))
        .def("sub_clauses", &TextCore::sub_clauses, py::arg("rql"), py::arg("level") = 0)
        .def("extract", &TextCore::extract, py::arg("rql"), py::arg("without"), py::arg("level"), py::arg("rows"))
        .def("logs", &TextCore::logs)
        .def("capitalize", &TextCore::capitalize, py::arg("text"));
    m.def(
        "_word_boundaries",
        [](const std::string& text) {
            // These module functions work without a _TextCore, so they cannot count on its
            // constructor having loaded the ranges.
            ensure_word_ranges();
            py::list out;
            // Runs up to and including text.size(), since the end can be a boundary too. Bytes of
            // the form 10xxxxxx continue a character and are skipped. The length of the prefix in
            // Python turns a byte offset into a code-point offset: in "é a" the boundary after "é"
            // is at byte 2 and is reported as 1.
            for (std::size_t i = 0; i <= text.size(); ++i)
                if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
                    if (core::is_word_boundary(text, i)) out.append(py::len(native::py_text(text.substr(0, i))));
            return out;
        },
        py::arg("text"), "The code-point offsets of the word boundaries of a text.");
    m.def(
        "_contains_word", [](const std::string& text, const std::string& word) {
            ensure_word_ranges();
            return core::contains_whole_word_ci(text, word);
        },
        py::arg("text"), py::arg("word"), "Whether an ASCII word occurs as a whole word, ignoring case.");
    m.def(
        "_variable_segments",
        [](const std::string& text) {
            py::list out;
            for (const core::Segment& s : core::variable_segments(text)) {
                py::dict d;
                d["variable_name"] = s.variable_name;
                // Both branches are wrapped in py::object because the conditional needs one common
                // type; a segment without a function shows None.
                d["function"] = s.function ? py::object(py::str(*s.function)) : py::object(py::none());
                out.append(d);
            }
            return out;
        },
        py::arg("text"), "The variable segments of a section, as the text core reads them.");
}

}  // namespace kestrum::brastel
