#pragma once
// QueryParser: the parse state of one sentence's query parse and the steps that read and update it.
// The query-parse driver makes one per call, by keyword, and resets the per-candidate part before each
// candidate database; the steps compose that candidate's commands from the state.
//
// Constructor (keywords only; every field below may be given, unknown keywords raise TypeError):
//   QueryParser(entity=None, SVO_sub_sentences_structures_in_a_sentence=[], synonyms_df=None, locale="en",
//               sentence_text="", original_sentence_text=<sentence_text>,
//               sentence_action_to_execute=" ", sentence_action_specifics=[],
//               executable_commands_creation_level="by sentence",
//               enforce_schema_relations_among_entity_types=True,
//               DbConnector_entity_element=None, schema_entity_types=None, schema_entity_attributes=None,
//               schema_relations=None, sentence_executable_command_type=native_data_access_dialect,
//               candidate_synonyms_df=None, sql_dialect=<derived>, ... and the per-candidate fields)
//
// Fields (plain attributes, read and written by the driver and the steps; instances also take others):
//   set once:       entity, SVO_sub_sentences_structures_in_a_sentence, synonyms_df, locale, sentence_text,
//                   original_sentence_text, sentence_action_to_execute, sentence_action_specifics,
//                   executable_commands_creation_level, enforce_schema_relations_among_entity_types
//   per candidate:  DbConnector_entity_element, schema_entity_types, schema_entity_attributes,
//                   schema_relations (setting a table drops the read-only index built over it),
//                   sentence_executable_command_type, candidate_synonyms_df, order_verbs (["order"]),
//                   group_verbs (["group"]), schema_entities_determined ([]), SO_entity_sequence,
//                   schema_attribute_sequence, schema_relation_sequence (1), sentence_schema_subjects,
//                   sentence_schema_relations, sentence_schema_objects, sentence_schema_attributes,
//                   sentence_schema_orders, sentence_schema_groups, sentence_schema_unmatched_svo_terms,
//                   sentence_schema_modifier_consumed_svo_terms ([]), SRO_sentence_schemas_in_one_sentence ([])
//   sql_dialect:    the candidate's SQLAlchemy dialect (paramstyle "named", made without connecting: the host
//                   engine's for the host database, else from the connector's database_server_type); derived
//                   from DbConnector_entity_element when first read, or set directly.
//   The steps read the candidate's synonyms table: candidate_synonyms_df when set, else synonyms_df.
//
// Methods:
//   reset_for_candidate(DbConnector_entity_element=None, schema_entity_types=None,
//                       schema_entity_attributes=None, schema_relations=None,
//                       sentence_executable_command_type=None, candidate_synonyms_df=None)
//       sets the candidate's connector, tables (None keeps the current table), dialect (None keeps the
//       current one) and synonyms, and resets every per-candidate field above to its start value.
//   compose_executable_query_command(SRO_sentence_schema) -> (command, labels)
//   create_SRO_sentence_schema(SRO_sentence_schema_to_create_sentence_executable_command,
//                              create_executable_commands=True) -> the schema
//   add_schema_element_to_any_clause(executable_command_type, any_clause, one_schema_element_for_any_clause,
//       any_clause_elements_added_count, any_clause_elements_added, any_clause_elements_labels_added,
//       schema_entity_types, schema_entity_attributes, element_type, sentence_schema_groups=<shared []>,
//       all_sentence_schema_elements_for_any_clause=<shared []>,
//       include_schema_entity_type_main_attribute_in_sql=True, aggregated_select_elements=None)
//       -> (any_clause, count, added, labels, row_limit)
//   add_schema_element_to_order_by_clause(executable_command_type, order_by_clause,
//       one_schema_element_for_order_by_clause, order_by_clause_elements_added_count,
//       order_by_clause_elements_added, schema_entity_types, aggregated_select_elements=None) -> (body, count, added)
//   add_schema_element_to_group_by_clause(executable_command_type, group_by_clause,
//       one_schema_element_for_group_by_clause, group_by_clause_elements_added_count,
//       group_by_clause_elements_added, schema_entity_types) -> (body, count, added)
//   add_schema_element_to_from_clause(executable_command_type, from_clause, one_schema_element_for_from_clause,
//       from_clause_elements_added_count, from_clause_elements_added, element_type) -> (body, count, added)
//   add_schema_element_to_where_clause(executable_command_type, where_clause,
//       one_schema_element_for_where_clause, where_clause_elements_added_count, where_clause_elements_added,
//       element_type, schema_entity_attributes=<empty DataFrame>) -> (body, count, added)
//   identify_summary_function(attribute_modifier_list, synonyms_df) -> text
//   apply_group_by_logic_to_any_element(force_summary_functions_in_all_any_element, identify_summary_function,
//       schema_attribute_subject_entity_type_name, schema_element_for_any_clause, schema_entity_attributes,
//       schema_entity_type_name, schema_entity_type_var_name, sentence_schema_groups, executable_command_type,
//       apply_summary_function_to_any_element_not_in_groups=True) -> (prefix, suffix, include, label_suffix)
//   obtain_all_sentence_elements(sentence_schema_group) -> list of texts
//   detect_row_limit_from_schema_element_modifiers(schema_element_for_any_clause_schema_entity_type_modifiers,
//       locale) -> int or None
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrin.hpp"

