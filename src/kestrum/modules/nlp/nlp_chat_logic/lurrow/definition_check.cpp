// Checking colloquial-term definitions before a synonyms file is saved: each interpretation is
// parsed with a transient NL Sentence against the database real answering would choose, must be a
// Delimit sentence about the Term's entity type that filters something, and is previewed with its
// row count and a few sample rows. Glue over Python objects: every collaborator is read from its
// module at each call.
#include "lurrow.hpp"

#include "kestrum/native/attr_default.hpp"
#include "kestrum/native/interned_text.hpp"

#include <cmath>

namespace kestrum::lurrow {

namespace native = kestrum::native;

namespace {

constexpr const char* kModelsModule = "kestrum.modules.nlp.models";
constexpr const char* kTamberlModule = "kestrum.modules.nlp.platform.tamberl";
constexpr const char* kOstrinModule = "kestrum.modules.nlp.nlp_chat_logic.ostrin";
constexpr const char* kQuavelModule = "kestrum.modules.nlp.nlp_chat_logic.quavel";
constexpr const char* kSorvikModule = "kestrum.modules.nlp.nlp_chat_logic.sorvik";

using Values = std::vector<std::pair<std::u32string, std::u32string>>;

// Importing on demand keeps these modules out of the loading of this one; after the first time the
// import is a lookup in sys.modules.
py::object collaborator(const char* module, const char* name) { return py::module_::import(module).attr(name); }

// Truth can fail in Python, as it does for a DataFrame or pandas' NA; that error is raised here
// rather than read as true.
bool truthy(const py::handle& value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// The translated template with its placeholders filled afterwards.
py::str message(const char* text, const Values& values = {}) {
    // The constant template is what gets translated; a text with values already filled in would
    // not match a catalogue entry.
    if (values.empty()) return translate(text);
    return from_u32(fill_placeholders(to_u32(translate(text)), values));
}

// Other objects go through str(), so 12 becomes "12" and None becomes "None"; a caller that wants
// another text for None must choose it first.
std::u32string text_of(const py::handle& value) {
    return PyUnicode_Check(value.ptr()) ? to_u32(value) : to_u32(py::str(value));
}

// A validation result before any check, its keys in the order of the console's JSON object.
py::dict new_result(const py::object& term, const py::object& synonym, const py::object& interpretation) {
    py::dict result;
    result["term"] = term;
    result["synonym"] = synonym;
    result["interpretation"] = interpretation;
    // Starts as false, so each early return of validate_definition is a refusal without further
    // work.
    result["valid"] = false;
    result["errors"] = py::list();
    result["sql"] = "";
    result["database"] = "";
    // None means the rows were not counted, which is different from a count of 0.
    result["row_count"] = py::none();
    result["sample_columns"] = py::list();
    result["sample_rows"] = py::list();
    return result;
}

// py::list on an object that is already a list refers to that same list, so the append reaches the
// one stored in the result.
void add_error(py::dict& result, const py::object& error) { py::list(result["errors"]).append(error); }

// A cell as the console shows it: its string form, a missing value (None, NaN, NaT, pandas' NA:
// pandas holds NULLs of integer and date columns so) kept as None.
py::object cell_value(const py::handle& value, const py::object& isna) {
    if (value.is_none()) return py::none();
    if (PyUnicode_Check(value.ptr())) return py::str(value);
    // A plain NaN is settled here without a call into pandas.
    if (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()))) return py::none();
    py::object missing = isna(value);
    // For a cell holding a list or an array isna answers with an array, not a bool; such a cell is
    // not taken as missing and is shown in its string form.
    if (PyBool_Check(missing.ptr()) && missing.ptr() == Py_True) return py::none();
    return py::str(value);
}

// The DataFrame and success flag of one read-only execution; the connection is closed at once.
std::pair<py::object, bool> execute_preview(const py::object& entity, const py::object& command,
                                            const py::object& row_limit, const py::object& connector) {
    // Of the returned tuple, 1 is used as the frame, 3 as the connection and 4 as the success
    // flag.
    py::tuple outcome = collaborator(kTamberlModule, "dw_execute_sql")(
        entity, entity, command, py::arg("results_row_limit") = row_limit,
        py::arg("readable_df_values_with_entity_names") = false,
        // The interpretation is outside text: a command that changes data is never sent.
        py::arg("execute_mutable_command") = false, py::arg("DbConnector_entity") = connector);
    py::object connection = outcome[3];
    if (!connection.is_none()) {
        try {
            connection.attr(KS("close"))();
        } catch (py::error_already_set& e) {
            // A failing close does not lose the outcome already obtained; interrupts and exits
            // still go on.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return {py::object(outcome[1]), truthy(outcome[4])};
}

// The command without surrounding white space and trailing semicolons (with blanks between them),
// ready to be a sub-select.
py::str without_trailing_semicolons(const py::object& sql) {
    // "SELECT 1 ; ;" becomes "SELECT 1 ;", then "SELECT 1"; the next round removes nothing and
    // ends the loop. A semicolon left over would break the command once it stands inside the
    // parentheses of the count.
    py::str text = strip(py::str(sql));
    while (true) {
        py::str shorter = py::str(text.attr(KS("rstrip"))(";")).attr(KS("rstrip"))();
        if (py::len(shorter) == py::len(text)) return text;
        text = shorter;
    }
}

// Two separate executions: one counts all the rows, the other fetches the sample. If the count
// reports failure, row_count stays None and the sample is still tried.
py::tuple preview_rows(const py::object& entity, const py::object& sql, const py::object& connector) {
    py::object row_limit = state("COLLOQUIAL_PREVIEW_SAMPLE_ROWS");
    py::object row_count = py::none();

    // The sub-select carries an alias because databases such as MySQL refuse one without it, and
    // the alias stands without AS because Oracle does not accept AS there.
    py::str count_command = py::str("SELECT COUNT(*) FROM (") + without_trailing_semicolons(sql) +
                            py::str(") dw_colloquial_term_preview");
    auto [count_frame, counted] = execute_preview(entity, count_command, py::none(), connector);
    // Position (0, 0) may only be read from a frame with at least one row and one column.
    if (counted && !count_frame.is_none() && py::len(count_frame) > 0 && py::len(count_frame.attr(KS("columns"))) > 0) {
        py::object value = count_frame.attr(KS("iloc"))[py::make_tuple(0, 0)];
        try {
            // int() turns a numpy integer into a plain Python int. A None, NaN or infinite value
            // raises one of the errors caught below and leaves the count at None.
            row_count = py::module_::import("builtins").attr(KS("int"))(value);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError))
                throw;
        }
    }

    py::list sample_columns, sample_rows;
    // The sample runs the command as composed, not the wrapped one, so its own ordering decides
    // which rows come first.
    auto [frame, sampled] = execute_preview(entity, sql, row_limit, connector);
    if (sampled && !frame.is_none()) {
        for (py::handle label : frame.attr(KS("columns"))) sample_columns.append(py::str(label));
        py::object isna = py::module_::import("pandas").attr(KS("isna"));
        // Positional rows without the index: duplicate column labels stay apart.
        py::object head = frame.attr(KS("head"))(row_limit);
        // head holds the sample to the limit even if the execution returned more rows, and a name
        // of None makes itertuples yield plain tuples.
        for (py::handle values : head.attr(KS("itertuples"))(py::arg("index") = false, py::arg("name") = py::none())) {
            py::list row;
            for (py::handle value : values) row.append(cell_value(value, isna));
            sample_rows.append(row);
        }
    }
    return py::make_tuple(row_count, sample_columns, sample_rows);
}

// Goes schema by schema, and within a schema through subjects before objects: an object named in
// the first schema wins over a subject of the second.
py::object first_schema_entity_type_name(const py::object& schemas) {
    // Returns a null object, not None, when there is no name, so the callers' "if (name)" tests
    // for the presence of a result and not for Python truth.
    auto name_of = [](const py::handle& element) -> py::object {
        py::object name = native::getattr_or(element, "schema_entity_type_name", py::none());
        return truthy(name) ? name : py::object();
    };
    for (py::handle schema : schemas) {
        for (const char* field : {"sentence_schema_subjects", "sentence_schema_objects"}) {
            py::object entries = native::getattr_or(schema, field, py::none());
            if (!truthy(entries)) continue;
            for (py::handle entry : entries) {
                // An entry may be one element or a list or tuple of them; one level of nesting is
                // opened, no deeper.
                if (PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr())) {
                    for (py::handle element : entry) {
                        py::object name = name_of(element);
                        if (name) return name;
                    }
                } else {
                    py::object name = name_of(entry);
                    if (name) return name;
                }
            }
        }
    }
    return py::none();
}

