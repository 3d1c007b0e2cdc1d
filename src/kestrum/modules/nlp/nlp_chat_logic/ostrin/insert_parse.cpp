// The parse of a sentence that asks to create an entity: one schema per sub-sentence, the later
// sub-sentences' queries run into the data lake, the entity type to insert, its relations and the
// entity ids for their other ends, and the INSERT command.
#include "kestrum/native/py_bridge.hpp"
#include "query_parse.hpp"

namespace kestrum::ostrin {

namespace {

using namespace parse;

// Looked up in the module's namespace at each call, so pd must be bound there by the time one of
// these functions runs.
py::object pandas() { return name("pd"); }

// Asks the schema lookup twice, with the new entity's type first as subject and then as object,
// and stacks both answers into one table. RELATION_DIRECTION records which end the new entity
// takes: "to" where it is the subject, "from" where it is the object. The value lookup and the
// INSERT composer both choose the other end's columns by that mark.
py::object required_relations(py::object element, py::object schema_relations) {
    Logger log;
    if (log.enabled(1)) {
        log(1, kRule);
        log(1, "In determine_required_possible_relations_for_composing_insert_command for:", element);
        log(1, kRule);
    }
    py::object type_name = get(element, "schema_entity_type_name");
    py::object lookup = name("determine_all_relation_names_in_schema");
    py::tuple to = unpack(lookup(type_name, "", "*", schema_relations, py::arg("locale") = "en"), 3);
    py::tuple from = unpack(lookup("*", "", type_name, schema_relations, py::arg("locale") = "en"), 3);
    // The direction column is written to a copy, so the table that the lookup returned stays as it
    // was.
    py::object to_rows = to[2].attr(KS("copy"))();
    to_rows.attr(KS("__setitem__"))("RELATION_DIRECTION", "to");
    py::object from_rows = from[2].attr(KS("copy"))();
    from_rows.attr(KS("__setitem__"))("RELATION_DIRECTION", "from");
    py::list parts;
    parts.append(to_rows);
    parts.append(from_rows);
    // Fresh row labels are needed because values_for_relations reads rows by label: two "to" rows
    // and three "from" rows become 0 to 4. With the parts' own labels kept, a repeated one would
    // select several rows instead of one.
    py::object table = pandas().attr(KS("concat"))(parts, py::arg("ignore_index") = true);
    log(1, "main_relation_name:", from[0]);
    log(1, "required_possible_relations:", table);
    return table;
}

// The distinct values of a column, in order of first occurrence.
py::list distinct(py::handle frame, py::handle header) {
    // A missing cell counts as a value here and is kept once.
    return frame[header].attr(KS("drop_duplicates"))().attr(KS("tolist"))();
}

// Walks the data lake's (result set, frame) pairs for a column headed by the wanted entity type. A
// later frame with such a column replaces what an earlier one gave, so the last match wins. The
// values come from the frame itself, the names from the copy that the replacement function
// returned. Each list is made distinct on its own, so the two are not paired by position: ids 3
// and 7 sharing one name give two values and one name.
py::tuple values_from_data_lake(py::object type_name, py::object type_label, py::object cardinality,
                                py::object data_lake) {
    py::list values, names;
    // Another code, the empty text included, leaves the lists at full length.
    bool up_to_one = text_is(cardinality, "1") || text_is(cardinality, "?");
    py::object rename = name("replace_df_values_with_rset_entity_names");
    for (py::handle pair : data_lake) {
        py::object rset = pair[py::int_(0)];
        py::object frame = pair[py::int_(1)];
        py::object named = rename(frame.attr(KS("copy"))(), rset);
        // A frame without rows is passed over before matching, so it cannot wipe out values found
        // in an earlier frame.
        if (py::len(frame) == 0) continue;
        py::list headers = copy_list(frame.attr(KS("columns")));
        // The type name is tried before its label, and the first that matches a header at the
        // threshold of 99 ends the search. When neither matches, the lists keep what they held.
        for (py::handle wanted : {py::handle(type_name), py::handle(type_label)}) {
            py::tuple match = unpack(name("best_text_match")(wanted, headers, 99), 3);
            if (!truthy(match[0])) continue;
            values = distinct(frame, match[1]);
            names = distinct(named, match[1]);
            break;
        }
        // With an up-to-one end, ids 4, 9 and 11 are cut to 4, the first in the frame's order, and
        // the names are cut with them.
        if (up_to_one && values.size() > 1) {
            values = slice(values, 0, 1);
            names = slice(names, 0, 1);
        }
    }
    return py::make_tuple(values, names);
}

// The relation's cardinality code. The column is optional: a table without it, or an empty cell
// (None, NaN), gives the empty text, which allows any number of linked entities.
py::str cardinality_text(py::handle row) {
    py::object cell = row.attr(KS("get"))("CARDINALITY");
    if (py::isinstance<py::str>(cell)) return py::reinterpret_borrow<py::str>(cell);
    if (cell.is_none()) return py::str("");
    py::object pd = pandas();
    // is_scalar has to come first: isna of a list-like cell gives an array, which has no single
    // truth value.
    if (truthy(pd.attr(KS("api")).attr(KS("types")).attr(KS("is_scalar"))(cell)) && truthy(pd.attr(KS("isna"))(cell)))
        return py::str("");
    return py::str(cell);
}

// Fills VALUES_TO_INSERT for each relation row with the entities found for its other end. The
// table passed in gains the column itself; the second result is a copy that holds names in place
// of the values. Row labels must be unique, since each row is read by its label.
py::tuple values_for_relations(py::object table, py::object data_lake) {
    table.attr(KS("__setitem__"))("VALUES_TO_INSERT", py::none());
    py::object named = table.attr(KS("copy"))();
    py::list value_cells, name_cells;
    py::object obtain = name("obtain_values_for_required_relation_from_Data_Lake");
    py::list labels = copy_list(table.attr(KS("index")));
    for (py::handle label : labels) {
        py::object row = table.attr(KS("loc"))[label];
        bool to = text_is(row["RELATION_DIRECTION"], "to");
        py::str cardinality = cardinality_text(row);
        std::size_t n = py::len(cardinality);
        // The code's first character applies when the new entity is the subject, its last when it
        // is the object. With "?*", a "to" row reads "?" and takes at most one entity, while a
        // "from" row reads "*" and takes all that were found. The length test keeps an empty code
        // from being indexed.
        py::object character = n == 0 ? py::object(py::str("")) : py::object(cardinality[py::int_(to ? 0 : n - 1)]);
        // The type searched for is the one at the far end of the relation: the object's for "to",
        // the subject's for "from".
        py::tuple found = unpack(
            obtain(row[to ? "OBJECT_ENTITY_TYPE_NAME" : "SUBJECT_ENTITY_TYPE_NAME"],
                   row[to ? "OBJECT_ENTITY_TYPE_NAME_LOCALE" : "SUBJECT_ENTITY_TYPE_NAME_LOCALE"], character, data_lake),
            2);
        // One tuple is added per row, even an empty one, so the cells stay in step with the
        // table's index.
        value_cells.append(py::tuple(found[0]));
        name_cells.append(py::tuple(found[1]));
    }
    py::object series = pandas().attr(KS("Series"));
    // pandas aligns an assigned Series by label, so it is built on the table's own index; a
    // default index would misplace the cells of a table labelled otherwise. The object type lets a
    // cell hold a whole tuple.
    table.attr(KS("__setitem__"))("VALUES_TO_INSERT",
                              series(value_cells, py::arg("index") = table.attr(KS("index")), py::arg("dtype") = "object"));
    named.attr(KS("__setitem__"))("VALUES_TO_INSERT",
                              series(name_cells, py::arg("index") = named.attr(KS("index")), py::arg("dtype") = "object"));
    return py::make_tuple(table, named);
}

// The field holds a list of lists, of which the first is returned as a new list. A missing or
// empty field gives an empty list, so callers can take its size without a check.
py::list first_inner(py::handle schema, const char* field) {
    py::object entries = get(schema, field);
    if (entries.is_none() || length(entries) == 0) return py::list();
    return copy_list(entries[py::int_(0)]);
}

// Runs the whole creation request: parse, queries of the later sub-sentences, choice of the
// element, relations with their values, command. The order matters, because the relation values
// are read from the data lake those queries fill. The steps are called by their names in the
// module's namespace, so a function replaced there is the one used.
py::tuple insert_parse(py::object self, py::object entity, py::object svos, py::object schema_entity_types,
                       py::object schema_entity_attributes, py::object schema_relations, py::object synonyms_df,
                       py::object connector, py::object action, py::object sentence_text, py::object execute_commands,
                       py::object datasets, py::object data_lake) {
    Logger log;
    // None becomes a new list on each call; a list as the bound default would be shared between
    // calls.
    if (datasets.is_none()) datasets = py::list();
    if (data_lake.is_none()) data_lake = py::list();
    // Read at each call and passed to both the parse and the composer, so the two work with the
    // same dialect.
    py::object dialect = name("native_data_access_dialect");
    // 1. One schema per sub-sentence, on the database the query parse chooses.
    py::tuple parsed = unpack(name("parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence")(
                                  self, entity, svos, schema_entity_types, schema_entity_attributes, schema_relations,
                                  synonyms_df, py::arg("locale") = get(entity, "nl_sentence_language"),
                                  py::arg("sentence_text") = sentence_text,
                                  py::arg("sentence_executable_command_type") = dialect,
                                  py::arg("SRO_sentence_schema_for_one_sentence_to_start_this_sentence_with") = py::list(),
                                  py::arg("sentence_action_to_execute") = action,
                                  py::arg("sentence_action_specifics") = py::list(),
                                  py::arg("DbConnector_entity") = connector,
                                  py::arg("executable_commands_creation_level") = "by sub sentence",
                                  py::arg("enforce_schema_relations_among_entity_types") = false),
                              3);
    py::list schemas = copy_list(parsed[0]);
    py::object chosen_connector = parsed[1];
    // 2./3. The later sub-sentences' queries fill the data lake; the executor is bound when one runs.
    for (std::size_t i = 1; i < schemas.size(); ++i) {
        py::object execute = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.sorvik").attr(KS("execute_query_type_commands"));
        py::list one;
        // Each schema runs alone, so that it goes with its own action specifics.
        one.append(schemas[i]);
        py::tuple r = unpack(execute(self, entity, action, one, "", "", py::arg("DbConnector_entity") = chosen_connector,
                                     py::arg("action_specifics") = get(schemas[i], "sentence_action_specifics"),
                                     py::arg("execute_dw_commands") = execute_commands,
                                     py::arg("render_dw_commands_results") = false,
                                     py::arg("LLM_VuvedEdizIrid") = datasets, py::arg("DF_DataLake") = data_lake,
                                     py::arg("SVO_structure_sequence") = 0),
                             5);
        // Both results are carried into the next round and the data lake on to the relation
        // values; keeping the old references could lose what this query added.
        datasets = r[1];
        data_lake = r[2];
    }
    // 4. The element to insert: the first schema with an object, or else a subject, decides.
    py::list to_insert;
    for (py::handle schema : schemas) {
        log(1, schema);
        py::list objects = first_inner(schema, "sentence_schema_objects");
        py::list subjects = first_inner(schema, "sentence_schema_subjects");
        std::size_t n = std::max(objects.size(), subjects.size());
        // An object is taken at each position that has one, a subject only while nothing has been
        // chosen. With one object and two subjects, position 0 takes the object and position 1
        // adds nothing; with no object, the first subject is taken.
        for (std::size_t i = 0; i < n; ++i) {
            if (i < objects.size())
                to_insert.append(objects[i]);
            else if (to_insert.size() == 0 && i < subjects.size())
                to_insert.append(subjects[i]);
        }
    }
    // One entity is created per sentence, so the loop below runs at most once.
    if (to_insert.size() > 1) to_insert = slice(to_insert, 0, 1);
    if (log.enabled(1)) {
        log(1, "schema_SOs_to_insert:", to_insert);
        for (py::handle e : to_insert) log(1, "schema_SO_to_insert:", e);
    }
    // 5.-7. Relations, their values and the command.
    py::object relations = pandas().attr(KS("DataFrame"))();
    py::object relations_named = pandas().attr(KS("DataFrame"))();
    // Stays None, with both relation tables empty, when the schemas gave no element to insert.
    py::object command = py::none();
    for (py::handle element : to_insert) {
        relations = name("determine_required_possible_relations_for_composing_insert_command")(element, schema_relations);
        py::tuple filled = unpack(name("determine_values_for_required_relation")(relations, data_lake), 2);
        relations = filled[0];
        relations_named = filled[1];
        // The composer gets the table of values, not the one of names: it writes integer ids only
        // and would drop rows that hold names.
        command = name("compose_executable_insert_command")(element, relations,
                                                           py::arg("sentence_executable_command_type") = dialect);
    }
    return py::make_tuple(to_insert, command, relations, relations_named);
}

}  // namespace

// The functions find one another by name when they run, so the order of these definitions does not
// matter, but all must be in place before a sentence is parsed.
void bind_insert_parse(py::module_& m) {
    define("determine_required_possible_relations_for_composing_insert_command",
           py::cpp_function(&required_relations,
                            py::name("determine_required_possible_relations_for_composing_insert_command"),
                            py::scope(m), py::arg("schema_SO_to_insert"), py::arg("schema_relations")));
    define("determine_values_for_required_relation",
           py::cpp_function(&values_for_relations, py::name("determine_values_for_required_relation"), py::scope(m),
                            py::arg("required_possible_relations"), py::arg("DF_DataLake")));
    define("obtain_values_for_required_relation_from_Data_Lake",
           py::cpp_function(&values_from_data_lake, py::name("obtain_values_for_required_relation_from_Data_Lake"),
                            py::scope(m), py::arg("schema_object_entity_type_name_required"),
                            py::arg("schema_object_entity_type_name_locale_required"),
                            py::arg("schema_object_relation_cardinality"), py::arg("DF_DataLake")));
    define("parse_SVO_structures_into_insert_SRO_sentence_schemas_for_one_sentence",
           py::cpp_function(&insert_parse, py::name("parse_SVO_structures_into_insert_SRO_sentence_schemas_for_one_sentence"),
                            py::scope(m), py::arg("self"), py::arg("entity"),
                            py::arg("SVO_sub_sentences_structures_in_a_sentence"), py::arg("schema_entity_types"),
                            py::arg("schema_entity_attributes"), py::arg("schema_relations"), py::arg("synonyms_df"),
                            py::arg("DbConnector_entity") = py::none(), py::arg("sentence_action_to_execute") = " ",
                            py::arg("sentence_text") = "", py::arg("execute_dw_commands") = true,
                            py::arg("LLM_VuvedEdizIrid") = py::none(), py::arg("DF_DataLake") = py::none()));
}

}  // namespace kestrum::ostrin