namespace kestrum::ostrin {

struct SchemaIndex;  // read-only index over the candidate's three tables (made on first use)

struct QueryParser {
    // Set once.
    py::object entity, SVO_sub_sentences_structures_in_a_sentence, synonyms_df, locale, sentence_text,
        original_sentence_text, sentence_action_to_execute, sentence_action_specifics,
        executable_commands_creation_level, enforce_schema_relations_among_entity_types;
    // Per candidate.
    py::object DbConnector_entity_element, sentence_executable_command_type, candidate_synonyms_df, order_verbs,
        group_verbs, schema_entities_determined, SO_entity_sequence, schema_attribute_sequence,
        schema_relation_sequence, sentence_schema_subjects, sentence_schema_relations, sentence_schema_objects,
        sentence_schema_attributes, sentence_schema_orders, sentence_schema_groups,
        sentence_schema_unmatched_svo_terms, sentence_schema_modifier_consumed_svo_terms,
        SRO_sentence_schemas_in_one_sentence;
    // The candidate's tables (properties: setting one drops the index).
    py::object schema_entity_types, schema_entity_attributes, schema_relations;
    // The candidate's dialect, derived on first read when not set.
    py::object sql_dialect_;
    // The shared defaults of the select-list builder's two lists, made once per parser.
    py::list default_groups, default_all_elements;
    // Memo of keyword recognitions of this candidate: (text, types, threshold) -> keyword text.
    py::dict keyword_memo;
    py::list keyword_memo_tables;
    std::shared_ptr<SchemaIndex> index;
    // While above zero, no value is read as negated by the sentence: the conditions of a sub-query the
    // negation already stands before ("stadiums that did not have a concert in 2014") are written as said.
    int negations_suspended = 0;
    // Host-model primary keys of a table (the model lookup is late bound), found once per index.
    std::unordered_map<std::string, std::pair<std::vector<std::string>, py::object>> primary_keys;

    void reset_lists();
    // What reset_for_candidate(connector, types, attributes, relations, command_type, candidate_synonyms)
    // followed by the driver's settings of each per-candidate field (the connector, the tables, the
    // dialect, the synonyms, the candidate's dialect for the connector and each list and sequence at its
    // start value) leave: each field set once, directly.
    void start_candidate(const py::object& connector, const py::object& types, const py::object& attributes,
                         const py::object& relations, const py::object& command_type,
                         const py::object& candidate_synonyms);
    py::object sql_dialect();
    // The synonyms table the steps use.
    py::object step_synonyms() const {
        return candidate_synonyms_df && !candidate_synonyms_df.is_none() ? candidate_synonyms_df : synonyms_df;
    }
    // identify_keywords(locale, text, ...)[0] for this candidate, memoised (synonyms: the step's table
    // when null).
    py::object keyword_text(py::handle text, const char* keyword_type, int threshold,
                            py::handle synonyms = py::handle());
    // True when that keyword text is neither "" nor " ".
    bool is_keyword(py::handle text, const char* keyword_type, int threshold, py::handle synonyms = py::handle());
};

// `obj` as the module's own parser: an instance of the QueryParser class itself (not of a subclass)
// whose per-candidate fields and reset_for_candidate are the ones bound at load (none replaced on the
// class, no attribute of the instance in the method's place), while the module's
// `_direct_candidate_start` is on. Null otherwise: the caller goes through the Python attributes.
QueryParser* plain_query_parser(py::handle obj);

// The field of `p` that the property `name` reads (a set-once, per-candidate or table field), or null
// for any other name and for a field not set.
const py::object* parser_field(const QueryParser& p, const char* name);

// The steps (one feature file each; bound as methods by parser_steps.cpp). Arguments as in the list above.
namespace steps {
using O = py::object;
py::tuple compose_executable_query_command(QueryParser& p, O schema);
O create_SRO_sentence_schema(QueryParser& p, O schema, bool create_executable_commands);
py::tuple add_schema_element_to_any_clause(QueryParser& p, O type, O any_clause, O entry, O count, O added, O labels,
                                           O schema_entity_types, O schema_entity_attributes, O element_type,
                                           O sentence_schema_groups, O all_elements, bool include_main_attribute,
                                           O aggregated_select_elements);
py::tuple add_schema_element_to_order_by_clause(QueryParser& p, O type, O body, O entry, O count, O added,
                                                O schema_entity_types, O aggregated_select_elements);
py::tuple add_schema_element_to_group_by_clause(QueryParser& p, O type, O body, O entry, O count, O added,
                                                O schema_entity_types);
py::tuple add_schema_element_to_from_clause(QueryParser& p, O type, O body, O entry, O count, O added,
                                            O element_type);
py::tuple add_schema_element_to_where_clause(QueryParser& p, O type, O body, O entry, O count, O added,
                                             O element_type, O schema_entity_attributes);
O identify_summary_function(QueryParser& p, O attribute_modifier_list, O synonyms_df);
py::tuple apply_group_by_logic_to_any_element(QueryParser& p, O force, O identify, O attribute_subject_name,
                                              O element, O schema_entity_attributes, O element_name,
                                              O element_var_name, O sentence_schema_groups, O type,
                                              bool apply_not_in_groups);
py::list obtain_all_sentence_elements(QueryParser& p, O sentence_schema_group);
O detect_row_limit_from_schema_element_modifiers(QueryParser& p, O modifiers, O locale);
}  // namespace steps

// The dialect to write a candidate's SQL for: the host engine's for the host database (absent or
// local connector), else made from the connector's database_server_type.
py::object dialect_for_connector(py::handle connector);

}  // namespace kestrum::ostrin