// The field of a record, or a fresh empty list when it is missing or None.
py::object list_field(const py::handle& record, const char* name) {
    py::object value = native::getattr_or(record, name, py::none());
    return value.is_none() ? py::list() : value;
}

// The alias goes before the name, and an empty one falls through to the next field. Without a
// connector, or with both fields empty, the application's own database is named.
py::str database_display_name(const py::object& connector) {
    if (!connector.is_none()) {
        for (const char* field : {"database_alias", "database_name"}) {
            py::object value = native::getattr_or(connector, field, py::none());
            if (truthy(value)) return py::str(value);
        }
    }
    return translate("Application's own Database");
}

// The order of steps matters: the connector chosen for the sentence selects the schema, the
// schema's attributes go into the language pipeline, and the pipeline parses the interpretation.
// Refusals return a result with errors; exceptions are left to the caller, and
// validate_definitions turns them into a refusal of the row.
py::dict validate_definition(const py::object& term, const py::object& synonym, const py::object& interpretation,
                             const py::object& locale, const py::object& synonyms_df) {
    py::module_ self = self_module();
    py::dict result = new_result(term, synonym, interpretation);

    // A transient sentence: never added to a session, so it is never stored and belongs to no chat.
    py::object sentence = collaborator(kModelsModule, "NLSentence")(py::arg("nl_sentence") = interpretation,
                                                                    py::arg("nl_sentence_language") = locale);
    py::object config = collaborator(kTamberlModule, "dw_obtain_config")();
    py::object database_name = config.attr(KS("get"))("nlp", "default_database_name", py::arg("fallback") = "");
    py::object chosen = py::tuple(collaborator(kTamberlModule, "dw_obtain_db_connector")(sentence, database_name))[0];

    py::tuple schema = collaborator(kQuavelModule, "load_answering_schema")(sentence, sentence, chosen);
    py::object entity_types = schema[0], entity_attributes = schema[1], relations = schema[2];
    py::object command_type = schema[3], answering_connector = schema[4];

    py::object nlp = py::tuple(collaborator(kVinskModule, "initialize_nlp")(
        sentence, py::none(), entity_attributes, py::arg("include_dbpedia") = false))[0];
    // Called through the module, not as a C++ function, so a replacement set from Python is used
    // here as well.
    py::object structures = self.attr(KS("parse_interpretation_into_SVO_structures"))(interpretation, nlp);

    py::object action = py::none();
    py::object specifics = py::list();
    // The first sub-sentence of type "Sentence" that has verb tokens decides the action. Later
    // ones do not change it, but the query parse below still receives all the structures.
    for (py::handle sub_sentence : structures) {
        py::object type = native::getattr_or(sub_sentence, "type", py::none());
        if (type.is_none()) continue;
        // On a list this tests membership, on a str it finds a substring; -1 means the test itself
        // raised.
        int is_sentence = PySequence_Contains(type.ptr(), py::str("Sentence").ptr());
        if (is_sentence < 0) throw py::error_already_set();
        py::object verb_tokens = native::getattr_or(sub_sentence, "verb_tokens", py::none());
        if (!is_sentence || !truthy(verb_tokens)) continue;
        py::object verb = verb_tokens[py::int_(0)].attr(KS("lemma_"));
        py::tuple determined = collaborator(kQuavelModule, "determine_action_to_execute")(
            verb, list_field(sub_sentence, "objects"), list_field(sub_sentence, "object_modifiers"), locale,
            py::arg("synonyms_df") = synonyms_df);
        action = determined[0];
        specifics = determined[1];
        break;
    }
    // Without a usable verb the action is still None, which is not equal to "delimit" either, so
    // that case is refused here too. Nothing has been composed yet, and sql and database stay
    // empty.
    if (!action.equal(py::str("delimit"))) {
        add_error(result, message("The interpretation must be a Delimit sentence, like \"Delimit the {term} which has ...\".",
                                  {{U"term", text_of(term)}}));
        return result;
    }

    // The action is passed as a constant because the check above has just established it; the
    // specifics come from the same determination.
    py::tuple parsed = collaborator(kOstrinModule, "parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence")(
        sentence, sentence, structures, entity_types, entity_attributes, relations, synonyms_df,
        py::arg("locale") = locale, py::arg("sentence_text") = interpretation,
        py::arg("sentence_executable_command_type") = command_type, py::arg("DbConnector_entity") = answering_connector,
        py::arg("sentence_action_to_execute") = "delimit", py::arg("sentence_action_specifics") = specifics);
    // Made a list because the schemas are walked more than once below, which an iterator would not
    // survive.
    py::list schemas(parsed[0]);
    // The connector returned by the parse, not the one passed in, is the one named in the result
    // and used for the preview.
    py::object connector = parsed[1];

    py::list commands;
    for (py::handle sro_schema : schemas) {
        py::object command = native::getattr_or(sro_schema, "sentence_executable_command", py::none());
        // A missing or blank command is left out, so commands can be shorter than schemas and
        // their indexes need not agree.
        py::str text = command.is_none() ? py::str("") : strip(py::str(command));
        if (py::len(text) > 0) commands.append(text);
    }
    // Set before the checks that follow, so a refused definition still shows which commands it
    // gave and on which database.
    result["sql"] = py::str("\n").attr(KS("join"))(commands);
    result["database"] = database_display_name(connector);
    if (commands.empty()) {
        add_error(result, message("The interpretation could not be turned into a query on any database."));
        return result;
    }

    py::object found = self.attr(KS("_first_schema_entity_type_name"))(schemas);
    py::object normalize = self.attr(KS("_normalized_name"));
    // Both names pass through the same normalization before they are compared. A mismatch does not
    // return yet: the filter check still runs, so one result can carry both errors.
    if (!normalize(found).equal(normalize(term))) {
        // text_of would show a missing type as "None", hence the question mark.
        std::u32string shown = found.is_none() ? std::u32string(U"?") : text_of(found);
        add_error(result, message("The interpretation is about \"{found}\", not about the term's entity type \"{term}\".",
                                  {{U"found", shown}, {U"term", text_of(term)}}));
    }

    py::object has_where = collaborator(kSorvikModule, "composed_command_has_where_clause");
    bool filters = false;
    // One schema with a WHERE clause is enough; the others may go without.
    for (py::handle sro_schema : schemas) {
        if (truthy(has_where(sro_schema))) {
            filters = true;
            break;
        }
    }
    if (!filters) add_error(result, message("The interpretation does not filter anything: its query has no WHERE clause."));
    // With an error noted, the preview is skipped and the composed command is not executed.
    if (!py::list(result["errors"]).empty()) return result;

    // The first command composed: an empty command of an earlier schema is not previewed.
    py::tuple preview = self.attr(KS("_preview_rows"))(sentence, commands[0], connector);
    result["row_count"] = preview[0];
    result["sample_columns"] = preview[1];
    result["sample_rows"] = preview[2];
    // Set last, once the preview has returned without raising. A count of 0 or None does not make
    // the definition invalid.
    result["valid"] = true;
    return result;
}

