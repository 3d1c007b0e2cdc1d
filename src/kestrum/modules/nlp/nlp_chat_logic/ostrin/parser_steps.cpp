// The query parse's steps as methods of QueryParser, with their parameter names and defaults.
#include "query_parser.hpp"

namespace kestrum::ostrin {

// Exposes the free functions of `steps` as methods of the Python class QueryParser, so that Python
// callers can pass their arguments by keyword. Python's `self` arrives as the first C++ parameter
// and gets no `arg`; the names that follow pair with the remaining parameters by position. Most
// entries bind the step directly, while two go through a lambda that fills in a default which
// depends on the parser or on the module's namespace at the time of the call.
void bind_query_parser_steps(py::class_<QueryParser>& cls) {
    using O = py::object;
    using py::arg;
    cls.def("compose_executable_query_command", &steps::compose_executable_query_command, arg("SRO_sentence_schema"));
    // Leaving the second argument out asks for the executable commands too; a caller that wants
    // the schema alone passes False.
    cls.def("create_SRO_sentence_schema", &steps::create_SRO_sentence_schema,
            arg("SRO_sentence_schema_to_create_sentence_executable_command"),
            arg("create_executable_commands") = true);
    // A lambda stands between Python and the step because two defaults belong to the parser
    // instance and cannot be written as fixed default values at binding time.
    cls.def(
        "add_schema_element_to_any_clause",
        [](QueryParser& p, O type, O any_clause, O entry, O count, O added, O labels, O types, O attrs,
           O element_type, O groups, O all_elements, bool include_main, O aggregated) {
            // None means the parser's own lists, whether the caller left the argument out or
            // passed None itself. They are handed over by reference, so whatever the step adds to
            // them would still be there at the next call that relies on the default.
            if (groups.is_none()) groups = p.default_groups;
            if (all_elements.is_none()) all_elements = p.default_all_elements;
            return steps::add_schema_element_to_any_clause(p, type, any_clause, entry, count, added, labels, types,
                                                           attrs, element_type, groups, all_elements,
                                                           include_main, aggregated);
        },
        arg("executable_command_type"), arg("any_clause"), arg("one_schema_element_for_any_clause"),
        arg("any_clause_elements_added_count"), arg("any_clause_elements_added"),
        arg("any_clause_elements_labels_added"), arg("schema_entity_types"), arg("schema_entity_attributes"),
        arg("element_type"), arg("sentence_schema_groups") = py::none(),
        arg("all_sentence_schema_elements_for_any_clause") = py::none(),
        arg("include_schema_entity_type_main_attribute_in_sql") = true,
        arg("aggregated_select_elements") = py::none());
    // Here a None for `aggregated_select_elements` reaches the step unchanged; nothing is put in
    // its place as is done for the groups of the any clause.
    cls.def("add_schema_element_to_order_by_clause", &steps::add_schema_element_to_order_by_clause,
            arg("executable_command_type"), arg("order_by_clause"), arg("one_schema_element_for_order_by_clause"),
            arg("order_by_clause_elements_added_count"), arg("order_by_clause_elements_added"),
            arg("schema_entity_types"), arg("aggregated_select_elements") = py::none());
    cls.def("add_schema_element_to_group_by_clause", &steps::add_schema_element_to_group_by_clause,
            arg("executable_command_type"), arg("group_by_clause"), arg("one_schema_element_for_group_by_clause"),
            arg("group_by_clause_elements_added_count"), arg("group_by_clause_elements_added"),
            arg("schema_entity_types"));
    cls.def("add_schema_element_to_from_clause", &steps::add_schema_element_to_from_clause,
            arg("executable_command_type"), arg("from_clause"), arg("one_schema_element_for_from_clause"),
            arg("from_clause_elements_added_count"), arg("from_clause_elements_added"), arg("element_type"));
    cls.def(
        "add_schema_element_to_where_clause",
        [](QueryParser& p, O type, O body, O entry, O count, O added, O element_type, O attrs) {
            // The step gets an empty table in place of None. `DataFrame` is looked up in the
            // module's namespace at each such call, so a replaced name takes effect and no table
            // is shared between calls.
            if (attrs.is_none()) attrs = name("DataFrame")();
            return steps::add_schema_element_to_where_clause(p, type, body, entry, count, added, element_type, attrs);
        },
        arg("executable_command_type"), arg("where_clause"), arg("one_schema_element_for_where_clause"),
        arg("where_clause_elements_added_count"), arg("where_clause_elements_added"), arg("element_type"),
        arg("schema_entity_attributes") = py::none());
    cls.def("identify_summary_function", &steps::identify_summary_function, arg("attribute_modifier_list"),
            arg("synonyms_df"));
    // The names pair with the C++ parameters by position alone: swapping two of them here would
    // still compile, since the parameters' types may be alike, but keyword callers would then fill
    // the wrong ones. `identify_summary_function` is a parameter of this method and also the name
    // of the method bound above.
    cls.def("apply_group_by_logic_to_any_element", &steps::apply_group_by_logic_to_any_element,
            arg("force_summary_functions_in_all_any_element"), arg("identify_summary_function"),
            arg("schema_attribute_subject_entity_type_name"), arg("schema_element_for_any_clause"),
            arg("schema_entity_attributes"), arg("schema_entity_type_name"), arg("schema_entity_type_var_name"),
            arg("sentence_schema_groups"), arg("executable_command_type"),
            arg("apply_summary_function_to_any_element_not_in_groups") = true);
    cls.def("obtain_all_sentence_elements", &steps::obtain_all_sentence_elements, arg("sentence_schema_group"));
    cls.def("detect_row_limit_from_schema_element_modifiers", &steps::detect_row_limit_from_schema_element_modifiers,
            arg("schema_element_for_any_clause_schema_entity_type_modifiers"), arg("locale"));
}

}  // namespace kestrum::ostrin
