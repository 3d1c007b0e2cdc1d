// The query parse's state object: its fields, its keyword constructor, the per-candidate reset and the
// candidate's SQL dialect. The steps themselves are bound by their feature files (see query_parser.hpp
// for the whole list of fields and methods).
#include "query_parser.hpp"

#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/sql_dialects.hpp"
#include "schema_lookups.hpp"

namespace kestrum::ostrin {

// Called by bind_query_parser once the properties and reset_for_candidate are on the class and
// before the class's attributes are recorded, so whatever the steps put on the class is part of
// what plain_query_parser compares with.
void bind_query_parser_steps(py::class_<QueryParser>& cls);

namespace {

// The host database's dialect with named parameters. One made anew is built from the class of the host
// engine's dialect alone (no other option of the engine's dialect is carried over), so one is kept per
// class for the process in the module's `_named_host_dialects` (its identifier quoting cache then kept
// too); an engine's dialect that already takes named parameters is handed out itself, as before.
py::object host_named_dialect() {
    py::object resolved = native::resolve_sql_dialect(py::none());
    py::object style = py::getattr(resolved, KS("paramstyle"), py::none());
    // This return comes before the cache is touched, so the cache holds only dialects made by
    // named_dialect.
    if (PyUnicode_Check(style.ptr()) && style.cast<std::string>() == "named") return resolved;
    py::object kept = name("_named_host_dialects");
    // With the module's name rebound to something other than a dict, a new dialect is made on each
    // call and nothing is kept.
    if (!PyDict_Check(kept.ptr())) return named_dialect(resolved);
    py::handle cls = py::type::of(resolved);
    PyObject* hit = PyDict_GetItemWithError(kept.ptr(), cls.ptr());
    // The dict hands out a borrowed reference, so the result takes its own. A null means either an
    // absent key or a failed lookup, which the next line tells apart.
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object made = named_dialect(resolved);
    // Keeps the dict at eight entries or fewer: with eight kept, a ninth class empties it and is
    // then stored alone. Dialects already handed out stay alive through their holders' references.
    if (PyDict_Size(kept.ptr()) >= 8) PyDict_Clear(kept.ptr());
    if (PyDict_SetItem(kept.ptr(), cls.ptr(), made.ptr()) < 0) throw py::error_already_set();
    return made;
}

}  // namespace

// Picks the dialect in three steps: the host's for no connector or a local one, named_dialect's
// answer to None for a connector without a server type, and otherwise the one resolved from the
// type's name.
py::object dialect_for_connector(py::handle connector) {
    if (connector.is_none() || py::bool_(name("_is_local_connector")(connector))) return host_named_dialect();
    py::object type = py::getattr(connector, KS("database_server_type"), py::none());
    // The type is turned into text, trimmed and lower-cased: " Postgres " becomes "postgres" here
    // and "postgresql" two lines below. A missing attribute, None and white space alone all end as
    // the empty text.
    std::string text = type.is_none() ? std::string() : py::cast<std::string>(py::str(type).attr(KS("strip"))().attr(KS("lower"))());
    if (text.empty()) return named_dialect(py::none());
    if (text == "postgres") text = "postgresql";
    return native::resolve_sql_dialect(py::str(text));
}

// Made on first read and then kept until start_candidate, reset_for_candidate or the sql_dialect
// property replaces it. Null and None both mean "not made yet", so a None result is asked for
// again on the next read.
py::object QueryParser::sql_dialect() {
    if (!sql_dialect_ || sql_dialect_.is_none()) sql_dialect_ = dialect_for_connector(DbConnector_entity_element);
    return sql_dialect_;
}

// Gives every list a new object instead of emptying the old one, so a list taken from the parser
// for an earlier candidate keeps its contents. The three sequences start again at 1.
void QueryParser::reset_lists() {
    order_verbs = py::list();
    order_verbs.attr(KS("append"))("order");
    group_verbs = py::list();
    group_verbs.attr(KS("append"))("group");
    schema_entities_determined = py::list();
    SO_entity_sequence = py::int_(1);
    schema_attribute_sequence = py::int_(1);
    schema_relation_sequence = py::int_(1);
    sentence_schema_subjects = py::list();
    sentence_schema_relations = py::list();
    sentence_schema_objects = py::list();
    sentence_schema_attributes = py::list();
    sentence_schema_orders = py::list();
    sentence_schema_groups = py::list();
    sentence_schema_unmatched_svo_terms = py::list();
    sentence_schema_modifier_consumed_svo_terms = py::list();
    SRO_sentence_schemas_in_one_sentence = py::list();
    // The memo and the list of its tables must go together: a key holds a table's address, which
    // identifies the table only while that table is kept alive.
    keyword_memo = py::dict();
    keyword_memo_tables = py::list();
}

// The native counterpart of reset_for_candidate, with two differences: a None table or command
// type is stored as None instead of leaving the current one, and the dialect is made at once
// instead of on first read.
void QueryParser::start_candidate(const py::object& connector, const py::object& types, const py::object& attributes,
                                  const py::object& relations, const py::object& command_type,
                                  const py::object& candidate_synonyms) {
    DbConnector_entity_element = connector;
    schema_entity_types = types;
    schema_entity_attributes = attributes;
    schema_relations = relations;
    sentence_executable_command_type = command_type;
    candidate_synonyms_df = candidate_synonyms;
    // Dropped together with the tables, as the table setters do too, so that no lookup for this
    // candidate answers from the former one's tables.
    index.reset();
    primary_keys.clear();
    reset_lists();
    // The dialect as its setting makes it: a given one with named parameters.
    py::object dialect = dialect_for_connector(connector);
    sql_dialect_ = dialect.is_none() ? dialect : named_dialect(dialect);
}

// Returns the first item of what call_identify_keywords finds, remembered per text, keyword type,
// threshold, table and locale until the next reset_lists. The text must be hashable, or the lookup
// raises.
py::object QueryParser::keyword_text(py::handle text, const char* keyword_type, int threshold,
                                     py::handle synonyms) {
    // Only a null handle selects step_synonyms(); a Python None passed as synonyms is a non-null
    // handle and is used as the table itself.
    py::object table = synonyms ? py::reinterpret_borrow<py::object>(synonyms) : step_synonyms();
    // The table enters by address, not by content: two equal tables are looked up separately, and
    // a table must not be changed in place between resets, because the earlier answers would still
    // be given.
    py::tuple key = py::make_tuple(text, keyword_type, threshold, py::int_(reinterpret_cast<std::uintptr_t>(table.ptr())),
                                   locale);
    PyObject* hit = PyDict_GetItemWithError(keyword_memo.ptr(), key.ptr());
    // A remembered None is a hit as well, since it is a non-null pointer; a text without a keyword
    // is therefore searched once, not on each call.
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::list types;
    types.append(keyword_type);
    py::object found = call_identify_keywords(locale, text, types, table, py::int_(threshold));
    py::object keywords = found[py::int_(0)];
    keyword_memo[key] = keywords;
    keyword_memo_tables.append(table);  // keeps the table alive while its id is a key
    return keywords;
}

// Turns keyword_text's answer into yes or no: None, "" and " " are no, any other text is yes, and
// a value that is not a text counts by its Python truth, so an empty list is no.
bool QueryParser::is_keyword(py::handle text, const char* keyword_type, int threshold, py::handle synonyms) {
    py::object k = keyword_text(text, keyword_type, threshold, synonyms);
    if (k.is_none()) return false;
    if (PyUnicode_Check(k.ptr())) return !(PyUnicode_GET_LENGTH(k.ptr()) == 0 || is_blank(k));
    return py::bool_(k);
}

namespace {

// Ties a Python name to the member that holds it. The two tables of these rows drive the
// properties, the constructor's keywords, parser_field and the recorded class attributes, so one
// new row reaches all four.
struct FieldRef {
    const char* name;
    py::object QueryParser::*member;
};

const FieldRef kFields[] = {
    {"entity", &QueryParser::entity},
    {"SVO_sub_sentences_structures_in_a_sentence", &QueryParser::SVO_sub_sentences_structures_in_a_sentence},
    {"synonyms_df", &QueryParser::synonyms_df},
    {"locale", &QueryParser::locale},
    {"sentence_text", &QueryParser::sentence_text},
    {"original_sentence_text", &QueryParser::original_sentence_text},
    {"sentence_action_to_execute", &QueryParser::sentence_action_to_execute},
    {"sentence_action_specifics", &QueryParser::sentence_action_specifics},
    {"executable_commands_creation_level", &QueryParser::executable_commands_creation_level},
    {"enforce_schema_relations_among_entity_types", &QueryParser::enforce_schema_relations_among_entity_types},
    {"DbConnector_entity_element", &QueryParser::DbConnector_entity_element},
    {"sentence_executable_command_type", &QueryParser::sentence_executable_command_type},
    {"candidate_synonyms_df", &QueryParser::candidate_synonyms_df},
    {"order_verbs", &QueryParser::order_verbs},
    {"group_verbs", &QueryParser::group_verbs},
    {"schema_entities_determined", &QueryParser::schema_entities_determined},
    {"SO_entity_sequence", &QueryParser::SO_entity_sequence},
    {"schema_attribute_sequence", &QueryParser::schema_attribute_sequence},
    {"schema_relation_sequence", &QueryParser::schema_relation_sequence},
    {"sentence_schema_subjects", &QueryParser::sentence_schema_subjects},
    {"sentence_schema_relations", &QueryParser::sentence_schema_relations},
    {"sentence_schema_objects", &QueryParser::sentence_schema_objects},
    {"sentence_schema_attributes", &QueryParser::sentence_schema_attributes},
    {"sentence_schema_orders", &QueryParser::sentence_schema_orders},
    {"sentence_schema_groups", &QueryParser::sentence_schema_groups},
    {"sentence_schema_unmatched_svo_terms", &QueryParser::sentence_schema_unmatched_svo_terms},
    {"sentence_schema_modifier_consumed_svo_terms", &QueryParser::sentence_schema_modifier_consumed_svo_terms},
    {"SRO_sentence_schemas_in_one_sentence", &QueryParser::SRO_sentence_schemas_in_one_sentence},
};

// Kept apart from kFields because assigning one of these from Python must also drop the index and
// the primary keys.
const FieldRef kTables[] = {
    {"schema_entity_types", &QueryParser::schema_entity_types},
    {"schema_entity_attributes", &QueryParser::schema_entity_attributes},
    {"schema_relations", &QueryParser::schema_relations},
};

// The class as bound and the class attributes the driver's direct start of a candidate stands for (each
// field's property and reset_for_candidate), kept when the class was bound (held with the class).
struct BoundParserClass {
    // Null until bind_query_parser has run; plain_query_parser then answers null for any object.
    PyTypeObject* type = nullptr;
    // Order matters at the end: the last entry must be reset_for_candidate, which
    // plain_query_parser reads with back().
    std::vector<std::pair<PyObject*, PyObject*>> members;  // (interned name, the class's attribute)
};
BoundParserClass& bound_parser_class() {
    static auto* bound = new BoundParserClass();  // lives as long as the process
    return *bound;
}

// Each keyword of the constructor: the field it sets (null for sql_dialect).
struct ParserKeyword {
    py::object QueryParser::*member;
};
// The keys are views of the string literals in the two tables, which live as long as the process,
// so no text is copied.
const std::unordered_map<std::string_view, ParserKeyword>& parser_keywords() {
    static const auto* keywords = [] {
        auto* made = new std::unordered_map<std::string_view, ParserKeyword>();
        for (const auto& f : kFields) made->emplace(f.name, ParserKeyword{f.member});
        for (const auto& f : kTables) made->emplace(f.name, ParserKeyword{f.member});
        made->emplace("sql_dialect", ParserKeyword{nullptr});
        return made;
    }();
    return *keywords;
}

// Sets every default first, so that no field is left null, then lets the keywords overwrite them;
// an unknown keyword raises TypeError, as a Python signature would.
std::unique_ptr<QueryParser> make_parser(const py::kwargs& kwargs) {
    auto p = std::make_unique<QueryParser>();
    p->entity = py::none();
    p->SVO_sub_sentences_structures_in_a_sentence = py::list();
    p->synonyms_df = py::none();
    p->locale = py::str("en");
    p->sentence_text = py::str("");
    p->original_sentence_text = py::none();
    p->sentence_action_to_execute = py::str(" ");
    p->sentence_action_specifics = py::list();
    p->executable_commands_creation_level = py::str("by sentence");
    p->enforce_schema_relations_among_entity_types = py::bool_(true);
    p->DbConnector_entity_element = py::none();
    p->sentence_executable_command_type = name("native_data_access_dialect");
    p->candidate_synonyms_df = py::none();
    p->schema_entity_types = py::none();
    p->schema_entity_attributes = py::none();
    p->schema_relations = py::none();
    p->sql_dialect_ = py::none();
    // Must run before the keywords are applied: afterwards it would replace a caller's order_verbs
    // or sentence_schema_subjects with a new list.
    p->reset_lists();
    // A flag rather than a test for None: an explicit original_sentence_text=None stays None,
    // while leaving the keyword out copies sentence_text.
    bool original_given = false;
    const auto& keywords = parser_keywords();
    for (auto [key, value] : kwargs) {
        std::string k = py::cast<std::string>(key);
        auto found = keywords.find(k);
        if (found == keywords.end())
            throw py::type_error("QueryParser() got an unexpected keyword argument '" + k + "'");
        if (found->second.member)
            (*p).*(found->second.member) = py::reinterpret_borrow<py::object>(value);
        else
            p->sql_dialect_ = py::reinterpret_borrow<py::object>(value);
        if (k == "original_sentence_text") original_given = true;
    }
    // Done after the loop because sentence_text may come at any place among the keywords.
    if (!original_given) p->original_sentence_text = p->sentence_text;
    // A None stays as it is, so the first read derives the dialect from the connector.
    if (!p->sql_dialect_.is_none()) p->sql_dialect_ = named_dialect(p->sql_dialect_);
    return p;
}

}  // namespace

// Gives the native parser only when starting a candidate directly equals calling its Python
// method: the exact bound class (no subclass), the switch on, and the class attributes unchanged.
// Null tells the caller that this does not hold.
QueryParser* plain_query_parser(py::handle obj) {
    const BoundParserClass& bound = bound_parser_class();
    if (bound.type == nullptr || Py_TYPE(obj.ptr()) != bound.type || !switch_on("_direct_candidate_start"))
        return nullptr;
    PyObject* dict = bound.type->tp_dict;
    for (const auto& [key, attribute] : bound.members) {
        PyObject* now = PyDict_GetItemWithError(dict, key);
        if (now == nullptr && PyErr_Occurred()) throw py::error_already_set();
        // Compared by identity, so a replaced attribute fails, and a deleted one too, as its
        // lookup gives null.
        if (now != attribute) return nullptr;
    }
    // An instance attribute named as the method would be called in its place.
    PyObject** instance_dict = _PyObject_GetDictPtr(obj.ptr());
    if (instance_dict != nullptr && *instance_dict != nullptr) {
        // Only the method needs this test. The fields are properties with setters, which Python
        // prefers to an instance's own attribute, whereas a plain method gives way to one.
        const int shadowed = PyDict_Contains(*instance_dict, bound.members.back().first);
        if (shadowed < 0) throw py::error_already_set();
        if (shadowed) return nullptr;
    }
    return &py::cast<QueryParser&>(obj);
}

// Null for an unknown name, for "sql_dialect", which is in neither table, and for a member holding
// no object; a Python None is a value. The pointer leads into the parser itself, so it is valid
// only while the parser lives.
const py::object* parser_field(const QueryParser& p, const char* name) {
    static const auto* members = [] {
        auto* made = new std::unordered_map<std::string_view, py::object QueryParser::*>();
        for (const auto& f : kFields) made->emplace(f.name, f.member);
        for (const auto& f : kTables) made->emplace(f.name, f.member);
        return made;
    }();
    auto found = members->find(name);
    if (found == members->end()) return nullptr;
    const py::object& value = p.*(found->second);
    return value ? &value : nullptr;
}

void bind_query_parser(py::module_& m) {
    // dynamic_attr gives instances a dictionary of their own, which is why plain_query_parser has
    // to look into it.
    py::class_<QueryParser> cls(m, "QueryParser", py::dynamic_attr(),
                                "The parse state of one sentence's query parse and its steps.");
    cls.def(py::init([](const py::kwargs& kwargs) { return make_parser(kwargs); }));
    for (const auto& f : kFields) {
        auto member = f.member;
        cls.def_property(
            f.name, [member](const QueryParser& p) { return (p.*member); },
            [member](QueryParser& p, py::object v) { p.*member = std::move(v); });
    }
    for (const auto& f : kTables) {
        auto member = f.member;
        cls.def_property(
            f.name, [member](const QueryParser& p) { return (p.*member); },
            [member](QueryParser& p, py::object v) {
                // The new table is stored first, then what was kept for the old one is dropped, so
                // the next lookup starts from the new table.
                p.*member = std::move(v);
                p.index.reset();
                p.primary_keys.clear();
            });
    }
    // Reading may create the dialect; assigning None makes the next read derive it from the
    // connector again.
    cls.def_property(
        "sql_dialect", [](QueryParser& p) { return p.sql_dialect(); },
        [](QueryParser& p, py::object v) {
            p.sql_dialect_ = v.is_none() ? v : named_dialect(v);
        });
    // None, also by omission, keeps the current tables and command type but does clear the
    // connector and the candidate synonyms. A call without arguments thus leads to the host's
    // dialect on the next read.
    cls.def(
        "reset_for_candidate",
        [](QueryParser& p, py::object connector, py::object types, py::object attributes, py::object relations,
           py::object command_type, py::object candidate_synonyms) {
            p.DbConnector_entity_element = connector;
            if (!types.is_none()) p.schema_entity_types = types;
            if (!attributes.is_none()) p.schema_entity_attributes = attributes;
            if (!relations.is_none()) p.schema_relations = relations;
            if (!command_type.is_none()) p.sentence_executable_command_type = command_type;
            p.candidate_synonyms_df = candidate_synonyms;
            p.sql_dialect_ = py::none();
            p.index.reset();
            p.primary_keys.clear();
            p.reset_lists();
        },
        py::arg("DbConnector_entity_element") = py::none(), py::arg("schema_entity_types") = py::none(),
        py::arg("schema_entity_attributes") = py::none(), py::arg("schema_relations") = py::none(),
        py::arg("sentence_executable_command_type") = py::none(), py::arg("candidate_synonyms_df") = py::none());
    bind_query_parser_steps(cls);
    define("QueryParser", cls);
    m.attr(KS("_named_host_dialects")) = py::dict();
    // Set to false, this makes plain_query_parser answer null for each parser.
    m.attr(KS("_direct_candidate_start")) = true;
    m.attr(KS("_pass_aggregate_words")) = true;  // off: a conversion asks each aggregate word again
    m.attr(KS("_direct_verb_matches")) = true;  // off: a conversion's verb matches go through the binding
    BoundParserClass& bound = bound_parser_class();
    bound.type = reinterpret_cast<PyTypeObject*>(cls.inc_ref().ptr());  // held for the process
    // Reads the class's own dictionary, the same one plain_query_parser compares with later, and
    // raises while binding if a name is absent.
    auto keep = [&](const char* spelling) {
        PyObject* key = spelled(spelling).ptr();
        PyObject* attribute = PyDict_GetItemWithError(bound.type->tp_dict, key);
        if (attribute == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw std::runtime_error(std::string("QueryParser has no ") + spelling);
        }
        // The reference taken here keeps the attribute alive after a replacement on the class;
        // otherwise a new object could get the same address and pass the identity test.
        bound.members.emplace_back(key, Py_NewRef(attribute));
    };
    for (const auto& f : kFields) keep(f.name);
    for (const auto& f : kTables) keep(f.name);
    keep("sql_dialect");
    keep("reset_for_candidate");  // the last one: the method an instance attribute may stand in for
}

}  // namespace kestrum::ostrin