// A row's value as stripped text: a missing key or None is the empty text.
py::str row_text(const py::object& row, const char* key) {
    py::object value = row.attr(KS("get"))(key);
    if (value.is_none()) return py::str("");
    return strip(py::str(value));
}

py::list validate_definitions(const py::object& rows, const py::object& locale, const py::object& synonyms_df,
                              const py::object& unchanged_row_indexes) {
    py::module_ self = self_module();
    // Every row is checked to be a mapping before any definition is parsed.
    PyObject* listed = PySequence_List(rows.ptr());
    if (listed == nullptr) throw py::error_already_set();
    py::list all_rows = py::reinterpret_steal<py::list>(listed);
    py::object mapping = py::module_::import("collections.abc").attr(KS("Mapping"));
    for (std::size_t i = 0; i < all_rows.size(); ++i) {
        // A single row of the wrong kind raises TypeError for the whole call, with its index,
        // instead of giving that row a failed result.
        int is_mapping = PyObject_IsInstance(all_rows[i].ptr(), mapping.ptr());
        if (is_mapping < 0) throw py::error_already_set();
        if (!is_mapping) {
            PyErr_Format(PyExc_TypeError, "synonyms row %zu is not a mapping (%.200s)", i,
                         Py_TYPE(all_rows[i].ptr())->tp_name);
            throw py::error_already_set();
        }
    }

    // PySet_New with a null pointer makes an empty set, so None means that no row counts as
    // unchanged.
    PyObject* made = PySet_New(unchanged_row_indexes.is_none() ? nullptr : unchanged_row_indexes.ptr());
    if (made == nullptr) throw py::error_already_set();
    py::set unchanged = py::reinterpret_steal<py::set>(made);
    py::list results;
    // Keyed by the normalized synonym; shared by unchanged and checked rows, so that a definition
    // can clash with one that is not checked again.
    py::dict first_seen;
    py::str wanted_type = state("COLLOQUIAL_TERM_KEYWORD_TYPE");
    py::str blank(" ");

    for (std::size_t i = 0; i < all_rows.size(); ++i) {
        py::object row = all_rows[i];
        // The position among all rows, those of other keyword types included, so row_index in a
        // result leads back to the caller's own row.
        py::int_ row_index(i);
        if (!row_text(row, "keyword_type").equal(wanted_type)) continue;
        py::str term = row_text(row, "term"), synonym = row_text(row, "synonym"),
                interpretation = row_text(row, "interpretation");
        // Lower case with runs of white space reduced to one blank: "  Big   Deal " and "big deal"
        // count as the same synonym.
        py::object normalized = blank.attr(KS("join"))(lower(synonym).attr(KS("split"))());

        int is_unchanged = PySet_Contains(unchanged.ptr(), row_index.ptr());
        if (is_unchanged < 0) throw py::error_already_set();
        if (is_unchanged) {
            // An unchanged row gets no result, but it claims its synonym, so a checked row further
            // down with the same one is refused.
            if (!first_seen.contains(normalized)) first_seen[normalized] = row_index;
            continue;
        }

        py::dict result;
        // An empty interpretation is refused without the costly parse, yet still goes through the
        // duplicate check below.
        if (py::len(interpretation) == 0) {
            result = new_result(term, synonym, interpretation);
            add_error(result, message("A colloquial term needs an interpretation."));
        } else {
            try {
                // The try encloses one row: if its check raises, that row is refused with the
                // error's text and the remaining rows are still checked.
                result = self.attr(KS("validate_colloquial_term_definition"))(term, synonym, interpretation, locale,
                                                                          synonyms_df);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                py::object error = e.value();
                log(1, "Colloquial term", synonym, "could not be validated:", error);
                result = new_result(term, synonym, interpretation);
                add_error(result, message("The interpretation could not be checked: {error}",
                                          {{U"error", to_u32(py::str(error))}}));
            }
        }

        // If rows 2 and 5 are both checked and share a synonym, row 5 gets the error and row 2
        // keeps its result. The first row claims the synonym even if its own check failed.
        if (first_seen.contains(normalized)) {
            result["valid"] = false;
            add_error(result, message("The colloquial term \"{synonym}\" is defined more than once.",
                                      {{U"synonym", to_u32(synonym)}}));
        } else {
            first_seen[normalized] = row_index;
        }
        result["row_index"] = row_index;
        results.append(result);
    }
    return results;
}

}  // namespace

// validate_definition and validate_definitions look these functions up on the module by the names
// given here, so a renamed binding must be renamed in those lookups too.
void bind_definition_check(py::module_& m) {
    m.def("validate_colloquial_term_definition", &validate_definition, py::arg("term"), py::arg("synonym"),
          py::arg("interpretation"), py::arg("locale"), py::arg("synonyms_df"),
          "Checks one colloquial-term definition the way answering will use it and previews what it selects.");
    m.def("_first_schema_entity_type_name", &first_schema_entity_type_name, py::arg("SRO_sentence_schemas"),
          "The first entity type named by the schemas' subjects, then objects, or None.");
    m.def("_preview_rows", &preview_rows, py::arg("entity"), py::arg("sql"), py::arg("DbConnector_entity"),
          "(row count or None, sample column labels, sample rows) of a command, read-only.");
    m.def("validate_colloquial_term_definitions", &validate_definitions, py::arg("rows"), py::arg("locale"),
          py::arg("synonyms_df"), py::arg("unchanged_row_indexes") = py::none(),
          "One check result per new or changed colloquial_term row of a synonyms file, duplicates refused.");
}

}  // namespace kestrum::lurrow
