// Shared pieces of the command writers.
#include <set>
#include "compose_helpers.hpp"

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/sql_dialects.hpp"
#include "kestrum/native/sql_type_text.hpp"
#include "schema_index.hpp"
#include "schema_lookups.hpp"

namespace kestrum::ostrin::compose {

namespace {
// PyObject_IsInstance answers -1 with a Python error set when the test itself fails. That error is
// thrown on, so a failed test is never taken for "not an instance".
bool instance_of(py::handle value, const char* cls) {
    int r = PyObject_IsInstance(value.ptr(), name(cls).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The cell is taken by position through iloc, since rows filtered out of a larger frame keep their
// old index labels. With several rows the first one wins, and no rows at all ends in a KeyError
// carrying `what`.
std::string first_cell(py::handle rows, const char* column, const std::string& what) {
    if (py::bool_(rows.attr(KS("empty"))))
        native::raise_python(PyExc_KeyError, what);
    py::object cell = rows[py::str(column)].attr(KS("iloc"))[py::int_(0)];
    return text(cell);
}
}  // namespace

// The tests run in this order and the first match decides. None, a plain string or an unrelated
// object comes out as Other, so callers need no check beforehand.
Kind kind_of(py::handle element) {
    if (instance_of(element, "schema_entity_type_class")) return Kind::Entity;
    if (instance_of(element, "schema_attribute_class")) return Kind::Attribute;
    if (instance_of(element, "schema_relation_class")) return Kind::Relation;
    return Kind::Other;
}

// Values that are not strings go through Python's str(), so None becomes "None" and 3 becomes "3".
// Callers for which a missing value matters test PyUnicode_Check before calling this.
std::string text(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return py::cast<std::string>(value);
    return py::cast<std::string>(py::str(value));
}

bool is_blank_text(py::handle value) { return is_blank(value); }

// The match is exact and case-sensitive: "sql" or a value that is not a string gives false.
bool is_sql(py::handle type) {
    if (!PyUnicode_Check(type.ptr())) return false;
    std::string t = py::cast<std::string>(type);
    return t == "SQL" || t == "ORM SQL";
}

bool is_rql(py::handle type) { return PyUnicode_Check(type.ptr()) && py::cast<std::string>(type) == "RQL"; }

bool contains(py::handle element_type, const char* word) {
    return PyUnicode_Check(element_type.ptr()) && py::cast<std::string>(element_type).find(word) != std::string::npos;
}

// Membership follows Python equality, so `list` may also be a set or a dict. A -1 means the
// comparison raised, and that error is passed on.
bool in_list(py::handle list, py::handle key) {
    int r = PySequence_Contains(list.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The index answers only when `types` is the very object it refers to, compared by pointer.
// Another frame, such as a filtered copy, goes through the metadata search below, because the
// index could name rows which that frame does not have.
std::string entity_table(QueryParser& p, py::handle types, py::handle entity_type_name) {
    if (PyUnicode_Check(entity_type_name.ptr())) {
        SchemaIndex* index = schema_index(p);
        if (index && types.ptr() == index->types) {
            // The exact spelling is tried before the lower-cased one, so two types that differ
            // only in case, say "Item" and "item", each find their own table.
            auto it = index->type_table.find(py::cast<std::string>(entity_type_name));
            if (it != index->type_table.end()) return it->second;
            it = index->type_table_lower.find(text(py::str(entity_type_name).attr(KS("lower"))()));
            if (it != index->type_table_lower.end()) return it->second;
            native::raise_python(PyExc_KeyError, "entity type " + text(py::repr(entity_type_name)) +
                                                     " has no row in the schema");
        }
    }
    py::object rows = obtain_entity_type_metadata(py::reinterpret_borrow<py::object>(entity_type_name),
                                                  py::reinterpret_borrow<py::object>(types));
    return first_cell(rows, "ENTITY_TYPE_DB_NAME", "entity type " + text(py::repr(entity_type_name)) +
                                                       " has no row in the schema");
}

// Works as entity_table does, but the key joins the subject with the attribute, since the same
// attribute name may occur under several entity types with different columns.
std::string attribute_column(QueryParser& p, py::handle attributes, py::handle subject, py::handle attribute) {
    if (PyUnicode_Check(subject.ptr()) && PyUnicode_Check(attribute.ptr())) {
        SchemaIndex* index = schema_index(p);
        if (index && attributes.ptr() == index->attributes) {
            auto it = index->attr_column.find(SchemaIndex::key(text(subject), text(attribute)));
            if (it != index->attr_column.end()) return it->second;
            // Both halves are lowered together: a subject in its exact spelling with an attribute
            // in the wrong case is found only through this second map.
            it = index->attr_column_lower.find(SchemaIndex::key(text(py::str(subject).attr(KS("lower"))()),
                                                                text(py::str(attribute).attr(KS("lower"))())));
            if (it != index->attr_column_lower.end()) return it->second;
            native::raise_python(PyExc_KeyError, "attribute " + text(py::repr(attribute)) + " of " +
                                                     text(py::repr(subject)) + " has no row in the schema");
        }
    }
    py::object rows = obtain_entity_attribute_metadata(py::reinterpret_borrow<py::object>(subject),
                                                       py::reinterpret_borrow<py::object>(attribute),
                                                       py::reinterpret_borrow<py::object>(attributes));
    return first_cell(rows, "ENTITY_ATTR_DB_NAME",
                      "attribute " + text(py::repr(attribute)) + " of " + text(py::repr(subject)) +
                          " has no row in the schema");
}

// Unlike the two lookups above, this one has no lower-cased second try in the index, so relation
// and both ends must be spelled as they were indexed. The frame needs no pointer check because it
// is always the parser's own schema_relations.
std::string relation_table(QueryParser& p, py::handle relation, py::handle subject, py::handle object) {
    // "*" cannot be an index key, so a request with it in any of the three places goes to the
    // metadata search, and the first row found gives the table.
    auto plain = [](py::handle v) { return PyUnicode_Check(v.ptr()) && py::cast<std::string>(v) != "*"; };
    if (plain(relation) && plain(subject) && plain(object)) {
        SchemaIndex* index = schema_index(p);
        if (index) {
            auto it = index->relation_table.find(SchemaIndex::key(text(relation), text(subject), text(object)));
            if (it != index->relation_table.end()) return it->second;
            native::raise_python(PyExc_KeyError, "relation " + text(py::repr(relation)) + " between " +
                                                     text(py::repr(subject)) + " and " + text(py::repr(object)) +
                                                     " has no row in the schema");
        }
    }
    py::object rows = obtain_relation_metadata(py::reinterpret_borrow<py::object>(relation), p.schema_relations,
                                               py::reinterpret_borrow<py::object>(subject),
                                               py::reinterpret_borrow<py::object>(object));
    return first_cell(rows, "ENTITY_RELATION_DB_NAME",
                      "relation " + text(py::repr(relation)) + " between " + text(py::repr(subject)) + " and " +
                          text(py::repr(object)) + " has no row in the schema");
}

std::string quote(QueryParser& p, const std::string& n) { return native::quote_sql_identifier(p.sql_dialect(), n); }

std::string quote_always(QueryParser& p, const std::string& n) {
    return native::quote_sql_identifier_always(p.sql_dialect(), n);
}

namespace {
// An empty result covers a table without a model as well as a failed lookup. The model is handed
// out before its keys are read, so a caller may receive a model together with no keys.
std::vector<std::string> host_primary_keys(const std::string& table, py::object* model_out) {
    std::vector<std::string> keys;
    // Set before anything can throw, so the caller holds a valid object on each path.
    if (model_out) *model_out = py::none();
    try {
        py::object model = name("dw_obtain_model_by_name")(table);
        if (model_out) *model_out = model;
        if (model.is_none()) return keys;
        // When the import throws, the static stays uninitialised and the next call tries it again.
        static PyObject* sqlalchemy = py::module_::import("sqlalchemy").release().ptr();  // kept for the process
        py::object mapper = py::reinterpret_borrow<py::object>(sqlalchemy).attr(KS("inspect"))(model);
        for (py::handle column : mapper.attr(KS("primary_key"))) keys.push_back(text(column.attr(KS("name"))));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        // Drops keys gathered before the failure, as half of a composite key would look like a
        // whole one.
        keys.clear();
    }
    return keys;
}

}  // namespace

// Keys and model are cached together per table in p.primary_keys, empty results included, so a
// table without a model is looked up once. Without a schema index nothing is cached and each call
// asks the host again.
std::vector<std::string> primary_keys(QueryParser& p, const std::string& table, py::object* model_out) {
    SchemaIndex* index = schema_index(p);
    if (!index) return host_primary_keys(table, model_out);
    auto it = p.primary_keys.find(table);
    if (it == p.primary_keys.end()) {
        py::object model;
        auto keys = host_primary_keys(table, &model);
        // A connector's table that shares its name with a host model ("employee") keeps only the keys it
        // has itself: the model's "id" is no column of it.
        if (!is_host_database(p) && !keys.empty()) {
            // Holds the columns the schema lists for this table. When the attribute frame is None
            // or lacks either column the set stays empty, and all of the model's keys are dropped.
            std::set<std::string> own;
            py::object attributes = p.schema_entity_attributes;
            if (!attributes.is_none() && py::hasattr(attributes, KS("columns")) &&
                py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ATTR_TYPE_ENTITY_TYPE_NAME")) &&
                py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ENTITY_ATTR_DB_NAME"))) {
                py::list tables = column(attributes, "ATTR_TYPE_ENTITY_TYPE_NAME");
                py::list columns = column(attributes, "ENTITY_ATTR_DB_NAME");
                // Only rows with text in both cells count, since text() would turn a missing value
                // into a word such as "nan".
                for (std::size_t i = 0; i < tables.size() && i < columns.size(); ++i)
                    if (PyUnicode_Check(py::handle(tables[i]).ptr()) && PyUnicode_Check(py::handle(columns[i]).ptr()) &&
                        text(tables[i]) == table)
                        own.insert(text(columns[i]));
            }
            std::vector<std::string> kept;
            // Looping over the model's keys rather than the set keeps the order of a composite
            // key. With keys {id} and own columns {code, name}, nothing is kept.
            for (const std::string& k : keys)
                if (own.count(k)) kept.push_back(k);
            keys = std::move(kept);
        }
        it = p.primary_keys.emplace(table, std::make_pair(std::move(keys), model)).first;
    }
    if (model_out) *model_out = it->second.second;
    return it->second.first;
}

// The alias comes from the model's class name when there is one, otherwise from the table name:
// "cw_employee" without a model gives "employee__eid". A default-constructed object is tested
// first, because asking a null handle for attributes would fail.
std::string entity_alias(const std::string& table, const py::object& model) {
    std::string base;
    if (model && !model.is_none()) {
        base = py::cast<std::string>(py::str(model.attr(KS("__name__"))).attr(KS("lower"))());
    } else {
        base = table;
        // Removes "cw_" wherever it stands, not just at the front. Each pass shortens the text by
        // three characters, so the loop ends.
        for (std::size_t at; (at = base.find("cw_")) != std::string::npos;) base.erase(at, 3);
    }
    return base + "__eid";
}

// `value` is matched against the type's name when `column` is ENTITY_TYPE_NAME, and in the index
// any other column is taken to mean the table. An unknown value gives an empty list, where
// entity_table would raise.
std::vector<std::string> main_attribute_names(QueryParser& p, py::handle types, const char* column, py::handle value) {
    std::vector<std::string> names;
    if (PyUnicode_Check(value.ptr())) {
        SchemaIndex* index = schema_index(p);
        if (index && types.ptr() == index->types) {
            if (!index->has_mains) return names;
            auto& map = std::string(column) == "ENTITY_TYPE_NAME" ? index->mains_by_name : index->mains_by_table;
            auto it = map.find(text(value));
            return it == map.end() ? names : it->second;
        }
    }
    if (!py::bool_(types.attr(KS("columns")).attr(KS("__contains__"))("ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"))) return names;
    // The mask may select several rows, each cell holding its own form of list, so the helper
    // flattens them into one list of names.
    py::object mask = types[py::str(column)].attr(KS("__eq__"))(value);
    py::object values = types.attr(KS("loc"))[py::make_tuple(mask, "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES")];
    py::object flat = name("_normalize_attribute_name_list")(values);
    for (py::handle n : flat) names.push_back(text(n));
    return names;
}

// An empty string means the type is not known: no such column, no such attribute, or an attribute
// without a row.
std::string attribute_type_of(QueryParser& p, py::handle attributes, py::handle attribute_name, py::handle subject) {
    if (PyUnicode_Check(attribute_name.ptr()) && PyUnicode_Check(subject.ptr())) {
        SchemaIndex* index = schema_index(p);
        if (index && attributes.ptr() == index->attributes) {
            if (!index->has_attr_types) return "";
            auto it = index->attr_type.find(SchemaIndex::key(text(subject), text(attribute_name)));
            return it == index->attr_type.end() ? "" : it->second;
        }
    }
    if (!py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ATTRIBUTE_TYPE_NAME"))) return "";
    py::object mask = attributes[py::str("ENTITY_ATTR_NAME")].attr(KS("__eq__"))(attribute_name).attr(KS("__and__"))(
        attributes[py::str("ENTITY_TYPE_NAME")].attr(KS("__eq__"))(subject));
    py::list cells = attributes.attr(KS("loc"))[py::make_tuple(mask, "ATTRIBUTE_TYPE_NAME")].attr(KS("tolist"))();
    if (py::len(cells) == 0) return "";
    std::string t = text(native::sql_type_text(cells[0]));
    // Cuts off length and precision, so "VARCHAR(255)" gives "VARCHAR". Without a bracket, find
    // returns npos and substr keeps the whole text.
    return t.substr(0, t.find('('));
}

bool is_host_database(QueryParser& p) {
    return py::bool_(name("_is_local_connector")(p.DbConnector_entity_element));
}

std::string translated(const char* word) { return text(name("_")(word)); }

// Just a count of exactly 1 gives the plain space; 0 and everything above 1 give the comma.
std::string separator(long count) { return count == 1 ? " " : " , "; }

// A tuple hashes and compares by its members, so equal pairs built at different times reach the
// same dictionary entry.
py::object pair_key(py::handle a, py::handle b) { return py::make_tuple(a, b); }

}  // namespace kestrum::ostrin::compose

namespace kestrum::ostrin::compose {

// The period is read from the end of the variable name: "HIRED__PER_MONTH" gives "month". A name
// without such an ending, or an element that is not an attribute, gives an empty string.
std::string period_of(py::handle element) {
    if (kind_of(element) != Kind::Attribute) return "";
    py::object var = py::getattr(element, KS("schema_attribute_var_name"), py::none());
    if (!PyUnicode_Check(var.ptr())) return "";
    std::string v = text(var);
    for (const char* period : {"YEAR", "QUARTER", "MONTH", "WEEK", "DAY"}) {
        std::string suffix = std::string("__PER_") + period;
        // The size must be strictly greater, so a bare "__PER_MONTH" with no name before it is no
        // period. It also keeps the subtraction from wrapping below zero.
        if (v.size() > suffix.size() && v.compare(v.size() - suffix.size(), suffix.size(), suffix) == 0)
            return text(py::str(period).attr(KS("lower"))());
    }
    return "";
}

// `c` is pasted into the SQL as it stands, often more than once, so it must be a finished column
// expression. Without a period it comes back unchanged. A year is a number in PostgreSQL and MySQL
// but text in SQLite, which matters when results are compared.
std::string period_expression(QueryParser& p, py::handle element, const std::string& c) {
    std::string period = period_of(element);
    if (period.empty()) return c;
    // A dialect without a name, or with one not tested below, gets the SQLite forms at the end.
    std::string dialect = text(py::getattr(p.sql_dialect(), KS("name"), py::str("")));
    if (dialect == "postgresql") {
        std::string d = "CAST(" + c + " AS DATE)";
        if (period == "year") return "CAST(EXTRACT(YEAR FROM " + d + ") AS INTEGER)";
        // In TO_CHAR the quoted "Q" is a literal letter and the bare Q the quarter's number, so
        // 2024-05-10 gives 2024-Q2.
        if (period == "quarter") return "TO_CHAR(DATE_TRUNC('quarter', " + d + "), 'YYYY-\"Q\"Q')";
        if (period == "month") return "TO_CHAR(DATE_TRUNC('month', " + d + "), 'YYYY-MM')";
        // IYYY is the year the ISO week belongs to and has to go with IW. 2024-12-30 falls in
        // 2025-W01, and YYYY would label it 2024-W01.
        if (period == "week") return "TO_CHAR(DATE_TRUNC('week', " + d + "), 'IYYY-\"W\"IW')";
        return d;
    }
    if (dialect == "mysql" || dialect == "mariadb") {
        // No format pattern: a percent sign would be read as a parameter marker by the driver.
        if (period == "year") return "YEAR(" + c + ")";
        if (period == "quarter") return "CONCAT(YEAR(" + c + "), '-Q', QUARTER(" + c + "))";
        // LPAD keeps two digits, so the texts sort in date order: "2024-03" comes before
        // "2024-11".
        if (period == "month") return "CONCAT(YEAR(" + c + "), '-', LPAD(MONTH(" + c + "), 2, '0'))";
        // ISO weeks, Monday first, as PostgreSQL numbers them.
        if (period == "week")
            return "CONCAT(LEFT(YEARWEEK(" + c + ", 3), 4), '-W', RIGHT(YEARWEEK(" + c + ", 3), 2))";
        return "DATE(" + c + ")";
    }
    // SQLite keeps dates as ISO texts (or Julian numbers), which strftime reads alike.
    if (period == "year") return "strftime('%Y', " + c + ")";
    // Integer division turns months into quarters: month 3 gives 5 / 3 = 1, month 4 gives 6 / 3 =
    // 2, month 12 gives 14 / 3 = 4. The outer brackets are needed because || binds tighter than /
    // in SQLite.
    if (period == "quarter")
        return "strftime('%Y', " + c + ") || '-Q' || ((CAST(strftime('%m', " + c + ") AS INTEGER) + 2) / 3)";
    if (period == "month") return "strftime('%Y-%m', " + c + ")";
    // Weeks that start on Monday, numbered from the year's first Monday.
    if (period == "week") return "strftime('%Y-W%W', " + c + ")";
    return "date(" + c + ")";
}

std::string blank_trimmed(const std::string& s) {
    // A text of blanks alone leaves `a` at npos, and substr from there would throw, hence the test
    // before cutting.
    const std::size_t a = s.find_first_not_of(" \n\t"), b = s.find_last_not_of(" \n\t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Splits at `joint` only outside quotes and brackets: with " AND ", "a = 1 AND (b = 2 AND c = 3)"
// gives "a = 1" and "(b = 2 AND c = 3)". An empty result means a refused text stood at top level,
// since even an empty body gives one part. `joint` must not be empty, or the scan would never
// advance. Matching is case-sensitive, and a joint or refused text that begins with a quote or
// bracket is never found.
std::vector<std::string> top_level_parts(const std::string& body, const std::string& joint,
                                         const std::vector<std::string>& refused) {
    std::vector<std::string> parts;
    int depth = 0;
    std::size_t from = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\'') {
            // Runs to the closing quote, so brackets and joints inside a literal do not count. A
            // doubled quote, as in 'O''Brien', is stepped over as part of the literal. An unclosed
            // literal takes the rest of the body.
            for (++i; i < body.size(); ++i)
                if (body[i] == '\'') {
                    if (i + 1 < body.size() && body[i + 1] == '\'') ++i;
                    else break;
                }
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (depth == 0) {
            // Refused texts are tested before the joint, so a text that is both stops the split.
            for (const std::string& r : refused)
                if (body.compare(i, r.size(), r) == 0) return {};
            if (body.compare(i, joint.size(), joint) == 0) {
                parts.push_back(blank_trimmed(body.substr(from, i - from)));
                from = i + joint.size();
                // Set one short because the loop's own ++i then lands on the first character after
                // the joint.
                i = from - 1;
            }
        }
    }
    parts.push_back(blank_trimmed(body.substr(from)));
    return parts;
}

// Apostrophes, hyphens and underscores end a word as blanks do: "O'Neil's 2nd" gives o, neil, s,
// 2nd.
std::vector<std::string> lowered_words_of(const std::string& sentence) {
    std::vector<std::string> words;
    std::string word;
    for (char c : sentence) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up belong to multi-byte UTF-8 letters and are kept, so "café" stays one
        // word. The unsigned cast is needed because isalnum and tolower are undefined for negative
        // values.
        if (std::isalnum(u) || u >= 0x80) {
            word += char(std::tolower(u));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    // A sentence that ends in a letter or digit has no separator to close its last word, so it is
    // added here.
    if (!word.empty()) words.push_back(word);
    return words;
}

}  // namespace kestrum::ostrin::compose
