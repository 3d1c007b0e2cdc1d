// The native parser's schema reading. Loading binds the names the matchers use, in a fixed order,
// then defines the records and the functions; every function reads the names it uses from the
// module's namespace when it runs.
#include "kestrum/native/py_bridge.hpp"
#include "attribute_list_spans.hpp"
#include "ostrin.hpp"
#include "query_parse.hpp"

namespace py = pybind11;

namespace kestrum::ostrin {
// Builds the Python module `ostrin` by running one binder per feature over the same module object.
// Each binder adds its names to that object, and a later one may read at load what an earlier one
// put there, so the sequence in the module body is part of the behaviour. The reserved-word set is
// the one feature made here; the other binders are defined elsewhere and only called.
void bind_settings_reads(py::module_& m);
}

namespace {

void bind_reserved_words(py::module_& m) {
    py::list words;
    // The words are in upper case and set membership is exact: "ORDER" is a member, "order" is
    // not, so a name has to be upper-cased before it is looked up here.
    for (const char* w :
         {"ADD", "ALL", "ALTER", "AND", "AS", "ASC", "BEGIN", "BETWEEN", "BY", "CASE", "CAST", "CHECK", "COLLATE",
          "COLUMN", "COMMIT", "CONSTRAINT", "CREATE", "CROSS", "CURRENT", "DATABASE", "DATE", "DEFAULT", "DELETE",
          "DESC", "DISTINCT", "DROP", "ELSE", "END", "EXCEPT", "EXISTS", "FOR", "FOREIGN", "FROM", "FULL", "GRANT",
          "GROUP", "HAVING", "IN", "INDEX", "INNER", "INSERT", "INTERSECT", "INTERVAL", "INTO", "IS", "JOIN", "KEY",
          "LEFT", "LIKE", "LIMIT", "NATURAL", "NOT", "NULL", "OFFSET", "ON", "OR", "ORDER", "OUTER", "OVER",
          "PARTITION", "PRIMARY", "RECURSIVE", "REFERENCES", "RELEASE", "REVOKE", "RIGHT", "ROLLBACK", "ROW", "ROWS",
          "SAVEPOINT", "SCHEMA", "SELECT", "SET", "TABLE", "THEN", "TIME", "TIMESTAMP", "TO", "TRANSACTION",
          "TRIGGER", "UNION", "UNIQUE", "UPDATE", "USER", "USING", "VALUES", "VIEW", "WHEN", "WHERE", "WINDOW", "WITH"})
        words.append(w);
    // A frozenset gives hashed lookups and cannot be changed by the Python code that reads it; the
    // list above only serves to build it.
    m.attr(KS("_SQL_RESERVED_WORDS")) = py::module_::import("builtins").attr(KS("frozenset"))(words);
}

}  // namespace

PYBIND11_MODULE(ostrin, m) {
    kestrum::native::module_init([&] {
        m.doc() = "SRO sentence schema records and the schema-name matchers of the native parser.";
        using namespace kestrum::ostrin;
        bind_state(m);
        bind_constants(m);
        bind_attribute_lists(m);
        bind_records(m);
        bind_synonyms(m);
        bind_candidate_scoring(m);
        bind_relation_choice(m);
        bind_relation_ranking(m);
        bind_text_match(m);
        bind_keywords(m);
        bind_settings_reads(m);
        bind_word_overlap(m);
        bind_relation_names(m);
        bind_relation_graph(m);
        bind_relation_context(m);
        bind_entity_matching(m);
        bind_entity_relation_matching(m);
        bind_attributes(m);
        bind_value_synonyms(m);
        bind_attribute_search(m);
        bind_reserved_words(m);
        bind_schema_lookups(m);
        bind_query_parser(m);
        bind_where_conditions(m);
        bind_schema_list_utilities(m);
        bind_inserts(m);
        bind_answer_recording(m);
        // Must follow the binder that puts QueryParser into the module: it looks the class up in
        // the module's dictionary to attach the conversion steps, and skips that when the name is
        // absent. It also reads `native_data_access_dialect` at this moment, for a default value.
        bind_query_driver(m);
        bind_attribute_list_spans(m);
        bind_insert_parse(m);
    });
}
